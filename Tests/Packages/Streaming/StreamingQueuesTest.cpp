// The command queues and the download threads against a fetch target of the
// test's own: the rotation over the queues, background preloading, list
// markers, retries of failed fetches (backing off) and with waiters, reset,
// pausing, shutdown with waiters still queued, counted references to the
// targets, and the pacing of background commands.

#include "Packages/Streaming/StreamingQueues.h"

#include "Quorvane/Streaming.h"

#include "Support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane::Streaming;
using QuorvaneTest::WaitUntil;

/// Records the fetches it is asked for (by chunk start) and the states its
/// ranges are set to; fails while failures are left; a fetch of the chunk
/// start `block` waits at the gate.
class RecordingTarget : public FetchTarget
{
public:
    bool Fetch(const Storage::Range& range) override
    {
        // The gate is passed before the mutex is taken, so a held fetch does not keep the other
        // download thread from recording. It also means a held fetch shows up in FetchCount() only
        // once the gate has been opened.
        if (range.chunkStart == block)
            gate.Pass();
        std::lock_guard<std::mutex> hold(mutex);
        fetches.push_back(range.chunkStart);
        spans.emplace_back(range.chunkStart, range.chunkLength);
        fetchTimes.push_back(Quorvane::Time::Milliseconds());
        // A failing fetch has already been recorded above, so FetchCount() counts attempts, not
        // successes. The countdown runs under the mutex, so two threads failing at once use up two
        // failures.
        if (failures > 0)
        {
            --failures;
            return false;
        }
        return true;
    }
    void SetRangeState(const Storage::Range& range, Quorvane::int32 state) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        states.emplace_back(range.chunkStart, state);
    }
    ~RecordingTarget() override
    {
        // Runs on whichever thread drops the last reference, which can be a download thread, so
        // the flag is atomic and has to outlive the target.
        if (destroyed != nullptr)
            *destroyed = true;
    }

    // Returns a copy, so the caller can compare it while the download threads go on recording.
    std::vector<Quorvane::int64> Fetches()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return fetches;
    }
    size_t FetchCount()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return fetches.size();
    }

    // Guards the vectors below, which download threads fill while the test reads them. Fetches()
    // and FetchCount() lock it themselves, so a test that holds it must read the members directly
    // or it would deadlock.
    std::mutex mutex;
    std::vector<Quorvane::int64> fetches;
    std::vector<Quorvane::uint32> fetchTimes;
    std::vector<std::pair<Quorvane::int64, Quorvane::int32>> spans;
    // Not guarded, so it has to be set before the target is handed to the queues.
    Quorvane::int32 chunkSize = 16384;
    Quorvane::int32 ChunkSize() const override { return chunkSize; }
    std::vector<std::pair<Quorvane::int64, Quorvane::int32>> states;
    std::atomic<int> failures{0};
    // -1 equals no chunk start used in these tests, so by default nothing is held.
    std::atomic<Quorvane::int64> block{-1};
    QuorvaneTest::Gate gate;
    std::atomic<bool>* destroyed = nullptr;
};

// Many tests pass small numbers such as 0, 1, 2 as the start. These serve as labels to recognise a
// command by, and their overlap does not matter because the target only records them.
Storage::Range Chunk(Quorvane::int64 start)
{
    Storage::Range range;
    range.chunkStart = start;
    range.chunkLength = 16384;
    range.kind = Storage::Range::k_missing;
    return range;
}

class ThreadedStreamingQueuesTest : public ::testing::Test
{
protected:
    // The fixture is built anew for each test, so each begins with running queues and preloading
    // off. EXPECT is used because fatal assertions cannot be used in a constructor.
    ThreadedStreamingQueuesTest()
    {
        SetBackgroundPreloading(false);
        EXPECT_TRUE(StartCommandQueues());
    }
    ~ThreadedStreamingQueuesTest() override
    {
        // Some tests have already stopped the queues by now, so stopping twice has to work. The
        // body runs before m_target is released, so the test's own reference outlasts the threads.
        StopCommandQueues();
        SetBackgroundPreloading(false);
    }

    std::shared_ptr<RecordingTarget> m_target = std::make_shared<RecordingTarget>();
};

