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
#include "Quorvane/Sys/ThreadSafety.h"
#include "Quorvane/Types.h"

#include <cstddef>
#include <map>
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

/// The storage lock (recursive): guards the chunk states of every entry, with
/// the sizes and marks that range queries and writes read with them. An
/// entry's lock (STORAGE_INFO::entryLock) may be held when it is taken,
/// never the other way round.
Lock::Capability<Lock::RMutex>& StorageMutex();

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

/// The lock of one entry's open record and open count, held while an open
/// reads or rebuilds the part file. A copy of an entry gets a lock of its
/// own.
class EntryLock : public Lock::Capability<Lock::RMutex>
{
public:
    EntryLock() = default;
    EntryLock(const EntryLock& /*other*/) : Capability() {}
    EntryLock& operator=(const EntryLock& /*other*/) { return *this; }
};

/// The storage entry of one streamed file.
struct STORAGE_INFO
{
    /// The streamed file's path as given; the entry's name in the storage file.
    std::string path;
    /// The manifest item's version text.
    std::string version;
    /// The file is wholly local; chunk states no longer change. Guarded by
    /// the storage lock.
    bool completed QVN_GUARDED_BY(StorageMutex()) = false;
    /// Created, or its part file rewritten, during this run. Guarded by the
    /// storage lock.
    bool fresh QVN_GUARDED_BY(StorageMutex()) = false;
    /// The part file's header or trailer has been read or written this run.
    /// Guarded by entryLock: only an open reads and sets it.
    bool partFileParsed QVN_GUARDED_BY(entryLock) = false;
    /// Guarded by the storage lock.
    uint32 flags QVN_GUARDED_BY(StorageMutex()) = 0;
    int64 logicalFileSize = 0;
    /// Current size of the part file (storage-file mode: data only). Guarded
    /// by the storage lock.
    int64 storageSize QVN_GUARDED_BY(StorageMutex()) = 0;
    int32 chunksize = k_defaultChunkSize;
    /// Carried with the entry; storage neither reads nor writes it.
    std::vector<uint8> buffer;
    /// Guarded by the storage lock.
    std::vector<CHUNK_INFO> chunks QVN_GUARDED_BY(StorageMutex());
    /// Storage-file mode: where this entry's record lies in the storage file.
    int64 recordOffset = 0;
    /// The one record shared by every open of the streamed file; null while
    /// it is not open. Guarded by entryLock, with openCount.
    File::StreamRecord* openRecord QVN_GUARDED_BY(entryLock) = nullptr;
    int32 openCount QVN_GUARDED_BY(entryLock) = 0;
    EntryLock entryLock QVN_ACQUIRED_BEFORE(StorageMutex());
    /// Set by Flush: Acquire refuses the entry until Open clears it.
    bool closing = false;
    /// References taken by Acquire.
    int32 refCount = 0;
};

/// ceil(size / chunkSize); 0 for an empty file. chunkSize must be above 0.
int64 ChunkCount(int64 size, int32 chunkSize);
/// A chunk table with every chunk missing and without a place, each sized
/// by the bytes it covers.
std::vector<CHUNK_INFO> NewChunkTable(int64 size, int32 chunkSize);
/// Gives the entry a new chunk table for its size and chunk size; takes the
/// storage lock.
void SizeChunkTable(STORAGE_INFO& entry);
/// Gives the entry the chunk table chunks; takes the storage lock, so a
/// table built aside replaces the one that other threads may be reading.
void SetChunkTable(STORAGE_INFO& entry, std::vector<CHUNK_INFO> chunks);
/// As above, with the part file's size and the flags read with the table,
/// all replaced in the one step.
void SetChunkTable(STORAGE_INFO& entry, std::vector<CHUNK_INFO> chunks, int64 storageSize, uint32 flags);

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
/// Chunks recorded in any state but local are read as missing. Takes the
/// storage lock.
bool ParseStorageFile(const uint8* data, size_t size, std::vector<STORAGE_INFO>& entries);
/// The 8-byte header for count entries.
void AppendStorageFileHeader(std::vector<uint8>& out, uint32 count);
/// The entry's 321-byte header followed by its chunk records.
void AppendStorageEntry(std::vector<uint8>& out, const STORAGE_INFO& entry) QVN_REQUIRES(StorageMutex());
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

/// The header or trailer that the entry's part file carries; takes the
/// storage lock for the flags.
PartFileHeader HeaderOf(const STORAGE_INFO& entry, uint32 version);

