// Fatal errors, plain diagnostic output and the debugger queries.

#include "Quorvane/Debug.h"
#include "Quorvane/String.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace System_Debug
{
bool WriteAll(int fd, const char* text)
{
    if (text == nullptr)
        return true;
    std::size_t left = std::strlen(text);
    while (left > 0)
    {
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace
{
// Reads the TracerPid line of /proc/self/status. Uses no heap and no stdio,
// because it runs on the way out of a fatal error such as running out of
// memory. Returns false when the status cannot be read.
bool ReadTracerAttached(bool& attached)
{
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char status[8192];
    std::size_t used = 0;
    while (used < sizeof(status) - 1)
    {
        const ssize_t got = read(fd, status + used, sizeof(status) - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    close(fd);
    status[used] = '\0';

    const char* field = std::strstr(status, "\nTracerPid:");
    if (field == nullptr)
        return false;
    field += std::strlen("\nTracerPid:");
    while (*field == ' ' || *field == '\t')
        ++field;
    if (*field < '0' || *field > '9')
        return false;
    attached = std::strtol(field, nullptr, 10) != 0;
    return true;
}
} // namespace
} // namespace System_Debug

namespace Quorvane::Debug
{
void Fatal(const char* text)
{
    std::fflush(stderr);
    System_Debug::WriteAll(STDERR_FILENO, text);
    BreakToDebugger();
    std::abort();
}

void DiagOut(const char* text)
{
    if (text == nullptr)
        return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void VOut(void (*output)(const char*), const char* format, ...)
{
    if (output == nullptr || format == nullptr)
        return;
    // The core's own formatting, so that "%I64" reads as it does everywhere
    // else in the core.
    char text[4096];
    va_list args;
    va_start(args, format);
    Quorvane::String::VFormat(text, sizeof(text), format, args);
    va_end(args);
    output(text);
}

void BreakToDebugger()
{
    // Without a tracer a SIGTRAP would end the process, so the stop happens
    // only when someone is there to catch it. This check never asserts: the
    // assertion handler itself comes through here.
    bool attached = false;
    if (System_Debug::ReadTracerAttached(attached) && attached)
        std::raise(SIGTRAP);
}

bool AmIBeingDebugged()
{
    bool attached = false;
    const int junk = System_Debug::ReadTracerAttached(attached) ? 0 : -1;
    QVN_ASSERT(junk == 0);
    return junk == 0 && attached;
}
} // namespace Quorvane::Debug
