// Conversions between Time and Unix seconds, Windows file times, calendar
// records and HTTP date texts. Expected values were worked out independently
// of this code (with a calendar library), not taken from its output.

#include "Quorvane/Time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace
{
using namespace Quorvane;
using Quorvane::Time::TimeRec;
using TimeValue = Quorvane::Time::Time;

// Time values count nanoseconds from 2000-01-01 00:00:00, so this is one second in their unit. The
// LL suffix makes every product with it a 64-bit one; second counts such as 1200798847 would
// overflow a 32-bit product.
constexpr TimeValue k_second = 1000000000LL;

// ---------------------------------------------------------------------------
// Unix seconds and Windows file times

TEST(TimeConversionTest, UnixSeconds32)
{
    struct Case
    {
        int32 seconds;
        TimeValue time;
    };
    // 946684800 seconds lie between the start of 1970 and the start of 2000, so each time is
    // (seconds - 946684800) * k_second. For INT32_MAX that is 2147483647 - 946684800 = 1200798847
    // seconds after 2000.
    const Case cases[] = {
        {0, -946684800LL * k_second},
        {946684800, 0},
        {946684801, k_second},
        {-1, -946684801LL * k_second},
        {INT32_MAX, 1200798847LL * k_second},
        {INT32_MIN, -3094168448LL * k_second},
    };
    // Both directions are read from one row, so a row here must be a whole number of seconds; a
    // fraction would be lost by ToUnixTime and could not come back from FromUnixTime.
    for (const Case& c : cases)
    {
        EXPECT_EQ(Time::FromUnixTime(c.seconds), c.time) << c.seconds;
        EXPECT_EQ(Time::ToUnixTime(c.time), c.seconds) << c.seconds;
    }
}

TEST(TimeConversionTest, ToUnixTimeTruncatesAndClamps)
{
    struct Case
    {
        TimeValue time;
        int32 seconds;
    };
    // Truncation applies to the Unix value, not to the time since 2000. One nanosecond after the
    // INT32_MIN second is -2147483647.999999999 in Unix seconds, which drops its fraction to
    // INT32_MIN + 1.
    const Case cases[] = {
        {k_second - 1, 946684800},        // truncated, not rounded
        {-1, 946684799},                  // still after 1970: truncation is a floor here
        {-946684800LL * k_second - 1, 0}, // just before 1970: truncated towards zero
        {1200798847LL * k_second - 1, INT32_MAX - 1},
        {1200798847LL * k_second, INT32_MAX},        // the clamp starts at the last second
        {100LL * 365 * 86400 * k_second, INT32_MAX}, // far beyond 2038
        {INT64_MAX, INT32_MAX},
        {-3094168448LL * k_second + 1, INT32_MIN + 1},
        {-3094168448LL * k_second, INT32_MIN},
        {INT64_MIN, INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Time::ToUnixTime(c.time), c.seconds) << c.time;
}

// The 64-bit conversions differ from the 32-bit ones at both ends: here FromUnixTime64 is the one
// that saturates, because a Time spans only about 292 years either side of 2000, and ToUnixTime64
// rounds down instead of towards zero.
TEST(TimeConversionTest, UnixSeconds64)
{
    struct Case
    {
        int64 seconds;
        TimeValue time;
    };
    // Round trips inside the range, and the first seconds outside it.
    const Case exact[] = {
        {0, -946684800LL * k_second},
        {946684800, 0},
        {-8276687236LL, -9223372036LL * k_second},
        {10170056836LL, 9223372036LL * k_second},
    };
    // The last two rows are the outermost whole seconds a Time can hold: INT64_MAX nanoseconds
    // contain 9223372036 full seconds, and 9223372036 + 946684800 = 10170056836.
    for (const Case& c : exact)
    {
        EXPECT_EQ(Time::FromUnixTime64(c.seconds), c.time) << c.seconds;
        EXPECT_EQ(Time::ToUnixTime64(c.time), c.seconds) << c.seconds;
    }
    // One second beyond the outermost rows no longer fits in 64 bits of nanoseconds, so the result
    // sticks to the nearest limit instead of wrapping round.
    EXPECT_EQ(Time::FromUnixTime64(-8276687237LL), INT64_MIN);
    EXPECT_EQ(Time::FromUnixTime64(INT64_MIN), INT64_MIN);
    EXPECT_EQ(Time::FromUnixTime64(10170056837LL), INT64_MAX);
    EXPECT_EQ(Time::FromUnixTime64(INT64_MAX), INT64_MAX);

    // Negative times round towards minus infinity.
    EXPECT_EQ(Time::ToUnixTime64(-1), 946684799);
    EXPECT_EQ(Time::ToUnixTime64(-k_second), 946684799);
    EXPECT_EQ(Time::ToUnixTime64(-k_second - 1), 946684798);
    // The same time gives 0 in ToUnixTime, which truncates towards zero; here the nanosecond
    // before 1970 belongs to second -1.
    EXPECT_EQ(Time::ToUnixTime64(-946684800LL * k_second - 1), -1);
    // INT64_MIN is about -9223372036.85 seconds, which rounds down to -9223372037 and gives
    // -8276687237. That second starts below the range, so FromUnixTime64 turns it back into
    // INT64_MIN.
    EXPECT_EQ(Time::ToUnixTime64(INT64_MIN), -8276687237LL);
    EXPECT_EQ(Time::ToUnixTime64(INT64_MAX), 10170056836LL);
}

TEST(TimeConversionTest, WindowsFileTimes)
{
    // The file time of 2000-01-01. File times count steps of 100 ns, so it exceeds the Unix
    // epoch's file time in the table below by 946684800 * 10000000.
    constexpr uint64 k_epoch2000 = 125911584000000000ULL;
    struct Case
    {
        TimeValue time;
        uint64 fileTime;
    };
    // Times are divided by 100 rounding down, so 99 stays in step 0 while -1 already falls into
    // step -1 and -101 into step -2. No clamp is needed in this direction: even INT64_MIN and
    // INT64_MAX give positive file times.
    const Case toFileTime[] = {
        {0, k_epoch2000},
        {99, k_epoch2000},
        {100, k_epoch2000 + 1},
        {-1, 125911583999999999ULL},
        {-100, k_epoch2000 - 1},
        {-101, k_epoch2000 - 2},
        {-946684800LL * k_second, 116444736000000000ULL}, // the Unix epoch
        {INT64_MIN, 33677863631452241ULL},
        {INT64_MAX, 218145304368547758ULL},
    };
    for (const Case& c : toFileTime)
        EXPECT_EQ(Time::ToWin32FileTime(c.time), c.fileTime) << c.time;

    // A separate table, because the way back yields only multiples of 100 or a limit. One step
    // below 33677863631452242 would be -9223372036854775900, which is under INT64_MIN and
    // therefore saturates.
    const Case fromFileTime[] = {
        {0, k_epoch2000},
        {100, k_epoch2000 + 1},
        {-100, k_epoch2000 - 1},
        {-946684800LL * k_second, 116444736000000000ULL},
        {-9223372036854775800LL, 33677863631452242ULL}, // lowest file time that fits
        {INT64_MIN, 33677863631452241ULL},
        {INT64_MIN, 0},
        {9223372036854775800LL, 218145304368547758ULL}, // highest file time that fits
        {INT64_MAX, 218145304368547759ULL},
        {INT64_MAX, UINT64_MAX},
    };
    for (const Case& c : fromFileTime)
        EXPECT_EQ(Time::FromWin32FileTime(c.fileTime), c.time) << c.fileTime;
}

// ---------------------------------------------------------------------------
// Calendar records

TimeRec Rec(int32 year, int32 month, int32 day, int32 hour, int32 minute, int32 second, int32 ns = 0,
            int32 dayOfWeek = 0, int32 dayOfYear = 0)
{
    // The values are matched to the members of TimeRec by position, so reordering its fields would
    // silently change every expected record in these tests.
    return TimeRec{year, month, day, hour, minute, second, ns, dayOfWeek, dayOfYear};
}

std::string Describe(const TimeRec& r)
{
    // Nine int32 fields of at most 11 characters and 16 characters of separators make 115 plus the
    // terminator, so even a record full of INT32_MIN fits.
    char text[128];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%09d dow %d doy %d", r.m_year, r.m_month,
                  r.m_day, r.m_hour, r.m_minute, r.m_second, r.m_nanoseconds, r.m_dayOfWeek, r.m_dayOfYear);
    return text;
}

TEST(TimeCalendarTest, BreakAndMakeKnownDates)
{
    struct Case
    {
        TimeValue time;
        TimeRec rec;
    };
    // Months and days count from 1, but the day of the week counts from 0 for Sunday and the day
    // of the year from 0. The second row is 59 days (5097600 s) plus 45296 s, which is 12:34:56 on
    // 29 February. Before 2000 the nanoseconds stay positive: half a second before 1970 is
    // 23:59:59 with 500000000.
    const Case cases[] = {
        {0, Rec(2000, 1, 1, 0, 0, 0, 0, 6, 0)}, // the epoch, a Saturday
        {5142896789000000LL, Rec(2000, 2, 29, 12, 34, 56, 789000000, 2, 59)},
        {31622399000000000LL, Rec(2000, 12, 31, 23, 59, 59, 0, 0, 365)}, // leap year: day 365
        {36720000000000000LL, Rec(2001, 3, 1, 0, 0, 0, 0, 4, 59)},       // common year: no Feb 29
        {762502028000000001LL, Rec(2024, 2, 29, 6, 7, 8, 1, 4, 59)},
        {-1, Rec(1999, 12, 31, 23, 59, 59, 999999999, 5, 364)},
        {-946684800000000000LL, Rec(1970, 1, 1, 0, 0, 0, 0, 4, 0)},
        {-946684800500000000LL, Rec(1969, 12, 31, 23, 59, 59, 500000000, 3, 364)},
        {-162573023000000000LL, Rec(1994, 11, 6, 8, 49, 37, 0, 0, 309)},
        {1200798847000000000LL, Rec(2038, 1, 19, 3, 14, 7, 0, 2, 18)},      // last 32-bit second
        {-3094168448000000000LL, Rec(1901, 12, 13, 20, 45, 52, 0, 5, 346)}, // first 32-bit second
    };
    for (const Case& c : cases)
    {
        TimeRec broken{};
        Time::BreakTime(c.time, broken);
        EXPECT_EQ(broken, c.rec) << c.time << ": " << Describe(broken);
        EXPECT_EQ(Time::MakeTime(c.rec), c.time) << Describe(c.rec);
    }
}

TEST(TimeCalendarTest, BreakTimeClampsToThe32BitUnixRange)
{
    TimeRec rec{};
    Time::BreakTime(INT64_MAX, rec);
    // Only the whole seconds are clamped; the nanoseconds still come from the time passed in.
    // INT64_MAX ends in 854775807, and INT64_MIN lies 145224192 ns above the second below it.
    EXPECT_EQ(rec, Rec(2038, 1, 19, 3, 14, 7, 854775807, 2, 18)) << Describe(rec);
    Time::BreakTime(INT64_MIN, rec);
    EXPECT_EQ(rec, Rec(1901, 12, 13, 20, 45, 52, 145224192, 5, 346)) << Describe(rec);
}

TEST(TimeCalendarTest, MakeTimeNormalisesFields)
{
    struct Case
    {
        TimeRec rec;
        TimeRec same;
    };
    // Fields out of range carry into the next larger one. Month 0 is December of the year before,
    // so month -11 is January of that year, and day 0 is the last day of the previous month.
    const Case cases[] = {
        {Rec(2000, 13, 1, 0, 0, 0), Rec(2001, 1, 1, 0, 0, 0)},
        {Rec(2000, 0, 31, 0, 0, 0), Rec(1999, 12, 31, 0, 0, 0)},
        {Rec(2000, -11, 1, 0, 0, 0), Rec(1999, 1, 1, 0, 0, 0)},
        {Rec(2000, 3, 0, 0, 0, 0), Rec(2000, 2, 29, 0, 0, 0)},
        {Rec(2000, 2, 30, 0, 0, 0), Rec(2000, 3, 1, 0, 0, 0)},
        {Rec(2100, 2, 29, 0, 0, 0), Rec(2100, 3, 1, 0, 0, 0)}, // 2100 is not a leap year
        {Rec(1900, 2, 29, 0, 0, 0), Rec(1900, 3, 1, 0, 0, 0)}, // nor is 1900
        {Rec(2000, 1, 1, -1, 0, 0), Rec(1999, 12, 31, 23, 0, 0)},
        {Rec(2000, 1, 1, 23, 59, 60), Rec(2000, 1, 2, 0, 0, 0)},
        {Rec(2000, 1, 1, 0, 0, 0, 1000000000), Rec(2000, 1, 1, 0, 0, 1)},
        {Rec(2000, 1, 1, 0, 0, 0, 0, 3, 200), Rec(2000, 1, 1, 0, 0, 0)}, // day of week and year ignored
    };
    for (const Case& c : cases)
        EXPECT_EQ(Time::MakeTime(c.rec), Time::MakeTime(c.same)) << Describe(c.rec);
    // The loop compares MakeTime only with itself, so an error shared by both sides would pass.
    // These two pin the century years to absolute values: 36584 days after 2000-01-01 and 36465
    // days before it.
    EXPECT_EQ(Time::MakeTime(Rec(2100, 3, 1, 0, 0, 0)), 3160857600000000000LL);
    EXPECT_EQ(Time::MakeTime(Rec(1900, 3, 1, 0, 0, 0)), -3150576000000000000LL);
}

TEST(TimeCalendarTest, MakeTimeSaturatesOutsideTheTimeRange)
{
    // This date is exactly INT64_MAX nanoseconds after 2000. The next line, one nanosecond
    // earlier, shows that the limit is reached by exact arithmetic and not by clamping too soon.
    EXPECT_EQ(Time::MakeTime(Rec(2292, 4, 10, 23, 47, 16, 854775807)), INT64_MAX);
    EXPECT_EQ(Time::MakeTime(Rec(2292, 4, 10, 23, 47, 16, 854775806)), INT64_MAX - 1);
    EXPECT_EQ(Time::MakeTime(Rec(1707, 9, 22, 0, 12, 43, 145224192)), INT64_MIN);
    EXPECT_EQ(Time::MakeTime(Rec(2400, 2, 29, 0, 0, 0)), INT64_MAX);
    // With every field at its extreme, the sums inside MakeTime must not wrap either, or the
    // result could land on the wrong side.
    EXPECT_EQ(
        Time::MakeTime(Rec(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX)),
        INT64_MAX);
    EXPECT_EQ(
        Time::MakeTime(Rec(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN)),
        INT64_MIN);
}

TEST(TimeCalendarTest, BreakThenMakeGivesBackTheTime)
{
    // A spread of times over the whole 32-bit Unix range, with fractions of
    // a second on both sides of every epoch.
    const TimeValue first = -3094168448LL * k_second;
    const TimeValue last = 1200798847LL * k_second + (k_second - 1);
    // A fixed, nonzero seed makes every run test the same times. Zero would not do: the shifts and
    // XORs below would keep it at zero for ever.
    uint64 state = 0x2545F4914F6CDD1DULL;
    // The span is just under 4294967296 seconds, about 4.3e18 ns, so the signed subtraction does
    // not overflow.
    const uint64 span = static_cast<uint64>(last - first);
    for (int k = 0; k < 20000; ++k)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const TimeValue time = first + static_cast<TimeValue>(state % span);
        TimeRec rec{};
        Time::BreakTime(time, rec);
        ASSERT_EQ(Time::MakeTime(rec), time) << Describe(rec);
    }
    // The random times stop short of last, since the remainder is below span, so the ends and the
    // epochs' edges are tried by name.
    for (TimeValue time : {first, last, TimeValue{0}, TimeValue{-1}, TimeValue{-946684800LL * k_second - 1}})
    {
        TimeRec rec{};
        Time::BreakTime(time, rec);
        EXPECT_EQ(Time::MakeTime(rec), time) << Describe(rec);
    }
}

