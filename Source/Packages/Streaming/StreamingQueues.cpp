// The command queues and the two download threads, pausing and resuming
// them, and the pacing of background commands.

#include "Packages/Streaming/StreamingQueues.h"

#include "Packages/Streaming/StreamingMakeLocalPriv.h"
#include "Packages/Streaming/StreamingStatistics.h"
#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Process.h"
#include "Quorvane/Streaming.h"
#include "Quorvane/String.h"
#include "Quorvane/Thread.h"
#include "Quorvane/Time.h"

#include <atomic>
#include <deque>
#include <shared_mutex>
#include <vector>

namespace Quorvane::Streaming
{
namespace
{
constexpr int k_threads = 2;
/// Command kinds.
constexpr int32 k_nothing = 0;
constexpr int32 k_fetch = 1;
constexpr int32 k_listMarker = 2;

struct Command
{
    int32 kind = k_nothing;
    std::shared_ptr<FetchTarget> target;
    Storage::Range range;
    std::shared_ptr<CommandWaiter> waiter;
    /// A failed fetch without a waiter waits this long before its next try.
    uint32 retryDelay = 0;
    /// Taken only from this time on (Quorvane::Time::Milliseconds).
    uint32 notBefore = 0;
};

/// Everything that lives from StartCommandQueues to StopCommandQueues.
struct Queues
{
    /// Guards the queues, the rotation and what the threads process.
    Lock::RMutex cmdMutex;
    std::deque<Command> queue[MAX_CMD_QUEUE];
    /// The kind each thread is processing, or -1.
    int32 processing[k_threads] = {-1, -1};
    int rotation[2] = {0, 0};
    Lock::REvent cmdEvent;
    Lock::REvent foregroundEvent;
    Lock::REvent partnerEvent[k_threads];
    std::atomic<int32> threadRunning{0};
    std::atomic<int32> threadDownloading{0};
    std::atomic<bool> shutdown{false};
    /// Taken before cmdMutex.
    Lock::RMutex pauseMutex;
    Lock::REvent pauseEvent;
    std::atomic<bool> paused{false};
};

std::atomic<Queues*> s_queues{nullptr};
/// Callers from outside the download threads hold this shared while they
/// use the queues; stopping takes it exclusively to retire them, so a
/// request that arrives while streaming shuts down is either refused or
/// seen (and its waiter told) by the shutdown.
std::shared_mutex s_queuesLife;

/// The running queues for the holder's lifetime, or null.
class QueuesHold
{
public:
    QueuesHold() : m_hold(s_queuesLife), m_queues(s_queues.load()) {}
    Queues* operator->() const { return m_queues; }
    Queues* get() const { return m_queues; }
    explicit operator bool() const { return m_queues != nullptr; }

private:
    std::shared_lock<std::shared_mutex> m_hold;
    Queues* m_queues;
};
std::atomic<bool> s_backgroundPreloading{false};

// Pacing of background commands.
std::atomic<uint32> g_lowCommandInterval{0};
std::atomic<uint32> g_maxLowCommandInterval{0};
std::atomic<int32> g_stepLowCommandInterval{0};
std::atomic<StreamingPacingCallBack> g_IsEnableP2PCallBack{nullptr};
std::atomic<StreamingDataCallBack> g_StreamingDataRequireCallBack{nullptr};
std::atomic<StreamingDataCallBack> g_StreamingDataArrivalCallBack{nullptr};

// The rotation: group 0 visits queues 0, 1, 0, 2, 0, 1, group 1 the same
// pattern from 4, each continuing where its last search stopped.
constexpr int kNumRotatingGroups = 2;
constexpr int kOptions = 6;
constexpr int kBasePriority[kNumRotatingGroups] = {0, 4};
constexpr int kOffset[kOptions] = {0, 1, 0, 2, 0, 1};

bool ValidOption(MakeLocalOption option)
{
    QVN_ASSERTM(option >= 0 && option < MAX_CMD_QUEUE,
                "option >= 0 && option < Quorvane::Streaming::MAX_CMD_QUEUE");
    return option >= 0 && option < MAX_CMD_QUEUE;
}

bool Due(const Command& command, uint32 now)
{
    return command.retryDelay == 0 || static_cast<int32>(now - command.notBefore) >= 0;
}

/// Takes the first command of the queue that is due; cmdMutex held.
bool FindAtPriority(Queues& queues, int queue, Command& out)
{
    std::deque<Command>& commands = queues.queue[queue];
    const uint32 now = Time::Milliseconds();
    for (auto at = commands.begin(); at != commands.end(); ++at)
    {
        if (!Due(*at, now))
            continue;
        out = std::move(*at);
        commands.erase(at);
        return true;
    }
    return false;
}

bool FindInRotatingQueues(Queues& queues, int group, int& queue, Command& out)
{
    if (group == 1 && !s_backgroundPreloading.load())
        return false;
    for (int attempt = 0; attempt < kOptions; ++attempt)
    {
        const int candidate = kBasePriority[group] + kOffset[queues.rotation[group]];
        queues.rotation[group] = (queues.rotation[group] + 1) % kOptions;
        if (FindAtPriority(queues, candidate, out))
        {
            queue = candidate;
            return true;
        }
    }
    return false;
}

int32 QueuedCount(Queues& queues)
{
    int32 count = 0;
    for (const std::deque<Command>& commands : queues.queue)
        count += static_cast<int32>(commands.size());
    return count;
}

bool HasDueCommand(Queues& queues)
{
    const uint32 now = Time::Milliseconds();
    for (int queue = 0; queue < MAX_CMD_QUEUE; ++queue)
    {
        if (queue >= 4 && !s_backgroundPreloading.load())
            break;
        for (const Command& command : queues.queue[queue])
            if (Due(command, now))
                return true;
    }
    return false;
}

bool AnyFetchInProgress(Queues& queues)
{
    Lock::MutexHold hold(queues.cmdMutex);
    for (const int32 kind : queues.processing)
        if (kind == k_fetch)
            return true;
    return false;
}

void SetBit(std::atomic<int32>& mask, int n, bool on)
{
    if (on)
        mask.fetch_or(1 << n);
    else
        mask.fetch_and(~(1 << n));
}

/// Takes the next command for thread n, or false when there is none (or
/// streaming is pausing: the pause is tested under the lock, so no command
/// slips past it). Once shutdown is asked for nothing more is taken: the
/// shutdown lifts the pause, and a thread that had passed its loop's test
/// just before would otherwise carry out a command whose waiter the shutdown
/// is about to tell it was cancelled.
bool TakeCommand(Queues& queues, int n, Command& command, int& queue, bool& paused)
{
    Lock::MutexHold hold(queues.cmdMutex);
    paused = false;
    if (queues.shutdown.load())
        return false;
    paused = queues.paused.load();
    if (paused)
        return false;
    SetBit(queues.threadDownloading, n, true);
    bool found = FindInRotatingQueues(queues, 0, queue, command);
    if (!found && FindAtPriority(queues, 3, command))
    {
        queue = 3;
        found = true;
    }
    if (found)
    {
        if (queue <= 3)
            g_lowCommandInterval.store(0);
    }
    else
        found = FindInRotatingQueues(queues, 1, queue, command);
    if (!found)
        return false;
    queues.processing[n] = command.kind;
    // More work left: hand it to the other thread when it is idle.
    if (QueuedCount(queues) > 0)
    {
        for (int other = 0; other < k_threads; ++other)
        {
            const bool running = (queues.threadRunning.load() & (1 << other)) != 0;
            const bool busy = (queues.threadDownloading.load() & (1 << other)) != 0;
            if (running && !busy)
            {
                Lock::EventSet(queues.partnerEvent[other]);
                break;
            }
        }
    }
    return true;
}

/// Carries out one command; true when it goes back into its queue.
bool Process(Queues& queues, Command& command, int32& result)
{
    switch (command.kind)
    {
    case k_fetch:
        if (command.target != nullptr && command.target->Fetch(command.range))
        {
            command.kind = k_nothing;
            result = 1;
            const StreamingDataCallBack arrival = g_StreamingDataArrivalCallBack.load();
            if (arrival != nullptr)
                arrival(command.target->Stream(), command.range.chunkStart, command.range.chunkLength);
            return false;
        }
        if (command.waiter != nullptr || command.target == nullptr)
        {
            // The waiter reads what is still missing itself, or asks again.
            if (command.target != nullptr)
                command.target->SetRangeState(command.range, 0);
            result = 1;
            return false;
        }
        // Without a waiter the fetch is tried again later, each time waiting
        // twice as long (with no server left it would otherwise spin).
        command.retryDelay =
            command.retryDelay == 0 ? k_firstRetryDelay : std::min(command.retryDelay * 2, k_maxRetryDelay);
        command.notBefore = Time::Milliseconds() + command.retryDelay;
        return true;
    case k_listMarker:
        command.kind = k_nothing;
        {
            bool left = false;
            {
                Lock::MutexHold hold(queues.cmdMutex);
                left = QueuedCount(queues) > 0;
            }
            // The last marker also waits for the other thread's fetch.
            while (!left && AnyFetchInProgress(queues) && !queues.shutdown.load())
                Process::Sleep(1);
        }
        result = 1;
        return false;
    case k_nothing:
        result = 0;
        return false;
    default:
        result = 1;
        return false;
    }
}

uint32 FileThread(void* parameter)
{
    const int n = *static_cast<int*>(parameter);
    delete static_cast<int*>(parameter);
    Queues& queues = *s_queues.load();
    while (!queues.shutdown.load())
    {
        if (Lock::EventWait(100, queues.cmdEvent) == nullptr &&
            Lock::EventWait(5, queues.partnerEvent[n]) == nullptr)
        {
            SetBit(queues.threadDownloading, n, false);
            // Fetches waiting out their retry delay need no event.
            bool due = false;
            {
                Lock::MutexHold hold(queues.cmdMutex);
                due = HasDueCommand(queues);
            }
            if (!due)
                continue;
        }
        while (!queues.shutdown.load())
        {
            Command command;
            int queue = 0;
            bool paused = false;
            if (!TakeCommand(queues, n, command, queue, paused))
            {
                if (!paused)
                    break;
                Lock::EventWaitForever(queues.pauseEvent);
                // Let the other thread pass too.
                Lock::EventSet(queues.pauseEvent);
                continue;
            }
            int32 result = 1;
            const bool again = Process(queues, command, result);
            std::shared_ptr<CommandWaiter> waiter;
            int32 queueLength = 0;
            {
                Lock::MutexHold hold(queues.cmdMutex);
                queues.processing[n] = -1;
                queueLength = static_cast<int32>(queues.queue[queue].size());
                if (again)
                {
                    queues.queue[queue].push_front(std::move(command));
                    StreamingX::Statistics::ms_stats.AddDownloadedAmount(0);
                }
                else
                    waiter = std::move(command.waiter);
            }
            if (waiter != nullptr)
                waiter->Done(result == 1, false, queueLength);
            File::SetLastErrorStack(nullptr);
            if (queue >= 3)
                Lock::EventWait(ComputeDelayBetweenChunks(queue), queues.foregroundEvent);
        }
        SetBit(queues.threadDownloading, n, false);
    }
    SetBit(queues.threadRunning, n, false);
    return 1;
}

void Wake(Queues& queues, bool foreground)
{
    if (foreground)
        Lock::EventSet(queues.foregroundEvent);
    Lock::EventSet(queues.cmdEvent);
}

int32 Increase(int32 step, uint32 current, uint32 maximum)
{
    if (step < 1)
        return 0;
    const int64 gap = static_cast<int64>(maximum) - static_cast<int64>(current);
    if (gap <= 0)
        return 0;
    const int64 s = step;
    const int factor = 1 + (gap < 70 * s) + (gap < 50 * s) + (gap < 30 * s) + (gap < 10 * s);
    return static_cast<int32>(s * factor);
}
} // namespace

// ---------------------------------------------------------------------------
// Waiters

CmdQueueEvent::CmdQueueEvent()
{
    Lock::EventCreate(m_event);
}

CmdQueueEvent::~CmdQueueEvent()
{
    Lock::EventDestroy(m_event);
}

void CmdQueueEvent::Done(bool wasProcessed, bool wasCancelled, int32 length)
{
    queueLength = length;
    cancelled = wasCancelled;
    processed = wasProcessed;
    Lock::EventSet(m_event);
}

void CmdQueueEvent::Wait()
{
    Lock::EventWaitForever(m_event);
}

// ---------------------------------------------------------------------------
// Starting and stopping

bool StartCommandQueues()
{
    if (s_queues.load() != nullptr)
        return true;
    Queues* queues = new Queues();
    s_queues.store(queues);
    // A thread counts as running from before it starts, so that stopping
    // never misses one that has not reached its loop yet.
    for (int n = 0; n < k_threads; ++n)
    {
        SetBit(queues->threadRunning, n, true);
        if (!Thread::Create(&FileThread, new int(n), String::QuickFormat<32>("Stream BG DL %d", n)))
        {
            SetBit(queues->threadRunning, n, false);
            StopCommandQueues();
            return false;
        }
    }
    return true;
}

void StopCommandQueues()
{
    Queues* queues = s_queues.load();
    if (queues == nullptr)
        return;
    queues->shutdown.store(true);
    {
        Lock::MutexHold hold(queues->pauseMutex);
        queues->paused.store(false);
        Lock::EventSet(queues->pauseEvent);
    }
    for (int n = 0; n < k_threads; ++n)
    {
        Lock::EventSet(queues->cmdEvent);
        Lock::EventSet(queues->partnerEvent[n]);
    }
    Lock::EventSet(queues->foregroundEvent);
    while (queues->threadRunning.load() != 0)
        Process::Sleep(10);

    // Nobody is left to carry out what is still queued: its waiters must not
    // wait for ever.
    std::vector<std::shared_ptr<CommandWaiter>> waiters;
    {
        std::unique_lock<std::shared_mutex> retire(s_queuesLife);
        for (std::deque<Command>& commands : queues->queue)
            for (Command& command : commands)
                if (command.waiter != nullptr)
                    waiters.push_back(std::move(command.waiter));
        s_queues.store(nullptr);
    }
    delete queues;
    for (const std::shared_ptr<CommandWaiter>& waiter : waiters)
        waiter->Done(false, true, 0);
}

bool CommandQueuesRunning()
{
    return s_queues.load() != nullptr;
}

// ---------------------------------------------------------------------------
// Queueing

bool AddRangeToQueue(std::shared_ptr<FetchTarget> target, MakeLocalOption option, const Storage::Range& range,
                     std::shared_ptr<CommandWaiter> waiter, bool wake)
{
    if (target == nullptr || !ValidOption(option) || !CommandQueuesRunning())
        return false;
    // The target is called only while the queues are not held: its storage
    // takes its own locks, and the storage's last close cancels fetches
    // while holding them, so the one order is storage first, queues second.
    const StreamingDataCallBack require = g_StreamingDataRequireCallBack.load();
    if (require != nullptr)
        require(target->Stream(), range.chunkStart, range.chunkLength);
    // Marked before a thread can take it, so the mark never lands on chunks
    // that the fetch has already made local.
    target->SetRangeState(range, 1);
    QueuesHold queues;
    if (!queues)
    {
        target->SetRangeState(range, 0);
        return false;
    }
    Command command;
    command.kind = k_fetch;
    command.target = std::move(target);
    command.range = range;
    command.waiter = std::move(waiter);
    {
        Lock::MutexHold hold(queues->cmdMutex);
        queues->queue[option].push_back(std::move(command));
    }
    if (wake)
        Wake(*queues.get(), option <= 3);
    return true;
}

bool RegisterListComplete(std::shared_ptr<CommandWaiter> waiter, MakeLocalOption option)
{
    QueuesHold queues;
    if (!queues || waiter == nullptr || !ValidOption(option))
        return false;
    {
        Lock::MutexHold hold(queues->cmdMutex);
        if (queues->queue[option].empty())
            return false;
        Command marker;
        marker.kind = k_listMarker;
        marker.waiter = std::move(waiter);
        queues->queue[option].push_back(std::move(marker));
    }
    Lock::EventSet(queues->cmdEvent);
    return true;
}

bool UnregisterQueueEvent(const CommandWaiter* waiter, MakeLocalOption option)
{
    QueuesHold queues;
    if (!queues || !ValidOption(option))
        return false;
    std::shared_ptr<CommandWaiter> detached;
    {
        Lock::MutexHold hold(queues->cmdMutex);
        std::deque<Command>& commands = queues->queue[option];
        for (auto at = commands.rbegin(); at != commands.rend(); ++at)
        {
            if (at->waiter.get() == waiter)
            {
                detached = std::move(at->waiter);
                break;
            }
        }
    }
    return detached != nullptr;
}

bool ResetQueue(MakeLocalOption option)
{
    if (!ValidOption(option))
        return true;
    std::vector<std::pair<std::shared_ptr<CommandWaiter>, int32>> told;
    std::vector<std::pair<std::shared_ptr<FetchTarget>, Storage::Range>> missing;
    {
        QueuesHold queues;
        if (!queues)
            return true;
        Lock::MutexHold hold(queues->cmdMutex);
        std::deque<Command>& commands = queues->queue[option];
        const int32 length = static_cast<int32>(commands.size());
        for (Command& command : commands)
        {
            if (command.kind == k_listMarker && command.waiter != nullptr)
                told.emplace_back(std::move(command.waiter), length);
            if (command.kind == k_fetch && command.target != nullptr)
                missing.emplace_back(command.target, command.range);
            command.kind = k_nothing;
            // A cancelled fetch is discarded at once when a thread reaches it.
            command.retryDelay = 0;
        }
    }
    // Outside the queues: the storage takes its own locks.
    for (const auto& [target, range] : missing)
        target->SetRangeState(range, 0);
    for (const auto& [waiter, length] : told)
        waiter->Done(false, true, length);
    return true;
}

int32 GetMakeLocalQueued(MakeLocalOption option)
{
    QueuesHold queues;
    if (!queues || !ValidOption(option))
        return 0;
    Lock::MutexHold hold(queues->cmdMutex);
    return static_cast<int32>(queues->queue[option].size());
}

bool IsPreloadInProgress()
{
    QueuesHold queues;
    return queues && AnyFetchInProgress(*queues.get());
}

int32 GetInactiveDownloadThreadIndex()
{
    QueuesHold queues;
    if (!queues)
        return -1;
    for (int n = 0; n < k_threads; ++n)
    {
        const bool running = (queues->threadRunning.load() & (1 << n)) != 0;
        const bool busy = (queues->threadDownloading.load() & (1 << n)) != 0;
        if (running && !busy)
            return n;
    }
    return -1;
}

void WakeDownloadThreads(bool foreground)
{
    QueuesHold queues;
    if (queues)
        Wake(*queues.get(), foreground);
}

void CancelFetches(const FetchTarget* target)
{
    if (target == nullptr)
        return;
    std::vector<std::pair<std::shared_ptr<FetchTarget>, Storage::Range>> missing;
    {
        QueuesHold queues;
        if (!queues)
            return;
        Lock::MutexHold hold(queues->cmdMutex);
        for (std::deque<Command>& commands : queues->queue)
        {
            for (Command& command : commands)
            {
                if (command.kind != k_fetch || command.target.get() != target)
                    continue;
                missing.emplace_back(command.target, command.range);
                command.kind = k_nothing;
                command.retryDelay = 0;
            }
        }
    }
    for (const auto& [owner, range] : missing)
        owner->SetRangeState(range, 0);
}

// ---------------------------------------------------------------------------
// Pacing

uint32 ComputeDelayBetweenChunks(MakeLocalOption queue)
{
    const StreamingPacingCallBack pacing = g_IsEnableP2PCallBack.load();
    if (pacing != nullptr && pacing() && queue == 6 && g_stepLowCommandInterval.load() != 0)
    {
        const uint32 current = g_lowCommandInterval.load();
        const uint32 next = current + static_cast<uint32>(Increase(g_stepLowCommandInterval.load(), current,
                                                                   g_maxLowCommandInterval.load()));
        g_lowCommandInterval.store(next);
        return next;
    }
    return GetBGPreloadSleep();
}

namespace StreamingX
{
int32 GetAdditionalIntervalValue()
{
    return Increase(g_stepLowCommandInterval.load(), g_lowCommandInterval.load(),
                    g_maxLowCommandInterval.load());
}
} // namespace StreamingX

uint32 GetStreamingLowCmdIntervalTime()
{
    return g_lowCommandInterval.load();
}

void SetStreamingLowCmdIntervalTime(uint32 milliseconds)
{
    g_lowCommandInterval.store(milliseconds);
}

void SetStreamingMaxLowCmdIntervalTime(uint32 maximum, uint32 divisor)
{
    QVN_ASSERT(divisor != 0);
    if (divisor == 0)
        return;
    g_maxLowCommandInterval.store(maximum);
    if (g_lowCommandInterval.load() > maximum)
        g_lowCommandInterval.store(maximum);
    g_stepLowCommandInterval.store(static_cast<int32>(maximum / divisor));
}

void SetStreamingDataCallBack(StreamingDataCallBack arrival, StreamingDataCallBack require,
                              StreamingPacingCallBack pacing)
{
    StreamingDataCallBack none = nullptr;
    g_StreamingDataArrivalCallBack.compare_exchange_strong(none, arrival);
    none = nullptr;
    g_StreamingDataRequireCallBack.compare_exchange_strong(none, require);
    StreamingPacingCallBack noPacing = nullptr;
    g_IsEnableP2PCallBack.compare_exchange_strong(noPacing, pacing);
}

// ---------------------------------------------------------------------------
// Pausing and background preloading

void PauseStreaming()
{
    QueuesHold queues;
    if (!queues)
        return;
    Lock::MutexHold pause(queues->pauseMutex);
    Lock::MutexHold commands(queues->cmdMutex);
    queues->paused.store(true);
    // Takes away a signal left over from an earlier resume.
    Lock::EventWait(1, queues->pauseEvent);
}

void ResumeStreaming()
{
    QueuesHold queues;
    if (!queues)
        return;
    Lock::MutexHold pause(queues->pauseMutex);
    queues->paused.store(false);
    Lock::EventSet(queues->pauseEvent);
}

void SetBackgroundPreloading(bool on)
{
    s_backgroundPreloading.store(on);
}

bool IsBackgroundDownloadingRunning()
{
    return s_backgroundPreloading.load();
}
} // namespace Quorvane::Streaming
