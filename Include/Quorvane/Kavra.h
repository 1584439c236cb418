// The Kavra archive library: a flat interface of SFile functions on opaque
// handles over KVA archives.
//
// An archive is opened by path (a KVA file, or a folder that stands in for an
// archive), inside an already open file, or as a view of a sub-folder of
// another archive; every open archive sits in one process-wide list ordered by
// priority (highest first; within one priority the most recently opened first),
// and searches over all archives walk that list. An HSARCHIVE is valid exactly
// while its archive is in the list; every function resolves it first.
//
// Results are bools (or null, 0) with the reason in the calling thread's
// last-error code (SFileGetLastError) and, for most failures, a text on the
// thread's error stack (category 4). Damaged archive data is never a
// programming error: it gives an error or an archive that is usable with what
// could be read, with a note on standard error. Misuse of the interface (null
// out-pointers, broken reference counts) goes to the assertion handler.
//
// Any thread may call the library; it has no threads of its own.
#pragma once

#include "Quorvane/ErrorStack.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Types.h"
#include "Quorvane/URL.h"
#include "Quorvane/Util/Buffer.h"
#include "Quorvane/Util/Crypto.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

// ==========================================================================
// The on-disk layout of a KVA archive and the block entry that the library
// keeps in memory for each stored file.
//
// A container file holds, in this order: anything (skipped in 512-byte steps
// by the header search), optionally a user-data record followed by the user
// data, the archive header (the archive start), the stored files, then the
// hash table, the block table and the extended table of high offsets. Every
// integer is little-endian; offsets in the tables are relative to the archive
// start. The records below are the exact bytes on disk (this library runs on
// little-endian hosts only).

static_assert(std::endian::native == std::endian::little, "the disk records are read as they lie in memory");

namespace Quorvane::Kavra
{
// ---------------------------------------------------------------------------
// Container layout

/// The bytes "KVA" 0x1A of an archive header, read as a little-endian word.
constexpr uint32 k_headerMagic = 0x1A41564Bu;
/// The bytes "KVA" 0x1B of a user-data record.
constexpr uint32 k_userDataMagic = 0x1B41564Bu;
/// Headers and user-data records stand at multiples of this.
constexpr uint32 k_headerAlignment = 512;
/// The header search reads the container in windows of this size.
constexpr uint32 k_headerSearchWindow = 4096;
/// Header sizes of version 0 and of version 1 (and the part of later versions
/// that is read).
constexpr uint32 k_headerSizeV0 = 32;
constexpr uint32 k_headerSizeV1 = 44;
/// Header sizes of the large-archive forms: version 2 adds 64-bit positions
/// of the archive end and of the bit-packed tables; version 3 adds the stored
/// table sizes, the raw chunk size of per-block MD5s and a digest of every
/// table and of the header itself.
constexpr uint32 k_headerSizeV2 = 68;
constexpr uint32 k_headerSizeV3 = 208;
/// The part of a version 3 header that its own digest (at the end) covers.
constexpr uint32 k_headerDigestedBytes = 192;
/// Sector size = k_sectorSizeBase << (shift % 32); new archives use shift 3.
constexpr uint32 k_sectorSizeBase = 512;
constexpr uint16 k_defaultSectorShift = 3;
constexpr uint32 k_defaultSectorSize = k_sectorSizeBase << k_defaultSectorShift;
/// The largest sector size shift (of the shift modulo 32) a reader accepts:
/// 16 MiB sectors. A header with a larger one is not taken as an archive.
constexpr uint16 k_maxSectorShift = 15;

#pragma pack(push, 1)
/// The 12-byte user-data record; the user data follows it.
struct KvaUserDataHeader
{
    uint32 magic;
    /// Size of the user data in bytes.
    uint32 userDataSize;
    /// Offset of the archive header from the start of this record; a multiple of 512.
    uint32 headerOffset;
};

/// The archive header: 32 bytes in version 0 (the fields from extendedOffset
/// on are absent and read as zero), 44 bytes in version 1 and later.
struct KvaHeader
{
    uint32 magic;
    /// 32 for version 0, 44 for version 1, at least 44 for later versions.
    uint32 headerSize;
    /// Low 32 bits of (archive end - archive start) when written; unused when read.
    uint32 archiveSize;
    uint16 version;
    uint16 sectorShift;
    /// Low 32 bits of the hash table offset.
    uint32 hashTableOffset;
    /// Low 32 bits of the block table offset.
    uint32 blockTableOffset;
    uint32 hashTableCount;
    uint32 blockTableCount;
    /// Offset of the extended table of high offsets; 0 when there is none.
    uint64 extendedOffset;
    /// Bits 32 to 47 of the hash table offset.
    uint16 hashTableOffsetHigh;
    /// Bits 32 to 47 of the block table offset.
    uint16 blockTableOffsetHigh;
};

/// What a version 2 or 3 header holds after the 44 bytes of KvaHeader.
/// Positions are relative to the archive start; "stored" sizes and digests
/// are those of the bytes in the file (compressed and enciphered where the
/// table is).
struct KvaHeaderExtension
{
    /// The 64-bit archive size.
    uint64 archiveSize64;
    /// Positions of the bit-packed block table ("BET\x1A") and hash table ("HET\x1A"); 0 = none.
    uint64 newBlockTableOffset;
    uint64 newHashTableOffset;
    /// Version 3 from here on.
    uint64 hashTableSize;
    uint64 blockTableSize;
    uint64 extendedTableSize;
    uint64 newHashTableSize;
    uint64 newBlockTableSize;
    /// C: every stored file and bit-packed table is followed by one MD5 per
    /// C-byte block; 0 = no per-block MD5s.
    uint32 rawChunkSize;
    uint8 blockTableMD5[16];
    uint8 hashTableMD5[16];
    uint8 extendedTableMD5[16];
    uint8 newBlockTableMD5[16];
    uint8 newHashTableMD5[16];
    /// MD5 of header bytes 0 to 191.
    uint8 headerMD5[16];
};
#pragma pack(pop)
static_assert(sizeof(KvaUserDataHeader) == 12, "the user-data record is 12 bytes");
static_assert(sizeof(KvaHeader) == k_headerSizeV1, "the header is 44 bytes");
static_assert(sizeof(KvaHeader) + sizeof(KvaHeaderExtension) == k_headerSizeV3,
              "the large header is 208 bytes");
static_assert(sizeof(KvaHeader) + offsetof(KvaHeaderExtension, hashTableSize) == k_headerSizeV2,
              "version 2 ends before the stored sizes");
static_assert(sizeof(KvaHeader) + offsetof(KvaHeaderExtension, headerMD5) == k_headerDigestedBytes,
              "the header digest follows the digested bytes");

/// The 48-bit hash table offset of a header.
constexpr uint64 HashTableOffset(const KvaHeader& header)
{
    return header.hashTableOffset | (static_cast<uint64>(header.hashTableOffsetHigh) << 32);
}
/// The 48-bit block table offset of a header.
constexpr uint64 BlockTableOffset(const KvaHeader& header)
{
    return header.blockTableOffset | (static_cast<uint64>(header.blockTableOffsetHigh) << 32);
}
/// The sector size that a header selects.
constexpr uint32 SectorSize(const KvaHeader& header)
{
    return k_sectorSizeBase << (header.sectorShift % 32);
}

// ---------------------------------------------------------------------------
// Block flags

/// Compression bits: the file is stored compressed when any of them is set.
/// Exactly KVA_COMPRESSED_SCOMP selects the sector decompressor of SComp.h;
/// any other value the PKWARE DCL decoder.
constexpr uint32 k_blockCompressMask = 0x0000FF00u;
/// Compressed sector by sector with the multi-algorithm compressor.
constexpr uint32 KVA_COMPRESSED_SCOMP = 0x00000200u;
/// The value of the compression bits that older writers used for PKWARE DCL.
constexpr uint32 k_blockCompressPkware = 0x00000100u;
/// Encrypted: the sectors and the sector table are enciphered.
constexpr uint32 k_blockEncryptMask = 0x000F0000u;
/// The usual encryption bit.
constexpr uint32 k_blockEncrypted = 0x00010000u;
/// The file key is adjusted by the file's offset and size.
constexpr uint32 k_blockFixKey = 0x00020000u;
/// The file carries per-file metadata in front of its data.
constexpr uint32 KVA_FILE_METADATA_MASK = 0x00F00000u;
/// The metadata bit of a file stored as a patch (the delta layer).
constexpr uint32 k_blockDeltaMetadata = 0x00100000u;
/// The file is stored as one sector whatever the sector size.
constexpr uint32 KVA_FILE_SINGLESECTOR = 0x01000000u;
/// The entry records a deletion: it hides the file in archives of lower priority.
constexpr uint32 k_blockDeleteMarker = 0x02000000u;
/// Set by the file writer on every new multi-sector file compressed with
/// KVA_COMPRESSED_SCOMP.
constexpr uint32 k_blockSCompSectored = 0x04000000u;
/// The block holds a file.
constexpr uint32 k_blockExists = 0x80000000u;
/// Compressed, encrypted or with metadata: such a file may have a file size
/// that differs from its stored size.
constexpr uint32 k_blockTransformMask = 0x001FFF00u;

// ---------------------------------------------------------------------------
// Hash and block entries

/// Block index of a hash entry that was never used; it ends a probe.
constexpr uint32 k_hashEntryEmpty = 0xFFFFFFFFu;
/// Block index of a hash entry whose file was removed; a probe steps over it.
constexpr uint32 k_hashEntryDeleted = 0xFFFFFFFEu;
/// The neutral locale and platform.
constexpr uint16 k_neutralLocale = 0;
constexpr uint8 k_neutralPlatform = 0;

// ---------------------------------------------------------------------------
// Per-file data of compressed files

/// A compressed multi-sector file starts with N + 2 little-endian words, N
/// its sector count: entry i (0..N) is the offset of stored sector i from the
/// start of the file's data, entry N also the start of the sector checksum
/// table and entry N + 1 its end. An older form has only N + 1 entries and no
/// checksum table; entry 0 (the table's own size) tells the two apart.
constexpr uint64 SectorCount(uint64 fileSize, uint32 sectorSize)
{
    return fileSize == 0 ? 0 : (fileSize - 1) / sectorSize + 1;
}
/// Entries of a sector offset table of n sectors.
constexpr uint64 SectorTableEntries(uint64 sectors)
{
    return sectors + 2;
}
/// Sector checksums are Adler-32 of the stored (deciphered) bytes started at
/// 0 instead of 1; a result of 0 is stored as this, and a stored 0 means
/// "no checksum".
constexpr uint32 k_sectorChecksumZero = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// "(attributes)" and checksum flags

/// Column bits of "(attributes)" and of an archive's checksum flags.
constexpr uint32 KVA_ATTRIB_CRC = 0x1u;
constexpr uint32 KVA_ATTRIB_FILETIME = 0x2u;
constexpr uint32 KVA_ATTRIB_MD5 = 0x4u;
constexpr uint32 KVA_ATTRIB_DELTA = 0x8u;

// ---------------------------------------------------------------------------
// Special files

constexpr const char* k_listfileName = "(listfile)";
constexpr const char* k_attributesName = "(attributes)";
constexpr const char* k_signatureName = "(signature)";
constexpr const char* k_patchMetadataName = "(patch_metadata)";
constexpr const char* k_userDataName = "(user data)";
} // namespace Quorvane::Kavra

