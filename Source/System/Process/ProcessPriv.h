// Private to the core: the pieces of the process services that tests drive
// directly (bundle rules, sleep slicing, version parsing, random names).
#pragma once

#include "Quorvane/Process.h"
#include "Quorvane/Types.h"

namespace System_Process
{
/// The bundle of an executable for GetProcessPath: the Name.app folder of a
/// program at Name.app/Contents/MacOS/<program>, otherwise the program's own
/// folder. Cut at size - 1; false when exe holds no separator or out is unusable.
bool ProcessPathFromExecutable(const char* exe, char* out, int size);

/// The process directory of an executable, ending with a separator: the
/// folder that holds the Name.app bundle of a program at
/// Name.app/Contents/MacOS/<program>, otherwise the program's own folder.
/// Cut at size - 1; false when exe holds no separator or out is unusable.
bool ProcessDirectoryFromExecutable(const char* exe, char* out, int size);

/// The bundle location of a running program for IsProcessRunning: the
/// Name.app folder as above, otherwise the program file itself.
bool BundleLocationFromExecutable(const char* exe, char* out, int size);

/// True when path is bundle or lies inside it: bundle is a prefix of path,
/// ignoring ASCII case, followed by the end of path or a "/".
bool PathIsInBundle(const char* path, const char* bundle);

/// Sleeps milliseconds through sleepMicroseconds in slices of at most
/// 4000000000 microseconds (the 32-bit limit of the microsecond call).
void SleepInSlices(Quorvane::uint32 milliseconds, void (*sleepMicroseconds)(Quorvane::uint32 microseconds));

/// Reads "major.minor.bugfix" from the front of a kernel release text
/// ("6.1.0-18-amd64"); missing parts are 0. False without a leading number.
bool ParseKernelRelease(const char* release, Quorvane::Process::SystemVersion& version);

/// Fills buffer with bytes from the system's random source; false when it
/// gives none. Unlike Random32, the result cannot be predicted.
bool SecureRandom(void* buffer, unsigned long length);
} // namespace System_Process
