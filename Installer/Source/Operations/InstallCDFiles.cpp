/*
 * Builds the possible archive paths of a data file from the product definitions and the interface
 * language, and returns the first one the archive knows. The order of the candidates is the order
 * of precedence.
 */
#include "Operations/InstallCDFiles.h"

#include "App/Bootstrap.h"
#include "Detection/ProductData.h"
#include "Quorvane/Kavra.h"

std::string FindInInstallCDFolder(HSARCHIVE archive, const char* name, const std::string& base)
{
    // Without this test an empty name would ask the archive for bare folder paths.
    if (name == nullptr || name[0] == '\0')
        return std::string();
    InstallerProductDefs& defs = InstallerProductDefs::Get();
    const std::string locale = defs.Contains("LocCode") ? defs.Expand(base + "\\{LocCode}") : base;
    const std::string global = base + "\\Global";
    const std::string language = GetLocalizedLanguage();
    // With base "InstallCD\ALL" and LocCode "enUS", the file "a.xml" is sought first below
    // "InstallCD\ALL\enUS\Unpack" and last as "InstallCD\ALL\a.xml".
    const std::string candidates[] = {
        locale + "\\Unpack\\" + language + "\\" + name,
        locale + "\\Unpack\\" + name,
        global + "\\Unpack\\" + language + "\\" + name,
        global + "\\Unpack\\" + name,
        base + "\\" + name,
    };
    for (const std::string& path : candidates)
    {
        if (SFileFileExists(archive, path.c_str(), 0, nullptr) != Quorvane::Kavra::k_lookupNotFound)
            return path;
    }
    return std::string();
}

std::string FindInstallCDFile(HSARCHIVE archive, const char* name)
{
    std::string path = FindInInstallCDFolder(archive, name, "InstallCD\\ALL");
    if (!path.empty())
        return path;
    InstallerProductDefs& defs = InstallerProductDefs::Get();
    const std::string base =
        defs.Contains("ProductCode") ? defs.Expand("InstallCD\\{ProductCode}") : "InstallCD";
    return FindInInstallCDFolder(archive, name, base);
}
