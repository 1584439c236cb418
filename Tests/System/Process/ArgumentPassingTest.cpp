// Child launch and argument hand-over: real children (this test program
// started again as an echo child), both launch paths, the reaper's exit
// callback on the main loop, and the hand-over file's reader and writer.

#include "Quorvane/Process.h"
#include "Quorvane/RunLoop.h"
#include "Support/TestSupport.h"
#include "System/Process/ArgumentPassingPriv.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
namespace AP = System_ArgumentPassing;
using Strings = std::vector<std::string>;

// Launches this same program as a child and checks what arrives there. The parent names an answer
// file and an exit code in environment variables, the child writes its arguments to that file and
// exits with that code, and the parent pumps the main loop until the exit callback has run. The
// launching tests share a fixture that sets up the environment the children inherit. Other tests
// call the argument splitter, the property list reader and writer, the hand-over file checks and
// the program lookup directly, with no child.
constexpr const char* k_echoFile = "QUORVANE_TEST_ECHO_FILE";
// When unset, the echo child exits with 0.
constexpr const char* k_exitCode = "QUORVANE_TEST_EXIT_CODE";

std::string SelfPath()
{
    // The link gives the real path of the running program, whatever name it was started by.
    return fs::read_symlink("/proc/self/exe").string();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The arguments the echo child wrote: each followed by a zero byte.
Strings ReadEcho(const std::string& path)
{
    Strings result;
    const std::string text = ReadFile(path);
    std::size_t start = 0;
    // A zero byte cannot occur inside an argument, so spaces and line feeds in one survive. For
    // example, "a b", zero, "c", zero gives the two entries "a b" and "c". A missing file reads as
    // empty text and gives an empty list.
    while (start < text.size())
    {
        const std::size_t end = text.find('\0', start);
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// The child side: started again by the tests below with the echo variables
// set, it writes its arguments after the program path and exits.
TEST(ArgumentPassingChild, DISABLED_Echo)
{
    const char* out = std::getenv(k_echoFile);
    if (out == nullptr)
        GTEST_SKIP() << "runs only as a launched child";
    Quorvane::Process::Arguments arguments;
    std::string text;
    // Starts at 1 to leave out the program path.
    for (int i = 1; i < arguments.Count(); ++i)
    {
        text += arguments[i];
        text += '\0';
    }
    // The answer is written under another name and then renamed, so a file under the final name is
    // complete. The inner block closes the stream first, which puts the text on disk before the
    // rename.
    const std::string temporary = std::string(out) + ".part";
    {
        std::ofstream file(temporary, std::ios::binary);
        file << text;
    }
    std::rename(temporary.c_str(), out);
    const char* code = std::getenv(k_exitCode);
    // Leaves at once with the requested code, so the test framework cannot replace it with a
    // result of its own.
    _exit(code != nullptr ? std::atoi(code) : 0);
}

// Gives each test a folder of its own for temporary files and prepares the environment that
// launched children inherit. The fixture also holds the helpers that launch a child, wait for its
// exit and read its answer.
class ThreadedArgumentPassingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.Ok());
        m_root = m_folder.Path();
        fs::create_directories(m_root + "/tmp");
        // Remembered so that TearDown can restore it.
        if (const char* value = std::getenv("TMPDIR"))
            m_savedTmp = value;
        // The hand-over file is placed in this folder, so the tests neither read nor disturb one
        // outside it.
        setenv("TMPDIR", (m_root + "/tmp").c_str(), 1);
        // Meant for the children, which run the echo test and nothing else. This process read its
        // own filter when it started and is not affected.
        setenv("GTEST_FILTER", "ArgumentPassingChild.DISABLED_Echo", 1);
        setenv("GTEST_ALSO_RUN_DISABLED_TESTS", "1", 1);
        setenv("GTEST_BRIEF", "1", 1);
        // Direct launch without the polling reaper is the starting point; tests that need the
        // other paths switch them on themselves.
        AP::SetDirectLaunchForTesting(true);
        AP::SetPollingReaperForTesting(false);
        AP::SetChildExitPoster(nullptr);
    }

    void TearDown() override
    {
        // Undoes the switches in case a test ended while the other path was selected.
        AP::SetDirectLaunchForTesting(true);
        AP::SetPollingReaperForTesting(false);
        unsetenv("GTEST_FILTER");
        unsetenv("GTEST_ALSO_RUN_DISABLED_TESTS");
        unsetenv("GTEST_BRIEF");
        unsetenv(k_echoFile);
        unsetenv(k_exitCode);
        // A variable that was unset before is removed again instead of being left empty.
        if (m_savedTmp)
            setenv("TMPDIR", m_savedTmp->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    // What the exit callback reports. The calls are counted, not just flagged, so that a second
    // report for the same child is noticed. The status is the raw wait status, to be read with
    // WIFEXITED and WEXITSTATUS.
    struct Exit
    {
        int calls = 0;
        int status = 0;
    };

    // The parameter is the Exit given at launch, which must live until the child's exit has been
    // reported.
    static void OnExit(void* parameter, int status)
    {
        auto* exit = static_cast<Exit*>(parameter);
        ++exit->calls;
        exit->status = status;
    }

    // Pumps the main loop until every exit has been reported once.
    static void PumpUntil(const std::vector<Exit*>& exits)
    {
        auto& loop = Quorvane::RunLoop::MainLoop();
        // A callback that does not come makes the caller's check fail after a minute instead of
        // blocking the run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto allDone = [&]
        {
            for (const Exit* exit : exits)
            {
                if (exit->calls == 0)
                    return false;
            }
            return true;
        };
        // The callbacks run inside RunOnce on this thread, so the counters need no lock.
        while (!allDone() && std::chrono::steady_clock::now() < deadline)
            loop.RunOnce(100);
    }

    // Launches program with the arguments and waits for the echo; returns
    // what the child saw.
    Strings LaunchAndEcho(const std::string& program, const char* arguments, int exitCode = 0,
                          int* status = nullptr)
    {
        // A new name for each launch, so that an answer left by an earlier child cannot be taken
        // for this one's.
        const std::string echo = m_root + "/echo-" + std::to_string(m_echoes++);
        // Both variables must be set before the launch, as the child receives the environment as
        // it is at that moment.
        setenv(k_echoFile, echo.c_str(), 1);
        setenv(k_exitCode, std::to_string(exitCode).c_str(), 1);
        Exit exit;
        const bool launched =
            Quorvane::Process::LaunchChildProcessWithStatus(program.c_str(), arguments, OnExit, &exit, true);
        unsetenv(k_echoFile);
        EXPECT_TRUE(launched) << program;
        // Without a child no exit will be reported, so waiting would only use up the time limit.
        if (!launched)
            return {};
        // The child renames its answer into place before it exits, so once the exit is reported
        // the file can be read.
        PumpUntil({&exit});
        EXPECT_EQ(exit.calls, 1);
        if (status != nullptr)
            *status = exit.status;
        EXPECT_TRUE(fs::exists(echo)) << "the child did not answer";
        return ReadEcho(echo);
    }

    // A bundle Name.app whose executable is this test program.
    std::string MakeBundle(const std::string& name, bool withInfo)
    {
        std::string bundle = m_root + "/" + name + ".app";
        // With an Info.plist the executable has a name other than the bundle's, so it can be found
        // only by reading the file. Without one the bundle's own name has to lead to it.
        const std::string executableName = withInfo ? "Runner" : name;
        fs::create_directories(bundle + "/Contents/MacOS");
        const std::string executable = bundle + "/Contents/MacOS/" + executableName;
        if (link(SelfPath().c_str(), executable.c_str()) != 0)
            fs::copy_file(SelfPath(), executable);
        if (withInfo)
        {
            std::ofstream info(bundle + "/Contents/Info.plist");
            // The nested dictionary holds the same key with the value Wrong, and comes first. A
            // reader that does not keep to the top level would pick that one up and miss Runner.
            info << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                    "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.runner</string>\n"
                    "\t<key>LSEnvironment</key>\n\t<dict><key>CFBundleExecutable</key><string>Wrong</"
                    "string></dict>\n"
                    "\t<key>CFBundleExecutable</key>\n\t<string>Runner</string>\n</dict>\n</plist>\n";
        }
        return bundle;
    }

    // Made before SetUp points TMPDIR into it. Bundles hard-link this test
    // program, or copy it where the folder lies on another file system.
    QuorvaneTest::TempDir m_folder{"argument-passing"};
    std::string m_root;
    // Empty when TMPDIR was not set at all.
    std::optional<std::string> m_savedTmp;
    // The number of the next answer file.
    int m_echoes = 0;
};

// Spaces, tabs and carriage returns belong to the argument, so "carriage\r\nreturn" gives
// "carriage\r" and "return". Empty lines produce no argument, and null is treated like empty text.
TEST(ArgumentPassingSplitTest, SplitsOnlyAtLineFeeds)
{
    const struct
    {
        const char* text;
        Strings expected;
    } cases[] = {
        {"first\n\nsecond\n", {"first", "second"}},
        {"two words", {"two words"}},
        {"  padded  \n\ttab\t", {"  padded  ", "\ttab\t"}},
        {"carriage\r\nreturn", {"carriage\r", "return"}},
        {"\n\n\n", {}},
        {"", {}},
        {nullptr, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AP::SplitArguments(c.text), c.expected) << (c.text != nullptr ? c.text : "(null)");
}

TEST(ArgumentPassingPlistTest, RoundTripsEveryWritableText)
{
    // Texts that are easily altered on the way through XML. A carriage return written as it is
    // would be read back as a line feed, "]]>" may not stand in plain text, and "&amp;" must come
    // back as those five characters, not as an ampersand.
    const AP::Dictionary dictionary = {
        {"/plain/path", "one\ntwo"},
        {"/with <angle> & amp", "a]]>b\"quoted\" 'single'"},
        {"/carriage", "line\r\nnext\rlast\t"},
        {"/unicode/\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"/empty", ""},
        {"/entities", "&amp; &lt; &#65;"},
    };
    std::string text;
    ASSERT_TRUE(AP::WritePropertyList(dictionary, text));
    AP::Dictionary back;
    ASSERT_TRUE(AP::ParsePropertyList(text.data(), text.size(), back)) << text;
    EXPECT_EQ(back, dictionary);
}

TEST(ArgumentPassingPlistTest, RefusesTextsAPropertyListCannotHold)
{
    // A control character that XML does not allow, and four kinds of malformed UTF-8: a stray
    // byte, a sequence cut short, an encoded surrogate and an overlong form.
    for (const char* bad :
         {"bell\x07", "bad utf8 \xFF", "cut \xC3", "surrogate \xED\xA0\x80", "overlong \xC0\xAF"})
    {
        std::string text;
        // The same text is tried as a value and then as a key, since both end up in the document.
        EXPECT_FALSE(AP::WritePropertyList({{"/key", bad}}, text)) << bad;
        EXPECT_FALSE(AP::WritePropertyList({{bad, "value"}}, text)) << bad;
    }
}

TEST(ArgumentPassingPlistTest, ReadsStringsAndRejectsDamagedOrHostileDocuments)
{
    // Values that are not strings are skipped together with their keys: the first document has
    // keys a to d and yields a and d, and the string inside the array is not taken for a value. A
    // document that is cut short, has another root, lacks the dictionary or uses entities of its
    // own is refused as a whole.
    const struct
    {
        const char* text;
        bool ok;
        AP::Dictionary expected;
    } cases[] = {
        {"<plist><dict><key>a</key><string>1</string><key>b</key><integer>2</integer>"
         "<key>c</key><array><string>x</string></array><key>d</key><string>4</string></dict></plist>",
         true,
         {{"a", "1"}, {"d", "4"}}},
        {"<plist><dict><key>a</key><true/><key>b</key><string>2</string></dict></plist>", true, {{"b", "2"}}},
        {"<plist><dict><key>a</key><string>1</string></dict>", false, {}},
        {"<plist><array><string>1</string></array></plist>", false, {}},
        {"<other><dict/></other>", false, {}},
        {"<plist><dict><key>a<b/></key><string>1</string></dict></plist>", false, {}},
        {"<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
         "<plist><dict><key>k</key><string>&b;</string></dict></plist>",
         false,
         {}},
        {"<plist><dict><key>k</key><string>&undefined;</string></dict></plist>", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases)
    {
        // Filled beforehand to show both outcomes: a successful read replaces the old entries, and
        // a failed one keeps them.
        AP::Dictionary out{{"stale", "entry"}};
        const bool ok = AP::ParsePropertyList(c.text, std::strlen(c.text), out);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(out, c.expected) << c.text;
        }
        else
        {
            EXPECT_EQ(out, (AP::Dictionary{{"stale", "entry"}})) << "a failed read leaves the output alone";
        }
    }
}

TEST_F(ThreadedArgumentPassingTest, HandOverFileNameAndChecksOnReading)
{
    // The number appears as sixteen hex digits, padded with zeros on the left.
    EXPECT_EQ(AP::PathForPSN(0x1234), m_root + "/tmp/com.quorvane.core.arguments-0000000000001234.plist");

    const std::string path = AP::PathForPSN(getpid());
    // The same valid text is used in each case, so only the file's mode, owner, kind or age can
    // decide the outcome.
    const std::string good = "<plist version=\"1.0\"><dict><key>/x</key><string>arg</string></dict></plist>";
    const struct
    {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool link;
        bool old;
        bool ok;
    } cases[] = {
        {"own file", 0600, geteuid(), false, false, true},
        {"written by others", 0622, geteuid(), false, false, false},
        {"another user's", 0600, 65534, false, false, false},
        {"symbolic link", 0600, geteuid(), true, false, false},
        {"older than its process", 0600, geteuid(), false, true, false},
    };
    for (const auto& c : cases)
    {
        // Clears away the file or link of the case before.
        std::error_code ignored;
        fs::remove(path, ignored);
        // For the link case the text goes into a separate file, and the expected path becomes a
        // link to it.
        const std::string target = c.link ? m_root + "/target.plist" : path;
        {
            std::ofstream file(target);
            file << good;
        }
        // Set explicitly, because the mode of a newly created file depends on the process's umask.
        chmod(target.c_str(), c.mode);
        // Giving a file to another user takes root, so without it this case is recorded as a
        // failure and the loop goes on.
        if (c.owner != geteuid() && chown(target.c_str(), c.owner, static_cast<gid_t>(-1)) != 0)
        {
            ADD_FAILURE() << "cannot give the file away";
            continue;
        }
        if (c.link)
            fs::create_symlink(target, path);
        if (c.old)
        {
            // A time in 2001, well before this process started. It is set after the text is
            // written, as writing would renew it.
            const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
            utimes(path.c_str(), times);
        }
        AP::Dictionary dictionary;
        EXPECT_EQ(AP::ReadArgumentDictionary(getpid(), dictionary), c.ok) << c.name;
        if (c.ok)
        {
            EXPECT_EQ(dictionary, (AP::Dictionary{{"/x", "arg"}}));
        }
    }
}

TEST_F(ThreadedArgumentPassingTest, ResolvesProgramsAndBundles)
{
    const std::string self = SelfPath();
    const std::string withInfo = MakeBundle("Described", true);
    const std::string byName = MakeBundle("Plain", false);
    // A bundle with neither an Info.plist nor an executable, which must not resolve.
    fs::create_directories(m_root + "/Empty.app/Contents/MacOS");
    {
        std::ofstream text(m_root + "/data.txt");
        text << "not a program";
    }
    const struct
    {
        std::string path;
        bool ok;
        std::string program;
    } cases[] = {
        {self, true, self},
        {withInfo, true, withInfo + "/Contents/MacOS/Runner"},
        {withInfo + "/", true, withInfo + "/Contents/MacOS/Runner"},
        {byName, true, byName + "/Contents/MacOS/Plain"},
        {m_root + "/Empty.app", false, ""},
        {m_root + "/data.txt", false, ""},
        {m_root + "/missing", false, ""},
    };
    // A plain program resolves to itself and a bundle to the executable inside it, with or without
    // a slash at the end. A folder without a program, a text file and a missing path are refused.
    for (const auto& c : cases)
    {
        std::string program;
        EXPECT_EQ(AP::ResolveProgram(c.path.c_str(), program), c.ok) << c.path;
        if (c.ok)
        {
            EXPECT_EQ(program, c.program);
        }
    }
    // The failure shows in the return value of the launch, not later through a callback.
    EXPECT_FALSE(
        Quorvane::Process::LaunchChildProcess((m_root + "/missing").c_str(), nullptr, nullptr, true));
}

TEST_F(ThreadedArgumentPassingTest, ChildReceivesExactlyTheLinesOnBothPaths)
{
    // Six lines go in and four arguments arrive: the empty line is dropped, and so is -psn_0_4711,
    // while the bare -psn stays. The spaces around and inside "spaced  out" are kept.
    const char* arguments = "first argument\n\nsecond\n  spaced  out  \n-psn_0_4711\n-psn\n";
    const Strings expected = {"first argument", "second", "  spaced  out  ", "-psn"};
    for (const bool direct : {true, false})
    {
        SCOPED_TRACE(direct ? "direct launch" : "hand-over file");
        // The expected arguments are the same on both paths, so a program need not know how it was
        // launched.
        AP::SetDirectLaunchForTesting(direct);
        EXPECT_EQ(LaunchAndEcho(SelfPath(), arguments), expected);
        // A bundle is keyed and found by its own path.
        const std::string bundle = MakeBundle(direct ? "DirectRunner" : "FileRunner", true);
        EXPECT_EQ(LaunchAndEcho(bundle, "inside a bundle\nsecond"), (Strings{"inside a bundle", "second"}));
    }
}

TEST_F(ThreadedArgumentPassingTest, HandOverFileHoldsTheEntriesAndAnEmptyLaunchRemovesOne)
{
    // Selects the hand-over file, since direct launch is what SetUp leaves in place.
    AP::SetDirectLaunchForTesting(false);
    const std::string self = SelfPath();
    EXPECT_EQ(LaunchAndEcho(self, "kept\nentry"), (Strings{"kept", "entry"}));

    AP::Dictionary file;
    // The file carries the number of the launching process, here this one, and still holds the
    // entry after the child has read it.
    ASSERT_TRUE(AP::ReadArgumentDictionary(getpid(), file));
    EXPECT_EQ(file.at(AP::MakeCanonicalPath(self.c_str())), "kept\nentry");

    // The stale entry goes, and the child starts without extra arguments.
    EXPECT_EQ(LaunchAndEcho(self, ""), Strings{});
    // Emptied first, so that the entry read above cannot be mistaken for one still in the file.
    file.clear();
    ASSERT_TRUE(AP::ReadArgumentDictionary(getpid(), file));
    EXPECT_EQ(file.count(AP::MakeCanonicalPath(self.c_str())), 0u);

    // A path through a symbolic link finds the entry by the real path.
    fs::create_directory_symlink(fs::path(self).parent_path(), m_root + "/linked");
    // The same program under another path, which reaches it through the linked folder.
    const std::string linked = m_root + "/linked/" + fs::path(self).filename().string();
    EXPECT_EQ(LaunchAndEcho(linked, "through\nthe link"), (Strings{"through", "the link"}));

    // An argument the file cannot hold fails the launch instead of losing it.
    EXPECT_FALSE(
        Quorvane::Process::LaunchChildProcessWithArguments(self.c_str(), "bell\x07", nullptr, nullptr, true));
}

TEST_F(ThreadedArgumentPassingTest, ExitCallbackRunsOnceWithEachChildsStatus)
{
    // Runs the same checks with each way of noticing that a child has ended.
    for (const bool polling : {false, true})
    {
        SCOPED_TRACE(polling ? "polling reaper" : "process descriptors");
        AP::SetPollingReaperForTesting(polling);
        const std::string echoA = m_root + "/exit-a";
        const std::string echoB = m_root + "/exit-b";
        Exit a;
        Exit b;
        // The variables are changed between the two launches, so each child has its own answer
        // file and exit code. Both children may be running at once, and the codes 3 and 42 show
        // whether a status went to the wrong callback.
        setenv(k_echoFile, echoA.c_str(), 1);
        setenv(k_exitCode, "3", 1);
        ASSERT_TRUE(
            Quorvane::Process::LaunchChildProcessWithStatus(SelfPath().c_str(), nullptr, OnExit, &a, false));
        setenv(k_echoFile, echoB.c_str(), 1);
        setenv(k_exitCode, "42", 1);
        ASSERT_TRUE(
            Quorvane::Process::LaunchChildProcessWithStatus(SelfPath().c_str(), nullptr, OnExit, &b, false));
        PumpUntil({&a, &b});
        // A few more passes: nothing is reported twice.
        for (int i = 0; i < 5; ++i)
            Quorvane::RunLoop::MainLoop().RunOnce(20);
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(b.calls, 1);
        // The exit code has a meaning only if the child ended by exiting, so this is checked
        // before the code is read.
        ASSERT_TRUE(WIFEXITED(a.status));
        EXPECT_EQ(WEXITSTATUS(a.status), 3);
        ASSERT_TRUE(WIFEXITED(b.status));
        EXPECT_EQ(WEXITSTATUS(b.status), 42);
        std::error_code ignored;
        // The second round uses the same names again.
        fs::remove(echoA, ignored);
        fs::remove(echoB, ignored);
    }
}

TEST_F(ThreadedArgumentPassingTest, PlainCallbackRunsOnTheMainLoop)
{
    // The callback is a plain function without captures, so it reaches this record through the
    // parameter pointer.
    struct Seen
    {
        int calls = 0;
        bool onMainThread = false;
    } seen;
    setenv(k_echoFile, (m_root + "/plain").c_str(), 1);
    ASSERT_TRUE(Quorvane::Process::LaunchChildProcess(
        SelfPath().c_str(),
        [](void* parameter)
        {
            auto* s = static_cast<Seen*>(parameter);
            ++s->calls;
            // Asked inside the callback, because that is the thread in question.
            s->onMainThread = Quorvane::RunLoop::MainLoop().IsLoopThread();
        },
        &seen, true));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop has to be pumped here for the callback to run; the time limit turns a missing one
    // into a failed check.
    while (seen.calls == 0 && std::chrono::steady_clock::now() < deadline)
        Quorvane::RunLoop::MainLoop().RunOnce(100);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.onMainThread);
}
} // namespace
