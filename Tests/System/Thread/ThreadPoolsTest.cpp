// Thread pools, the housekeeper and the watchdog.

#include "Quorvane/Debug.h"
#include "Quorvane/Process.h"
#include "Quorvane/Thread.h"
#include "Quorvane/ThreadPool.h"
#include "Quorvane/Time.h"
#include "Support/TestSupport.h"
#include "System/Thread/ThreadPriv.h"

#include <atomic>
#include <climits>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using QuorvaneTest::Gate;
using QuorvaneTest::WaitUntil;
using namespace Quorvane::Thread;
using Quorvane::int64;
using Quorvane::uint32;

// What a pooled function saw, and a gate it waits at.
struct Task
{
    // Opened beforehand to let the task run straight through, or later to keep its worker busy for
    // as long as a test needs.
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // The logical record of the function, while physical is the record of the worker thread
    // beneath it.
    std::atomic<ThreadRecord*> current{nullptr};
    std::atomic<ThreadRecord*> physical{nullptr};
    std::atomic<bool> sawCloseReturn{false};
    // Optional. When set, RunTask samples the flag after the gate, which shows whether ClosePool
    // had returned while the function was still running.
    std::atomic<bool>* closeReturned = nullptr;
    uint32 exitCode = 0;
};

uint32 RunTask(void* parameter)
{
    Task& task = *static_cast<Task*>(parameter);
    task.current.store(CurrentThread());
    task.physical.store(CurrentPhysicalThread());
    // Raised after both records are stored, so a test that has seen started at 1 can read them.
    task.started.fetch_add(1);
    task.gate.Pass();
    if (task.closeReturned != nullptr)
        task.sawCloseReturn.store(task.closeReturned->load());
    // Once finished counts, the test may let the task go out of scope.
    const uint32 exitCode = task.exitCode;
    task.finished.fetch_add(1);
    return exitCode;
}

using AssertCatcher = QuorvaneTest::AssertRecorder;

TEST(ThreadPoolTest, CreatePoolRefusesWhatItCannotKeep)
{
    struct Case
    {
        const char* name;
        int initial, maximum;
        int64 idleTimeout;
    };
    // Each row spoils one argument. A positive idle time-out is refused just as a negative one is;
    // the tests here that create a pool pass 0.
    const Case refused[] = {
        {"an idle time-out", 1, 2, 1000},
        {"a negative idle time-out", 1, 2, -1},
        {"negative initial workers", -1, 2, 0},
        {"a negative maximum", 1, -2, 0},
    };
    for (const Case& c : refused)
    {
        // An address no pool can have, never followed. Finding null afterwards shows that the
        // refusal itself cleared the caller's pointer.
        ThreadPoolRecord* pool = reinterpret_cast<ThreadPoolRecord*>(1);
        EXPECT_FALSE(CreatePool(&pool, c.initial, c.maximum, c.idleTimeout, Affinity{})) << c.name;
        EXPECT_EQ(pool, nullptr) << c.name;
    }
    EXPECT_FALSE(CreatePool(nullptr, 1, 1, 0, Affinity{}));
    EXPECT_TRUE(ClosePool(nullptr));
}

