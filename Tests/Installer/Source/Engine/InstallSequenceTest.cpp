/*
 * Runs whole installs through InstallerEngine::Install with scripted operations and checks the
 * order of calls, the collected statuses and the flags left on the engine. Operations and the
 * records double write to one shared call log, so a single comparison shows how the phases and the
 * commit steps follow each other. The engine reaches its host and records through global setters,
 * so the fixture sets both before a test and clears them after it. Further tests cover a job that
 * fails late, a stop during the commit and the removal of recorded leftovers.
 */
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressMeter.h"
#include "EngineDoubles.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using EngineTest::CallLog;
using EngineTest::ScriptedOperation;

class InstallSequenceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InstallerState::Get().Reset();
        SetEngineHost(&m_host);
        SetEngineRecords(&m_records);
    }
    void TearDown() override
    {
        // The global pointers are cleared while the fixture's members are still alive, so they
        // never point at a destroyed host or records object.
        SetEngineRecords(nullptr);
        SetEngineHost(nullptr);
        InstallerState::Get().Reset();
    }

    EngineTest::RecordingHost m_host;
    // Must stay declared before m_records, whose initialiser binds to this log.
    CallLog m_calls;
    EngineTest::RecordingRecords m_records{m_calls};
};

TEST_F(InstallSequenceTest, OutcomesOfEachStep)
{
    struct Case
    {
        const char* name;
        const char* failingPhase; // the one operation's phase that fails, or ""
        bool nondestructive;
        bool commitSucceeds;
        bool result;
        // Kept apart from result because a failing postflight gives result false with committed
        // true.
        bool committed;
        bool stopRequested;
        CallLog calls;
        int lastLevel; // of the last status, -1 for none
    };
    const Case cases[] = {
        {"success",
         "",
         false,
         true,
         true,
         true,
         false,
         {"op.Preflight", "op.Execute", "records.ResolveConflicts", "records.LogChanges", "op.Postflight"},
         -1},
        {"preflight fails", "Preflight", false, true, false, false, true, {"op.Preflight"}, 3},
        {"execute fails", "Execute", false, true, false, false, true, {"op.Preflight", "op.Execute"}, 3},
        {"non-destructive", "", true, true, false, false, true, {"op.Preflight", "op.Execute"}, 4},
        {"commit fails",
         "",
         false,
         false,
         false,
         false,
         false,
         {"op.Preflight", "op.Execute", "records.ResolveConflicts"},
         3},
        // After the commit the changes stay: the failure is reported, and
        // nothing here or in the caller may undo them.
        {"postflight fails",
         "Postflight",
         false,
         true,
         false,
         true,
         false,
         {"op.Preflight", "op.Execute", "records.ResolveConflicts", "records.LogChanges", "op.Postflight"},
         2},
    };
    for (const Case& c : cases)
    {
        InstallerEngine engine;
        // The log and the host options belong to the fixture and outlive an iteration, so each
        // case has to empty them; the engine itself is new each time.
        m_calls.clear();
        m_host.options.clear();
        if (c.nondestructive)
            m_host.options["nondestructive"] = "1";
        m_records.commitSucceeds = c.commitSucceeds;
        auto operation = std::make_unique<ScriptedOperation>("op", m_calls);
        operation->weight = 1.0f;
        // An empty phase name adds no answer, so the operation succeeds throughout. A status built
        // from text alone has level 3, which is the last level expected when preflight or execute
        // fails.
        if (*c.failingPhase != '\0')
            operation->answers[c.failingPhase] = InstallerStatus("broken");
        engine.AddOperation(std::move(operation));

        std::vector<InstallerStatus> statuses;
        EXPECT_EQ(engine.Install(statuses), c.result) << c.name;
        EXPECT_EQ(m_calls, c.calls) << c.name;
        EXPECT_EQ(engine.IsCommitted(), c.committed) << c.name;
        // Only a run that ends before the commit leaves a stop requested; a failed commit or
        // postflight returns false without one.
        EXPECT_EQ(engine.IsStopRequested(), c.stopRequested) << c.name;
        EXPECT_FALSE(engine.IsStopDisabled()) << c.name;
        // The -1 keeps back() from being called on an empty vector, which would be undefined.
        EXPECT_EQ(statuses.empty() ? -1 : statuses.back().level, c.lastLevel) << c.name;
        if (c.nondestructive)
        {
            ASSERT_EQ(statuses.size(), 1u);
            EXPECT_EQ(statuses[0].message,
                      "Installation completed successfully in non-destructive mode. All changes "
                      "have been undone.");
        }
        if (std::string(c.name) == "postflight fails")
        {
            // The level 3 answer "broken" is not the last status here: the install ends with this
            // level 2 warning.
            EXPECT_EQ(statuses.back().message, "<FilesMayBeLeftBehind> (InstallerEngine::Install)");
        }
    }
}

