// Log files: lines and timestamps, headers, name expansion, class settings,
// the limit of 16 open files, the log thread's closing of overdue files and
// the end of logging at shutdown. The log always runs its thread, so every
// suite here is a threaded one. Clocks are replaced so that nothing depends
// on the time a test takes.

#include "Quorvane/Log.h"
#include "Quorvane/File.h"
#include "Quorvane/Process.h"
#include "Quorvane/Time.h"
#include "System/File/FileTestSupport.h"
#include "System/Log/LogPriv.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace Log = Quorvane::Log;
using FileTest::PathExists;
using FileTest::ReadFile;
using FileTest::TempDir;

// Drives the log through its public calls and compares the files it leaves in a temporary folder
// with the exact text expected. Lines stay in a buffer until a file is closed, so an empty read
// shows that a file is still open and a full one that it was closed. The fixture swaps in a
// millisecond clock that tests move by hand, which decides when files are due, and a wall clock
// that stands still, which fixes the timestamps. The last two tests work as a pair: one starts
// this program again so that the other can log as an ordinary user.
std::atomic<Quorvane::uint32> g_milliseconds{1000};
// The counter behind this is atomic because the log's thread reads the clock while a test moves it
// forward.
Quorvane::uint32 FakeMilliseconds()
{
    return g_milliseconds.load();
}

// 2009-06-15 13:05:09.123456789 UTC.
Quorvane::Time::Time FakeNow()
{
    // The log shows this as 13:05:09.1234: the fraction .123456789 is cut to four digits, where
    // rounding would give .1235.
    return Quorvane::Time::MakeTime({2009, 6, 15, 13, 5, 9, 123456789, 0, 0});
}

std::string Host()
{
    char name[256];
    Quorvane::Process::GetComputerName(name, sizeof(name));
    return name;
}

const std::string k_rule = "#-----------------------------------------------------------";

// A log file's text with the preamble's start time fixed: the log takes its
// start time once per process, and in a whole-binary run another suite may
// have started it before the fake clock was in place. The line's form is
// still checked.
std::string ReadLog(const std::string& path)
{
    static const std::string k_started = "# System started at ";
    static const std::string k_form = "dddd-dd-dd dd:dd:dd.dddd\n";
    std::string text = ReadFile(path);
    // The replacement is as long as the text it replaces, so later positions stay valid and the
    // search can go on from the next character.
    for (size_t at = text.find(k_started); at != std::string::npos; at = text.find(k_started, at + 1))
    {
        const size_t stamp = at + k_started.size();
        if (text.size() < stamp + k_form.size())
            break;
        bool matches = true;
        for (size_t i = 0; i < k_form.size() && matches; ++i)
        {
            const char c = text[stamp + i];
            // A 'd' in the form stands for any digit; other characters must match exactly.
            matches = k_form[i] == 'd' ? (c >= '0' && c <= '9') : c == k_form[i];
        }
        // A stamp of another form stays as it is, so the comparison with Preamble() then fails.
        if (matches)
            text.replace(stamp, k_form.size(), "2009-06-15 13:05:09.1234\n");
    }
    return text;
}

// The block expected when a file is first written by this log. DayHeader gives the shorter one,
// for a file that has to be created again after that.
std::string Preamble()
{
    return "\n" + k_rule + "\n# System started at 2009-06-15 13:05:09.1234\n# system: " + Host() + "\n" +
           k_rule + "\n";
}

std::string DayHeader()
{
    return "\n" + k_rule + "\n# 2009-06-15\n# system: " + Host() + "\n" + k_rule + "\n";
}

