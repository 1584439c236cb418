// The crash handler: children of this test program (started again in a
// crash mode) fault on purpose; the parent checks how they died and what
// they left in Exceptions.log and Assert.log.

#include "Quorvane/Debug.h"
#include "Quorvane/Log.h"
#include "Quorvane/ThreadPool.h"
#include "System/Debug/AssertLogSink.h"
#include "System/Debug/StackCrawlPriv.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <link.h>
#include <malloc.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace QuorvaneCrashTest
{
constexpr const char* k_dirVariable = "QUORVANE_TEST_CRASH_DIR";
constexpr const char* k_modeVariable = "QUORVANE_TEST_CRASH_MODE";

__attribute__((noinline, no_sanitize("undefined", "address"))) int CrashingFunction(volatile int* pointer)
{
    return *pointer;
}

[[gnu::noinline]] int CrashCaller(volatile int* pointer)
{
    const int value = CrashingFunction(pointer);
    asm volatile("" ::: "memory");
    return value + 1;
}

// Deeper than any stack: the limit only keeps the compiler from seeing an
// endless recursion.
volatile int s_depthLimit = 1 << 30;

[[gnu::noinline]] int Recurse(int depth)
{
    volatile char pad[512];
    pad[depth % 512] = static_cast<char>(depth);
    if (depth >= s_depthLimit)
        return pad[0];
    return Recurse(depth + 1) + pad[depth % 512];
}

// Runs inside the signal handler: no heap.
void Mark(const char* text)
{
    char path[1024];
    System_Debug::SafeText name(path, sizeof(path));
    name.Append(std::getenv(k_dirVariable)).Append("/marks");
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0)
    {
        System_Debug::WriteAll(fd, text, std::strlen(text));
        close(fd);
    }
}

// Locks that another thread holds while this one faults: the handler must
// need neither.
std::atomic<int> s_holderReady{0};
std::atomic<pid_t> s_holderId{0};

// True once the thread sleeps in the kernel (blocked where the test put it).
// Reads without the heap: its lock may be held already.
bool IsBlocked(pid_t thread)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(thread));
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    char text[512];
    const ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    const char* close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'S';
}

void StartHolder(void (*hold)())
{
    std::thread(
        [hold]
        {
            s_holderId.store(static_cast<pid_t>(syscall(SYS_gettid)));
            s_holderReady.store(1);
            hold();
        })
        .detach();
    while (s_holderReady.load() == 0)
        usleep(1000);
    // Blocked inside the call that holds the lock; a runtime where the call
    // takes no lock never blocks, and the fault comes after a while anyway.
    for (int i = 0; i < 5000 && !IsBlocked(s_holderId.load()); ++i)
        usleep(1000);
}

// malloc_stats writes to standard error while it holds the main heap's
// lock; a full pipe there keeps it writing (and holding) for ever.
void HoldTheHeapLock()
{
    int ends[2];
    if (pipe2(ends, O_NONBLOCK) != 0)
        return;
    const char block[4096] = {};
    while (write(ends[1], block, sizeof(block)) > 0)
    {
    }
    fcntl(ends[1], F_SETFL, 0);
    dup2(ends[1], STDERR_FILENO);
    malloc_stats();
}

int BlockInsideTheLoader(dl_phdr_info*, size_t, void*)
{
    for (;;)
        pause();
}

void HoldTheLoaderLock()
{
    dl_iterate_phdr(BlockInsideTheLoader, nullptr);
}

int CrashInsideTheLoader(dl_phdr_info*, size_t, void*)
{
    return CrashCaller(nullptr);
}

uint32_t OverflowOnAWorker(void*)
{
    return static_cast<uint32_t>(Recurse(0));
}

void FirstHandler(unsigned int, unsigned int, void*, Quorvane::Debug::machineState_t*)
{
    Mark("first");
}

void SecondHandler(unsigned int, unsigned int, void*, Quorvane::Debug::machineState_t*)
{
    Mark("second");
}
} // namespace QuorvaneCrashTest

