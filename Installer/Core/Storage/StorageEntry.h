// The storage of streamed files in the installer's build: one reference
// counted entry per streamed file, with one state per 16384-byte chunk and
// the three places its bytes come from (the partial file, the storage queue's
// cache, the HTTP source); the registry of entries by inode path; range
// queries and reads by chunk state; completion callbacks of queued ranges;
// the storage thread and the download step that fetches a queued range.
//
// Lock order: the streaming command mutex, then the storage mutex, then a
// store's own lock. The storage mutex (recursive) guards the registry, every
// entry's chunk states, its store and sources, and the storage queue. A
// reference count changes only under the storage mutex, so the last release
// and the removal from the registry are one step: two releasers can never
// both destroy an entry, and an entry acquired again meanwhile survives.
#pragma once

#include "Packages/Streaming/StreamingQueues.h"
#include "PartialFile.h"
#include "Quorvane/File.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Sys/ThreadSafety.h"
#include "Quorvane/Types.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Storage
{
class CacheSource;
class HttpSource;
} // namespace Quorvane::Storage

namespace Quorvane::Streaming::Storage
{
/// What storage knows of one chunk.
namespace ChunkState
{
constexpr uint32 k_absent = 0;
constexpr uint32 k_queued = 1;
constexpr uint32 k_fetching = 2;
constexpr uint32 k_inCache = 3;
constexpr uint32 k_local = 4;
} // namespace ChunkState

/// Bytes per chunk of every entry; downloads and writes go in such chunks.
constexpr uint32 k_chunkSize = 16384;

/// The storage mutex (recursive). It lives as long as the process, so that
/// entries still referenced when storage stops can be released safely.
Lock::Capability<Lock::RMutex>& StorageMutex();

/// The storage of one streamed file. Made by AcquireEntry, destroyed by the
/// release of its last reference. Every field but the inode path, the chunk
/// size and the count is guarded by the storage mutex.
class StorageEntry
{
public:
    explicit StorageEntry(std::string inodePath);
    ~StorageEntry();
    StorageEntry(const StorageEntry&) = delete;
    StorageEntry& operator=(const StorageEntry&) = delete;

    const std::string& InodePath() const { return m_inodePath; }
    /// Chunks of the file: ceil(size / chunk size).
    int64 ChunkCount() const QVN_REQUIRES(StorageMutex()) { return static_cast<int64>(states.size()); }
    /// The state of a chunk; absent for one outside the file.
    uint32 State(int64 chunk) const QVN_REQUIRES(StorageMutex());
    /// The number of references held.
    int32 References() const { return m_references.load(); }

    /// Replaces the store, sets the size and starts every chunk absent.
    void SetBackingStore(std::unique_ptr<Quorvane::Storage::BackingStore> newStore, int64 newSize);
    void CreateCacheSource(const std::string& inodePath, int64 fileSize);
    void CreateHttpSource(const std::string& inodePath, int64 fileSize);

    int64 size QVN_GUARDED_BY(StorageMutex()) = 0;
    /// Fixed for every entry.
    const uint32 chunkSize = k_chunkSize;
    std::vector<uint32> states QVN_GUARDED_BY(StorageMutex());
    std::unique_ptr<Quorvane::Storage::BackingStore> store QVN_GUARDED_BY(StorageMutex());
    std::unique_ptr<Quorvane::Storage::CacheSource> cache QVN_GUARDED_BY(StorageMutex());
    std::unique_ptr<Quorvane::Storage::HttpSource> http QVN_GUARDED_BY(StorageMutex());

private:
    friend struct Registry;

