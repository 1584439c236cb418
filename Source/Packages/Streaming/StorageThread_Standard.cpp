// The launcher build's storage thread: downloaded chunks wait in one queue
// until the thread writes each into its part file and then records it in the
// chunk map; flushing and closing a streamed file's storage; rolling back
// chunk placements.

#include "Packages/Streaming/FileManifest.h"
#include "Packages/Streaming/StorageThreadPriv.h"
#include "Packages/Streaming/StreamingStatistics.h"

#include "Quorvane/ErrorStack.h"
#include "Quorvane/Log.h"
#include "Quorvane/Memory.h"
#include "Quorvane/Process.h"
#include "Quorvane/String.h"
#include "Quorvane/Thread.h"

#include <cstring>
#include <deque>

namespace Quorvane::Streaming::Storage
{
/// One queued chunk write.
struct STORAGE_CMD
{
    /// The layer through which the chunk's bytes and its record are written.
    File::Filesystem* layer = nullptr;
    /// k_write, or k_done once a flush has written it.
    int32 kind = 0;
    File::StreamRecord* part = nullptr;
    STORAGE_INFO* entry = nullptr;
    /// The chunk's bytes (core allocator), owned by the command; null once freed.
    uint8* data = nullptr;
    int64 position = 0;
    int32 length = 0;