// Each test gets a log of its own: started on its first call with the fake
// clocks and class 0 writing into a private folder, shut down at the end.
// A log that an earlier test of the program started (the repair log's, say)
// is shut down first, so that no file counts as seen before.
class ThreadedLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The order matters: a log that was shut down refuses calls until RestartForTesting lets
        // it start anew.
        System_Log::ShutdownProc();
        System_Log::RestartForTesting();
        char real[PATH_MAX];
        // The path is resolved because AtMostSixteenFilesAreOpen compares it with the links in
        // /proc/self/fd, which hold real paths.
        ASSERT_NE(::realpath(m_dir.Path().c_str(), real), nullptr);
        // The closing slash is required of a log folder; the log reports an assertion for a
        // setting without one.
        m_root = std::string(real) + "/";
        g_milliseconds = 1000;
        System_Log::SetClockForTesting(FakeMilliseconds);
        System_Log::SetWallClockForTesting(FakeNow);
        // Comes after both clocks are in place, so that the log does not take its start time from
        // the real ones.
        Log::SetPref(0, Log::k_prefLogDir, Log::PrefValue::Text(m_root.c_str()));
    }
    void TearDown() override
    {
        // Stops the log while the fake clocks are still set, then makes it startable again.
        // Without the restart, later tests in the same program would find their calls refused.
        System_Log::ShutdownProc();
        System_Log::RestartForTesting();
        System_Log::SetClockForTesting(nullptr);
        System_Log::SetWallClockForTesting(nullptr);
    }

    // Moves the clock that decides when files are closed. Timestamps come from the wall clock and
    // do not change with it.
    static void Advance(Quorvane::uint32 milliseconds) { g_milliseconds += milliseconds; }

    TempDir m_dir;
    // The real path of m_dir with a closing slash, so file names can be appended directly.
    std::string m_root;
};

TEST_F(ThreadedLogTest, FirstLineCreatesTheFolderThenPreambleAndTimestamp)
{
    EXPECT_EQ(Log::Printf(0, "Logs/Repair.log", "hello %d\n", 42), 1);
    EXPECT_TRUE(Quorvane::File::IsDirectory((m_root + "Logs").c_str()));
    // Buffered until the file is closed.
    EXPECT_EQ(ReadLog(m_root + "Logs/Repair.log"), "");
    // A backslash separates folders just as a slash does, so this line joins the first in the same
    // file.
    EXPECT_EQ(Log::Printf(0, "Logs\\Repair.log", "%s", "second\n"), 1);
    Log::Flush(0);
    EXPECT_EQ(ReadLog(m_root + "Logs/Repair.log"),
              Preamble() + "13:05:09.1234 hello 42\n" + "13:05:09.1234 second\n");
}

TEST_F(ThreadedLogTest, ReopenedFileGetsNoHeaderUnlessItIsNew)
{
    ASSERT_EQ(Log::Printf(0, "a.log", "one\n"), 1);
    // Idle for longer than 15 seconds: the next service closes it.
    Advance(15001);
    Log::Service();
    EXPECT_EQ(ReadLog(m_root + "a.log"), Preamble() + "13:05:09.1234 one\n");

    // The file still exists, so the line is appended with no header in between.
    ASSERT_EQ(Log::Printf(0, "a.log", "two\n"), 1);
    Log::Flush(0);
    EXPECT_EQ(ReadLog(m_root + "a.log"), Preamble() + "13:05:09.1234 one\n13:05:09.1234 two\n");

    // With the file gone, the next write creates it anew. Its preamble was already written once,
    // so it gets the day header instead.
    ASSERT_EQ(::unlink((m_root + "a.log").c_str()), 0);
    ASSERT_EQ(Log::Printf(0, "a.log", "three\n"), 1);
    Log::Flush(0);
    EXPECT_EQ(ReadLog(m_root + "a.log"), DayHeader() + "13:05:09.1234 three\n");
}

TEST_F(ThreadedLogTest, KeepOpenRuleClosesBusyFilesToo)
{
    // The lines are written at 1, 9, 17 and 25 s on the fake clock, and a service follows each by
    // 8 s. The file is thus never idle for 15 s, and its age at the services is 8, 16, 24 and 32
    // s, so it is the keep-open time that closes it after the last line.
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_EQ(Log::Printf(0, "busy.log", "%d\n", i), 1);
        Advance(8000);
        Log::Service();
    }
    // Opened 32 s ago, written 8 s ago: over the 30 s keep-open time.
    EXPECT_NE(ReadLog(m_root + "busy.log").find("13:05:09.1234 3\n"), std::string::npos);
}