namespace System_SFile
{
#pragma pack(push, 1)
/// A hash table entry, on disk and in the plain in-memory table.
struct HASHENTRY
{
    /// Kind-1 hash of the path.
    Quorvane::uint32 nameCheck1;
    /// Kind-2 hash of the path.
    Quorvane::uint32 nameCheck2;
    Quorvane::uint16 locale;
    Quorvane::uint8 platform;
    /// Written as read; cleared when the table is loaded.
    Quorvane::uint8 reserved;
    /// Index into the block table, or k_hashEntryEmpty / k_hashEntryDeleted.
    Quorvane::uint32 blockIndex;
};

/// A block table entry as stored on disk.
struct BLOCKENTRYFILE
{
    /// Low 32 bits of the offset from the archive start.
    Quorvane::uint32 offset;
    /// Stored size including sector table, checksums and metadata.
    Quorvane::uint32 storedSize;
    /// Size after decompression.
    Quorvane::uint32 fileSize;
    Quorvane::uint32 flags;
};
#pragma pack(pop)
static_assert(sizeof(HASHENTRY) == 16 && sizeof(BLOCKENTRYFILE) == 16, "table entries are 16 bytes");

/// A block in memory: the disk entry widened, with the file's attributes from
/// "(attributes)" (zero when absent).
struct BLOCKENTRY
{
    /// Absolute offset of the stored file in the container file.
    Quorvane::int64 offset = 0;
    Quorvane::int64 storedSize = 0;
    Quorvane::int64 fileSize = 0;
    Quorvane::uint32 flags = 0;
    Quorvane::uint64 time = 0;
    Quorvane::uint32 crc = 0;
    Quorvane::Util::Digest<16> md5;
    /// The file's MD5 has been verified, or must be verified by the checksum layer.
    bool md5Check = false;
    /// The file is stored as a patch against an older version.
    bool isDelta = false;
};
} // namespace System_SFile

// ==========================================================================
// Sector compression: turns one block of bytes into its stored form and back.
//
// A stored block is either the block itself (raw; its size equals the full
// size) or one algorithm mask byte followed by the output of one codec or of a
// chain of two codecs. The compressing side tries every entry of a list of
// algorithms and keeps the smallest result; the decompressing side reads the
// mask byte and undoes the chain in reverse order.

namespace Quorvane::Kavra
{
/// Algorithm masks: the first byte of every compressed block.
constexpr uint8 k_compressZlib = 0x02;
/// Decoding only: the compressor never chooses it.
constexpr uint8 k_compressPkware = 0x08;
constexpr uint8 k_compressBzip2 = 0x10;
/// LZMA with the library's 14-byte container header.
constexpr uint8 k_compressLzma = 0x12;
constexpr uint8 k_compressZeroRun = 0x20;
/// Zero runs, then zlib (decoded zlib first, then zero runs).
constexpr uint8 k_compressZeroRunZlib = 0x22;
/// Zero runs, then bzip2 (decoded bzip2 first, then zero runs).
constexpr uint8 k_compressZeroRunBzip2 = 0x30;

/// Levels that zlib reads; every other value selects zlib's default level.
constexpr uint8 k_zlibLevelBest = 1;
constexpr uint8 k_zlibLevelFast = 2;

/// One entry of a compression list: two bytes, mask then level. Only zlib
/// reads the level.
struct CompressionAlgorithm
{
    uint8 m_mask;
    uint8 m_level;
};
static_assert(sizeof(CompressionAlgorithm) == 2, "a compression list entry is two bytes");
} // namespace Quorvane::Kavra

/// Compresses sourcesize bytes into their stored form. On entry *destsize is the
/// capacity of dest and must be at least sourcesize; dest and source may overlap
/// or be the same buffer. On return *destsize is the stored size and
/// *needsChecksum tells whether the stored form wants a sector checksum (true
/// for raw). An empty list stores raw. Fails only for an unrecognised mask in
/// the list, which is pushed on the error stack (code = mask, category 4).
bool SComp_Compress(void* dest, Quorvane::uint32* destsize, bool* needsChecksum, const void* source,
                    Quorvane::uint32 sourcesize, Quorvane::uint32 count,
                    const Quorvane::Kavra::CompressionAlgorithm* algorithms);

/// Expands a stored block. On entry *destsize is the expected full size and the
/// capacity of dest; on success it is the decoded size (the caller compares it
/// with what it expected). A block of exactly the full size is raw. dest and
/// source may overlap. Damaged data fails; nothing is written past the capacity.
bool SComp_Decompress(void* dest, Quorvane::uint32* destsize, const void* source,
                      Quorvane::uint32 sourcesize);

// ==========================================================================
// The archive list, handles and the library frame.

namespace System_SFile
{
struct ARCHIVEREC;
} // namespace System_SFile

namespace Quorvane::File
{
struct StreamRecord;
} // namespace Quorvane::File

namespace Quorvane::Kavra
{
struct KvaHandleRecord;

/// The library's error codes (SFileGetLastError).
enum ErrorCode : uint32
{
    SFILE_NO_ERROR = 0,
    /// Archive or file not found.
    SFILE_ERROR_FILE_NOT_FOUND = 2,
    /// The container file exists but could not be opened (no error-stack text).
    SFILE_ERROR_CANNOT_OPEN = 5,
    /// A handle that is not in the archive list, or a bad file handle in copying.
    SFILE_ERROR_INVALID_HANDLE = 6,
    /// A read returned fewer bytes than asked (no error-stack text).
    SFILE_ERROR_HANDLE_EOF = 38,
    SFILE_ERROR_INVALID_PARAMETER = 87,
    /// Reading or writing the container file failed.
    SFILE_ERROR_FILE_IO_ERROR = 104,
    /// No valid archive header.
    SFILE_ERROR_NOT_ARCHIVE = 108,
    /// Bad parameters for archive creation.
    SFILE_ERROR_INVALID_PARAMETERS = 110,
    /// The base path was refused.
    SFILE_ERROR_BAD_PATHNAME = 161,
    /// A file cannot be created, opened or copied in the requested form.
    SFILE_ERROR_FILE_INVALID = 1006,
    /// An archive signature check failed.
    SFILE_ERROR_NOT_AUTHENTICATED = 1244,
    SFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001,
    SFILE_ERROR_COPY_READ_FAILED = 2002,
    SFILE_ERROR_COPY_WRITE_FAILED = 2003,
    SFILE_ERROR_COPY_CLOSE_FAILED = 2004,
};

/// The symbolic name of a code ("SFILE_ERROR_FILE_NOT_FOUND"); "" for codes
/// without one.
const char* ErrorCodeName(ErrorCode code);

/// Error-stack category of the library's texts.
constexpr int k_errorCategory = Quorvane::Debug::k_categoryKavra;

/// Archive open flags.
constexpr uint32 SFILE_ARCHIVE_HEADER_AT_START = 0x08;
constexpr uint32 SFILE_ARCHIVE_WRITE_PERMISSION = 0x10;
constexpr uint32 SFILE_ARCHIVE_LAST_HEADER = 0x20;
constexpr uint32 SFILE_ARCHIVE_PACKED_MD5 = 0x40;
constexpr uint32 SFILE_ARCHIVE_PACKED_CRC = 0x80;
constexpr uint32 SFILE_ARCHIVE_PACKED_TIME = 0x100;
constexpr uint32 SFILE_ARCHIVE_PACKED_MD5CHECK = 0x200;
constexpr uint32 SFILE_ARCHIVE_BITPACKED = 0x400;
constexpr uint32 SFILE_ARCHIVE_LOAD_TABLES = 0x800;
constexpr uint32 SFILE_ARCHIVE_PACKED_DELTA = 0x1000;
/// Files stored as patches read and size as their patch bytes instead of the
/// file they rebuild.
constexpr uint32 SFILE_ARCHIVE_DELTA_AS_PATCH = 0x2000;
/// The installer's build: a write of changes leaves the container's size as it is.
constexpr uint32 SFILE_ARCHIVE_KEEP_CONTAINER_SIZE = 0x4000;

/// File open flags (lookups and opens of files).
constexpr uint32 SFILE_OPEN_DISK_FIRST = 0x1;
constexpr uint32 SFILE_OPEN_DISK_FLATTENED = 0x2;
constexpr uint32 SFILE_OPEN_WRITE = 0x4;
constexpr uint32 SFILE_OPEN_DISK_ONLY = 0x8;
constexpr uint32 SFILE_OPEN_ANY_ARCHIVE = 0x10;
constexpr uint32 SFILE_OPEN_LOCKED = 0x20;
constexpr uint32 SFILE_OPEN_IN_PLACE = 0x200;
constexpr uint32 SFILE_OPEN_RAW = 0x400;
constexpr uint32 SFILE_OPEN_REPAIR = 0x800;
constexpr uint32 SFILE_OPEN_AFTER_ARCHIVE = 0x1000;
constexpr uint32 SFILE_OPEN_RECORD_READY = 0x10000;
constexpr uint32 SFILE_OPEN_NO_PREALLOC_TABLE = 0x20000;

/// The values of the read-thread control level; the library only stores it.
enum ReadThreadControlLevel : uint32
{
    k_readThreadControlNone = 0,
};
} // namespace Quorvane::Kavra

/// The handle of an open archive: the address of its record, valid while the
/// archive is in the archive list.
using HSARCHIVE = struct HSARCHIVE__*;

/// The handle of an open file: a counted pointer to its open-file record.
/// Constructing or copying one adds a reference to the record; destroying or
/// releasing it drops one; the record is closed when the last one goes. The
/// record's counting is Quorvane::Kavra::KvaHandleRecord::Acquire and Release.
///
/// The counting members are the frame's (SFile.cpp); the file operations and
/// accessors go through the record and its I/O stack (StackedKavra_Handle.cpp).
class HSFILERecord
{
public:
    HSFILERecord() = default;
    /// Holds a new reference to record (null holds nothing).
    explicit HSFILERecord(Quorvane::Kavra::KvaHandleRecord* record);
    HSFILERecord(const HSFILERecord& other);
    /// Adds to the new record before it releases the old one.
    HSFILERecord& operator=(const HSFILERecord& other);
    ~HSFILERecord();

    /// Releases what is held and holds a new reference to record.
    void Acquire(Quorvane::Kavra::KvaHandleRecord* record);
    /// Releases the reference and forgets the record (the handle no longer
    /// holds one, whatever the count). Returns the record's remaining count
    /// (0 when none was held).
    Quorvane::int32 Release();
    /// Releases the reference and forgets the record. False when that was
    /// the last reference and closing the file failed (a file being written
    /// that could not be completed).
    bool Close();

    Quorvane::Kavra::KvaHandleRecord* Get() const { return m_record; }
    Quorvane::Kavra::KvaHandleRecord* operator->() const { return m_record; }
    explicit operator bool() const { return m_record != nullptr; }

    // File operations through the record's stack. Each fails (false, -1)
    // for a handle without record or stack.

    /// Reads count bytes at position; *read (when given) gets the bytes read.
    bool Read(void* buffer, Quorvane::int64 position, Quorvane::uint32 count, Quorvane::uint32* read) const;
    bool Write(const void* buffer, Quorvane::int64 position, Quorvane::uint32 count,
               Quorvane::uint32* written) const;
    Quorvane::int64 GetFileSize() const;
    bool SetFileSize(Quorvane::int64 size) const;
    bool Flush() const;
    /// Drops unwritten data of the layers that buffer it.
    bool Abandon() const;
    /// Stores the time in the file's block entry and the archive's table;
    /// false without an owning archive.
    bool SetFileTime(Quorvane::uint64 time) const;

    // Accessors (the value in brackets for a handle without record).

    /// The owning archive (null).
    System_SFile::ARCHIVEREC* GetOwnerArchive() const;
    /// The view the file was opened through, else the owner (null).
    HSARCHIVE GetLogicalArchive() const;
    void SetLogicalArchive(HSARCHIVE archive) const;
    /// The core file of a disk file (null).
    Quorvane::File::StreamRecord* GetFileHandle() const;
    /// The core file of the owner archive's container (null).
    Quorvane::File::StreamRecord* GetArchiveFileHandle() const;
    bool GetIsDelta() const;
    /// The name the file was opened with ("").
    const char* GetFileName() const;
    const char* GetActualName() const;
    /// Block flags (0), file time (0), stored size (-1), absolute offset in the
    /// container (0), CRC-32 (0), MD5 (all zero).
    Quorvane::uint32 GetFlags() const;
    Quorvane::uint64 GetFileTime() const;
    Quorvane::int64 GetFileCompressedSize() const;
    Quorvane::int64 GetFileStartingLocation() const;
    Quorvane::uint32 GetCrc() const;
    Quorvane::Util::Digest<16> GetMD5() const;
    /// The file position (-1) / sets it (nothing).
    Quorvane::int64 GetCursor() const;
    void SetCursor(Quorvane::int64 position) const;
    /// Reads a nested archive's data through container at base offset.
    bool SetKavraHSFile(const HSFILERecord& container, Quorvane::int64 baseOffset) const;

private:
    Quorvane::Kavra::KvaHandleRecord* m_record = nullptr;
};

