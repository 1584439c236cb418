/*
 * Drives single phases of InstallerEngine with scripted operations and checks how each returned
 * status is logged, collected or turned into a stop. The same runner is then tested with nonfatal
 * blocks, stop requests, the cancelAt option, progress ranges and the disk space pass. The
 * threaded part starts the job controller and checks how results pushed by background jobs reach
 * the phase through PumpJobs. Host, installer state and result queue are shared, so tests and
 * their loops have to put back what they change.
 */
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressMeter.h"
#include "EngineDoubles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace
{
using EngineTest::CallLog;
using EngineTest::PushingJob;
using EngineTest::ScriptedOperation;

// Carries no action, so these tests depend on level and message alone.
InstallerStatus Status(int level, const char* message)
{
    return InstallerStatus(level, message, InstallerStatus::NoAction());
}

// Keeps the order of the statuses, so a comparison also checks the order of collection.
std::vector<int> Levels(const std::vector<InstallerStatus>& statuses)
{
    std::vector<int> levels;
    for (const InstallerStatus& status : statuses)
        levels.push_back(status.level);
    return levels;
}

class PhaseRunnerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InstallerState::Get().Reset();
        SetEngineHost(&m_host);
    }
    void TearDown() override
    {
        SetEngineHost(nullptr);
        m_engine.ClearOperations();
        InstallerState::Get().Reset();
    }
    ScriptedOperation& Add(const std::string& name)
    {
        auto operation = std::make_unique<ScriptedOperation>(name, m_calls);
        // Taken before the move; the reference stays valid until the engine drops its operations,
        // so tests can still adjust the script after adding.
        ScriptedOperation& added = *operation;
        m_engine.AddOperation(std::move(operation));
        return added;
    }

    EngineTest::RecordingHost m_host;
    CallLog m_calls;
    // Declared after the log its operations write to, so it is destroyed before that log.
    InstallerEngine m_engine;
};

TEST_F(PhaseRunnerTest, StatusesDecideWhetherThePhaseGoesOnAndWhatIsCollected)
{
    struct Case
    {
        const char* name;
        std::vector<int> levels; // one operation per level, Validate answers
        bool goOn;
        CallLog calls;
        std::vector<int> collected;
    };
    // Levels 0 and 1 go on and are not collected, 2 goes on and is collected, 3 and 5 stop and are
    // collected, and 4 stops uncollected. In {0, 3, 0} the third operation is therefore never
    // called.
    const Case cases[] = {
        {"all OK", {0, 0}, true, {"a.Validate", "b.Validate"}, {}},
        {"messages and warnings go on", {1, 2, 0}, true, {"a.Validate", "b.Validate", "c.Validate"}, {2}},
        {"an error stops and is collected", {0, 3, 0}, false, {"a.Validate", "b.Validate"}, {3}},
        {"a cancellation stops uncollected", {4, 0}, false, {"a.Validate"}, {}},
        {"levels above 4 are failures", {5, 0}, false, {"a.Validate"}, {5}},
    };
    for (const Case& c : cases)
    {
        InstallerEngine engine;
        m_calls.clear();
        m_host.logged.clear();
        for (size_t i = 0; i < c.levels.size(); ++i)
        {
            auto operation =
                std::make_unique<ScriptedOperation>(std::string(1, static_cast<char>('a' + i)), m_calls);
            operation->answers["Validate"] = Status(c.levels[i], "m");
            engine.AddOperation(std::move(operation));
        }
        std::vector<InstallerStatus> collected;
        EXPECT_EQ(engine.RunValidate(collected), c.goOn) << c.name;
        EXPECT_EQ(m_calls, c.calls) << c.name;
        // In the case {1, 2, 0} four statuses are logged, three from the operations and one from
        // the final pump, but only the 2 is collected.
        EXPECT_EQ(Levels(collected), c.collected) << c.name;
        // Every examined status reaches the log, and the final pump's too.
        EXPECT_EQ(m_host.logged.size(), c.calls.size() + (c.goOn ? 1 : 0)) << c.name;
        EXPECT_EQ(engine.IsStopRequested(), !c.goOn) << "a stopped runner requests a stop: " << c.name;
    }
}

