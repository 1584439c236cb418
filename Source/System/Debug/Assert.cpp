// The process-wide assertion handler and the default handler, which writes a
// dated line to standard error and to Errors/Assert.log beside the program.

#include "Quorvane/Debug.h"
#include "Quorvane/ErrorStack.h"
#include "System/Debug/AssertLogSink.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace System_Debug
{
namespace
{
// Atomic because assertions may fail on any thread while another replaces
// the handler.
std::atomic<Quorvane::Debug::AssertCallback> s_AssertCallback{&Quorvane::Debug::DefaultCallback};
// Nothing in the core sets this; only tests let the default handler return.
std::atomic<bool> s_AssertContinues{false};
// How deep this thread is inside assertion handling. A failure met while one
// is being handled (an allocation that fails inside a handler, say) ends the
// process at once instead of recursing through the handler again.
thread_local int s_handlingDepth = 0;
// Set by AssertThenFatal: the caller ends the process with its own fatal
// text, so the default handler returns instead of aborting first.
thread_local bool s_fatalFollows = false;

const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// Appends text to the buffer; false (buffer unchanged) when it does not fit.
bool Append(char* buffer, std::size_t size, const char* text)
{
    const std::size_t used = std::strlen(buffer);
    const std::size_t extra = std::strlen(text);
    if (used + extra + 1 > size)
        return false;
    std::memcpy(buffer + used, text, extra + 1);
    return true;
}

// Writes without the heap, the file layer or stdio: this runs when the heap
// is exhausted, and from any thread.
void WriteAssertLog(const char* line)
{
    char path[512];
    if (!AssertLogSink::ProcessDirectory(path, sizeof(path)) || !Append(path, sizeof(path), "Errors"))
        return;
    AssertLogSink::CreateFolderWithParents(path);
    // A cut path would name some other file, so a path that does not fit
    // leaves the line on standard error only.
    if (!Append(path, sizeof(path), "/Assert.log"))
        return;
    for (char* c = path; *c != '\0'; ++c)
    {
        if (*c == '\\')
            *c = '/';
    }
    AssertLogSink::AppendLine(path, line);
}
} // namespace

void AssertFormatted(const char* expr, const char* file, unsigned int line, const char* format, ...)
{
    char message[1024];
    message[0] = '\0';
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(message, sizeof(message), format, args) < 0)
        message[0] = '\0';
    va_end(args);
    Quorvane::Debug::VAssert(expr, message, file, line);
}

void AssertThenFatal(const char* expr, const char* file, unsigned int line, const char* fatalText)
{
    if (s_handlingDepth == 0)
    {
        s_fatalFollows = true;
        Quorvane::Debug::Assert(expr, file, line);
        s_fatalFollows = false;
    }
    Quorvane::Debug::Fatal(fatalText);
}

void AssertLogSink::SetAssertContinuesForTesting(bool continues)
{
    s_AssertContinues.store(continues, std::memory_order_relaxed);
}
} // namespace System_Debug

namespace Quorvane::Debug
{
void SetAssertHandler(AssertCallback handler)
{
    System_Debug::s_AssertCallback.store(handler, std::memory_order_release);
}

bool AssertsEnabled()
{
    return System_Debug::s_AssertCallback.load(std::memory_order_acquire) != nullptr;
}

void VAssert(const char* expr, const char* message, const char* file, unsigned int line)
{
    AssertCallback handler = System_Debug::s_AssertCallback.load(std::memory_order_acquire);
    if (handler == nullptr)
        return;
    if (System_Debug::s_handlingDepth > 0)
        Fatal(nullptr);
    ++System_Debug::s_handlingDepth;
    handler(expr, message, file, line);
    --System_Debug::s_handlingDepth;
}

void Assert(const char* expr, const char* file, unsigned int line)
{
    VAssert(expr, "", file, line);
}

void DefaultCallback(const char* expr, const char* message, const char* file, unsigned int line)
{
    // Every buffer lives on the stack: this may run when the heap is gone.
    System_Debug::AssertLogSink::UtcTime now{};
    if (!System_Debug::AssertLogSink::NowUtc(now))
        now = {};

    char source[256];
    CanonicalStr(file, source, sizeof(source));

    char text[2048];
    if (std::snprintf(text, sizeof(text),
                      "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", now.year,
                      now.month, now.day, now.hour, now.minute, now.second, source, static_cast<int>(line),
                      System_Debug::OrEmpty(expr), System_Debug::OrEmpty(message)) < 0)
        text[0] = '\0';

    std::fflush(stderr);
    System_Debug::WriteAll(STDERR_FILENO, text);
    System_Debug::WriteAssertLog(text);

    BreakToDebugger();
    if (!System_Debug::s_fatalFollows && !System_Debug::s_AssertContinues.load(std::memory_order_relaxed))
        std::abort();
}
} // namespace Quorvane::Debug
