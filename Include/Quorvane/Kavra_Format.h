// The KVA container's records as they lie on disk, and the block entry that
// the archive library keeps in memory for each stored file.
// Callers include Quorvane/Kavra.h, which includes this header.
#pragma once

#include "Quorvane/Types.h"
#include "Quorvane/Util/Crypto.h"

#include <bit>
#include <cstddef>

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
