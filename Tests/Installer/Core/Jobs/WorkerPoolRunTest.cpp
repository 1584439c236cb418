// The installer build's pools: a job marked to run inline runs on the thread
// that pumps the controller; a job carrying a failure completes without
// running on any thread; whole graphs over three pools.

#include "Packages/Util/Jobs/JobsTestSupport.h"
#include "Quorvane/Thread.h"

#include <gtest/gtest.h>

namespace
{
using namespace JobsTest;

// The classes matter here only as keys for MapJobClass: SetUp sends each to a pool, and cmpr and
// psup share pool 1.
constexpr int32 k_Read = JobClass("read");
constexpr int32 k_Compress = JobClass("cmpr");
constexpr int32 k_Setup = JobClass("psup");
constexpr int32 k_Write = JobClass("writ");

class InlineJob : public TestJob
{
public:
    // The flag changes the thread and nothing else: the job class still picks the pool that counts
    // the job as pending and completed.
    InlineJob(Census& census, int32 inputs, int32 jobClass, Behaviour behaviour = {})
        : TestJob(census, inputs, jobClass, behaviour)
    {
        // Set while constructing, so the mark is in place before a work order can hand the job to
        // a controller.
        SetRunInline(true);
    }
};

// The installer's three pools: reads, computation, writes.
class ThreadedInstallerPoolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The mappings below use literal pool indexes, so the pools have to be created in exactly
        // this order. The asserts stop a test whose indexes differ.
        ASSERT_EQ(m_Controller.CreateThreadPool(1), 0);
        ASSERT_EQ(m_Controller.CreateThreadPool(2), 1);
        ASSERT_EQ(m_Controller.CreateThreadPool(1), 2);
        m_Controller.MapJobClass(k_Read, 0);
        m_Controller.MapJobClass(k_Compress, 1);
        m_Controller.MapJobClass(k_Setup, 1);
        m_Controller.MapJobClass(k_Write, 2);
    }

    // Declared before the controller, so it is destroyed after it, and jobs let go by the
    // controller's destructor still find their census.
    Census m_Census;
    JobController m_Controller;
};

TEST_F(ThreadedInstallerPoolsTest, AnInlineJobRunsOnThePumpingThread)
{
    std::atomic<int> result{0};
    WorkOrder order;
    RefPtr<TestJob> read(new TestJob(m_Census, 1, k_Read, {.addend = 1}));
    RefPtr<InlineJob> setup(new InlineJob(m_Census, 1, k_Setup, {.addend = 10}));
    RefPtr<TestJob> write(new TestJob(m_Census, 1, k_Write, {.addend = 100, .sink = &result}));
    // The first job needs one input and no job is connected to it, so its value is put in by hand.
    // The other two get theirs through Connect.
    read->SetInputData(0, RefPtr<JobData>(new ValueData(1000, m_Census)).get());
    const int32 r = order.AddJob(read);
    const int32 s = order.AddJob(setup);
    const int32 w = order.AddJob(write);
    ASSERT_TRUE(order.Connect(r, s, 0));
    ASSERT_TRUE(order.Connect(s, w, 0));
    ASSERT_TRUE(order.SubmitTo(m_Controller));
    RunToCompletion(m_Controller);
    // 1000 from the input, then 1, 10 and 100 added along the chain give 1111. A job left out or
    // run twice would change the sum.
    EXPECT_EQ(result.load(), 1111);
    // The test thread pumps inside RunToCompletion, so it is the thread the inline job has to
    // record.
    EXPECT_EQ(setup->Thread(), Quorvane::Thread::CurrentPhysicalThread());
    EXPECT_NE(read->Thread(), Quorvane::Thread::CurrentPhysicalThread());
    EXPECT_NE(write->Thread(), Quorvane::Thread::CurrentPhysicalThread());
    EXPECT_NE(read->Thread(), write->Thread());
}

TEST_F(ThreadedInstallerPoolsTest, AnInlineJobIsStartedByThePumpNotByTheSubmission)
{
    WorkOrder order;
    RefPtr<InlineJob> setup(new InlineJob(m_Census, 0, k_Setup));
    order.AddJob(setup);
    ASSERT_TRUE(order.SubmitTo(m_Controller));
    EXPECT_EQ(setup->Executed(), 0);
    // With no inputs the job is ready at once, yet it waits in pool 1, where its class is mapped.
    EXPECT_EQ(m_Controller.GetPendingJobCount(1), 1);
    // The pump runs it to the end before it returns.
    EXPECT_TRUE(m_Controller.Pump());
    EXPECT_EQ(setup->Executed(), 1);
    // The pool books the job as completed although none of its own threads ran it.
    EXPECT_EQ(m_Controller.GetPool(1)->GetNumCompletedJobs(), 1);
    EXPECT_EQ(m_Controller.GetPool(1)->GetNumRunningJobs(), 0);
    RunToCompletion(m_Controller);
}

