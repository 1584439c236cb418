// Processor facts from /proc/cpuinfo, /sys and sysconf.

#include "Quorvane/Hardware.h"

#include "System/Hardware/HardwarePriv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>
#include <utility>

namespace System_Hardware
{
using Quorvane::int64;
using Quorvane::uint32;

namespace
{
// Zero is a valid feature set, so the unfilled state needs another value. The two counts below can
// use 0 for it, because their computed results are at least 1.
constexpr uint32 k_notComputed = 0xFFFFFFFFu;

// Each cache is filled by whichever caller comes first; a race only repeats
// the same query, and the atomics keep the stores themselves well defined.
std::atomic<uint32> s_features{k_notComputed};
std::atomic<uint32> s_cores{0};
std::atomic<uint32> s_hwThreads{0};

// The value after the colon of a "key : value" line, or null when the line
// is about another key. The key is compared up to its trailing blanks.
const char* ValueOf(const char* line, const char* lineEnd, const char* key)
{
    const size_t keyLength = std::strlen(key);
    // The length is tested first so that the comparison stays within the line, which ends at
    // lineEnd and not at a null character.
    if (static_cast<size_t>(lineEnd - line) < keyLength || std::strncmp(line, key, keyLength) != 0)
        return nullptr;
    const char* p = line + keyLength;
    while (p < lineEnd && (*p == ' ' || *p == '\t'))
        ++p;
    // Requiring the colon here keeps a longer key from matching a shorter one: with the key "cpu",
    // the line "cpu MHz : 2400" stops at 'M' and gives null. An empty value is not null; it comes
    // back as a pointer equal to lineEnd.
    if (p >= lineEnd || *p != ':')
        return nullptr;
    ++p;
    while (p < lineEnd && (*p == ' ' || *p == '\t'))
        ++p;
    return p;
}

// Calls visit(line, lineEnd) for every line of the text.
template <class Visit> void ForEachLine(const char* text, Visit visit)
{
    // A null text has no lines, so the parsers return 0 for it.
    if (text == nullptr)
        return;
    while (*text != '\0')
    {
        const char* end = std::strchr(text, '\n');
        if (end == nullptr)
            end = text + std::strlen(text);
        visit(text, end);
        // Stepping over the newline means that a final newline adds no empty line, while a blank
        // line inside the text is visited with line equal to lineEnd.
        text = *end == '\n' ? end + 1 : end;
    }
}

// True when the blank-separated word list [p, end) holds word.
bool HasWord(const char* p, const char* end, const char* word)
{
    const size_t length = std::strlen(word);
    while (p < end)
    {
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        const char* start = p;
        while (p < end && *p != ' ' && *p != '\t')
            ++p;
        // Both length and characters must agree, so looking for "sse" does not stop at "sse2" or
        // "ssse3".
        if (static_cast<size_t>(p - start) == length && std::strncmp(start, word, length) == 0)
            return true;
    }
    return false;
}

// Reads the leading decimal digits only, at most 31 of them, and stops at the first other
// character, such as the newline that ends a /sys value. A sign or a leading blank gives no
// digits, so ok becomes false and the result is 0. The digits are copied because strtol needs a
// terminated string.
long ParseLong(const char* p, const char* end, bool* ok)
{
    char digits[32];
    size_t n = 0;
    while (p < end && n + 1 < sizeof(digits) && *p >= '0' && *p <= '9')
        digits[n++] = *p++;
    digits[n] = '\0';
    *ok = n > 0;
    return n > 0 ? std::strtol(digits, nullptr, 10) : 0;
}

uint32 ComputeHWThreads()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure. Falling back to 1 keeps the result usable as a count and
    // distinct from the unfilled cache value.
    return online > 0 ? static_cast<uint32>(online) : 1;
}

int64 ReadKilohertzFile(const char* path)
{
    std::string text;
    if (!ReadSystemFile(path, text))
        return 0;
    bool ok = false;
    const long khz = ParseLong(text.c_str(), text.c_str() + text.size(), &ok);
    // The file holds kilohertz, so 2400000 becomes 2400000000 Hz. Zero stands for unreadable or
    // unusable, which lets the caller try its next source.
    return ok && khz > 0 ? static_cast<int64>(khz) * 1000 : 0;
}
} // namespace

