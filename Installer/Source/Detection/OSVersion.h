// A system version record and the running system's version: on Linux the
// kernel release from uname, read as major.minor.bugfix.
#pragma once

#include <string>

struct OSVersion
{
    int major = 0;
    int minor = 0;
    int bugfix = 0;
    int build = 0;
    int servicePackMajor = 0;
    int servicePackMinor = 0;
    int platform = 0;

    /// The six version numbers become 0; the platform stays.
    void Clear();
    /// -1, 0 or 1 over major, minor, bugfix, service-pack major and minor and
    /// build, in that order; the platform is not compared.
    static int Compare(const OSVersion& a, const OSVersion& b);
    /// The running system (platform 4).
    static OSVersion GetCurrent();
    /// Replaces where GetCurrent reads the release text (uname's release when
    /// null); a seam for tests. Returns the previous reader.
    using ReleaseReader = std::string (*)();
    static ReleaseReader SetReleaseReader(ReleaseReader reader);
};