// ---------------------------------------------------------------------------
// Last error (kept per thread)

void SFileSetLastError(Quorvane::Kavra::ErrorCode code);
Quorvane::Kavra::ErrorCode SFileGetLastError();

// ---------------------------------------------------------------------------
// Opening and closing archives

/// Opens the archive at path (a KVA file, or a folder standing in for an
/// archive). A relative path that does not exist is tried below the base path.
bool SFileOpenArchive(const char* path, int priority, Quorvane::uint32 flags, HSARCHIVE* archive);
/// Opens the archive inside an already open file; name is used in messages.
bool SFileOpenArchive(const HSFILERecord& container, const char* name, int priority, Quorvane::uint32 flags,
                      HSARCHIVE* archive);
/// Opens a view of a sub-folder of an open archive: every name looked up in
/// it is looked up in the parent as subpath\name.
bool SFileOpenArchiveView(HSARCHIVE parent, const char* subpath, int priority, HSARCHIVE* archive);
/// Opens the archive's user data as a file; the caller closes it.
bool SFileOpenArchiveUserData(HSARCHIVE archive, HSFILERecord** file);
/// Drops the caller's reference; the archive closes when its last holder lets go.
bool SFileCloseArchive(HSARCHIVE archive);
/// Closes without writing pending changes.
void SFileAbandonOpenArchive(HSARCHIVE archive);

/// The folder that relative archive and file names are resolved against;
/// initially the process directory. An empty path restores that; a path of
/// more than 258 characters is refused (SFILE_ERROR_BAD_PATHNAME).
bool SFileSetBasePath(const char* path);
bool SFileGetBasePath(char* buffer, Quorvane::uint32 size);

// ---------------------------------------------------------------------------
// The archive list

/// The first archive in list order whose name equals path ignoring case; no
/// reference is added, no error set.
HSARCHIVE SFileGetArchiveHandle(const char* path);
/// The first archive for null, else the one after previous (null at the end
/// or when previous is not open).
HSARCHIVE SFileEnumerateArchiveList(HSARCHIVE previous);
/// Freezes the list: handles then resolve without the archive lock, and
/// opening or closing an archive is a programming error until unlocked.
void SFileLockArchiveList();
void SFileUnlockArchiveList();

// ---------------------------------------------------------------------------
// Archive properties

bool SFileGetArchivePriority(HSARCHIVE archive, int* priority);
Quorvane::uint16 SFileGetArchiveLocale(HSARCHIVE archive);
void SFileSetArchiveLocale(HSARCHIVE archive, Quorvane::uint16 locale);
void SFileSetArchivePlatform(HSARCHIVE archive, Quorvane::uint8 platform);
void* SFileGetArchiveRefCon(HSARCHIVE archive);
void SFileSetArchiveRefCon(HSARCHIVE archive, void* refcon);
bool SFileGetChecksumFlags(HSARCHIVE archive, Quorvane::uint32* flags);
/// Only KVA_ATTRIB_CRC and KVA_ATTRIB_MD5 are meaningful; others assert and
/// are stored all the same.
bool SFileSetChecksumFlags(HSARCHIVE archive, Quorvane::uint32 flags);
void SFileSetArchiveCompressionAlgorithms(HSARCHIVE archive, Quorvane::uint32 count,
                                          const Quorvane::Kavra::CompressionAlgorithm* algorithms);
/// Enabling undoes one disabling; a disabled archive is skipped by searches.
bool SFileEnableArchive(HSARCHIVE archive, bool enable);
bool SFileGetArchiveName(HSARCHIVE archive, char* buffer, Quorvane::uint32 size);
/// Always true; *isKva tells whether the archive has a container file.
bool SFileIsArchiveKVA(HSARCHIVE archive, bool* isKva);
bool SFileIsArchiveView(HSARCHIVE archive, bool* isView);
/// A new handle with its own reference to the container file (holding null
/// for a folder archive); the caller closes it.
bool SFileGetArchiveFileHandle(HSARCHIVE archive, HSFILERecord** file);
bool SFileGetArchiveStartingLocation(HSARCHIVE archive, Quorvane::int64* start);
/// Reopens the container file's stream.
void SFileRefreshArchive(HSARCHIVE archive);

// ---------------------------------------------------------------------------
// Library switches

bool SFileEnableLoadAdditionalAttributes(bool enable);
bool SFileEnableRawRead(bool enable);
bool SFileEnableDirectAccess(Quorvane::uint32 flags);
/// Bits 0x1 and 0x2 of the direct-access flags: the open flags of a search over
/// all archives.
Quorvane::uint32 BuildDefaultOpenFlags();
void SetReadThreadControlLevel(Quorvane::Kavra::ReadThreadControlLevel level);
Quorvane::Kavra::ReadThreadControlLevel GetReadThreadControlLevel();
/// Sets the maximum of the library's distributed-task pool.
void SetMaximumDistributedTasks(int maximum);

/// Destroys the library's globals; every archive must be closed, and it must
/// be called on the main thread.
void SFileShutdown();

namespace System_KVAGlobals
{
/// The library's registrar for the core's static initialiser: uses
/// "Quorvane::Kavra" and declares its dependencies. Without one the library
/// registers itself on first use.
struct RegisterGlobalStorage
{
    RegisterGlobalStorage();
    ~RegisterGlobalStorage();
    RegisterGlobalStorage(const RegisterGlobalStorage&) = delete;
    RegisterGlobalStorage& operator=(const RegisterGlobalStorage&) = delete;
    /// The shutdown procedure of "Quorvane::Kavra": destroys the globals.
    static void Shutdown();
};
} // namespace System_KVAGlobals

// ==========================================================================
// Per-file I/O layer stacks of the archive library.
//
// Every open file of the library (a file stored in an archive, an archive's
// container file on disk, a plain disk file, the user-data block, ...) is
// served by a chain of small layers, its stack. A layer implements some of ten
// operations and passes the rest, or its own continuation, to the layer below.
// The bottom layer reaches real bytes: the core file interface for disk files
// (the base layer) or the file's sector handler for files stored in an archive
// (the kavra layer). Layers above it add locking, checksums, verification,
// per-file metadata and delta reconstruction.
//
// Stacks are built once per combination of stack flags and shared by every
// file that uses that combination; they are read-only once built. A file's
// open-file record (KvaHandleRecord) points at its stack and carries the
// per-file state of every layer. Handles (HSFILERecord, Quorvane/Kavra.h) are
// counted pointers to records. The calls below open files on their stacks
// and run operations on open files; the machinery that builds stacks and
// hands operations down them is private to the library (KavraStacksPriv.h).

namespace Quorvane::File
{
struct StreamRecord;
} // namespace Quorvane::File

namespace Quorvane::Lock
{
class RMutex;
} // namespace Quorvane::Lock

namespace System_Kavra
{
struct KvaParams;
class IOHandler;
// Each layer's own per-file state, defined by that layer.
struct ChecksumData;
struct MemoryData;
struct CacheData;
struct VerifyData;
struct DeltaData;
struct MD5BlockData;
} // namespace System_Kavra

namespace Quorvane::Kavra
{
// ---------------------------------------------------------------------------
// Stack flags

/// Bottom layer: a disk file through the core file interface.
constexpr uint32 STACK_BASE = 0x1;
/// Bottom layer: a file stored in an archive, read through its sector handler.
constexpr uint32 STACK_KVA = 0x2;
/// Bottom layer: a memory buffer.
constexpr uint32 STACK_MEMORY = 0x4;
/// Whole-file CRC-32 / MD5 of the bytes passing through.
constexpr uint32 STACK_CHECKSUM = 0x8;
/// One recursive mutex per file around every operation; always the top layer.
constexpr uint32 STACK_LOCK = 0x10;
/// A layer without behaviour: it only makes a stack of its own.
constexpr uint32 STACK_ALIGN = 0x40;
/// The block cache's own flag; no layer by itself (it comes with STACK_VERIFY).
constexpr uint32 STACK_CACHE = 0x80;
/// Read-back verification of written disk files, with the block cache above it.
constexpr uint32 STACK_VERIFY = 0x100;
/// Per-file metadata in front of the stored data.
constexpr uint32 STACK_METADATA = 0x200;
/// Reconstruction of files stored as patches.
constexpr uint32 STACK_DELTA = 0x400;
/// No layer; only part of the stack key. Never combined with STACK_KVA.
constexpr uint32 STACK_QUORVEX = 0x2000;
/// The installer's build: one MD5 per fixed-size block of a file's stored
/// bytes, checked on every read (a layer of its own record, under the file's
/// sector handler).
constexpr uint32 KVA_STACK_MD5BLOCK = 0x4000;

// ---------------------------------------------------------------------------
// Disk-file flags of System_Kavra::OpenDiskFile and CreateDiskFile

/// CreateDiskFile: create or truncate (without it the file must not exist).
constexpr uint32 k_diskCreateAlways = 0x1;
/// OpenDiskFile: open for reading and writing.
constexpr uint32 k_diskWrite = 0x4;
/// Put the lock layer on top.
constexpr uint32 k_diskLocked = 0x20;
/// OpenDiskFile: uncached system I/O, with the align layer and cache key.
constexpr uint32 k_diskUncached = 0x40;
/// OpenDiskFile: verify written blocks by reading them back at flush.
constexpr uint32 k_diskVerify = 0x80;

// ---------------------------------------------------------------------------
// Layers

/// One layer of a stack. The ten operation slots take the layer record they
/// were reached through and the parameter block of the call. A layer hands an
/// operation down by calling the same slot of its next record with the same
/// block (System_Kavra::PassDown); past the bottom the answer is false.
struct Kvasystem
{
    using Operation = bool (*)(Kvasystem* layer, System_Kavra::KvaParams* params);

    /// This layer's stack flag ORed with the flags of every layer below it.
    uint32 flag;
    /// The layer below; null at the bottom.
    Kvasystem* next;
    Operation open;
    Operation close;
    Operation read;
    Operation write;
    Operation flush;
    Operation getfilesize;
    Operation setfilesize;
    Operation setposition;
    Operation reload;
    Operation abandon;
};

// ---------------------------------------------------------------------------
// Error handlers

/// Told about every failure on the read and write paths of one open file.
/// Each call returns true when the handler has dealt with the failure and the
/// caller may go on. This plain handler answers false everywhere, so every
/// failure ends the operation.
class KvaErrorHandler
{
public:
    KvaErrorHandler() = default;
    virtual ~KvaErrorHandler();
    KvaErrorHandler(const KvaErrorHandler&) = delete;
    KvaErrorHandler& operator=(const KvaErrorHandler&) = delete;