uint32 FeaturesFromCpuInfo(const char* cpuinfo)
{
    static const struct
    {
        const char* word;
        uint32 bit;
    } k_flags[] = {
        {"mmx", Quorvane::Hardware::k_FeatureMMX},   {"sse", Quorvane::Hardware::k_FeatureSSE},
        {"sse2", Quorvane::Hardware::k_FeatureSSE2}, {"altivec", Quorvane::Hardware::k_FeatureAltiVec},
        {"pni", Quorvane::Hardware::k_FeatureSSE3},  {"sse4_1", Quorvane::Hardware::k_FeatureSSE4},
    };
    uint32 features = 0;
    bool seenFlags = false;
    ForEachLine(cpuinfo,
                [&](const char* line, const char* end)
                {
                    // Every processor repeats its flags; the first list speaks for all.
                    const char* value = ValueOf(line, end, "flags");
                    if (value != nullptr && !seenFlags)
                    {
                        // Set even when no known word is found, so later processors are not
                        // searched either.
                        seenFlags = true;
                        for (const auto& flag : k_flags)
                            if (HasWord(value, end, flag.word))
                                features |= flag.bit;
                    }
                    // PowerPC names AltiVec in its "cpu" line ("7447A, altivec supported").
                    value = ValueOf(line, end, "cpu");
                    if (value != nullptr)
                    {
                        // This looks for a substring rather than a word, because punctuation may
                        // touch the name. The bound p + 7 <= end keeps the seven compared
                        // characters inside the line.
                        for (const char* p = value; p + 7 <= end; ++p)
                            if (std::strncmp(p, "altivec", 7) == 0)
                                features |= Quorvane::Hardware::k_FeatureAltiVec;
                    }
                });
    return features;
}

uint32 CoresFromCpuInfo(const char* cpuinfo)
{
    // Hardware threads of one core repeat the same pair, and the set keeps it once. Four blocks
    // with pairs (0,0), (0,1), (0,0), (0,1) give 2 cores. The package number is part of the pair
    // because core ids may repeat in another package.
    std::set<std::pair<long, long>> cores;
    long physicalId = 0;
    ForEachLine(cpuinfo,
                [&](const char* line, const char* end)
                {
                    bool ok = false;
                    if (line == end)
                    {
                        // Without this reset, a block lacking a "physical id" line would inherit
                        // the package of the block before it. Such blocks count as package 0.
                        physicalId = 0; // a blank line ends one processor's block
                    }
                    else if (const char* value = ValueOf(line, end, "physical id"))
                    {
                        const long id = ParseLong(value, end, &ok);
                        if (ok)
                            physicalId = id;
                    }
                    else if (const char* coreValue = ValueOf(line, end, "core id"))
                    {
                        const long id = ParseLong(coreValue, end, &ok);
                        // The pair is stored when the core id is met, so it relies on "physical
                        // id" coming earlier in the same block.
                        if (ok)
                            cores.emplace(physicalId, id);
                    }
                });
    return static_cast<uint32>(cores.size());
}

int64 SpeedFromCpuInfo(const char* cpuinfo)
{
    int64 hz = 0;
    ForEachLine(cpuinfo,
                [&](const char* line, const char* end)
                {
                    // Once a usable speed is found, the remaining lines are skipped. A value that
                    // is rejected leaves hz at 0, so the next processor's line is tried.
                    const char* value = hz == 0 ? ValueOf(line, end, "cpu MHz") : nullptr;
                    if (value == nullptr)
                        return;
                    char number[64];
                    // strtod needs a terminated string and the line has none, so the value is
                    // copied, cut to 63 characters if longer.
                    const size_t n = std::min(static_cast<size_t>(end - value), sizeof(number) - 1);
                    std::memcpy(number, value, n);
                    number[n] = '\0';
                    char* parsedEnd = nullptr;
                    const double mhz = std::strtod(number, &parsedEnd);
                    // The upper bound also rejects infinity and keeps the product within int64.
                    // For example, 2893.202 MHz becomes 2893202000 Hz.
                    if (parsedEnd != number && mhz > 0 && mhz < 1e7)
                        hz = std::llround(mhz * 1e6);
                });
    return hz;
}