namespace
{
namespace fs = std::filesystem;
using namespace QuorvaneCrashTest;

// The child side: sets up the logs in the given folder, installs the handler
// and faults in the way the mode says.
TEST(CrashReportChild, DISABLED_Crash)
{
    const char* dir = std::getenv(k_dirVariable);
    const char* mode = std::getenv(k_modeVariable);
    if (dir == nullptr || mode == nullptr)
        GTEST_SKIP() << "runs only as a crashing child";
    const std::string folder = std::string(dir) + "/";
    Quorvane::Log::SetPref(4, Quorvane::Log::k_prefLogDir, Quorvane::Log::PrefValue::Text(folder.c_str()));
    System_Debug::AssertLogSink::SetProcessDirectoryForTesting(folder.c_str());
    const std::string which = mode;
    if (which == "handlers")
    {
        Quorvane::Debug::SetExceptionHandler(FirstHandler);
        Quorvane::Debug::SetExceptionHandler(SecondHandler);
    }
    else
        Quorvane::Debug::SetExceptionHandler(Quorvane::Debug::DefaultExceptionHandler);
    if (which != "assert")
        Quorvane::Debug::SetAssertHandler(nullptr);
    if (which == "overflow")
        Recurse(0);
    else if (which == "heaplock")
        StartHolder(HoldTheHeapLock);
    else if (which == "loaderlock")
        StartHolder(HoldTheLoaderLock);
    else if (which == "inloader")
        dl_iterate_phdr(CrashInsideTheLoader, nullptr);
    else if (which == "pooloverflow")
    {
        Quorvane::Thread::ThreadPoolRecord* pool = nullptr;
        if (Quorvane::Thread::CreatePool(&pool, 1, 1, 0, Quorvane::Thread::Affinity{}) &&
            Quorvane::Thread::CreateFromPool(pool, OverflowOnAWorker, nullptr, 0, 0))
        {
            for (;;)
                pause();
        }
        _exit(3);
    }
    CrashCaller(nullptr);
    _exit(0);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CrashReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/quorvane-crash-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Runs the child in the mode; returns its wait status. A child that
    // hangs is killed (SIGKILL) after a generous while.
    int RunChild(const char* mode, std::vector<std::string> extraEnvironment = {})
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            if (std::strncmp(*entry, "GTEST_", 6) != 0 && std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0)
                environment.emplace_back(*entry);
        }
        // The sanitizer's own fault handler would report the fault instead
        // of ours.
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                              ":handle_segv=0:handle_sigbus=0:handle_abort=0:detect_leaks=0");
        environment.push_back("GTEST_FILTER=CrashReportChild.DISABLED_Crash");
        environment.push_back("GTEST_ALSO_RUN_DISABLED_TESTS=1");
        environment.push_back("GTEST_BRIEF=1");
        environment.push_back(std::string(k_dirVariable) + "=" + m_dir);
        environment.push_back(std::string(k_modeVariable) + "=" + mode);
        for (std::string& text : extraEnvironment)
            environment.push_back(std::move(text));
        std::vector<char*> envp;
        for (std::string& text : environment)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
        // The child's standard error (the assertion line) goes to a file.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (m_dir + "/stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t child = 0;
        const int error = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0);
        int status = 0;
        for (int waited = 0; waitpid(child, &status, WNOHANG) == 0; ++waited)
        {
            if (waited == 60000)
            {
                ADD_FAILURE() << "the child in mode " << mode << " hangs";
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            usleep(1000);
        }
        return status;
    }

    std::string m_dir;
};

// A small pattern over the report's text: "#" stands for one decimal digit,
// "%" for one or more, "@" for an address ("0x" and 16 lower-case hex
// digits); every other character stands for itself. Find returns where the
// first match starts (npos when none) and the addresses it met, in order.
bool MatchAt(const std::string& text, std::size_t at, const std::string& pattern,
             std::vector<std::string>* addresses)
{
    auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    auto hex = [&](std::size_t i)
    { return digit(i) || (i < text.size() && text[i] >= 'a' && text[i] <= 'f'); };
    std::size_t t = at;
    for (char c : pattern)
    {
        if (c == '#' || c == '%')
        {
            if (!digit(t))
                return false;
            ++t;
            while (c == '%' && digit(t))
                ++t;
        }
        else if (c == '@')
        {
            if (text.compare(t, 2, "0x") != 0)
                return false;
            for (std::size_t i = t + 2; i < t + 18; ++i)
                if (!hex(i))
                    return false;
            if (addresses != nullptr)
                addresses->push_back(text.substr(t, 18));
            t += 18;
        }
        else if (t < text.size() && text[t] == c)
            ++t;
        else
            return false;
    }
    return true;
}

std::size_t Find(const std::string& text, const std::string& pattern,
                 std::vector<std::string>* addresses = nullptr)
{
    for (std::size_t at = 0; at < text.size(); ++at)
    {
        std::vector<std::string> found;
        if (MatchAt(text, at, pattern, &found))
        {
            if (addresses != nullptr)
                *addresses = found;
            return at;
        }
    }
    return std::string::npos;
}

TEST_F(CrashReportTest, NullDereferenceWritesTheReportAndDiesByTheSignal)
{
    const int status = RunChild("quiet");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    const std::string log = ReadFile(m_dir + "/Exceptions.log");
    // The log's time stamp, then the block.
    EXPECT_TRUE(MatchAt(log, 0,
                        "##:##:##.#### \n\tQuorvane Core Exception: memory access violation\n\tNative "
                        "Exception Code: 0xb\n\tException Address: @\n\t",
                        nullptr))
        << log;
    // Every register at 64-bit width, in the report's order.
    std::size_t last = 0;
    for (const char* label :
         {"EAX   ", "EBX   ", "ECX   ", "EDX   ", "EDI   ", "ESI   ", "ESP   ", "EBP   ", "EIP   ", "EFLAGS"})
    {
        const std::size_t at = Find(log, std::string("\t") + label + " = @\n");
        ASSERT_NE(at, std::string::npos) << label << "\n" << log;
        EXPECT_GT(at, last) << label;
        last = at;
    }
    std::vector<std::string> address;
    std::vector<std::string> eip;
    ASSERT_NE(Find(log, "Exception Address: @", &address), std::string::npos);
    ASSERT_NE(Find(log, "EIP    = @", &eip), std::string::npos);
    EXPECT_EQ(address, eip);

    // The stack, demangled: the faulting function first, then its caller.
    std::vector<std::string> frames;
    ASSERT_NE(Find(log,
                   "\t  0 @ QuorvaneCrashTest::CrashingFunction(int volatile*) + %\n\t  1 @ "
                   "QuorvaneCrashTest::CrashCaller(int volatile*) + %\n",
                   &frames),
              std::string::npos)
        << log;
    EXPECT_EQ(frames.front(), eip.front());
    EXPECT_EQ(log.find("CrashReportChild_DISABLED_Crash_Test::TestBody()") != std::string::npos, true) << log;
    // No assertion handler: nothing in Assert.log.
    EXPECT_FALSE(fs::exists(m_dir + "/Errors/Assert.log"));
}

