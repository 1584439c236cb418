// Distributed tasks and the pool that lends them out.

#include "Packages/Kavra/DistributedTasks.h"
#include "Quorvane/Debug.h"
#include "Quorvane/Hardware.h"
#include "Quorvane/Process.h"
#include "Support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace
{
using Quorvane::DistributedTask;
using Quorvane::DistributedTaskPool;
using Quorvane::uint32;
using QuorvaneTest::WaitUntil;

// A task body that reports its start and waits at a gate.
struct Work
{
    // The gate goes from 0 to 1 once and is never closed again, so a Work opened before its task
    // starts lets DoWork run straight through.
    std::atomic<int> open{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // The store must come before the notify: a thread that checks the gate afterwards sees 1 and
    // does not sleep, and one already asleep is woken to read the new value.
    void Open()
    {
        open.store(1);
        open.notify_all();
    }
};

// Counts the start before it waits at the gate and the finish after it. Once a test has seen
// started reach 1 with the gate closed, the task is certainly in the middle of its function. The
// parameter is a raw pointer to a Work on the test's stack, so the task must finish before that
// Work goes out of scope.
void DoWork(void* parameter)
{
    Work& work = *static_cast<Work*>(parameter);
    work.started.fetch_add(1);
    while (work.open.load() == 0)
        work.open.wait(0);
    work.finished.fetch_add(1);
}

using AssertCatcher = QuorvaneTest::AssertRecorder;

TEST(ThreadedDistributedTaskTest, ATaskRunsOneFunctionAtATime)
{
    DistributedTask task;
    ASSERT_TRUE(task.IsRunning());
    EXPECT_TRUE(task.TaskCycleIsComplete());
    Work work;
    ASSERT_TRUE(task.PerformTask(DoWork, &work));
    // This needs no wait for the start: the gate is closed, so the function cannot have finished
    // whether or not it has begun.
    EXPECT_FALSE(task.TaskCycleIsComplete());
    WaitUntil([&] { return work.started.load() == 1; });
    // A running task answers at once, and refuses a second function.
    EXPECT_FALSE(task.BlockForDurationUntilTaskCompletes(0));
    {
        AssertCatcher asserts;
        Work other;
        EXPECT_FALSE(task.PerformTask(DoWork, &other));
        // The recorder is asked for the text of the failed expression. A negated string literal is
        // always false, so the message itself is the expression.
        EXPECT_TRUE(asserts.Saw("!\"Distributed tasks cannot queue.\""));
        EXPECT_FALSE(task.PerformTask(nullptr, &other));
        EXPECT_TRUE(asserts.Saw("taskFn != NULL"));
        // Neither refused call may keep the parameter for later, as other is gone at the end of
        // this block and its gate is never opened.
        EXPECT_EQ(other.started.load(), 0);
    }
    // The gate has to open before the blocking call, or the function would never end and the wait
    // would never return.
    work.Open();
    task.BlockUntilTaskCompletes();
    EXPECT_EQ(work.finished.load(), 1);
    EXPECT_TRUE(task.TaskCycleIsComplete());
    // Asking again after the wait has returned still answers true, so completion can be queried
    // more than once.
    EXPECT_TRUE(task.BlockForDurationUntilTaskCompletes(0));
}

TEST(ThreadedDistributedTaskTest, ALeftoverDoneSignalDoesNotEndTheNextTasksWait)
{
    DistributedTaskPool pool;
    pool.SetMaximumTasks(1);
    // The first borrower runs a task and gives it back without waiting.
    DistributedTask* task = nullptr;
    ASSERT_EQ(pool.GetTasks(1, &task), 1u);
    Work first;
    first.Open();
    ASSERT_TRUE(task->PerformTask(DoWork, &first));
    // Polls the cycle state instead of calling a Block method, so a done signal from the first run
    // is not used up by a wait here.
    WaitUntil([&] { return task->TaskCycleIsComplete(); });
    pool.ReturnTasks(1, &task);

    // The next borrower gets the same task. Once its function has started,
    // the first task's done signal has certainly been given.
    DistributedTask* again = nullptr;
    ASSERT_EQ(pool.GetTasks(1, &again), 1u);
    EXPECT_EQ(again, task);
    Work second;
    ASSERT_TRUE(again->PerformTask(DoWork, &second));
    WaitUntil([&] { return second.started.load() == 1; });
    // The second gate is still closed, so a true answer from either timed wait could only come
    // from the first run.
    EXPECT_FALSE(again->BlockForDurationUntilTaskCompletes(0));
    EXPECT_FALSE(again->BlockForDurationUntilTaskCompletes(5));
    EXPECT_EQ(second.finished.load(), 0);
    second.Open();
    again->BlockUntilTaskCompletes();
    EXPECT_EQ(second.finished.load(), 1);
    pool.ReturnTasks(1, &again);
}

TEST(ThreadedDistributedTaskTest, ThePoolLendsAtMostItsMaximum)
{
    DistributedTaskPool pool;
    EXPECT_EQ(pool.GetMaximumTasks(), Quorvane::Hardware::NumCores());
    pool.SetMaximumTasks(4);
    DistributedTask* tasks[10] = {};
    EXPECT_EQ(pool.GetTasks(0, tasks), 0u);
    // A request above the maximum is granted in part, not refused: ten are asked for and four are
    // lent, in tasks[0] to tasks[3].
    ASSERT_EQ(pool.GetTasks(10, tasks), 4u);
    EXPECT_EQ(pool.GetTasksInUse(), 4u);
    DistributedTask* more = nullptr;
    EXPECT_EQ(pool.GetTasks(1, &more), 0u);
    EXPECT_EQ(more, nullptr);

    pool.ReturnTasks(4, tasks);
    EXPECT_EQ(pool.GetTasksInUse(), 0u);
    EXPECT_EQ(pool.GetIdleTaskCount(), 4u);
    // The two returned last come back first; no new task is made.
    DistributedTask* reused[2] = {};
    ASSERT_EQ(pool.GetTasks(2, reused), 2u);
    EXPECT_EQ(reused[0], tasks[3]);
    EXPECT_EQ(reused[1], tasks[2]);
    EXPECT_EQ(pool.GetIdleTaskCount(), 2u);

    // A maximum lowered below the tasks lent out grants nothing until enough
    // come back.
    pool.SetMaximumTasks(1);
    // With the maximum at 1, two tasks out grant nothing, and one task out still fills the limit.
    // Only when both are back can one be lent again.
    EXPECT_EQ(pool.GetTasks(1, &more), 0u);
    pool.ReturnTasks(1, &reused[0]);
    EXPECT_EQ(pool.GetTasks(1, &more), 0u);
    pool.ReturnTasks(1, &reused[1]);
    ASSERT_EQ(pool.GetTasks(1, &more), 1u);
    EXPECT_EQ(more, reused[1]);
    pool.ReturnTasks(1, &more);
}

// Sums a quarter of the vector from the part's begin index, so begin plus a quarter of the size
// must not pass the end. The result goes into the part's own slot, which leaves the vector as the
// only data the threads share, and they only read it.
void AddRange(void* parameter)
{
    auto* part = static_cast<std::pair<const std::vector<int>*, std::pair<size_t, long>>*>(parameter);
    const std::vector<int>& values = *part->first;
    const size_t begin = part->second.first;
    long sum = 0;
    for (size_t i = begin; i < begin + values.size() / 4; ++i)
        sum += values[i];
    part->second.second = sum;
}

TEST(ThreadedDistributedTaskTest, ABorrowerSplitsItsWork)
{
    std::vector<int> values(4000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int>(i);
    DistributedTaskPool pool;
    pool.SetMaximumTasks(3);
    // Each part holds a pointer to the vector, a begin index and a sum. The begins are 0, 1000,
    // 2000 and 3000, so the quarters of 4000 values neither overlap nor leave a gap.
    std::pair<const std::vector<int>*, std::pair<size_t, long>> parts[4];
    for (size_t i = 0; i < 4; ++i)
        parts[i] = {&values, {i * 1000, 0}};
    DistributedTask* tasks[3] = {};
    const uint32 granted = pool.GetTasks(3, tasks);
    ASSERT_EQ(granted, 3u);
    for (uint32 i = 0; i < granted; ++i)
        ASSERT_TRUE(tasks[i]->PerformTask(AddRange, &parts[i]));
    AddRange(&parts[3]); // the last part on the calling thread
    // The waits must come before the sums are read, since a part's sum is written only at the end
    // of AddRange.
    for (uint32 i = 0; i < granted; ++i)
        tasks[i]->BlockUntilTaskCompletes();
    pool.ReturnTasks(granted, tasks);
    long total = 0;
    for (const auto& part : parts)
        total += part.second.second;
    // The values 0 to 3999 add up to 7998000, which also fits a 32-bit long.
    EXPECT_EQ(total, 4000L * 3999 / 2);
}

// The assert handler gets no context argument, so the Work to open reaches it through this
// pointer. It must be set before the handler is installed.
Work* s_openOnAssert = nullptr;

// Ignores its arguments, so any assertion raised while it is installed opens the gate.
void OpenOnAssert(const char*, const char*, const char*, unsigned int)
{
    s_openOnAssert->Open();
}

TEST(ThreadedDistributedTaskTest, ATaskReturnedWhileRunningIsWaitedFor)
{
    DistributedTaskPool pool;
    DistributedTask* task = nullptr;
    ASSERT_EQ(pool.GetTasks(1, &task), 1u);
    Work work;
    ASSERT_TRUE(task->PerformTask(DoWork, &work));
    WaitUntil([&] { return work.started.load() == 1; });
    // The assertion about the running task lets the task finish; the return
    // then waits for it.
    s_openOnAssert = &work;
    Quorvane::Debug::SetAssertHandler(OpenOnAssert);
    pool.ReturnTasks(1, &task);
    Quorvane::Debug::SetAssertHandler(&Quorvane::Debug::DefaultCallback);
    // The test does not open the gate itself, so a value of 1 shows that the handler ran.
    EXPECT_EQ(work.open.load(), 1) << "no assertion for a task returned while running";
    EXPECT_EQ(work.finished.load(), 1);
    // The pointer is still usable after the return because the pool keeps the task idle instead of
    // destroying it.
    EXPECT_TRUE(task->TaskCycleIsComplete());
    EXPECT_EQ(pool.GetIdleTaskCount(), 1u);
}
} // namespace