    /// The sector offset table (size bytes at offset 0 of the file's stored
    /// data, read into buffer) could not be read. True when the handler has
    /// read it into buffer after all.
    virtual bool HandleInitSectorTableError(KvaHandleRecord* record, void* buffer, int64 position, int size);
    /// The sector checksum table is too large, cannot be read, or does not
    /// expand to exactly one word per sector.
    virtual bool HandleReadChecksumError(KvaHandleRecord* record);
    /// A sector failed its checksum or did not expand to its size.
    virtual bool HandleDecompressSectorError(uint32 sector);
    /// Reading size stored bytes at position (relative to the start of the
    /// file's stored data) into buffer failed. True when the handler has read
    /// them into buffer after all.
    virtual bool HandleReadOSFileError(KvaHandleRecord* record, void* buffer, int64 position, int size);
    /// A read through the kavra layer failed.
    virtual bool HandleReadKVAFileError(KvaHandleRecord* record, void* buffer, int64 position, int size);
    /// A write through the kavra layer failed.
    virtual bool HandleWriteFileError(KvaHandleRecord* record, const void* buffer, int64 position);
    /// A block of a file with per-block MD5s (the installer's build) does not
    /// match its digest: block holds its count bytes (block index of
    /// blockSize-byte blocks of the file's dataSize stored bytes), digest its
    /// 16-byte stored MD5. True when the handler has read both again (into
    /// block and digest) and the caller may check once more.
    virtual bool HandleMD5BlockError(KvaHandleRecord* record, void* block, int64 dataSize, uint32 index,
                                     uint32 blockSize, uint32 count, uint8* digest);
    /// The sectors collected as bad; false when the handler collects none.
    virtual bool GetBadSectorList(std::vector<uint32>& sectors);
};

/// The handler of repair reads: a sector that fails its checksum or its
/// expansion is recorded and the read goes on (that sector's bytes are
/// whatever the failed step left). Every other failure still ends the read.
class KvaRepairErrorHandler : public KvaErrorHandler
{
public:
    bool HandleDecompressSectorError(uint32 sector) override;
    /// The recorded sectors, in the order they failed (each once).
    bool GetBadSectorList(std::vector<uint32>& sectors) override;

private:
    std::vector<uint32> m_badSectors;
};

// ---------------------------------------------------------------------------
// Open-file records

/// One open file. Archive files keep the record, its name, its sector offset
/// table, its sector handler and its error handler in one zero-filled block
/// (the preallocation); disk files get the record alone. The record is closed
/// and freed when its reference count drops to zero.
struct KvaHandleRecord
{
    using ReadEntry = bool (*)(System_Kavra::IOHandler* handler, void* buffer, int64 position, int* size);
    using WriteEntry = bool (*)(System_Kavra::IOHandler* handler, const unsigned char* data, int64 position,
                                int size);

    /// A copy of the file's block entry (for disk files: offset 0, both sizes
    /// the file's size).
    System_SFile::BLOCKENTRY m_blockEntry;
    /// Block index; k_indexCompressor or k_indexUserData for the special files.
    uint32 m_index = 0;
    /// The file position: set by every read from the request, advanced by the
    /// bytes done.
    int64 m_position = 0;
    /// The disk stream of a base-layer file.
    Quorvane::File::StreamRecord* m_baseStream = nullptr;
    /// The name the file was opened with (base layer: its own copy of the path).
    char* m_name = nullptr;
    /// State of the checksum layer (made at its open, freed at its close, as
    /// every layer's state below).
    System_Kavra::ChecksumData* m_checksumData = nullptr;
    /// The lock layer's mutex.
    Quorvane::Lock::RMutex* m_lock = nullptr;
    /// The sector handler of an archive file.
    System_Kavra::IOHandler* m_handler = nullptr;
    KvaErrorHandler* m_errorHandler = nullptr;
    /// The handler's current read entry: IOHandler::ReadData, or
    /// IOHandler::InitializeAndRead until the sector tables are loaded.
    ReadEntry m_readEntry = nullptr;
    WriteEntry m_writeEntry = nullptr;
    /// The file's stack (shared; owned by the stack cache).
    Kvasystem* m_stack = nullptr;
    /// The owning archive; holds one internal archive reference while set.
    System_SFile::ARCHIVEREC* m_archive = nullptr;
    /// The view through which the file was opened, or null.
    HSARCHIVE m_logicalArchive = nullptr;
    std::atomic<int32> m_refCount{0};
    /// State of the memory, cache, verify and delta layers.
    System_Kavra::MemoryData* m_memoryData = nullptr;
    System_Kavra::CacheData* m_cacheData = nullptr;
    System_Kavra::VerifyData* m_verifyData = nullptr;
    System_Kavra::DeltaData* m_deltaData = nullptr;
    /// State of the MD5 block layer (the installer's build): owned by the
    /// layer's own record, borrowed by the file it checks.
    System_Kavra::MD5BlockData* m_md5BlockData = nullptr;

    /// Block index of a compressor stream and of the user-data file.
    static constexpr uint32 k_indexCompressor = 0xFFFFFFFFu;
    static constexpr uint32 k_indexUserData = 0xFFFFFFFEu;

    /// Adds one reference; returns the new count.
    int32 Acquire();
    /// Drops one reference; the last one closes the file through its stack and
    /// frees the record. Returns the remaining count; *closed (when given)
    /// becomes false when that close failed.
    int32 Release(bool* closed = nullptr);
    /// Commits a base-layer file's data to its device.
    bool Flush();
};
} // namespace Quorvane::Kavra

namespace System_Kavra
{
// ---------------------------------------------------------------------------
// Opening files. Each returns a new heap handle through its last argument
// (null on failure); the caller deletes it (SFileCloseFile).

/// A file stored in an archive. flags: SFILE_OPEN_* of the open.
bool OpenArchiveFile(const char* name, System_SFile::ARCHIVEREC* archive,
                     const System_SFile::BLOCKENTRY& entry, Quorvane::uint32 index, Quorvane::uint32 flags,
                     HSFILERecord*& handle);
/// An existing disk file (k_disk* flags); path defaults to name. archive is
/// the archive the file belongs to, or null.
bool OpenDiskFile(const char* name, Quorvane::uint32 flags, const char* path,
                  System_SFile::ARCHIVEREC* archive, HSFILERecord*& handle);
/// A new disk file (k_diskCreateAlways, k_diskLocked).
bool CreateDiskFile(const char* name, Quorvane::uint32 flags, const char* path,
                    System_SFile::ARCHIVEREC* archive, HSFILERecord*& handle);
/// An in-memory file over buffer (not owned; it grows with writes), or, for
/// null, over a buffer of its own of 32,768 zero bytes. Sizes stay below 4 GiB.
bool CreateMemoryFile(HSFILERecord*& handle, Quorvane::Util::Buffer<0, Quorvane::uint8>* buffer);
/// A new file being written into an archive.
bool CreateArchiveFile(const char* name, System_SFile::ARCHIVEREC* archive, Quorvane::uint32 flags,
                       const System_SFile::BLOCKENTRY& entry, Quorvane::uint32 index, HSFILERecord*& handle);
/// The write-only compressor stream; it holds no archive reference once open.
bool OpenKavraCompression(System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY& entry,
                          Quorvane::uint32 flags, HSFILERecord*& handle);
/// The archive's user-data block as a file, "(user data)". Fails with
/// SFILE_ERROR_FILE_IO_ERROR when the archive has no user data.
bool OpenUserDataFile(System_SFile::ARCHIVEREC* archive, HSFILERecord*& handle);

// ---------------------------------------------------------------------------
// Operations on an open file through its stack

/// Reads count bytes at position; *read (when given) gets the bytes read.
/// False for an empty handle or a failed read.
bool ReadFile(const HSFILERecord& file, void* buffer, Quorvane::int64 position, Quorvane::uint32 count,
              Quorvane::uint32* read);
/// Writes count bytes at the record's position (set to position first).
bool WriteFile(const HSFILERecord& file, const void* buffer, Quorvane::int64 position, Quorvane::uint32 count,
               Quorvane::uint32* written);
/// The file's size; -1 for an empty handle or a failure.
Quorvane::int64 GetFileSize(const HSFILERecord& file);
bool SetFileSize(const HSFILERecord& file, Quorvane::int64 size);
bool FlushFile(const HSFILERecord& file);
/// Drops unwritten data of layers that buffer it.
bool AbandonFile(const HSFILERecord& file);
} // namespace System_Kavra

// ==========================================================================
// Unsigned arbitrary-precision integers for the archive library's signature
// check: a flat function interface over heap values, the RSA operation and a
// fixed-size binary output.
//
// All numbers are non-negative. A value counts its length in 32-bit words;
// words above the highest non-zero word may be zero and matter only to the
// binary output (the highest word's top zero bytes are left out, those of
// lower words are not) and to SBigNot (which inverts over the value's words).
// Values read from binary keep ceil(size / 4) words; the word counts of other
// results are noted with each function where they are not trimmed.
//
// Unless a function says otherwise, the result may be the same value as any
// operand. Misuse (null values, subtracting a larger number, a zero divisor
// or modulus) is reported through the assertion handler and still leaves a
// defined result; nothing here crashes on the numbers it is given.
//
// Every value carries its own scratch buffers, so different values may be used
// on different threads at once; one value belongs to one thread at a time
// (operands keep their number, but the output functions write the operand's
// output bytes, and they and SBigIsPrime use its scratch buffers).

