// A worker pool on its own: queueing, collecting, its counts, and aborting
// with jobs finished or still running.

#include "Packages/Util/Jobs/JobsPriv.h"
#include "Packages/Util/Jobs/JobsTestSupport.h"

#include <gtest/gtest.h>
#include <thread>

namespace
{
using namespace JobsTest;

constexpr int32 k_Class = JobClass("test");

TEST(ThreadedWorkerPoolTest, AbortForgetsFinishedJobsEntirely)
{
    Census census;
    {
        WorkerPool pool(1);
        RefPtr<TestJob> job(new TestJob(census, 0, k_Class));
        ASSERT_TRUE(pool.QueueJob(job.get()));
        EXPECT_EQ(pool.GetPendingJobCount(), 1);
        EXPECT_TRUE(pool.Pump());
        EXPECT_EQ(pool.GetPendingJobCount(), 0);
        WaitUntil([&] { return pool.GetNumCompletedJobs() == 1; });
        EXPECT_EQ(pool.GetNumRunningJobs(), 0);
        job.reset();
        pool.Abort();
        // The dropped job is no longer counted anywhere: the pool is idle.
        EXPECT_EQ(pool.GetNumCompletedJobs(), 0);
        EXPECT_EQ(pool.GetNumRunningJobs(), 0);
        EXPECT_FALSE(pool.Pump());
        EXPECT_EQ(census.liveJobs.load(), 0);
    }
    EXPECT_EQ(census.liveData.load(), 0);
}

TEST(ThreadedWorkerPoolTest, AnAbortedPoolStartsNothingUntilRestarted)
{
    Census census;
    Gate gate;
    WorkerPool pool(1);
    RefPtr<TestJob> running(new TestJob(census, 0, k_Class, {.gate = &gate}));
    RefPtr<TestJob> queued(new TestJob(census, 0, k_Class));
    ASSERT_TRUE(pool.QueueJob(running.get()));
    ASSERT_TRUE(pool.QueueJob(queued.get()));
    pool.Pump();
    WaitUntil([&] { return gate.waiting.load() == 1; });
    pool.Abort();
    EXPECT_TRUE(pool.IsAborted());
    EXPECT_EQ(pool.GetPendingJobCount(), 0);
    EXPECT_EQ(queued->GetRefCount(), 1) << "the pool let go of the queued job";
    {
        AssertRecorder asserts;
        EXPECT_FALSE(pool.QueueJob(queued.get()));
        EXPECT_TRUE(asserts.Saw("!m_pImpl->m_PoolAborted"));
        EXPECT_FALSE(pool.RunJob(queued.get()));
    }
    // The running job finishes and is dropped, not handed out.
    gate.Open();
    WaitUntil([&] { return pool.GetNumCompletedJobs() == 1; });
    EXPECT_FALSE(pool.GetCompletedJob());
    EXPECT_EQ(running->GetRefCount(), 1);
    EXPECT_FALSE(pool.Pump());
    EXPECT_EQ(queued->Executed(), 0);

    pool.Restart();
    EXPECT_FALSE(pool.IsAborted());
    ASSERT_TRUE(pool.QueueJob(queued.get()));
    // The pool's one thread may still be on its way back from the first job.
    WaitUntil(
        [&]
        {
            pool.Pump();
            return pool.GetNumCompletedJobs() == 1;
        });
    RefPtr<Job> done = pool.GetCompletedJob();
    EXPECT_EQ(done.get(), queued.get());
    EXPECT_EQ(queued->Executed(), 1);
    EXPECT_FALSE(pool.Pump());
}

TEST(ThreadedWorkerPoolTest, AJobCarryingAFailureCompletesWithoutRunning)
{
    Census census;
    WorkerPool pool(1);
    RefPtr<TestJob> failed(new TestJob(census, 0, k_Class, {.fail = true}));
    RefPtr<TestJob> job(new TestJob(census, 1, k_Class));
    failed->ConnectTo(job.get(), 0);
    failed->MonitoredExecute();
    failed->ForwardOutput();
    ASSERT_TRUE(job->IsReady());
    ASSERT_TRUE(pool.QueueJob(job.get()));
    // Straight to the finished jobs, without a thread.
    EXPECT_EQ(pool.GetPendingJobCount(), 0);
    EXPECT_EQ(pool.GetNumCompletedJobs(), 1);
    EXPECT_EQ(pool.GetNumRunningJobs(), 0);
    EXPECT_TRUE(pool.Pump());
    RefPtr<Job> done = pool.GetCompletedJob();
    EXPECT_EQ(done.get(), job.get());
    EXPECT_TRUE(job->DidFail());
    EXPECT_EQ(job->Executed(), 0);
    EXPECT_FALSE(pool.Pump());
}

// A pool thread that finishes a job goes on with the queue itself: the jobs
// of a one-thread pool run in queue order, every job once, and Pump reports
// work until the last job has been collected, never earlier; the count of
// running jobs stays sound while the pool threads raise the in-flight count.
TEST(ThreadedWorkerPoolTest, APoolThreadGoesOnWithTheQueueInOrder)
{
    Census census;
    for (int32 threads : {1, 3})
    {
        WorkerPool pool(threads);
        std::vector<RefPtr<TestJob>> jobs;
        for (int i = 0; i < 300; ++i)
        {
            jobs.emplace_back(new TestJob(census, 0, k_Class));
            ASSERT_TRUE(pool.QueueJob(jobs.back().get()));
        }
        int collected = 0;
        AssertRecorder asserts;
        for (;;)
        {
            // Counted while the pool threads raise the in-flight count.
            EXPECT_GE(pool.GetNumRunningJobs(), 0);
            const bool busy = pool.Pump();
            while (RefPtr<Job> done = pool.GetCompletedJob())
                ++collected;
            if (!busy)
                break;
            Quorvane::Process::Sleep(0);
        }
        EXPECT_EQ(collected, 300) << threads;
        EXPECT_FALSE(asserts.Saw("(uint)m_pImpl->m_NumInFlightJobs>=m_pImpl->m_ResultQueue.Size()"));
        for (size_t i = 0; i < jobs.size(); ++i)
        {
            EXPECT_EQ(jobs[i]->Executed(), 1) << threads << " " << i;
            if (threads == 1 && i > 0)
            {
                EXPECT_LT(jobs[i - 1]->Order(), jobs[i]->Order()) << i;
            }
        }
        EXPECT_EQ(pool.GetNumRunningJobs(), 0);
    }
}

TEST(ThreadedWorkerPoolTest, QueueJobRefusesWhatCannotRun)
{
    Census census;
    WorkerPool pool(1);
    AssertRecorder asserts;
    EXPECT_FALSE(pool.QueueJob(nullptr));
    EXPECT_TRUE(asserts.Saw("pJob"));
    RefPtr<TestJob> waiting(new TestJob(census, 1, k_Class));
    EXPECT_FALSE(pool.QueueJob(waiting.get()));
    EXPECT_TRUE(asserts.Saw("pJob->IsReady()"));
    EXPECT_EQ(pool.GetPendingJobCount(), 0);
    EXPECT_FALSE(pool.Pump());
}
// A pump with nothing to collect sleeps until a job ends. An end that comes
// before the wait or while it begins must end it: the waits below have no
// useful bound, so a lost wake hangs the test until its time limit.
TEST(ThreadedJobEndSignalTest, AWaitEndsAtTheNextJobEndAndNeverMissesOne)
{
    constexpr std::chrono::hours k_Forever{1};
    System_Jobs::JobEndSignal signal;
    const Quorvane::uint64 before = signal.Seen();
    signal.Raise();
    EXPECT_EQ(signal.Seen(), before + 1);
    signal.WaitAfter(before, k_Forever); // the end came first
    for (int round = 0; round < 500; ++round)
    {
        const Quorvane::uint64 seen = signal.Seen();
        std::thread ender(
            [&signal, round]
            {
                if (round % 2 == 0)
                    std::this_thread::yield();
                signal.Raise();
            });
        signal.WaitAfter(seen, k_Forever);
        EXPECT_NE(signal.Seen(), seen);
        ender.join();
    }
    // Without an end the wait gives up after its bound.
    signal.WaitAfter(signal.Seen(), std::chrono::microseconds(100));
}

// A job ending on a pool thread ends the wait of a pump that found nothing
// to collect, and the next pump collects it.
TEST(ThreadedJobEndSignalTest, APumpThatWaitsSeesTheJobThatEndedMeanwhile)
{
    Census census;
    Gate gate;
    std::atomic<int> result{0};
    JobController controller;
    controller.CreateThreadPool(1);
    RefPtr<TestJob> job(new TestJob(census, 0, k_Class, {.addend = 7, .gate = &gate, .sink = &result}));
    ASSERT_TRUE(controller.SubmitJob(job.get()));
    EXPECT_TRUE(controller.Pump());
    WaitUntil([&] { return gate.waiting.load() == 1; });
    std::thread opener([&gate] { gate.Open(); });
    while (controller.Pump())
    {
    }
    opener.join();
    EXPECT_EQ(result.load(), 7);
    EXPECT_EQ(job->Executed(), 1);
    EXPECT_EQ(controller.GetPool(0)->GetNumRunningJobs(), 0);
}
} // namespace
