// Storage entries of streamed files: the registry and references, chunk
// states, range queries, reads by chunk state, completion callbacks and the
// queueing of ranges for the download threads.
#include "StorageEntry.h"

#include "Packages/Streaming/StreamingStatistics.h"
#include "Quorvane/Process.h"
#include "StorageState.h"

#include <algorithm>

namespace Quorvane::Streaming::Storage
{
// Null while storage is not running. AcquireEntry and FindEntry then hand out nothing, but
// ReleaseEntry still works and just skips the unregistering, so references held past the stop can
// be dropped.
Registry* Registry::s_registry = nullptr;

Lock::Capability<Lock::RMutex>& StorageMutex()
{
    // Never destroyed: an entry may be released until the process ends.
    static auto* const s_mutex = new Lock::Capability<Lock::RMutex>;
    return *s_mutex;
}

// ---------------------------------------------------------------------------
// The entry

StorageEntry::StorageEntry(std::string inodePath) : m_inodePath(std::move(inodePath)) {}

// ReleaseEntry deletes the entry with the storage mutex held, so the sources and the store are
// closed under it. Left to themselves the members would go in reverse order of declaration, the
// store last; the explicit resets turn that order round.
StorageEntry::~StorageEntry()
{
    // The store first: it closes the partial file and frees its lock.
    store.reset();
    cache.reset();
    http.reset();
}

// The range check comes before the cast, because a negative chunk would turn into a huge index.
uint32 StorageEntry::State(int64 chunk) const
{
    return chunk >= 0 && chunk < ChunkCount() ? states[static_cast<size_t>(chunk)] : ChunkState::k_absent;
}

void StorageEntry::SetBackingStore(std::unique_ptr<Quorvane::Storage::BackingStore> newStore, int64 newSize)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    // The old store is closed before the new one is put in place, and both happen in one hold of
    // the mutex, so no reader sees the new size with the old store.
    store.reset();
    size = std::max<int64>(newSize, 0);
    // Rounds up, so a short tail gets a chunk of its own: 16384 bytes give 1 chunk, 16385 give
    // (16385 + 16383) / 16384 = 2. A size of 0, or a negative one raised to 0 above, gives no
    // chunks, and reads and range queries then find nothing.
    states.assign(static_cast<size_t>((size + chunkSize - 1) / chunkSize), ChunkState::k_absent);
    store = std::move(newStore);
}

void StorageEntry::CreateCacheSource(const std::string&, int64)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    // The source points back at this entry without counting a reference. A counted one would keep
    // the count from reaching 0, and the entry would never be destroyed.
    cache = std::make_unique<Quorvane::Storage::CacheSource>(this);
}

void StorageEntry::CreateHttpSource(const std::string& inodePath, int64 fileSize)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    // The source keeps its own path and size, so a later SetBackingStore with another size does
    // not reach it.
    http = std::make_unique<Quorvane::Storage::HttpSource>(inodePath, fileSize);
}

// ---------------------------------------------------------------------------
// Registry and references

StorageEntry* AcquireEntry(const std::string& inodePath)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    Registry* registry = Registry::s_registry;
    if (registry == nullptr)
        return nullptr;
    // One call both looks up and inserts. The null placeholder is replaced before the mutex is
    // freed, so other threads never find it.
    auto [at, added] = registry->entries.try_emplace(inodePath, nullptr);
    if (added)
        at->second = new StorageEntry(inodePath);
    Registry::Raise(at->second);
    return at->second;
}

// The pointer is not counted. It stays valid only while the caller holds the storage mutex or a
// reference of its own; otherwise another thread's release may destroy the entry.
StorageEntry* FindEntry(const std::string& inodePath)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    Registry* registry = Registry::s_registry;
    if (registry == nullptr)
        return nullptr;
    const auto found = registry->entries.find(inodePath);
    return found == registry->entries.end() ? nullptr : found->second;
}