TEST_F(ThreadedStreamingQueuesTest, ForegroundQueuesRotate)
{
    // The first command of queue 0 holds one thread; the other takes the
    // rest in the rotation's order: 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 0.
    PauseStreaming();
    // Chunk 0 is the first command of queue 0, so the thread that takes it stays at the gate and
    // the recorded order comes from the other thread alone.
    m_target->block = 0;
    for (int i = 0; i < 9; ++i)
        AddRangeToQueue(m_target, 0, Chunk(i), nullptr, false);
    // Starts from 2000 up tell queue 2's commands from queue 0's when the recorded starts are
    // mapped back to queues below.
    for (int i = 0; i < 3; ++i)
        AddRangeToQueue(m_target, 2, Chunk(2000 + i), nullptr, false);
    ResumeStreaming();
    WakeDownloadThreads(true);
    // 9 + 3 commands are queued and one is held at the gate unrecorded, which leaves 11.
    WaitUntil([&] { return m_target->FetchCount() == 11; });
    std::vector<int> queues;
    for (const Quorvane::int64 start : m_target->Fetches())
        queues.push_back(start >= 2000 ? 2 : 0);
    // This is the rotation given at the top without its leading 0, which belongs to the held
    // command.
    EXPECT_EQ(queues, (std::vector<int>{0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 0}));
    m_target->gate.Open();
    WaitUntil([&] { return m_target->FetchCount() == 12; });

    // Commands in queue 1 alone are found within the rotation's six tries.
    AddRangeToQueue(m_target, 1, Chunk(100), nullptr);
    WaitUntil([&] { return m_target->FetchCount() == 13; });
}

TEST_F(ThreadedStreamingQueuesTest, BackgroundQueuesWaitForPreloading)
{
    // Queue 5 is filled first, yet 300 is the first fetch, because queue 5 is passed over while
    // preloading is off.
    AddRangeToQueue(m_target, 5, Chunk(500), nullptr);
    AddRangeToQueue(m_target, 3, Chunk(300), nullptr);
    WaitUntil([&] { return m_target->FetchCount() == 1; });
    EXPECT_EQ(m_target->Fetches(), (std::vector<Quorvane::int64>{300}));
    EXPECT_EQ(GetMakeLocalQueued(5), 1);
    SetBackgroundPreloading(true);
    WakeDownloadThreads(false);
    WaitUntil([&] { return m_target->FetchCount() == 2; });
    // Fetch() may still be returning here. The count is 0 already because a command leaves its
    // queue before it is fetched.
    EXPECT_EQ(GetMakeLocalQueued(5), 0);
    // Queueing marks the range queued.
    std::lock_guard<std::mutex> hold(m_target->mutex);
    EXPECT_EQ(m_target->states.front(), (std::pair<Quorvane::int64, Quorvane::int32>{500, 1}));
}

TEST_F(ThreadedStreamingQueuesTest, ListMarkersAndWaiters)
{
    auto empty = std::make_shared<CmdQueueEvent>();
    // With nothing queued ahead of it a marker is refused, so the caller must not wait on the
    // event.
    EXPECT_FALSE(RegisterListComplete(empty, 3));

    PauseStreaming();
    for (int i = 0; i < 3; ++i)
        AddRangeToQueue(m_target, 3, Chunk(i), nullptr, false);
    auto marker = std::make_shared<CmdQueueEvent>();
    EXPECT_TRUE(RegisterListComplete(marker, 3));
    // The marker takes a place in the queue itself: 3 ranges + 1 marker = 4.
    EXPECT_EQ(GetMakeLocalQueued(3), 4);
    ResumeStreaming();
    marker->Wait();
    EXPECT_TRUE(marker->processed);
    EXPECT_FALSE(marker->cancelled);
    EXPECT_EQ(m_target->FetchCount(), 3u) << "the commands ahead of the marker were taken";

    // A fetch that fails with a waiter releases it, processed, and marks
    // its range missing again.
    m_target->failures = 1;
    auto waiter = std::make_shared<CmdQueueEvent>();
    AddRangeToQueue(m_target, 0, Chunk(77), waiter);
    waiter->Wait();
    EXPECT_TRUE(waiter->processed);
    {
        std::lock_guard<std::mutex> hold(m_target->mutex);
        // The range's state is set before the waiter is released; otherwise this check could still
        // see the state from queueing.
        EXPECT_EQ(m_target->states.back(), (std::pair<Quorvane::int64, Quorvane::int32>{77, 0}));
    }

    // A detached waiter hears nothing.
    PauseStreaming();
    auto detached = std::make_shared<CmdQueueEvent>();
    AddRangeToQueue(m_target, 1, Chunk(88), detached, false);
    // The first call finds the event and detaches it from its command. The second finds no command
    // holding it and returns false, while the command itself stays queued and is still fetched.
    EXPECT_TRUE(UnregisterQueueEvent(detached.get(), 1));
    EXPECT_FALSE(UnregisterQueueEvent(detached.get(), 1));
    ResumeStreaming();
    WakeDownloadThreads(true);
    // 3 fetches ahead of the marker, 1 failed fetch of chunk 77 that was not retried because it
    // had a waiter, and chunk 88 make 5.
    WaitUntil([&] { return m_target->FetchCount() == 5; });
    // Only the test's own pointer is left, so the queue kept no reference to the detached event.
    EXPECT_EQ(detached.use_count(), 1);
}