TEST_F(PhaseRunnerTest, ErrorsInsideANonfatalBlockAreOnlyLogged)
{
    for (const bool nonfatal : {true, false})
    {
        InstallerEngine engine;
        m_calls.clear();
        m_host.logged.clear();
        auto open = std::make_unique<ScriptedOperation>("open", m_calls);
        auto failing = std::make_unique<ScriptedOperation>("fail", m_calls);
        auto close = std::make_unique<ScriptedOperation>("close", m_calls);
        if (nonfatal)
        {
            // The block is opened and closed by operations as they execute, so it covers exactly
            // what runs between them.
            open->onExecute = [] { InstallerState::Get().BeginNonfatal(); };
            close->onExecute = [] { InstallerState::Get().EndNonfatal(); };
        }
        failing->answers["Execute"] = Status(3, "disk on fire");
        engine.AddOperation(std::move(open));
        engine.AddOperation(std::move(failing));
        engine.AddOperation(std::move(close));
        engine.AddOperation(std::make_unique<ScriptedOperation>("after", m_calls));

        std::vector<InstallerStatus> collected;
        const bool goOn = engine.RunExecute(collected);
        EXPECT_EQ(goOn, nonfatal);
        ASSERT_GE(m_host.logged.size(), 2u);
        // Index 0 is the status of "open", so index 1 belongs to "fail".
        EXPECT_EQ(m_host.logged[1].message, "disk on fire");
        // Inside the block the error is lowered to level 1 before it is judged, and that is why it
        // neither stops the phase nor gets collected.
        EXPECT_EQ(m_host.logged[1].level, nonfatal ? 1 : 3);
        EXPECT_EQ(Levels(collected), nonfatal ? std::vector<int>{} : std::vector<int>{3});
        // Four calls mean that "close" and "after" still ran; without the block the phase ends
        // after "open" and "fail".
        EXPECT_EQ(m_calls.size(), nonfatal ? 4u : 2u);
        EXPECT_FALSE(InstallerState::Get().IsNonfatal());
        InstallerState::Get().Reset();
    }
}

TEST_F(PhaseRunnerTest, AStopTurnsTheNextStatusIntoACancellation)
{
    struct Case
    {
        bool streaming;
        const char* message;
    };
    for (const Case& c : {Case{false, "<InstallCanceled>"}, Case{true, "<InstallationHalted>"}})
    {
        InstallerEngine engine;
        m_calls.clear();
        m_host.logged.clear();
        m_host.streaming = c.streaming;
        engine.AddOperation(std::make_unique<ScriptedOperation>("a", m_calls));
        engine.AddOperation(std::make_unique<ScriptedOperation>("b", m_calls));
        // Requested before the phase starts, yet "a" still runs: the stop is noticed when its
        // status is examined, which then becomes level 4, and "b" is never reached.
        engine.RequestStop();
        std::vector<InstallerStatus> collected;
        EXPECT_FALSE(engine.RunPreflight(collected));
        EXPECT_EQ(m_calls, (CallLog{"a.Preflight"}));
        EXPECT_TRUE(collected.empty()) << "a cancellation is not collected";
        // A stopped phase logs no status from a final pump, so the cancellation stands alone.
        ASSERT_EQ(m_host.logged.size(), 1u);
        EXPECT_EQ(m_host.logged[0].level, 4);
        EXPECT_EQ(m_host.logged[0].message, c.message);
    }
    m_host.streaming = false;
}

TEST_F(PhaseRunnerTest, StopIsIgnoredWhileStoppingIsDisabled)
{
    m_engine.SetStopDisabled(true);
    m_engine.RequestStop();
    EXPECT_FALSE(m_engine.IsStopRequested());
    // Setting the flag alone is not counted by the host as disabling the Stop button.
    EXPECT_EQ(m_host.stopDisables.load(), 0);
    m_engine.SetStopDisabled(false);
    m_engine.RequestStop();
    EXPECT_TRUE(m_engine.IsStopRequested());
    // A cancellation at level 4 counts as a failure here although the phases do not collect it; a
    // warning at level 2 does not.
    EXPECT_TRUE(InstallerEngine::HasFailure({Status(2, ""), Status(4, "")}));
    EXPECT_FALSE(InstallerEngine::HasFailure({Status(0, ""), Status(1, ""), Status(2, "")}));
}