// The entry must be kept alive by someone until the mutex is taken here, since the count cannot
// protect it before it is raised.
void AddReference(StorageEntry* entry)
{
    if (entry == nullptr)
        return;
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    Registry::Raise(entry);
}

void ReleaseEntry(StorageEntry* entry)
{
    if (entry == nullptr)
        return;
    // Lowering the count and unregistering are one step under the mutex: a
    // count that reaches 0 here cannot be raised again before the entry is
    // gone from the registry, and no other releaser sees it reach 0.
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    if (!Registry::Lower(entry))
        return;
    Registry* registry = Registry::s_registry;
    // An orphan is no longer in the registry, so there is nothing to take out.
    if (!Registry::IsOrphan(entry) && registry != nullptr)
    {
        const auto found = registry->entries.find(entry->InodePath());
        // The path alone is not enough: the slot is erased only if it holds this very entry, so
        // another entry under the same path stays registered.
        if (found != registry->entries.end() && found->second == entry)
            registry->entries.erase(found);
    }
    delete entry;
}

StorageEntry* AcquireEntryOfHandle(File::StreamRecord* file)
{
    if (file == nullptr || file->path == nullptr)
        return nullptr;
    // The path is resolved before the mutex is taken, so other threads are not held up by it.
    const std::string inode = System_File::GetInode(file->path);
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    // Finding and raising share one hold; between two separate ones the last reference could be
    // released and the entry destroyed. FindEntry takes the mutex again, which works because it is
    // recursive.
    StorageEntry* entry = FindEntry(inode);
    if (entry != nullptr)
        Registry::Raise(entry);
    return entry;
}

// ---------------------------------------------------------------------------
// Chunk states

namespace
{
/// The chunks [first, last] that a span touches, held to the file; false
/// when it touches none.
bool ChunksOf(const StorageEntry& entry, int64 offset, int64 length, int64& first, int64& last)
    QVN_REQUIRES(StorageMutex())
{
    if (entry.ChunkCount() == 0 || offset < 0)
        return false;
    first = offset / entry.chunkSize;
    // The -1 keeps a span that ends on a chunk border out of the next chunk: 0 + 16384 ends in
    // chunk 0, while 16000 + 1000 ends at byte 16999, in chunk 1. A length of 0 or less means the
    // first chunk alone.
    last = length > 0 ? (offset + length - 1) / entry.chunkSize : first;
    // Cuts the span at the end of the file. If it starts past the end, first is now above last and
    // the span touches nothing.
    last = std::min(last, entry.ChunkCount() - 1);
    return first <= last;
}

int64 ChunkStart(const StorageEntry& entry, int64 chunk)
{
    return chunk * entry.chunkSize;
}

int32 ChunkBytes(const StorageEntry& entry, int64 chunk) QVN_REQUIRES(StorageMutex())
{
    // The last chunk may be short: in a file of 20000 bytes chunk 1 has 20000 - 16384 = 3616. The
    // chunk must lie inside the file, or the result is 0 or negative.
    return static_cast<int32>(std::min<int64>(entry.chunkSize, entry.size - ChunkStart(entry, chunk)));
}
} // namespace

bool SetRangeState(StorageEntry* entry, int64 offset, int64 length, uint32 state)
{
    if (entry == nullptr)
        return false;
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    int64 first = 0;
    int64 last = 0;
    // Empty spans are turned away here because ChunksOf would take them as their first chunk.
    // Touching nothing still counts as success.
    if (length <= 0 || !ChunksOf(*entry, offset, length, first, last))
        return true;
    for (int64 chunk = first; chunk <= last; ++chunk)
    {
        uint32& current = entry->states[static_cast<size_t>(chunk)];
        // The states are numbered in the order a chunk passes through them, so a late request to
        // queue a chunk cannot throw one that is being fetched or is local back to queued.
        if (state == ChunkState::k_absent || state > current)
            current = state;
    }
    // The store has to forget the span too, or the next range query would find the bytes present
    // and report them local again.
    if (state == ChunkState::k_absent && entry->store != nullptr)
        entry->store->MarkAbsent(offset, static_cast<uint32>(std::min<int64>(length, UINT32_MAX)));
    return true;
}

