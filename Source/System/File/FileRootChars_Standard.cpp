// The launcher build's root rule: the core's own.

#include "System/File/FilePriv.h"

namespace System_File::Stacked
{
int BuildRootChars(const char* path)
{
    return BaseRootChars(path);
}
} // namespace System_File::Stacked
