// Private to the Time module: the platform clock readers and the pure
// conversions the clocks are built from.
#pragma once

#include "Quorvane/Time.h"

namespace System_Time
{
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;

/// Ticks of the monotonic clock since boot. A tick is one nanosecond.
uint64 ReadTicks();
/// The system's calendar clock: nanoseconds since 1970-01-01 00:00:00 UTC.
int64 ReadCalendarClock();
/// The offset of local time from UTC in seconds for the current second,
/// after re-reading the time zone setting.
int64 LocalOffsetSeconds();

/// Ticks per second of ReadTicks.
constexpr uint64 k_ticksPerSecond = 1000000000ULL;

/// The millisecond reading for a tick count: the low 32 bits of the full
/// millisecond count, so that differences of two readings taken with unsigned
/// subtraction stay correct across the wrap.
constexpr uint32 TicksToMilliseconds(uint64 ticks)
{
    return static_cast<uint32>(ticks / 1000000ULL);
}
} // namespace System_Time
