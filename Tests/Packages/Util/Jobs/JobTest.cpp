// Jobs on their own: reference counting, inputs, the monitored run and the
// forwarding of a job's output (or of its failure) to the next job.

#include "Packages/Util/Jobs/JobsTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace JobsTest;

// Drives jobs by hand on the test thread, with no controller or pool. A test sets inputs, calls
// MonitoredExecute and then ForwardOutput, and can look at both jobs between the steps. That order
// matters, since forwarding passes on whatever the run left behind, be it an output or a failure.
// Reference counts and the Census show who still holds a job or a value after each step.
constexpr int32 k_Class = JobClass("test");

TEST(JobTest, JobClassesAreFourCharacterCodes)
{
    // The first character takes the highest byte: 'r' is 0x72, 'e' 0x65, 'a' 0x61 and 'd' 0x64.
    // The static_assert also proves that the code can be computed at compile time.
    static_assert(JobClass("read") == 0x72656164);
    EXPECT_EQ(JobClass("writ"), 0x77726974);
    EXPECT_NE(JobClass("cmpr"), JobClass("dcmp"));
}

TEST(JobTest, ReferenceCountsAndCountedPointers)
{
    Census census;
    {
        // A new object starts without references; the pointer takes the first.
        RefPtr<JobData> first(new ValueData(1, census));
        EXPECT_EQ(first->GetRefCount(), 1);
        RefPtr<JobData> copy = first;
        EXPECT_EQ(first->GetRefCount(), 2);
        RefPtr<JobData>& self = copy;
        copy = self; // self-assignment keeps the object
        copy.assign(copy.get());
        EXPECT_EQ(first->GetRefCount(), 2);
        // A move hands the reference over, so the count stays at 2 and the source becomes empty.
        RefPtr<JobData> moved = std::move(copy);
        EXPECT_FALSE(copy); // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
        EXPECT_EQ(first->GetRefCount(), 2);
        // Assigning a raw pointer takes a reference to the new value and drops the one to the
        // first, whose count goes from 2 to 1. Both values are alive at this point.
        moved = new ValueData(2, census);
        EXPECT_EQ(first->GetRefCount(), 1);
        EXPECT_EQ(census.liveData.load(), 2);
        // This was the last reference to the first value, so it is destroyed and the second
        // remains.
        first.reset();
        EXPECT_EQ(census.liveData.load(), 1);
    }
    EXPECT_EQ(census.liveData.load(), 0);

    // Releasing an object that holds no reference is an assertion and
    // leaves it alone.
    AssertRecorder asserts;
    ValueData* loose = new ValueData(3, census);
    // The count is 0 as no RefPtr has held the object. Release must not delete it or take the
    // count below zero, which is why the test deletes it by hand.
    loose->Release();
    EXPECT_TRUE(asserts.Saw("m_RefCount>0"));
    EXPECT_EQ(census.liveData.load(), 1);
    delete loose;
}

TEST(JobTest, InputsAreClampedAndChecked)
{
    Census census;
    AssertRecorder asserts;
    RefPtr<TestJob> wide(new TestJob(census, 6, k_Class));
    EXPECT_TRUE(asserts.Saw("m_numRequiredInputs<=MAX_INPUTS"));
    // Six inputs are cut to the limit of 4, and below, -1 is raised to 0.
    EXPECT_EQ(wide->GetNumInputs(), 4);
    RefPtr<TestJob> none(new TestJob(census, -1, k_Class));
    EXPECT_EQ(none->GetNumInputs(), 0);
    // With no inputs to wait for, a job is ready from the start.
    EXPECT_TRUE(none->IsReady());

    RefPtr<TestJob> job(new TestJob(census, 2, k_Class));
    EXPECT_FALSE(job->IsReady());
    EXPECT_FALSE(job->DidFail());
    EXPECT_FALSE(job->IsPropagatingFailure());
    RefPtr<JobData> data(new ValueData(5, census));
    EXPECT_TRUE(job->SetInputData(1, data.get()));
    EXPECT_TRUE(job->IsInputSet(1));
    EXPECT_FALSE(job->IsInputSet(0));
    // Input 1 is set but input 0 is not, and readiness needs both.
    EXPECT_FALSE(job->IsReady());
    // Outside the job's inputs nothing is written.
    for (int32 index : {-1, 2, 4, 100})
    {
        // The limit is the job's own two inputs, not the maximum of 4: index 2 is refused although
        // it lies below that maximum.
        EXPECT_FALSE(job->SetInputData(index, data.get())) << index;
        EXPECT_FALSE(job->IsInputSet(index)) << index;
        EXPECT_EQ(job->GetInputData(index), nullptr) << index;
    }
    // One reference is the test's and one is input 1's, so the refused calls took none.
    EXPECT_EQ(data->GetRefCount(), 2);
    EXPECT_TRUE(job->SetInputData(0, data.get()));
    EXPECT_TRUE(job->IsReady());
    // Replacing an input drops the old one; the job's end drops the rest.
    EXPECT_TRUE(job->SetInputData(0, nullptr));
    // Setting input 0 had raised the count to 3; replacing it with null gives that reference back.
    EXPECT_EQ(data->GetRefCount(), 2);
    job.reset();
    EXPECT_EQ(data->GetRefCount(), 1);
}