// ---------------------------------------------------------------------------
// HTTP dates

std::string HTTPDate(TimeValue time, uint32 size = 64)
{
    char text[64];
    // The filler holds no zero byte, so the returned string ends where ToHTTPDate put its
    // terminator and not at a zero that happened to be there. A size above 64 would overstate the
    // buffer.
    std::memset(text, 'x', sizeof text);
    Time::ToHTTPDate(time, text, size);
    return text;
}

TEST(HTTPDateTest, FormatsInTheFixedLayout)
{
    EXPECT_EQ(HTTPDate(0), "Sat, 01 Jan 2000 00:00:00 GMT");
    EXPECT_EQ(HTTPDate(-162573023000000000LL), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HTTPDate(-1), "Fri, 31 Dec 1999 23:59:59 GMT");
    EXPECT_EQ(HTTPDate(-3094168448000000000LL), "Fri, 13 Dec 1901 20:45:52 GMT");
    EXPECT_EQ(HTTPDate(5142896789000000LL), "Tue, 29 Feb 2000 12:34:56 GMT");
    // The size includes the terminator: 8 bytes leave room for seven characters, and 1 byte for
    // none.
    EXPECT_EQ(HTTPDate(0, 8), "Sat, 01");
    EXPECT_EQ(HTTPDate(0, 1), "");
}