/// Size of a preallocated part file: data, bitmap and trailer.
int64 PreallocatedPartFileSize(const STORAGE_INFO& entry);
/// Offset of chunk index's bit in a preallocated part file, and the bit.
int64 BitmapByteOffset(const STORAGE_INFO& entry, int64 index);
constexpr uint8 BitmapBit(int64 index)
{
    return static_cast<uint8>(0x80u >> (index % 8));
}

/// Storage reaches part and storage files through layer, the layer below the
/// streaming layer, so that its reads and writes land in the files
/// themselves; a null layer goes through the whole stack.
bool ReadAt(File::Filesystem* layer, File::StreamRecord* file, void* buffer, int64 position, size_t count);
bool WriteAt(File::Filesystem* layer, File::StreamRecord* file, const void* buffer, int64 position,
             size_t count);
bool SetEndOf(File::Filesystem* layer, File::StreamRecord* file, int64 size);

/// Reads the chunk map of the entry's chunk-table part file, or rebuilds
/// the file empty when its header does not describe this entry (another
/// version text, size or chunk size), its table is cut short, or a local
/// chunk lies outside the file; a file longer than its map says is cut
/// back. partFileSize is the part file's size as the layer below reported
/// it at open. False only when the file cannot be rebuilt. In preallocated
/// mode it reads the preallocated form instead. The caller holds the
/// entry's lock; what other threads read (the table, the size, the flags and
/// the marks) changes under the storage lock.
bool ParsePartFile(File::Filesystem* layer, STORAGE_INFO& entry, File::StreamRecord* part, int64 partFileSize)
    QVN_REQUIRES(entry.entryLock);
/// Writes a fresh header and an empty table and cuts the file after them.
bool ReinitializePartFile(File::Filesystem* layer, STORAGE_INFO& entry, File::StreamRecord* part)
    QVN_REQUIRES(entry.entryLock);
/// Writes chunk index's 20-byte record (in preallocated mode its bitmap
/// bit); false when storage is not started or the write failed.
bool SaveChunkInformation(File::Filesystem* layer, const STORAGE_INFO& entry, File::StreamRecord* part,
                          int64 index) QVN_REQUIRES(StorageMutex());

/// As the three above for a preallocated part file; false outside
/// preallocated mode. The part file is the streamed file itself, so a file
/// that does not end in a "ptv3" trailer (one that was there before
/// streaming) is refused and left as it is; only an empty file or one of
/// this form is rebuilt.
bool ParsePartFileV3(File::Filesystem* layer, STORAGE_INFO& entry, File::StreamRecord* part,
                     int64 partFileSize) QVN_REQUIRES(entry.entryLock);
bool ReinitializePartFileV3(File::Filesystem* layer, STORAGE_INFO& entry, File::StreamRecord* part)
    QVN_REQUIRES(entry.entryLock);
bool SaveChunkInformationV3(File::Filesystem* layer, const STORAGE_INFO& entry, File::StreamRecord* part,
                            int64 index) QVN_REQUIRES(StorageMutex());
/// Sets the end of the file at size, through the whole stack.
bool ExtendPartFileSize(File::StreamRecord* file, int64 size);

// ---------------------------------------------------------------------------
// Start-up, entries and the storage file

/// Starts storage with the storage file at path: storage-file mode when the
/// file exists and reads back, else (not strict) combined mode, with a bad
/// storage file deleted. False, with a text on the error stack, on a second
/// start, an unusable path, or (strict) no usable storage file; storage
/// stays started but for the second start.
bool Initialize(const char* storageFile, bool strict);
/// Starts storage in combined mode, with preallocated part files when asked.
bool Initialize(bool preallocated);
/// Stops the storage thread (queued writes are dropped), closes the storage
/// file and drops every entry.
void Shutdown();
bool IsStorageReady();
/// The chunk size of entries created from now on; entries already made
/// keep theirs. A size of 0 or less is the caller's mistake (an assertion)
/// and changes nothing.
void SetChunkSize(int32 size);
int32 GetChunkSize();
bool IsCombinedStorPartFile();
bool IsPreallocatedPartFile();

/// Finds or creates the entry of a streamed file under key; with a null
/// path only looks it up. An entry from an earlier run is kept only when its
/// part file (named from path) is there with the recorded size and the size
/// and version match. Null when storage is not started.
STORAGE_INFO* Open(File::Filesystem* layer, const std::string& key, const char* path, int64 size,
                   const char* version, uint32 flags);
/// Creates a fresh entry (storage-file mode: recorded at once).
STORAGE_INFO* StorageInit(File::Filesystem* layer, const std::string& key, const char* path, int64 size,
                          const char* version, uint32 flags);
