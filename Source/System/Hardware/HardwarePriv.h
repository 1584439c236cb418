// Private to the core: the parsers behind the hardware queries, kept apart
// from the files they read so that tests can feed them known texts.
#pragma once

#include "Quorvane/Types.h"

#include <string>

namespace System_Hardware
{
/// The feature bits named by the "flags" (or "cpu") lines of a /proc/cpuinfo
/// text: mmx, sse, sse2, altivec, pni (SSE3) and sse4_1 (SSE4).
Quorvane::uint32 FeaturesFromCpuInfo(const char* cpuinfo);
/// Distinct (physical id, core id) pairs of a /proc/cpuinfo text; 0 when the
/// text names no core ids.
Quorvane::uint32 CoresFromCpuInfo(const char* cpuinfo);
/// The first "cpu MHz" value of a /proc/cpuinfo text in Hz; 0 when none.
Quorvane::int64 SpeedFromCpuInfo(const char* cpuinfo);
/// The whole of a small system file (at most 1 MiB); false when unreadable.
bool ReadSystemFile(const char* path, std::string& text);
} // namespace System_Hardware