TEST(HTTPDateTest, ThreeLayoutsOfOneDate)
{
    struct Case
    {
        const char* text;
        TimeValue time;
    };
    // The weekday in the text does not affect the result. 1 January 1968 was a Monday, yet the row
    // with "Monday" and year 68 gives 2068, because the two-digit rule alone picks the century.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", -162573023000000000LL},
        {"Sunday, 06-Nov-94 08:49:37 GMT", -162573023000000000LL},
        {"Sun Nov  6 08:49:37 1994", -162573023000000000LL},
        {"Sun, 06 Nov 2005 08:49:37 GMT", 184582177000000000LL},
        {"Sunday, 06-Nov-05 08:49:37 GMT", 184582177000000000LL},
        {"Sun Nov  6 08:49:37 2005", 184582177000000000LL},
        {"sun, 06 nOV 1994 08:49:37 gmt", -162573023000000000LL},     // month names ignore case
        {"Monday, 01-Jan-68 00:00:00 GMT", 2145916800000000000LL},    // two digits below 69: 20xx
        {"Wednesday, 01-Jan-69 00:00:00 GMT", -978220800000000000LL}, // 69 and above: 19xx
        {"Sun Nov  6 08:49:37 94", -162573023000000000LL},            // the date text with a short year
        {"Sat, 01 Jan 2000 00:00:00", 0},                             // zone name not needed
    };
    for (const Case& c : cases)
        EXPECT_EQ(Time::FromHTTPDate(c.text), c.time) << c.text;
}

