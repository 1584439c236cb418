// The latency layer's arithmetic of owed time and its batching of sleeps,
// with the sleep itself replaced by a recorder.

#include "Quorvane/File.h"
#include "System/File/FilePriv.h"
#include "System/File/FileTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
namespace Stacked = System_File::Stacked;
namespace File = Quorvane::File;

// Filled by RecordSleep, a free function with no fixture to write to, and emptied in SetUp so that
// each test sees just its own sleeps, in call order.
std::vector<Quorvane::uint32> g_sleeps;
void RecordSleep(Quorvane::uint32 milliseconds)
{
    g_sleeps.push_back(milliseconds);
}

class LatencyLayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The layer's settings and owed time are statics shared by the whole process, so each test
        // starts from a known rate, no access time and no debt.
        g_sleeps.clear();
        Stacked::s_bytesPerSecond = 56888;
        Stacked::s_ReadAccessTimeMs = 0;
        Stacked::s_ReadTimeAccumulatorNs = 0;
        Stacked::SetLatencySleepForTesting(RecordSleep);
    }
    void TearDown() override
    {
        // Runs even when an ASSERT ended the test early, so the recorder and any leftover debt or
        // credit do not reach later tests.
        Stacked::SetLatencySleepForTesting(nullptr);
        Stacked::s_ReadTimeAccumulatorNs = 0;
    }
};

TEST_F(LatencyLayerTest, OneSecondOfDataCostsOneSecond)
{
    Stacked::DoReadLatency(56888, 0);
    EXPECT_EQ(g_sleeps, std::vector<Quorvane::uint32>{1000});
    // Sleeps are whole milliseconds; a rest below 1,000,000 ns may stay owed.
    EXPECT_GE(Stacked::s_ReadTimeAccumulatorNs.load(), 0);
    EXPECT_LT(Stacked::s_ReadTimeAccumulatorNs.load(), 1000000);
}

TEST_F(LatencyLayerTest, SmallDebtsAreCarriedUntilTheyPassTenMilliseconds)
{
    Stacked::DoReadLatency(500, 0);
    EXPECT_TRUE(g_sleeps.empty());
    // 500 / 56888 s is about 8.789 ms, below the ten that trigger a sleep. The second read brings
    // the debt to about 17.578 ms: 17 are slept and about 0.578 stay owed.
    EXPECT_NEAR(static_cast<double>(Stacked::s_ReadTimeAccumulatorNs.load()), 8.789e6, 0.01e6);
    Stacked::DoReadLatency(500, 0);
    EXPECT_EQ(g_sleeps, std::vector<Quorvane::uint32>{17});
    EXPECT_LT(Stacked::s_ReadTimeAccumulatorNs.load(), 1000000);
}

TEST_F(LatencyLayerTest, SlowReadsBuildCreditOfAtMostOneSecond)
{
    // A read of no bytes that took 5 s would earn 5 s of credit; it is cut to 1 s.
    Stacked::DoReadLatency(0, 5000000000LL);
    EXPECT_EQ(Stacked::s_ReadTimeAccumulatorNs.load(), -1000000000LL);
    // One second's worth of data is then paid by the credit.
    Stacked::DoReadLatency(56888, 0);
    EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(LatencyLayerTest, AccessTimeComesWithEveryReadEvenAnEmptyOne)
{
    Stacked::s_ReadAccessTimeMs = 5;
    Stacked::DoReadLatency(0, 2000000);
    // The 2 ms the read took do not shorten the access time: all 5 ms are slept, though below ten,
    // and the 2 ms remain as credit.
    EXPECT_EQ(g_sleeps, std::vector<Quorvane::uint32>{5});
    EXPECT_EQ(Stacked::s_ReadTimeAccumulatorNs.load(), -2000000);
}

TEST_F(LatencyLayerTest, OnlyReadsThroughThePushedLayerAreDelayed)
{
    FileTest::TempDir dir;
    ASSERT_TRUE(FileTest::WriteFile(dir / "data", std::string(56888, 'd')));
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open((dir / "data").c_str(), File::Mode::read | File::Mode::mustexist, file));
    std::string buffer(56888, '\0');
    ASSERT_TRUE(File::Read(file, buffer.data(), 0, 56888));
    EXPECT_TRUE(g_sleeps.empty());

    Stacked::Push(&Stacked::s_latencystack);
    // Every other operation passes untouched.
    EXPECT_EQ(File::Exists((dir / "data").c_str()), File::k_kindFile);
    ASSERT_TRUE(File::Read(file, buffer.data(), 0, 56888));
    ASSERT_TRUE(File::SetPos(file, 0, 0));
    ASSERT_TRUE(File::Read(file, buffer.data(), 28444));
    // Popped before the size check, which leaves the test on failure.
    EXPECT_TRUE(Stacked::Pop(&Stacked::s_latencystack));
    ASSERT_EQ(g_sleeps.size(), 2u);
    // The time the read really took is taken off.
    EXPECT_GE(g_sleeps[0], 900u);
    EXPECT_LE(g_sleeps[0], 1000u);
    EXPECT_GE(g_sleeps[1], 400u);
    // Half the data owes 500 ms; the extra one allows for the fraction carried over from the first
    // read.
    EXPECT_LE(g_sleeps[1], 501u);
    EXPECT_TRUE(File::Close(file));
}
} // namespace
