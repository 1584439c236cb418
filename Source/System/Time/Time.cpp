// The Time module: monotonic clocks, the wall clock and the conversions
// between `Time` and other representations of dates.

#include "Quorvane/Time.h"
#include "Quorvane/Debug.h"
#include "Quorvane/String.h"
#include "System/Time/TimePriv.h"

#include <climits>
#include <cstring>

namespace System_Time
{
using Quorvane::int32;
using Quorvane::Time::k_unixEpochOffset;
using Quorvane::Time::k_unixEpochOffsetSeconds;
using Quorvane::Time::Time;

/// The monotonic tick count and the wall-clock time at the start of the time
/// base. Written once, by the first call that needs them.
uint64 s_absBegin = 0;
Time s_gmBegin = 0;

namespace
{
constexpr int64 k_nsPerSecond = 1000000000LL;
constexpr int64 k_secondsPerDay = 86400;

void TimeInit()
{
    s_absBegin = ReadTicks();
    QVN_ASSERT(s_absBegin != 0);
    s_gmBegin = ReadCalendarClock() - k_unixEpochOffset;
}

/// Runs TimeInit once; the guard of the function-local static orders every
/// later reader after the writes.
void EnsureStarted()
{
    static const bool s_started = (TimeInit(), true);
    (void)s_started;
}

constexpr int64 FloorDiv(int64 a, int64 b)
{
    const int64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr int64 FloorMod(int64 a, int64 b)
{
    const int64 r = a % b;
    return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

/// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar
/// (month 1 to 12, day counted from 1 without limit).
constexpr int64 DaysFromCivil(int64 year, int64 month, int64 day)
{
    year -= month <= 2 ? 1 : 0;
    const int64 era = FloorDiv(year, 400);
    const int64 yearOfEra = year - era * 400;
    const int64 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

struct CivilDate
{
    int64 year;
    int32 month;
    int32 day;
};

/// The calendar date of a day number counted from 1970-01-01.
constexpr CivilDate CivilFromDays(int64 days)
{
    days += 719468;
    const int64 era = FloorDiv(days, 146097);
    const int64 dayOfEra = days - era * 146097;
    const int64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64 shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int32 day = static_cast<int32>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int32 month = static_cast<int32>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

Time Saturate(__int128 value)
{
    if (value < static_cast<__int128>(INT64_MIN))
        return INT64_MIN;
    if (value > static_cast<__int128>(INT64_MAX))
        return INT64_MAX;
    return static_cast<Time>(value);
}

/// Reads a decimal number as atoi does (leading blanks, an optional sign,
/// digits), saturating at the ends of the 32-bit range instead of overflowing.
int32 ReadDecimal(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64 value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        value = value * 10 + (*p - '0');
        if (value > static_cast<int64>(INT32_MAX) + 1)
            value = static_cast<int64>(INT32_MAX) + 1;
    }
    value = negative ? -value : value;
    return static_cast<int32>(value > INT32_MAX ? INT32_MAX : value);
}

const char* const k_dayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const k_monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// 1 to 12 for a three-letter month name (ASCII case ignored), else -1.
int32 ReadMonth(const char* p)
{
    for (int32 k = 0; k < 12; ++k)
    {
        if (Quorvane::String::EqualI(p, k_monthNames[k], 3))
            return k + 1;
    }
    return -1;
}
} // namespace
} // namespace System_Time

namespace Quorvane::Time
{
using namespace System_Time;

uint32 Milliseconds()
{
    return TicksToMilliseconds(ReadTicks());
}

uint32 Seconds()
{
    return static_cast<uint32>(ReadTicks() / k_ticksPerSecond);
}

uint64 Microseconds()
{
    return ReadTicks() / 1000ULL;
}

uint64 Nanoseconds()
{
    return ReadTicks();
}

uint64 GetCycle()
{
    return ReadTicks();
}

uint64 GetCycleRate()
{
    return k_ticksPerSecond;
}

uint64 CyclesToNanoseconds(uint64 cycles)
{
    return cycles;
}

Time GetTimestamp()
{
    EnsureStarted();
    return s_gmBegin + static_cast<Time>(ReadTicks() - s_absBegin);
}

Time LocalBias(Time time)
{
    return static_cast<Time>(static_cast<uint64>(time) +
                             static_cast<uint64>(LocalOffsetSeconds() * k_nsPerSecond));
}

Time UTCBias(Time time)
{
    return static_cast<Time>(static_cast<uint64>(time) -
                             static_cast<uint64>(LocalOffsetSeconds() * k_nsPerSecond));
}

Time FromUnixTime(int32 seconds)
{
    return static_cast<Time>(seconds) * k_nsPerSecond - k_unixEpochOffset;
}

int32 ToUnixTime(Time time)
{
    constexpr Time k_lowest = (static_cast<int64>(INT32_MIN) - k_unixEpochOffsetSeconds) * k_nsPerSecond;
    constexpr Time k_highest = (static_cast<int64>(INT32_MAX) - k_unixEpochOffsetSeconds) * k_nsPerSecond;
    if (time <= k_lowest)
        return INT32_MIN;
    if (time >= k_highest)
        return INT32_MAX;
    return static_cast<int32>((time + k_unixEpochOffset) / k_nsPerSecond);
}

Time FromUnixTime64(int64 seconds)
{
    // The bounds are the first seconds whose Time does not fit in 64 bits.
    if (seconds < -8276687236LL)
        return INT64_MIN;
    if (seconds >= 10170056837LL)
        return INT64_MAX;
    return (seconds - k_unixEpochOffsetSeconds) * k_nsPerSecond;
}

int64 ToUnixTime64(Time time)
{
    return FloorDiv(time, k_nsPerSecond) + k_unixEpochOffsetSeconds;
}

namespace
{
/// 100-ns intervals from 1601-01-01 to 2000-01-01.
constexpr int64 k_fileTimeOffset = 125911584000000000LL;
} // namespace

uint64 ToWin32FileTime(Time time)
{
    // Every Time lands inside the positive file-time range.
    return static_cast<uint64>(FloorDiv(time, 100) + k_fileTimeOffset);
}

Time FromWin32FileTime(uint64 fileTime)
{
    if (fileTime < 33677863631452242ULL)
        return INT64_MIN;
    if (fileTime >= 218145304368547759ULL)
        return INT64_MAX;
    // Inside the bounds the difference times 100 fits; the product of the
    // file time itself would not.
    return (static_cast<int64>(fileTime) - k_fileTimeOffset) * 100;
}

Time MakeTime(const TimeRec& rec)
{
    const int64 monthIndex = static_cast<int64>(rec.m_month) - 1;
    const int64 year = rec.m_year + FloorDiv(monthIndex, 12);
    const int64 month = FloorMod(monthIndex, 12) + 1;
    const int64 days = DaysFromCivil(year, month, 1) + (static_cast<int64>(rec.m_day) - 1);
    // Every term fits in 64 bits for any 32-bit fields; the product in
    // nanoseconds may not, and is saturated.
    const int64 seconds = days * k_secondsPerDay + static_cast<int64>(rec.m_hour) * 3600 +
                          static_cast<int64>(rec.m_minute) * 60 + rec.m_second;
    return Saturate(static_cast<__int128>(seconds) * k_nsPerSecond - k_unixEpochOffset + rec.m_nanoseconds);
}

void BreakTime(Time time, TimeRec& rec)
{
    rec.m_nanoseconds = static_cast<int32>(FloorMod(time, k_nsPerSecond));
    // Whole seconds round down so that the nanoseconds field, which is never
    // negative, adds back up to the time.
    int64 unixSeconds = FloorDiv(time, k_nsPerSecond) + k_unixEpochOffsetSeconds;
    if (unixSeconds < INT32_MIN)
        unixSeconds = INT32_MIN;
    if (unixSeconds > INT32_MAX)
        unixSeconds = INT32_MAX;
    const int64 days = FloorDiv(unixSeconds, k_secondsPerDay);
    const int64 secondOfDay = FloorMod(unixSeconds, k_secondsPerDay);
    const CivilDate date = CivilFromDays(days);
    rec.m_year = static_cast<int32>(date.year);
    rec.m_month = date.month;
    rec.m_day = date.day;
    rec.m_hour = static_cast<int32>(secondOfDay / 3600);
    rec.m_minute = static_cast<int32>(secondOfDay / 60 % 60);
    rec.m_second = static_cast<int32>(secondOfDay % 60);
    rec.m_dayOfWeek = static_cast<int32>(FloorMod(days + 4, 7)); // 1970-01-01 was a Thursday
    rec.m_dayOfYear = static_cast<int32>(days - DaysFromCivil(date.year, 1, 1));
}

void ToHTTPDate(Time time, char* out, uint32 outSize)
{
    TimeRec rec{};
    BreakTime(time, rec);
    Quorvane::String::Format(out, outSize, "%s, %02d %s %04d %02d:%02d:%02d GMT", k_dayNames[rec.m_dayOfWeek],
                             rec.m_day, k_monthNames[rec.m_month - 1], rec.m_year, rec.m_hour, rec.m_minute,
                             rec.m_second);
}

Time FromHTTPDate(const char* text)
{
    if (text == nullptr)
        return 0;
    const size_t length = std::strlen(text);
    if (length < 4)
        return 0;

    // Offsets of the fields in the text; every layout is checked to be long
    // enough to hold each of them before anything is read.
    size_t day = 0;
    size_t month = 0;
    size_t year = 0;
    size_t timeOfDay = 0;
    if (text[3] == ',')
    {
        // "Sun, 06 Nov 1994 08:49:37 GMT"
        if (length < 25)
            return 0;
        day = 5;
        month = 8;
        year = 12;
        timeOfDay = 17;
    }
    else if (text[3] == ' ')
    {
        // "Sun Nov  6 08:49:37 1994"; a two-digit year may end the text.
        if (length < 22)
            return 0;
        month = 4;
        day = 8;
        timeOfDay = 11;
        year = 20;
    }
    else
    {
        // "Sunday, 06-Nov-94 08:49:37 GMT"
        const char* comma = std::strchr(text, ',');
        if (comma == nullptr || std::strlen(comma) != 24)
            return 0;
        const size_t c = static_cast<size_t>(comma - text);
        day = c + 2;
        month = c + 5;
        year = c + 9;
        timeOfDay = c + 12;
    }

    TimeRec rec{};
    rec.m_day = ReadDecimal(text + day);
    rec.m_month = ReadMonth(text + month);
    rec.m_year = ReadDecimal(text + year);
    rec.m_hour = ReadDecimal(text + timeOfDay);
    rec.m_minute = ReadDecimal(text + timeOfDay + 3);
    rec.m_second = ReadDecimal(text + timeOfDay + 6);
    // year + 2 is at most the terminator, by the length checks above.
    const char third = text[year + 2];
    if (third < '0' || third > '9')
    {
        const int64 full = static_cast<int64>(rec.m_year) + (rec.m_year < 69 ? 2000 : 1900);
        rec.m_year = static_cast<int32>(full > INT32_MAX ? INT32_MAX : full);
    }
    return MakeTime(rec);
}
} // namespace Quorvane::Time
