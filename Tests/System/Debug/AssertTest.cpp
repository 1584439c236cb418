// Assertion checks, handler replacement and the default handler's report.

#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "System/Debug/AssertLogSink.h"
#include "System/Debug/DebugTestSupport.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
namespace Sink = System_Debug::AssertLogSink;
using DebugTest::ReadFile;
using DebugTest::TempDir;

// The fields run from year to second; the log line pads them to "2008/03/01 13:05:09".
bool March1st2008(Sink::UtcTime& now)
{
    now = {2008, 3, 1, 13, 5, 9};
    return true;
}

// Keeps the raw pointers, to check that the handler gets the very ones passed in, and a copy of
// the message, whose formatted text need not outlive the call.
struct Call
{
    const char* expr;
    const char* message;
    const char* file;
    unsigned int line;
    std::string messageText;
};
// The handler is a plain function and can carry no state, so its calls land here; SetUp empties
// the list.
std::vector<Call> g_calls;

void Recorder(const char* expr, const char* message, const char* file, unsigned int line)
{
    // "<null>" keeps a null message apart from an empty one, which the tests expect when a check
    // has no message.
    g_calls.push_back({expr, message, file, line, message != nullptr ? message : "<null>"});
}

// Every test leaves the process with the default handler and real services.
class AssertTest : public ::testing::Test
{
protected:
    void SetUp() override { g_calls.clear(); }
    // Runs even after a failed ASSERT_ has left the test early, so no setting leaks into the next
    // test.
    void TearDown() override
    {
        Quorvane::Debug::SetAssertHandler(&Quorvane::Debug::DefaultCallback);
        Sink::SetAssertContinuesForTesting(false);
        Sink::SetClockForTesting(nullptr);
        Sink::SetProcessDirectoryForTesting(nullptr);
    }
};

using AssertDeathTest = AssertTest;

TEST_F(AssertDeathTest, DefaultHandlerWritesOneDatedLineAndAborts)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // The process directory's parents do not exist yet: the handler makes them.
    const std::string processDir = dir.Path() + "/no/such dir/";
    const std::string tree = dir.Path() + "/Tree";
    // The path is given with backslashes, yet the tree's prefix is stripped and the rest shown
    // with slashes. Assert takes no message, hence the empty quotes.
    const std::string expected = "2008/03/01 13:05:09  Source/A.cpp(42) : Assertion failed: x != 0  \"\"\n";

    // The statement runs in a child process, so the clock, directory and canonical base set in it
    // never reach this one. Only the log on disk remains to be read afterwards. Eq demands that
    // stderr holds this line and nothing else.
    EXPECT_EXIT(
        {
            Sink::SetClockForTesting(&March1st2008);
            Sink::SetProcessDirectoryForTesting(processDir.c_str());
            Quorvane::Debug::AddCanonicalBase("Source/A.cpp", (tree + "/Source/A.cpp").c_str());
            Quorvane::Debug::Assert("x != 0", (tree + "\\Source\\A.cpp").c_str(), 42);
        },
        ::testing::KilledBySignal(SIGABRT), ::testing::Eq(expected));

    EXPECT_EQ(ReadFile(processDir + "Errors/Assert.log"), expected);
}

TEST_F(AssertTest, DefaultHandlerAppendsEachFailureAfterWhatTheLogHolds)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string processDir = dir.Path() + "/";
    std::filesystem::create_directory(processDir + "Errors");
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the handler opens the log.
        std::ofstream(processDir + "Errors/Assert.log") << "earlier run\n";
    }

    Sink::SetClockForTesting(&March1st2008);
    Sink::SetProcessDirectoryForTesting(processDir.c_str());
    // Lets DefaultCallback return instead of aborting, so two failures can be reported in this
    // process.
    Sink::SetAssertContinuesForTesting(true);

    testing::internal::CaptureStderr();
    Quorvane::Debug::DefaultCallback("result == 0", "code 5", "Lib/B.cpp", 7);
    // Null texts print as nothing: the line starts at "(8)", and three spaces are left between the
    // colon and the quotes.
    Quorvane::Debug::DefaultCallback(nullptr, nullptr, nullptr, 8);
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string lines =
        "2008/03/01 13:05:09  Lib/B.cpp(7) : Assertion failed: result == 0  \"code 5\"\n"
        "2008/03/01 13:05:09  (8) : Assertion failed:   \"\"\n";
    EXPECT_EQ(err, lines);
    EXPECT_EQ(ReadFile(processDir + "Errors/Assert.log"), "earlier run\n" + lines);
}

