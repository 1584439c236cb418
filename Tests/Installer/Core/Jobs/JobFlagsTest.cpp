// The installer build's jobs: the run-inline flag beside the result and the
// propagating-failure mark.

#include "Packages/Util/Jobs/JobsTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace JobsTest;

constexpr int32 k_Class = JobClass("cmpr");

// A job that asks to run on the thread that starts it.
class InlineJob : public TestJob
{
public:
    InlineJob(Census& census, int32 inputs, Behaviour behaviour = {})
        : TestJob(census, inputs, k_Class, behaviour)
    {
        SetRunInline(true);
    }
};

TEST(InstallerJobFlagsTest, FlagsStartClearedExceptTheResult)
{
    Census census;
    AssertRecorder asserts;
    RefPtr<TestJob> job(new TestJob(census, 7, k_Class));
    EXPECT_TRUE(asserts.Saw("m_numRequiredInputs<=MAX_INPUTS"));
    EXPECT_EQ(job->GetNumInputs(), 4);
    EXPECT_FALSE(job->RunsInline());
    EXPECT_FALSE(job->DidFail());
    EXPECT_FALSE(job->IsPropagatingFailure());

    RefPtr<InlineJob> inlined(new InlineJob(census, 1));
    EXPECT_TRUE(inlined->RunsInline());
    EXPECT_FALSE(inlined->DidFail());
    EXPECT_FALSE(inlined->IsPropagatingFailure());
}

TEST(InstallerJobFlagsTest, TheFlagsAreIndependentOfEachOther)
{
    Census census;
    RefPtr<TestJob> failed(new TestJob(census, 0, k_Class, {.fail = true}));
    RefPtr<InlineJob> job(new InlineJob(census, 1));
    failed->ConnectTo(job.get(), 0);
    EXPECT_FALSE(failed->MonitoredExecute());
    EXPECT_TRUE(failed->DidFail());
    EXPECT_FALSE(failed->IsPropagatingFailure());
    EXPECT_FALSE(failed->RunsInline());
    failed->ForwardOutput();
    // Marked, still inline, and failed only once skipped.
    EXPECT_TRUE(job->IsPropagatingFailure());
    EXPECT_TRUE(job->RunsInline());
    EXPECT_FALSE(job->DidFail());
    EXPECT_FALSE(job->MonitoredExecute());
    EXPECT_TRUE(job->DidFail());
    EXPECT_EQ(job->Executed(), 0);
}
} // namespace