TEST(ThreadedThreadPoolTest, APoolAtItsMaximumRefusesUntilAWorkerIsFree)
{
    ThreadPoolRecord* pool = nullptr;
    // Both workers exist from the start and the maximum is 2, so a third function can get no new
    // one.
    ASSERT_TRUE(CreatePool(&pool, 2, 2, 0, Affinity{}));
    EXPECT_EQ(System_Thread::PoolWorkerCount(pool), 2);
    Task first, second, third;
    ThreadRecord* records[2] = {};
    ASSERT_TRUE(CreateFromPool(pool, RunTask, &first, &records[0], 0, 0));
    ASSERT_TRUE(CreateFromPool(pool, RunTask, &second, &records[1], 0, 0));
    // Both functions now stand at closed gates, so both workers are certainly busy when the third
    // call is made.
    WaitUntil([&] { return first.started.load() == 1 && second.started.load() == 1; });
    // Both run at once, each on its own worker.
    EXPECT_NE(first.physical.load(), second.physical.load());
    ThreadRecord* refused = reinterpret_cast<ThreadRecord*>(1);
    EXPECT_FALSE(CreateFromPool(pool, RunTask, &third, &refused, 0, 0));
    EXPECT_EQ(refused, nullptr);

    first.gate.Open();
    EXPECT_TRUE(WaitForever(records[0]));
    // The worker goes back to its pool right after the function returns.
    third.gate.Open();
    ThreadRecord* thirdRecord = nullptr;
    // Tried repeatedly because the wait on the first record can return a moment before its worker
    // is back in the pool, and until then the call is refused.
    WaitUntil([&] { return CreateFromPool(pool, RunTask, &third, &thirdRecord, 0, 0); });
    EXPECT_TRUE(WaitForever(thirdRecord));
    // The second function is still at its gate, so the worker that ran the first is the one that
    // can be free.
    EXPECT_EQ(third.physical.load(), first.physical.load()) << "the idle worker is reused";
    EXPECT_EQ(System_Thread::PoolWorkerCount(pool), 2);

    second.gate.Open();
    for (ThreadRecord* record : {records[0], records[1], thirdRecord})
    {
        EXPECT_TRUE(WaitForever(record));
        EXPECT_TRUE(Close(record));
    }
    EXPECT_TRUE(ClosePool(pool));
}

TEST(ThreadedThreadPoolTest, APooledThreadIsAnOrdinaryLogicalThread)
{
    ThreadPoolRecord* pool = nullptr;
    // A maximum of 0 is accepted although it is below the one initial worker, and the pool still
    // runs functions.
    ASSERT_TRUE(CreatePool(&pool, 1, 0, 0, Affinity{}));
    Task task;
    task.exitCode = 42;
    task.gate.Open();
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateFromPool(pool, RunTask, &task, &record, 0, 0));
    EXPECT_TRUE(WaitForever(record));
    EXPECT_EQ(task.finished.load(), 1);
    EXPECT_FALSE(Exists(record));
    // The exit code outlives the function and stays readable until the record is closed.
    EXPECT_EQ(GetExitCode(record), 42u);
    // Inside, the current thread is the logical record, not the worker's.
    EXPECT_EQ(task.current.load(), record);
    EXPECT_NE(task.physical.load(), record);
    EXPECT_STREQ(GetDebugName(task.physical.load()), "Quorvane Thread Pool Worker");
    // The call takes no name, and the worker's name must not leak into the logical record.
    EXPECT_STREQ(GetDebugName(record), "");
    // A second wait returns at once; resuming or killing an ended pooled
    // function does nothing.
    EXPECT_TRUE(WaitForever(record));
    EXPECT_TRUE(Resume(record));
    EXPECT_FALSE(Kill(record));
    EXPECT_TRUE(ClosePool(pool));
    // Still safe with the worker gone.
    EXPECT_TRUE(WaitForever(record));
    EXPECT_TRUE(Resume(record));
    // The record belongs to the caller, not the pool, so it is closed separately and may be closed
    // after it.
    EXPECT_TRUE(Close(record));
}

TEST(ThreadedThreadPoolTest, ASuspendedFunctionWaitsForResume)
{
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(&pool, 1, 1, 0, Affinity{}));
    Task task;
    task.gate.Open();
    ThreadRecord* record = nullptr;
    // The function is given its worker at once but does not start. The open gate therefore plays
    // no part in started staying at 0.
    ASSERT_TRUE(CreateFromPool(pool, RunTask, &task, &record, k_CreateSuspended, 0));
    EXPECT_TRUE(Exists(record));
    EXPECT_EQ(record->state.load(), 0);
    EXPECT_EQ(task.started.load(), 0);
    // The suspended function holds the only worker.
    Task other;
    EXPECT_FALSE(CreateFromPool(pool, RunTask, &other, 0, 0));
    EXPECT_TRUE(Resume(record));
    EXPECT_TRUE(WaitForever(record));
    EXPECT_EQ(task.finished.load(), 1);
    EXPECT_TRUE(Close(record));
    EXPECT_TRUE(ClosePool(pool));
}

