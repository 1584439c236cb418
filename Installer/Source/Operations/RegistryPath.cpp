/*
 * Looks up a folder in the registry emulation, first as an alias record and then as plain text,
 * and brings it into script form.
 */
#include "Operations/RegistryPath.h"

#include "Engine/StringUtils.h"
#include "Quorvane/File.h"
#include "Records/SRegCompat.h"

#include <climits>

std::string ReadPathFromRegistry(const char* keyPath, unsigned flags)
{
    const std::string full = keyPath != nullptr ? keyPath : "";
    // "Software/Game/InstallPath" splits into the key "Software/Game" and the value name
    // "InstallPath". A path with no separator, with its last one at the start, or with nothing
    // after it gives an empty result.
    const size_t split = full.find_last_of("/\\");
    if (split == std::string::npos || split == 0 || split + 1 == full.size())
        return std::string();
    const std::string key = full.substr(0, split);
    const std::string name = full.substr(split + 1);

    char buffer[PATH_MAX] = {};
    // An alias record resolves only to a path that exists; a plain text must
    // be checked here.
    const bool found = SRegQueryValueAlias(key.c_str(), name.c_str(), buffer, sizeof(buffer), flags) ||
                       (SRegQueryValueStringCopy(key.c_str(), name.c_str(), buffer, sizeof(buffer), flags) &&
                        Quorvane::File::Exists(buffer) != Quorvane::File::k_kindNone);
    if (!found || buffer[0] == '\0')
        return std::string();
    std::string path = ToScriptPath(buffer);
    // The closing separator lets callers append a file name directly.
    AppendIfMissing(path, '\\');
    return path;
}
