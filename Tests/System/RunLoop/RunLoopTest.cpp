// The core run loop: order of posted calls and passes, the waiting form,
// timers, descriptor watches, quitting, and posting from other threads.

#include "Quorvane/RunLoop.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace Quorvane::RunLoop;

// Runs passes until done() holds; a pass that waits without limit would hang
// a broken test, so each waits at most a second and the whole at most 30.
template <class Done> bool PumpUntil(Loop& loop, Done done)
{
    // The condition is tested before each pass, so one that already holds runs nothing. Running
    // out of rounds gives false, which the caller's EXPECT_TRUE reports.
    for (int i = 0; i < 30000 && !done(); ++i)
        loop.RunOnce(1000);
    return done();
}

// Owns both ends of a pipe and closes whichever is still open when it goes out of scope. In these
// tests the loop is declared first, so the pipe closes before the loop is destroyed.
class Pipe
{
public:
    // Non-blocking mode is what lets Drain finish: reading an empty pipe whose write end is open
    // then fails at once instead of waiting.
    Pipe() { EXPECT_EQ(pipe2(m_fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe()
    {
        CloseRead();
        CloseWrite();
    }
    int Read() const { return m_fds[0]; }
    int Write() const { return m_fds[1]; }
    void Put(char c) { ASSERT_EQ(write(m_fds[1], &c, 1), 1); }
    void Drain()
    {
        char buffer[64];
        // Ends on 0, when the other end is closed, as well as on -1, when no data is left.
        while (read(m_fds[0], buffer, sizeof(buffer)) > 0)
        {
        }
    }
    void CloseWrite()
    {
        if (m_fds[1] >= 0)
            close(m_fds[1]);
        // The mark keeps the destructor from closing the number again, which by then may belong to
        // another descriptor.
        m_fds[1] = -1;
    }
    void CloseRead()
    {
        if (m_fds[0] >= 0)
            close(m_fds[0]);
        m_fds[0] = -1;
    }

private:
    int m_fds[2] = {-1, -1};
};

TEST(RunLoopTest, PostedCallsRunInOrderOnePassAtATime)
{
    Loop loop;
    std::string trace;
    loop.Post([&] { trace += "a"; });
    loop.Post(
        [&]
        {
            trace += "b";
            // Posted during the pass: waits for the next one.
            loop.Post([&] { trace += "d"; });
        });
    loop.Post([&] { trace += "c"; });

    // RunOnce(0) does not wait, and its result tells whether anything ran. The first pass takes a,
    // b and c; d was queued while b ran and is left for the second, so calls that post more calls
    // cannot keep one pass going forever.
    EXPECT_TRUE(loop.RunOnce(0));
    EXPECT_EQ(trace, "abc");
    EXPECT_TRUE(loop.RunOnce(0));
    EXPECT_EQ(trace, "abcd");
    EXPECT_FALSE(loop.RunOnce(0)) << "nothing left to run";
}

TEST(RunLoopTest, PostAndWaitOnTheLoopThreadRunsAtOnceAheadOfTheQueue)
{
    Loop loop;
    std::string trace;
    loop.Post([&] { trace += "queued "; });
    // The caller is the loop thread itself. Queueing the call and waiting would block the one
    // thread able to run it, so it runs directly and overtakes what is queued.
    EXPECT_TRUE(loop.PostAndWait([&] { trace += "waited "; }));
    EXPECT_EQ(trace, "waited ");
    loop.RunOnce(0);
    EXPECT_EQ(trace, "waited queued ");
}

TEST(RunLoopTest, DueTimersRunInTheOrderOfTheirDueTimes)
{
    Loop loop;
    std::string trace;
    // Added as 5, 1, 3 and expected as 1, 3, 5, so the due time decides and not the order of
    // adding.
    loop.AddTimer(5, [&] { trace += "5 "; });
    loop.AddTimer(1, [&] { trace += "1 "; });
    loop.AddTimer(3, [&] { trace += "3 "; });
    const TimerID far = loop.AddTimer(60000, [&] { trace += "far "; });
    usleep(20000); // all but the far one are due now
    EXPECT_TRUE(loop.RunOnce(0));
    EXPECT_EQ(trace, "1 3 5 ");
    EXPECT_FALSE(loop.RunOnce(0)) << "a timer a minute away is not due";
    // Cancelling succeeds once; the second try finds no such timer and returns false.
    EXPECT_TRUE(loop.CancelTimer(far));
    EXPECT_FALSE(loop.CancelTimer(far));
}

TEST(RunLoopTest, WaitingPassEndsWhenTheFirstTimerIsDue)
{
    Loop loop;
    bool fired = false;
    loop.AddTimer(1, [&] { fired = true; });
    // Without a limit the pass may only end through the timer.
    EXPECT_TRUE(loop.RunOnce(-1));
    EXPECT_TRUE(fired);
}

TEST(RunLoopTest, CancelledTimersNeverRunAlsoLaterInTheSamePass)
{
    Loop loop;
    std::string trace;
    // Captured by reference because the first timer's callback is made before the second timer has
    // an id. The id is filled in before a pass can run.
    TimerID second = 0;
    loop.AddTimer(0,
                  [&]
                  {
                      trace += "first ";
                      EXPECT_TRUE(loop.CancelTimer(second));
                  });
    second = loop.AddTimer(0, [&] { trace += "second "; });
    const TimerID third = loop.AddTimer(0, [&] { trace += "third "; });
    EXPECT_TRUE(loop.CancelTimer(third));
    // Makes both remaining timers due together, so the second is cancelled by a callback of the
    // very pass that would have run it.
    usleep(2000);
    loop.RunOnce(0);
    // A further pass would reveal a cancelled timer that was merely put off.
    loop.RunOnce(0);
    EXPECT_EQ(trace, "first ");
    EXPECT_FALSE(loop.CancelTimer(0)) << "0 is never a timer";
}

TEST(RunLoopTest, RepeatingTimerRunsUntilItCancelsItself)
{
    Loop loop;
    int runs = 0;
    TimerID timer = 0;
    timer = loop.AddTimer(
        1,
        [&]
        {
            // Cancels the timer from inside its own callback, so the loop must cope with losing a
            // timer while it is running it.
            if (++runs == 3)
                loop.CancelTimer(timer);
        },
        true);
    EXPECT_TRUE(PumpUntil(loop, [&] { return runs == 3; }));
    // Several periods of the 1 ms timer go by, so one that had survived its cancelling would be
    // due in the next pass.
    usleep(5000);
    loop.RunOnce(0);
    EXPECT_EQ(runs, 3);
}

TEST(RunLoopTest, WatchesAreLevelTriggeredUntilDrainedOrRemoved)
{
    Loop loop;
    Pipe pipe;
    std::vector<unsigned> seen;
    // The watch is called in each pass while unread data remains; the callback reads nothing, so
    // one byte is enough for two calls.
    const WatchID watch = loop.AddWatch(pipe.Read(), k_Readable,
                                        [&](int fd, unsigned events)
                                        {
                                            EXPECT_EQ(fd, pipe.Read());
                                            seen.push_back(events);
                                        });
    EXPECT_FALSE(loop.RunOnce(0)) << "an empty pipe is not readable";

    pipe.Put('x');
    EXPECT_TRUE(loop.RunOnce(0));
    EXPECT_TRUE(loop.RunOnce(0)) << "still readable: called again";
    EXPECT_EQ(seen, (std::vector<unsigned>{k_Readable, k_Readable}));

    pipe.Drain();
    EXPECT_FALSE(loop.RunOnce(0));

    // An empty event mask silences the watch but keeps it registered, which is why RemoveWatch
    // still succeeds afterwards.
    EXPECT_TRUE(loop.ChangeWatch(watch, 0));
    // This byte stays in the pipe, so a pass after the removal would call the watch if it were
    // still there.
    pipe.Put('y');
    EXPECT_FALSE(loop.RunOnce(0)) << "a watch that asks for nothing is not called for data";

    EXPECT_TRUE(loop.RemoveWatch(watch));
    EXPECT_FALSE(loop.RemoveWatch(watch));
    EXPECT_FALSE(loop.ChangeWatch(watch, k_Readable));
    EXPECT_FALSE(loop.RunOnce(0));
    EXPECT_EQ(seen.size(), 2u);
}

TEST(RunLoopTest, WatchReportsWritableAndHangUp)
{
    Loop loop;
    Pipe pipe;
    unsigned writeEvents = 0;
    unsigned readEvents = 0;
    const WatchID writer =
        loop.AddWatch(pipe.Write(), k_Writable, [&](int, unsigned events) { writeEvents |= events; });
    // An empty pipe has room, so its write end is ready at once and a pass without waiting is
    // enough.
    loop.RunOnce(0);
    EXPECT_EQ(writeEvents, unsigned(k_Writable));
    // Removed before the descriptor is closed below, so the loop does not go on watching a number
    // that is no longer open.
    loop.RemoveWatch(writer);

    loop.AddWatch(pipe.Read(), k_Readable, [&](int, unsigned events) { readEvents |= events; });
    pipe.CloseWrite();
    loop.RunOnce(0);
    // Tests the one bit, because other events may be reported together with the hang-up.
    EXPECT_TRUE(readEvents & k_HangUp) << readEvents;
}

TEST(RunLoopTest, WatchRemovedByAnEarlierCallOfThePassIsNotCalled)
{
    Loop loop;
    Pipe first;
    Pipe second;
    first.Put('1');
    second.Put('2');
    int calls = 0;
    // Both ids are captured by reference, since the first callback is made before b is known. Both
    // pipes hold data, so both watches are ready in the same pass, and the one called first must
    // stop the other.
    WatchID a = 0;
    WatchID b = 0;
    // Whichever of the two runs first removes the other.
    a = loop.AddWatch(first.Read(), k_Readable,
                      [&](int, unsigned)
                      {
                          ++calls;
                          loop.RemoveWatch(b);
                          loop.RemoveWatch(a);
                      });
    b = loop.AddWatch(second.Read(), k_Readable,
                      [&](int, unsigned)
                      {
                          ++calls;
                          loop.RemoveWatch(a);
                          loop.RemoveWatch(b);
                      });
    loop.RunOnce(0);
    EXPECT_EQ(calls, 1);
}

TEST(RunLoopTest, QuitEndsRunAfterThePass)
{
    Loop loop;
    std::string trace;
    loop.Post(
        [&]
        {
            trace += "quit ";
            // Quit lets the current pass finish: the call queued behind it still runs before Run
            // returns.
            loop.Quit();
        });
    loop.Post([&] { trace += "same-pass "; });
    loop.Run();
    EXPECT_EQ(trace, "quit same-pass ");

    // The quit was used up: a later Run runs again until the next Quit.
    loop.Post([&] { loop.Quit(); });
    loop.Run();
}

TEST(RunLoopTest, DestroyingTheLoopDropsQueuedCallsUnrun)
{
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        Loop loop;
        loop.Post([token, &ran] { ran = true; });
        loop.AddTimer(0, [token, &ran] { ran = true; });
        // The local pointer and the copies held by the queued call and the timer make 3. Leaving
        // the scope must bring this back to 1, so captured objects are released even though their
        // calls never ran.
        EXPECT_EQ(token.use_count(), 3);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1) << "the dropped calls were destroyed";
}

TEST(RunLoopTest, MainLoopBelongsToTheMainThread)
{
    // Relies on gtest running the test bodies on the main thread.
    EXPECT_TRUE(MainLoop().IsLoopThread());
    EXPECT_EQ(&MainLoop(), &MainLoop());
}

// ---------------------------------------------------------------------------
// With other threads

TEST(ThreadedRunLoopTest, PostsFromManyThreadsRunOnTheLoopThreadInEachThreadsOrder)
{
    Loop loop;
    constexpr int k_threads = 4;
    constexpr int k_posts = 2000;
    // Starts at -1 so that the first post, i = 0, satisfies last[t] == i - 1. The posted calls
    // touch this array on the loop thread alone, so it needs no lock.
    std::vector<int> last(k_threads, -1);
    std::atomic<int> total{0};
    bool inOrder = true;
    bool onLoopThread = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
    {
        // t is captured by value, as is i in the posted call; by reference, they would have
        // changed or gone by the time the call runs.
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < k_posts; ++i)
                {
                    loop.Post(
                        [&, t, i]
                        {
                            inOrder = inOrder && last[t] == i - 1;
                            onLoopThread = onLoopThread && loop.IsLoopThread();
                            last[t] = i;
                            total.fetch_add(1);
                        });
                }
            });
    }
    // Pumps while the threads are still posting, until all 4 * 2000 = 8000 calls have run. Joining
    // comes next, before the loop that the threads use is destroyed.
    EXPECT_TRUE(PumpUntil(loop, [&] { return total.load() == k_threads * k_posts; }));
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(onLoopThread);
}

