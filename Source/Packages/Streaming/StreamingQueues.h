// Private header of streaming: the seven command queues and the two download
// threads that fetch missing byte ranges of streamed files.
//
// Queues 0 to 2 are the foreground queues, served in the ratio 3 : 2 : 1;
// queue 3 is served when they are empty; queues 4 to 6 are the background
// queues, served likewise once 0 to 3 are empty and only while background
// preloading is on. A command names a chunk range of one streamed file and
// holds a counted reference to what it fetches into (a FetchTarget, which
// each build's storage supplies), so a queued command never outlives the
// file's storage. Whoever waits for a command gives it a CommandWaiter,
// which hears exactly once how the command ended: processed, failed or
// cancelled (also when streaming shuts down).
//
// Lock order: s_pauseMutex, then the command mutex; the download step takes
// the storage's own lock only while it holds neither. No lock is held while
// a range is downloaded or a waiter is told.
#pragma once

#include "Quorvane/File.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Types.h"

#include <memory>

namespace Quorvane::Streaming
{
/// The number of the queue a request goes to, 0 (most urgent) to 6.
using MakeLocalOption = int32;
constexpr int32 MAX_CMD_QUEUE = 7;

namespace Storage
{
/// One piece of a range query: the part of the asked span it covers, the
/// chunks it lies in, and their state.
struct Range
{
    /// Where the piece lies in the file and how much of the asked span it covers.
    int64 position = 0;
    uint32 length = 0;
    /// The whole chunks the piece lies in.
    int64 chunkStart = 0;
    int32 chunkLength = 0;
    /// k_local, k_downloading, k_missing, k_queued or k_extra.
    int32 kind = 0;

    static constexpr int32 k_local = 0;
    static constexpr int32 k_downloading = 1;
    static constexpr int32 k_missing = 2;
    static constexpr int32 k_queued = 3;
    static constexpr int32 k_extra = 4;
};
} // namespace Storage

/// What a fetch command downloads into: the storage of one streamed file.
class FetchTarget
{
public:
    virtual ~FetchTarget() = default;
    /// Downloads the chunks of range and stores them; false when that failed
    /// (the chunks are then back in the state they had before).
    virtual bool Fetch(const Storage::Range& range) = 0;
    /// Marks the chunks of range as missing (state 0) or queued (state 1),
    /// leaving local chunks local.
    virtual void SetRangeState(const Storage::Range& range, int32 state) = 0;
    /// The open streamed file, for the embedding program's data callbacks.
    virtual File::StreamRecord* Stream() const { return nullptr; }
    /// The size of the storage's chunks for this file.
    virtual int32 ChunkSize() const { return 16384; }
};

/// Hears how a command ended, exactly once.
class CommandWaiter
{
public:
    virtual ~CommandWaiter() = default;
    /// processed: the command was carried out or failed; cancelled: it was
    /// reset, or streaming shut down before a thread took it. queueLength:
    /// the length of its queue at that moment.
    virtual void Done(bool processed, bool cancelled, int32 queueLength) = 0;
};

/// A waiter that a caller blocks on.
class CmdQueueEvent : public CommandWaiter
{
public:
    CmdQueueEvent();
    ~CmdQueueEvent() override;
    CmdQueueEvent(const CmdQueueEvent&) = delete;
    CmdQueueEvent& operator=(const CmdQueueEvent&) = delete;

    void Done(bool processed, bool cancelled, int32 queueLength) override;
    /// Waits until Done has come.
    void Wait();

    int32 queueLength = 0;
    bool cancelled = false;
    bool processed = false;

private:
    Lock::Event m_event;
};

/// Starts the queues and the two download threads ("Stream BG DL 0" and
/// "Stream BG DL 1"); false when a thread cannot be started (the queues
/// are then stopped again).
bool StartCommandQueues();
/// Wakes and ends both threads, waits for them, and tells every waiter of a
/// command still queued that it was cancelled. Nothing when not started.
void StopCommandQueues();
/// True between StartCommandQueues and StopCommandQueues.
bool CommandQueuesRunning();

/// Queues a fetch of range's chunks for target on queue option (0 to 6),
/// marks them queued, and tells the threads when wake is set. False when the
/// queues are not running or the option is out of range.
bool AddRangeToQueue(std::shared_ptr<FetchTarget> target, MakeLocalOption option, const Storage::Range& range,
                     std::shared_ptr<CommandWaiter> waiter, bool wake = true);
/// Appends a list marker carrying waiter when the queue holds commands; the
/// waiter hears once every command ahead of it has been taken. False (the
/// waiter untouched) for an empty queue.
bool RegisterListComplete(std::shared_ptr<CommandWaiter> waiter, MakeLocalOption option);
/// Detaches waiter from the last command of the queue that carries it.
bool UnregisterQueueEvent(const CommandWaiter* waiter, MakeLocalOption option);
/// Cancels the queue's commands: list markers tell their waiters (cancelled),
/// the ranges of the others are marked missing again, and locality entries
/// of that queue go back to not local. Commands in progress are not touched.
bool ResetMakeLocal(MakeLocalOption option);
/// Cancels every queued fetch of target and marks its chunks missing again;
/// commands being processed finish (a file's last close uses it).
void CancelFetches(const FetchTarget* target);
/// The number of commands in the queue.
int32 GetMakeLocalQueued(MakeLocalOption option);
/// True while a thread is processing a fetch command.
bool IsPreloadInProgress();
/// The lowest thread number that runs and is idle, or -1.
int32 GetInactiveDownloadThreadIndex();
/// Wakes a thread (s_cmdEvent), and cuts a background pause short when
/// foreground is set.
void WakeDownloadThreads(bool foreground);

/// A read's request for the ranges it needs (in file order): the missing,
/// queued and extra ones are fetched on queue 0 in runs of adjoining chunks
/// (local chunks between missing ones joining the run), a lone run of 4 or
/// more ranges split in two at a chunk boundary so that both threads work on
/// it. Waits until every run has been processed; false when one was
/// cancelled.
bool MakeLocalAndWait(const std::shared_ptr<FetchTarget>& target, const Storage::Range* ranges, int32 count);

/// Switches background preloading on (waking the threads and starting the
/// statistics' timing) or off (cancelling queues 3 to 6 and stopping the
/// timing, resetting the statistics when asked).
void StartMakeLocal(bool enable, bool resetStatistics);

/// The pause in milliseconds after a command of the queue.
uint32 ComputeDelayBetweenChunks(MakeLocalOption queue);

/// How long a failed fetch without a waiter waits before its next attempt:
/// 10 ms, doubled after every further failure, at most 5 s.
constexpr uint32 k_firstRetryDelay = 10;
constexpr uint32 k_maxRetryDelay = 5000;

namespace StreamingX
{
/// The step by which the background pause would grow now.
int32 GetAdditionalIntervalValue();
} // namespace StreamingX
} // namespace Quorvane::Streaming