class ThreadedInstallSequenceTest : public InstallSequenceTest
{
};

// With syncFlags at 0 nothing waits for the job after Execute, so its failure can only be found by
// the pump that ends the phase. The commit must come after that pump, or records calls would show
// up in the log.
TEST_F(ThreadedInstallSequenceTest, AFailureTheLastJobPushesAsItEndsIsNotCommitted)
{
    InstallerEngine engine;
    // This reference keeps the job alive for the whole install, since only a raw pointer is
    // submitted.
    Quorvane::Jobs::RefPtr<EngineTest::PushingJob> job(
        new EngineTest::PushingJob(InstallerStatus("write failed"), nullptr));
    auto operation = std::make_unique<ScriptedOperation>("queue", m_calls);
    operation->syncFlags = 0;
    operation->onExecute = [&] { ASSERT_TRUE(InstallerState::Get().JobController().SubmitJob(job.get())); };
    engine.AddOperation(std::move(operation));
    std::vector<InstallerStatus> statuses;
    EXPECT_FALSE(engine.Install(statuses));
    EXPECT_EQ(m_calls, (CallLog{"queue.Preflight", "queue.Execute"})) << "the commit never ran";
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().message, "write failed");
}

TEST_F(InstallSequenceTest, AStopDuringTheCommitOrPostflightIsIgnored)
{
    InstallerEngine engine;
    auto operation = std::make_unique<ScriptedOperation>("op", m_calls);
    // Ownership moves to the engine on the next line; the raw pointer stays usable as long as the
    // engine holds the operation.
    ScriptedOperation* op = operation.get();
    engine.AddOperation(std::move(operation));
    op->answers["Postflight"] = InstallerStatus();
    // Postflight has no hook of its own: the stop comes from the change log.
    struct StoppingRecords : EngineTest::RecordingRecords
    {
        StoppingRecords(CallLog& calls, InstallerEngine& stopped) : RecordingRecords(calls), engine(stopped)
        {
        }
        // Runs in the middle of the commit, between conflict resolution and postflight, when the
        // engine must already refuse stops.
        void LogChanges() override { engine.RequestStop(); }
        InstallerEngine& engine;
    } records(m_calls, engine);
    SetEngineRecords(&records);
    const int disablesBefore = m_host.stopDisables.load();
    std::vector<InstallerStatus> statuses;
    EXPECT_TRUE(engine.Install(statuses));
    EXPECT_FALSE(engine.IsStopRequested());
    // Compared as a difference, so the check does not depend on what the host counted earlier.
    EXPECT_EQ(m_host.stopDisables.load(), disablesBefore + 1) << "only the commit disables the Stop button";
    EXPECT_FLOAT_EQ(ProgressMeter::Get().GetLastReported(), 1.0f);
}

TEST_F(InstallSequenceTest, CleanUpDeletesOnlyRecordedRegularFiles)
{
    QuorvaneTest::TempDir folder;
    const std::string own = folder.Path() + "/own.temp";
    const std::string recorded = folder.Path() + "/game.dat.temp";
    const std::string link = folder.Path() + "/linked.temp";
    for (const std::string& path : {own, recorded})
        std::ofstream(path) << "x";
    // The link points at the unrecorded file, so a clean-up that followed links would delete
    // own.temp and fail the check on it below.
    ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
    // The third path does not exist, and Install must still return true with it in the list.
    m_records.leftovers = {recorded, link, folder.Path() + "/missing.temp"};

    InstallerEngine engine;
    engine.AddOperation(std::make_unique<ScriptedOperation>("op", m_calls));
    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(engine.Install(statuses));
    struct stat info
    {
    };
    // lstat looks at the directory entry itself, so the link is judged as a link and not by its
    // target.
    EXPECT_NE(::lstat(recorded.c_str(), &info), 0) << "the recorded leftover is gone";
    EXPECT_EQ(::lstat(own.c_str(), &info), 0) << "an unrecorded file with the same extension stays";
    EXPECT_EQ(::lstat(link.c_str(), &info), 0) << "a link is not followed nor deleted";
}
} // namespace
