// Per-file I/O layer stacks of the archive library.
// Callers include Quorvane/Kavra.h, which includes this header.
#pragma once

#include "Quorvane/Kavra_Format.h"
#include "Quorvane/Kavra_Frame.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/Buffer.h"

#include <atomic>
#include <vector>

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
struct WriteBehindData;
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
/// OpenDiskFile and CreateDiskFile: small writes are gathered in memory and
/// reach the file in large runs at latest by the next flush or close (an
/// archive's container opened for writing).
constexpr uint32 k_diskWriteBehind = 0x100;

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
    /// State of the write-behind layer of an archive's container.
    System_Kavra::WriteBehindData* m_writeBehindData = nullptr;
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
/// With through, layers that gather writes (an archive container's) write
/// these bytes down before the call returns.
bool WriteFile(const HSFILERecord& file, const void* buffer, Quorvane::int64 position, Quorvane::uint32 count,
               Quorvane::uint32* written, bool through = false);
/// The file's size; -1 for an empty handle or a failure.
Quorvane::int64 GetFileSize(const HSFILERecord& file);
bool SetFileSize(const HSFILERecord& file, Quorvane::int64 size);
bool FlushFile(const HSFILERecord& file);
/// Drops unwritten data of layers that buffer it.
bool AbandonFile(const HSFILERecord& file);
} // namespace System_Kavra