// Runs inline and queues a work order of its own, as a set-up job does.
class SpawningJob : public Job
{
public:
    // Only references are kept, so the census, controller and sink must outlive the job.
    SpawningJob(Census& census, JobController& controller, std::atomic<int>& sink)
        : Job(0), m_Census(census), m_Controller(controller), m_Sink(sink)
    {
        SetRunInline(true);
    }
    bool Execute() override
    {
        // This runs on the pumping thread, so the submission reaches the controller while its Pump
        // is still on the stack. The local order may be gone before its jobs have run.
        WorkOrder order;
        const int32 first = order.AddJob(RefPtr<Job>(new TestJob(m_Census, 0, k_Compress, {.addend = 3})));
        const int32 second =
            order.AddJob(RefPtr<Job>(new TestJob(m_Census, 1, k_Write, {.addend = 4, .sink = &m_Sink})));
        // Connected first, then submitted. A failure of either makes Execute return false, which
        // the test would see through DidFail.
        return order.Connect(first, second, 0) && order.SubmitTo(m_Controller);
    }
    int32 GetJobClass() const override { return k_Setup; }

private:
    Census& m_Census;
    JobController& m_Controller;
    std::atomic<int>& m_Sink;
};

TEST_F(ThreadedInstallerPoolsTest, AnInlineJobMayQueueMoreWork)
{
    std::atomic<int> result{0};
    RefPtr<SpawningJob> spawner(new SpawningJob(m_Census, m_Controller, result));
    WorkOrder order;
    order.AddJob(spawner);
    // Queued behind it on the same pool.
    RefPtr<TestJob> neighbour(new TestJob(m_Census, 0, k_Compress));
    order.AddJob(neighbour);
    ASSERT_TRUE(order.SubmitTo(m_Controller));
    RunToCompletion(m_Controller);
    EXPECT_FALSE(spawner->DidFail());
    // The two spawned jobs add 3 and 4.
    EXPECT_EQ(result.load(), 7);
    EXPECT_EQ(neighbour->Executed(), 1);
    // The spawned pair and the neighbour make 3. The spawner derives from Job directly and does
    // not count itself in the census.
    EXPECT_EQ(m_Census.executions.load(), 3);
}

TEST_F(ThreadedInstallerPoolsTest, AFailedInputSkipsTheRestOfTheChain)
{
    // Starts at -1, a value that shows whether the write job ever stored something, even 0.
    std::atomic<int> result{-1};
    WorkOrder order;
    RefPtr<TestJob> read(new TestJob(m_Census, 0, k_Read, {.fail = true}));
    RefPtr<InlineJob> setup(new InlineJob(m_Census, 1, k_Setup));
    RefPtr<TestJob> compress(new TestJob(m_Census, 1, k_Compress));
    RefPtr<TestJob> write(new TestJob(m_Census, 1, k_Write, {.sink = &result}));
    // A braced list is evaluated left to right, so the indexes stand in chain order for the loop
    // that links each job to the next.
    const int32 indexes[] = {order.AddJob(read), order.AddJob(setup), order.AddJob(compress),
                             order.AddJob(write)};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(order.Connect(indexes[i], indexes[i + 1], 0));
    ASSERT_TRUE(order.SubmitTo(m_Controller));
    RunToCompletion(m_Controller);
    EXPECT_EQ(read->Executed(), 1);
    for (const RefPtr<TestJob>& skipped : {RefPtr<TestJob>(setup), compress, write})
    {
        EXPECT_EQ(skipped->Executed(), 0);
        EXPECT_TRUE(skipped->DidFail());
        EXPECT_TRUE(skipped->IsPropagatingFailure());
    }
    EXPECT_EQ(result.load(), -1);
}

TEST_F(ThreadedInstallerPoolsTest, AbortWithInlineJobsLeavesNothingBehind)
{
    Gate gate;
    {
        // The inner block drops the orders and the job references before the census is checked.
        // Held any longer, they would keep the jobs alive.
        std::vector<std::unique_ptr<WorkOrder>> orders;
        for (int i = 0; i < 8; ++i)
        {
            orders.push_back(std::make_unique<WorkOrder>());
            WorkOrder& order = *orders.back();
            RefPtr<TestJob> read(new TestJob(m_Census, 0, k_Read, {.gate = &gate}));
            RefPtr<InlineJob> setup(new InlineJob(m_Census, 1, k_Setup));
            RefPtr<TestJob> write(new TestJob(m_Census, 1, k_Write));
            const int32 r = order.AddJob(read);
            const int32 s = order.AddJob(setup);
            ASSERT_TRUE(order.Connect(r, s, 0));
            ASSERT_TRUE(order.Connect(s, order.AddJob(write), 0));
            ASSERT_TRUE(order.SubmitTo(m_Controller));
        }
        m_Controller.Pump();
        // The read pool has one thread, so of the eight reads exactly one can reach the gate while
        // seven stay queued.
        WaitUntil([&] { return gate.waiting.load() == 1; });
        // Opened before the abort, because the running read cannot end while the gate is shut.
        gate.Open();
        EXPECT_FALSE(m_Controller.Abort());
    }
    EXPECT_EQ(m_Census.liveJobs.load(), 0);
    EXPECT_EQ(m_Census.liveData.load(), 0);
    EXPECT_EQ(m_Controller.GetPendingJobCount(), 0);
}
} // namespace
