#include "Quorvane/Memory.h"
#include "Quorvane/Sys/Allocator_STL.h"

#include "Packages/Kavra/NewZerofill.h"

#include <gtest/gtest.h>

#include <cstring>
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