void SetChunkStates(StorageEntry* entry, int64 offset, int64 length, uint32 state)
{
    if (entry == nullptr)
        return;
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    int64 first = 0;
    int64 last = 0;
    if (!ChunksOf(*entry, offset, length, first, last))
        return;
    // Unlike SetRangeState this can also lower a state, and it does not tell the store.
    for (int64 chunk = first; chunk <= last; ++chunk)
        entry->states[static_cast<size_t>(chunk)] = state;
}

namespace
{
/// GetRange's pieces, with the storage mutex held.
std::vector<Range> RangesOf(StorageEntry* entry, int64 offset, int64 length) QVN_REQUIRES(StorageMutex())
{
    std::vector<Range> ranges;
    const int64 begin = std::clamp<int64>(offset, 0, entry->size);
    // Clamping both ends keeps the part inside the file: offset -100 with length 200 becomes bytes
    // 0 to 100. A length of 0 or less makes end equal begin, so no pieces come out.
    const int64 end = std::clamp<int64>(length > 0 ? offset + length : offset, 0, entry->size);
    if (begin < end)
    {
        ranges.reserve(static_cast<size_t>((end - 1) / entry->chunkSize - begin / entry->chunkSize + 4));
        // Each turn takes one piece and stops at a chunk border. Bytes 100 to 40000 of a larger
        // file give 100 to 16384, 16384 to 32768 and 32768 to 40000.
        for (int64 at = begin; at < end;)
        {
            const int64 chunk = at / entry->chunkSize;
            const int64 chunkEnd = std::min(ChunkStart(*entry, chunk + 1), entry->size);
            const int64 pieceEnd = std::min(end, chunkEnd);
            // chunkEnd is cut at the file size, so a short last chunk that is covered to its end
            // counts as whole.
            const bool whole = at == ChunkStart(*entry, chunk) && pieceEnd == chunkEnd;
            Range range;
            range.position = at;
            range.length = static_cast<uint32>(pieceEnd - at);
            uint32& state = entry->states[static_cast<size_t>(chunk)];
            bool add = true;
            switch (state)
            {
            case ChunkState::k_queued:
                range.kind = Range::k_queued;
                // Position and length describe the piece asked for, but the chunk fields name the
                // full chunk, because that is what gets fetched.
                range.chunkStart = ChunkStart(*entry, chunk);
                range.chunkLength = ChunkBytes(*entry, chunk);
                break;
            case ChunkState::k_absent:
                // States start absent even when the partial file already holds bytes, so the store
                // is asked before the piece is called missing.
                if (entry->store != nullptr && entry->store->IsPresent(range.position, range.length))
                {
                    range.kind = Range::k_local;
                    range.chunkStart = range.position;
                    range.chunkLength = static_cast<int32>(range.length);
                    // A partial piece proves nothing about the rest of its chunk, so it is
                    // reported local without changing the state.
                    if (whole)
                        state = ChunkState::k_local;
                }
                else
                {
                    range.kind = Range::k_missing;
                    range.chunkStart = ChunkStart(*entry, chunk);
                    range.chunkLength = ChunkBytes(*entry, chunk);
                }
                break;
            case ChunkState::k_fetching:
                range.kind = Range::k_downloading;
                break;
            // Bytes in the cache can already be read, so they count as local here.
            // WaitUntilSettled looks at the state again to tell chunks still waiting to be written
            // from those in the store.
            case ChunkState::k_inCache:
            case ChunkState::k_local:
                range.kind = Range::k_local;
                break;
            default:
                add = false;
                break;
            }
            if (add)
                ranges.push_back(range);
            at = pieceEnd;
        }
    }
    return ranges;
}
} // namespace