TEST_F(AssertTest, DefaultHandlerKeepsTheLineOnStderrWhenTheLogCannotBeWritten)
{
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // A process directory below a plain file: the Errors folder cannot exist.
    {
        std::ofstream(dir.Path() + "/plain") << "x";
    }
    const std::string underFile = dir.Path() + "/plain/";
    // A process directory so long that "Errors" fits the 512-byte path but
    // "/Assert.log" would not: the file must not be written under a cut name.
    std::string longDir = dir.Path();
    // Ends at exactly 500 characters: each turn adds a slash and at most 100 letters, the last
    // turn just what is missing. From 30 it goes 131, 232, 333, 434, 500.
    while (longDir.size() < 500)
        longDir += "/" + std::string(std::min<std::size_t>(100, 499 - longDir.size()), 'd');
    longDir += "/";
    // 501 and the 6 of "Errors" make 507, which fits 512; the 11 of "/Assert.log" make 518, which
    // does not.
    ASSERT_EQ(longDir.size(), 501u);
    std::filesystem::create_directories(longDir);

    Sink::SetClockForTesting(&March1st2008);
    Sink::SetAssertContinuesForTesting(true);
    const std::string line = "2008/03/01 13:05:09  C.cpp(3) : Assertion failed: false  \"m\"\n";
    for (const std::string& processDir : {underFile, longDir})
    {
        SCOPED_TRACE(processDir);
        Sink::SetProcessDirectoryForTesting(processDir.c_str());
        testing::internal::CaptureStderr();
        Quorvane::Debug::DefaultCallback("false", "m", "C.cpp", 3);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    }
    // The folder's presence shows the handler got as far as making it; its emptiness shows that no
    // file was made under a shortened name.
    ASSERT_TRUE(std::filesystem::is_directory(longDir + "Errors"));
    EXPECT_TRUE(std::filesystem::is_empty(longDir + "Errors"));
}

TEST_F(AssertTest, NullHandlerMakesFailedChecksDoNothing)
{
    Quorvane::Debug::SetAssertHandler(nullptr);
    EXPECT_FALSE(Quorvane::Debug::AssertsEnabled());

    // The macros and both functions are tried with a failing check. Under the default handler the
    // first would end the process.
    testing::internal::CaptureStderr();
    int zero = 0;
    QVN_ASSERT(zero != 0);
    QVN_ASSERTM(zero != 0, "value %d", zero);
    Quorvane::Debug::Assert("false", "D.cpp", 1);
    Quorvane::Debug::VAssert("false", "m", "D.cpp", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AssertTest, ReplacedHandlerReceivesTheCheckUnchanged)
{
    Quorvane::Debug::SetAssertHandler(&Recorder);
    EXPECT_TRUE(Quorvane::Debug::AssertsEnabled());

    const char* expr = "a < b";
    const char* message = "why";
    const char* file = "E.cpp";
    Quorvane::Debug::VAssert(expr, message, file, 11);
    Quorvane::Debug::Assert(expr, file, 12);
    int value = 0;
    QVN_ASSERT(value == 1);
    // Names the line just above, so it must stay directly below the check.
    const unsigned int assertLine = __LINE__ - 1;
    QVN_ASSERTM(value == 2, "value=%d of %s", value, "two");
    const unsigned int assertmLine = __LINE__ - 1;
    // Checks that hold must not reach the handler: the five calls expected below are the two
    // direct ones, the two failed macros above and the long message.
    QVN_ASSERT(value == 0);
    QVN_ASSERTM(value == 0, "never formatted %s", "x");
    QVN_ASSERTM(false, "%s", std::string(2000, 'q').c_str());

    // Fatal on a mismatch, as the lines below index the list.
    ASSERT_EQ(g_calls.size(), 5u);
    // EXPECT_EQ on two char pointers compares addresses, so a copy with the same text would fail.
    // The macros' own literals are compared by content further down.
    EXPECT_EQ(g_calls[0].expr, expr);
    EXPECT_EQ(g_calls[0].message, message);
    EXPECT_EQ(g_calls[0].file, file);
    EXPECT_EQ(g_calls[0].line, 11u);

    EXPECT_EQ(g_calls[1].expr, expr);
    EXPECT_EQ(g_calls[1].messageText, "");
    EXPECT_EQ(g_calls[1].file, file);
    EXPECT_EQ(g_calls[1].line, 12u);

    EXPECT_STREQ(g_calls[2].expr, "value == 1");
    EXPECT_EQ(g_calls[2].messageText, "");
    EXPECT_STREQ(g_calls[2].file, __FILE__);
    EXPECT_EQ(g_calls[2].line, assertLine);

    EXPECT_STREQ(g_calls[3].expr, "value == 2");
    EXPECT_EQ(g_calls[3].messageText, "value=0 of two");
    EXPECT_EQ(g_calls[3].line, assertmLine);

    // Messages are formatted into 1024 bytes.
    EXPECT_EQ(g_calls[4].messageText, std::string(1023, 'q'));
}
} // namespace