TEST_F(ThreadedStreamingQueuesTest, FailedFetchesWithoutWaiterBackOffUntilReset)
{
    m_target->failures = 1000000;
    AddRangeToQueue(m_target, 0, Chunk(9), nullptr);
    // Eight attempts give the seven gaps checked below. Their pauses add up to 10 + 20 + ... + 640
    // = 1270 ms at least.
    WaitUntil([&] { return m_target->FetchCount() >= 8; });
    ResetMakeLocal(0);
    WaitUntil([] { return GetMakeLocalQueued(0) == 0; });
    const size_t attempts = m_target->FetchCount();
    Quorvane::Process::Sleep(300);
    // One more attempt is allowed for, since a fetch may have been under way when the count was
    // read.
    EXPECT_LE(m_target->FetchCount(), attempts + 1) << "reset ends the retries";
    std::lock_guard<std::mutex> hold(m_target->mutex);
    // The pause doubles from 10 ms after every failure: 10, 20, 40, ...
    for (size_t i = 1; i < 8; ++i)
        EXPECT_GE(m_target->fetchTimes[i] - m_target->fetchTimes[i - 1], k_firstRetryDelay << (i - 1)) << i;
    EXPECT_EQ(m_target->states.back(), (std::pair<Quorvane::int64, Quorvane::int32>{9, 0}));
}

TEST_F(ThreadedStreamingQueuesTest, ResetCancelsListMarkers)
{
    PauseStreaming();
    AddRangeToQueue(m_target, 3, Chunk(1), nullptr, false);
    auto marker = std::make_shared<CmdQueueEvent>();
    ASSERT_TRUE(RegisterListComplete(marker, 3));
    ResetMakeLocal(3);
    // Streaming is still paused here, so it is the reset itself that releases the marker, not a
    // download thread reaching it.
    marker->Wait();
    EXPECT_TRUE(marker->cancelled);
    EXPECT_FALSE(marker->processed);
    // The length counts the marker along with the one range ahead of it.
    EXPECT_EQ(marker->queueLength, 2);
    ResumeStreaming();
    WakeDownloadThreads(true);
    // Reset only marks commands as cancelled. They keep their places until a download thread takes
    // and drops them, so the threads have to be resumed before the count can reach 0.
    WaitUntil([] { return GetMakeLocalQueued(3) == 0; });
    EXPECT_EQ(m_target->FetchCount(), 0u) << "cancelled commands are discarded";
}