TEST(HTTPDateTest, FormattedDatesReadBack)
{
    const TimeValue times[] = {0,
                               -162573023000000000LL,
                               1200798847000000000LL,
                               -3094168448000000000LL,
                               762502028000000000LL,
                               31622399000000000LL};
    for (TimeValue time : times)
        EXPECT_EQ(Time::FromHTTPDate(HTTPDate(time).c_str()), time) << HTTPDate(time);
    // Fractions of a second are dropped.
    EXPECT_EQ(Time::FromHTTPDate(HTTPDate(k_second + 5).c_str()), k_second);
}

// Each text is copied into a heap block of exactly its size, so that a read
// beyond its end is caught by the address sanitizer.
TimeValue ParseExact(const std::string& text)
{
    // The extra byte is the terminator, which the parser needs to find the end; the first byte
    // after it is already outside the block.
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return Time::FromHTTPDate(copy.get());
}

TEST(HTTPDateTest, ShortDatesGiveZeroWithoutReadingPastTheEnd)
{
    struct Case
    {
        const char* full;
        size_t shortest; // shortest prefix that holds every field
    };
    // The first layout is complete after its seconds, at 25 characters. The second needs only two
    // digits of the year, hence 22. The third counts only at its full length of 30.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 25},
        {"Sun Nov  6 08:49:37 1994", 22},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 30},
    };
    for (const Case& c : cases)
    {
        const std::string full = c.full;
        for (size_t length = 0; length < c.shortest; ++length)
            EXPECT_EQ(ParseExact(full.substr(0, length)), 0) << '"' << full.substr(0, length) << '"';
        // The value is not checked because a cut can leave a valid but different date: 22
        // characters of the second text end in the year "19".
        for (size_t length = c.shortest; length <= full.size(); ++length)
            ParseExact(full.substr(0, length)); // long enough: any value, but no stray read
    }
    EXPECT_EQ(ParseExact("Sun, 06 Nov 1994 08:49:37"), -162573023000000000LL);
}