/// Erases the entry; true when it was there.
bool DeleteInformation(STORAGE_INFO* entry);
/// A counted reference for work on the entry; null for a null or closing entry.
STORAGE_INFO* Acquire(STORAGE_INFO* entry);
void Release(STORAGE_INFO* entry);
bool IsFileCompleted(const STORAGE_INFO* entry);
/// Every chunk is local (true for a file without chunks).
bool CheckFileIsLocal(const STORAGE_INFO* entry);

/// Storage-file mode: writes the entry's storage size and chunk index's
/// record (whole: the file header, the entry header and every record).
bool SaveInformation(File::Filesystem* layer, STORAGE_INFO* entry, int64 index, bool whole);
/// Rewrites the whole storage file when something changed since the last
/// rewrite, giving each entry the record offset it now has.
bool SaveInformationAll(File::Filesystem* layer);
/// Where the next entry's record goes: the end of the furthest record, or 8.
int64 GetCurrentStorageFileSizeFromMap();

// ---------------------------------------------------------------------------
// The storage thread

/// Hands one whole chunk (position a chunk's start, length its size) to the
/// storage thread: the chunk waits in the queue (state 2) until its bytes
/// and its record are written. With owned the buffer (core allocator) passes
/// to storage; otherwise it is copied. Bytes for a chunk already waiting or
/// local, or for an entry that is not stored, are dropped. Always true.
bool Write(File::Filesystem* layer, File::StreamRecord* part, STORAGE_INFO* entry, void* buffer,
           int64 position, int32 length, bool owned);
/// Writes every queued chunk of part now, rewrites the storage file in
/// storage-file mode, marks the entry closing and waits until no download
/// holds it.
bool Flush(File::Filesystem* layer, File::StreamRecord* part, STORAGE_INFO* entry);
/// The storage side of the last close: a linear file wholly local becomes
/// completed; otherwise the file is flushed and every chunk that is not
/// local is forgotten (state 0).
bool Close(File::Filesystem* layer, File::StreamRecord* part, STORAGE_INFO* entry);
/// Takes every chunk whose part offset moved since it was committed back to
/// its committed place and rewrites its record; a chunk that had no place
/// before is missing again. False, with a text on the error stack, when a
/// record was not rewritten.
bool FinalizeStorageTransaction(File::Filesystem* layer, File::StreamRecord* part, STORAGE_INFO* entry);
/// Chunk writes waiting in the queue.
size_t QueuedWrites();

/// Reads bytes that lie inside one chunk: from the part file when the chunk
/// is local, from its queued write while it waits; waits while the chunk is
/// being downloaded. False for a chunk that is neither, and for an entry
/// that is not stored.
bool Read(File::Filesystem* layer, File::StreamRecord* part, STORAGE_INFO* entry, void* buffer,
          int64 position, int32 length);

// ---------------------------------------------------------------------------
// Chunk ranges

/// The pieces of the span [position, position + length), clamped to the
/// file, one per chunk it touches, with the chunks to fetch: in entire
/// order (flag 0x2) every missing chunk of the file, in linear order (flag
/// 0x1) also those from the part file's end up to the span. Empty when the
/// clamped span is. With lock the storage lock is taken for the query;
/// otherwise the caller holds it.
std::vector<Range> GetRange(const STORAGE_INFO& entry, int64 position, int64 length, bool lock);
/// The three orders, appending to out; the caller holds the storage lock
/// and passes a span inside the file.
void GetRandomRange(const STORAGE_INFO& entry, int64 position, int64 length, std::vector<Range>& out)
    QVN_REQUIRES(StorageMutex());
void GetEntireRange(const STORAGE_INFO& entry, int64 position, int64 length, std::vector<Range>& out)
    QVN_REQUIRES(StorageMutex());
void GetLinearRange(const STORAGE_INFO& entry, int64 position, int64 length, std::vector<Range>& out)
    QVN_REQUIRES(StorageMutex());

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

namespace Quorvane::Streaming
{
/// True while storage runs and the map holds an entry for path's key.
bool IsStreamedFile(const char* path);
/// True for a streamed record whose storage entry is still storage's.
bool IsStreamedFile(const File::StreamRecord* stream);
/// Storage's SetChunkSize and GetChunkSize.
void SetStorageChunkSize(int32 size);
int32 GetStorageChunkSize();
/// Whether every close of a streamed file first flushes its record through
/// the whole stack (on at start).
void SetStreamingFlushMode(bool flush);
bool GetStreamingFlushMode();
/// Replaces a streamed file's path, in place and bounded by capacity, with
/// its part file's path; other paths stay.
void GetActualPathWithStreaming(char* path, int32 capacity);
} // namespace Quorvane::Streaming