TEST(ThreadedRunLoopTest, PostAndWaitFromAnotherThreadReturnsAfterTheLoopRanIt)
{
    Loop loop;
    std::string trace; // written on the loop thread only
    std::atomic<bool> returned{false};
    std::atomic<bool> ran{false};
    std::thread worker(
        [&]
        {
            EXPECT_FALSE(loop.IsLoopThread());
            loop.Post([&] { trace += "posted "; });
            // From another thread the call takes its place in the queue, behind the one posted
            // above, and the worker blocks until the loop has run it.
            EXPECT_TRUE(loop.PostAndWait(
                [&]
                {
                    trace += "waited ";
                    ran = true;
                }));
            // The call has run when PostAndWait returns.
            EXPECT_TRUE(ran.load());
            returned = true;
        });
    // Must come before the join: the worker is blocked until this thread runs the loop, so joining
    // first would hang. Setting the flag wakes nothing, so a pass already waiting may last its
    // full second.
    EXPECT_TRUE(PumpUntil(loop, [&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(trace, "posted waited ");
}

TEST(ThreadedRunLoopTest, PostAndTimerFromAnotherThreadWakeAWaitingLoop)
{
    Loop loop;
    std::atomic<int> step{0};
    std::thread worker(
        [&]
        {
            loop.Post([&] { step = 1; });
            // Holds the timer back until the posted call has run, so the two wake-ups are tested
            // one after the other.
            while (step.load() != 1)
                std::this_thread::yield();
            loop.AddTimer(0, [&] { step = 2; });
        });
    // Each pass waits without limit: only the other thread's wake-up ends it.
    while (step.load() != 1)
        loop.RunOnce(-1);
    while (step.load() != 2)
        loop.RunOnce(-1);
    worker.join();
}

TEST(ThreadedRunLoopTest, QuitFromAnotherThreadEndsRun)
{
    Loop loop;
    std::atomic<bool> running{false};
    loop.Post([&] { running = true; });
    std::thread worker(
        [&]
        {
            // Quit is held back until Run has made its first call, so it arrives while the loop is
            // running and must reach it from outside.
            while (!running.load())
                std::this_thread::yield();
            loop.Quit();
        });
    loop.Run();
    worker.join();
    EXPECT_TRUE(running.load());
}

TEST(ThreadedRunLoopTest, MainLoopIsNotTheLoopOfOtherThreads)
{
    // Starts as true, so the check fails unless the worker really stored false. The join makes its
    // write visible here without an atomic.
    bool onMain = true;
    std::thread worker([&] { onMain = MainLoop().IsLoopThread(); });
    worker.join();
    EXPECT_FALSE(onMain);
}
} // namespace
