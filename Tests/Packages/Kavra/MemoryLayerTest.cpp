// The memory layer (files in a growable buffer, below 4 GiB) and the lock
// layer (one handle shared by several threads).
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;
using ByteBuffer = Quorvane::Util::Buffer<0, uint8>;

TEST(MemoryLayerTest, OwnBufferStartsAt32KiBOfZerosAndGrowsWithWrites)
{
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(System_Kavra::CreateMemoryFile(file, nullptr));
    EXPECT_EQ(System_Kavra::GetFileSize(*file), 32768);
    Bytes got(32768, 0xFF);
    uint32 count = 0;
    ASSERT_TRUE(System_Kavra::ReadFile(*file, got.data(), 0, 32768, &count));
    EXPECT_EQ(got, Bytes(32768, 0));

    const Bytes five = {1, 2, 3, 4, 5};
    ASSERT_TRUE(System_Kavra::WriteFile(*file, five.data(), 40000, 5, &count));
    EXPECT_EQ(System_Kavra::GetFileSize(*file), 40005);
    // The hole reads as zeros; a read running past the end is cut at it.
    got.assign(20, 0xFF);
    ASSERT_TRUE(System_Kavra::ReadFile(*file, got.data(), 39990, 20, &count));
    EXPECT_EQ(count, 15u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 15), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
    // At the end nothing is read; beyond it the read fails.
    EXPECT_TRUE(System_Kavra::ReadFile(*file, got.data(), 40005, 20, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(System_Kavra::ReadFile(*file, got.data(), 40006, 20, &count));
    delete file;
}

TEST(MemoryLayerTest, SizesStayBelow4GiB)
{
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(System_Kavra::CreateMemoryFile(file, nullptr));
    const Bytes sixteen(16, 7);
    uint32 count = 0;
    EXPECT_FALSE(System_Kavra::SetFileSize(*file, int64{1} << 32));
    EXPECT_FALSE(System_Kavra::WriteFile(*file, sixteen.data(), (int64{1} << 32) - 16, 16, &count));
    EXPECT_FALSE(System_Kavra::WriteFile(*file, sixteen.data(), -1, 16, &count));
    EXPECT_EQ(System_Kavra::GetFileSize(*file), 32768);
    // Shrinking and growing again: the regrown bytes are zeros.
    ASSERT_TRUE(System_Kavra::WriteFile(*file, sixteen.data(), 0, 16, &count));
    ASSERT_TRUE(System_Kavra::SetFileSize(*file, 8));
    ASSERT_TRUE(System_Kavra::SetFileSize(*file, 16));
    Bytes got(16);
    ASSERT_TRUE(System_Kavra::ReadFile(*file, got.data(), 0, 16, &count));
    EXPECT_EQ(got, (Bytes{7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
    delete file;
}

TEST(MemoryLayerTest, SuppliedBufferHoldsTheBytesAndOutlivesTheFile)
{
    ByteBuffer buffer(4);
    for (uint32 i = 0; i < 4; ++i)
        buffer[i] = static_cast<uint8>(i);
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(System_Kavra::CreateMemoryFile(file, &buffer));
    EXPECT_EQ(System_Kavra::GetFileSize(*file), 4);
    const Bytes data = {9, 8, 7};
    uint32 count = 0;
    ASSERT_TRUE(System_Kavra::WriteFile(*file, data.data(), 2, 3, &count));
    delete file;
    ASSERT_EQ(buffer.Count(), 5u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), (Bytes{0, 1, 9, 8, 7}));
}

TEST(ThreadedLockLayerTest, OneLockedHandleServesSeveralThreads)
{
    // The cache under the lock keeps per-file state that is not safe to share
    // unlocked: eight threads write small records all over four blocks'
    // worth of the file through one handle, then each reads its records back.
    constexpr uint32 k_threads = 8;
    constexpr uint32 k_records = 400;
    constexpr uint32 k_recordBytes = 16;
    constexpr uint32 k_region = 0x100000 / 2;
    TempDir dir;
    const std::string path = dir.Write("shared.bin", Bytes(size_t{k_threads} * k_region, 0));
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(System_Kavra::OpenDiskFile(path.c_str(), k_diskWrite | k_diskVerify | k_diskLocked, nullptr,
                                           nullptr, file));
    std::vector<int> failures(k_threads, 0);
    std::vector<std::thread> threads;
    for (uint32 t = 0; t < k_threads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                Bytes record(k_recordBytes, static_cast<uint8>(t + 1));
                for (uint32 i = 0; i < k_records; ++i)
                {
                    const int64 position = int64{t} * k_region + int64{i} * 1000;
                    record[0] = static_cast<uint8>(i);
                    uint32 done = 0;
                    if (!System_Kavra::WriteFile(*file, record.data(), position, k_recordBytes, &done))
                        ++failures[t];
                }
                Bytes got(k_recordBytes);
                for (uint32 i = 0; i < k_records; ++i)
                {
                    const int64 position = int64{t} * k_region + int64{i} * 1000;
                    record[0] = static_cast<uint8>(i);
                    uint32 done = 0;
                    if (!System_Kavra::ReadFile(*file, got.data(), position, k_recordBytes, &done) ||
                        got != record)
                        ++failures[t];
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(k_threads, 0));
    EXPECT_TRUE(System_Kavra::FlushFile(*file));
    delete file;
}
} // namespace
