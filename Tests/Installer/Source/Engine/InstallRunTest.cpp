// Whole installations over small install scripts in a temporary folder: the
// main-thread run, the install folder check, the install thread and the
// completion routine, with a front end and a message box that record what
// they are asked and answer as scripted.

#include "Detection/ProductData.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationFactories.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "EngineDoubles.h"
#include "Operations/Message.h"
#include "Platform/UI/MainThreadQueue.h"
#include "Records/ConflictManager.h"
#include "Records/ConflictRecords.h"
#include "Records/InstallLog.h"
#include "Records/MessageBox.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;

/// The engine the scenario runs, which a WriteFile stops.
std::atomic<InstallerEngine*> s_engine{nullptr};

/// What the front end was asked, in order, with scripted answers.
class ScenarioHost : public EngineTest::RecordingHost
{
public:
    void ShowProgressSheet(const std::string&) override { Note("progress sheet"); }
    void HideProgressSheet() override { Note("hide sheet"); }
    void SetProgressMessage(const std::string& message) override { Note("progress " + message); }
    // The recorded line holds the name and both numbers, so a test can pin the exact sound:
    // PlaySound("Audio\\InstallFailed.wav", 1, 40) is noted as "sound Audio\InstallFailed.wav 1
    // 40".
    InstallerStatus PlaySound(const char* name, int flag, int value) override
    {
        Note(std::string("sound ") + name + " " + std::to_string(flag) + " " + std::to_string(value) +
             (MainThread::IsMainThread() ? "" : " off the main thread"));
        return InstallerStatus();
    }
    void PostCompletionNotification(const std::string&, const std::string& text) override
    {
        Note("notice " + text);
    }
    void QuitInstaller() override { Note("quit"); }
    std::string GetAutopilotInstallPath() override { return autopilot; }
    bool IsAutostartInstall() override { return false; }
    Quorvane::uint64 GetFreeSpace(const std::string& path) override
    {
        // All bits set stands for "not scripted" and asks the real file system. Zero can't play
        // that part, because a full disk is itself an answer that TheInstallFolderCheck scripts.
        return freeSpace != ~Quorvane::uint64{0} ? freeSpace : EngineHost::GetFreeSpace(path);
    }
    InstallerStatus InstallerCanInstallToPath(const std::string& folder) override
    {
        Note("can install " + folder);
        // Level 0 counts as "not scripted" and falls through to the real folder check, so a test
        // can script a warning or an error here but not a forced acceptance.
        return canInstall.level != 0 ? canInstall : EngineHost::InstallerCanInstallToPath(folder);
    }
    bool LaunchChildProcess(const std::string& path) override
    {
        Note("launch " + path);
        return true;
    }
    std::string FindInstallerDataFile(const std::string& name, InstallerStatus&, bool) override
    {
        // With no script set, the name comes back unchanged; otherwise whatever file the engine
        // asks for is answered with the test's own script.
        return script.empty() ? name : script;
    }
    bool IsStreamingMode() override { return streaming; }
    // Each call uses up one scripted answer. An empty string stands for a sheet closed without a
    // choice, and that is also the answer once the list has run out, so a loop over the sheet
    // can't read past its end.
    std::string DoFindGamePathSheet(const std::string&, const std::string&) override
    {
        Note("find game sheet");
        if (gameSheetAnswers.empty())
            return std::string();
        std::string answer = gameSheetAnswers.front();
        gameSheetAnswers.erase(gameSheetAnswers.begin());
        return answer;
    }

    // Returns a copy made under the lock, because the main thread polls the list while the install
    // thread may still be adding to it.
    std::vector<std::string> Calls()
    {
        const std::lock_guard<std::mutex> hold(m_mutex);
        return m_calls;
    }
    // Matches from the first character on, so a short prefix gathers a group: Count("sound") takes
    // in every sound, while a longer prefix with name and numbers picks one. A new note must not
    // begin with the text of a prefix that a test already counts.
    int Count(const std::string& prefix)
    {
        const auto calls = Calls();
        return static_cast<int>(std::count_if(
            calls.begin(), calls.end(), [&](const std::string& call) { return call.rfind(prefix, 0) == 0; }));
    }

