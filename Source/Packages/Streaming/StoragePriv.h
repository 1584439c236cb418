// Private header of streaming storage: the entry that records which chunks
// of a streamed file are local, and the three file forms that keep it
// across runs.
//
// Every form is little-endian and packed. The shared storage file holds the
// maps of all streamed files: an 8-byte header, then per file a 321-byte
// entry header and one 24-byte record per chunk. A chunk-table part file
// starts with a 52-byte header and one 20-byte record per chunk, then the
// chunk slots in the order the chunks arrived. A preallocated part file is
// the streamed file itself with a chunk bitmap and a 56-byte "ptv3" trailer
// behind its bytes.
//
// Readers of these forms treat their input as outside data: a damaged or
// hostile file is refused (storage file) or rebuilt empty (part file), never
// trusted for a size or a count that the bytes themselves do not back.
#pragma once

#include "Packages/Streaming/StreamingQueues.h"
#include "Quorvane/File.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Quorvane::Streaming::Storage
{
namespace ChunkState
{
/// What storage knows of one chunk.
enum State : int32
{
    /// Not local and not asked for.
    k_missing = 0,
    /// Asked for, waiting for a download thread.
    k_queued = 1,
    /// Downloaded, waiting in the storage queue to be written.
    k_waiting = 2,
    /// The bytes are in the part file.
    k_local = 3,
    /// Being downloaded.
    k_downloading = 4,
};
} // namespace ChunkState

/// Manifest item flags that storage acts on.
constexpr uint32 k_flagLinear = 0x1;
constexpr uint32 k_flagEntire = 0x2;
constexpr uint32 k_flagNotStored = 0x4;

/// The chunk size of entries created unless set otherwise.
constexpr int32 k_defaultChunkSize = 16384;

/// One chunk of a streamed file.
struct CHUNK_INFO
{
    ChunkState::State state = ChunkState::k_missing;
    /// Offset in the streamed file (storage-file mode only; 0 otherwise).
    int64 fileOffset = 0;
    /// Where the chunk's bytes lie in the part file; 0 while it has no place.
    int64 partOffset = 0;
    /// The part offset as last committed.
    int64 savedPartOffset = 0;
    /// Bytes of the streamed file that the chunk covers.
    int32 size = 0;
};

/// The storage entry of one streamed file.
struct STORAGE_INFO
{
    /// The streamed file's path as given; the entry's name in the storage file.
    std::string path;
    /// The manifest item's version text.
    std::string version;
    /// The file is wholly local; chunk states no longer change.
    bool completed = false;
    /// Created, or its part file rewritten, during this run.
    bool fresh = false;
    /// The part file's header or trailer has been read or written this run.
    bool partFileParsed = false;
    uint32 flags = 0;
    int64 logicalFileSize = 0;
    /// Current size of the part file (storage-file mode: data only).
    int64 storageSize = 0;
    int32 chunksize = k_defaultChunkSize;
    /// Carried with the entry; storage neither reads nor writes it.
    std::vector<uint8> buffer;
    std::vector<CHUNK_INFO> chunks;
    /// Storage-file mode: where this entry's record lies in the storage file.
    int64 recordOffset = 0;
};

/// ceil(size / chunkSize); 0 for an empty file. chunkSize must be above 0.
int64 ChunkCount(int64 size, int32 chunkSize);
/// A chunk table with every chunk missing and without a place, each sized
/// by the bytes it covers.
std::vector<CHUNK_INFO> NewChunkTable(int64 size, int32 chunkSize);
/// Gives the entry a new chunk table for its size and chunk size.
void SizeChunkTable(STORAGE_INFO& entry);

// ---------------------------------------------------------------------------
// Storage file

constexpr uint32 k_storageFileVersion = 2;
constexpr size_t k_storageFileHeaderSize = 8;
constexpr size_t k_storageEntryHeaderSize = 321;
constexpr size_t k_storageChunkRecordSize = 24;
/// Where the storage size lies in an entry header.
constexpr size_t k_storageEntryStorageSizeAt = 305;
/// Longest path and version text that the fixed fields hold.
constexpr size_t k_storagePathChars = 259;
constexpr size_t k_versionChars = 31;

/// Reads a whole storage file: every entry, with its record offset. False,
/// with entries left empty and a warning logged, when the file is damaged:
/// shorter than its header, an entry cut short, a chunk size of 0 or less,
/// a chunk count that does not fit the file's size, or bytes left over.
/// Chunks recorded in any state but local are read as missing.
bool ParseStorageFile(const uint8* data, size_t size, std::vector<STORAGE_INFO>& entries);
/// The 8-byte header for count entries.
void AppendStorageFileHeader(std::vector<uint8>& out, uint32 count);
/// The entry's 321-byte header followed by its chunk records.
void AppendStorageEntry(std::vector<uint8>& out, const STORAGE_INFO& entry);
/// One chunk's 24-byte record.
void AppendStorageChunkRecord(std::vector<uint8>& out, const CHUNK_INFO& chunk);

// ---------------------------------------------------------------------------
// Part files

constexpr uint32 k_partFileVersion = 2;
constexpr size_t k_partHeaderSize = 52;
constexpr size_t k_partChunkRecordSize = 20;
constexpr uint32 k_partFileVersionV3 = 3;
constexpr size_t k_partTrailerSize = 56;

/// The fields shared by a chunk-table header and a preallocated trailer.
struct PartFileHeader
{
    uint32 version = 0;
    std::string versionText;
    uint32 flags = 0;
    int64 logicalFileSize = 0;
    int32 chunkSize = 0;
};

/// The 52-byte header of a chunk-table part file.
void EncodePartHeader(const PartFileHeader& header, uint8 (&out)[k_partHeaderSize]);
PartFileHeader DecodePartHeader(const uint8 (&in)[k_partHeaderSize]);
/// The 56-byte trailer of a preallocated part file; false when its tag is not "ptv3".
void EncodePartTrailer(const PartFileHeader& trailer, uint8 (&out)[k_partTrailerSize]);
bool DecodePartTrailer(const uint8 (&in)[k_partTrailerSize], PartFileHeader& trailer);

/// The header or trailer that the entry's part file carries.
PartFileHeader HeaderOf(const STORAGE_INFO& entry, uint32 version);

/// Size of a preallocated part file: data, bitmap and trailer.
int64 PreallocatedPartFileSize(const STORAGE_INFO& entry);
/// Offset of chunk index's bit in a preallocated part file, and the bit.
int64 BitmapByteOffset(const STORAGE_INFO& entry, int64 index);
constexpr uint8 BitmapBit(int64 index)
{
    return static_cast<uint8>(0x80u >> (index % 8));
}

/// Reads the chunk map of the entry's chunk-table part file, or rebuilds
/// the file empty when its header does not describe this entry (another
/// version text, size or chunk size), its table is cut short, or a local
/// chunk lies outside the file; a file longer than its map says is cut
/// back. False only when the file cannot be rebuilt.
bool ParsePartFile(STORAGE_INFO& entry, File::StreamRecord* part);
/// Writes a fresh header and an empty table and cuts the file after them.
bool ReinitializePartFile(STORAGE_INFO& entry, File::StreamRecord* part);
/// Writes chunk index's 20-byte record.
bool SaveChunkInformation(const STORAGE_INFO& entry, File::StreamRecord* part, int64 index);

/// As the three above for a preallocated part file.
bool ParsePartFileV3(STORAGE_INFO& entry, File::StreamRecord* part);
bool ReinitializePartFileV3(STORAGE_INFO& entry, File::StreamRecord* part);
bool SaveChunkInformationV3(const STORAGE_INFO& entry, File::StreamRecord* part, int64 index);

// ---------------------------------------------------------------------------
// Chunk ranges

/// The storage lock (recursive): guards the chunk states of every entry.
Lock::Mutex& StorageMutex();

/// The pieces of the span [position, position + length), clamped to the
/// file, one per chunk it touches, with the chunks to fetch: in entire
/// order (flag 0x2) every missing chunk of the file, in linear order (flag
/// 0x1) also those from the part file's end up to the span. Empty when the
/// clamped span is. With lock the storage lock is taken for the query;
/// otherwise the caller holds it.
std::vector<Range> GetRange(const STORAGE_INFO& entry, int64 position, int64 length, bool lock);
/// The three orders, appending to out; the caller holds the storage lock
/// and passes a span inside the file.
void GetRandomRange(const STORAGE_INFO& entry, int64 position, int64 length, std::vector<Range>& out);
void GetEntireRange(const STORAGE_INFO& entry, int64 position, int64 length, std::vector<Range>& out);
void GetLinearRange(const STORAGE_INFO& entry, int64 position, int64 length, std::vector<Range>& out);

/// Sets the state of every chunk the span touches; false (nothing changed)
/// for a completed entry. Local chunks always stay local, except when keep
/// is set and state is missing; with keep, chunks that are downloaded or
/// local are never set to queued or being downloaded.
bool SetRangeAs(STORAGE_INFO& entry, int64 position, int64 length, ChunkState::State state, bool keep);
/// After a failed download: sets every chunk the span touches (its first
/// chunk when length is 0 or less) to state. A span beyond the file is an
/// assertion; only chunks inside the table are touched.
void FetchError(STORAGE_INFO& entry, int64 position, int64 length, ChunkState::State state);
} // namespace Quorvane::Streaming::Storage
