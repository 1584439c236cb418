// Leak lines of the object trackers.

#include "System/Debug/Leak.h"

#include "Quorvane/Debug.h"

namespace System_Debug
{
void ReportLeak(const char* typeName, const void* object, const char* printed)
{
    // The whole address is printed (at least eight digits): cut to 32 bits
    // it would not tell two 64-bit objects apart.
    char line[1024];
    if (std::snprintf(line, sizeof(line), "Leaked %s %08llX {%s}\n", typeName,
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(object)), printed) < 0)
        line[0] = '\0';
    Quorvane::Debug::DiagOut(line);
}
} // namespace System_Debug