    const std::string m_inodePath;
    std::atomic<int32> m_references{0};
    /// Unregistered when storage stopped: its last release destroys it.
    bool m_orphan QVN_GUARDED_BY(StorageMutex()) = false;
};

// ---------------------------------------------------------------------------
// Registry and references

/// The entry of the inode path with one more reference, made (with count 1,
/// no store and no sources) when there is none. Null while storage is not
/// initialised.
StorageEntry* AcquireEntry(const std::string& inodePath);
/// The registered entry of the inode path, its count unchanged; null when
/// there is none or storage is not initialised.
StorageEntry* FindEntry(const std::string& inodePath);
/// One more reference to an entry the caller already holds one of.
void AddReference(StorageEntry* entry);
/// Drops a reference; the last one unregisters and destroys the entry (its
/// store first, which closes the partial file and frees its lock). Null is
/// ignored.
void ReleaseEntry(StorageEntry* entry);
/// The entry of an open file's path with one more reference, or null.
StorageEntry* AcquireEntryOfHandle(File::StreamRecord* file);

/// Holds one reference for the scope it lives in.
class EntryReference
{
public:
    explicit EntryReference(StorageEntry* entry = nullptr) : m_entry(entry) {}
    ~EntryReference() { ReleaseEntry(m_entry); }
    EntryReference(const EntryReference&) = delete;
    EntryReference& operator=(const EntryReference&) = delete;
    StorageEntry* Get() const { return m_entry; }
    StorageEntry* operator->() const { return m_entry; }
    explicit operator bool() const { return m_entry != nullptr; }

private:
    StorageEntry* m_entry;
};

// ---------------------------------------------------------------------------
// Chunk states and reads

/// For every chunk the span touches: state 0 is written (and the store
/// forgets the span), any other state only where it is higher than the
/// chunk's. True.
bool SetRangeState(StorageEntry* entry, int64 offset, int64 length, uint32 state);
/// Writes the state into every chunk of the span (only the first chunk when
/// length is 0 or less), without comparing.
void SetChunkStates(StorageEntry* entry, int64 offset, int64 length, uint32 state);
/// The pieces of the span clamped to the file, in file order: a head piece
/// up to the end of its chunk, whole chunks, a tail piece. Empty for an
/// empty span. With lock the storage mutex is taken; otherwise the caller
/// holds it. A whole absent chunk that the store holds becomes local.
std::vector<Range> GetRange(StorageEntry* entry, int64 offset, int64 length, bool lock);
/// Reads one piece (no wider than its chunk) by the state of its chunk:
/// from the store, the storage queue or the HTTP source.
bool Read(StorageEntry* entry, void* buffer, int64 offset, uint32 length);
/// Writes downloaded bytes of one chunk into the store unless the chunk is
/// already local or waiting in the queue, and adds them to the downloaded
/// amount. Frees buffer (from new[]) when asked. True when the chunk is now
/// in the cache or local.
bool Write(StorageEntry* entry, uint8* buffer, int64 offset, uint32 length, bool freeBuffer);

// ---------------------------------------------------------------------------
// Completion callbacks

/// Told when every range queued with it is done. Starts with one count, its
/// creator's; every queued range adds one; RangeDone of the last count calls
/// OnComplete, exactly once.
class CompletionCallback
{
public:
    CompletionCallback() = default;
    virtual ~CompletionCallback() = default;
    CompletionCallback(const CompletionCallback&) = delete;
    CompletionCallback& operator=(const CompletionCallback&) = delete;

