// The installer build's root rule: the core's, extended over the volume of a
// path in the mounted-volumes folder, so that "/Volumes/Disk/" is the root of
// everything on that disk.

#include "System/File/FilePriv.h"

#include <cstring>
#include <strings.h>

namespace System_File::Stacked
{
namespace
{
constexpr char k_volumes[] = "Volumes";
constexpr size_t k_volumesChars = sizeof k_volumes - 1;

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}
} // namespace

int BuildRootChars(const char* path)
{
    const int root = BaseRootChars(path);
    if (root == 0 || strncasecmp(path + root, k_volumes, k_volumesChars) != 0 ||
        !IsSeparator(path[root + k_volumesChars]))
        return root;
    // The volume name runs to the next separator, which belongs to the root
    // too; a path that ends inside the name is all root.
    const char* name = path + root + k_volumesChars + 1;
    const char* end = name;
    while (*end != '\0' && !IsSeparator(*end))
        ++end;
    return static_cast<int>(end - path) + (*end != '\0' ? 1 : 0);
}
} // namespace System_File::Stacked
