/*
 * Decides whether a stack of dataset names applies to this installation. The names are sorted into
 * box level, locale and plain condition; the first two are collected and checked against the
 * "Install-" conditions only after the loop, while a plain condition that is not set ends the test
 * at once. An empty list selects everything.
 */
#include "Detection/DatasetSelection.h"

#include "Engine/Conditions.h"

#include <algorithm>
#include <iterator>

namespace
{
const char* const k_boxLevels[] = {"None",     "AllBoxLevels", "Orvale",      "Pyrreth",
                                   "Glacimor", "Sundrak",      "UpdateLayout"};
const char* const k_locales[] = {"None", "common", "deDE", "enCN", "enGB", "enTW", "enUS",
                                 "esES", "esMX",   "frFR", "koKR", "ruRU", "zhCN", "zhTW"};

template <size_t N> bool IsOneOf(const std::string& name, const char* const (&list)[N])
{
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

/// Takes a named box level or locale into chosen; false when it disagrees.
bool Agree(std::string& chosen, const std::string& name)
{
    if (name == "None")
        return true;
    // The first name is taken and later ones must equal it. That holds for "common" as well:
    // "common" followed by "deDE" disagrees.
    if (chosen.empty())
        chosen = name;
    return chosen == name;
}
} // namespace

bool IsDatasetSelected(const std::vector<std::string>& names)
{
    const Conditions& conditions = Conditions::Get();
    std::string boxLevel;
    std::string locale;
    for (const std::string& name : names)
    {
        // "None" is both a box level and a locale; it names nothing either way.
        if (IsOneOf(name, k_boxLevels))
        {
            if (!Agree(boxLevel, name))
                return false;
        }
        else if (IsOneOf(name, k_locales))
        {
            if (!Agree(locale, name))
                return false;
        }
        else if (!conditions.IsSet(name))
            return false;
    }
    if (!boxLevel.empty() && !conditions.IsSet("Install-" + boxLevel))
        return false;
    if (!locale.empty() && locale != "common" && !conditions.IsSet("Install-" + locale))
        return false;
    return true;
}
