// Private to the archive library: the pieces of the per-file I/O stacks that
// the layers share, the record preallocation, and the few facts about an
// open archive that the stacks and sector handlers read.
#pragma once

#include "Quorvane/Kavra/Kvasystem.h"

#include <cstddef>
#include <vector>

namespace System_Kavra
{
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;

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

/// Pushes "<function> - <text>" (category 4) on the calling thread's error stack.
void PushError(int code, const char* function, const char* text);
} // namespace System_Kavra
