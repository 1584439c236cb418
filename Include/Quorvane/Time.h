// Clocks and time conversions.
//
// Two kinds of time:
// - Monotonic clocks (milliseconds, microseconds, nanoseconds, seconds and raw
//   cycles) for intervals and time-outs. They count from an arbitrary origin
//   (the system's boot) and never go back. The 32-bit forms wrap; take
//   differences of two readings with unsigned subtraction.
// - The wall-clock `Time` value: signed 64-bit nanoseconds since
//   2000-01-01 00:00:00 UTC. It is read once from the system's calendar clock
//   on first use and then advanced with the monotonic clock, so it never
//   jumps backwards while the program runs.
//
// The conversions to and from Unix seconds, Windows file times, calendar
// records and HTTP date texts use exact integer arithmetic. Every clock and
// conversion may be called from any thread.
#pragma once

#include "Quorvane/Types.h"

namespace Quorvane::Time
{
/// Nanoseconds since 2000-01-01 00:00:00 UTC.
using Time = int64;

/// Seconds from the Unix epoch (1970-01-01) to the `Time` epoch (2000-01-01).
constexpr int64 k_unixEpochOffsetSeconds = 946684800;
/// The same offset in nanoseconds.
constexpr int64 k_unixEpochOffset = k_unixEpochOffsetSeconds * 1000000000LL;

/// A `Time` broken down into UTC calendar fields.
struct TimeRec
{
    int32 m_year;        ///< full year, e.g. 2009
    int32 m_month;       ///< 1 to 12
    int32 m_day;         ///< day of month, 1 to 31
    int32 m_hour;        ///< 0 to 23
    int32 m_minute;      ///< 0 to 59
    int32 m_second;      ///< 0 to 59
    int32 m_nanoseconds; ///< 0 to 999999999
    int32 m_dayOfWeek;   ///< 0 = Sunday; filled by BreakTime, ignored by MakeTime
    int32 m_dayOfYear;   ///< 0 to 365; filled by BreakTime, ignored by MakeTime

    /// All nine fields equal.
    friend bool operator==(const TimeRec&, const TimeRec&) = default;
};

// ---------------------------------------------------------------------------
// Monotonic clocks

/// Milliseconds of the monotonic clock; wraps after about 49.7 days.
uint32 Milliseconds();
/// Seconds of the monotonic clock.
uint32 Seconds();
/// Microseconds of the monotonic clock.
uint64 Microseconds();
/// Nanoseconds of the monotonic clock.
uint64 Nanoseconds();
/// The raw tick count of the monotonic clock.
uint64 GetCycle();
/// Ticks per second of GetCycle.
uint64 GetCycleRate();
/// A tick count (or difference of tick counts) in nanoseconds.
uint64 CyclesToNanoseconds(uint64 cycles);

// ---------------------------------------------------------------------------
// Wall clock

/// The current wall-clock time (never earlier than an earlier call's result).
Time GetTimestamp();
/// time plus the present offset of local time from UTC (daylight saving
/// included), as the system's time zone rules give it at this moment.
Time LocalBias(Time time);
/// time minus the present offset of local time from UTC.
Time UTCBias(Time time);

// ---------------------------------------------------------------------------
// Conversions

/// Unix seconds to `Time`.
Time FromUnixTime(int32 seconds);
/// `Time` to Unix seconds, truncated towards zero and clamped to the 32-bit range.
int32 ToUnixTime(Time time);
/// 64-bit Unix seconds to `Time`; seconds outside the representable range
/// give the smallest or largest `Time`.
Time FromUnixTime64(int64 seconds);
/// `Time` to 64-bit Unix seconds, rounded towards minus infinity.
int64 ToUnixTime64(Time time);
/// `Time` to a Windows file time (100-ns intervals since 1601-01-01), rounded
/// towards minus infinity.
uint64 ToWin32FileTime(Time time);
/// Windows file time to `Time`; file times outside the representable range
/// give the smallest or largest `Time`.
Time FromWin32FileTime(uint64 fileTime);

/// The UTC calendar fields of rec as a `Time`. Out-of-range fields are
/// normalised as timegm does (month 13 is January of the next year, day 0 the
/// last day of the previous month, and so on); the day of week and day of
/// year are ignored; nanoseconds are added as they are. A date too far out
/// for `Time` gives the smallest or largest `Time`.
Time MakeTime(const TimeRec& rec);
/// Breaks time into UTC calendar fields. Times outside the 32-bit Unix range
/// (1901-12-13 20:45:52 to 2038-01-19 03:14:07) are clamped to its ends.
void BreakTime(Time time, TimeRec& rec);

/// Writes time as an HTTP date, "Sat, 01 Jan 2000 00:00:00 GMT", into out
/// (cut to outSize - 1 characters and terminated; nothing for null or 0).
void ToHTTPDate(Time time, char* out, uint32 outSize);
/// Reads an HTTP date in any of its three forms:
///   "Sun, 06 Nov 1994 08:49:37 GMT"   (RFC 1123)
///   "Sunday, 06-Nov-94 08:49:37 GMT"  (RFC 850)
///   "Sun Nov  6 08:49:37 1994"        (the C library's date text)
/// Two-digit years below 69 are 20xx, the others 19xx. Returns 0 for a null
/// text, for a text too short to hold every field of its form, and for an
/// RFC 850 form without a comma or of the wrong length. Fields that are not
/// numbers read as 0; an unknown month name reads as month -1 (normalised by
/// MakeTime).
Time FromHTTPDate(const char* text);
} // namespace Quorvane::Time