TEST_F(PhaseRunnerTest, CancelAtStopsExecuteOnceTheProgressReachesIt)
{
    struct Case
    {
        const char* value;
        size_t executed;
    };
    // Each operation is worth 25 percent and the limit is checked after it has run. "0" thus stops
    // after one, "50" after two, and "60percent" is read as 60 and stops at 75 after three. Text
    // without leading digits acts like 0, and an empty value sets no limit.
    const Case cases[] = {{"0", 1}, {"abc", 1}, {"50", 2}, {"60percent", 3}, {"", 4}};
    for (const Case& c : cases)
    {
        InstallerEngine engine;
        m_calls.clear();
        m_host.options["cancelAt"] = c.value;
        for (const char* name : {"a", "b", "c", "d"})
        {
            auto operation = std::make_unique<ScriptedOperation>(name, m_calls);
            operation->weight = 0.25f;
            engine.AddOperation(std::move(operation));
        }
        std::vector<InstallerStatus> collected;
        EXPECT_EQ(engine.RunExecute(collected), c.executed == 4) << c.value;
        EXPECT_EQ(m_calls.size(), c.executed) << c.value;
        EXPECT_TRUE(collected.empty()) << c.value;

        // Other phases ignore it.
        m_calls.clear();
        // The option is still set, so a preflight that runs both operations shows that only
        // Execute looks at it.
        InstallerEngine other;
        for (const char* name : {"a", "b"})
            other.AddOperation(std::make_unique<ScriptedOperation>(name, m_calls));
        EXPECT_TRUE(other.RunPreflight(collected)) << c.value;
        EXPECT_EQ(m_calls.size(), 2u);
    }
    m_host.options.clear();
}

TEST_F(PhaseRunnerTest, ProgressRangesFollowTheWeights)
{
    ScriptedOperation& a = Add("a");
    ScriptedOperation& b = Add("b");
    a.weight = 0.25f;
    b.weight = 0.75f;
    // Starts outside the progress range, so a hook that never ran would fail the check.
    float seenByB = -1.0f;
    b.onExecute = [&] { seenByB = ProgressMeter::Get().GetPosition(); };
    std::vector<InstallerStatus> collected;
    ASSERT_TRUE(m_engine.RunExecute(collected));
    // Already 0.25 + 0.75 while b is only starting, so a position read inside an operation is the
    // end of its range, not the work done so far.
    EXPECT_FLOAT_EQ(seenByB, 1.0f) << "an operation's range is laid out before it runs";
    EXPECT_FLOAT_EQ(ProgressMeter::Get().GetPosition(), 1.0f);
}

