// Requests to make byte ranges of streamed files local: the merged runs of a
// read that waits for its data, and switching background preloading.

#include "Packages/Streaming/StreamingQueues.h"
#include "Packages/Streaming/StreamingStatistics.h"
#include "Quorvane/Streaming.h"

#include <vector>

namespace Quorvane::Streaming
{
namespace
{
/// A run of adjoining chunks to fetch.
struct Run
{
    int64 start = 0;
    int64 length = 0;
    int32 ranges = 0;
};

bool Queue(const std::shared_ptr<FetchTarget>& target, int64 start, int64 length,
           std::vector<std::shared_ptr<CmdQueueEvent>>& waiters)
{
    Storage::Range range;
    range.position = start;
    range.chunkStart = start;
    range.chunkLength = static_cast<int32>(length);
    range.kind = Storage::Range::k_missing;
    auto waiter = std::make_shared<CmdQueueEvent>();
    if (!AddRangeToQueue(target, 0, range, waiter))
        return false;
    waiters.push_back(std::move(waiter));
    return true;
}
} // namespace

bool MakeLocalAndWait(const std::shared_ptr<FetchTarget>& target, const Storage::Range* ranges, int32 count)
{
    if (target == nullptr || ranges == nullptr || count < 0)
        return false;
    std::vector<std::shared_ptr<CmdQueueEvent>> waiters;
    bool queued = true;
    int commands = 0;
    Run run;
    bool open = false;
    for (int32 index = 0; index < count; ++index)
    {
        const Storage::Range& range = ranges[index];
        if (range.kind < Storage::Range::k_local || range.kind > Storage::Range::k_extra)
            continue;
        const bool fetch = range.kind >= Storage::Range::k_missing;
        if (open && range.chunkStart == run.start + run.length)
        {
            // Local or downloading chunks between missing ones are fetched
            // again as part of the run rather than cutting it in two.
            run.length += range.chunkLength;
            ++run.ranges;
            continue;
        }
        if (open)
        {
            queued = Queue(target, run.start, run.length, waiters) && queued;
            ++commands;
            open = false;
        }
        if (fetch)
        {
            run = {range.chunkStart, range.chunkLength, 1};
            open = true;
        }
    }
    if (open)
    {
        // The file's own chunk size: the storage of another build may cut
        // its files differently.
        const int64 half = static_cast<int64>((run.ranges + 1) / 2) * target->ChunkSize();
        if (run.ranges >= 4 && commands == 0 && half < run.length)
        {
            queued = Queue(target, run.start, half, waiters) && queued;
            queued = Queue(target, run.start + half, run.length - half, waiters) && queued;
        }
        else
            queued = Queue(target, run.start, run.length, waiters) && queued;
    }
    WakeDownloadThreads(true);
    bool processed = queued;
    for (const std::shared_ptr<CmdQueueEvent>& waiter : waiters)
    {
        waiter->Wait();
        processed = processed && waiter->processed;
    }
    return processed;
}

void StartMakeLocal(bool enable, bool resetStatistics)
{
    SetBackgroundPreloading(enable);
    if (enable)
    {
        WakeDownloadThreads(false);
        StreamingX::Statistics::ms_stats.StartTiming();
        return;
    }
    for (MakeLocalOption option = 3; option < MAX_CMD_QUEUE; ++option)
        ResetMakeLocal(option);
    StreamingX::Statistics::ms_stats.StopTiming(resetStatistics);
}
} // namespace Quorvane::Streaming
