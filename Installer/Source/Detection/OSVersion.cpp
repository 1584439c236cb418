/*
 * Reads the running system's version from a release text and compares version records. GetCurrent
 * calls the reader held in an atomic pointer, which SetReleaseReader can exchange, and takes three
 * numbers from the front of the text.
 */
#include "Detection/OSVersion.h"

#include <atomic>
#include <cstdlib>
#include <sys/utsname.h>

namespace
{
std::string UnameRelease()
{
    struct utsname name
    {
    };
    return ::uname(&name) == 0 ? std::string(name.release) : std::string();
}

// Never null, so GetCurrent can call it unchecked.
std::atomic<OSVersion::ReleaseReader> s_reader{UnameRelease};

/// The leading decimal number at *cursor, moving past it and one '.'.
int TakeNumber(const char*& cursor)
{
    int value = 0;
    while (*cursor >= '0' && *cursor <= '9')
    {
        // Keeps the value at 999999999 or below, within int; further digits are passed over.
        if (value < 100000000)
            value = value * 10 + (*cursor - '0');
        ++cursor;
    }
    if (*cursor == '.')
        ++cursor;
    return value;
}
} // namespace

void OSVersion::Clear()
{
    major = minor = bugfix = build = servicePackMajor = servicePackMinor = 0;
}

int OSVersion::Compare(const OSVersion& a, const OSVersion& b)
{
    const int left[] = {a.major, a.minor, a.bugfix, a.servicePackMajor, a.servicePackMinor, a.build};
    const int right[] = {b.major, b.minor, b.bugfix, b.servicePackMajor, b.servicePackMinor, b.build};
    for (int i = 0; i < 6; ++i)
    {
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

OSVersion::ReleaseReader OSVersion::SetReleaseReader(ReleaseReader reader)
{
    return s_reader.exchange(reader != nullptr ? reader : UnameRelease);
}

OSVersion OSVersion::GetCurrent()
{
    OSVersion version;
    version.platform = 4;
    // "5.15.0-91-generic" gives 5, 15 and 0, and the rest is ignored. An empty text gives three
    // zeros.
    const std::string release = s_reader.load()();
    const char* cursor = release.c_str();
    version.major = TakeNumber(cursor);
    version.minor = TakeNumber(cursor);
    version.bugfix = TakeNumber(cursor);
    return version;
}
