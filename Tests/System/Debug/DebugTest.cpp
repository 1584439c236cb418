// Fatal errors, diagnostic output and the debugger queries.

#include "Quorvane/Debug.h"

#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Collect's record of the last text and the number of calls. Both outlive a test, so a test that
// checks the count sets it to zero first.
std::string g_output;
int g_outputCalls = 0;

void Collect(const char* text)
{
    g_output = text;
    ++g_outputCalls;
}

// EXPECT_EXIT runs the statement in a child process and matches everything it wrote to standard
// error, so Eq also rejects an added prefix or line end. A null text must still abort, with
// nothing written.
TEST(DebugDeathTest, FatalWritesItsTextUnchangedAndAborts)
{
    EXPECT_EXIT(Quorvane::Debug::Fatal("Out of memory"), ::testing::KilledBySignal(SIGABRT),
                ::testing::Eq("Out of memory"));
    EXPECT_EXIT(Quorvane::Debug::Fatal(nullptr), ::testing::KilledBySignal(SIGABRT), ::testing::Eq(""));
}

TEST(DebugTest, DiagOutWritesTheTextAsItIs)
{
    testing::internal::CaptureStderr();
    Quorvane::Debug::DiagOut("no line end");
    Quorvane::Debug::DiagOut(nullptr);
    // The percent sign must come through untouched, which shows that the text is not used as a
    // format.
    Quorvane::Debug::DiagOut(" 100%s\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no line end 100%s\n");
}

TEST(DebugTest, VOutPassesAtMost4095Characters)
{
    struct Case
    {
        std::size_t length;
        std::size_t passed;
    } cases[] = {{0, 0}, {10, 10}, {4094, 4094}, {4095, 4095}, {4096, 4095}, {10000, 4095}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        const std::string text(c.length, 'v');
        // Reset for each case, because exactly one call is expected even for the empty text.
        g_outputCalls = 0;
        Quorvane::Debug::VOut(&Collect, "%s", text.c_str());
        EXPECT_EQ(g_outputCalls, 1);
        EXPECT_EQ(g_output, text.substr(0, c.passed));
    }
    Quorvane::Debug::VOut(&Collect, "%d-%s-%05.1f", 42, "x", 2.25);
    // 2.25 is exact in binary, so the tie rounds to the even digit, 2.2, which is then padded with
    // zeros to five characters.
    EXPECT_EQ(g_output, "42-x-002.2");
    // The core's 64-bit conversions, written for its own formatting; the
    // format is not a literal, so the compiler's printf check stays out.
    const std::string wide = "%I64d|%I64u|%I64x";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Quorvane::Debug::VOut(&Collect, wide.c_str(), static_cast<long long>(-5000000000LL), 18000000000ULL,
                          0x123456789aULL);
#pragma GCC diagnostic pop
    EXPECT_EQ(g_output, "-5000000000|18000000000|123456789a");
}

// Runs body in a child that a tracer (this process) is attached to, or not.
// Returns the child's wait status after it ended; stops on SIGTRAP are
// counted and continued.
int RunChild(bool traced, int (*body)(), int* trapStops)
{
    // The child leaves through _exit, so it never runs on into the parent's remaining tests. Exit
    // code 77 means tracing was refused and stays apart from the 0 or 1 that AskAndBreak returns.
    const pid_t pid = fork();
    if (pid == 0)
    {
        if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(77);
        _exit(body());
    }
    *trapStops = 0;
    int status = 0;
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status))
    {
        if (WSTOPSIG(status) == SIGTRAP)
            ++*trapStops;
        // The null signal argument drops the signal that stopped the child. Passing SIGTRAP on
        // would kill it by default.
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    }
    return status;
}

int AskAndBreak()
{
    const bool debugged = Quorvane::Debug::AmIBeingDebugged();
    Quorvane::Debug::BreakToDebugger();
    return debugged ? 1 : 0;
}

TEST(DebugTest, DebuggerStopHappensOnlyWhileTraced)
{
    int stops = 0;
    int status = RunChild(false, &AskAndBreak, &stops);
    // A break without a tracer must do nothing: a raised SIGTRAP would end the child by signal and
    // fail this check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an untraced process reported a debugger";

    status = RunChild(true, &AskAndBreak, &stops);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "ptrace is not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "a traced process did not see its tracer";
    EXPECT_EQ(stops, 1);
}
} // namespace
