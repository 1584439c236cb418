// What the fuzz targets share: failed assertions end the run as findings
// (damaged input must never reach one), and private scratch paths.
#pragma once

#include "Quorvane/Debug.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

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

/// The scratch paths handed out so far; never destroyed, since the exit
/// handler that removes them runs after static objects may have gone.
inline std::vector<std::string>& ScratchPaths()
{
    static auto* const s_paths = new std::vector<std::string>;
    return *s_paths;
}

/// "<$TMPDIR or /tmp>/<prefix>-<pid><suffix>": a scratch path of this
/// process, removed with everything under it when the process exits. (A run
/// that ends in a finding skips exit handlers; fuzz.sh gives each run a
/// TMPDIR of its own, which it removes.)
inline std::string TempPath(const char* prefix, const char* suffix = "")
{
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-" +
                       std::to_string(getpid()) + suffix;
    static std::once_flag s_once;
    std::call_once(s_once,
                   []
                   {
                       std::atexit(
                           []
                           {
                               std::error_code ignored;
                               for (const std::string& scratch : ScratchPaths())
                                   std::filesystem::remove_all(scratch, ignored);
                           });
                   });
    ScratchPaths().push_back(path);
    return path;
}
} // namespace QuorvaneFuzz
