// Assertions, fatal errors and diagnostic output.
#pragma once

#include "Quorvane/Types.h"

namespace Quorvane::Debug
{
/// Signature of an assertion handler: expression, message, source path, line.
using AssertCallback = void (*)(const char* expr, const char* message, const char* file, unsigned int line);

/// Installs the process-wide assertion handler; null switches assertions off.
void SetAssertHandler(AssertCallback handler);
/// The handler installed at process start: dated line to stderr and Assert.log, then abort.
void DefaultCallback(const char* expr, const char* message, const char* file, unsigned int line);
/// Calls the installed handler with the four values; nothing when none is installed.
void VAssert(const char* expr, const char* message, const char* file, unsigned int line);
/// Calls the installed handler with an empty message.
void Assert(const char* expr, const char* file, unsigned int line);
/// True when an assertion handler is installed.
bool AssertsEnabled();

/// Writes text to stderr, stops in an attached debugger and aborts.
[[noreturn]] void Fatal(const char* text);
/// Writes text to stderr (no line end added).
void DiagOut(const char* text);
/// Formats into a 4096-byte buffer and hands the text to output.
void VOut(void (*output)(const char*), const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Stops in the debugger when one is attached.
void BreakToDebugger();
/// True when a tracer is attached to the process.
bool AmIBeingDebugged();
} // namespace Quorvane::Debug

/// Checks a condition; on failure calls the assertion handler with its source text.
#define QVN_ASSERT(cond)                                                                                     \
    do                                                                                                       \
    {                                                                                                        \
        if (!(cond)) [[unlikely]]                                                                            \
            ::Quorvane::Debug::Assert(#cond, __FILE__, __LINE__);                                            \
    } while (0)

/// Checks a condition; on failure formats a message (printf style, 1024 bytes) for the handler.
#define QVN_ASSERTM(cond, ...)                                                                               \
    do                                                                                                       \
    {                                                                                                        \
        if (!(cond)) [[unlikely]]                                                                            \
            ::System_Debug::AssertFormatted(#cond, __FILE__, __LINE__, __VA_ARGS__);                         \
    } while (0)

namespace System_Debug
{
/// Formats the message of a failed check and calls the handler.
void AssertFormatted(const char* expr, const char* file, unsigned int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/// Raises the assertion, then ends the process with the fatal text. The
/// default handler lets the fatal text follow instead of aborting first.
[[noreturn]] void AssertThenFatal(const char* expr, const char* file, unsigned int line,
                                  const char* fatalText);
/// Writes the whole text to the file descriptor with write(2), retrying
/// after interruptions; for paths that must not touch the heap or stdio.
/// False when a write failed (nothing to write counts as success).
bool WriteAll(int fd, const char* text);
} // namespace System_Debug