    // A non-empty path makes the run unattended, and the completion routine then calls
    // QuitInstaller. Tests that wait for "quit" therefore have to set it; with an empty path that
    // wait would run into its time limit.
    std::string autopilot;
    std::string script;
    Quorvane::uint64 freeSpace = ~Quorvane::uint64{0};
    InstallerStatus canInstall;
    std::vector<std::string> gameSheetAnswers;

private:
    void Note(const std::string& call)
    {
        const std::lock_guard<std::mutex> hold(m_mutex);
        m_calls.push_back(call);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

/// Records every message box and answers with the scripted choice.
class ScenarioMessages : public MessageHost
{
public:
    struct Shown
    {
        std::string heading;
        std::vector<std::string> messages;
        bool secondButton;
    };
    // The result is the number of the chosen button, 1 for the first and 2 for the second. It is
    // returned as scripted even when no second button was offered, so a test can answer 2
    // throughout and still check that nothing was launched without the button.
    int ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const std::string& heading,
                       const std::string&, const char* second) override
    {
        // A null label for the second button means the box has just one.
        Shown shown{heading, {}, second != nullptr};
        for (const InstallerStatus& status : statuses)
            shown.messages.push_back(status.message);
        const std::lock_guard<std::mutex> hold(m_mutex);
        m_shown.push_back(shown);
        // The one-off answers go first and are used up from the front. When they are gone, the
        // standing answer applies to every later box.
        if (!answers.empty())
        {
            const int next = answers.front();
            answers.erase(answers.begin());
            return next;
        }
        return answer;
    }
    void CancelErrorDialog() override {}
    std::string GetErrorsOption() override { return std::string(); }
    void ReportFailure(int) override {}
    std::time_t Now() override { return 0; }

    std::vector<Shown> All()
    {
        const std::lock_guard<std::mutex> hold(m_mutex);
        return m_shown;
    }

    int answer = 1;
    /// Answers given first, in order, before answer.
    std::vector<int> answers;

private:
    std::mutex m_mutex;
    std::vector<Shown> m_shown;
};

/// The repack element's double: declares its file to the conflict manager
/// and writes its text there; attribute fail names a phase that fails,
/// stop one in which the user presses Stop, warn one that warns.
class WriteFile : public FileOperation
{
public:
    // The attributes come as name and value in turn, ended by a null name, so the loop steps by
    // two. A null array is accepted and leaves all members empty, which means no scripted outcome
    // in any phase.
    static InstallerStatus Create(FileOperation*& out, const char* const* attributes)
    {
        auto* operation = new WriteFile();
        out = operation;
        for (const char* const* a = attributes; a != nullptr && *a != nullptr; a += 2)
        {
            // The chain of conditions yields the member itself, so one assignment serves all five
            // attributes. A name that matches none of the first four lands in m_warn. Values are
            // expanded first: with Target set to the game folder, "{Target}a.txt" becomes the full
            // path of a.txt.
            const std::string name = a[0];
            (name == "path"   ? operation->m_path
             : name == "text" ? operation->m_text
             : name == "fail" ? operation->m_fail
             : name == "stop" ? operation->m_stop
                              : operation->m_warn) = ExpandedAttribute(a[1]);
        }
        return InstallerStatus();
    }
    InstallerStatus Validate() override { return Answer("Validate"); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override
    {
        // The declared size is the byte length of the text, so "new" asks for 3 bytes.
        // EarlyEndsLeaveTheTreeAndStartNoThread relies on this when it scripts 2 bytes of free
        // space.
        diskSpace = m_text.size();
        weight = 1.0f;
        return Answer("DiskSpace");
    }
    InstallerStatus ConflictCheck() override
    {
        // Declares the path under the current pass number. Execute looks the file up with the same
        // pair of pass number and path, so both calls must use the same key.
        InstallerStatus status =
            ConflictManager::Get().AddFile(InstallerState::Get().GetPassNumber(), m_path,
                                           UninstallInfo::Default(), ConflictResolution::Replace(), false);
        // Merges the scripted answer into the manager's own, keeping the more severe, so neither a
        // real conflict nor a scripted one is lost.
        InstallerStatus::KeepWorst(status, Answer("ConflictCheck"));
        return status;
    }
    InstallerStatus Preflight() override { return Answer("Preflight"); }
    InstallerStatus Execute() override
    {
        // The text goes to the path the conflict manager hands out, not to m_path itself. That is
        // what lets a failed run still show the old contents of a.txt.
        const std::string working =
            ToNativePath(ConflictManager::Get().GetObject(InstallerState::Get().GetPassNumber(), m_path));
        // The write comes before the scripted answer, so an Execute that fails or stops has
        // already left a file behind. The expected trees then prove that the rollback removes it
        // and brings the old file back. The temporary stream closes at the end of the statement,
        // before any later step can touch the file.
        std::ofstream(working, std::ios::binary) << m_text;
        return Answer("Execute");
    }
    InstallerStatus Postflight() override { return Answer("Postflight"); }

private:
    // Turns the attributes into the result of one phase. The phase names passed in are the values
    // a script writes, such as fail="Postflight", so renaming one here silently disables the
    // scripts that use it.
    InstallerStatus Answer(const char* phase)
    {
        // A stop is only a request to the engine and doesn't itself fail the phase: the operation
        // goes on to answer as if nothing had happened, and the engine has to notice the request.
        // Without an engine in s_engine, the attribute has no effect.
        if (m_stop == phase && s_engine.load() != nullptr)
            s_engine.load()->RequestStop();
        // Failure is tested before the warning, so a phase named in both attributes fails.
        if (m_fail == phase)
            return InstallerStatus(std::string("failed in ") + phase);
        if (m_warn == phase)
            return InstallerStatus(InstallerStatus::k_warning, std::string("warned in ") + phase,
                                   InstallerStatus::NoAction());
        return InstallerStatus();
    }
    std::string m_path, m_text, m_fail, m_stop, m_warn;
};

/// The script's frame; the pass element moves the pass counter on in every
/// phase, as the install state's pass blocks do.
class Frame : public FileOperation
{
public:
    explicit Frame(bool pass) : m_pass(pass) {}
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus ConflictCheck() override { return Step(); }
    InstallerStatus Preflight() override { return Step(); }
    InstallerStatus Execute() override { return Step(); }
    InstallerStatus Postflight() override { return Step(); }
    // The begin and finish elements get the same plain frame, which answers every phase with
    // success and leaves the pass counter alone.
    static InstallerStatus Install(FileOperation*& out, const char* const*)
    {
        out = new Frame(false);
        return InstallerStatus();
    }
    static InstallerStatus Pass(FileOperation*& out, const char* const*)
    {
        out = new Frame(true);
        return InstallerStatus();
    }

private:
    // Shared by the four phases from the conflict check to postflight. Validate doesn't come
    // through here and so doesn't move the counter.
    InstallerStatus Step()
    {
        if (m_pass)
            InstallerState::Get().NextPass();
        return InstallerStatus();
    }
    bool m_pass;
};

// The engine's state, conditions, symbols and factories live in process-wide singletons that
// outlast a test, so they are cleared both before and after each one. Host, messages and records
// are members whose addresses are lent to the engine for the length of the test.
class InstallRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed assertion here leaves SetUp and skips the test body, so nothing is written when
        // there is no temporary folder. TearDown still runs, and its steps do not depend on how
        // far SetUp came.
        ASSERT_TRUE(m_dir.Ok());
        // The completion routine reads the game folder from the registry.
        setenv("XDG_CONFIG_HOME", (m_dir.Path() + "/config").c_str(), 1);
        // Both folders lie inside the temporary one, so a run neither reads nor changes the
        // settings of the user who starts the tests. Later code must not take these paths before
        // this point.
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
        // Makes the thread that runs the tests the main thread, the one that later works off the
        // queue in RunUntil and Drain.
        MainThread::SetMainThread();
        InstallerState::Get().Reset();
        ConflictManager::Get().Reset();
        Conditions::Get().ClearAll();
        Symbols::Get().Clear();
        InstallerProductData::Get().Clear();
        InstallerLocalization::Get().Clear();
        // Each text is defined as its own key, so the tests can compare headings and messages with
        // the keys and don't depend on any wording.
        for (const char* key : {"InstallFailed", "InstallStopped", "InstalledWithWarnings", "ConflictWarning",
                                "InstallerCouldntInitialize", "ClickRepairButton", "RepairButton"})
            InstallerLocalization::Get().DefineSymbol(key, key);
        // Supplies the log, warn and flunk elements of the scripts; the four registrations that
        // follow add the frame and the file writer.
        RegisterMessageOperations();
        RegisterOperationFactory(OperationClass::BeginInstall, Frame::Install);
        RegisterOperationFactory(OperationClass::OpenPass, Frame::Pass);
        RegisterOperationFactory(OperationClass::FinishInstall, Frame::Install);
        RegisterOperationFactory(OperationClass::Repack, WriteFile::Create);
        // The trailing slash is needed: tests append file names directly, Tree cuts off exactly
        // this many characters, and stored install folders are compared with this string.
        m_game = m_dir.Path() + "/Game/";
        fs::create_directories(m_game);
        Symbols::Get().DefineSymbol("Target", ToScriptPath(m_game));
        m_host.autopilot = ToScriptPath(m_game);
        SetEngineHost(&m_host);
        SetEngineRecords(&m_records);
        SetMessageHost(&m_messages);
    }
    void TearDown() override
    {
        // Goes over every operation class, so the message operations are unregistered too and no
        // factory of this fixture is left for tests elsewhere in the process.
        for (size_t i = 0; i < static_cast<size_t>(OperationClass::count); ++i)
            RegisterOperationFactory(static_cast<OperationClass>(i), nullptr);
        // The engine's pointers are withdrawn here, because m_host, m_messages and m_records are
        // destroyed right after TearDown.
        SetMessageHost(nullptr);
        SetEngineRecords(nullptr);
        SetEngineHost(nullptr);
        InstallerState::Get().Reset();
        ConflictManager::Get().Reset();
        Conditions::Get().ClearAll();
        Symbols::Get().Clear();
        InstallerLocalization::Get().Clear();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }

    // Wraps the body in the root element and overwrites the one script file of this test. The path
    // is stored in m_host; a test that installs its own host has to copy it over.
    void WriteScript(const std::string& body)
    {
        m_host.script = m_dir.File("InstallerFileList.xml");
        std::ofstream(m_host.script, std::ios::binary) << "<install>" << body << "</install>";
    }

    /// Runs the installation as the application's start-up does and waits
    /// on the main thread until the completion routine has quit it.
    void RunToTheEnd(InstallerEngine& engine)
    {
        // The wait looks for "quit" on m_host, so this helper works only while m_host is the
        // engine's host. Tests with a local host repeat these steps with their own.
        engine.Run("");
        // An expectation instead of an assertion, so after a timeout the install thread is still
        // waited for before the caller's engine is destroyed.
        EXPECT_TRUE(
            MainThread::RunUntil([this] { return m_host.Count("quit") > 0; }, std::chrono::seconds(30)));
        engine.WaitForInstallThread();
        // Works off whatever the thread queued after the quit was noted, so nothing of this run is
        // left to execute during the next one.
        MainThread::Drain();
    }

    /// Every file below the game folder with its contents.
    std::vector<std::string> Tree() const
    {
        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(m_game))
        {
            // Cuts off the game folder and keeps the relative path. A file becomes "a.txt=old"; a
            // folder has no "=" part, so a leftover empty folder shows up in a comparison as well.
            std::string line = entry.path().string().substr(m_game.size());
            if (entry.is_regular_file())
            {
                std::ifstream in(entry.path(), std::ios::binary);
                std::stringstream text;
                text << in.rdbuf();
                line += "=" + text.str();
            }
            entries.push_back(line);
        }
        // The order of a directory iteration is unspecified; sorting makes the result comparable
        // with a fixed list.
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // Declared first and so destroyed last, after the members that may still refer to files inside
    // it.
    QuorvaneTest::TempDir m_dir{"installrun"};
    std::string m_game;
    ScenarioHost m_host;
    ScenarioMessages m_messages;
    ConflictRecords m_records{ConflictManager::Get(), InstallerState::Get()};
};

using ThreadedInstallRunTest = InstallRunTest;