TEST_F(ThreadedStreamingQueuesTest, PausingHoldsTheThreads)
{
    PauseStreaming();
    // Pauses do not nest: after two of them, the single resume below is enough to start the fetch.
    PauseStreaming();
    AddRangeToQueue(m_target, 0, Chunk(1), nullptr);
    Quorvane::Process::Sleep(250);
    EXPECT_EQ(m_target->FetchCount(), 0u);
    ResumeStreaming();
    WaitUntil([&] { return m_target->FetchCount() == 1; });

    // A command in progress finishes while the pause holds the next one.
    m_target->block = 2;
    AddRangeToQueue(m_target, 0, Chunk(2), nullptr);
    // Waits until chunk 2 is really inside Fetch(). Pausing earlier could catch it still in the
    // queue, and the test would then show nothing about commands in progress.
    WaitUntil([&] { return m_target->gate.waiting.load() == 1; });
    PauseStreaming();
    AddRangeToQueue(m_target, 0, Chunk(3), nullptr);
    m_target->gate.Open();
    WaitUntil([&] { return m_target->FetchCount() == 2; });
    Quorvane::Process::Sleep(250);
    EXPECT_EQ(m_target->FetchCount(), 2u);
    ResumeStreaming();
    WaitUntil([&] { return m_target->FetchCount() == 3; });
}

TEST_F(ThreadedStreamingQueuesTest, ShutdownReleasesEveryWaiter)
{
    // Paused, so nothing is taken; shutdown tells every waiter it was
    // cancelled, and nobody hangs.
    PauseStreaming();
    std::vector<std::shared_ptr<CmdQueueEvent>> waiters;
    for (int option = 0; option < MAX_CMD_QUEUE; ++option)
    {
        waiters.push_back(std::make_shared<CmdQueueEvent>());
        AddRangeToQueue(m_target, option, Chunk(option), waiters.back(), false);
    }
    auto marker = std::make_shared<CmdQueueEvent>();
    // The loop above has left a command in queue 4, without which the marker would be refused.
    ASSERT_TRUE(RegisterListComplete(marker, 4));
    waiters.push_back(marker);
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    // Each thread holds its own reference to its event. Some may reach Wait() only after the
    // shutdown has released it, so Wait() must return at once for an event that is already
    // released.
    for (const auto& waiter : waiters)
        threads.emplace_back(
            [&released, waiter]
            {
                waiter->Wait();
                released.fetch_add(1);
            });
    StopCommandQueues();
    // A waiter that shutdown missed would make the test hang here.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(released.load(), static_cast<int>(waiters.size()));
    for (const auto& waiter : waiters)
    {
        EXPECT_TRUE(waiter->cancelled);
        EXPECT_FALSE(waiter->processed);
    }
    EXPECT_FALSE(AddRangeToQueue(m_target, 0, Chunk(0), nullptr)) << "stopped";
}

TEST_F(ThreadedStreamingQueuesTest, QueuedCommandsHoldTheirTarget)
{
    std::atomic<bool> destroyed{false};
    {
        auto target = std::make_shared<RecordingTarget>();
        target->destroyed = &destroyed;
        PauseStreaming();
        // The pause keeps the command queued past the end of this block, where the test's own
        // reference goes away and the command's is the last one.
        AddRangeToQueue(target, 0, Chunk(1), nullptr, false);
    }
    EXPECT_FALSE(destroyed.load()) << "the file's last holder closed it, the command still holds it";
    ResumeStreaming();
    WakeDownloadThreads(true);
    WaitUntil([&] { return destroyed.load(); });
}

TEST_F(ThreadedStreamingQueuesTest, ThreadsReportIdleness)
{
    // The threads have only just been started, so the test waits for the first one to report
    // itself idle before asking about progress.
    WaitUntil([] { return GetInactiveDownloadThreadIndex() == 0; });
    EXPECT_FALSE(IsPreloadInProgress());
    m_target->block = 5;
    AddRangeToQueue(m_target, 0, Chunk(5), nullptr);
    WaitUntil([&] { return m_target->gate.waiting.load() == 1; });
    // The only command has left its queue by now, so progress here means a busy thread, not a
    // filled queue.
    EXPECT_TRUE(IsPreloadInProgress());
    m_target->gate.Open();
    WaitUntil([] { return !IsPreloadInProgress(); });
}

