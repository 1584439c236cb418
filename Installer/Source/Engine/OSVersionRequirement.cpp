/*
 * Decides whether the running system meets a version list from the product data. The two public
 * checks hand a key to Meets, which expands it, has ParseOSVersionRequirement reduce the list to
 * one version and compares the current system with that. Each item is read through a regular
 * expression, and items that do not match are skipped.
 */
#include "Engine/OSVersionRequirement.h"

#include "Detection/ProductData.h"
#include "Engine/StringUtils.h"

// Must be defined before pcre2.h is included; 8 selects the functions for 8-bit code units, which
// fit std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>
#include <vector>

const char* const k_osVersionItemPattern =
    "^(\\d+)(?:,(\\d+))?(?:,(\\d+))?(?:,(\\d+))?(?:-SP(\\d+)(?:,(\\d+))?)?(?:\\s+.*)?$";

namespace
{
struct CodeDeleter
{
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDeleter
{
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The pattern is compiled once and kept until exit. If compilation fails the result is null, and
// ReadItem then rejects its item.
const pcre2_code* ItemPattern()
{
    static const std::unique_ptr<pcre2_code, CodeDeleter> s_code = []
    {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return std::unique_ptr<pcre2_code, CodeDeleter>(
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(k_osVersionItemPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS, &error, &offset, nullptr));
    }();
    return s_code.get();
}

/// Reads one item; false when it does not match.
bool ReadItem(const std::string& item, OSVersion& version)
{
    const pcre2_code* code = ItemPattern();
    if (code == nullptr)
        return false;
    std::unique_ptr<pcre2_match_data, MatchDeleter> match(
        pcre2_match_data_create_from_pattern(code, nullptr));
    if (match == nullptr)
        return false;
    const int groups =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(item.data()), item.size(), 0, 0, match.get(), nullptr);
    // Errors and mismatches are negative, and group 1 is mandatory, so a match returns at least 2.
    // The value is the highest group set plus one: "10,13,4-SP1" returns 6, with group 4 unset and
    // skipped below.
    if (groups < 2)
        return false;
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(match.get());
    int* fields[] = {
        &version.major,           &version.minor, &version.bugfix, &version.build, &version.servicePackMajor,
        &version.servicePackMinor};
    for (int group = 1; group < groups && group <= 6; ++group)
    {
        const PCRE2_SIZE start = vector[2 * group];
        if (start == PCRE2_UNSET)
            continue; // this group took no part in the match
        *fields[group - 1] = std::atoi(item.substr(start, vector[2 * group + 1] - start).c_str());
    }
    return true;
}

bool Meets(const char* key)
{
    OSVersion requirement;
    ParseOSVersionRequirement(InstallerProductData::Get().Expand(key), requirement);
    return OSVersion::Compare(OSVersion::GetCurrent(), requirement) >= 0;
}
} // namespace

void ParseOSVersionRequirement(const std::string& list, OSVersion& requirement)
{
    const OSVersion current = OSVersion::GetCurrent();
    // Starts above realistic versions so that the first matching item replaces it.
    OSVersion lowest;
    lowest.Clear();
    lowest.major = 99;
    lowest.minor = 99;
    lowest.platform = requirement.platform;
    std::vector<std::string> items;
    Split(list, ':', items);
    for (const std::string& text : items)
    {
        // Each item stands alone: a field it omits is 0, never what an
        // earlier item gave.
        OSVersion item;
        item.platform = requirement.platform;
        if (!ReadItem(text, item))
            continue;
        if (OSVersion::Compare(lowest, item) > 0)
            lowest = item;
        // The first item of the running release ends the search, even if a lower one came before.
        // For "10,13:11,2", a system at 11.2 gets 11.2, while one at 12.1 matches neither and gets
        // the lowest, 10.13.
        if (item.major == current.major && item.minor == current.minor)
        {
            requirement = item;
            return;
        }
    }
    requirement = lowest;
}

bool IsSupportedOS()
{
    return Meets("{MacOS_SupportedOS}");
}

bool IsRecommendedOS()
{
    // Contains takes the bare key, whereas Expand is given it in braces.
    if (!InstallerProductData::Get().Contains("MacOS_RecommendedOS"))
        return true;
    return Meets("{MacOS_RecommendedOS}");
}