// The alias gives the tests that wait for an install thread their own suite name, so a filter can
// select them, while the fixture stays the same. This one runs one file replacement per row and
// checks report, sound, repair offer and remaining files together.
TEST_F(ThreadedInstallRunTest, OutcomeTable)
{
    struct Case
    {
        const char* name;
        std::string attributes;
        bool streaming;
        bool repairProgram;
        std::string heading;
        bool sound;
        bool repairOffered;
        std::vector<std::string> tree;
    };
    // An empty heading means no message box at all. The two stop variants differ for that reason:
    // a stop alone collects no status and stays silent, while the rows with a preflight warning
    // have something to report. Streaming turns the heading of a failure from InstallFailed into
    // InstallStopped.
    const std::vector<Case> cases = {
        {"success shows nothing", "", false, true, "", false, false, {"a.txt=new"}},
        {"success with a warning",
         "warn=\"Execute\"",
         false,
         true,
         "InstalledWithWarnings",
         false,
         false,
         {"a.txt=new"}},
        {"failure", "fail=\"Execute\"", false, true, "InstallFailed", true, true, {"a.txt=old"}},
        {"failure without a repair program",
         "fail=\"Execute\"",
         false,
         false,
         "InstallFailed",
         true,
         false,
         {"a.txt=old"}},
        {"failure while streaming",
         "fail=\"Execute\"",
         true,
         true,
         "InstallStopped",
         true,
         true,
         {"a.txt=old"}},
        {"a clean stop collects nothing to show",
         "stop=\"Execute\"",
         false,
         true,
         "",
         false,
         false,
         {"a.txt=old"}},
        {"stop",
         "warn=\"Preflight\" stop=\"Execute\"",
         false,
         true,
         "InstallStopped",
         false,
         false,
         {"a.txt=old"}},
        {"stop while streaming",
         "warn=\"Preflight\" stop=\"Execute\"",
         true,
         true,
         "InstallStopped",
         false,
         false,
         {"a.txt=old"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_game);
        fs::create_directories(m_game);
        std::ofstream(m_game + "a.txt") << "old";
        if (c.repairProgram)
        {
            // The mode is set explicitly, since that of a new file depends on the umask, and a
            // program its group can write to is not offered for repair.
            std::ofstream(m_game + "Repair.exe") << "#!/bin/sh\n";
            ::chmod((m_game + "Repair.exe").c_str(), 0755);
        }
        WriteScript("<repack path=\"{Target}a.txt\" text=\"new\" " + c.attributes + "/>");
        // A fresh host and message box for each row let every count start at zero.
        ScenarioHost host;
        host.autopilot = m_host.autopilot;
        host.script = m_host.script;
        host.streaming = c.streaming;
        ScenarioMessages messages;
        // Picks the second button, so the repair program is launched wherever it is offered.
        messages.answer = 2;
        SetEngineHost(&host);
        SetMessageHost(&messages);
        // Each row starts from empty records and conditions. Otherwise the InstallComplete of a
        // successful row would still be set when a failing row checks that it isn't.
        ConflictManager::Get().Reset();
        m_records.Reset();
        Conditions::Get().ClearAll();
        {
            InstallerEngine engine;
            // Set before Run, so that a stop attribute finds the engine in whichever phase it
            // names, and cleared before the block ends, so that no operation can reach an engine
            // that is gone.
            s_engine.store(&engine);
            engine.Run("");
            EXPECT_TRUE(
                MainThread::RunUntil([&host] { return host.Count("quit") > 0; }, std::chrono::seconds(30)));
            engine.WaitForInstallThread();
            MainThread::Drain();
            // Success and the new contents must go together: a warning still counts as success,
            // while a stop or a failure leaves "old" and reports none.
            EXPECT_EQ(engine.HasSucceeded(), c.tree == std::vector<std::string>{"a.txt=new"});
            s_engine.store(nullptr);
        }
        std::vector<std::string> tree = Tree();
        // The repair program is part of the setup, not of the outcome, so its entry is dropped
        // before the trees are compared.
        tree.erase(std::remove_if(tree.begin(), tree.end(),
                                  [](const std::string& e) { return e.rfind("Repair.exe", 0) == 0; }),
                   tree.end());
        EXPECT_EQ(tree, c.tree);

        const auto shown = messages.All();
        for (auto& m : shown)
            for (auto& t : m.messages)
                std::printf("SHOWN %s: %s\n", m.heading.c_str(), t.c_str());
        if (c.heading.empty())
            EXPECT_TRUE(shown.empty());
        else
        {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].heading, c.heading);
            EXPECT_EQ(shown[0].secondButton, c.repairOffered);
            // The hint in the text and the second button have to appear together or not at all.
            const bool offered = std::find(shown[0].messages.begin(), shown[0].messages.end(),
                                           "ClickRepairButton") != shown[0].messages.end();
            EXPECT_EQ(offered, c.repairOffered);
        }
        EXPECT_EQ(host.Count("sound Audio\\InstallFailed.wav 1 40"), c.sound ? 1 : 0)
            << "played on the main thread, once";
        // With the exact count above, this also rules out any other sound.
        EXPECT_EQ(host.Count("sound"), c.sound ? 1 : 0);
        EXPECT_EQ(host.Count("launch"), c.repairOffered ? 1 : 0) << "the repair button was chosen";
        EXPECT_EQ(host.Count("quit"), 1) << "the completion routine runs once";
        // Accepts the message with its key in either kind of bracket. It is expected once when the
        // old file was restored outside streaming: "failure" gives 1, "failure while streaming"
        // gives 0, and both successes give 0.
        EXPECT_EQ(host.Count("progress {CleaningUp}") + host.Count("progress <CleaningUp>"),
                  !c.tree.empty() && c.tree[0] == "a.txt=old" && !c.streaming ? 1 : 0);
        EXPECT_EQ(Conditions::Get().IsSet("InstallComplete"),
                  c.tree == std::vector<std::string>{"a.txt=new"});
    }
}

