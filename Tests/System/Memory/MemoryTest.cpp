#include "Quorvane/Memory.h"
#include "Quorvane/Sys/Allocator_STL.h"

#include "Packages/Kavra/NewZerofill.h"
#include "Support/TestSupport.h"
#include "System/Debug/AssertLogSink.h"
#include "System/Memory/MemoryPriv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Quorvane::Memory;

TEST(MemoryTest, ZeroFillOnlyWhenAsked)
{
    auto* block = static_cast<unsigned char*>(Allocate(4096, k_zeroFill));
    for (int i = 0; i < 4096; ++i)
    {
        ASSERT_EQ(block[i], 0) << i;
    }
    std::memset(block, 0xAB, 4096);
    block = static_cast<unsigned char*>(Reallocate(block, 8192, k_zeroFill));
    EXPECT_EQ(block[4095], 0xAB); // the old contents move with the block
    Free(block);

    auto* c = static_cast<unsigned char*>(qvncalloc(3, 4, __FILE__, __LINE__));
    EXPECT_EQ(std::memcmp(c, "\0\0\0\0\0\0\0\0\0\0\0\0", 12), 0);
    qvnfree(c);
}

TEST(MemoryTest, NullFreesAreNoOps)
{
    Free(nullptr);
    Free(nullptr, size_t{16});
    RawFree(nullptr);
    qvnfree(nullptr);
    DeleteZerofill<int>(nullptr);
}

TEST(MemoryTest, DuplicateAndPhysicalMemory)
{
    char* copy = qvnstrdup("installer", __FILE__, __LINE__);
    EXPECT_STREQ(copy, "installer");
    qvnfree(copy);
    EXPECT_GT(GetPhysicalMemory(), int64_t{1} << 26);
}

namespace
{
struct Record
{
    int a;
    long b;
    char name[32];
    int constructed = 7;
};
} // namespace

TEST(MemoryTest, NewZerofillConstructsOnZeros)
{
    Record* r = NewZerofill<Record>();
    EXPECT_EQ(r->a, 0);
    EXPECT_EQ(r->b, 0);
    EXPECT_EQ(r->name[31], 0);
    EXPECT_EQ(r->constructed, 7);
    DeleteZerofill(r);
}

TEST(MemoryTest, AllocatorsServeStandardContainers)
{
    std::vector<int, AllocSTL<int>> v;
    std::vector<int, AllocSTL_raw<int>> w;
    for (int i = 0; i < 1000; ++i)
    {
        v.push_back(i);
        w.push_back(-i);
    }
    EXPECT_EQ(v[999] + w[999], 0);
    Quorvane::STL::string s = "a core string long enough to leave the inline buffer";
    EXPECT_EQ(s.size(), 52u);
}

TEST(MemoryDeathTest, FatalPaths)
{
    EXPECT_DEATH(qvnvalloc(), "valloc\\(\\) not implemented");
    EXPECT_DEATH(qvncalloc(SIZE_MAX / 2, 4, __FILE__, __LINE__), "Out of memory");
}

namespace
{
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}
} // namespace

// With every allocation failing, the first one ends the process through the
// one out-of-memory path: the assertion line once, then "Out of memory". The
// handler must not allocate on its way (its log included), or it would fail
// again inside itself and recurse until the stack runs out.
TEST(MemoryDeathTest, EveryAllocationFailingEndsWithOneAssertionAndOutOfMemory)
{
    QuorvaneTest::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string processDir = dir.Path() + "/";
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        System_Debug::AssertLogSink::SetProcessDirectoryForTesting(processDir.c_str());
        System_Memory::SetAllocationFailureForTesting(true);
        void* block = Quorvane::Memory::Allocate(64);
        // Reached only when the failure did not end the process.
        _exit(block != nullptr ? 3 : 4);
    }
    close(err[1]);

    // Read the child's standard error until it closes; a hang (the fault this
    // guards against) is cut off by the deadline and fails the test.
    std::string text;
    bool closed = false;
    for (int waited = 0; waited < 100 && !closed; ++waited)
    {
        pollfd p{err[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(err[0], buffer, sizeof(buffer));
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            closed = true;
    }
    close(err[0]);
    if (!closed)
        kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    EXPECT_TRUE(closed) << "the child did not end: " << text.substr(0, 2000);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
    EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4));
    EXPECT_EQ(CountOf(text, "Assertion failed"), 1u) << text.substr(0, 2000);
    EXPECT_EQ(CountOf(text, "Assertion failed: block != NULL"), 1u) << text.substr(0, 2000);
    EXPECT_NE(text.find("Out of memory"), std::string::npos) << text.substr(0, 2000);
    EXPECT_LT(text.find("Assertion failed"), text.find("Out of memory"));

    // The assertion line reached Assert.log too, written without the heap.
    std::ifstream log(processDir + "Errors/Assert.log");
    std::stringstream logged;
    logged << log.rdbuf();
    EXPECT_EQ(CountOf(logged.str(), "Assertion failed: block != NULL"), 1u);
}
