// The block cache above the verify layer: small writes stay in memory until
// eviction, flush or close; reads see them; whole blocks go straight down; a
// truncation zeroes the cached tail; reads outside the file fail.
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;

constexpr uint32 k_block = 0x100000;

class CacheLayerTest : public ::testing::Test
{
protected:
    void Make(uint32 blocks)
    {
        m_original = PatternBytes(size_t{blocks} * k_block, 1);
        m_path = m_dir.Write("cached.bin", m_original);
        ASSERT_TRUE(
            System_Kavra::OpenDiskFile(m_path.c_str(), k_diskWrite | k_diskVerify, nullptr, nullptr, m_file));
    }

    void TearDown() override { delete m_file; }

    /// Bytes of the file on disk, read behind the library's back.
    Bytes OnDisk(int64 position, size_t size) const
    {
        Bytes out(size);
        const int fd = ::open(m_path.c_str(), O_RDONLY);
        const ssize_t got = ::pread(fd, out.data(), size, position);
        ::close(fd);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }

    Bytes Original(int64 position, size_t size) const
    {
        return Bytes(m_original.begin() + position, m_original.begin() + position + static_cast<int64>(size));
    }

    bool Write(int64 position, const Bytes& bytes)
    {
        uint32 written = 0;
        return System_Kavra::WriteFile(*m_file, bytes.data(), position, static_cast<uint32>(bytes.size()),
                                       &written);
    }

    Bytes Read(int64 position, uint32 size, bool* ok = nullptr)
    {
        Bytes out(size);
        uint32 got = 0;
        const bool result = System_Kavra::ReadFile(*m_file, out.data(), position, size, &got);
        if (ok != nullptr)
            *ok = result;
        out.resize(got);
        return out;
    }

    TempDir m_dir;
    std::string m_path;
    Bytes m_original;
    HSFILERecord* m_file = nullptr;
};

TEST_F(CacheLayerTest, SmallWriteStaysCachedUntilFlushAndReadsSeeIt)
{
    Make(3);
    const Bytes ten(10, 0xAB);
    ASSERT_TRUE(Write(5, ten));
    EXPECT_EQ(OnDisk(5, 10), Original(5, 10));
    Bytes expected = Original(0, 20);
    std::copy(ten.begin(), ten.end(), expected.begin() + 5);
    EXPECT_EQ(Read(0, 20), expected);
    ASSERT_TRUE(System_Kavra::FlushFile(*m_file));
    EXPECT_EQ(OnDisk(0, 20), expected);
    // The rest of the block went back unchanged.
    EXPECT_EQ(OnDisk(k_block - 4, 8), Original(k_block - 4, 8));
}

TEST_F(CacheLayerTest, CloseWritesDirtyBlocksBack)
{
    Make(2);
    ASSERT_TRUE(Write(k_block + 3, {1, 2, 3}));
    delete m_file;
    m_file = nullptr;
    EXPECT_EQ(OnDisk(k_block + 3, 3), (Bytes{1, 2, 3}));
}

TEST_F(CacheLayerTest, FifthBlockEvictsTheLeastRecentlyUsedOne)
{
    Make(5);
    for (uint32 block = 0; block < 4; ++block)
        ASSERT_TRUE(Write(int64{block} * k_block + 1, {static_cast<uint8>(block + 1)}));
    // Block 0 is used again: block 1 is now the least recent.
    EXPECT_EQ(Read(1, 1), Bytes{1});
    for (uint32 block = 0; block < 4; ++block)
        EXPECT_EQ(OnDisk(int64{block} * k_block + 1, 1), Original(int64{block} * k_block + 1, 1));
    ASSERT_TRUE(Write(4 * k_block + 1, {5}));
    EXPECT_EQ(OnDisk(k_block + 1, 1), Bytes{2});
    EXPECT_EQ(OnDisk(1, 1), Original(1, 1));
    EXPECT_EQ(OnDisk(2 * k_block + 1, 1), Original(2 * k_block + 1, 1));
}

TEST_F(CacheLayerTest, WholeBlocksGoStraightDownAndReplaceCachedCopies)
{
    Make(3);
    ASSERT_TRUE(Write(k_block + 10, {9, 9}));
    const Bytes block = PatternBytes(k_block, 7);
    ASSERT_TRUE(Write(k_block, block));
    EXPECT_EQ(OnDisk(k_block, k_block), block);
    ASSERT_TRUE(System_Kavra::FlushFile(*m_file));
    // The small write before it does not come back over it.
    EXPECT_EQ(OnDisk(k_block + 10, 2), Bytes(block.begin() + 10, block.begin() + 12));
    // A read spanning blocks: part of block 0, all of block 1, part of block 2.
    Bytes expected = Original(k_block - 100, 100);
    expected.insert(expected.end(), block.begin(), block.end());
    const Bytes tail = Original(2 * k_block, 100);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Read(k_block - 100, k_block + 200), expected);
}

TEST_F(CacheLayerTest, TruncationZeroesTheCachedTail)
{
    Make(3);
    ASSERT_TRUE(Write(2 * k_block + 10, Bytes(100, 0x77)));
    ASSERT_TRUE(System_Kavra::SetFileSize(*m_file, 2 * k_block + 50));
    EXPECT_EQ(System_Kavra::GetFileSize(*m_file), 2 * k_block + 50);
    ASSERT_TRUE(System_Kavra::SetFileSize(*m_file, 3 * k_block));
    EXPECT_EQ(Read(2 * k_block + 10, 40), Bytes(40, 0x77));
    EXPECT_EQ(Read(2 * k_block + 50, 60), Bytes(60, 0));
    ASSERT_TRUE(System_Kavra::FlushFile(*m_file));
    EXPECT_EQ(OnDisk(2 * k_block + 50, 60), Bytes(60, 0));
}

TEST_F(CacheLayerTest, ReadsAtTheEndGiveNothingAndBeyondItFail)
{
    Make(1);
    bool ok = false;
    EXPECT_TRUE(Read(k_block, 10, &ok).empty());
    EXPECT_TRUE(ok);
    Quorvane::File::SetLastErrorStack(nullptr);
    Quorvane::Debug::EnableErrorStack(true);
    EXPECT_TRUE(Read(k_block + 1, 10, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(Quorvane::File::GetLastError(), 10);
    EXPECT_NE(std::string(Quorvane::Debug::ErrorStackAsText(Quorvane::File::GetLastErrorStack()))
                  .find("cache_read - Range Error"),
              std::string::npos);
    // A read running past the end is cut at it.
    EXPECT_EQ(Read(k_block - 5, 100), Original(k_block - 5, 5));
    // Writes past the end grow the file.
    ASSERT_TRUE(Write(k_block + 5, {1}));
    EXPECT_EQ(System_Kavra::GetFileSize(*m_file), k_block + 6);
    EXPECT_EQ(Read(k_block, 6), (Bytes{0, 0, 0, 0, 0, 1}));
}
} // namespace