TEST_F(ThreadedInstallRunTest, TheRepairProgramMustBeARegularFileOnlyItsOwnerCanChange)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string&)> make;
        bool offered;
    };
    // The link's target lies outside the game folder, so clearing that folder between rows keeps
    // it. It has mode 0755 itself, which means the link row can be refused only for being a link.
    const std::string elsewhere = m_dir.File("elsewhere.sh");
    std::ofstream(elsewhere) << "#!/bin/sh\n";
    ::chmod(elsewhere.c_str(), 0755);
    const std::vector<Case> cases = {
        {"owner-only",
         [](const std::string& p)
         {
             std::ofstream(p) << "x";
             ::chmod(p.c_str(), 0755);
         },
         true},
        {"group-writable",
         [](const std::string& p)
         {
             // Mode 0775 adds write permission for the group and 0757, in the next row, for
             // everyone else; either one is enough to withhold the button.
             std::ofstream(p) << "x";
             ::chmod(p.c_str(), 0775);
         },
         false},
        {"world-writable",
         [](const std::string& p)
         {
             std::ofstream(p) << "x";
             ::chmod(p.c_str(), 0757);
         },
         false},
        {"a link", [&](const std::string& p) { ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0); },
         false},
        {"a folder", [](const std::string& p) { fs::create_directories(p); }, false},
    };
    // The installation has to fail, because the repair button is offered on the failure report.
    WriteScript("<repack path=\"{Target}a.txt\" text=\"new\" fail=\"Execute\"/>");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_game);
        fs::create_directories(m_game);
        c.make(m_game + "Repair.exe");
        ScenarioMessages messages;
        // Picks the first button, so no launch is asked for even in the row that offers the
        // repair.
        messages.answer = 1;
        SetMessageHost(&messages);
        ScenarioHost host;
        host.autopilot = m_host.autopilot;
        host.script = m_host.script;
        SetEngineHost(&host);
        ConflictManager::Get().Reset();
        m_records.Reset();
        Conditions::Get().ClearAll();
        InstallerEngine engine;
        engine.Run("");
        EXPECT_TRUE(
            MainThread::RunUntil([&host] { return host.Count("quit") > 0; }, std::chrono::seconds(30)));
        engine.WaitForInstallThread();
        const auto shown = messages.All();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].secondButton, c.offered);
    }
}

TEST_F(ThreadedInstallRunTest, APostflightFailureKeepsTheCommittedFiles)
{
    std::ofstream(m_game + "a.txt") << "old";
    // A user's file whose name looks temporary. The cleanup must go by its own records and not by
    // file extension, or this file would disappear.
    std::ofstream(m_game + "notes.temp") << "the user's own";
    // The second file shows that the commit covers the whole installation: b.txt stays although
    // the operation before it failed in postflight.
    WriteScript("<repack path=\"{Target}a.txt\" text=\"new\" fail=\"Postflight\"/>"
                "<repack path=\"{Target}b.txt\" text=\"second\"/>");
    InstallerEngine engine;
    RunToTheEnd(engine);
    EXPECT_FALSE(engine.HasSucceeded());
    EXPECT_TRUE(engine.IsCommitted());
    EXPECT_EQ(Tree(), (std::vector<std::string>{"a.txt=new", "b.txt=second", "notes.temp=the user's own"}))
        << "the commit replaced the old file, so nothing may be undone";
    const auto shown = m_messages.All();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].heading, "InstallFailed");

    // Whatever records are in place, none is asked to undo a commit.
    std::vector<std::string> calls;
    // Notes each call in the list, which is declared before it and so outlives it. The expected
    // list holds no records.Rollback, although this run fails in the same phase.
    EngineTest::RecordingRecords records(calls);
    SetEngineRecords(&records);
    ScenarioHost host;
    host.autopilot = m_host.autopilot;
    host.script = m_host.script;
    SetEngineHost(&host);
    Conditions::Get().ClearAll();
    InstallerEngine second;
    second.Run("");
    EXPECT_TRUE(MainThread::RunUntil([&host] { return host.Count("quit") > 0; }, std::chrono::seconds(30)));
    second.WaitForInstallThread();
    MainThread::Drain();
    EXPECT_FALSE(second.HasSucceeded());
    EXPECT_EQ(calls, (std::vector<std::string>{"records.ResolveConflicts", "records.LogChanges"}));
    // Puts the fixture's records back before the local ones go out of scope.
    SetEngineRecords(&m_records);
}

TEST_F(ThreadedInstallRunTest, ASuccessLeavesNoTemporaryNameAndKeepsTheUsersFiles)
{
    std::ofstream(m_game + "a.txt") << "old";
    std::ofstream(m_game + "notes.temp") << "the user's own";
    std::ofstream(m_game + "old.Trash") << "the user's own";
    WriteScript("<repack path=\"{Target}a.txt\" text=\"new\"/><repack path=\"{Target}b.txt\" text=\"two\"/>");
    InstallerEngine engine;
    RunToTheEnd(engine);
    EXPECT_TRUE(engine.HasSucceeded());
    EXPECT_EQ(Tree(), (std::vector<std::string>{"a.txt=new", "b.txt=two", "notes.temp=the user's own",
                                                "old.Trash=the user's own"}));
    EXPECT_TRUE(Conditions::Get().IsSet("InstallComplete"));
    EXPECT_EQ(m_host.Count("progress sheet"), 1);
}