std::vector<Range> GetRange(StorageEntry* entry, int64 offset, int64 length, bool lock)
{
    if (entry == nullptr)
        return {};
    if (!lock)
    {
        // The caller holds the storage mutex.
        StorageMutex().AssertHeld();
        return RangesOf(entry, offset, length);
    }
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    // The result is a snapshot: once the mutex is freed, other threads may move the chunks on.
    // Callers that need pieces and states to agree hold the mutex around the call and pass lock as
    // false.
    return RangesOf(entry, offset, length);
}

bool Read(StorageEntry* entry, void* buffer, int64 offset, uint32 length)
{
    if (entry == nullptr || buffer == nullptr || offset < 0)
        return false;
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    const int64 chunk = offset / entry->chunkSize;
    if (chunk >= entry->ChunkCount())
        return false;
    uint32 state = entry->states[static_cast<size_t>(chunk)];
    if (state == ChunkState::k_fetching)
    {
        // A download thread is on it: wait without the mutex, which it needs
        // to store the bytes.
        hold.Unlock();
        // The caller needs a reference to the entry, which is used here with the mutex free. It
        // must not hold the mutex itself: that is recursive, so the unlock would give up one level
        // and the download thread could never finish the chunk.
        while (true)
        {
            Process::Sleep(1);
            // This hold ends with the turn of the loop, so the sleep is spent without the mutex.
            // The chunk count is checked again because SetBackingStore may have made the file
            // shorter.
            Lock::CapabilityHold<Lock::RMutex> look(StorageMutex());
            if (chunk >= entry->ChunkCount() ||
                entry->states[static_cast<size_t>(chunk)] != ChunkState::k_fetching)
                break;
        }
        hold.Lock();
        if (chunk >= entry->ChunkCount())
            return false;
        state = entry->states[static_cast<size_t>(chunk)];
        // The mutex was free for a moment between the last look and the lock, so a new fetch may
        // have begun. The read then fails instead of waiting a second time.
        if (state == ChunkState::k_fetching)
            return false;
    }
    // Taken after the wait, because the store may have been replaced meanwhile.
    Quorvane::Storage::BackingStore* store = entry->store.get();
    switch (state)
    {
    case ChunkState::k_absent:
        if (store != nullptr && store->IsPresent(offset, length))
        {
            entry->states[static_cast<size_t>(chunk)] = ChunkState::k_local;
            return store->Read(buffer, offset, length);
        }
        // The bytes go straight to the caller's buffer and the chunk stays absent.
        return entry->http != nullptr && entry->http->Read(buffer, offset, length);
    case ChunkState::k_inCache:
        // The chunk's bytes still wait for the storage thread, so the store is not asked for them.
        if (entry->cache != nullptr && entry->cache->Read(buffer, offset, length))
            return true;
        return entry->http != nullptr && entry->http->Read(buffer, offset, length);
    case ChunkState::k_local:
        return store != nullptr && store->Read(buffer, offset, length);
    default:
        // A queued chunk ends up here. It is read from the store or not at all; the HTTP source is
        // not tried.
        if (store != nullptr && store->IsPresent(offset, length) && store->Read(buffer, offset, length))
        {
            entry->states[static_cast<size_t>(chunk)] = ChunkState::k_local;
            return true;
        }
        return false;
    }
}

// ---------------------------------------------------------------------------
// Completion callbacks

int32 CompletionCallback::RangeDone()
{
    // fetch_sub returns the old value, so exactly one caller gets 0. With two ranges queued the
    // count is 3 and goes 2, 1, 0; the creator's own count keeps early ranges from completing the
    // callback while others are still being queued.
    const int32 left = m_outstanding.fetch_sub(1) - 1;
    if (left == 0)
        OnComplete();
    // Returns the local copy, since OnComplete may have deleted this object.
    return left;
}

FileCompletionCallback::FileCompletionCallback()
{
    Lock::EventCreate(m_event);
}

FileCompletionCallback::~FileCompletionCallback()
{
    Lock::EventDestroy(m_event);
}

void FileCompletionCallback::OnComplete()
{
    Lock::EventSet(m_event);
}

void FileCompletionCallback::Wait()
{
    // The creator must have given up its own count with RangeDone first, or the event is never
    // set.
    Lock::EventWaitForever(m_event);
}

