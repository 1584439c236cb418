// The clocks of the Time module on POSIX systems.

#include "System/Time/TimePriv.h"

#include <time.h>

namespace System_Time
{
uint64 ReadTicks()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64>(now.tv_sec) * k_ticksPerSecond + static_cast<uint64>(now.tv_nsec);
}

int64 ReadCalendarClock()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64>(now.tv_sec) * 1000000000LL + static_cast<int64>(now.tv_nsec);
}

int64 LocalOffsetSeconds()
{
    // localtime_r reads the time zone only once per process unless told to
    // look again; the offset must follow the setting as it is now.
    tzset();
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return 0;
    return static_cast<int64>(local.tm_gmtoff);
}
} // namespace System_Time