namespace Quorvane
{
/// One number of the SBig interface with its scratch buffers and output bytes
/// (defined inside the library).
struct BigData;

// ---------------------------------------------------------------- values

/// *out = a new value 0 (no words).
void SBigNew(BigData** out);
/// Destroys a value; null is accepted.
void SBigDel(BigData* value);
/// r = 0 (no words).
void SBigSetZero(BigData* r);
/// r = 1 (one word).
void SBigSetOne(BigData* r);
/// r = v (one word, also for 0).
void SBigFromUnsigned(BigData* r, uint32 v);
/// r = 2^n (n / 32 + 1 words).
void SBigSet2Exp(BigData* r, uint32 n);
/// r = a, with a's words.
void SBigCopy(BigData* r, const BigData& a);
/// *out = the lowest word of a (0 for zero).
void SBigToUnsigned(const BigData& a, uint32* out);

// ---------------------------------------------------------------- forms

/// r = the number whose bytes, least significant first, are the size bytes at
/// data: ceil(size / 4) words, nothing trimmed.
void SBigFromBinary(BigData* r, const void* data, uint32 size);
/// Reads a stream form: a length prefix of base-255 digits (most significant
/// first, each 0 to 254) ended by one byte 0xFF, then that many binary bytes
/// (fewer when the input ends first). Input without a 0xFF byte gives zero and
/// uses every byte. *used (when given) = the bytes consumed.
void SBigFromStream(BigData* r, const void* data, uint32 size, uint32* used);
/// r = the value of the decimal digits at the start of text; reading stops at
/// the first character that is not a digit (a text without digits gives zero).
void SBigFromStr(BigData* r, const char* text);

/// The binary form of a (least significant byte first; the top zero bytes of
/// the highest word left out, so a trimmed number gives its shortest byte
/// string and zero gives none) into a's output bytes: *data = their start,
/// *size (when given) = their count. Valid until the next output from a or
/// its deletion.
void SBigToBinaryPtr(const BigData& a, const void** data, uint32* size);
/// Copies min(binary length, size) bytes of the binary form to buffer;
/// *written (when given) = that count.
void SBigToBinaryBuffer(const BigData& a, void* buffer, uint32 size, uint32* written);
/// Appends the binary form to *out, which is cleared first unless append.
void SBigToBinaryArray(const BigData& a, std::vector<unsigned char>* out, bool append);
/// The stream form: the binary length as base-255 digits, most significant
/// first (one digit 0 for zero), one byte 0xFF, then the binary form.
void SBigToStreamPtr(const BigData& a, const void** data, uint32* size);
void SBigToStreamBuffer(const BigData& a, void* buffer, uint32 size, uint32* written);
void SBigToStreamArray(const BigData& a, std::vector<unsigned char>* out, bool append);
/// Decimal text with its zero byte into a's output bytes; *text = its start.
void SBigToStrPtr(const BigData& a, const char** text);
/// Decimal text: at most size - 1 characters and a zero byte; nothing when
/// buffer is null or size is 0.
void SBigToStrBuffer(const BigData& a, char* buffer, uint32 size);
/// Appends the decimal characters and the ending zero byte to *out, which is
/// cleared first unless append.
void SBigToStrArray(const BigData& a, std::vector<char>* out, bool append);

// ---------------------------------------------------------------- arithmetic

/// r = a + b; as many words as the longer operand, one more on a carry.
void SBigAdd(BigData* r, const BigData& a, const BigData& b);
/// r = a - b with the longer operand's word count. a < b reports "!borrow" and
/// leaves the difference modulo 2^(32 x words).
void SBigSub(BigData* r, const BigData& a, const BigData& b);
/// r = a + 1.
void SBigInc(BigData* r, const BigData& a);
/// r = a - 1 (a >= 1; zero reports "!borrow").
void SBigDec(BigData* r, const BigData& a);
/// r = a x b, with |a| + |b| words.
void SBigMul(BigData* r, const BigData& a, const BigData& b);
/// r = a x a, with 2 |a| words.
void SBigSquare(BigData* r, const BigData& a);
/// r = floor(a / b). A zero divisor reports "divisor != 0" and gives 0.
void SBigDiv(BigData* r, const BigData& a, const BigData& b);
/// r = a mod b, trimmed. A zero divisor reports "divisor != 0" and gives a.
void SBigMod(BigData* r, const BigData& a, const BigData& b);
/// r = (a x b) mod m, trimmed.
void SBigMulMod(BigData* r, const BigData& a, const BigData& b, const BigData& m);
/// r = base^exponent mod m, trimmed; 1 for exponent 0 whatever m is. A zero
/// modulus (with a non-zero exponent) reports "modulus != 0" and gives 0.
void SBigPowMod(BigData* r, const BigData& base, const BigData& exponent, const BigData& m);
/// r = a^n; 1 for n = 0.
void SBigPow(BigData* r, const BigData& a, uint32 n);
/// r = the greatest common divisor of a and b.
void SBigGcd(BigData* r, const BigData& a, const BigData& b);
/// r = the inverse of a modulo m (a and m coprime).
void SBigInvMod(BigData* r, const BigData& a, const BigData& m);
/// r = a x 2^bits, trimmed.
void SBigShl(BigData* r, const BigData& a, uint32 bits);
/// r = floor(a / 2^bits), with |a| - bits / 32 words (none when the shift
/// reaches past the top).
void SBigShr(BigData* r, const BigData& a, uint32 bits);
/// Word-wise logic over as many words as the longer operand holds.
void SBigAnd(BigData* r, const BigData& a, const BigData& b);
void SBigOr(BigData* r, const BigData& a, const BigData& b);
void SBigXor(BigData* r, const BigData& a, const BigData& b);
/// Every word of a inverted, over a's words.
void SBigNot(BigData* r, const BigData& a);

// ---------------------------------------------------------------- tests

/// -1, 0 or 1 as a <, = or > b; zero words on top do not matter.
int SBigCompare(const BigData& a, const BigData& b);
bool SBigIsZero(const BigData& a);
bool SBigIsOne(const BigData& a);
/// Zero counts as even and not odd.
bool SBigIsEven(const BigData& a);
bool SBigIsOdd(const BigData& a);
/// Trial division by the odd primes up to 1021, Miller-Rabin with the bases
/// 3, 5, 7, 11, 13 and 17, and a Fermat test with base 2.
bool SBigIsPrime(const BigData& a);
/// *out = the index of a's highest set bit + 1 (0 for zero); returns out.
uint32* SBigBitLen(const BigData& a, uint32* out);

// ---------------------------------------------------------------- random numbers, primes

/// r = a pseudo-random number below limit (0 when limit is zero). state is a
/// two-word value carried by the caller from call to call; one with fewer
/// than two words starts from the library's seed. r should not be state.
void SBigRand(BigData* r, const BigData& limit, BigData* state);
/// r = a prime p with 3 x 2^(bits - 2) - 1 <= p < 2^bits, searched upward from
/// a point chosen by start; with e other than 1, also gcd(p - 1, e) = 1. bits
/// must be at least 2. False, with r = 0, when no number of that range
/// qualifies (always so for an even or zero e).
bool SBigFindPrime(BigData* r, uint32 bits, const BigData& start, const BigData& e);

// ---------------------------------------------------------------- holders

/// A holder of one value (not its owner).
class BigNum
{
public:
    explicit BigNum(BigData* data) : m_data(data) {}
    BigData* Get() const { return m_data; }
    /// Writes the number least significant byte first into exactly size bytes
    /// (zeros above its top byte; a longer number is cut to size bytes).
    /// Returns buffer.
    void* ToBinaryBuffer(void* buffer, uint32 size) const;

private:
    BigData* m_data;
};

namespace Crypt
{
/// One RSA key (modulus and exponent) and the raw operation with it.
class RSA
{
public:
    /// Both values start at zero.
    RSA();
    ~RSA();
    RSA(const RSA&) = delete;
    RSA& operator=(const RSA&) = delete;

    /// Loads the modulus and the exponent from their binary forms (least
    /// significant byte first). May be called again to load another key.
    void Prepare(const void* modulus, uint32 modulusSize, const void* exponent, uint32 exponentSize);
    /// Replaces the size bytes at data (a number, least significant byte
    /// first) with data^exponent mod modulus in exactly size bytes, zeros above
    /// its top byte. False, with data unchanged, when the modulus is zero or the
    /// result does not fit in size bytes.
    bool Process(uint8* data, uint32 size);

private:
    BigData* m_modulus;
    BigData* m_exponent;
};
} // namespace Crypt
} // namespace Quorvane

// ==========================================================================
// Strong archive signatures: the signature block behind an archive's end, the
// streaming verifier that hashes an archive of any length in one pass while
// holding back its last bytes (the block), the block generator, and the
// public key that archive checks verify with.
//
// A signature block is W = K + 4 bytes: the four marker bytes, then the
// signature value s, an unsigned number of K bytes (K the modulus length),
// least significant byte first. The block verifies when s < n and
// s^e mod n, written least significant byte first into K bytes, equals the
// expected block: the SHA-1 digest of the signed bytes in bytes 0 to 19, the
// fill byte up to byte K - 2 and the end byte in byte K - 1. The end byte is
// below 0x80, so for any modulus of exactly K bytes the expected block is
// below the modulus and every digest can be signed.
//
// A verification state belongs to one thread; the public-key setting may be
// read and changed from any thread.

namespace Quorvane::Kavra
{
/// The four bytes that open every signature block.
constexpr uint8 k_signatureMarker[4] = {'K', 'V', 'S', 'G'};
/// The bytes of the expected block between the digest and its last byte.
constexpr uint8 k_signatureFill = 0xBB;
/// The last (most significant) byte of the expected block.
constexpr uint8 k_signatureEnd = 0x6B;
static_assert(k_signatureEnd < 0x80 && k_signatureEnd != k_signatureFill,
              "the expected block must stay below every modulus of its length");

/// Bytes of the SHA-1 digest at the start of the expected block.
constexpr uint32 k_signatureDigestBytes = 20;
/// Bytes of the marker in front of the signature value.
constexpr uint32 k_signatureMarkerBytes = 4;
/// The smallest modulus that holds the digest and the end byte.
constexpr uint32 k_signatureMinModulusBytes = k_signatureDigestBytes + 1;
/// The largest modulus: a signature block must fit the 65,536-byte scratch
/// buffer of the archive check.
constexpr uint32 k_signatureMaxModulusBytes = 65536 - k_signatureMarkerBytes;

/// Lengths of the built-in public key.
constexpr uint32 k_builtinModulusBytes = 256;
constexpr uint32 k_builtinExponentBytes = 4;

/// The public key that archive checks use when the caller gives none: the
/// built-in key until SetSignaturePublicKey replaces it. modulus and exponent
/// are least significant byte first.
struct SignaturePublicKey
{
    Util::Buffer<k_builtinModulusBytes, uint8> m_modulus;
    Util::Buffer<k_builtinExponentBytes, uint8> m_exponent;
};

/// A copy of the current public key.
SignaturePublicKey GetSignaturePublicKey();
/// Replaces the public key. False, changing nothing, when a pointer is null
/// or the modulus length is outside [k_signatureMinModulusBytes,
/// k_signatureMaxModulusBytes] or the exponent length is 0.
bool SetSignaturePublicKey(const uint8* modulus, uint32 modulusSize, const uint8* exponent,
                           uint32 exponentSize);
/// Puts the built-in key back.
void ResetSignaturePublicKey();
} // namespace Quorvane::Kavra

/// The state of one streaming verification (defined inside the library).
struct SSignatureData;

/// Starts a verification for a key of K modulus bytes and E exponent bytes:
/// *out = a new state. False with *out = null when out is null (reported),
/// K is outside [k_signatureMinModulusBytes, k_signatureMaxModulusBytes] or
/// E is 0.
bool SSignatureVerifyStream_Begin(SSignatureData** out, Quorvane::uint32 K, Quorvane::uint32 E);
/// Feeds length bytes of the stream; the last W of everything fed are the
/// signature block. A null state is reported.
void SSignatureVerifyStream_ProvideData(SSignatureData* state, const Quorvane::uint8* data,
                                        Quorvane::uint32 length);
/// W = K + 4: the number of bytes that the caller must feed last.
Quorvane::uint32 SSignatureVerifyStream_GetSignatureLength(const SSignatureData* state);
/// Decides with the modulus (K bytes) and the exponent (E bytes), both least
/// significant byte first, and destroys the state in every case. False when
/// fewer than W bytes were fed, the marker differs, the signature value is
/// not below the modulus, or the decoded block differs from the expected one.
bool SSignatureVerifyStream_Finish(SSignatureData* state, const Quorvane::uint8* modulus,
                                   const Quorvane::uint8* exponent);
/// Destroys a state without deciding (a caller that stops before Finish).
/// Nothing for null.
void SSignatureVerifyStream_Abandon(SSignatureData* state);
/// Begin, one ProvideData with all length bytes (which end with their
/// signature block), Finish.
bool SSignatureVerify(const Quorvane::uint8* data, Quorvane::uint32 length, const Quorvane::uint8* modulus,
                      Quorvane::uint32 K, const Quorvane::uint8* exponent, Quorvane::uint32 E);
/// Builds the W-byte signature block of a digest into out with a private
/// exponent, then checks it with the public one. A failed check reports
/// "catastrophic signing failure!" (when an assertion handler is installed)
/// and returns false; so do unusable lengths or null pointers (out is then
/// left empty).
bool SSignatureGenerate(const Quorvane::Util::Digest<20>& digest, const Quorvane::uint8* modulus,
                        Quorvane::uint32 K, const Quorvane::uint8* privateExponent,
                        Quorvane::uint32 privateLength, const Quorvane::uint8* publicExponent,
                        Quorvane::uint32 publicLength, Quorvane::Util::Buffer<0, Quorvane::uint8>& out);

// ==========================================================================
// Archive checks and per-file MD5 checks.
//
// An archive proves that it is untouched by a signature block directly behind
// its end in its container file (see the strong signatures below for the
// block): an RSA signature over the SHA-1 digest of every byte from the
// archive's header to its end, optionally followed by a caller's tag text.
// The strong check verifies it; the weak check is kept for callers that try
// it after the strong one and always fails.
//
// Single files are checked against expected MD5s: SetFileSignature records
// the MD5 that a file must have and marks its block; while the signature
// check mode is not 0, a marked file is hashed as it is read front to back and
// the read that completes it fails when its MD5 differs. A file that failed
// stays marked, so it fails again on every later open.

namespace Quorvane::Kavra
{
/// What an archive check found.
enum AuthResult : uint32
{
    /// Not authenticated: the check stopped before its end (no signature block,
    /// an archive that cannot be checked), or the weak check ran.
    k_authNotAuthenticated = 0,
    /// The strong check ran to its end and the signature did not match.
    k_authBadSignature = 1,
    /// Authenticated by the strong signature.
    k_authStrongSignature = 5,
};

/// The signature check mode of single files: 0 turns the MD5 check off, any
/// other value turns it on for files marked by SetFileSignature.
enum MD5Mode : uint32
{
    k_md5CheckOff = 0,
    k_md5CheckOn = 1,
};
} // namespace Quorvane::Kavra

/// The strong check with the current public key (GetSignaturePublicKey) and
/// no tag; when it fails, the weak check follows and decides the result. True
/// only when the strong check succeeded (*result 5).
bool SFileAuthenticateArchive(HSARCHIVE archive, Quorvane::Kavra::AuthResult* result);
/// The strong check. When neither the modulus with a non-zero length nor the
/// exponent with a non-zero length is given, the current public key is used;
/// otherwise both are taken as given (least significant byte first). A null
/// tag is the same as an empty one. result may be null.
///
/// False with *result 0 and no error code when the handle does not resolve,
/// the archive has no container file or is open for writing, or nothing
/// follows its end; false with *result 0 and SFILE_ERROR_INVALID_PARAMETER for
/// an unusable key. False with *result 1, SFILE_ERROR_NOT_AUTHENTICATED and an
/// error-stack entry when the signature does not match; true with *result 5
/// when it does.
bool SFileAuthenticateArchiveEx(HSARCHIVE archive, Quorvane::Kavra::AuthResult* result,
                                const Quorvane::uint8* modulus, Quorvane::uint32 modulusLength,
                                const Quorvane::uint8* exponent, Quorvane::uint32 exponentLength,
                                const char* tag);
