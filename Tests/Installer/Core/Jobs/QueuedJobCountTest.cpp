// The installer build's count of queued jobs by job class.

#include "Packages/Util/Jobs/JobsTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace JobsTest;

constexpr int32 k_Read = JobClass("read");
constexpr int32 k_Compress = JobClass("cmpr");
constexpr int32 k_Decompress = JobClass("dcmp");
constexpr int32 k_Write = JobClass("writ");

TEST(ThreadedQueuedJobCountTest, CountsTheJobsWaitingInTheClassesPool)
{
    Census census;
    Gate gate;
    JobController controller;
    EXPECT_EQ(controller.GetQueuedJobCount(k_Read), 0) << "no pools yet";
    controller.CreateThreadPool(1); // reads, and every class not mapped
    controller.CreateThreadPool(1); // computation
    controller.CreateThreadPool(1); // writes
    controller.MapJobClass(k_Compress, 1);
    controller.MapJobClass(k_Decompress, 1);
    controller.MapJobClass(k_Write, 2);

    WorkOrder order;
    for (int32 jobClass : {k_Compress, k_Decompress, k_Compress, k_Compress, k_Write, k_Read})
        order.AddJob(RefPtr<Job>(new TestJob(census, 0, jobClass, {.gate = &gate})));
    ASSERT_TRUE(order.SubmitTo(controller));
    EXPECT_EQ(controller.GetQueuedJobCount(k_Compress), 4);
    EXPECT_EQ(controller.GetQueuedJobCount(k_Decompress), 4) << "the same pool";
    EXPECT_EQ(controller.GetQueuedJobCount(k_Write), 1);
    EXPECT_EQ(controller.GetQueuedJobCount(JobClass("zzzz")), 1) << "unmapped classes go to pool 0";

    // One job of the compute pool runs, three wait.
    controller.Pump();
    WaitUntil([&] { return gate.waiting.load() == 3; });
    EXPECT_EQ(controller.GetPool(1)->GetNumRunningJobs(), 1);
    EXPECT_EQ(controller.GetQueuedJobCount(k_Compress), 3);
    EXPECT_EQ(controller.GetQueuedJobCount(k_Write), 0);
    // The same count by pool index, for callers that hold one.
    EXPECT_EQ(controller.GetPendingJobCount(1), 3);

    gate.Open();
    RunToCompletion(controller);
    EXPECT_EQ(controller.GetQueuedJobCount(k_Compress), 0);
    EXPECT_EQ(census.executions.load(), 6);
}
} // namespace
