// Work orders without a controller: building a graph, the refusals of
// Connect, cycle detection and validation.

#include "Packages/Util/Jobs/JobsTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace JobsTest;

constexpr int32 k_Class = JobClass("test");

// Jobs with 0, 1, 2 and 2 inputs; job 3 has its input 0 preset.
class WorkOrderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        int32 expected = 0;
        for (int32 inputs : {0, 1, 2, 2})
            ASSERT_EQ(m_Order.AddJob(RefPtr<Job>(new TestJob(m_Census, inputs, k_Class))), expected++);
        m_Order.GetJob(3)->SetInputData(0, RefPtr<JobData>(new ValueData(1, m_Census)).get());
    }

    Census m_Census;
    WorkOrder m_Order;
};

TEST_F(WorkOrderTest, AddJobRefusesNullAndRepeats)
{
    EXPECT_EQ(m_Order.AddJob(RefPtr<Job>()), -1);
    EXPECT_EQ(m_Order.AddJob(m_Order.GetJob(2)), -1);
    EXPECT_EQ(m_Order.GetNumJobs(), 4);
    EXPECT_FALSE(m_Order.GetJob(4));
    EXPECT_FALSE(m_Order.GetJob(-1));
}

TEST_F(WorkOrderTest, ConnectRefusesWhatCannotBeWired)
{
    ASSERT_TRUE(m_Order.Connect(0, 2, 1));
    struct Case
    {
        const char* name;
        int32 source, target, input;
    };
    const Case refused[] = {
        {"negative source", -1, 2, 0},
        {"source out of range", 4, 2, 0},
        {"negative target", 1, -1, 0},
        {"target out of range", 1, 4, 0},
        {"negative input", 1, 2, -1},
        {"input beyond the target's inputs", 1, 2, 2},
        {"input of a job without inputs", 1, 0, 0},
        {"source already connected", 0, 1, 0},
        {"input already connected", 1, 2, 1},
        {"input already set with data", 1, 3, 0},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(m_Order.Connect(c.source, c.target, c.input)) << c.name;
    // Nothing of the refused connections was recorded.
    EXPECT_EQ(m_Order.GetNextJob(0), 2);
    EXPECT_EQ(m_Order.GetNextJob(1), -1);
    EXPECT_TRUE(m_Order.IsInputConnected(2, 1));
    EXPECT_FALSE(m_Order.IsInputConnected(2, 0));
    EXPECT_FALSE(m_Order.IsInputConnected(3, 0));
    EXPECT_EQ(m_Order.GetNextJob(9), -1);
}

TEST_F(WorkOrderTest, CyclesAreFoundFromAnyJobThatLeadsIntoThem)
{
    // 2 -> 3 -> 2 closes a loop, and job 0 leads into it.
    ASSERT_TRUE(m_Order.Connect(0, 2, 0));
    ASSERT_TRUE(m_Order.Connect(2, 3, 1));
    EXPECT_FALSE(m_Order.CheckForCycle(0));
    ASSERT_TRUE(m_Order.Connect(3, 2, 1));
    EXPECT_TRUE(m_Order.CheckForCycle(0)); // the loop does not pass job 0
    EXPECT_TRUE(m_Order.CheckForCycle(2));
    EXPECT_TRUE(m_Order.CheckForCycle(3));
    EXPECT_FALSE(m_Order.CheckForCycle(1));
    EXPECT_FALSE(m_Order.Validate());
}

TEST_F(WorkOrderTest, ValidationWantsEachInputConnectedOrSetButNotBoth)
{
    // Job 1's input 0 from job 0, job 2's inputs from job 1 and preset data,
    // job 3's input 1 from job 2.
    ASSERT_TRUE(m_Order.Connect(0, 1, 0));
    ASSERT_TRUE(m_Order.Connect(1, 2, 0));
    EXPECT_FALSE(m_Order.Validate()) << "job 2's input 1 is neither connected nor set";
    m_Order.GetJob(2)->SetInputData(1, RefPtr<JobData>(new ValueData(2, m_Census)).get());
    EXPECT_FALSE(m_Order.Validate()) << "job 3's input 1 is neither connected nor set";
    ASSERT_TRUE(m_Order.Connect(2, 3, 1));
    EXPECT_TRUE(m_Order.Validate());
    // Data set on an input after it was connected is caught too.
    m_Order.GetJob(1)->SetInputData(0, RefPtr<JobData>(new ValueData(3, m_Census)).get());
    EXPECT_FALSE(m_Order.Validate());
    m_Order.GetJob(1)->SetInputData(0, nullptr);
    EXPECT_TRUE(m_Order.Validate());
}

TEST(WorkOrderLifetimeTest, AnOrderNeverSubmittedFreesItsJobs)
{
    Census census;
    {
        WorkOrder order;
        const int32 first = order.AddJob(RefPtr<Job>(new TestJob(census, 1, k_Class)));
        const int32 second = order.AddJob(RefPtr<Job>(new TestJob(census, 1, k_Class)));
        order.GetJob(first)->SetInputData(0, RefPtr<JobData>(new ValueData(1, census)).get());
        ASSERT_TRUE(order.Connect(first, second, 0));
        ASSERT_TRUE(order.Validate());
        order.BuildJobGraph();
        EXPECT_EQ(order.GetJob(first)->GetForwardTarget(), order.GetJob(second).get());
    }
    EXPECT_EQ(census.liveJobs.load(), 0);
    EXPECT_EQ(census.liveData.load(), 0);
    EXPECT_EQ(census.executions.load(), 0);
}
} // namespace