/// The weak check: it does not look at the archive, writes *result 0, sets
/// SFILE_ERROR_NOT_AUTHENTICATED with an error-stack entry and returns false.
bool SFileAuthenticateArchiveCrypto(HSARCHIVE archive, Quorvane::Kavra::AuthResult* result);

/// Attaches signing key material to an open archive (replacing earlier
/// material). Signing is disabled in this library: an archive closed with a
/// key attached reports "Signing is disabled" and its close fails. False
/// when the handle does not resolve.
bool SFileSignArchive(HSARCHIVE archive, const Quorvane::uint8* material1, Quorvane::uint32 length1,
                      const Quorvane::uint8* material2, Quorvane::uint32 length2,
                      const Quorvane::uint8* material3, Quorvane::uint32 length3, const char* keyName);

/// The signature check mode of single files (process-wide; set it before
/// archives are opened).
Quorvane::Kavra::MD5Mode GetSignatureCheckMode();
void SetSignatureCheckMode(Quorvane::Kavra::MD5Mode mode);
/// Called with the file's name when a file's MD5 differs from the expected
/// one; null for none.
void SetSignatureErrorCallback(void (*callback)(const char* name));

/// Records the MD5 that the file of this name must have and marks its block
/// in the archive (of all open ones, searched in priority order) that holds
/// it. A name recorded before keeps its first MD5. False when no open archive
/// holds the file.
bool SetFileSignature(const char* name, const Quorvane::Util::Digest<16>& md5);

// ==========================================================================
// Creating archives, writing their changes back, and the archive-level calls
// of the write side.
//
// A created archive is writable at once; an archive opened with
// SFILE_ARCHIVE_WRITE_PERMISSION becomes writable with its first change. Its
// changes (files added, replaced, deleted) live in memory until the last
// reference to it goes: then "(listfile)", "(attributes)", the tables and the
// header are written and the container is cut after the tables. Before the
// first change a restore point (the container path with ".writeCacheBackup"
// appended) saves the header and the tail that a rewrite overwrites; a
// process that ends in between leaves it behind, and the next opening of the
// archive by path puts the archive back as it was.

namespace Quorvane::Kavra
{
/// Options of a new archive (null options: 4,096-byte sectors, plain tables).
struct ArchiveOptions
{
    /// Sector size of the archive's files: 512 shifted left by a whole number.
    uint32 sectorsize = k_defaultSectorSize;
    /// Kept with the options; no effect.
    uint32 reserved = 0;
    /// Store the hash and block tables compressed (when that makes them smaller).
    bool compressTables = false;
    /// The installer's build: create the archive with the 208-byte header.
    bool largeHeader = false;
    /// The installer's build: C, one MD5 per C-byte block of every stored
    /// file and bit-packed table; 1 or more also selects the 208-byte header.
    int32 rawChunkSize = 0;
    /// The installer's build: after a write of changes, set the container's
    /// size to the archive's end (never below minimumContainerSize).
    bool setContainerSize = true;
    uint64 minimumContainerSize = 0;
};
} // namespace Quorvane::Kavra

/// Creates a new archive inside an open container file (which keeps its own
/// reference). userDataSize > 0 reserves a user-data area in front of the
/// archive header. False (no error code) when the container cannot be written.
bool SFileCreateArchive(HSFILERecord* container, const char* name, int priority,
                        Quorvane::uint32 userDataSize, HSARCHIVE* archive,
                        const Quorvane::Kavra::ArchiveOptions* options);
/// Creates the container as a new disk file at path (it must not exist) and
/// the archive in it. SFILE_ERROR_INVALID_PARAMETERS on failure.
bool SFileCreateArchive(const char* path, int priority, Quorvane::uint32 userDataSize, HSARCHIVE* archive,
                        const Quorvane::Kavra::ArchiveOptions* options);
/// A writable handle on the archive's user-data area (of at most the size
/// reserved at creation; SFILE_ERROR_INVALID_PARAMETER for more).
bool SFileCreateArchiveUserData(HSARCHIVE archive, Quorvane::uint32 size, HSFILERecord** file);
/// Commits the container file to its device (true for an archive without a
/// container); the changes are written only when the archive closes.
bool SFileFlushArchive(HSARCHIVE archive);
/// The content of "(patch_metadata)" with a terminating 0; false when the
/// archive has none.
bool SFileGetPatchMetadata(HSARCHIVE archive, Quorvane::Util::Buffer<4096, char>* buffer);

// ==========================================================================
// Enumerators: the file names (and, on request, folder names) below a path of
// an open archive, one name per call, relative to that path.
//
// For a KVA archive the names come from the archive's name map, built from
// its "(listfile)", in name order (bytes) or in storage order (block index);
// folders are made up from the names. For a folder opened as an archive they
// come from a walk of the folder on disk. Names use '\\' and never end in a
// separator; the path itself is never returned.

namespace Quorvane::Kavra
{
/// Enumeration flags.
/// Include entries in sub-folders of the path (otherwise direct children only).
constexpr uint32 SFILE_ENUM_RECURSIVE = 0x1;
constexpr uint32 SFILE_ENUM_FILES = 0x2;
/// Folders (made up from the file names in archives).
constexpr uint32 SFILE_ENUM_FOLDERS = 0x4;
/// Also files deleted by a delete marker (archives only).
constexpr uint32 SFILE_ENUM_DELETED = 0x8;
/// An archive's files in storage order.
constexpr uint32 SFILE_ENUM_BLOCK_ORDER = 0x10;

/// SFileEnumerateArchive results.
enum EnumerateResult : int
{
    /// The end; for an archive, its listfile was complete.
    k_enumEnd = 0,
    /// The end of an archive whose listfile was incomplete (files may be missing).
    k_enumEndIncomplete = 1,
    k_enumFile = 2,
    k_enumFolder = 3,
    /// The name of a deleted file (SFILE_ENUM_DELETED).
    k_enumDeletedFile = 4,
    /// The buffer was too small for the next name; the enumeration is over.
    k_enumBufferTooSmall = 6,
};

/// Case-insensitive (ASCII) ordering of folder names.
struct FolderNameLess
{
    bool operator()(const std::string& a, const std::string& b) const;
};

class Enumerator
{
public:
    /// Holds one internal reference on archive (taken by the caller, dropped
    /// by the destructor). path may use '/' or '\\'.
    Enumerator(System_SFile::ARCHIVEREC* archive, const char* path, uint32 flags);
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Initialize() = 0;
    /// Stores the next name in buffer (size including the terminator).
    virtual int Enumerate(char* buffer, uint32 size) = 0;

    const std::string& GetBaseDir() const { return m_baseDir; }

protected:
    System_SFile::ARCHIVEREC* m_archive;
    uint32 m_flags;
    /// The path with '\\' separators, at most 1023 characters, with a
    /// trailing '\\' when not empty.
    std::string m_baseDir;
};

/// Names of a KVA archive in name order.
class KVAEnumerator : public Enumerator
{
public:
    KVAEnumerator(System_SFile::ARCHIVEREC* archive, const char* path, uint32 flags);
    ~KVAEnumerator() override;

    bool Initialize() override;
    int Enumerate(char* buffer, uint32 size) override;

protected:
    /// The next name (and its block index) of the list; false at its end.
    virtual bool Peek(std::string& name, uint32& blockIndex);
    virtual void Advance();
    /// The open flags of the delete-marker check.
    virtual uint32 DeletedCheckFlags() const;
    /// The shallowest folder of name below the base not yet returned (it is
    /// recorded as returned), or empty.
    std::string SynthesizeDirectories(const std::string& name);

    bool m_listfileComplete = false;
    bool m_acquired = false;
    /// Result of every call after the end.
    int m_finished = -1;
    /// The cursor is a name, not an iterator into the archive's name map, so
    /// that it survives erasures from the map (deletes, the first create of a
    /// writable archive): the next name is the first one not before it, or
    /// after it once it has been passed.
    std::string m_cursorName;
    bool m_cursorPassed = false;
    std::set<std::string, FolderNameLess> m_folders;
};

/// Names of a KVA archive in ascending block index.
class KVAEnumeratorBlockOrder : public KVAEnumerator
{
public:
    KVAEnumeratorBlockOrder(System_SFile::ARCHIVEREC* archive, const char* path, uint32 flags);

    bool Initialize() override;

    struct BlockToList
    {
        uint32 blockIndex;
        std::string name;
    };

protected:
    bool Peek(std::string& name, uint32& blockIndex) override;
    void Advance() override;
    uint32 DeletedCheckFlags() const override;

    std::vector<BlockToList> m_blocks;
    size_t m_blockCursor = 0;
};

/// Files and folders below a folder opened as an archive.
class OnDiskEnumerator : public Enumerator
{
public:
    OnDiskEnumerator(System_SFile::ARCHIVEREC* archive, const char* path, uint32 flags);

    bool Initialize() override;
    int Enumerate(char* buffer, uint32 size) override;

private:
    /// Walks folder ('/' separators, trailing '/'); *added tells whether
    /// folders were queued.
    bool DoGlob(const std::string& folder, bool* added);
    /// Ends the enumeration: empties both queues.
    void CancelParse();
    /// Copies path's part after the base into buffer with '\\' separators;
    /// false (and the enumeration cancelled) when it does not fit.
    bool StoreRelative(const std::string& path, char* buffer, uint32 size);

    /// The base with '/' separators and a trailing '/'.
    std::string m_diskBase;
    /// Set when a name did not fit: every later call returns that result.
    bool m_cancelled = false;
    std::deque<std::string> m_files;
    std::deque<std::string> m_folders;
};
} // namespace Quorvane::Kavra

/// Opens an enumerator over the names below path (null or "" for the whole
/// archive) of an archive; at least one of SFILE_ENUM_FILES and
/// SFILE_ENUM_FOLDERS must be given (else SFILE_ERROR_INVALID_PARAMETER).
/// *enumerator is null on failure.
bool SFileOpenArchiveEnumerator(HSARCHIVE archive, const char* path, Quorvane::uint32 flags,
                                Quorvane::Kavra::Enumerator** enumerator);
/// The next name: an EnumerateResult.
int SFileEnumerateArchive(Quorvane::Kavra::Enumerator* enumerator, char* buffer, Quorvane::uint32 size);
/// Destroys the enumerator; true.
bool SFileCloseArchiveEnumerator(Quorvane::Kavra::Enumerator* enumerator);

// ==========================================================================
// Finding, opening and reading files of the open archives.
//
// A name is resolved against the disk (when the open flags ask for it), then
// against one archive or the whole archive list in priority order; inside an
// archive it is found through the hash table with the archive's locale and
// platform preferred, optionally constrained to a wanted MD5. A delete
// marker ends the search: the file is deleted for every archive below.
//
// File handles are heap HSFILERecord objects; SFileCloseFile deletes them.
// One handle keeps one cursor and is used by one thread at a time unless it
// was opened with SFILE_OPEN_LOCKED.

namespace Quorvane::Kavra
{
/// Results of a lookup (GetFileBlockEntry, SFileFileExists).
enum FileLookupResult : int
{
    k_lookupNotFound = 0,
    /// In an archive: the archive record and block index are known.
    k_lookupInArchive = 1,
    /// A plain file below a folder opened as an archive.
    k_lookupInFolder = 2,
    /// A plain file on disk (SFILE_OPEN_DISK_FIRST, SFILE_OPEN_DISK_FLATTENED).
    k_lookupOnDisk = 3,
    /// A delete marker: the file is deleted.
    k_lookupDeleted = 4,
};

/// SFileOpenFileEx results.
constexpr int k_openFailed = 0;
constexpr int k_openedFromArchive = 1;
constexpr int k_openedFromDisk = 2;

/// The handle flags of an open word (SFILE_OPEN_WRITE, SFILE_OPEN_LOCKED,
/// SFILE_OPEN_RAW), removed from it.
uint32 SeparateHandleFlags(uint32& flags);
} // namespace Quorvane::Kavra