TEST_F(ThreadedLogTest, AtMostSixteenFilesAreOpen)
{
    auto name = [](int i) { return "f" + std::to_string(i) + ".log"; };
    for (int i = 0; i < 16; ++i)
    {
        ASSERT_EQ(Log::Printf(0, name(i).c_str(), "line %d\n", i), 1);
        // Gives each file a write time of its own, from 1000 for f0.log to 1015 for f15.log, so
        // that it is clear which one is the oldest.
        Advance(1);
    }
    // Nothing has reached the disk yet, which shows that none of the sixteen was closed to make
    // room.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(ReadLog(m_root + name(i)), "") << i;

    // The 17th name takes the slot written least recently, closing its file.
    ASSERT_EQ(Log::Printf(0, name(16).c_str(), "line 16\n"), 1);
    EXPECT_EQ(ReadLog(m_root + name(0)), Preamble() + "13:05:09.1234 line 0\n");
    for (int i = 1; i <= 16; ++i)
        EXPECT_EQ(ReadLog(m_root + name(i)), "") << i;

    // Counts the open files from outside the log, through the descriptors of this process that
    // lead into the test's folder.
    int open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        // Keeps read_symlink from throwing when a descriptor is closed between the listing and the
        // read. The path is then empty and does not count.
        std::error_code ignored;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind(m_root, 0) == 0)
            ++open;
    }
    EXPECT_EQ(open, 16);

    // Writing the first name again pushes out the next oldest, f1.log. That
    // slot wrote a preamble already, so f0.log only gets its line.
    Advance(1);
    ASSERT_EQ(Log::Printf(0, name(0).c_str(), "again\n"), 1);
    EXPECT_EQ(ReadLog(m_root + name(1)), Preamble() + "13:05:09.1234 line 1\n");
    Log::Flush(0);
    EXPECT_EQ(ReadLog(m_root + name(0)), Preamble() + "13:05:09.1234 line 0\n13:05:09.1234 again\n");
}

TEST_F(ThreadedLogTest, TimestampSwitches)
{
    const int own = Log::NewClass();
    const int other = Log::NewClass();
    // New classes are numbered in sequence, starting at 4 or above.
    EXPECT_EQ(other, own + 1);
    EXPECT_GE(own, 4);
    Log::SetPref(own, Log::k_prefNoTimestamp, Log::PrefValue::Flag(true));
    // A preamble function that returns null leaves the file without any header, so the comparisons
    // below see bare lines.
    Log::SetPref(own, Log::k_prefPreamble, Log::PrefValue::Function([]() -> char* { return nullptr; }));
    Log::SetPref(other, Log::k_prefPreamble, Log::PrefValue::Function([]() -> char* { return nullptr; }));
    ASSERT_EQ(Log::Printf(own, "own.log", "plain\n"), 1);
    ASSERT_EQ(Log::Printf(other, "other.log", "stamped\n"), 1);
    // The class called other has no timestamp setting of its own and follows class 0 at the time
    // of each write. Its first line is therefore stamped and its second is not, though both go to
    // the same file.
    Log::SetPref(0, Log::k_prefNoTimestamp, Log::PrefValue::Flag(true));
    ASSERT_EQ(Log::Printf(other, "other.log", "plain too\n"), 1);
    // Flushing class 0 also brings out the files written through the two new classes.
    Log::Flush(0);
    EXPECT_EQ(ReadLog(m_root + "own.log"), "plain\n");
    EXPECT_EQ(ReadLog(m_root + "other.log"), "13:05:09.1234 stamped\nplain too\n");
}

