/*
 * Checks how a progress meter turns positions inside nested ranges into reports over the whole
 * bar. The recorder's callback appends to a vector, which the tests compare with hand-computed
 * values. Expected reports lie 0.001 above the real position, capped at 1.0, while GetLastReported
 * gives the position without that offset. Steps posted by job threads take effect when the engine
 * thread applies them.
 */
#include "Engine/ProgressMeter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
/// A meter whose reports are recorded.
struct RecordedMeter
{
    // Declared before the meter, so it exists before the callback can run and outlives it. The
    // callback holds this object's address, so a RecordedMeter must stay where it was built.
    std::vector<float> reports;
    ProgressMeter meter{[this](float value) { reports.push_back(value); }};
};

TEST(ProgressMeterTest, ReportsOnlyVisibleStepsForward)
{
    // Each step: the call, then the reports it must make (none for empty).
    struct Step
    {
        float fraction;
        std::vector<float> reported;
    };
    struct Case
    {
        const char* name;
        float primed; // a first SetFraction that sets the last value
        std::vector<Step> steps;
    };
    // From 0.0, a move to 0.0005 is too small to report, 0.001 is reported as 0.002, and 0.0015 is
    // again less than 0.001 past the last accepted position. From 0.9, 0.9995 would give 1.0005
    // and is cut to 1.0.
    const Case cases[] = {
        {"tiny steps stay silent", 0.0f, {{0.0005f, {}}, {0.001f, {0.002f}}, {0.0015f, {}}}},
        {"the offset is capped at the end", 0.9f, {{0.9995f, {1.0f}}, {1.0f, {}}}},
        {"the end reports once", 0.9f, {{1.0f, {1.0f}}, {1.0f, {}}}},
        {"decreases report nothing", 0.5f, {{0.2f, {}}, {0.5005f, {}}, {0.502f, {0.503f}}}},
    };
    for (const Case& c : cases)
    {
        RecordedMeter recorded;
        if (c.primed > 0.0f)
            recorded.meter.SetFraction(c.primed);
        for (const Step& step : c.steps)
        {
            // Drops the reports of the priming call and of earlier steps.
            recorded.reports.clear();
            recorded.meter.SetFraction(step.fraction);
            ASSERT_EQ(recorded.reports.size(), step.reported.size()) << c.name << " at " << step.fraction;
            for (size_t i = 0; i < step.reported.size(); ++i)
                EXPECT_FLOAT_EQ(recorded.reports[i], step.reported[i]) << c.name;
        }
    }
}

TEST(ProgressMeterTest, NestedRangesMultiply)
{
    RecordedMeter recorded;
    recorded.meter.PushRange(0.02f, 0.96f);
    ASSERT_EQ(recorded.reports.size(), 1u) << "the push reports the range's start";
    EXPECT_FLOAT_EQ(recorded.reports[0], 0.021f);
    recorded.meter.SetFraction(0.5f);
    EXPECT_FLOAT_EQ(recorded.reports.back(), 0.501f);

    // The inner range starts at 0.02 + 0.96 * 0.5 = 0.5 and spans 0.96 * 0.25 = 0.24, so its end
    // is 0.74 of the whole bar.
    recorded.meter.PushRange(0.5f, 0.25f);
    recorded.meter.SetFraction(1.0f);
    EXPECT_FLOAT_EQ(recorded.meter.GetLastReported(), 0.74f);
    recorded.meter.PopRange();
    recorded.meter.PopRange();
    // Back on the root range; popping it more is ignored.
    recorded.meter.PopRange();
    recorded.meter.SetFraction(1.0f);
    EXPECT_FLOAT_EQ(recorded.reports.back(), 1.0f);
}

TEST(ProgressMeterTest, RangeBelowTheLastReportStaysSilentUntilItClimbs)
{
    RecordedMeter recorded;
    recorded.meter.SetFraction(0.6f);
    recorded.reports.clear();
    // A second pass restarting earlier in the bar.
    recorded.meter.PushRange(0.5f, 0.2f);
    recorded.meter.SetFraction(0.5f); // 0.6
    EXPECT_TRUE(recorded.reports.empty());
    recorded.meter.SetFraction(0.75f); // 0.65
    ASSERT_EQ(recorded.reports.size(), 1u);
    EXPECT_FLOAT_EQ(recorded.reports[0], 0.651f);
}

TEST(ProgressMeterTest, PostedStepsAdvanceThePositionInOrder)
{
    RecordedMeter recorded;
    recorded.meter.PushRange(0.0f, 0.5f);
    recorded.meter.SetPosition(0.2f);
    recorded.meter.PostStep(0.2f);
    recorded.meter.PostStep(0.4f);
    EXPECT_FLOAT_EQ(recorded.meter.GetPosition(), 0.2f) << "posting alone moves nothing";
    recorded.meter.ApplyPostedSteps();
    EXPECT_FLOAT_EQ(recorded.meter.GetPosition(), 0.8f);
    // The second step ends at 0.8 of the half bar.
    EXPECT_FLOAT_EQ(recorded.meter.GetLastReported(), 0.4f);
    recorded.meter.ApplyPostedSteps();
    EXPECT_FLOAT_EQ(recorded.meter.GetPosition(), 0.8f) << "applied steps are gone";
}

TEST(ThreadedProgressMeterTest, JobThreadsPostWhileTheEngineThreadMovesTheMeter)
{
    RecordedMeter recorded;
    constexpr int k_threads = 4;
    // 4 * 250 posts of 0.001 add up to 1.0; float sums round, hence the tolerance at the end.
    constexpr int k_steps = 250;
    recorded.meter.PushRange(0.0f, 1.0f);
    std::vector<std::thread> jobs;
    for (int t = 0; t < k_threads; ++t)
    {
        jobs.emplace_back(
            [&recorded]
            {
                for (int i = 0; i < k_steps; ++i)
                    recorded.meter.PostStep(1.0f / (k_threads * k_steps));
            });
    }
    for (int i = 0; i < 100; ++i)
    {
        recorded.meter.ApplyPostedSteps();
        // A nested range opens and closes between applies. The outer position must survive this,
        // or the final sum would miss 1.0.
        recorded.meter.PushRange(0.0f, 0.0f);
        recorded.meter.PopRange();
    }
    for (std::thread& job : jobs)
        job.join();
    // Nothing is posted after the joins, so this picks up whatever the loop left behind.
    recorded.meter.ApplyPostedSteps();
    EXPECT_NEAR(recorded.meter.GetPosition(), 1.0f, 1e-3f);
    for (size_t i = 1; i < recorded.reports.size(); ++i)
        EXPECT_GT(recorded.reports[i], recorded.reports[i - 1]);
}
} // namespace