TEST_F(PhaseRunnerTest, DiskSpacePassTotalsIn64BitsAndNormalisesWeights)
{
    struct Case
    {
        std::vector<float> weights;
        std::vector<float> normalised;
    };
    // Each weight is divided by the sum: 1 and 3 become 1/4 and 3/4. A sum of zero would divide by
    // zero, so two operations get 1/2 each instead.
    const Case cases[] = {
        {{1.0f, 3.0f}, {0.25f, 0.75f}},
        {{262144.0f, 0.0f, 262144.0f}, {0.5f, 0.0f, 0.5f}},
        {{0.0f, 0.0f}, {0.5f, 0.5f}}, // no duration claimed anywhere: equal shares, never NaN
    };
    for (const Case& c : cases)
    {
        InstallerEngine engine;
        // The engine owns the operations; these pointers serve to read the weights it rewrites and
        // are valid only as long as it lives.
        std::vector<ScriptedOperation*> operations;
        for (const float weight : c.weights)
        {
            auto operation = std::make_unique<ScriptedOperation>("op", m_calls);
            operation->weight = weight;
            // Two of these make 6,000,000,000, more than the 4,294,967,295 a 32-bit total can
            // hold.
            operation->diskSpace = 3'000'000'000ull;
            operations.push_back(operation.get());
            engine.AddOperation(std::move(operation));
        }
        std::vector<InstallerStatus> collected;
        ASSERT_TRUE(engine.RunCalculateDiskSpace(collected));
        EXPECT_EQ(engine.GetTotalDiskSpace(), 3'000'000'000ull * c.weights.size());
        for (size_t i = 0; i < operations.size(); ++i)
        {
            EXPECT_FALSE(std::isnan(operations[i]->weight));
            EXPECT_FLOAT_EQ(operations[i]->weight, c.normalised[i]);
        }
    }
    // Without operations there is nothing to total or share out, and the pass must still succeed.
    InstallerEngine empty;
    std::vector<InstallerStatus> collected;
    EXPECT_TRUE(empty.RunCalculateDiskSpace(collected));
    EXPECT_EQ(empty.GetTotalDiskSpace(), 0u);
}

TEST_F(PhaseRunnerTest, QueuedResultsMergeWithTheWorstLevelWinning)
{
    struct Case
    {
        std::vector<InstallerStatus> queued;
        int level;
        const char* message;
    };
    // The results are merged in queue order: two warnings leave the later text "b", while a 3
    // followed by a 2 keeps "a".
    const Case cases[] = {
        {{}, 0, ""},
        {{Status(2, "a"), Status(2, "b")}, 2, "b"},
        {{Status(3, "a"), Status(2, "b")}, 3, "a"},
    };
    for (const Case& c : cases)
    {
        for (const InstallerStatus& status : c.queued)
            InstallerState::Get().Results().Push(status);
        const InstallerStatus result = m_engine.PumpJobs(false);
        EXPECT_EQ(result.level, c.level);
        EXPECT_EQ(result.message, c.message);
        InstallerStatus left;
        // The queue belongs to the shared state, so a leftover would also leak into the next case.
        EXPECT_FALSE(InstallerState::Get().Results().Pop(left)) << "the pump drains the queue";
    }
}

class ThreadedPhaseRunnerTest : public PhaseRunnerTest
{
protected:
    void SetUp() override
    {
        PhaseRunnerTest::SetUp();
        // Has to follow the base SetUp, which resets the state that holds the controller.
        InstallerState::Get().JobController().Start();
    }
    void Submit(const Quorvane::Jobs::RefPtr<PushingJob>& job)
    {
        // Only a raw pointer is handed over, so the caller keeps its own reference for as long as
        // it reads the job.
        ASSERT_TRUE(InstallerState::Get().JobController().SubmitJob(job.get()));
    }
};

TEST_F(ThreadedPhaseRunnerTest, AFailurePushedByTheLastJobAsItEndsFailsThePhase)
{
    // The operation queues a job and does not wait for it; the job's failure
    // arrives only as the job ends, while the final pump already sees no
    // work left.
    Quorvane::Jobs::RefPtr<PushingJob> job(new PushingJob(Status(3, "write failed"), nullptr));
    ScriptedOperation& queueing = Add("queue");
    // Zero removes the waiting around this operation, so the phase reaches its final pump with the
    // job possibly still running.
    queueing.syncFlags = 0;
    queueing.onExecute = [&] { Submit(job); };
    std::vector<InstallerStatus> collected;
    EXPECT_FALSE(m_engine.RunExecute(collected));
    ASSERT_EQ(Levels(collected), std::vector<int>{3});
    EXPECT_EQ(collected[0].message, "write failed");
}

TEST_F(ThreadedPhaseRunnerTest, SyncFlagsDecideWhoWaitsForEarlierJobs)
{
    // With 0, "next" runs while the job is still held back and releases it itself. With
    // k_syncBefore the engine must first wait for the job, so "next" finds it already past its
    // cue.
    for (const unsigned flags : {0u, unsigned{FileOperation::k_syncBefore}})
    {
        InstallerEngine engine;
        // Declared before the job, which holds its address and reads it from another thread.
        std::atomic<bool> cue{false};
        Quorvane::Jobs::RefPtr<PushingJob> job(new PushingJob(Status(2, "done"), &cue));
        bool jobEndedFirst = false;
        auto queueing = std::make_unique<ScriptedOperation>("queue", m_calls);
        queueing->syncFlags = 0;
        queueing->onExecute = [&] { Submit(job); };
        auto next = std::make_unique<ScriptedOperation>("next", m_calls);
        next->syncFlags = flags;
        next->onExecute = [&]
        {
            // Read before the cue is given below, so a true value cannot come from this
            // operation's own release.
            jobEndedFirst = job->cued.load();
            cue = true;
        };
        engine.AddOperation(std::move(queueing));
        engine.AddOperation(std::move(next));
        if (flags != 0)
            cue = true; // a waiting operation would otherwise wait for ever
        std::vector<InstallerStatus> collected;
        EXPECT_TRUE(engine.RunExecute(collected));
        EXPECT_EQ(jobEndedFirst, flags != 0) << flags;
        EXPECT_EQ(Levels(collected), std::vector<int>{2})
            << "the job's warning is collected at the latest at the end";
    }
}

TEST_F(ThreadedPhaseRunnerTest, AStopWhileJobsRunCancelsAndAbortsThem)
{
    std::atomic<bool> cue{false};
    Quorvane::Jobs::RefPtr<PushingJob> job(new PushingJob(Status(0, ""), &cue));
    Submit(job);
    std::thread stopper(
        [&]
        {
            // The first pause gives the pump time to start waiting on the running job; the second
            // keeps the job running past the stop request, before the cue lets it end.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            m_engine.RequestStop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            cue = true;
        });
    const InstallerStatus result = m_engine.PumpJobs(false);
    // Joined before the cue goes out of scope, and because destroying a joinable thread would end
    // the program.
    stopper.join();
    EXPECT_EQ(result.level, 4);
    // The pump reports a bare cancellation; the texts for the user seen in the earlier stop test
    // do not come from here.
    EXPECT_TRUE(result.message.empty());
    m_engine.AbortInstallJobs();
    InstallerStatus left;
    // After the abort no late result may remain, or a following phase would pick it up as its own.
    EXPECT_FALSE(InstallerState::Get().Results().Pop(left));
}
} // namespace
