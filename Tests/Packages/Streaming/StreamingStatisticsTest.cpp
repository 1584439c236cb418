// Download statistics on a clock of the test's own: samples at most one per
// 101 ms, the callback held back in the first 5 seconds of timing while a
// speed is wanted, the speed over the ring, and updates from two threads.

#include "Packages/Streaming/StreamingStatistics.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
using Quorvane::Streaming::StreamingX::Statistics;

std::atomic<Quorvane::uint32> s_now{1000000};

Quorvane::uint32 TestClock()
{
    return s_now.load();
}

struct Report
{
    Quorvane::int64 makeLocal;
    Quorvane::int64 isLocal;
    Quorvane::int64 downloaded;
    Quorvane::uint32 speed;
};
std::vector<Report> s_reports;

void Record(Quorvane::int64 makeLocal, Quorvane::int64 isLocal, Quorvane::int64 downloaded,
            Quorvane::uint32 speed)
{
    s_reports.push_back({makeLocal, isLocal, downloaded, speed});
}

class StreamingStatisticsTest : public ::testing::Test
{
protected:
    StreamingStatisticsTest()
    {
        s_now = 1000000;
        s_reports.clear();
        m_stats.SetClock(&TestClock);
        m_stats.ResetInternalStats();
        m_stats.SetCallback(&Record);
        m_savedNeedSpeed = Statistics::ms_needSpeed.load();
    }
    ~StreamingStatisticsTest() override { Statistics::ms_needSpeed = m_savedNeedSpeed; }

    Statistics m_stats;
    bool m_savedNeedSpeed;
};

TEST_F(StreamingStatisticsTest, AtMostOneSampleAndReportPer101Milliseconds)
{
    Statistics::ms_needSpeed = false;
    m_stats.StartTiming();
    s_reports.clear();
    s_now += 200;
    m_stats.AddDownloadedAmount(1000);
    s_now += 50;
    m_stats.AddDownloadedAmount(500);
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0].downloaded, 1000);
    EXPECT_EQ(m_stats.DownloadedBytes(), 1500) << "both amounts count";
    s_now += 51;
    m_stats.AddDownloadedAmount(0);
    ASSERT_EQ(s_reports.size(), 2u);
    EXPECT_EQ(s_reports[1].downloaded, 1500);

    // Make-local and is-local figures report at every change.
    m_stats.AddMakeLocalStat(4096);
    m_stats.AddIsLocalStat(-1);
    ASSERT_EQ(s_reports.size(), 4u);
    EXPECT_EQ(s_reports[3].makeLocal, 4096);
    EXPECT_EQ(s_reports[3].isLocal, -1);

    // Outside a timing period nothing is reported, but counting goes on.
    m_stats.StopTiming(false);
    m_stats.AddMakeLocalStat(1);
    EXPECT_EQ(s_reports.size(), 4u);
    EXPECT_EQ(m_stats.MakeLocalBytes(), 4097);
    m_stats.StopTiming(true);
    EXPECT_EQ(m_stats.MakeLocalBytes(), 0);
    EXPECT_EQ(m_stats.DownloadedBytes(), 0);
}

TEST_F(StreamingStatisticsTest, ReportsWaitFiveSecondsWhileASpeedIsWanted)
{
    Statistics::ms_needSpeed = true;
    m_stats.StartTiming();
    for (int step = 0; step < 49; ++step)
    {
        s_now += 102;
        m_stats.AddDownloadedAmount(10);
        m_stats.AddIsLocalStat(1);
    }
    EXPECT_TRUE(s_reports.empty()) << "4998 ms into the period";
    s_now += 2;
    m_stats.AddIsLocalStat(1);
    EXPECT_EQ(s_reports.size(), 1u);
    m_stats.SetCallback(nullptr);
    m_stats.AddIsLocalStat(1);
    EXPECT_EQ(s_reports.size(), 1u);
}

TEST_F(StreamingStatisticsTest, SpeedOverTheRing)
{
    // Right after a reset there is no speed.
    EXPECT_EQ(m_stats.GetDownloadSpeed(), 0u);
    EXPECT_EQ(m_stats.GetDownloadSpeedString(), "b,0");

    // Oldest {1 000 000 bytes at 1000 ms}, newest {3 000 000 at 3000 ms};
    // the current sample after them is left out.
    s_now = 1000;
    m_stats.AddDownloadedAmount(1000000);
    s_now = 3000;
    m_stats.AddDownloadedAmount(2000000);
    s_now = 9000;
    m_stats.AddDownloadedAmount(7000000);
    EXPECT_EQ(m_stats.GetDownloadSpeed(), 1000000u);
    EXPECT_EQ(m_stats.GetDownloadSpeedString(), "b,1000000");

    // A single earlier sample measures from the start of timing.
    m_stats.ResetInternalStats();
    s_now = 5000;
    m_stats.ResetTiming();
    s_now = 7000;
    m_stats.AddDownloadedAmount(4000000);
    EXPECT_EQ(m_stats.GetDownloadSpeed(), 2000000u);

    // The ring wraps after 51 samples and still measures its own window.
    m_stats.ResetInternalStats();
    for (int i = 0; i < 120; ++i)
    {
        s_now += 1000;
        m_stats.AddDownloadedAmount(5000);
    }
    EXPECT_EQ(m_stats.GetDownloadSpeed(), 5000u);
}

TEST_F(StreamingStatisticsTest, QuotientIsTakenBeforeTheMultiplication)
{
    // 2000 bytes over 3000 ms is 0 bytes per millisecond.
    s_now = 10000;
    m_stats.AddDownloadedAmount(1000);
    s_now = 13000;
    m_stats.AddDownloadedAmount(2000);
    s_now = 14000;
    m_stats.AddDownloadedAmount(0);
    EXPECT_EQ(m_stats.GetDownloadSpeed(), 0u);
}

TEST(ThreadedStreamingStatisticsTest, UpdatesFromSeveralThreadsAllCount)
{
    Statistics stats;
    stats.StartTiming();
    constexpr int k_updates = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back(
            [&stats]
            {
                for (int i = 0; i < k_updates; ++i)
                {
                    stats.AddDownloadedAmount(3);
                    stats.AddIsLocalStat(2);
                    stats.AddMakeLocalStat(1);
                    if (i % 100 == 0)
                        stats.GetDownloadSpeed();
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(stats.DownloadedBytes(), 3LL * 3 * k_updates);
    EXPECT_EQ(stats.IsLocalBytes(), 2LL * 3 * k_updates);
    EXPECT_EQ(stats.MakeLocalBytes(), 1LL * 3 * k_updates);
}
} // namespace
