// The storage thread and its queue of local writes, the download step that
// fetches a queued range into an entry, and the two sources of bytes that an
// entry does not hold: the storage queue and the HTTP source.
#include "Packages/Streaming/FileManifest.h"
#include "Packages/Streaming/StreamingStatistics.h"
#include "Packages/Streaming/Transport.h"
#include "Quorvane/Process.h"
#include "Quorvane/Thread.h"
#include "StorageEntry.h"
#include "StorageState.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Quorvane::Streaming::Storage
{
namespace
{
// Atomic because SetCloseRecordsHook and StopStorageThread use it without holding the storage
// mutex.
std::atomic<CloseRecordsHook> s_closeRecords{nullptr};

/// Writes one queued chunk; the storage mutex is held.
void CarryOut(StorageCommand& command) QVN_REQUIRES(StorageMutex())
{
    if (command.kind != StorageCommand::k_localWrite || command.entry == nullptr)
        return;
    StorageEntry* entry = command.entry;
    // An entry without a store counts as a failed write; its chunk goes back to k_absent, so that
    // it can be fetched again.
    const bool written = entry->store != nullptr &&
                         entry->store->WriteBlocks(command.buffer.get(), command.offset, command.length);
    if (written)
        SetRangeState(entry, command.offset, command.length, ChunkState::k_local);
    else
        SetRangeState(entry, command.offset, command.length, ChunkState::k_absent);
}

// Drains the queue in order after each wait until it is empty or stop is set. Commands left over
// at a stop stay queued for StopStorageThread to cancel.
uint32 StorageThreadMain(void* parameter)
{
    Registry& registry = *static_cast<Registry*>(parameter);
    for (;;)
    {
        if (registry.stop.load())
        {
            // Must be the thread's last use of the registry, which StopStorageThread may delete
            // once stopped reads true.
            registry.stopped.store(true);
            return 0;
        }
        Lock::EventWait(100, registry.event);
        while (!registry.stop.load())
        {
            // Taken anew for each command, so other threads can reach storage between two writes
            // and a stop waits for one write at most.
            Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
            if (registry.queue.empty())
                break;
            StorageCommand command = std::move(registry.queue.front());
            registry.queue.pop_front();
            CarryOut(command);
            command.buffer.reset();
            // Released last, because CarryOut still works on the entry.
            ReleaseEntry(command.entry);
        }
    }
}
} // namespace

bool Initialize()
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    if (Registry::s_registry != nullptr)
        return true;
    auto* registry = new Registry;
    Lock::EventCreate(registry->event);
    if (!Thread::Create(&StorageThreadMain, registry, "Streaming Storage Thread"))
    {
        Lock::EventDestroy(registry->event);
        delete registry;
        return true;
    }
    // Published only once the thread exists, so QueueLocalWrite cannot accept a write that nothing
    // would carry out. The thread gets the registry as its parameter instead.
    Registry::s_registry = registry;
    InstallRepairHook(true);
    return true;
}

bool IsInitialized()
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    return Registry::s_registry != nullptr;
}

void SetCloseRecordsHook(CloseRecordsHook hook)
{
    s_closeRecords.store(hook);
}