TEST_F(CrashReportTest, DefaultAssertionHandlerRecordsTheExceptionAndEnds)
{
    const int status = RunChild("assert");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_NE(ReadFile(m_dir + "/Exceptions.log").find("QuorvaneCrashTest::CrashingFunction(int volatile*)"),
              std::string::npos);
    const std::string assertLog = ReadFile(m_dir + "/Errors/Assert.log");
    EXPECT_NE(
        assertLog.find("Assertion failed: 0  \"Exception occured; result written to 'Exceptions.log'\""),
        std::string::npos)
        << assertLog;
}

TEST_F(CrashReportTest, StackOverflowIsReportedFromTheAlternateStack)
{
    const int status = RunChild("overflow");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string log = ReadFile(m_dir + "/Exceptions.log");
    EXPECT_NE(log.find("Quorvane Core Exception: memory access violation"), std::string::npos) << log;
    EXPECT_NE(log.find("\t  0 0x"), std::string::npos) << log;
    EXPECT_NE(log.find(" QuorvaneCrashTest::Recurse(int) + "), std::string::npos) << log;
}

TEST_F(CrashReportTest, StackOverflowOnAPoolWorkerIsReported)
{
    const int status = RunChild("pooloverflow");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string log = ReadFile(m_dir + "/Exceptions.log");
    EXPECT_NE(log.find("Quorvane Core Exception: memory access violation"), std::string::npos) << log;
    EXPECT_NE(log.find(" QuorvaneCrashTest::Recurse(int) + "), std::string::npos) << log;
}

// The handler takes no lock of the heap or of the loader: a fault while
// another thread holds one, or inside the loader's own image walk, is
// reported and ends the process by its signal instead of hanging it.
TEST_F(CrashReportTest, FaultsWhileTheHeapOrTheLoaderIsLockedAreReported)
{
    const struct
    {
        const char* mode;
        std::vector<std::string> environment;
    } cases[] = {
        // Without the per-thread cache every allocation takes the heap's lock.
        {"heaplock", {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0"}},
        {"loaderlock", {}},
        {"inloader", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        fs::remove(m_dir + "/Exceptions.log");
        const int status = RunChild(c.mode, c.environment);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        const std::string log = ReadFile(m_dir + "/Exceptions.log");
        EXPECT_NE(log.find("Quorvane Core Exception: memory access violation"), std::string::npos) << log;
        EXPECT_NE(log.find(" QuorvaneCrashTest::CrashingFunction(int volatile*) + "), std::string::npos)
            << log;
    }
}

TEST_F(CrashReportTest, FirstHandlerStaysAndItsReturnEndsTheProcess)
{
    const int status = RunChild("handlers");
    // The handler returned: the fault is not re-run for ever.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(ReadFile(m_dir + "/marks"), "first");
}

TEST(CrashHandlerTest, RemovingTheHandlerRestoresThePreviousActions)
{
    struct sigaction marker;
    struct sigaction original;
    std::memset(&marker, 0, sizeof(marker));
    marker.sa_handler = [](int) {};
    sigemptyset(&marker.sa_mask);
    ASSERT_EQ(sigaction(SIGFPE, &marker, &original), 0);

    Quorvane::Debug::SetExceptionHandler(FirstHandler);
    struct sigaction now;
    sigaction(SIGFPE, nullptr, &now);
    EXPECT_NE(now.sa_handler, marker.sa_handler);
    EXPECT_NE(now.sa_flags & SA_ONSTACK, 0);
    EXPECT_NE(now.sa_flags & SA_SIGINFO, 0);
    stack_t alternate;
    ASSERT_EQ(sigaltstack(nullptr, &alternate), 0);
    EXPECT_EQ(alternate.ss_flags & SS_DISABLE, 0);

    Quorvane::Debug::SetExceptionHandler(nullptr);
    sigaction(SIGFPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, marker.sa_handler);
    // Removing again changes nothing.
    Quorvane::Debug::SetExceptionHandler(nullptr);
    sigaction(SIGFPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, marker.sa_handler);
    sigaction(SIGFPE, &original, nullptr);
}
} // namespace