bool ReadSystemFile(const char* path, std::string& text)
{
    text.clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[4096];
    bool ok = true;
    // Files under /proc do not report a useful size, so the text is gathered in chunks until read
    // returns 0. A read interrupted by a signal is repeated rather than taken as a failure.
    for (;;)
    {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            // The text read before the error stays in the string, so callers must check the result
            // before using it.
            ok = false;
            break;
        }
        if (got == 0 || text.size() > (1u << 20))
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return ok;
}
} // namespace System_Hardware

namespace Quorvane::Hardware
{
int GetProcessorVendor()
{
    return 1;
}

uint32 GetProcessorFeatures()
{
    uint32 features = System_Hardware::s_features.load(std::memory_order_relaxed);
    if (features == System_Hardware::k_notComputed)
    {
        std::string cpuinfo;
        // An unreadable file gives 0, which is cached like any other result, so later calls do not
        // try again.
        features = System_Hardware::ReadSystemFile("/proc/cpuinfo", cpuinfo)
                       ? System_Hardware::FeaturesFromCpuInfo(cpuinfo.c_str())
                       : 0;
        System_Hardware::s_features.store(features, std::memory_order_relaxed);
    }
    return features;
}

uint32 NumHWThreads()
{
    uint32 threads = System_Hardware::s_hwThreads.load(std::memory_order_relaxed);
    if (threads == 0)
    {
        threads = System_Hardware::ComputeHWThreads();
        System_Hardware::s_hwThreads.store(threads, std::memory_order_relaxed);
    }
    return threads;
}

uint32 NumCores()
{
    uint32 cores = System_Hardware::s_cores.load(std::memory_order_relaxed);
    if (cores == 0)
    {
        std::string cpuinfo;
        if (System_Hardware::ReadSystemFile("/proc/cpuinfo", cpuinfo))
            cores = System_Hardware::CoresFromCpuInfo(cpuinfo.c_str());
        // Without core ids (or with more than the system runs, as inside a
        // restricted container) the hardware-thread count stands in.
        const uint32 threads = NumHWThreads();
        // The thread count is at least 1, so the stored core count is too, and the file is not
        // parsed again. With 8 cores listed but 4 threads online, the answer is 4.
        if (cores == 0 || cores > threads)
            cores = threads;
        System_Hardware::s_cores.store(cores, std::memory_order_relaxed);
    }
    return cores;
}

bool ExtendedProcessorFeatures(ProcessorFeatures& features)
{
    features.valid = 1;
    // The three getters fill their own caches, so after the first call this reads no file.
    features.features = GetProcessorFeatures();
    features.cores = NumCores();
    features.hwThreads = NumHWThreads();
    return true;
}

// Nothing is cached here: each call reads the sources again, and 0 means that none gave a speed.
int64 CpuSpeed()
{
    // The nominal clock where the frequency driver gives one, else the
    // highest it runs at, else what the kernel measured at boot.
    int64 hz = System_Hardware::ReadKilohertzFile("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency");
    if (hz == 0)
        hz = System_Hardware::ReadKilohertzFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    if (hz == 0)
    {
        std::string cpuinfo;
        if (System_Hardware::ReadSystemFile("/proc/cpuinfo", cpuinfo))
            hz = System_Hardware::SpeedFromCpuInfo(cpuinfo.c_str());
    }
    return hz;
}
} // namespace Quorvane::Hardware