TEST_F(ThreadedLogTest, DisabledClassesWriteNothing)
{
    EXPECT_EQ(Log::Printf(Log::k_classDisabled, "never.log", "x\n"), 0);
    const int quiet = Log::NewClass();
    Log::SetPref(quiet, Log::k_prefDisabled, Log::PrefValue::Flag(true));
    EXPECT_EQ(Log::Printf(quiet, "never.log", "x\n"), 0);
    // Set on class 0, the flag also covers a class made afterwards that has no setting of its own.
    Log::SetPref(0, Log::k_prefDisabled, Log::PrefValue::Flag(true));
    const int loud = Log::NewClass();
    EXPECT_EQ(Log::Printf(loud, "never.log", "x\n"), 0);
    Log::Flush(0);
    // A refused write must not leave even an empty file behind.
    EXPECT_FALSE(PathExists(m_root + "never.log"));
}

TEST_F(ThreadedLogTest, NamesExpandAgainstClassDirectories)
{
    TempDir elsewhere;
    char out[1024];
    // %T becomes 090615-130509, %Y becomes 090615 and %% a single percent sign. The unknown %q and
    // the lone % at the end vanish, which leaves the two underscores next to each other.
    ASSERT_TRUE(Log::Expand(0, "run-%T_%Y_%%_%q_%", out, sizeof(out), false));
    EXPECT_EQ(std::string(out), m_root + "run-090615-130509_090615_%__");
    ASSERT_TRUE(Log::Expand(0, "Sub\\x.log", out, sizeof(out), false));
    EXPECT_EQ(std::string(out), m_root + "Sub/x.log");
    // An absolute name is taken as it is, without the class's folder in front.
    ASSERT_TRUE(Log::Expand(0, (elsewhere.Path() + "/abs.log").c_str(), out, sizeof(out), false));
    EXPECT_EQ(std::string(out), elsewhere.Path() + "/abs.log");

    const int relative = Log::NewClass();
    // A relative class folder is placed below that of class 0, whereas an absolute one, as further
    // down, replaces it. A class with no folder uses that of class 0.
    Log::SetPref(relative, Log::k_prefLogDir, Log::PrefValue::Text("Rel\\Dir\\"));
    ASSERT_TRUE(Log::Expand(relative, "x.log", out, sizeof(out), false));
    EXPECT_EQ(std::string(out), m_root + "Rel/Dir/x.log");
    const int absolute = Log::NewClass();
    Log::SetPref(absolute, Log::k_prefLogDir, Log::PrefValue::Text((elsewhere.Path() + "/").c_str()));
    ASSERT_TRUE(Log::Expand(absolute, "y.log", out, sizeof(out), false));
    EXPECT_EQ(std::string(out), elsewhere.Path() + "/y.log");
    const int unset = Log::NewClass();
    ASSERT_TRUE(Log::Expand(unset, "z.log", out, sizeof(out), false));
    EXPECT_EQ(std::string(out), m_root + "z.log");

    // Writing creates the missing folders on the way, here two levels of them.
    ASSERT_TRUE(Log::Printf(absolute, "deep/er/file.log", "x\n"));
    Log::Flush(0);
    EXPECT_TRUE(PathExists(elsewhere.Path() + "/deep/er/file.log"));
}

TEST_F(ThreadedLogTest, DirectoryWithoutSeparatorIsReportedAndMended)
{
    // Collects the failed assertions so that the test can compare them instead of being ended by
    // them.
    FileTest::AssertRecorder asserts;
    const int logClass = Log::NewClass();
    Log::SetPref(logClass, Log::k_prefLogDir, Log::PrefValue::Text("NoSeparator"));
    EXPECT_EQ(asserts.Expressions(),
              std::vector<std::string>{"logdir[len - 2] == '\\\\' || logdir[len - 2] == '/'"});
    char out[1024];
    // The setting is kept in spite of the assertion, with the missing slash put in before the file
    // name.
    ASSERT_TRUE(Log::Expand(logClass, "x.log", out, sizeof(out), false));
    EXPECT_EQ(std::string(out), m_root + "NoSeparator/x.log");
}