TEST_F(ThreadedInstallRunTest, EachRunPutsItsEntryAtTheTopOfTheInstallReport)
{
    InstallerProductData::Get().DefineSymbol("LogFileName", "Install");
    // SetUp doesn't clear the log, so lines from an earlier test in the same process would
    // otherwise end up in the first entry.
    InstallLog::Get().Clear();
    WriteScript("<repack path=\"{Target}a.txt\" text=\"new\"/>");
    // Two runs with different product names write to one report, which makes their order visible.
    for (const char* name : {"First", "Second"})
    {
        InstallerProductData::Get().DefineSymbol("DisplayProductName", name);
        InstallerEngine engine;
        RunToTheEnd(engine);
        EXPECT_TRUE(engine.HasSucceeded());
        EXPECT_TRUE(InstallLog::Get().IsEmpty()) << "the lines went into the report";
    }
    std::ifstream in(m_game + "Install.html", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string report = text.str();
    EXPECT_EQ(report.rfind("<html>\r\n", 0), 0u) << report;
    // find returns npos, the largest value, for a missing heading. A missing "Second" fails here,
    // but a missing "First" would pass, so the next expectation checks for it separately.
    EXPECT_LT(report.find("<h2>Second</h2>"), report.find("<h2>First</h2>")) << report;
    EXPECT_NE(report.find("<h2>First</h2>"), std::string::npos) << report;
    // The last 18 characters are the two closing tags at 7 characters each plus two line ends of
    // 2. Each new entry has to go in before them without adding a second pair.
    EXPECT_EQ(report.substr(report.size() - 18), "</body>\r\n</html>\r\n");
}

TEST_F(InstallRunTest, EarlyEndsLeaveTheTreeAndStartNoThread)
{
    struct Case
    {
        const char* name;
        std::string script;
        int answer;
        Quorvane::uint64 freeSpace;
        std::string heading;
        int sounds;
    };
    // The first three rows end while the script is loaded and validated, the fourth at the folder
    // check and the last two at the conflict check. The second script lacks the "/>" of its
    // element and so isn't well formed. The fourth has 2 bytes free for the 3 bytes of "new".
    const std::vector<Case> cases = {
        {"a failed validation", "<flunk message=\"not here\"/><repack path=\"{Target}a.txt\" text=\"new\"/>",
         1, ~Quorvane::uint64{0}, "InstallerCouldntInitialize", 1},
        {"a script that cannot be read", "<repack path=\"{Target}a.txt\" text=\"new\"", 1,
         ~Quorvane::uint64{0}, "InstallerCouldntInitialize", 1},
        {"the warnings cancelled", "<warn message=\"careful\"/><repack path=\"{Target}a.txt\" text=\"new\"/>",
         2, ~Quorvane::uint64{0}, "ConflictWarning", 1},
        {"a rejected folder", "<repack path=\"{Target}a.txt\" text=\"new\"/>", 1, 2, "InstallFailed", 1},
        {"a failed conflict check", "<repack path=\"{Target}a.txt\" text=\"new\" fail=\"ConflictCheck\"/>", 1,
         ~Quorvane::uint64{0}, "InstallFailed", 1},
        {"the conflict warning cancelled",
         "<repack path=\"{Target}a.txt\" text=\"new\" warn=\"ConflictCheck\"/>", 2, ~Quorvane::uint64{0},
         "ConflictWarning", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_game);
        fs::create_directories(m_game);
        std::ofstream(m_game + "a.txt") << "old";
        m_host.script = m_dir.File("InstallerFileList.xml");
        std::ofstream(m_host.script, std::ios::binary) << "<install>" << c.script << "</install>";
        ScenarioHost host;
        host.autopilot = m_host.autopilot;
        host.script = m_host.script;
        host.freeSpace = c.freeSpace;
        SetEngineHost(&host);
        ScenarioMessages messages;
        messages.answer = c.answer;
        SetMessageHost(&messages);
        ConflictManager::Get().Reset();
        m_records.Reset();
        Conditions::Get().ClearAll();

        InstallerEngine engine;
        engine.Run("");
        // No wait for "quit" is needed as in the threaded tests: these runs end on the main
        // thread, so after this call and the Drain everything has been noted.
        engine.WaitForInstallThread();
        MainThread::Drain();
        // The progress sheet serves as the sign of a started install thread; a run that gets that
        // far shows it once.
        EXPECT_EQ(host.Count("progress sheet"), 0) << "no install thread";
        EXPECT_EQ(host.Count("quit"), 1) << "the completion routine runs exactly once";
        EXPECT_FALSE(engine.IsInstalling());
        EXPECT_EQ(Tree(), std::vector<std::string>{"a.txt=old"});
        const auto shown = messages.All();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown[0].heading, c.heading);
        EXPECT_EQ(shown.size(), 1u) << "one report of the failure";
        EXPECT_EQ(host.Count("sound"), c.sounds);
        EXPECT_FALSE(Conditions::Get().IsSet("InstallComplete"));
    }
}