TEST_F(ThreadedStreamingQueuesTest, AWaitingReadFetchesMergedRuns)
{
    using Span = std::pair<Quorvane::int64, Quorvane::int32>;
    constexpr int k_missing = Storage::Range::k_missing;
    constexpr int k_local = Storage::Range::k_local;
    constexpr int k_queued = Storage::Range::k_queued;
    constexpr int k_downloading = Storage::Range::k_downloading;
    // One read: the kind of each consecutive chunk, the target's chunk size, and the spans that
    // must be fetched, sorted by start.
    struct Row
    {
        const char* name;
        std::vector<int> kinds;
        Quorvane::int32 chunkSize;
        std::vector<Span> fetched;
    };
    constexpr Quorvane::int32 c = 16384;
    // Local or downloading chunks at the start of a read are left out, but a local chunk between
    // missing ones is fetched again to keep one run. Three chunks stay one command while four or
    // more are split, the first half taking the odd chunk: 5 becomes 3 + 2. Chunks are counted in
    // the target's own size, so 4 chunks of 4c become 8c + 8c.
    const Row rows[] = {
        {"six missing in a row: two halves",
         {k_missing, k_missing, k_missing, k_missing, k_missing, k_missing},
         c,
         {{0, 3 * c}, {3 * c, 3 * c}}},
        {"five missing: the first half rounds up",
         {k_missing, k_missing, k_missing, k_missing, k_missing},
         c,
         {{0, 3 * c}, {3 * c, 2 * c}}},
        {"three missing: one run", {k_missing, k_missing, k_missing}, c, {{0, 3 * c}}},
        {"missing, local, missing: one run over all three", {k_missing, k_local, k_missing}, c, {{0, 3 * c}}},
        {"local first, then queued", {k_local, k_queued, k_missing}, c, {{c, 2 * c}}},
        {"only local and downloading: nothing to wait for", {k_local, k_downloading, k_local}, c, {}},
        {"the file's own chunk size splits the run",
         {k_missing, k_missing, k_missing, k_missing},
         4 * c,
         {{0, 8 * c}, {8 * c, 8 * c}}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new target for each row, so its spans hold this row's fetches only.
        auto target = std::make_shared<RecordingTarget>();
        target->chunkSize = row.chunkSize;
        std::vector<Storage::Range> ranges;
        for (size_t i = 0; i < row.kinds.size(); ++i)
        {
            Storage::Range range = Chunk(static_cast<Quorvane::int64>(i) * row.chunkSize);
            range.chunkLength = row.chunkSize;
            range.kind = row.kinds[i];
            ranges.push_back(range);
        }
        // The result is true even for the row that queues nothing, since there is nothing to wait
        // for.
        EXPECT_TRUE(MakeLocalAndWait(target, ranges.data(), static_cast<Quorvane::int32>(ranges.size())));
        std::lock_guard<std::mutex> hold(target->mutex);
        std::vector<Span> fetched = target->spans;
        // The two halves can be fetched by different threads, so the order of recording is not
        // fixed.
        std::sort(fetched.begin(), fetched.end());
        EXPECT_EQ(fetched, row.fetched);
    }

    // A run cut off by a gap is two commands.
    Storage::Range apart[2] = {Chunk(0), Chunk(10 * 16384)};
    EXPECT_TRUE(MakeLocalAndWait(m_target, apart, 2));
    EXPECT_EQ(m_target->FetchCount(), 2u);

    // A read whose commands are cancelled by shutdown returns false.
    PauseStreaming();
    std::atomic<int> result{-1};
    std::thread reader([&] { result = MakeLocalAndWait(m_target, apart, 1) ? 1 : 0; });
    // A waiting read puts its commands into queue 0. Stopping before the command is there would
    // not test the cancelling of a queued one.
    WaitUntil([] { return GetMakeLocalQueued(0) == 1; });
    StopCommandQueues();
    reader.join();
    EXPECT_EQ(result.load(), 0);
}

TEST_F(ThreadedStreamingQueuesTest, StartMakeLocalSwitchesPreloading)
{
    PauseStreaming();
    AddRangeToQueue(m_target, 4, Chunk(4), nullptr, false);
    AddRangeToQueue(m_target, 3, Chunk(3), nullptr, false);
    AddRangeToQueue(m_target, 2, Chunk(2), nullptr, false);
    // Switching on only sets preloading running, while switching off also cancels what queues 3 to
    // 6 hold. Queue 2 is outside that range and keeps its command.
    StartMakeLocal(true, false);
    EXPECT_TRUE(IsBackgroundDownloadingRunning());
    StartMakeLocal(false, false);
    EXPECT_FALSE(IsBackgroundDownloadingRunning());
    ResumeStreaming();
    WakeDownloadThreads(true);
    WaitUntil([] { return GetMakeLocalQueued(2) + GetMakeLocalQueued(3) == 0; });
    EXPECT_EQ(m_target->Fetches(), (std::vector<Quorvane::int64>{2})) << "queues 3 to 6 were cancelled";
    EXPECT_EQ(GetMakeLocalQueued(4), 1) << "background queues wait for preloading, even to discard";
}

// Uses no fixture, so the queues are not running. Queueing is refused, but a reset still succeeds,
// and pausing and resuming must simply return.
TEST(StreamingQueuesTest, NotStarted)
{
    EXPECT_EQ(GetInactiveDownloadThreadIndex(), -1);
    EXPECT_FALSE(IsPreloadInProgress());
    EXPECT_FALSE(AddRangeToQueue(std::make_shared<RecordingTarget>(), 0, Chunk(0), nullptr));
    EXPECT_TRUE(ResetMakeLocal(0));
    PauseStreaming();
    ResumeStreaming();
}

TEST(StreamingQueuesTest, OptionsOutsideTheQueuesAreRefused)
{
    ASSERT_TRUE(StartCommandQueues());
    {
        // Catches the asserts raised by the three calls below, one for each queue number out of
        // range: one past the last queue, a negative one and 9.
        QuorvaneTest::AssertRecorder recorder;
        EXPECT_FALSE(AddRangeToQueue(std::make_shared<RecordingTarget>(), MAX_CMD_QUEUE, Chunk(0), nullptr));
        EXPECT_FALSE(RegisterListComplete(std::make_shared<CmdQueueEvent>(), -1));
        EXPECT_EQ(GetMakeLocalQueued(9), 0);
        EXPECT_EQ(recorder.Count(), 3);
    }
    StopCommandQueues();
}

bool PacingOn()
{
    return true;
}

TEST(StreamingQueuesTest, PacedBackgroundDelaysGrowTowardsTheMaximum)
{
    // The callback always answers true, which turns on pacing for queue 6.
    SetStreamingDataCallBack(nullptr, nullptr, &PacingOn);
    SetStreamingLowCmdIntervalTime(0);
    SetStreamingMaxLowCmdIntervalTime(1000, 100);
    // The step is the maximum divided by the second argument: 1000 / 100 = 10.
    EXPECT_EQ(StreamingX::GetAdditionalIntervalValue(), 10);
    std::vector<Quorvane::uint32> delays;
    for (int i = 0; i < 80; ++i)
        delays.push_back(ComputeDelayBetweenChunks(6));
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ(delays[static_cast<size_t>(i)], 10u * static_cast<unsigned>(i + 1)) << i;
    // Call 29 returns 300, a gap of exactly 700, so the next step is still 10. Call 30 returns
    // 310, a gap of 690, so call 31 adds 20 and returns 330.
    EXPECT_EQ(delays[31], 330u) << "a gap below 700 grows by 20";
    size_t settled = 0;
    while (delays[settled] < 1000)
        ++settled;
    // Steps grow as the gap shrinks, so the last one can overshoot. Five steps of 10 put the limit
    // at 1000 + 50.
    EXPECT_LT(delays[settled], 1050u) << "passes the maximum by less than five steps";
    // Once the maximum has been reached the delay no longer changes, and it is not cut back to
    // exactly 1000.
    for (size_t i = settled; i < delays.size(); ++i)
        EXPECT_EQ(delays[i], delays[settled]);
    EXPECT_EQ(GetStreamingLowCmdIntervalTime(), delays[settled]);
    // Other queues pause for the manifests' preload sleep.
    EXPECT_EQ(ComputeDelayBetweenChunks(5), GetBGPreloadSleep());
    // A lower maximum pulls the current delay down to it.
    SetStreamingMaxLowCmdIntervalTime(500, 10);
    EXPECT_EQ(GetStreamingLowCmdIntervalTime(), 500u);
    // The pacing values belong to the process, not to this test, so the maximum is set to 0 for
    // the tests that run after it.
    SetStreamingMaxLowCmdIntervalTime(0, 1);
}
} // namespace