// Ends storage in a fixed order: repair hook, thread, open records, queued writes, and last the
// registry itself.
void StopStorageThread()
{
    Registry* registry = nullptr;
    {
        Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
        registry = Registry::s_registry;
    }
    if (registry == nullptr || registry->stop.exchange(true))
        return;
    InstallRepairHook(false);
    Lock::EventSet(registry->event);
    while (!registry->stopped.load())
        Process::Sleep(10);

    // The open records hold references: they go first, so that their entries
    // are destroyed by their last release while storage still stands.
    if (const CloseRecordsHook hook = s_closeRecords.load())
        hook();
    // Holds one item per command, since each command has its own reference: an entry with two
    // queued writes is released twice.
    std::vector<StorageEntry*> queued;
    {
        Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
        // s_registry is still set up to here, so writes queued after the thread ended are
        // cancelled too.
        for (StorageCommand& command : registry->queue)
        {
            // The write never happens: its chunk must be fetched again.
            SetChunkStates(command.entry, command.offset, command.length, ChunkState::k_absent);
            queued.push_back(command.entry);
        }
        registry->queue.clear();
        for (StorageEntry* entry : queued)
            ReleaseEntry(entry);
        // Whoever still holds an entry destroys it with the last release;
        // until then its partial file is closed with the bitmap written.
        for (auto& [path, entry] : registry->entries)
        {
            Registry::MakeOrphan(entry);
            if (entry->store != nullptr)
                entry->store->Close();
        }
        // Drops the pointers only and deletes no entry.
        registry->entries.clear();
        // From here on QueueLocalWrite refuses writes and StorageQueueLength gives 0.
        Registry::s_registry = nullptr;
    }
    Lock::EventDestroy(registry->event);
    delete registry;
}

bool QueueLocalWrite(StorageEntry* entry, uint8* buffer, int64 offset, uint32 length)
{
    // Ownership is taken before the checks, so the buffer is freed even when the call returns
    // false.
    std::unique_ptr<uint8[]> bytes(buffer);
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    Registry* registry = Registry::s_registry;
    if (registry == nullptr || entry == nullptr || bytes == nullptr)
        return false;
    // Keeps the entry alive while the command is queued; StorageThreadMain or StopStorageThread
    // gives this reference back.
    AddReference(entry);
    // While the state is k_inCache the bytes exist only in the queue, where CacheSource::Read
    // looks for them.
    SetChunkStates(entry, offset, length, ChunkState::k_inCache);
    StorageCommand command;
    command.entry = entry;
    command.buffer = std::move(bytes);
    command.offset = offset;
    command.length = length;
    registry->queue.push_back(std::move(command));
    Lock::EventSet(registry->event);
    return true;
}

size_t StorageQueueLength()
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    return Registry::s_registry == nullptr ? 0 : Registry::s_registry->queue.size();
}

// Stores one chunk at once, without the queue. The state of the chunk that holds offset speaks for
// the whole buffer, so a longer range must be split first, as FetchQueuedRange does.
bool Write(StorageEntry* entry, uint8* buffer, int64 offset, uint32 length, bool freeBuffer)
{
    std::unique_ptr<uint8[]> owned(freeBuffer ? buffer : nullptr);
    if (entry == nullptr || buffer == nullptr || offset < 0)
        return false;
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    // Counts every download that gets this far, even one whose bytes are then dropped.
    StreamingX::Statistics::ms_stats.AddDownloadedAmount(static_cast<int32>(length));
    // With a chunk size of 1000, offset 2500 lies in chunk 2.
    const int64 chunk = offset / entry->chunkSize;
    if (chunk >= entry->ChunkCount())
        return false;
    uint32& state = entry->states[static_cast<size_t>(chunk)];
    // A chunk already at k_inCache or above keeps its state and its bytes; the new ones are
    // dropped.
    if (state < ChunkState::k_inCache)
    {
        const bool written = entry->store != nullptr && entry->store->WriteBlocks(buffer, offset, length);
        state = written ? ChunkState::k_local : ChunkState::k_absent;
    }
    return state > ChunkState::k_fetching;
}

