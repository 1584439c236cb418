#include "Operations/InstallCDFiles.h"

#include "Detection/ProductData.h"
#include "Quorvane/Kavra.h"

#include <vector>

std::string FindInstallCDFile(HSARCHIVE archive, const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return std::string();
    std::vector<std::string> folders{"InstallCD\\ALL\\"};
    InstallerProductDefs& defs = InstallerProductDefs::Get();
    if (defs.Contains("ProductCode"))
        folders.push_back("InstallCD\\" + defs.Expand("{ProductCode}") + "\\");
    folders.emplace_back("InstallCD\\");
    for (const std::string& folder : folders)
    {
        std::string path = folder + name;
        if (SFileFileExists(archive, path.c_str(), 0, nullptr) != Quorvane::Kavra::k_lookupNotFound)
            return path;
    }
    return std::string();
}