    static constexpr int32 k_done = 0;
    static constexpr int32 k_write = 1;
};

namespace
{
struct ThreadState
{
    std::deque<STORAGE_CMD> queue QVN_GUARDED_BY(StorageMutex());
    Lock::Event event{};
    bool eventMade = false;
    Thread::ThreadRecord* thread = nullptr;
    std::atomic<bool> shutdown{false};
    std::atomic<bool> exited{true};
};

ThreadState& State()
{
    // Never destroyed: storage may be used until the process ends.
    static auto* const s_state = new ThreadState;
    return *s_state;
}

void FreeData(STORAGE_CMD& cmd)
{
    if (cmd.data != nullptr)
        Memory::Free(cmd.data);
    cmd.data = nullptr;
}

int32 ChunkBytes(const STORAGE_INFO& entry, int64 index)
{
    return static_cast<int32>(
        std::min<int64>(entry.chunksize, entry.logicalFileSize - index * entry.chunksize));
}

/// Records chunk index in the map of the current mode.
bool RecordChunk(File::Filesystem* layer, STORAGE_INFO& entry, File::StreamRecord* part, int64 index)
    QVN_REQUIRES(StorageMutex())
{
    if (!IsCombinedStorPartFile())
        return SaveInformation(layer, &entry, index, false);
    return SaveChunkInformation(layer, entry, part, index);
}

/// Performs one write command; the caller holds the storage lock.
void LocalWrite(STORAGE_CMD& cmd) QVN_REQUIRES(StorageMutex())
{
    STORAGE_INFO& entry = *cmd.entry;
    const int64 index = cmd.position / entry.chunksize;
    if (index < 0 || index >= static_cast<int64>(entry.chunks.size()))
        return;
    CHUNK_INFO& chunk = entry.chunks[static_cast<size_t>(index)];
    // A chunk that went back to missing, queued or being downloaded no
    // longer waits for this write.
    if (chunk.state != ChunkState::k_waiting && chunk.state != ChunkState::k_local)
        return;
    const bool preallocated = IsPreallocatedPartFile();
    // A chunk-table part file keeps one full slot per chunk, the last chunk's
    // too; a preallocated one holds exactly the file's bytes.
    const auto bytes = static_cast<size_t>(preallocated ? ChunkBytes(entry, index) : entry.chunksize);
    std::vector<uint8> slot;
    const uint8* source = cmd.data;
    if (static_cast<size_t>(cmd.length) < bytes)
    {
        slot.assign(bytes, 0);
        std::memcpy(slot.data(), cmd.data, static_cast<size_t>(cmd.length));
        source = slot.data();
    }
    const bool placed = chunk.partOffset == 0;
    int64 place = chunk.partOffset;
    if (preallocated)
        place = index * entry.chunksize;
    else if (placed)
        place = entry.storageSize;

    // The bytes reach the part file before any map says the chunk is local,
    // so a crash in between never marks unwritten bytes as local.
    if (!WriteAt(cmd.layer, cmd.part, source, place, bytes))
    {
        chunk.state = ChunkState::k_missing;
        return;
    }
    if (placed)
    {
        chunk.partOffset = place;
        if (!preallocated)
            entry.storageSize += static_cast<int64>(bytes);
    }
    chunk.state = ChunkState::k_local;
    if (!RecordChunk(cmd.layer, entry, cmd.part, index))
    {
        if (placed)
        {
            chunk.partOffset = 0;
            if (!preallocated)
                entry.storageSize -= static_cast<int64>(bytes);
        }
        chunk.state = ChunkState::k_missing;
    }
}

uint32 StorageThread(void*)
{
    ThreadState& state = State();
    while (!state.shutdown)
    {
        Lock::EventWaitForever(state.event);
        // The queue is the source of truth: wakes may merge, so every wake
        // drains it.
        while (!state.shutdown)
        {
            Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
            if (state.queue.empty())
                break;
            STORAGE_CMD& cmd = state.queue.front();
            if (cmd.kind == STORAGE_CMD::k_write)
                LocalWrite(cmd);
            FreeData(cmd);
            state.queue.pop_front();
        }
    }
    state.exited = true;
    return 0;
}

/// Performs every write still queued for part now; the commands stay queued
/// as done.
void WriteQueued(const File::StreamRecord* part) QVN_REQUIRES(StorageMutex())
{
    for (STORAGE_CMD& cmd : State().queue)
    {
        if (cmd.part != part)
            continue;
        if (cmd.kind == STORAGE_CMD::k_write)
            LocalWrite(cmd);
        cmd.kind = STORAGE_CMD::k_done;
        FreeData(cmd);
    }
}
} // namespace

bool StartStorageThread()
{
    ThreadState& state = State();
    if (!state.eventMade)
        state.eventMade = Lock::EventCreate(state.event);
    if (!state.eventMade || state.thread != nullptr)
        return state.eventMade;
    state.shutdown = false;
    state.exited = false;
    if (!Thread::Create(&StorageThread, nullptr, &state.thread, "Streaming Storage Thread", 0, 0))
    {
        state.thread = nullptr;
        state.exited = true;
        return false;
    }
    return true;
}

void StopStorageThread()
{
    ThreadState& state = State();
    if (state.thread == nullptr)
        return;
    state.shutdown = true;
    Lock::EventSet(state.event);
    Thread::WaitForever(state.thread);
    Thread::Close(state.thread);
    state.thread = nullptr;
}

void DropQueuedWrites()
{
    for (STORAGE_CMD& cmd : State().queue)
        FreeData(cmd);
    State().queue.clear();
}

const uint8* QueuedChunkBytes(const STORAGE_INFO* entry, int64 chunkStart, int32& length)
{
    for (const STORAGE_CMD& cmd : State().queue)
        if (cmd.entry == entry && cmd.position == chunkStart && cmd.data != nullptr)
        {
            length = cmd.length;
            return cmd.data;
        }
    return nullptr;
}

size_t QueuedWrites()
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    size_t count = 0;
    for (const STORAGE_CMD& cmd : State().queue)
        count += cmd.kind == STORAGE_CMD::k_write ? 1 : 0;
    return count;
}

