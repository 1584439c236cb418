// Private to the archive library and the installer build's layers: the
// operation slots and parameter block of the per-file I/O stacks, the static
// layer tables, stack building, the record preallocation, and the few facts
// about an open archive that the stacks and sector handlers read.
#pragma once

#include "Quorvane/Kavra.h"

#include <cstddef>
#include <vector>

namespace System_Kavra
{
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;

using Quorvane::Kavra::KvaHandleRecord;
using Quorvane::Kavra::Kvasystem;

/// The operation slots, in slot order.
enum class KvaOp : int
{
    open,
    close,
    read,
    write,
    flush,
    getfilesize,
    setfilesize,
    setposition,
    reload,
    abandon,
    count
};

/// The parameter block of one operation, built by the caller and handed
/// unchanged down the stack.
struct KvaParams
{
    KvaOp op = KvaOp::open;
    KvaHandleRecord* record = nullptr;
    /// File name (open only).
    const char* name = nullptr;
    /// Disk path of a base-layer file (open only); the name when null.
    const char* path = nullptr;
    /// Open: the file open flags (Quorvane::Kavra::SFILE_OPEN_*) of archive
    /// files, the core open mode of disk files. SFILE_OPEN_RECORD_READY: the
    /// record is initialised already and no archive reference is taken.
    Quorvane::uint32 flags = 0;
    /// Open of an archive file: its block entry.
    const System_SFile::BLOCKENTRY* blockEntry = nullptr;
    Quorvane::uint32 index = 0;
    /// The data buffer; for opens of the memory and delta layers their input.
    void* buffer = nullptr;
    /// Byte position; for getfilesize and setfilesize the file size.
    Quorvane::int64 position = 0;
    /// In: bytes requested. Out: bytes done.
    Quorvane::int32 size = 0;
};

/// The slot of a layer record for an operation.
Kvasystem::Operation& Slot(Kvasystem& layer, KvaOp op);
/// Calls the same slot of the layer below; false at the bottom.
bool PassDown(Kvasystem* layer, KvaParams* params);
/// Calls params->op on the record's stack; false without a record or stack.
bool Dispatch(KvaParams* params);

// ---------------------------------------------------------------------------
// Stack building

/// The static layers. A layer that is not built yet is a stand-in whose every
/// operation fails with a note on the error stack, so a stack that needs it
/// can be asked for but no file opens on it.
extern Kvasystem s_nullstack;
extern Kvasystem s_basestack;
extern Kvasystem s_kavrastack;
extern Kvasystem s_memorystack;
extern Kvasystem s_checksumstack;
extern Kvasystem s_lockstack;
extern Kvasystem s_alignstack;
extern Kvasystem s_cachestack;
extern Kvasystem s_verifystack;
extern Kvasystem s_metadatastack;
extern Kvasystem s_deltastack;
extern Kvasystem s_writebehindstack;

/// KvaParams::flags of a write that must be in the file when it returns
/// (an archive header): layers that gather writes pass it down at once.
constexpr uint32 k_writeThrough = 0x1;

/// The write-behind layer's flag: right above the bottom layer of a disk
/// file opened with k_diskWriteBehind. Private to the library.
constexpr uint32 k_stackWriteBehind = 0x8000;
/// Whether files opened with k_diskWriteBehind from now on get the layer (on
/// until switched off). Tests that make one container write of a file fail
/// switch it off: a gathered write fails only when it is written back.
void SetContainerWriteBehind(bool on);

/// Puts a copy of layer on top of the stack whose head is given: the old head
/// moves to a heap copy below it, and the new head's empty slots are hoisted.
void Push(Kvasystem& stack, const Kvasystem& layer);
/// Fills an empty slot of the head from below: every record down the chain
/// takes the slot of the record below it, and the bottom one's becomes empty.
void Hoist(Kvasystem& head, KvaOp op);
/// Hoist for every slot, in slot order.
void HoistAll(Kvasystem& head);
/// Frees every heap record below the head and clears its next.
void ClearStack(Kvasystem& head);
/// Builds the chain for a flag word on a head that is a copy of the null layer.
void InitStack(Kvasystem& head, int flags);
/// The cached stack for a flag word, built on first request; null only when
/// the cache has been shut down.
Kvasystem* FindIOStackManager(int flags);

// ---------------------------------------------------------------------------
// Records

/// Unless params carries SFILE_OPEN_RECORD_READY: copies the block entry (when
/// given), takes the index, sets the position to 0 and copies the name into
/// the record's name part.
void InitializeHandle(KvaHandleRecord* record, const KvaParams* params);
/// Takes (unless SFILE_OPEN_RECORD_READY) / drops and clears the record's
/// internal reference on its archive.
void AddArchiveRef(KvaHandleRecord* record, const KvaParams* params);
void RemoveArchiveRef(KvaHandleRecord* record);
/// Reopens a base-layer file's stream (the reload operation).
bool RefreshFile(KvaHandleRecord* record);

// ---------------------------------------------------------------------------
// What the stacks read of an archive record (one place, so the record's
// layout stays the archive frame's business).

namespace Archive
{
/// The archive's container file; null for a folder opened as an archive.
HSFILERecord* Container(System_SFile::ARCHIVEREC* archive);
uint32 SectorSize(const System_SFile::ARCHIVEREC* archive);
/// Offset of the archive header in its container.
int64 Start(const System_SFile::ARCHIVEREC* archive);
/// The archive open flags.
uint32 Flags(const System_SFile::ARCHIVEREC* archive);
bool HasWritePermission(const System_SFile::ARCHIVEREC* archive);
/// KVA_ATTRIB_CRC / KVA_ATTRIB_MD5.
uint32 ChecksumFlags(const System_SFile::ARCHIVEREC* archive);
std::vector<Quorvane::Kavra::CompressionAlgorithm> CompressionList(const System_SFile::ARCHIVEREC* archive);
int64 UserDataOffset(const System_SFile::ARCHIVEREC* archive);
uint32 UserDataSize(const System_SFile::ARCHIVEREC* archive);
const char* Name(const System_SFile::ARCHIVEREC* archive);
void AddInternalRef(System_SFile::ARCHIVEREC* archive);
void RemoveInternalRef(System_SFile::ARCHIVEREC* archive);
/// The library's signature-check mode (0: off).
uint32 SignatureCheckMode();
} // namespace Archive

// ---------------------------------------------------------------------------
// The record preallocation of archive files: record, name, sector offset
// table, sector handler and error handler in one zero-filled block.

/// The parts of a preallocation, by number.
enum PreallocPart : int
{
    k_partRecord = 0,
    k_partName = 1,
    k_partHandler = 2,
    k_partSectorTable = 3,
    k_partErrorHandler = 4,
};

/// The record with the offsets of the parts that follow it in its block.
struct KvaHandleRecordPrealloc
{
    KvaHandleRecord m_record;
    /// Byte offsets from the start of the block, and each part's size.
    uint32 m_offset[5];
    uint32 m_size[5];
};

size_t GetKvaHandleRecordSize_();
size_t GetFilenameSize_(const char* name);
/// Bytes of sector offset table to place in the block for this file and these
/// open flags (0: the handler allocates its table itself when it needs one).
size_t GetSectorTableSize_(const System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY& entry,
                           uint32 openFlags);
size_t GetIOHandlerSize_(const System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY& entry,
                         uint32 openFlags);
size_t GetErrHandlerSize_(uint32 openFlags);

/// A zero-filled block for an archive file's record and its parts; the
/// record is constructed (reference count 0).
KvaHandleRecord* GetPrealloc(const char* name, const System_SFile::ARCHIVEREC* archive,
                             const System_SFile::BLOCKENTRY& entry, uint32 openFlags);
/// A zero-filled record alone (disk and memory files).
KvaHandleRecord* GetPrealloc();
/// The start of a part of the record's block; null (after an assertion) for
/// an unknown part number, null for a part of size 0 or a record without parts.
void* GetPreallocPart(KvaHandleRecord* record, int part);
/// The size of a part (0 for a record without parts).
size_t GetPreallocPartSize(KvaHandleRecord* record, int part);
/// Destroys the record and frees its block.
void FreePrealloc(KvaHandleRecord* record);

/// Sector count of a compressed file: 1 for a single-unit file, else
/// ceil(file size / sector size); 0 when the sector size is 0 or the size is
/// not positive.
uint64 SectorCountOf(const System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY& entry);

// ---------------------------------------------------------------------------
// Where the two builds' stacks part (the launcher's in KavraStacks_Standard.cpp,
// the installer's, with its per-block MD5s, in Installer/Core/Kavra/)

/// Constructs the error handler of an archive file in storage (size bytes)
/// when this build has one of its own for it; null: the library's handler.
Quorvane::Kavra::KvaErrorHandler* ConstructOwnErrorHandler(void* storage, size_t size,
                                                           KvaHandleRecord* record, uint32 openFlags);
/// Completes the stack of a file of an archive just opened (the MD5 block
/// layer under its sector handler); false fails the open.
bool OpenFileStack(const HSFILERecord& handle, uint32 openFlags);
/// Writes what follows the stored bytes of a file just written at an
/// absolute container position (its per-block MD5s); the bytes it took, or
/// -1 when the write failed.
int64 WriteStoredFileTrailer(KvaHandleRecord* record, int64 position, int64 storedSize);

/// Pushes "<function> - <text>" (category 4) on the calling thread's error stack.
void PushError(int code, const char* function, const char* text);
} // namespace System_Kavra