TEST_F(ThreadedLogTest, FoldersAreFoundIgnoringCase)
{
    ASSERT_TRUE(Quorvane::File::CreateDirectory((m_root + "logs").c_str(), false));
    ASSERT_EQ(Log::Printf(0, "Logs/Mixed.log", "x\n"), 1);
    Log::Flush(0);
    // One entry means that the line went into the existing folder and no second one, spelled Logs,
    // was made beside it.
    EXPECT_EQ(FileTest::ListFolder(m_root), std::vector<std::string>{"logs"});
    EXPECT_TRUE(PathExists(m_root + "logs/Mixed.log"));
}

TEST_F(ThreadedLogTest, BinaryWritesKeepTheirBytes)
{
    const int raw = Log::NewClass();
    Log::SetPref(raw, Log::k_prefNoTimestamp, Log::PrefValue::Flag(true));
    Log::SetPref(raw, Log::k_prefPreamble, Log::PrefValue::Function([]() -> char* { return nullptr; }));
    const char bytes[] = {'a', '\0', '\n', 'b'};
    // The size is passed along, so the zero byte does not end the data. No line feed is added
    // either: two writes of 4 bytes give a file of 8.
    ASSERT_EQ(Log::Write(raw, "raw.bin", bytes, sizeof(bytes)), 1);
    ASSERT_EQ(Log::Write(raw, "raw.bin", bytes, sizeof(bytes)), 1);
    Log::Flush(0);
    EXPECT_EQ(ReadLog(m_root + "raw.bin"),
              std::string(bytes, sizeof(bytes)) + std::string(bytes, sizeof(bytes)));
}

TEST_F(ThreadedLogTest, ShutdownFlushesAndLaterCallsAreRefused)
{
    ASSERT_EQ(Log::Printf(0, "last.log", "before\n"), 1);
    EXPECT_TRUE(System_Log::LogThreadRunning());
    // There is no Flush before this, so the line can reach the file only through the shutdown.
    System_Log::ShutdownProc();
    EXPECT_FALSE(System_Log::LogThreadRunning());
    EXPECT_EQ(ReadLog(m_root + "last.log"), Preamble() + "13:05:09.1234 before\n");

    // The state is gone, yet nothing starts it again.
    EXPECT_EQ(Log::Printf(0, "last.log", "after\n"), 0);
    EXPECT_EQ(Log::Printf(0, "new.log", "after\n"), 0);
    EXPECT_EQ(Log::Write(0, "new.log", "x", 1), 0);
    EXPECT_EQ(Log::NewClass(), -1);
    char out[64] = "unchanged";
    EXPECT_FALSE(Log::Expand(0, "x.log", out, sizeof(out), false));
    // These three calls return nothing to check; they must simply pass without starting the log
    // thread again.
    Log::Flush(0);
    Log::Service();
    Log::SetPref(0, Log::k_prefDisabled, Log::PrefValue::Flag(true));
    EXPECT_FALSE(System_Log::LogThreadRunning());
    EXPECT_EQ(ReadLog(m_root + "last.log"), Preamble() + "13:05:09.1234 before\n");
    EXPECT_FALSE(PathExists(m_root + "new.log"));
}

TEST_F(ThreadedLogTest, LogThreadClosesOverdueFiles)
{
    ASSERT_EQ(Log::Printf(0, "idle.log", "waiting\n"), 1);
    // More than the flush period and the keep-active time pass at once; the
    // thread notices within its next 100 ms nap.
    Advance(20000);
    const std::string expected = Preamble() + "13:05:09.1234 waiting\n";
    // Measured on the real clock, since the fake one stands still while the loop waits. The loop
    // leaves as soon as the file is complete; the limit only keeps a failure from hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The test does not call Service itself, so the closing has to come from the log thread.
    while (ReadLog(m_root + "idle.log") != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ReadLog(m_root + "idle.log"), expected);
}