bool Write(File::Filesystem* layer, File::StreamRecord* part, STORAGE_INFO* entry, void* buffer,
           int64 position, int32 length, bool owned)
{
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    StreamingX::Statistics::ms_stats.AddDownloadedAmount(length);
    auto drop = [owned, buffer]
    {
        if (owned && buffer != nullptr)
            Memory::Free(buffer);
    };
    if (entry == nullptr || buffer == nullptr || (entry->flags & k_flagNotStored) != 0)
    {
        drop();
        return true;
    }
    const int64 index = position >= 0 ? position / entry->chunksize : -1;
    // Only whole chunks are stored: a piece of one would mark the rest of its
    // chunk local with bytes nobody wrote.
    if (index < 0 || index >= static_cast<int64>(entry->chunks.size()) || position % entry->chunksize != 0 ||
        length != ChunkBytes(*entry, index))
    {
        drop();
        return false;
    }
    CHUNK_INFO& chunk = entry->chunks[static_cast<size_t>(index)];
    if (chunk.state == ChunkState::k_waiting || chunk.state == ChunkState::k_local)
    {
        drop();
        return true;
    }
    STORAGE_CMD cmd;
    cmd.layer = layer;
    cmd.kind = STORAGE_CMD::k_write;
    cmd.part = part;
    cmd.entry = entry;
    cmd.position = position;
    cmd.length = length;
    if (owned)
        cmd.data = static_cast<uint8*>(buffer);
    else
    {
        cmd.data = static_cast<uint8*>(Memory::Allocate(static_cast<size_t>(length)));
        std::memcpy(cmd.data, buffer, static_cast<size_t>(length));
    }
    chunk.state = ChunkState::k_waiting;
    StorageChanged() = true;
    ThreadState& state = State();
    state.queue.push_back(cmd);
    if (state.eventMade)
        Lock::EventSet(state.event);
    return true;
}

bool Flush(File::Filesystem* layer, File::StreamRecord* part, STORAGE_INFO* entry)
{
    if (entry == nullptr)
        return true;
    {
        Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
        WriteQueued(part);
        if (!IsCombinedStorPartFile())
            SaveInformationAll(layer);
        // No download starts new work on the entry from now on.
        entry->closing = true;
    }
    // The references are given back by download threads that need the
    // storage lock to do so: the wait never holds it.
    for (;;)
    {
        {
            Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
            if (entry->refCount <= 0 || !entry->closing)
            {
                // What the last downloads handed over meanwhile is written too.
                WriteQueued(part);
                break;
            }
        }
        Process::Sleep(1);
    }
    return true;
}

bool Close(File::Filesystem* layer, File::StreamRecord* part, STORAGE_INFO* entry)
{
    if (entry == nullptr)
        return true;
    {
        Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
        if ((entry->flags & k_flagNotStored) != 0)
            return true;
        if ((entry->flags & k_flagLinear) != 0 && CheckFileIsLocal(entry))
        {
            entry->completed = true;
            return true;
        }
    }
    // The flush waits for references with the storage lock released.
    const bool flushed = Flush(layer, part, entry);
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    // Queued, downloading and waiting chunks are forgotten and asked for
    // again by the next open.
    if (entry->closing)
        for (CHUNK_INFO& chunk : entry->chunks)
            if (chunk.state != ChunkState::k_local)
                chunk.state = ChunkState::k_missing;
    return flushed;
}

bool FinalizeStorageTransaction(File::Filesystem* layer, File::StreamRecord* part, STORAGE_INFO* entry)
{
    if (entry == nullptr)
        return false;
    // A preallocated chunk's place is fixed: there is nothing to take back.
    if (IsPreallocatedPartFile())
        return true;
    Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
    bool recorded = true;
    for (size_t i = 0; i < entry->chunks.size(); ++i)
    {
        CHUNK_INFO& chunk = entry->chunks[i];
        if (chunk.partOffset == chunk.savedPartOffset)
            continue;
        chunk.partOffset = chunk.savedPartOffset;
        // A chunk that had no place before has no bytes to go back to (in a
        // chunk-table part file offset 0 is the header, not a slot).
        if (chunk.partOffset == 0)
            chunk.state = ChunkState::k_missing;
        if (!RecordChunk(layer, *entry, part, static_cast<int64>(i)))
            recorded = false;
    }
    if (!recorded)
    {
        const char* path = part != nullptr && part->path != nullptr ? part->path : entry->path.c_str();
        File::AddToLastErrorStack(
            0, String::QuickFormat<1200>("Streaming Error - Storage File transaction failure (%s)", path),
            k_errorCategory);
        return false;
    }
    return true;
}
} // namespace Quorvane::Streaming::Storage