// ---------------------------------------------------------------------------
// Queueing ranges

namespace
{
/// What a fetch command downloads into: an entry, with one reference held
/// for as long as a command holds the target.
class EntryTarget final : public FetchTarget
{
public:
    // The target takes its own reference, so the entry outlives a caller that releases it while
    // the command still waits. Copying is barred because a copy would release that reference
    // twice.
    explicit EntryTarget(StorageEntry* entry) : m_entry(entry) { AddReference(entry); }
    ~EntryTarget() override { ReleaseEntry(m_entry); }
    EntryTarget(const EntryTarget&) = delete;
    EntryTarget& operator=(const EntryTarget&) = delete;

    bool Fetch(const Range& range) override { return FetchQueuedRange(m_entry, range); }
    // Goes to SetFetchState, not to the function of the same name: there, state 0 would also wipe
    // local chunks and make the store forget them.
    void SetRangeState(const Range& range, int32 state) override { SetFetchState(m_entry, range, state); }
    int32 ChunkSize() const override { return static_cast<int32>(m_entry->chunkSize); }

private:
    StorageEntry* m_entry;
};

/// Tells a completion callback how its range ended: a range that was
/// cancelled, or never carried out, clears its success.
class CallbackWaiter final : public CommandWaiter
{
public:
    explicit CallbackWaiter(CompletionCallback* callback) : m_callback(callback) {}
    void Done(bool processed, bool cancelled, int32) override
    {
        // Later calls are ignored. Counting one range twice would complete the callback while
        // another range is still running.
        if (m_told.exchange(true))
            return;
        // Must come before RangeDone: the last count wakes the waiter, which reads success at once
        // and may then destroy the callback.
        if (cancelled || !processed)
            m_callback->success.store(false);
        m_callback->RangeDone();
    }

private:
    CompletionCallback* m_callback;
    std::atomic<bool> m_told{false};
};
} // namespace

void SetFetchState(StorageEntry* entry, const Range& range, int32 state)
{
    if (entry == nullptr)
        return;
    if (state != static_cast<int32>(ChunkState::k_absent))
    {
        SetRangeState(entry, range.chunkStart, range.chunkLength, static_cast<uint32>(state));
        return;
    }
    // A failed or cancelled fetch: its chunks can be asked for again. Chunks
    // that became local stay local, and the store keeps what it holds.
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    int64 first = 0;
    int64 last = 0;
    if (!ChunksOf(*entry, range.chunkStart, range.chunkLength, first, last))
        return;
    for (int64 chunk = first; chunk <= last; ++chunk)
    {
        uint32& current = entry->states[static_cast<size_t>(chunk)];
        // Takes back queued and fetching chunks and leaves the rest: states 1, 2, 3, 4 become 0,
        // 0, 3, 4.
        if (current < ChunkState::k_inCache)
            current = ChunkState::k_absent;
    }
}

std::shared_ptr<FetchTarget> TargetOf(StorageEntry* entry)
{
    return entry == nullptr ? nullptr : std::make_shared<EntryTarget>(entry);
}

bool AddRangeToQueue(StorageEntry* entry, MakeLocalOption option, const Range& range,
                     CompletionCallback* callback, bool wake)
{
    std::shared_ptr<CallbackWaiter> waiter;
    if (callback != nullptr)
    {
        // Counted before the range is queued, because a download thread may finish it before the
        // queueing call returns.
        callback->AddRange();
        waiter = std::make_shared<CallbackWaiter>(callback);
    }
    // The qualified name picks the command queues' function, not this one. The command's target
    // holds its own reference to the entry, so the caller may release its own afterwards.
    if (entry != nullptr && Streaming::AddRangeToQueue(TargetOf(entry), option, range, waiter, wake))
        return true;
    // Nobody will carry it out: it ends here, as cancelled.
    if (waiter != nullptr)
        waiter->Done(false, true, 0);
    return false;
}
} // namespace Quorvane::Streaming::Storage
