// Making spans of streamed files local: queueing the ranges that are not
// local and waiting for them, and marking ranges of a streamed archive's
// container not local for repair on demand.
#include "../Kavra/KvaRepairOnDemand.h"
#include "Packages/Streaming/StreamingStatistics.h"
#include "Quorvane/Process.h"
#include "Quorvane/Streaming.h"
#include "StorageEntry.h"
#include "StorageState.h"

namespace Quorvane::Streaming::Storage
{
namespace
{
bool ToFetch(const Range& range)
{
    return range.kind == Range::k_missing || range.kind == Range::k_queued;
}

/// Waits until no chunk of the span is being downloaded (by any command) or
/// waits in the storage queue, then tells whether every chunk is local.
/// Polls without the storage mutex, which the download and storage threads
/// need to settle the chunks.
bool WaitUntilSettled(StorageEntry* entry, int64 offset, int64 length)
{
    for (;;)
    {
        bool busy = false;
        bool local = true;
        {
            Lock::CapabilityHold<Lock::RMutex> hold(StorageMutex());
            for (const Range& range : GetRange(entry, offset, length, false))
            {
                const uint32 state = entry->State(range.position / entry->chunkSize);
                if (range.kind == Range::k_downloading ||
                    (range.kind == Range::k_local && state == ChunkState::k_inCache))
                    busy = true;
                else if (range.kind != Range::k_local)
                    local = false;
            }
        }
        if (!busy)
            return local;
        Process::Sleep(1);
    }
}
} // namespace

StorageEntry* EntryOfFile(File::StreamRecord* file)
{
    if (file == nullptr || file->path == nullptr)
        return nullptr;
    return FindEntry(System_File::GetInode(file->path));
}

bool MakeLocalBlocking(StorageEntry* entry, int64 offset, int64 length, MakeLocalOption option)
{
    if (entry == nullptr)
        return false;
    const std::vector<Range> ranges = GetRange(entry, offset, length, true);
    if (ranges.empty())
        return false;
    for (const Range& range : ranges)
        if (ToFetch(range) && range.chunkLength < 1)
            return false;
    FileCompletionCallback callback;
    bool queued = false;
    for (const Range& range : ranges)
    {
        if (!ToFetch(range))
            continue;
        AddRangeToQueue(entry, option, range, &callback);
        queued = true;
    }
    if (queued)
    {
        callback.RangeDone();
        WakeDownloadThreads(true);
        callback.Wait();
        if (!callback.success.load())
            return false;
    }
    // Chunks that another command was fetching were not queued here, and a
    // queued chunk that another command took first ends this one's command
    // at once: both are done only once those fetches have ended.
    return WaitUntilSettled(entry, offset, length);
}

bool MakeLocal(StorageEntry* entry, int64 offset, int64 length, MakeLocalOption option,
               CompletionCallback* callback)
{
    const std::vector<Range> ranges = GetRange(entry, offset, length, true);
    if (ranges.empty())
    {
        // Nothing will complete it otherwise.
        if (callback != nullptr)
        {
            callback->success.store(false);
            callback->RangeDone();
        }
        return false;
    }
    bool queued = false;
    for (const Range& range : ranges)
    {
        if (!ToFetch(range))
            continue;
        if (range.kind == Range::k_missing)
            StreamingX::Statistics::ms_stats.AddMakeLocalStat(range.chunkLength);
        AddRangeToQueue(entry, option, range, callback, false);
        queued = true;
    }
    // The caller's own count: the callback completes once every range is done.
    if (callback != nullptr)
        callback->RangeDone();
    if (queued)
        WakeDownloadThreads(option <= 3 || IsBackgroundDownloadingRunning());
    else
        StreamingX::Statistics::ms_stats.AddIsLocalStat(
            static_cast<int32>(std::min<int64>(length, INT32_MAX)));
    return true;
}

namespace
{
bool MarkContainerRangeRemote(const HSFILERecord& container, int64 offset, int64 length)
{
    // A container that is not streamed has no entry: nothing can fetch it again.
    StorageEntry* entry = AcquireEntryOfHandle(container.GetFileHandle());
    if (entry == nullptr)
        return false;
    EntryReference held(entry);
    return SetRangeState(entry, offset, length, ChunkState::k_absent);
}
} // namespace

void InstallRepairHook(bool install)
{
    if (install)
    {
        Kavra::SetMarkRangeRemoteHook(&MarkContainerRangeRemote);
        return;
    }
    // Another hook put in meanwhile stays.
    const Kavra::MarkRangeRemoteHook previous = Kavra::SetMarkRangeRemoteHook(nullptr);
    if (previous != &MarkContainerRangeRemote)
        Kavra::SetMarkRangeRemoteHook(previous);
}
} // namespace Quorvane::Streaming::Storage