TEST_F(ThreadedLogTest, LinesFromManyThreadsStayWhole)
{
    constexpr int k_threads = 8;
    constexpr int k_lines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back(
            [t]
            {
                // Four threads share each file, so lines compete within a file as well as between
                // the two.
                for (int i = 0; i < k_lines; ++i)
                    Log::Printf(0, t % 2 == 0 ? "even.log" : "odd.log", "thread %d line %d end\n", t, i);
            });
    for (auto& thread : threads)
        thread.join();
    Log::Flush(0);
    int lines = 0;
    for (const char* file : {"even.log", "odd.log"})
    {
        const std::string content = ReadLog(m_root + file);
        // The space after the time matters: in the preamble the same time is followed by a line
        // feed, so the search passes over it and finds only log lines.
        std::size_t at = content.find("13:05:09.1234 ");
        while (at != std::string::npos)
        {
            const std::size_t end = content.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            const std::string line = content.substr(at, end - at);
            // A line mixed with another would lack either this start or the closing word checked
            // next.
            EXPECT_EQ(line.rfind("13:05:09.1234 thread ", 0), 0u) << line;
            EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
            ++lines;
            at = content.find("13:05:09.1234 ", end);
        }
    }
    // 8 threads with 200 lines each make 1600, so a lost line shows up here even if the others are
    // whole.
    EXPECT_EQ(lines, k_threads * k_lines);
}
} // namespace

namespace
{
// The child side of the state-folder test: an ordinary user, who cannot
// write this program's folder (its process directory).
TEST(LogStateFolderChild, DISABLED_Write)
{
    // The DISABLED_ prefix keeps this out of ordinary runs, and the variable keeps it from logging
    // when somebody runs the disabled tests too.
    if (std::getenv("QUORVANE_TEST_STATE_CHILD") == nullptr)
        GTEST_SKIP() << "runs only as the child of the state-folder test";
    // The group is changed first, because a process that has given up root may no longer change
    // it. The exit status 99 marks a failure here.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        ::_exit(99);
    Log::Printf(0, "Logs/Probe.log", "first\n");
    Log::Printf(0, "Logs/Other.log", "second\n");
    // Needed because _exit ends the process without running exit handlers, and the buffered lines
    // would be lost.
    Log::Flush(0);
    ::_exit(0);
}

TEST(LogStateFolderTest, LogsOfAnUnwritableProcessDirectoryGoToTheStateFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the child as a user who cannot write the build folder";
    TempDir dir;
    const std::string state = dir / "state";
    // Both folders are opened to everyone below, since the child is no longer root when it creates
    // its files there.
    std::filesystem::create_directories(state);
    ::chmod(dir.Path().c_str(), 0777);
    ::chmod(state.c_str(), 0777);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string program = std::filesystem::path(self).filename().string();
    // The filter picks the single child test, and XDG_STATE_HOME points the state folder into this
    // test's own.
    ASSERT_TRUE(QuorvaneTest::RunShell("QUORVANE_TEST_STATE_CHILD=1 XDG_STATE_HOME='" + state +
                                           "' GTEST_FILTER=LogStateFolderChild.DISABLED_Write "
                                           "GTEST_ALSO_RUN_DISABLED_TESTS=1 '" +
                                           self + "' >/dev/null 2>&1",
                                       nullptr));
    // The logs are expected in a folder named after the program, with their own subfolders kept
    // below it.
    const std::string moved = state + "/" + program + "/";
    const std::string probe = ReadFile(moved + "Logs/Probe.log");
    const std::string other = ReadFile(moved + "Logs/Other.log");
    // Searches for the text instead of comparing whole files, because the child runs with the real
    // clocks.
    EXPECT_NE(probe.find("first\n"), std::string::npos) << probe;
    EXPECT_NE(other.find("second\n"), std::string::npos) << other;
    // Said once, in the first file.
    const std::string notice = "cannot be written there; they go to " + moved + "\n";
    EXPECT_NE(probe.find(notice), std::string::npos) << probe;
    EXPECT_EQ(other.find(notice), std::string::npos) << other;
}
} // namespace