TEST(ThreadedThreadPoolTest, AWaiterIsNotHeldUpByTheWorkersNextFunction)
{
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(&pool, 1, 1, 0, Affinity{}));
    Task first;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateFromPool(pool, RunTask, &first, &record, 0, 0));
    WaitUntil([&] { return first.started.load() == 1; });
    std::atomic<bool> waited{false};
    // Started while the function is still at its gate, so that the wait can already be under way
    // when the worker changes functions. If the thread is scheduled late, it must return just the
    // same.
    std::thread waiter(
        [&]
        {
            WaitForever(record);
            waited.store(true);
        });
    first.gate.Open();
    // The same worker takes a function that stays suspended: the waiter for
    // the first one must return all the same.
    Task next;
    next.gate.Open();
    ThreadRecord* nextRecord = nullptr;
    WaitUntil([&] { return CreateFromPool(pool, RunTask, &next, &nextRecord, k_CreateSuspended, 0); });
    // A waiter tied to the worker instead of to the function would stay here, as the next function
    // has not been resumed. Such a failure shows as a hang, not as a failed check.
    waiter.join();
    EXPECT_TRUE(waited.load());
    // Still 0, so the waiter came back while the worker's next function was suspended.
    EXPECT_EQ(next.started.load(), 0);
    Resume(nextRecord);
    EXPECT_TRUE(WaitForever(nextRecord));
    Close(nextRecord);
    Close(record);
    EXPECT_TRUE(ClosePool(pool));
}

TEST(ThreadedThreadPoolTest, ClosingWaitsForRunningFunctionsAndDropsSuspendedOnes)
{
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(&pool, 0, 2, 0, Affinity{}));
    EXPECT_EQ(System_Thread::PoolWorkerCount(pool), 0);
    std::atomic<bool> closeReturned{false};
    Task running, suspended;
    running.closeReturned = &closeReturned;
    // Open, so that if the function were started by mistake it would run through and show in
    // started, instead of blocking the close.
    suspended.gate.Open();
    ThreadRecord* runningRecord = nullptr;
    ThreadRecord* suspendedRecord = nullptr;
    // A pool made without workers is open and makes them on demand.
    ASSERT_TRUE(CreateFromPool(pool, RunTask, &running, &runningRecord, 0, 0));
    ASSERT_TRUE(CreateFromPool(pool, RunTask, &suspended, &suspendedRecord, k_CreateSuspended, 0));
    EXPECT_EQ(System_Thread::PoolWorkerCount(pool), 2);
    WaitUntil([&] { return running.started.load() == 1; });

    // ClosePool blocks until the running function returns, and this thread has to open that
    // function's gate, so the close needs a thread of its own.
    std::thread closer(
        [&]
        {
            ClosePool(pool);
            closeReturned.store(true);
        });
    // Once the pool is closing, no worker is handed out and the running
    // function is still on its way.
    WaitUntil([&] { return System_Thread::PoolWorkerCount(pool) == 0; });
    running.gate.Open();
    closer.join();
    EXPECT_EQ(running.finished.load(), 1);
    EXPECT_FALSE(running.sawCloseReturn.load()) << "ClosePool returned before the function had finished";
    // The suspended function never ran; its record has ended.
    EXPECT_EQ(suspended.started.load(), 0);
    EXPECT_FALSE(Exists(suspendedRecord));
    EXPECT_TRUE(WaitForever(suspendedRecord));
    // Resuming a dropped function reports success but starts nothing, as the next check shows.
    EXPECT_TRUE(Resume(suspendedRecord));
    EXPECT_EQ(suspended.started.load(), 0);
    Close(runningRecord);
    Close(suspendedRecord);
}

// Turns the result of ClosePool into the exit code, so 0 means that the close was refused.
uint32 ClosesItsOwnPool(void* parameter)
{
    return ClosePool(static_cast<ThreadPoolRecord*>(parameter)) ? 1 : 0;
}