TEST(HTTPDateTest, GarbageGivesAClearResult)
{
    struct Case
    {
        const char* text;
        TimeValue time;
    };
    // A result of 0 is also the time of 2000-01-01 00:00:00, so callers cannot tell a rejected
    // text from that date. The unknown month lands exactly 365 days before the proper date, in
    // November 1993, and the unreadable clock fields give midnight of 6 November 1994.
    const Case cases[] = {
        {"", 0},
        {"GMT", 0},
        {"xxxx", 0},
        {"Sunday 06-Nov-94 08:49:37 GMT", 0},     // third layout without a comma
        {"Sunday, 06-Nov-94 08:49:37 GMT+01", 0}, // third layout of the wrong length
        {"Sunday, 06-Nov-94 08:49:37 GM", 0},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", -194109023000000000LL}, // unknown month: month -1, November before
        {"Sun, 06 Nov 1994 aa:bb:cc GMT", -162604800000000000LL}, // fields that are no numbers read as 0
        // Numbers far too large saturate instead of overflowing.
        {"Sun, 06 Nov 1994 99999999999999999999999 GMT", INT64_MAX},
        {"Sun Nov  6 08:49:37 99999999999999999999", INT64_MAX},
        {"Sun Nov  6 08:49:37    99999999999999999999", INT64_MAX},
        {"Sun Nov  6 08:49:37 -99999999999999999999", INT64_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseExact(c.text), c.time) << '"' << c.text << '"';
    // Called directly, since ParseExact takes a std::string, which cannot be built from a null
    // pointer.
    EXPECT_EQ(Time::FromHTTPDate(nullptr), 0);
}
} // namespace