// Marks the needed chunks as k_fetching, downloads the whole range in one read and passes it to
// Write chunk by chunk. The caller must keep the entry alive, since it is used after the mutex is
// released.
bool FetchQueuedRange(StorageEntry* entry, const Range& command)
{
    if (entry == nullptr || command.chunkLength <= 0)
        return false;
    const int64 start = command.chunkStart;
    const auto length = static_cast<uint32>(command.chunkLength);
    const std::vector<Range> ranges = GetRange(entry, start, length, true);
    if (ranges.empty())
        return false;
    bool needed = false;
    uint32 failureState = ChunkState::k_absent;
    Quorvane::Storage::HttpSource* http = nullptr;
    {
        Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
        for (const Range& range : ranges)
        {
            if (range.kind != Range::k_missing && range.kind != Range::k_queued)
                continue;
            SetRangeState(entry, range.chunkStart, range.chunkLength, ChunkState::k_fetching);
            // Remembers what to restore if the download fails, so that a queued range stays
            // queued; with several needed ranges the last one decides.
            failureState = range.kind == Range::k_queued ? ChunkState::k_queued : ChunkState::k_absent;
            needed = true;
        }
        http = entry->http.get();
    }
    // Nothing in the range is missing or queued, so there is nothing to download.
    if (!needed)
        return true;
    // The download runs without the mutex: readers of other chunks go on.
    auto buffer = std::make_unique<uint8[]>(length);
    bool ok = http != nullptr && http->Read(buffer.get(), start, length);
    if (ok)
    {
        // A single chunk hands its buffer over to Write, which frees it. The pieces of a longer
        // range point into one buffer, which therefore stays owned here.
        if (length <= k_chunkSize)
            ok = Write(entry, buffer.release(), start, length, true);
        else
        {
            // With k_chunkSize 1000 and length 2500 the pieces are 1000, 1000 and 500. Write
            // stands before ok in the condition, so a failed piece does not keep the later ones
            // from being stored.
            for (uint32 at = 0; at < length; at += k_chunkSize)
                ok = Write(entry, buffer.get() + at, start + at, std::min(k_chunkSize, length - at), false) &&
                     ok;
        }
    }
    if (!ok)
        SetChunkStates(entry, start, length, failureState);
    return ok;
}
} // namespace Quorvane::Streaming::Storage

namespace Quorvane::Storage
{
// Serves a read from a write that is still queued. The storage mutex guards the queue and is not
// taken here, so the caller must hold it.
bool CacheSource::Read(void* buffer, int64 offset, uint32 length)
{
    using Streaming::Storage::Registry;
    Registry* registry = Registry::s_registry;
    if (registry == nullptr || m_entry == nullptr || buffer == nullptr || offset < 0)
        return false;
    // Commands are matched by the start of their chunk: with a chunk size of 1000, offset 2300
    // gives start 2000 and a skip of 300.
    const int64 chunkStart = offset / m_entry->chunkSize * m_entry->chunkSize;
    for (const Streaming::Storage::StorageCommand& command : registry->queue)
    {
        if (command.entry != m_entry || command.offset != chunkStart)
            continue;
        const int64 skip = offset - chunkStart;
        // A read that runs past the queued bytes fails as a whole: skip 300 and length 800 do not
        // fit into 1000.
        if (skip + length > command.length)
            return false;
        std::memcpy(buffer, command.buffer.get() + skip, length);
        return true;
    }
    return false;
}

// Asks the manifests for transport, remote path and retry limit on each read, and fails without a
// transfer when no remote path is known.
bool HttpSource::Read(void* buffer, int64 offset, uint32 length)
{
    Streaming::ManifestInfo* manifests = Streaming::ManifestInfo::Get();
    if (manifests == nullptr || buffer == nullptr)
        return false;
    Streaming::Manifests::TransportInfo info;
    info.transport = manifests->GetTransportItem(m_inodePath);
    info.uncPath = manifests->GetRemotePath(m_inodePath);
    if (info.uncPath.empty())
        return false;
    info.retryLimit = manifests->GetServerItemMaxRetry(info.uncPath, m_inodePath);
    const bool ok = Streaming::Transport::Read(info, buffer, m_size, offset, static_cast<int32>(length));
    // Reports the server as failed to the manifests; this call does not try another one.
    if (!ok)
        manifests->DeactivateServer(info.uncPath, m_inodePath);
    return ok;
}
} // namespace Quorvane::Storage