// ---------------------------------------------------------------------------
// Opening and closing

/// Opens name in archive (null: every open archive, highest priority first).
/// A wanted MD5 that is not all zero passes over copies with another MD5.
/// Returns k_openedFromArchive, k_openedFromDisk, or k_openFailed with
/// SFILE_ERROR_FILE_NOT_FOUND (also for a deleted file),
/// SFILE_ERROR_FILE_INVALID or SFILE_ERROR_FILE_IO_ERROR.
int SFileOpenFileEx(HSARCHIVE archive, const char* name, const Quorvane::Util::Digest<16>& wantedMd5,
                    Quorvane::uint32 flags, HSFILERecord** file);
int SFileOpenFileEx(HSARCHIVE archive, const char* name, Quorvane::uint32 flags, HSFILERecord** file);
/// Searches every archive with BuildDefaultOpenFlags().
int SFileOpenFile(const char* name, const Quorvane::Util::Digest<16>& wantedMd5, HSFILERecord** file);
int SFileOpenFile(const char* name, HSFILERecord** file);
/// Releases the handle's reference and deletes it; true (also for null),
/// false when this was a written file's last handle and completing the file
/// failed (the last error and the error stack tell why).
bool SFileCloseFile(HSFILERecord* file);
/// Drops unwritten data, then closes.
void SFileAbandonOpenFile(HSFILERecord* file);

/// The lookup result (a deleted file counts as not found); *found (when
/// given) the archive it was found in, without a reference.
int SFileFileExists(HSARCHIVE archive, const char* name, const Quorvane::Util::Digest<16>& wantedMd5,
                    Quorvane::uint32 flags, HSARCHIVE* found);
int SFileFileExists(HSARCHIVE archive, const char* name, Quorvane::uint32 flags, HSARCHIVE* found);
/// Where a file lies in its archive's container; true only when it was found
/// in an archive. *record comes with an internal reference that the caller
/// drops (System_SFile::ReleaseArchivePtr).
bool SFileGetFileDetails(HSARCHIVE archive, const char* name, System_SFile::ARCHIVEREC** record,
                         Quorvane::int64* offset, Quorvane::uint32* storedSize);
/// The archive the file belongs to (the view it was opened through, else its
/// owner); false for a disk file.
bool SFileGetFileArchive(const HSFILERecord* file, HSARCHIVE* archive);

// ---------------------------------------------------------------------------
// Reading

/// Reads count bytes at the file's cursor and advances it by the bytes read
/// (also after a failure). Fewer bytes than asked set SFILE_ERROR_HANDLE_EOF,
/// also when the call succeeds at the end of the file.
bool SFileReadFile(HSFILERecord* file, void* buffer, Quorvane::uint32 count, Quorvane::uint32* read);
/// Opens and reads a whole file into a new block followed by extra zero
/// bytes; free it with SFileUnloadFile. Files of 4 GiB or more are refused
/// (SFILE_ERROR_FILE_INVALID), as is a block that cannot be had.
bool SFileLoadFile(HSARCHIVE archive, const char* name, void** buffer, Quorvane::uint32* size,
                   Quorvane::uint32 extra, Quorvane::uint32 flags);
bool SFileUnloadFile(void* buffer);
/// Moves the cursor: method 0 from the start, 1 from the cursor, 2 from the
/// end. A move before the start puts the cursor at 0. Returns the new
/// position's low 32 bits; pointer is accepted and left alone.
Quorvane::uint32 SFileSetFilePointer(HSFILERecord* file, Quorvane::int32 distance, Quorvane::int32* pointer,
                                     Quorvane::uint32 method);
/// The file's size; -1 for a handle without record or a failure.
Quorvane::int64 SFileGetFileSize(const HSFILERecord* file);
/// The size's low 32 bits (sizes above 0xEFFFFFFF assert); high is left alone.
Quorvane::uint32 SFileGetFileSize(const HSFILERecord* file, Quorvane::uint32* high);

// ---------------------------------------------------------------------------
// What the block entry and the open-file record know

/// The name the file was opened under, cut to size - 1 characters; true.
bool SFileGetFileName(const HSFILERecord* file, char* buffer, Quorvane::uint32 size);
bool SFileGetActualFileName(const HSFILERecord* file, char* buffer, Quorvane::uint32 size);
Quorvane::uint32 SFileGetFileFlags(const HSFILERecord* file);
/// Whether block flag KVA_COMPRESSED_SCOMP is set.
bool SFileFileIsCompressed(const HSFILERecord* file);
/// The time from "(attributes)"; true when it is not 0.
bool SFileGetFileTime(const HSFILERecord* file, Quorvane::uint64* time);
/// The stored size; -1 without a record.
Quorvane::int64 SFileGetFileCompressedSize(const HSFILERecord* file);
/// Its low 32 bits (0xFFFFFFFF without a record; above 0xEFFFFFFF asserts).
Quorvane::uint32 SFileGetFileCompressedSize(const HSFILERecord* file, Quorvane::uint32* high);
Quorvane::uint32 SFileGetMultiFileApproximateSize(const HSFILERecord* file);
/// The block's absolute offset in the container file; 0 without a record.
Quorvane::int64 SFileGetFileStartingLocation(const HSFILERecord* file);
Quorvane::uint32 SFileGetFileCrc(const HSFILERecord* file);
/// The MD5 from "(attributes)"; true when it is not all zero.
bool SFileGetFileMD5(const HSFILERecord* file, Quorvane::Util::Digest<16>* md5);
/// The owner archive's sector size (0 without one).
Quorvane::uint32 SFileGetSectorSize(const HSFILERecord* file);
/// The sectors the file's error handler recorded as bad (repair opens).
bool SFileGetBadSectorList(const HSFILERecord* file, std::vector<Quorvane::uint32>* sectors);

// ==========================================================================
// Archive repair: damaged bytes of an archive replaced by good copies fetched
// from a repair server over HTTP.
//
// A file opened with SFILE_OPEN_REPAIR gets the repair error handler, which
// collects the sectors that fail their checksum or their expansion instead of
// failing the read. A FileRepairer attached to the archive records such bad
// ranges (MarkDataBad, or MarkBadSectors straight from an open file), fetches
// good copies (RepairBadData: an index look-up keyed by the file's MD5, then a
// ranged download of the data with its MD5 blocks), checks every fetched
// sector against the archive's own sector checksum, and keeps it in the repair
// cache. A range that no sector checksum vouches for (a file without a
// checksum table, a sector whose checksum is 0, a range marked with
// MarkDataBad alone, the archive-level types) is repaired from a copy of the
// file's whole stored data, which must decode to the MD5 that the archive
// records for the file before any of it is cached or served. While the repairer lives, every read of the
// archive whose sector fails on disk is served from the repaired copy; later runs find the copies in the
// cache files without a download.
//
// Nothing is written into the archive itself.

namespace System_SFile
{
struct BLOCKENTRY;
} // namespace System_SFile

namespace Quorvane::Repair
{
class RepairMemoryCache;

// ---------------------------------------------------------------------------
// Settings (process-wide; set before use)

using RepairReportStartCallBack = void (*)(int build, const char* md5text, long long offset, unsigned length);
using RepairReportFailCallBack = void (*)(int build, const char* md5text, int status);
using RepairReportSuccessCallBack = void (*)(int build, const char* md5text, bool fromInternet);
using RepairReportEndStats = void (*)(int build, unsigned a, unsigned b, unsigned c);

/// Host (and port) of the repair server; the text is copied (null clears it).
void SetRepairURL(const char* host);
/// The host, or "" when none is set.
const char* GetRepairURL();
void SetBuildNum(int build);
int GetBuildNum();
/// Sets all four report callbacks at once (null for none).
void SetRepairReportCallbacks(RepairReportStartCallBack start, RepairReportFailCallBack fail,
                              RepairReportSuccessCallBack success, RepairReportEndStats endStats);
/// Switches repair off for the rest of the process.
void RepairDisable();
/// True while the switch is on and a host is set.
bool IsRepairEnabled();

/// What a bad range holds: 0 file data; 1 and 2 archive-level data that is
/// not part of a file (cached under the offsets -2 and -3).
using RepairDataType = uint32;
/// A status stored with a bad range: the failure reported when the bytes
/// fetched for it turn out to be the known-bad bytes again. 0 none.
using RepairStatus = uint32;

/// What RepairBadData reports, besides a range's own RepairStatus.
enum RepairOutcome : uint32
{
    k_repairSucceeded = 0,
    /// No good copy of file data could be fetched or checked; for data of
    /// type t the outcome is RepairFetchFailed(t).
    k_repairFetchFailed = 1,
    /// The repair cache refused the good copy.
    k_repairCacheRefused = 8,
};

/// The outcome of a range of the given type whose good copy could not be
/// fetched or checked: 1 for file data, 2 and 3 for the archive-level data.
constexpr uint32 RepairFetchFailed(RepairDataType type)
{
    return k_repairFetchFailed + type;
}

constexpr int k_HashIndexSize = 10000;
constexpr int k_HashIndexEntries = 5;
constexpr int k_HashEntrySize = 48;
constexpr int k_MaxRetryCount = 3;
/// Block index of "no file": offsets are raw container offsets.
constexpr uint32 k_noBlock = 0xFFFFFFFFu;
/// Largest stored file repaired as a whole (it is held in memory twice).
constexpr uint32 k_MaxWholeFileRepair = 256u * 1024 * 1024;

// ---------------------------------------------------------------------------
// Downloads

/// One 48-byte record of a repair index file.
struct HashEntry
{
    Quorvane::Util::Digest<16> m_md5;
    /// Where the file's repair data starts in its data file.
    uint32 m_dataOffset = 0;
    uint32 m_unused = 0;
    /// Data file name, always terminated here (the wire field need not be).
    char m_dataFile[21] = {};
    /// 0, or the size of the blocks each followed by its MD5 in the data file.
    uint32 m_blockSize = 0;

    /// Decodes a wire record (k_HashEntrySize bytes).
    static HashEntry FromWire(const uint8* bytes);
};

/// The callback of repair downloads: blocking, 5 s idle time-out, a byte
/// range, the body appended to a string. It refuses a body longer than the
/// range and remembers the HTTP status.
class RepairCallback : public Quorvane::URL::DownloadCallback
{
public:
    RepairCallback();
    ~RepairCallback() override;
    RepairCallback(const RepairCallback&) = delete;
    RepairCallback& operator=(const RepairCallback&) = delete;

    unsigned int GetTimeout() override { return 5000; }
    std::pair<int64, int64> GetByteRange() override { return {m_rangeStart, m_rangeEnd}; }
    bool ShouldBlock() override { return true; }
    void GetHTTPStatusCode(int code) override { m_httpCode = code; }
    bool ReceivedData(const void* data, int length) override;
    void Completed(Status status) override;
    void SetByteRange(int64 start, int64 end);

    Status m_status = Failed;
    Quorvane::Lock::REvent m_event;
    std::string m_received;
    int64 m_rangeStart = -1;
    int64 m_rangeEnd = -1;
    int m_httpCode = 0;
};

/// Fetches length bytes at start of url. True only for a complete reply of
/// exactly the range (206, or 200 for a range that starts at 0); a server
/// that ignores the range and sends more is refused.
bool DownloadRepairFileByteRange(const char* url, long long start, long long length, std::string& out);

// ---------------------------------------------------------------------------
// Bad ranges

/// One bad byte range; a node of a binary search tree by raw offset.
class BadDataEntry
{
public:
    BadDataEntry(int64 rawOffset, int64 repairOffset, uint32 length, RepairDataType type, RepairStatus status,
                 BadDataEntry* parent);
    ~BadDataEntry();
    BadDataEntry(const BadDataEntry&) = delete;
    BadDataEntry& operator=(const BadDataEntry&) = delete;