TEST_F(InstallRunTest, InitializeReportsHowTheInstallationEnded)
{
    struct Case
    {
        const char* name;
        std::string script;
        int answer;
        int level;
        size_t operations;
    };
    // Level 0 also covers warnings the user accepted, 3 is a failed validation and 4 a
    // cancellation. The frame accounts for 3 operations even with an empty script, and the single
    // element of the other rows makes 4.
    const std::vector<Case> cases = {
        {"clean", "<log message=\"hello\"/>", 1, 0, 4},
        {"warnings accepted", "<warn message=\"careful\"/>", 1, 0, 4},
        {"warnings cancelled", "<warn message=\"careful\"/>", 2, 4, 4},
        {"validation failed", "<flunk message=\"no\"/>", 1, 3, 4},
        {"empty script", "", 1, 0, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteScript(c.script);
        m_messages.answer = c.answer;
        InstallerEngine engine;
        const InstallerStatus first = engine.Initialize();
        EXPECT_EQ(first.level, c.level);
        // Loading again must give the same answer and the same count: for a row with one element
        // the list stays at 4 operations and doesn't grow to 8.
        const InstallerStatus second = engine.Initialize();
        EXPECT_EQ(second.level, c.level);
        EXPECT_EQ(engine.Operations().size(), c.operations) << "a second load replaces the list";
    }
}

TEST_F(InstallRunTest, TheInstallFolderCheck)
{
    // The limit is inclusive: 1000 free bytes are enough for 1000 required, and 999 are not.
    InstallerProductData::Get().DefineSymbol("RequiredSpace", "1000");
    InstallerProductData::Get().DefineSymbol("BaseUninstallRegistryKey", "Uninstall\\Ardentia");
    struct Case
    {
        const char* name;
        const char* path;
        const char* subPath;
        Quorvane::uint64 freeSpace;
        InstallerStatus canInstall;
        bool passes;
        std::string folder;
        std::vector<std::string> messages;
        std::string shortfall;
    };
    const InstallerStatus refused(InstallerStatus::k_error, "system folder", InstallerStatus::NoAction());
    const InstallerStatus warned(InstallerStatus::k_warning, "hmm", InstallerStatus::NoAction());
    // The sub-path is appended without a separator between: "Games" and "Game/Data" give
    // "GamesGame\Data\". Slashes become backslashes and the result ends with exactly one, so
    // "Data\" gets no second. An empty folder means nothing was stored.
    const std::vector<Case> cases = {
        {"exactly enough room", "C:\\Games\\", nullptr, 1000, InstallerStatus(), true, "C:\\Games\\", {}, ""},
        {"one byte short", "C:\\Games\\", nullptr, 999, InstallerStatus(), false, "", {"space"}, "1"},
        {"the sub-path follows directly",
         "Games",
         "Game/Data",
         5000,
         InstallerStatus(),
         true,
         "GamesGame\\Data\\",
         {},
         ""},
        {"a sub-path ending with its separator",
         "Games\\",
         "Data\\",
         5000,
         InstallerStatus(),
         true,
         "Games\\Data\\",
         {},
         ""},
        {"an unusable folder", "C:\\Games\\", nullptr, 5000, refused, false, "", {"system folder"}, ""},
        {"both reported in order",
         "C:\\Games\\",
         nullptr,
         10,
         refused,
         false,
         "",
         {"space", "system folder"},
         ""},
        {"a warning is not shown", "C:\\Games\\", nullptr, 5000, warned, true, "C:\\Games\\", {}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScenarioHost host;
        host.freeSpace = c.freeSpace;
        host.canInstall = c.canInstall;
        // Any non-empty path will do; it makes the run unattended, so a failed check completes the
        // installation and is counted as a quit.
        host.autopilot = "set";
        SetEngineHost(&host);
        ScenarioMessages messages;
        SetMessageHost(&messages);
        // Clears the folder stored by the previous row, which would otherwise show up in a row
        // that expects none.
        InstallerState::Get().Reset();
        InstallerEngine engine;
        EXPECT_EQ(CheckInstallFolder(engine, c.path, c.subPath), c.passes);
        EXPECT_EQ(InstallerState::Get().GetLocation(InstallerState::k_installFolder), c.folder);
        EXPECT_EQ(host.Count("quit"), c.passes ? 0 : 1) << "a failure completes the installation";
        EXPECT_EQ(host.Count("sound"), c.passes ? 0 : 1);
        const auto shown = messages.All();
        if (c.messages.empty())
        {
            EXPECT_TRUE(shown.empty());
            EXPECT_EQ(InstallerState::Get().GetLocation(InstallerState::k_uninstallLocation),
                      "Uninstall\\Ardentia");
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].heading, "InstallFailed");
        ASSERT_EQ(shown[0].messages.size(), c.messages.size());
        for (size_t i = 0; i < c.messages.size(); ++i)
        {
            // "space" stands for the message about room, which contains sizes and has no text
            // defined in this fixture, so just the name inside it is looked for. Other messages
            // are compared whole.
            if (c.messages[i] == "space")
                EXPECT_NE(shown[0].messages[i].find("CertainDiskHas"), std::string::npos)
                    << shown[0].messages[i];
            else
                EXPECT_EQ(shown[0].messages[i], c.messages[i]);
        }
    }

    ScenarioHost host;
    host.freeSpace = 999;
    SetEngineHost(&host);
    const InstallerStatus space =
        CheckFreeSpace("C:\\", "Ardentia", "{CertainDiskHas%sButNeeds%sToInstall%s}", 1000);
    EXPECT_EQ(space.level, 3);
    EXPECT_EQ(space.action.kind, InstallerStatus::k_actionResize);
    // The detail carries the missing bytes, 1000 - 999 = 1.
    EXPECT_EQ(space.action.detail, "1");
    host.freeSpace = 0;
    const InstallerStatus big =
        CheckFreeSpace("C:\\", "Ardentia", "{CertainDiskHas%sButNeeds%sToInstall%s}", 6000000000ull);
    // With nothing free, the whole 6000000000 is missing. Cut to 32 bits, it would read
    // 1705032704.
    EXPECT_EQ(big.action.detail, "6000000000") << "sizes beyond 32 bits";

    InstallerEngine engine;
    Conditions::Get().Set("FindInstall", true);
    // Without a path the check fails, yet it must still take back the FindInstall request. This
    // host has no autopilot path, so the failure doesn't end the session.
    EXPECT_FALSE(CheckInstallFolder(engine, nullptr, nullptr));
    EXPECT_FALSE(Conditions::Get().IsSet("FindInstall")) << "the request is used up";
    EXPECT_EQ(host.Count("quit"), 0) << "an interactive run stays open";
}

TEST_F(InstallRunTest, FindInstallRecordsAnExistingGameFolder)
{
    ScenarioHost host;
    host.freeSpace = 1u << 30;
    SetEngineHost(&host);
    InstallerEngine engine;

    // FindInstall is the request and Find-Install the step still to be done. Both are set, so the
    // test can tell which of them a call clears.
    Conditions::Get().Set("FindInstall", true);
    Conditions::Get().Set("Find-Install", true);
    // A missing folder is still accepted as an install folder. The path goes in as script form and
    // is stored in native form with a closing slash.
    ASSERT_TRUE(CheckInstallFolder(engine, ToScriptPath(m_dir.File("Missing")).c_str(), nullptr));
    EXPECT_EQ(InstallerState::Get().GetLocation(InstallerState::k_installFolder), m_dir.File("Missing") + "/")
        << "stored in the rewritten native form";
    EXPECT_TRUE(Conditions::Get().IsSet("Find-Install")) << "nothing of the find step for a missing folder";

    // The request has to be made again, because the call before used it up.
    Conditions::Get().Set("FindInstall", true);
    ASSERT_TRUE(CheckInstallFolder(engine, ToScriptPath(m_game).c_str(), nullptr));
    EXPECT_EQ(InstallerState::Get().GetLocation(InstallerState::k_installFolder), m_game);
    EXPECT_FALSE(Conditions::Get().IsSet("Find-Install"));
    EXPECT_TRUE(Conditions::Get().IsSet("OptionsChanged"));
    EXPECT_EQ(Symbols::Get().Expand("{OriginalInstallPath}"), m_game);
    EXPECT_TRUE(Conditions::Get().IsSet("Orvale-Installed")) << "the editions are worked out again";
}

TEST_F(InstallRunTest, RunSetsTheCommandLineConditionsAndRunsOnce)
{
    // A failed validation ends the run on the main thread, so the quit can be counted right after
    // Run without waiting for a thread.
    WriteScript("<flunk message=\"stop here\"/>");
    InstallerEngine engine;
    // The doubled comma puts an empty entry into the list, which the run has to get past.
    engine.Run("First,Second,,Third");
    EXPECT_FALSE(Conditions::Get().IsSet("First")) << "the completion routine empties the session set";
    EXPECT_EQ(m_host.Count("quit"), 1);

    // While an installation runs, Run does nothing.
    engine.SetInstalling(true);
    engine.Run("Fourth");
    // The quit count below stays at 1 too, so the second call neither set its conditions nor
    // reached the completion routine.
    EXPECT_FALSE(Conditions::Get().IsSet("Fourth"));
    EXPECT_EQ(m_host.Count("quit"), 1);
    engine.SetInstalling(false);
}

TEST_F(InstallRunTest, CompleteInstallRecordsTheOutcome)
{
    InstallerProductData::Get().DefineSymbol("DisplayProductName", "Ardentia");
    InstallerLocalization::Get().DefineSymbol("Win32_SuccessfulInstall%sRestartMessage", "Restart for %s");
    // The two rounds vary outcome and mode together: a success in an interactive run, which must
    // not quit, and a failure in an unattended one, which must. CompleteInstall is called
    // directly, with no script or thread.
    for (const bool succeeded : {true, false})
    {
        SCOPED_TRACE(succeeded ? "succeeded" : "failed");
        std::vector<std::string> calls;
        EngineTest::RecordingRecords records(calls);
        SetEngineRecords(&records);
        ScenarioHost host;
        host.autopilot = succeeded ? "" : "set";
        SetEngineHost(&host);
        InstallerEngine engine;
        engine.SetSucceeded(succeeded);
        Conditions::Get().Set("PromptForRestart", true);
        // Put into the session set, which completion empties, whereas InstallComplete has to
        // survive it after a success.
        Conditions::Get().SetSession("FromTheRun", true);
        engine.CompleteInstall();
        EXPECT_EQ(Conditions::Get().IsSet("InstallComplete"), succeeded);
        EXPECT_FALSE(Conditions::Get().IsSet("PromptForRestart"));
        EXPECT_FALSE(Conditions::Get().IsSet("FromTheRun"));
        EXPECT_TRUE(Conditions::Get().IsSet("Orvale-Installed"));
        // Rollback belongs to the failure alone; after a success the records aren't called at all.
        EXPECT_EQ(calls,
                  succeeded ? std::vector<std::string>{} : std::vector<std::string>{"records.Rollback"});
        EXPECT_EQ(host.Count("quit"), succeeded ? 0 : 1) << "only an unattended run quits";
        // Removes the InstallComplete of the first round, which the second expects to be unset.
        Conditions::Get().ClearAll();
    }
    SetEngineRecords(&m_records);
}
TEST_F(InstallRunTest, TheGameFolderQuestionComesBackUntilAGameFolderOrNothing)
{
    // The folder is never created, so it can't be accepted as a game.
    const std::string missing = m_dir.File("NotAGame");
    struct Case
    {
        const char* name;
        std::vector<int> choices;
        std::vector<std::string> sheets;
        std::string answer;
        int asked;
    };
    // Choice 1 opens the folder sheet and 2 gives up. In the last row the box is answered 1, the
    // sheet names the missing folder, the box returns, is answered 1 again, and the sheet names
    // the game: two boxes. A closed sheet ends the question with an empty answer and no third box.
    const std::vector<Case> cases = {
        {"cancelled at once", {2}, {}, "", 1},
        {"a folder that is no game, then the sheet closed", {1, 1}, {missing, ""}, "", 2},
        {"a folder that is no game, then cancelled", {1, 2}, {missing}, "", 2},
        {"a folder that is no game, then the game", {1, 1}, {missing, ToScriptPath(m_game)}, m_game, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScenarioHost host;
        host.gameSheetAnswers = c.sheets;
        SetEngineHost(&host);
        ScenarioMessages messages;
        messages.answers = c.choices;
        SetMessageHost(&messages);
        InstallerEngine engine;
        EXPECT_EQ(engine.AskForGameFolder(), c.answer) << "in native form, ending with '/'";
        EXPECT_EQ(static_cast<int>(messages.All().size()), c.asked);
        // The flag must be down again on every way out, whether by cancelling, closing the sheet
        // or finding the game.
        EXPECT_FALSE(engine.IsInPathSheet());
    }
}
} // namespace