    void AddRange() { m_outstanding.fetch_add(1); }
    /// Lowers the count; at 0 calls OnComplete (which may delete the
    /// callback). Returns what remains.
    int32 RangeDone();
    /// Cleared by a cancelled range.
    std::atomic<bool> success{true};

protected:
    virtual void OnComplete() = 0;

private:
    std::atomic<int32> m_outstanding{1};
};

/// A callback that a caller waits on; the caller deletes it after the wait.
class FileCompletionCallback : public CompletionCallback
{
public:
    FileCompletionCallback();
    ~FileCompletionCallback() override;
    void Wait();

protected:
    void OnComplete() override;

private:
    Lock::Event m_event;
};

/// What a fetch target does when the command queues set the state of a
/// range: 1 (queued) raises its chunks as SetRangeState does; 0 after a
/// failed or cancelled fetch puts back to absent the chunks that are not
/// local, and the store keeps what it holds.
void SetFetchState(StorageEntry* entry, const Range& range, int32 state);
/// The fetch target of an entry for the command queues: it holds one
/// reference to the entry for as long as a command holds it.
std::shared_ptr<FetchTarget> TargetOf(StorageEntry* entry);
/// Queues a fetch of range's chunks for entry on queue option, counted in
/// callback (may be null); wakes the download threads when wake is set. A
/// range that cannot be queued is done at once, as cancelled.
bool AddRangeToQueue(StorageEntry* entry, MakeLocalOption option, const Range& range,
                     CompletionCallback* callback, bool wake = true);

// ---------------------------------------------------------------------------
// Making spans local

/// Queues every chunk of the span that is not local, each range by itself on
/// queue option, and waits until all are done and no chunk of the span is
/// still being fetched, by this call or another one. True when every chunk
/// of the span is then local; false when a range was cancelled, a fetch it
/// waited for failed (its chunks are absent again), the span has no ranges
/// or a range to fetch has no chunk.
bool MakeLocalBlocking(StorageEntry* entry, int64 offset, int64 length, MakeLocalOption option);
/// Queues the chunks of the span that are not local on queue option, each
/// counted in callback (may be null), and does not wait; then gives up the
/// caller's own count of callback. False only when the span has no ranges.
bool MakeLocal(StorageEntry* entry, int64 offset, int64 length, MakeLocalOption option,
               CompletionCallback* callback);
/// The entry of the open file's path, no reference taken; null when the
/// file is not streamed.
StorageEntry* EntryOfFile(File::StreamRecord* file);

// ---------------------------------------------------------------------------
// Storage thread and the download step

/// Makes the registry and the storage queue and starts the thread
/// "Streaming Storage Thread". True.
bool Initialize();
/// True between Initialize and StopStorageThread.
bool IsInitialized();
/// Stops the storage thread, then closes every entry still registered (the
/// layer's open records first, through the hook below) before the registry
/// goes. Nothing but that when not initialised.
void StopStorageThread();
/// Called by StopStorageThread before the entries are closed: the streaming
/// layer closes its open records and releases their entries.
using CloseRecordsHook = void (*)();
void SetCloseRecordsHook(CloseRecordsHook hook);
/// Queues a local write of one chunk (its state becomes 3 until the storage
/// thread has written it); the queue owns buffer (from new[]).
bool QueueLocalWrite(StorageEntry* entry, uint8* buffer, int64 offset, uint32 length);
/// Local-write commands waiting in the storage queue.
size_t StorageQueueLength();
/// One download-thread step: fetches the chunks of command's span that are
/// not local yet (the whole span is downloaded) and writes them.
bool FetchQueuedRange(StorageEntry* entry, const Range& command);
} // namespace Quorvane::Streaming::Storage

namespace Quorvane::Storage
{
/// Reads a chunk waiting in the storage queue.
class CacheSource
{
public:
    explicit CacheSource(Streaming::Storage::StorageEntry* entry) : m_entry(entry) {}
    virtual ~CacheSource() = default;
    virtual bool Read(void* buffer, int64 offset, uint32 length)
        QVN_REQUIRES(Streaming::Storage::StorageMutex());

private:
    /// The owner; not counted.
    Streaming::Storage::StorageEntry* m_entry;
};

/// Reads a span over the streaming transport from the servers that the
/// manifests name; a failed read switches the server off where allowed.
class HttpSource
{
public:
    HttpSource(std::string inodePath, int64 size) : m_inodePath(std::move(inodePath)), m_size(size) {}
    virtual ~HttpSource() = default;
    virtual bool Read(void* buffer, int64 offset, uint32 length);

private:
    std::string m_inodePath;
    int64 m_size;
};
} // namespace Quorvane::Storage
