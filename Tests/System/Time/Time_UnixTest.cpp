// The clocks: monotonic readings, their units, the wall clock and the local
// time offset.

#include "Quorvane/Time.h"
#include "System/Time/TimePriv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane;

// Checks the time functions against each other and against the C library. The clock tests read
// live clocks, so they compare order and ranges instead of exact values, while the wrap and zone
// tests feed in chosen numbers and expect exact results. The zone tests change TZ, which the whole
// process shares, so their fixture saves it before each test and restores it afterwards.
TEST(TimeClockTest, MonotonicClocksNeverGoBack)
{
    uint64 lastNs = Time::Nanoseconds();
    uint64 lastUs = Time::Microseconds();
    uint64 lastCycle = Time::GetCycle();
    uint32 lastMs = Time::Milliseconds();
    uint32 lastS = Time::Seconds();
    Time::Time lastStamp = Time::GetTimestamp();
    for (int k = 0; k < 200000; ++k)
    {
        const uint64 ns = Time::Nanoseconds();
        const uint64 us = Time::Microseconds();
        const uint64 cycle = Time::GetCycle();
        const uint32 ms = Time::Milliseconds();
        const uint32 s = Time::Seconds();
        const Time::Time stamp = Time::GetTimestamp();
        ASSERT_GE(ns, lastNs);
        ASSERT_GE(us, lastUs);
        ASSERT_GE(cycle, lastCycle);
        // The 32-bit forms may wrap: the step, taken unsigned, is small.
        ASSERT_LT(static_cast<uint32>(ms - lastMs), 0x80000000u);
        // A step back by one gives 0xFFFFFFFF and fails, while a wrap from 0xFFFFFFFF to 0 gives 1
        // and passes.
        ASSERT_LT(static_cast<uint32>(s - lastS), 0x80000000u);
        ASSERT_GE(stamp, lastStamp);
        lastNs = ns;
        lastUs = us;
        lastCycle = cycle;
        lastMs = ms;
        lastS = s;
        lastStamp = stamp;
    }
}

TEST(TimeClockTest, UnitsAgree)
{
    // The order of these readings matters: the two nanosecond readings bracket the others, so each
    // must fall between them once converted to its own unit.
    const uint64 before = Time::Nanoseconds();
    const uint64 us = Time::Microseconds();
    const uint32 ms = Time::Milliseconds();
    const uint32 s = Time::Seconds();
    const uint64 cycleNs = Time::CyclesToNanoseconds(Time::GetCycle());
    const uint64 after = Time::Nanoseconds();

    EXPECT_LE(before / 1000, us);
    EXPECT_LE(us, after / 1000);
    // Both sides are distances from the first reading, so the check holds across a 32-bit wrap. A
    // value below the lower bound becomes a huge unsigned number and fails too.
    EXPECT_LE(static_cast<uint32>(ms - static_cast<uint32>(before / 1000000)),
              static_cast<uint32>(after / 1000000 - before / 1000000));
    EXPECT_LE(static_cast<uint32>(s - static_cast<uint32>(before / 1000000000)),
              static_cast<uint32>(after / 1000000000 - before / 1000000000));
    EXPECT_LE(before, cycleNs);
    EXPECT_LE(cycleNs, after);
    EXPECT_EQ(Time::CyclesToNanoseconds(Time::GetCycleRate()), 1000000000ULL);
}

TEST(TimeClockTest, MillisecondDifferencesSurviveTheWrap)
{
    // A live millisecond counter takes about 49.7 days to wrap, so the conversion is called
    // directly with made-up ticks. In the last case the readings are 2^32 - 1000 and 2000, and
    // their unsigned difference is 3000.
    const uint64 wrapTicks = (1ULL << 32) * 1000000ULL; // 2^32 ms in ticks
    struct Case
    {
        uint64 earlier;
        uint64 later;
        uint32 elapsed;
    };
    const Case cases[] = {
        {wrapTicks - 5000000ULL, wrapTicks + 5000000ULL, 10},
        {wrapTicks - 1, wrapTicks, 1},
        {3 * wrapTicks - 1000000000ULL, 3 * wrapTicks + 2000000000ULL, 3000},
    };
    for (const Case& c : cases)
    {
        const uint32 earlier = System_Time::TicksToMilliseconds(c.earlier);
        const uint32 later = System_Time::TicksToMilliseconds(c.later);
        EXPECT_GT(earlier, later); // the readings did wrap
        EXPECT_EQ(static_cast<uint32>(later - earlier), c.elapsed);
    }
}

TEST(TimeClockTest, TimestampFollowsTheCalendarClock)
{
    const std::time_t before = std::time(nullptr);
    const int64 stamp = Time::ToUnixTime64(Time::GetTimestamp());
    const std::time_t after = std::time(nullptr);
    // A generous margin: the wall clock may be adjusted while the tests run.
    EXPECT_GE(stamp, static_cast<int64>(before) - 5);
    EXPECT_LE(stamp, static_cast<int64>(after) + 5);
}

TEST(ThreadedTimeClockTest, TimestampIsSafeToStartFromManyThreads)
{
    std::vector<std::thread> threads;
    // Sized before any thread starts, so each thread writes only its own elements and needs no
    // lock.
    std::vector<Time::Time> first(8), second(8);
    for (size_t k = 0; k < first.size(); ++k)
        threads.emplace_back(
            [&, k]
            {
                first[k] = Time::GetTimestamp();
                second[k] = Time::GetTimestamp();
            });
    // The results may be read only after every thread has been joined.
    for (std::thread& thread : threads)
        thread.join();
    for (size_t k = 0; k < first.size(); ++k)
        EXPECT_LE(first[k], second[k]);
}

/// Sets TZ for one test and puts the former setting back.
class TimeZoneTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ"))
            m_saved = tz;
    }
    void TearDown() override
    {
        if (m_saved)
            setenv("TZ", m_saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void Use(const char* tz) { setenv("TZ", tz, 1); }

private:
    // Stays empty when TZ was not set, which TearDown must tell apart from an empty value. It
    // holds a copy because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> m_saved;
};

TEST_F(TimeZoneTest, BiasFollowsTheCurrentZone)
{
    constexpr Time::Time k_hour = 3600LL * 1000000000LL;
    struct Case
    {
        const char* tz;
        Time::Time offset;
    };
    // POSIX zone texts with fixed offsets need no zone database.
    const Case cases[] = {
        {"UTC0", 0},
        {"EST5", -5 * k_hour},
        {"<+0530>-5:30", 5 * k_hour + k_hour / 2},
        {"UTC0", 0}, // and back: the zone is read again on each call
    };
    const Time::Time time = 762502028000000000LL;
    for (const Case& c : cases)
    {
        Use(c.tz);
        // POSIX offsets count westward, so EST5 puts local time five hours behind UTC and the
        // expected offset is negative.
        EXPECT_EQ(Time::LocalBias(time), time + c.offset) << c.tz;
        EXPECT_EQ(Time::UTCBias(time), time - c.offset) << c.tz;
        EXPECT_EQ(Time::UTCBias(Time::LocalBias(time)), time) << c.tz;
    }
}
} // namespace
