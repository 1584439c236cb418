// Job graphs on a controller's pools: chains, fan-in, failure propagation,
// routing by job class, refused work orders, and an abort in mid-run.

#include "Packages/Util/Jobs/JobsTestSupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <thread>

namespace
{
using namespace JobsTest;

// Runs graphs of small jobs on the pools of a real controller and checks from the test thread what
// ran, where and in which order. A graph is wired in a WorkOrder and submitted, then the
// controller is pumped until no work is left, while the jobs report through atomic sinks and a
// shared Census. The census is declared before the controller because jobs still count in it while
// they are being destroyed. Leak checks read it once the owners of the jobs are gone. Jobs that
// must be caught in mid-run wait at a Gate, which has to open before they can finish.
constexpr int32 k_Read = JobClass("read");
constexpr int32 k_Compress = JobClass("cmpr");
constexpr int32 k_Write = JobClass("writ");

// Builds chains into a work order: job i+1 takes job i's output at input 0.
struct Chain
{
    // References held by the test, so a job can still be inspected after it has run. They also
    // keep it alive, so leak checks must wait until the chain is gone.
    std::vector<RefPtr<TestJob>> jobs;
    // The indexes AddJob returned, needed to connect the chain to other jobs of the same order.
    std::vector<int32> indexes;
};

// Every job gets one input, so the last one computes start plus the sum of the addends. The
// behaviours may be fewer than the classes: jobs past their end get a default Behaviour, which
// adds 0 and succeeds. The order is wired here but not submitted, so a caller can still add
// connections.
Chain AddChain(WorkOrder& order, Census& census, const std::vector<int32>& classes,
               const std::vector<Behaviour>& behaviours, int start)
{
    Chain chain;
    for (size_t i = 0; i < classes.size(); ++i)
    {
        RefPtr<TestJob> job(
            new TestJob(census, 1, classes[i], i < behaviours.size() ? behaviours[i] : Behaviour{}));
        chain.indexes.push_back(order.AddJob(job));
        chain.jobs.push_back(job);
        // The temporary pointer keeps the new value alive during the call. The job takes its own
        // reference, so it is the sole owner once the statement ends.
        if (i == 0)
            job->SetInputData(0, RefPtr<JobData>(new ValueData(start, census)).get());
        else
            EXPECT_TRUE(order.Connect(chain.indexes[i - 1], chain.indexes[i], 0));
    }
    return chain;
}

TEST(ThreadedJobGraphTest, AChainRunsInOrderOneJobAtATime)
{
    // Stays outside the inner scope, since the jobs and values count themselves out of it in their
    // destructors.
    Census census;
    std::atomic<int> result{0};
    {
        JobController controller;
        ASSERT_EQ(controller.CreateThreadPool(2), 0);
        WorkOrder order;
        // Each step adds its own decimal digit: 1 becomes 11, then 111, then 1111. A job that was
        // skipped, or run twice, would show in the sum.
        Chain chain = AddChain(order, census, {k_Read, k_Read, k_Read},
                               {{.addend = 10}, {.addend = 100}, {.addend = 1000, .sink = &result}}, 1);
        ASSERT_TRUE(order.SubmitTo(controller));
        // Only the first job is queued; the others wait for their inputs.
        EXPECT_EQ(controller.GetPendingJobCount(), 1);
        // Its one input is filled when the first job's output is forwarded, so it cannot be ready
        // yet.
        EXPECT_FALSE(chain.jobs[1]->IsReady());
        RunToCompletion(controller);
        EXPECT_EQ(result.load(), 1111);
        for (const RefPtr<TestJob>& job : chain.jobs)
        {
            EXPECT_EQ(job->Executed(), 1);
            EXPECT_FALSE(job->DidFail());
        }
        // Order() is the number a job drew from the census when it ran. The pool has two threads,
        // so the sequence has to come from the connections and not from a lack of threads.
        EXPECT_LT(chain.jobs[0]->Order(), chain.jobs[1]->Order());
        EXPECT_LT(chain.jobs[1]->Order(), chain.jobs[2]->Order());
        // Submitting the same work order again is refused.
        EXPECT_FALSE(order.SubmitTo(controller));
        // The refused submission must not have queued the first job a second time.
        EXPECT_EQ(controller.GetPendingJobCount(), 0);
    }
    // The order, the chain and the controller have all let go of their references by now.
    EXPECT_EQ(census.liveJobs.load(), 0);
    EXPECT_EQ(census.liveData.load(), 0);
}

TEST(ThreadedJobGraphTest, AWorkOrderOfOneJobRunsIt)
{
    Census census;
    std::atomic<int> result{0};
    JobController controller;
    controller.CreateThreadPool(1);
    WorkOrder order;
    // With no inputs the job is ready at once and its sum is just the addend, 5.
    RefPtr<TestJob> job(new TestJob(census, 0, k_Read, {.addend = 5, .sink = &result}));
    order.AddJob(job);
    ASSERT_TRUE(order.SubmitTo(controller));
    RunToCompletion(controller);
    EXPECT_EQ(job->Executed(), 1);
    EXPECT_EQ(result.load(), 5);
}

TEST(ThreadedJobGraphTest, FanInOfFourWaitsForEveryInput)
{
    Census census;
    std::atomic<int> result{0};
    {
        JobController controller;
        controller.CreateThreadPool(4);
        WorkOrder order;
        std::vector<RefPtr<TestJob>> sources;
        // The fan-in job has no sink pointer of its own. It passes its sum to the job after it,
        // which stores the result, so the test also covers the forwarding of a combined output.
        RefPtr<TestJob> sink(new TestJob(census, 4, k_Read, {.addend = 0}));
        RefPtr<TestJob> last(new TestJob(census, 1, k_Read, {.sink = &result}));
        const int32 sinkIndex = order.AddJob(sink);
        const int32 lastIndex = order.AddJob(last);
        for (int i = 0; i < 4; ++i)
        {
            RefPtr<TestJob> source(new TestJob(census, 1, k_Read, {.addend = 0}));
            // The four sources carry 0x1, 0x10, 0x100 and 0x1000. Each input thus owns one hex
            // digit of the sum 0x1111, and a lost, repeated or overwritten input can be told from
            // the digits.
            source->SetInputData(0, RefPtr<JobData>(new ValueData(1 << (i * 4), census)).get());
            ASSERT_TRUE(order.Connect(order.AddJob(source), sinkIndex, i));
            sources.push_back(source);
        }
        ASSERT_TRUE(order.Connect(sinkIndex, lastIndex, 0));
        ASSERT_TRUE(order.SubmitTo(controller));
        // The four sources are queued; the fan-in job and the one after it still lack inputs.
        EXPECT_EQ(controller.GetPendingJobCount(), 4);
        RunToCompletion(controller);
        EXPECT_EQ(result.load(), 0x1111);
        EXPECT_EQ(sink->Executed(), 1);
        for (const RefPtr<TestJob>& source : sources)
            EXPECT_LT(source->Order(), sink->Order());
    }
    EXPECT_EQ(census.liveJobs.load(), 0);
    EXPECT_EQ(census.liveData.load(), 0);
}

TEST(ThreadedJobGraphTest, AFailureIsPassedToEveryJobAfterIt)
{
    struct Case
    {
        const char* name;
        // Given to the second job of the chain.
        Behaviour failing;
    };
    const Case cases[] = {
        {"Execute returns false", {.fail = true}},
        {"success without an output", {.noOutput = true}},
    };
    for (const Case& c : cases)
    {
        Census census;
        // Stays at -1 unless the last job of the failing chain runs and stores its sum.
        std::atomic<int> result{-1};
        {
            JobController controller;
            controller.CreateThreadPool(2);
            controller.CreateThreadPool(1);
            // k_Read is left unmapped and so uses pool 0. The failure therefore has to cross from
            // pool 0 to pool 1 and back again to reach the join.
            controller.MapJobClass(k_Write, 1);
            WorkOrder order;
            // A chain whose middle job fails, and a second chain beside it.
            Chain failing =
                AddChain(order, census, {k_Read, k_Read, k_Write, k_Write},
                         {{.addend = 1}, c.failing, {.addend = 1}, {.addend = 1, .sink = &result}}, 0);
            // The healthy chain starts at 0 and adds 1 twice, so 2 is expected here.
            std::atomic<int> healthy{-1};
            Chain other = AddChain(order, census, {k_Read, k_Write},
                                   {{.addend = 1}, {.addend = 1, .sink = &healthy}}, 0);
            // A fan-in job fed by the failed chain and by a healthy job.
            RefPtr<TestJob> join(new TestJob(census, 2, k_Read));
            RefPtr<TestJob> afterJoin(new TestJob(census, 1, k_Read));
            RefPtr<TestJob> feeder(new TestJob(census, 1, k_Read, {.addend = 1}));
            feeder->SetInputData(0, RefPtr<JobData>(new ValueData(0, census)).get());
            const int32 joinIndex = order.AddJob(join);
            // Input 1 of the join gets good data, which shows that a single failed input is enough
            // to stop a job.
            ASSERT_TRUE(order.Connect(order.AddJob(feeder), joinIndex, 1));
            ASSERT_TRUE(order.Connect(joinIndex, order.AddJob(afterJoin), 0));
            // Re-route the failing chain's tail: its last job feeds the join.
            ASSERT_TRUE(order.Connect(failing.indexes[3], joinIndex, 0));
            ASSERT_TRUE(order.SubmitTo(controller));
            RunToCompletion(controller);

            EXPECT_EQ(failing.jobs[1]->Executed(), 1) << c.name;
            // A job that succeeded without an output has not failed itself,
            // but its successors get no data.
            EXPECT_EQ(failing.jobs[1]->DidFail(), c.failing.fail) << c.name;
            // This job is where the failure starts, so it carries none from upstream in either
            // case.
            EXPECT_FALSE(failing.jobs[1]->IsPropagatingFailure()) << c.name;
            for (const RefPtr<TestJob>& skipped : {failing.jobs[2], failing.jobs[3], join, afterJoin})
            {
                // Jobs behind the failure still pass through the controller to hand it on, but
                // their Execute is not called.
                EXPECT_EQ(skipped->Executed(), 0) << c.name;
                EXPECT_TRUE(skipped->DidFail()) << c.name;
                EXPECT_TRUE(skipped->IsPropagatingFailure()) << c.name;
            }
            EXPECT_EQ(result.load(), -1) << c.name;
            // The feeder runs normally although the join it feeds cannot.
            EXPECT_EQ(feeder->Executed(), 1) << c.name;
            EXPECT_EQ(healthy.load(), 2) << c.name;
            EXPECT_FALSE(other.jobs[1]->DidFail()) << c.name;
        }
        // Jobs that were skipped must be released just like those that ran.
        EXPECT_EQ(census.liveJobs.load(), 0) << c.name;
        EXPECT_EQ(census.liveData.load(), 0) << c.name;
    }
}

TEST(ThreadedJobGraphTest, JobsGoToThePoolOfTheirClass)
{
    Census census;
    JobController controller;
    // Pool ids are handed out in order from 0, and the mappings below rely on that.
    ASSERT_EQ(controller.CreateThreadPool(1), 0);
    ASSERT_EQ(controller.CreateThreadPool(1), 1);
    ASSERT_EQ(controller.CreateThreadPool(1), 2);
    ASSERT_TRUE(controller.MapJobClass(k_Read, 0));
    ASSERT_TRUE(controller.MapJobClass(k_Compress, 2));
    ASSERT_TRUE(controller.MapJobClass(k_Compress, 1)); // a later mapping replaces the first
    ASSERT_TRUE(controller.MapJobClass(k_Write, 2));
    {
        AssertRecorder asserts;
        // Pools 0 to 2 exist, so 3 is the first id out of range. A refused mapping leaves the
        // earlier one in place, as the lookup of k_Write below confirms.
        EXPECT_FALSE(controller.MapJobClass(k_Write, 3));
        EXPECT_FALSE(controller.MapJobClass(k_Write, -1));
    }
    EXPECT_EQ(controller.GetPoolIndexOfClass(k_Write), 2);
    const int32 unmapped = JobClass("zzzz");
    // A class without a mapping falls back to pool 0.
    EXPECT_EQ(controller.GetPoolIndexOfClass(unmapped), 0);

    WorkOrder order;
    // Two jobs go to pool 0 (k_Read and the unmapped one), two to pool 1 (both k_Compress) and
    // three to pool 2 (k_Write).
    const std::vector<int32> classes = {k_Read, k_Compress, k_Write, unmapped, k_Compress, k_Write, k_Write};
    std::vector<RefPtr<TestJob>> jobs;
    for (int32 jobClass : classes)
    {
        RefPtr<TestJob> job(new TestJob(census, 0, jobClass));
        order.AddJob(job);
        jobs.push_back(job);
    }
    ASSERT_TRUE(order.SubmitTo(controller));
    // The jobs have no inputs, so submitting queues them all. The counts are exact because nothing
    // has been pumped yet.
    EXPECT_EQ(controller.GetPendingJobCount(0), 2);
    EXPECT_EQ(controller.GetPendingJobCount(1), 2);
    EXPECT_EQ(controller.GetPendingJobCount(2), 3);
    EXPECT_EQ(controller.GetPendingJobCount(), 7);
    {
        AssertRecorder asserts;
        EXPECT_EQ(controller.GetPendingJobCount(3), 0);
        // This is the text of the controller's asserted expression, so rewording that condition
        // means changing it here too.
        EXPECT_TRUE(asserts.Saw("static_cast<int>( m_pImpl->m_Pools.size() ) > poolId && poolId >= 0"));
    }
    RunToCompletion(controller);

    // Each pool has one thread: jobs of one pool share it, pools do not.
    std::set<Quorvane::Thread::ThreadRecord*> threads[3];
    for (size_t i = 0; i < jobs.size(); ++i)
    {
        // Checked before the thread is used, since Thread() is null for a job that has not run.
        ASSERT_EQ(jobs[i]->Executed(), 1);
        threads[controller.GetPoolIndexOfClass(classes[i])].insert(jobs[i]->Thread());
    }
    for (const auto& pool : threads)
        EXPECT_EQ(pool.size(), 1u);
    // Reading the first element needs non-empty sets; the class list gives every pool at least two
    // jobs.
    EXPECT_NE(*threads[0].begin(), *threads[1].begin());
    EXPECT_NE(*threads[1].begin(), *threads[2].begin());
    EXPECT_NE(*threads[0].begin(), *threads[2].begin());
}

TEST(ThreadedJobGraphTest, AnInvalidWorkOrderQueuesNothing)
{
    Census census;
    JobController controller;
    controller.CreateThreadPool(1);
    struct Case
    {
        const char* name;
        // Captureless lambdas convert to this plain function pointer, so order and census come in
        // as arguments. It returns void because ASSERT_TRUE needs that, and a failed one leaves
        // just the lambda, not the test.
        void (*wire)(WorkOrder& order, Census& census);
    };
    const Case cases[] = {
        {"a cycle",
         [](WorkOrder& order, Census& tally)
         {
             const int32 a = order.AddJob(RefPtr<Job>(new TestJob(tally, 1, k_Read)));
             const int32 b = order.AddJob(RefPtr<Job>(new TestJob(tally, 1, k_Read)));
             ASSERT_TRUE(order.Connect(a, b, 0));
             // Connect accepts the edge that closes the loop; the cycle is found by Validate. Both
             // inputs are connected, so the cycle is the sole reason for the refusal.
             ASSERT_TRUE(order.Connect(b, a, 0));
         }},
        {"an input neither connected nor set",
         [](WorkOrder& order, Census& tally)
         {
             const int32 a = order.AddJob(RefPtr<Job>(new TestJob(tally, 0, k_Read)));
             // Input 0 is connected below, input 1 stays open.
             const int32 b = order.AddJob(RefPtr<Job>(new TestJob(tally, 2, k_Read)));
             ASSERT_TRUE(order.Connect(a, b, 0));
         }},
    };
    for (const Case& c : cases)
    {
        {
            WorkOrder order;
            // A job that would be ready to run on its own.
            order.AddJob(RefPtr<Job>(new TestJob(census, 0, k_Read)));
            c.wire(order, census);
            EXPECT_FALSE(order.Validate()) << c.name;
            EXPECT_FALSE(order.SubmitTo(controller)) << c.name;
            // The refusal covers the whole order: even the independent ready job must not be
            // queued.
            EXPECT_EQ(controller.GetPendingJobCount(), 0) << c.name;
            EXPECT_FALSE(controller.Pump()) << c.name;
        }
        EXPECT_EQ(census.executions.load(), 0) << c.name;
        // The refused order's jobs go with it, cycle included.
        EXPECT_EQ(census.liveJobs.load(), 0) << c.name;
    }

    // A controller without pools refuses work too.
    JobController empty;
    WorkOrder order;
    order.AddJob(RefPtr<Job>(new TestJob(census, 0, k_Read)));
    EXPECT_FALSE(order.SubmitTo(empty));
    EXPECT_FALSE(empty.Pump());
    AssertRecorder asserts;
    // The refused order still holds its job, which is ready, so the missing pools are what stops
    // it here.
    EXPECT_FALSE(empty.SubmitJob(order.GetJob(0).get()));
    EXPECT_TRUE(asserts.Saw("!m_pImpl->m_Pools.empty()"));
    // A job that is not ready is refused.
    RefPtr<Job> waiting(new TestJob(census, 1, k_Read));
    // This controller does have a pool, so the refusal comes from the unset input.
    EXPECT_FALSE(controller.SubmitJob(waiting.get()));
}

TEST(ThreadedJobGraphTest, APumpStartsAtMostOneJobPerThread)
{
    Census census;
    Gate gate;
    JobController controller;
    controller.CreateThreadPool(2);
    WorkOrder order;
    std::vector<RefPtr<TestJob>> jobs;
    for (int i = 0; i < 5; ++i)
    {
        // Held at the gate, a started job keeps its thread busy and the counts below stay still.
        RefPtr<TestJob> job(new TestJob(census, 0, k_Read, {.gate = &gate}));
        order.AddJob(job);
        jobs.push_back(job);
    }
    ASSERT_TRUE(order.SubmitTo(controller));
    EXPECT_TRUE(controller.Pump());
    WorkerPool* pool = controller.GetPool(0);
    // Five jobs, two threads: two have started and three are left in the queue.
    EXPECT_EQ(pool->GetPendingJobCount(), 3);
    // A started job needs time to reach the gate, so the test waits for both before it counts
    // running jobs.
    WaitUntil([&] { return gate.waiting.load() == 2; });
    EXPECT_EQ(pool->GetNumRunningJobs(), 2);
    // With both threads busy, further pumps start nothing.
    EXPECT_TRUE(controller.Pump());
    EXPECT_EQ(pool->GetPendingJobCount(), 3);
    // Must come before RunToCompletion, which would otherwise pump forever while the jobs wait at
    // the gate.
    gate.Open();
    RunToCompletion(controller);
    for (const RefPtr<TestJob>& job : jobs)
        EXPECT_EQ(job->Executed(), 1);
}

TEST(ThreadedJobGraphTest, AbortInMidRunStopsEverythingAndLeavesNothingBehind)
{
    Census census;
    Gate gate;
    {
        JobController controller;
        controller.CreateThreadPool(2);
        controller.CreateThreadPool(1);
        controller.MapJobClass(k_Write, 1);
        // Held by pointer so that the orders can be destroyed while their jobs are still in the
        // pools.
        std::vector<std::unique_ptr<WorkOrder>> orders;
        // Twenty chains whose first jobs wait at the gate, and one quick job
        // on the other pool that will have finished, uncollected, at the abort.
        for (int i = 0; i < 20; ++i)
        {
            orders.push_back(std::make_unique<WorkOrder>());
            // The single behaviour applies to the first job of the chain. k_Read and k_Compress
            // are unmapped and share pool 0, while k_Write goes to pool 1. The returned chain is
            // dropped, so the test keeps no job alive.
            AddChain(*orders.back(), census, {k_Read, k_Compress, k_Write}, {{.gate = &gate}}, i);
            ASSERT_TRUE(orders.back()->SubmitTo(controller));
        }
        orders.push_back(std::make_unique<WorkOrder>());
        AddChain(*orders.back(), census, {k_Write, k_Write}, {}, 0);
        ASSERT_TRUE(orders.back()->SubmitTo(controller));
        controller.Pump();
        // Both conditions are needed for a known state at the abort: two jobs held in pool 0 and
        // one finished job in pool 1.
        WaitUntil([&]
                  { return gate.waiting.load() == 2 && controller.GetPool(1)->GetNumCompletedJobs() == 1; });
        EXPECT_EQ(controller.GetPool(0)->GetNumRunningJobs(), 2);
        orders.clear(); // the controller's references keep the submitted jobs

        // The gate opens only once the pools are aborted, while Abort waits.
        std::thread opener(
            [&]
            {
                // Opening earlier would let the two jobs finish before the abort and spoil the
                // count of executions. Opening from this thread after Abort would hang, as Abort
                // waits for those jobs.
                WaitUntil([&] { return controller.GetPool(0)->IsAborted(); });
                gate.Open();
            });
        EXPECT_FALSE(controller.Abort());
        // A std::thread that is still joinable when destroyed ends the program, so it is joined
        // before the checks.
        opener.join();
        for (int32 index = 0; index < controller.GetPoolCount(); ++index)
        {
            WorkerPool* pool = controller.GetPool(index);
            EXPECT_EQ(pool->GetNumRunningJobs(), 0) << index;
            EXPECT_EQ(pool->GetPendingJobCount(), 0) << index;
            EXPECT_EQ(pool->GetNumCompletedJobs(), 0) << index;
            EXPECT_FALSE(pool->Pump()) << index;
        }
        EXPECT_FALSE(controller.Pump());
        // Only the two jobs that were running when the abort came have run,
        // and the quick one; nothing after them.
        EXPECT_EQ(census.executions.load(), 3);
        // The controller still exists here, so the abort itself must have dropped the queued,
        // running and finished jobs.
        EXPECT_EQ(census.liveJobs.load(), 0);
        EXPECT_EQ(census.liveData.load(), 0);

        // An aborted controller refuses work until it is restarted.
        WorkOrder refused;
        AddChain(refused, census, {k_Read}, {}, 0);
        EXPECT_FALSE(refused.SubmitTo(controller));
        EXPECT_EQ(controller.GetPendingJobCount(), 0);

        controller.Restart();
        std::atomic<int> result{0};
        WorkOrder again;
        AddChain(again, census, {k_Read, k_Compress, k_Write},
                 {{.addend = 1}, {.addend = 2}, {.addend = 3, .sink = &result}}, 4);
        ASSERT_TRUE(again.SubmitTo(controller));
        RunToCompletion(controller);
        // The start value 4 plus 1, 2 and 3.
        EXPECT_EQ(result.load(), 10);
    }
    EXPECT_EQ(census.liveJobs.load(), 0);
    EXPECT_EQ(census.liveData.load(), 0);
}

TEST(ThreadedJobGraphTest, DestroyingAControllerWaitsForRunningJobs)
{
    Census census;
    Gate gate;
    {
        JobController controller;
        controller.CreateThreadPool(1);
        WorkOrder order;
        // The second job has no gate; it would run if the controller went on with the chain while
        // being destroyed.
        AddChain(order, census, {k_Read, k_Read}, {{.gate = &gate}}, 0);
        ASSERT_TRUE(order.SubmitTo(controller));
        controller.Pump();
        WaitUntil([&] { return gate.waiting.load() == 1; });
        gate.Open();
    }
    // Just the job at the gate has run. The counts are reliable here because the destructor waited
    // for it.
    EXPECT_EQ(census.executions.load(), 1);
    EXPECT_EQ(census.liveJobs.load(), 0);
    EXPECT_EQ(census.liveData.load(), 0);
}

// Takes and drops references to its input on its pool thread, as jobs do
// that pass a shared handle along.
class SharingJob : public Job
{
public:
    explicit SharingJob(int32 jobClass) : Job(1), m_Class(jobClass) {}
    // Both pointers are released at the end of each pass, so the count ends where it began. No
    // output is set, which is fine because these jobs have no successor.
    bool Execute() override
    {
        for (int i = 0; i < 100; ++i)
        {
            RefPtr<JobData> held(GetInputData(0));
            // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy takes a reference
            RefPtr<JobData> again = held;
        }
        return true;
    }
    int32 GetJobClass() const override { return m_Class; }

private:
    int32 m_Class;
};

TEST(ThreadedJobGraphTest, JobsOnSeveralPoolsShareOneInput)
{
    Census census;
    {
        JobController controller;
        controller.CreateThreadPool(3);
        controller.CreateThreadPool(3);
        controller.MapJobClass(k_Write, 1);
        RefPtr<JobData> shared(new ValueData(1, census));
        // 20 rounds of 12 jobs make 240 jobs, half on each pool, with up to six threads changing
        // one reference count. A lost update would show in the final count.
        for (int round = 0; round < 20; ++round)
        {
            WorkOrder order;
            for (int i = 0; i < 12; ++i)
            {
                RefPtr<Job> job(new SharingJob(i % 2 == 0 ? k_Read : k_Write));
                job->SetInputData(0, shared.get());
                order.AddJob(job);
            }
            ASSERT_TRUE(order.SubmitTo(controller));
            // One pump per round, without waiting, lets new jobs take references while earlier
            // ones are still running.
            controller.Pump();
        }
        RunToCompletion(controller);
        // The test's own pointer is the last holder once the jobs have been released.
        EXPECT_EQ(shared->GetRefCount(), 1);
    }
    EXPECT_EQ(census.liveData.load(), 0);
}

// A controller that makes its own pools, counting the threads they start.
class CountingPool : public WorkerPool
{
public:
    CountingPool(int32 threads, std::atomic<int>& starts) : WorkerPool(threads), m_Starts(starts) {}
    // Overrides the call through which the pool starts its threads, so the count covers thread
    // starts and not jobs.
    bool RunOnThread(Quorvane::Thread::ThreadFunction function, void* parameter) override
    {
        // Counted before the start: the job may finish, and the test read the
        // count, before the call returns.
        m_Starts.fetch_add(1);
        const bool started = WorkerPool::RunOnThread(function, parameter);
        // A start that failed is taken back out of the count.
        if (!started)
            m_Starts.fetch_sub(1);
        return started;
    }

private:
    std::atomic<int>& m_Starts;
};

class CountingController : public JobController
{
public:
    ~CountingController() override = default;
    // The pools of one controller share its counter, which they hold by reference.
    WorkerPool* CreateWorkerPool(int32 threads) override { return new CountingPool(threads, m_Starts); }
    std::atomic<int> m_Starts{0};
};

TEST(ThreadedJobGraphTest, ASubclassProvidesItsOwnPools)
{
    Census census;
    CountingController controller;
    // The pool is made after construction, so the virtual CreateWorkerPool reaches the subclass; a
    // call from the base constructor would not.
    EXPECT_EQ(controller.CreateThreadPool(0), 0); // taken as one thread
    EXPECT_EQ(controller.GetPool(0)->GetThreadCount(), 1);
    WorkOrder order;
    AddChain(order, census, {k_Read, k_Read, k_Read}, {}, 0);
    ASSERT_TRUE(order.SubmitTo(controller));
    RunToCompletion(controller);
    // Every job ran on the subclass's pool; a pool thread that posts the next
    // job of the chain may go on with it itself, so there are one to three
    // thread starts.
    EXPECT_GE(controller.m_Starts.load(), 1);
    EXPECT_LE(controller.m_Starts.load(), 3);
}
} // namespace