TEST(JobTest, ForwardingHandsOverTheOutputOrTheFailure)
{
    struct Case
    {
        const char* name;
        Behaviour behaviour;
        bool propagating; // the job itself carries a failure from upstream
        // The expected outcome: whether the target receives a failure instead of data.
        bool targetFails;
    };
    const Case cases[] = {
        {"success with output", {.addend = 7}, false, false},
        {"failure", {.fail = true}, false, true},
        {"success without output", {.noOutput = true}, false, true},
        {"upstream failure", {.addend = 7}, true, true},
    };
    for (const Case& c : cases)
    {
        Census census;
        {
            RefPtr<TestJob> upstream(new TestJob(census, 1, k_Class, c.behaviour));
            // Input 0 is set below, so the forwarded input 1 is the last one missing and makes the
            // target ready.
            RefPtr<TestJob> target(new TestJob(census, 2, k_Class, {.addend = 100}));
            RefPtr<TestJob> after(new TestJob(census, 1, k_Class));
            upstream->SetInputData(0, RefPtr<JobData>(new ValueData(1, census)).get());
            target->SetInputData(0, RefPtr<JobData>(new ValueData(2, census)).get());
            ASSERT_TRUE(upstream->ConnectTo(target.get(), 1));
            ASSERT_TRUE(target->ConnectTo(after.get(), 0));
            if (c.propagating)
            {
                // A failed job before the upstream one marks it.
                RefPtr<TestJob> failed(new TestJob(census, 0, k_Class, {.fail = true}));
                // Input 0 already holds a value, which ConnectTo accepts. Forwarding the failure
                // then replaces that value.
                failed->ConnectTo(upstream.get(), 0);
                failed->MonitoredExecute();
                failed->ForwardOutput();
                EXPECT_TRUE(upstream->IsPropagatingFailure()) << c.name;
            }

            // Success without an output still returns true; the missing output matters only when
            // it is forwarded.
            EXPECT_EQ(upstream->MonitoredExecute(), !c.behaviour.fail && !c.propagating) << c.name;
            EXPECT_EQ(upstream->Executed(), c.propagating ? 0 : 1) << c.name;
            RefPtr<Job> next = upstream->ForwardOutput();
            ASSERT_EQ(next.get(), target.get()) << c.name;
            EXPECT_TRUE(target->IsReady()) << c.name;
            EXPECT_EQ(target->IsPropagatingFailure(), c.targetFails) << c.name;
            // The output moves on to the target, and the upstream job keeps nothing.
            EXPECT_EQ(upstream->GetOutputData(), nullptr) << c.name;
            // The cast gives null both for a missing input and for one that is not a ValueData, so
            // the failure case also checks the raw pointer.
            const ValueData* handed = dynamic_cast<const ValueData*>(target->GetInputData(1));
            if (c.targetFails)
            {
                EXPECT_EQ(handed, nullptr) << c.name << ": the failure input is a plain JobData";
                EXPECT_NE(target->GetInputData(1), nullptr) << c.name;
            }
            else
            {
                ASSERT_NE(handed, nullptr) << c.name;
                // The input 1 plus the addend 7.
                EXPECT_EQ(handed->m_Value, 8) << c.name;
            }

            // A target carrying a failure does not run and passes it on.
            EXPECT_EQ(target->MonitoredExecute(), !c.targetFails) << c.name;
            EXPECT_EQ(target->DidFail(), c.targetFails) << c.name;
            EXPECT_EQ(target->Executed(), c.targetFails ? 0 : 1) << c.name;
            // Called after a failure too, since this is how the job behind the target learns of
            // it.
            target->ForwardOutput();
            EXPECT_EQ(after->IsPropagatingFailure(), c.targetFails) << c.name;
            // The last job of a chain forwards nothing.
            EXPECT_FALSE(after->ForwardOutput()) << c.name;
        }
        EXPECT_EQ(census.liveJobs.load(), 0) << c.name;
        EXPECT_EQ(census.liveData.load(), 0) << c.name;
    }
}

class ThrowingJob : public Job
{
public:
    ThrowingJob() : Job(0) {}
    // Leaves by an exception and so returns no result for MonitoredExecute to read.
    bool Execute() override { throw std::runtime_error("job failed"); }
    int32 GetJobClass() const override { return k_Class; }
};

TEST(JobTest, AJobThatThrowsHasFailed)
{
    RefPtr<Job> job(new ThrowingJob);
    // The exception must be caught inside and turned into an ordinary failure; if it escaped, this
    // test would fail.
    EXPECT_FALSE(job->MonitoredExecute());
    EXPECT_TRUE(job->DidFail());
}

TEST(JobTest, ConnectToChecksTheInputIndex)
{
    Census census;
    RefPtr<TestJob> source(new TestJob(census, 0, k_Class));
    RefPtr<TestJob> target(new TestJob(census, 2, k_Class));
    // The target has inputs 0 and 1, so 2 is the first index past the end.
    EXPECT_FALSE(source->ConnectTo(target.get(), 2));
    EXPECT_FALSE(source->ConnectTo(target.get(), -1));
    // A refused connection leaves no link behind.
    EXPECT_EQ(source->GetForwardTarget(), nullptr);
    EXPECT_TRUE(source->ConnectTo(target.get(), 1));
    EXPECT_EQ(source->GetForwardTarget(), target.get());
    EXPECT_EQ(source->GetForwardInputIndex(), 1);
    // The link holds a reference of its own, so the target cannot vanish before the source has
    // forwarded to it.
    EXPECT_EQ(target->GetRefCount(), 2);
}
} // namespace
