// What the fuzz targets share: failed assertions end the run as findings
// (damaged input must never reach one), and private scratch paths.
#pragma once

#include "Quorvane/Debug.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace QuorvaneFuzz
{
inline void TrapOnAssert(const char*, const char*, const char*, unsigned int)
{
    __builtin_trap();
}

/// Makes every failed assertion of this process a finding.
inline void TrapAssertions()
{
    Quorvane::Debug::SetAssertHandler(&TrapOnAssert);
}

/// "<$TMPDIR or /tmp>/<prefix>-<pid><suffix>": a scratch path of this process.
inline std::string TempPath(const char* prefix, const char* suffix = "")
{
    const char* base = std::getenv("TMPDIR");
    return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-" +
           std::to_string(getpid()) + suffix;
}
} // namespace QuorvaneFuzz