TEST(ThreadedThreadPoolTest, AFunctionCannotCloseItsOwnPool)
{
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(&pool, 1, 1, 0, Affinity{}));
    // Made before the function starts, so that the assertion raised on the worker is recorded.
    AssertCatcher asserts;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateFromPool(pool, ClosesItsOwnPool, pool, &record, 0, 0));
    EXPECT_TRUE(WaitForever(record));
    EXPECT_EQ(GetExitCode(record), 0u);
    EXPECT_EQ(asserts.CountOf("!\"a pool cannot be closed from one of its own tasks\""), 1);
    Close(record);
    // The refused attempt leaves the pool intact: closed from outside, it goes down as usual.
    EXPECT_TRUE(ClosePool(pool));
}

TEST(ThreadedThreadPoolTest, TheDefaultAffinityReachesWorkersAndNewFunctions)
{
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(&pool, 1, 1, 0, Affinity{{1, 0}}));
    // Set after the worker was made with {1, 0}, so finding 6 on the worker shows that the new
    // default reaches workers that already exist. The two words differ, so a swap would show as
    // well.
    SetPoolDefaultAffinity(pool, Affinity{{6, 9}});
    Task task;
    task.gate.Open();
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateFromPool(pool, RunTask, &task, &record, 0, 0));
    EXPECT_TRUE(WaitForever(record));
    EXPECT_EQ(record->affinity.m_mask[0], 6u);
    EXPECT_EQ(record->affinity.m_mask[1], 9u);
    EXPECT_EQ(task.physical.load()->affinity.m_mask[0], 6u);
    Close(record);
    EXPECT_TRUE(ClosePool(pool));
}

TEST(ThreadedThreadPoolTest, TheSystemPoolServesCallsWithoutAPool)
{
    Task task;
    task.gate.Open();
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateFromPool(RunTask, &task, &record, 0, 0));
    EXPECT_TRUE(WaitForever(record));
    EXPECT_EQ(task.current.load(), record);
    Close(record);
    // Closed, it is made again on the next call.
    System_Thread::CloseSystemThreadPool();
    Task again;
    again.gate.Open();
    ASSERT_TRUE(CreateFromPool(RunTask, &again, 0, 0));
    // This call hands back no record to wait on, so the task's own counter has to tell when it is
    // done. The task must not go out of scope before that.
    WaitUntil([&] { return again.finished.load() == 1; });
    EXPECT_NE(again.physical.load(), nullptr);
    // Asking for the system pool while it exists counts as success.
    EXPECT_TRUE(System_Thread::CreateSystemThreadPool());
}

TEST(ThreadedThreadPoolTest, ManyCallersShareAPool)
{
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(&pool, 2, 4, 0, Affinity{}));
    std::atomic<int> runs{0};
    // Without captures it converts to a thread function, so the counter has to come in through the
    // parameter.
    auto count = [](void* parameter) -> uint32
    {
        static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
        return 0;
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back(
            [&]
            {
                for (int j = 0; j < 50; ++j)
                {
                    ThreadRecord* record = nullptr;
                    // Even with four callers and up to four workers a call can be refused, because
                    // a worker may still be on its way back when its waiter moves on. Sleeping for
                    // 0 lets it finish.
                    while (!CreateFromPool(pool, count, &runs, &record, 0, 0))
                        Quorvane::Process::Sleep(0);
                    WaitForever(record);
                    Close(record);
                }
            });
    for (std::thread& caller : callers)
        caller.join();
    // Four callers with 50 runs each make 200. Refused attempts run nothing and add nothing.
    EXPECT_EQ(runs.load(), 200);
    EXPECT_LE(System_Thread::PoolWorkerCount(pool), 4);
    EXPECT_TRUE(ClosePool(pool));
}

// ---------------------------------------------------------------------------
// Housekeeper