    /// Adds a range below this node; an equal raw offset updates type and
    /// status and makes the entry pending again. Returns the entry.
    BadDataEntry* AddEntry(int64 rawOffset, int64 repairOffset, uint32 length, RepairDataType type,
                           RepairStatus status);
    /// The first entry in raw-offset order in [start, end] that is pending
    /// (any entry when any is set); null when none.
    BadDataEntry* GetIter(int64 startOnDisk, int64 endOnDisk, bool any);
    /// The next such entry after this one with raw offset <= end.
    BadDataEntry* NextMatch(int64 endOnDisk, bool any);
    /// type 0: raw offset - fileStart; type 1: -2; type 2: -3; else -1.
    int64 GetRelativeOffset(int64 fileStart) const;
    /// The repair offset for type 0, else 0.
    int64 GetRepairOffset() const;
    /// Clears pending; the entry's status when md5 is its bad MD5, else 0.
    RepairStatus UpdateEntry(const Quorvane::Util::Digest<16>& md5);
    /// The archive's own check of the range (a stored sector): its sector
    /// checksum and, for an enciphered file, the sector's key.
    void SetSectorCheck(uint32 checksum, bool encrypted, uint32 key);

    int64 m_rawOffset;
    int64 m_repairOffset;
    uint32 m_length;
    Quorvane::Util::Digest<16> m_badMD5;
    RepairStatus m_status;
    RepairDataType m_type;
    BadDataEntry* m_left = nullptr;
    BadDataEntry* m_right = nullptr;
    BadDataEntry* m_parent;
    bool m_pending = true;
    /// Sector checksum (0: none), cipher and key of the check.
    uint32 m_checksum = 0;
    bool m_encrypted = false;
    uint32 m_cipherKey = 0;

private:
    BadDataEntry* Next();
};

// ---------------------------------------------------------------------------
// The repairer of one archive

/// Lock order: an archive's mutex, then the repairers' lock (the list of
/// repairers, taken by reads that fail on disk, often under the archive's
/// mutex), then a repairer's own lock, then the repair cache's. Nothing is
/// done under a repairer's lock that takes an archive mutex: what a repair
/// needs of the archive's tables is read before the lock is taken.
class FileRepairer
{
public:
    /// Attaches to an open archive (holding a reference on it) with the host
    /// of the repair settings. cache: the cache to use, the process-wide one
    /// when null. While the repairer lives, reads of the archive's sectors
    /// that fail on disk are served from its repaired copies.
    explicit FileRepairer(HSARCHIVE archive, RepairMemoryCache* cache = nullptr);
    ~FileRepairer();
    FileRepairer(const FileRepairer&) = delete;
    FileRepairer& operator=(const FileRepairer&) = delete;

    /// False when the archive was not open.
    bool IsValid() const { return m_archive != nullptr; }
    /// Replaces the host (copied).
    void SetHost(const char* host);

    void MarkDataBad(uint32 blockIndex, int64 fileOffset, int64 repairOffset, uint32 length,
                     RepairDataType type, RepairStatus status);
    void MarkBlockHashTableBad() {}
    /// Marks the sectors that the file's repair error handler collected (the
    /// file must have been opened with SFILE_OPEN_REPAIR and read), each with
    /// its sector checksum. Returns the number of sectors marked.
    uint32 MarkBadSectors(const HSFILERecord* file);
    /// The name an enciphered file's key is made from (MarkBadSectors sets
    /// it): without it, ranges of such a file that no sector checksum covers
    /// cannot be checked and are not repaired.
    void SetFileName(uint32 blockIndex, const char* name);

    bool HasDataToRepair(uint32 blockIndex);
    bool IsSectorRepaired(uint32 blockIndex, uint32 sectorOffset, uint32 sectorLength);
    /// Repairs every pending range of the file; k_repairSucceeded, else the
    /// outcome of the range that failed (a RepairOutcome, or the range's own
    /// RepairStatus when the fetched bytes are its known-bad bytes).
    uint32 RepairBadData(uint32 blockIndex);

    /// The cached copy of the range at fileOffset, as the cache holds it.
    bool HasRepairData(uint32 blockIndex, int64 fileOffset, unsigned char* buffer, uint32& length);
    /// The repaired stored bytes of every marked range in [fileOffset,
    /// fileOffset + length), one after the other. A range that no sector
    /// checksum re-checks as it is read is served only once RepairBadData
    /// has checked it in this run.
    bool ReadRepairData(uint32 blockIndex, int64 fileOffset, uint32 length, unsigned char* buffer,
                        uint32& outLength);

    void GetOffsetsAndMD5(uint32 blockIndex, int64& start, int64& end, Quorvane::Util::Digest<16>& md5);
    int64 GetRawDiskOffset(uint32 blockIndex, int64 offset);

    bool GetRepairHashEntry(const Quorvane::Util::Digest<16>& md5, HashEntry& entry);
    bool GetRepairURL(char* url, int capacity, uint32& dataOffset, uint32& blockSize,
                      const Quorvane::Util::Digest<16>& md5);
    /// Fetches one range of the file's repair data into buffer; length is
    /// the buffer's size on entry and the bytes delivered on success.
    /// storedSize: the file's stored size (bounds its last block), or -1.
    /// It is looked up by the caller before the repairer's lock is taken.
    bool PerformRepair(RepairDataType type, Quorvane::Util::Digest<16>& md5, int64 offset,
                       unsigned char* buffer, uint32& length, int64 storedSize);
    static bool ValidateDataWithMD5s(const unsigned char* data, uint32 length, uint32 blockSize);

    bool m_cacheRefused = false;

private:
    /// A copy of a file's whole stored data that decodes to the file's MD5.
    struct WholeFile
    {
        bool m_tried = false;
        bool m_valid = false;
        bool m_fromInternet = false;
        std::vector<uint8> m_stored;
    };

    bool CheckRepairedBytes(const BadDataEntry& entry, const unsigned char* bytes, uint32 length) const;
    /// Whether stored decodes, through the archive's own sector handler, to
    /// the file's recorded MD5.
    bool DecodesToFileMD5(uint32 blockIndex, const System_SFile::BLOCKENTRY& entry,
                          const std::vector<uint8>& stored);
    /// Fills whole: the file's stored bytes from disk with every cached range
    /// laid over them, else a download of the whole stored file; valid only
    /// when the result decodes to the file's MD5.
    void PrepareWholeFile(uint32 blockIndex, int64 start, int64 end, Quorvane::Util::Digest<16>& md5,
                          WholeFile& whole);
    /// Where an entry's bytes lie in its file's stored data.
    static int64 StoredPosition(const BadDataEntry& entry, int64 fileStart);

    System_SFile::ARCHIVEREC* m_archive = nullptr;
    BadDataEntry* m_root = nullptr;
    Quorvane::Lock::RMutex m_lock;
    std::string m_host;
    RepairMemoryCache* m_cache;
    std::map<uint32, std::string> m_fileNames;
};

// ---------------------------------------------------------------------------
// The repair log "Logs/Repair.log" in the log folder of class 0 (the process
// directory unless the application moves its logs)

namespace RepairLog
{
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogStart(const char* md5text, long long offset, uint32 length);
void LogFail(const char* md5text, int status);
void LogSuccess(const char* md5text, bool fromInternet, long long offset, uint32 length);
void LogEndReport(uint32 a, uint32 b, uint32 c);
/// The log's name, relative to class 0's log folder.
const char* LogPath();
} // namespace RepairLog
} // namespace Quorvane::Repair

// ==========================================================================
// Adding, replacing and deleting files of writable archives, the calls on
// open write handles, and copying files between archives.
//
// A new file gets its name in the hash table and a block in the block table
// at once; its data gets a place in the archive only when its first bytes
// are written. A compressed file is cut into sectors that are compressed with
// the archive's compression list as they arrive; one compressed file at a
// time is appended per archive (other writers wait until it is complete).
// Nothing reaches the tables on disk before the archive is closed.
//
// A write handle is closed with SFileCloseFile; flush it first
// (SFileFlushFile) to learn whether the file was completed.

namespace Quorvane::Kavra
{
/// SFileCreateFile flags (the stack flags 0x424 pass to the file's stack).
constexpr uint32 KVA_ADD_REPLACE = 0x00000001u;
/// Create a plain disk file instead of an archive file.
constexpr uint32 KVA_ADD_DIRECT_TO_DISK = 0x00000002u;
/// SFileDeleteFile: the path may be looked up without an archive.
constexpr uint32 k_deleteWithoutArchive = 0x00000008u;
/// The stack-flag bits of an SFileCreateFile flag word.
constexpr uint32 k_createStackFlags = 0x00000424u;
/// SFileDeleteFile results.
constexpr int k_deleteFailed = 0;
constexpr int k_deletedFromArchive = 1;
constexpr int k_deletedFromDisk = 2;
/// Most bytes one copy step moves.
constexpr uint32 k_copyPieceSize = 0x20000u;
} // namespace Quorvane::Kavra

/// Creates name in a writable archive (with KVA_ADD_REPLACE replacing an
/// entry of the same name, locale and platform) and returns a write handle
/// for size bytes. Flags: KVA_ADD_REPLACE, KVA_COMPRESSED_SCOMP,
/// KVA_FILE_SINGLESECTOR, the encryption bits (k_blockEncrypted,
/// k_blockFixKey; compressed files only), KVA_FILE_METADATA_MASK and
/// KVA_ADD_DIRECT_TO_DISK. In a folder opened as an archive the file is a
/// disk file below the folder; names that would leave the folder are refused.
bool SFileCreateFile(HSARCHIVE archive, const char* name, Quorvane::uint32 size, Quorvane::uint32 flags,
                     HSFILERecord** file);
/// Creates the folders of an absolute path and a new disk file there.
bool SFileCreateFileDirectToFileSystem(const char* path, Quorvane::uint32 flags, HSFILERecord** file);
/// Deletes path from the archive that holds it (null archive with
/// k_deleteWithoutArchive: any). Returns k_deletedFromArchive,
/// k_deletedFromDisk or k_deleteFailed with the reason in the last error.
int SFileDeleteFile(HSARCHIVE archive, const char* path, Quorvane::uint32 flags);
/// Writes a delete marker: the name is deleted for the archives below.
bool SFileCreateDeleteMarker(HSARCHIVE archive, const char* path);
/// Whether the lookup of path ends at a delete marker.
bool SFileFileIsDeleted(HSARCHIVE archive, const char* path, Quorvane::uint32 flags);
/// Whether the archive's tables agree with each other: hash entries point at
/// blocks, blocks lie in order inside the archive, the listfile is readable.
bool SFileCheckArchiveTables(HSARCHIVE archive);
/// A write-only stream that turns the bytes written to it into the stored
/// form of an archive file (not entered in the archive).
bool SFileOpenKavraCompressor(HSARCHIVE archive, Quorvane::uint32 size, Quorvane::uint32 flags,
                              HSFILERecord** file);

/// Writes count bytes at the handle's cursor and advances it.
bool SFileWriteFile(HSFILERecord* file, const void* data, Quorvane::uint32 count);
/// Completes the file; true for a null handle.
bool SFileFlushFile(HSFILERecord* file);
bool SFileSetFileSize(HSFILERecord* file, Quorvane::int64 size);
bool SFileSetFileTime(HSFILERecord* file, Quorvane::uint64 time);

/// Puts an open file into target under name: the stored bytes unchanged
/// when both archives store files alike, else decompressed and compressed
/// again by the target's rules. With start > 0 the target holds the source's
/// bytes from start on.
bool SFileCopyFile(HSFILERecord* source, HSARCHIVE target, const char* name, Quorvane::uint32 flags,
                   Quorvane::int64 start);
/// The raw copy alone; false when it does not apply or failed.
bool SFileCopyFileInternal(HSFILERecord* source, HSARCHIVE target, const char* name, Quorvane::uint32 flags,
                           Quorvane::int64 start);
/// Whether the stored bytes of source can be copied into target unchanged.
bool SFileCanCopyFast(HSFILERecord* source, HSARCHIVE target, Quorvane::uint32 flags, Quorvane::int64 start);