TEST(HousekeeperTest, SleepsUntilTheNextDueTimeAtMost100Milliseconds)
{
    const int64 now = 1000000000000;
    struct Case
    {
        const char* name;
        int64 due;
        uint32 expected;
    };
    // Times are in nanoseconds. Half a millisecond is rounded up to 1, as 0 would make the
    // housekeeper spin until the item was due. The case past 2^32 catches a difference cut to 32
    // bits: that would leave 5000000 and give 5 instead of 100.
    const Case cases[] = {
        {"nothing due later", 0, 100},
        {"due in the past", now - 1, 100},
        {"due now", now, 100},
        {"due in 5 ms", now + 5000000, 5},
        {"due in half a millisecond", now + 500000, 1},
        {"due in 100 ms", now + 100000000, 100},
        {"due in a second", now + 1000000000, 100},
        {"due just over 2^32 ns ahead", now + (int64{1} << 32) + 5000000, 100},
        {"due at the end of time", LLONG_MAX, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(System_Thread::HousekeeperSleepMilliseconds(now, c.due), c.expected) << c.name;
}

struct Chore
{
    // Held by DoChore on the housekeeper's thread and by the test when it reads the times.
    std::mutex mutex;
    std::vector<int64> callTimes;
    // Entry i is what call i returned. The last call adds none, so three calls leave two entries.
    std::vector<int64> dueTimes;
    int64 interval = 0; // 0: keep the due time
    int calls = 3;
    std::atomic<int> done{0};
};

int64 DoChore(void* parameter)
{
    Chore& chore = *static_cast<Chore*>(parameter);
    std::lock_guard<std::mutex> hold(chore.mutex);
    const int64 now = Quorvane::Time::GetTimestamp();
    chore.callTimes.push_back(now);
    // The list already holds the present call, so with calls at 3 the third one is the last.
    if (static_cast<int>(chore.callTimes.size()) >= chore.calls)
    {
        // Set with the mutex still held, so a test that sees it and then locks also waits for this
        // call to finish.
        chore.done.store(1);
        return LLONG_MAX; // never due again
    }
    // Returning 0 leaves the due time as it was. That time has passed already, so the item runs
    // again on the next pass.
    if (chore.interval == 0)
        return 0;
    chore.dueTimes.push_back(now + chore.interval);
    return chore.dueTimes.back();
}

TEST(ThreadedHousekeeperTest, ItemsRunWhenDueAndNeverBefore)
{
    // Items live as long as the process: these are never freed.
    Chore* repeating = new Chore;
    repeating->interval = 30000000; // 30 ms
    Chore* keeping = new Chore;
    Chore* later = new Chore;
    later->calls = 1;
    // Read before the item is added, so the first call can be held to this exact time, 50 ms
    // ahead.
    const int64 laterDue = Quorvane::Time::GetTimestamp() + 50000000;
    AddHousekeeperItem(DoChore, repeating);
    AddHousekeeperItem(DoChore, keeping);
    // Unlike the two calls above, this one names the first due time.
    System_Thread::AddHousekeeperItem(DoChore, later, laterDue);
    WaitUntil([&] { return repeating->done.load() && keeping->done.load() && later->done.load(); });

    std::lock_guard<std::mutex> hold(repeating->mutex);
    // The loop below indexes both lists, so a wrong number of calls has to end the test here.
    ASSERT_EQ(repeating->callTimes.size(), 3u);
    // Each call came no earlier than the due time the previous one set.
    for (size_t i = 1; i < repeating->callTimes.size(); ++i)
        EXPECT_GE(repeating->callTimes[i], repeating->dueTimes[i - 1]);
    // One that keeps its due time runs again on following passes.
    std::lock_guard<std::mutex> holdKeeping(keeping->mutex);
    EXPECT_EQ(keeping->callTimes.size(), 3u);
    std::lock_guard<std::mutex> holdLater(later->mutex);
    ASSERT_EQ(later->callTimes.size(), 1u);
    EXPECT_GE(later->callTimes[0], laterDue);
}

// ---------------------------------------------------------------------------
// Watchdog

std::atomic<ThreadRecord*> s_watched{nullptr};
std::atomic<int> s_reports{0};
// Catches reports about a thread no test meant to watch.
std::atomic<int> s_otherReports{0};

// Also runs on the watchdog's own thread, which is why the counters and s_watched are atomic.
void CountReport(ThreadRecord* record)
{
    if (record == s_watched.load())
        s_reports.fetch_add(1);
    else
        s_otherReports.fetch_add(1);
}

TEST(ThreadedWatchdogTest, ASilentThreadIsReportedOnEveryCheckPastItsThreshold)
{
    // A record with no thread behind it: nothing pings it, so the test alone decides its times.
    ThreadRecord* record = System_Thread::NewRecord(nullptr, nullptr, "watched", 1, 1);
    ASSERT_NE(record, nullptr);
    const int64 second = 1000000000;
    record->lastPing.store(5 * second);
    record->watchdogThreshold.store(second);
    s_watched.store(record);
    s_reports.store(0);
    SetWatchdogTriggeredCallback(CountReport);
    struct Check
    {
        int64 now;
        int reports;
    };
    // The last ping is at 5 s and the threshold is 1 s. One nanosecond short of 6 s is still
    // silent, and exactly 6 s reports, so the limit itself counts. The checks at 6.25 s and 60 s
    // add one report each: a report does not restart the clock, and a long silence is not counted
    // several times over.
    for (const Check& check : {Check{5 * second, 0}, Check{6 * second - 1, 0}, Check{6 * second, 1},
                               Check{6 * second + second / 4, 2}, Check{60 * second, 3}})
    {
        System_Thread::CheckThreadDeadlock(record, check.now);
        EXPECT_EQ(s_reports.load(), check.reports) << check.now;
    }
    // Without a callback the report is an assertion.
    SetWatchdogTriggeredCallback(nullptr);
    {
        AssertCatcher asserts;
        System_Thread::CheckThreadDeadlock(record, 60 * second);
        EXPECT_EQ(asserts.CountOf("!\"deadlocked!\""), 1);
        // A thread with threshold 0 is not watched.
        record->watchdogThreshold.store(0);
        // By time alone this would be long overdue; the count stays at 1 because the threshold is
        // 0.
        System_Thread::CheckThreadDeadlock(record, 600 * second);
        EXPECT_EQ(asserts.CountOf("!\"deadlocked!\""), 1);
    }
    // Cleared before the close, so that a later record at the same address is not taken for this
    // one.
    s_watched.store(nullptr);
    Close(record);
}

TEST(ThreadedWatchdogTest, TheWatchdogThreadReportsAThreadThatStopsPinging)
{
    s_reports.store(0);
    s_otherReports.store(0);
    SetWatchdogTriggeredCallback(CountReport);
    Gate gate;
    // Pings once and then falls silent at the gate, so its last ping grows older until the test
    // lets it go.
    auto silent = [](void* parameter) -> uint32
    {
        PingThread(nullptr);
        static_cast<Gate*>(parameter)->Pass();
        return 0;
    };
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(silent, &gate, &record, "silent", 0, 0));
    // Stored before the threshold is set, because a report may come right after that and would
    // otherwise land in s_otherReports.
    s_watched.store(record);
    SetWatchdogThreshold(record, 1000000); // 1 ms
    // The new thread may not have reached its own ping yet, so this relies on setting the
    // threshold to start the clock as well.
    EXPECT_NE(record->lastPing.load(), 0);
    // Two reports, not one, show that the watchdog comes back to a thread that stays silent.
    WaitUntil([] { return s_reports.load() >= 2; });
    // Switched off while the thread is still alive, before its record is waited for and closed.
    SetWatchdogThreshold(record, 0);
    gate.Open();
    EXPECT_TRUE(WaitForever(record));
    EXPECT_EQ(s_otherReports.load(), 0);
    // The watchdog runs on; with no thread watched it reports nothing.
    s_watched.store(nullptr);
    Close(record);
    SetWatchdogTriggeredCallback(nullptr);
}

TEST(ThreadedWatchdogTest, PingingTheCallingThreadUsesItsLogicalRecord)
{
    ThreadPoolRecord* pool = nullptr;
    ASSERT_TRUE(CreatePool(&pool, 1, 1, 0, Affinity{}));
    auto ping = [](void*) -> uint32
    {
        PingThread(nullptr);
        return 0;
    };
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(CreateFromPool(pool, ping, nullptr, &record, 0, 0));
    EXPECT_TRUE(WaitForever(record));
    // A ping that went to the worker's record would not show here.
    EXPECT_GT(record->lastPing.load(), 0);
    Close(record);
    EXPECT_TRUE(ClosePool(pool));
}
} // namespace
