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

// ==========================================================================
// Stack crawls, symbol lookup and the crash handler.
//
// Stack crawls follow the chain of frame pointers (the core is built with
// -fno-omit-frame-pointer); every read of a frame goes through a checked
// read, so a damaged stack ends the walk instead of faulting. Other threads
// are captured by a signal: each walks its own stack inside the signal
// handler into a fixed buffer, and the text is formatted only after every
// thread runs again. Symbols come from the symbol tables of the loaded ELF
// images, read from disk and cached, and are demangled with the C++ ABI's
// demangler.
//
// The crash handler catches SIGINT, SIGILL, SIGFPE, SIGBUS and SIGSEGV on the
// faulting thread's alternate signal stack, gathers the registers into a machineState_t and
// passes them to the installed exception handler. When that returns, the
// signal's default action is restored and the signal raised again, so the
// process ends by the signal it received instead of re-running the faulting
// instruction.

namespace Quorvane::Debug
{
/// Flag of StackCrawl: the fast walk, which reads the frames directly.
constexpr unsigned int k_crawlFast = 0x2;
/// Flag of StackCrawlWithSymbols: every thread of the process.
constexpr unsigned int k_crawlAllThreads = 0x1;

/// The calling thread's return addresses, innermost first, beginning with the
/// return address into the function that called StackCrawl. count is the
/// capacity of addresses on entry and the number written on return.
void StackCrawl(unsigned int flags, unsigned long* addresses, unsigned int* count);

/// The symbolised stacks of the calling thread, or of every thread with
/// k_crawlAllThreads, as a text from the core allocator (free it with
/// Quorvane::Memory::Free). maxFrames 0 means at most 256 frames per thread.
char* StackCrawlWithSymbols(unsigned int flags, unsigned int maxFrames);

/// The calling thread's return addresses by following frame pointers with
/// checked reads, leaving out the first skip addresses. count: capacity in,
/// number written out. False when a read failed (the walk ended there).
bool QuickStackWalk(unsigned long* addresses, unsigned int& count, int skip);

/// Reads the 64-bit word at the address held in *value into *value, without
/// faulting on a bad address. True when all 8 bytes were read.
bool TestAndReadUintPtr(unsigned long* value);

/// The demangled name of the function that holds pc (empty when none is
/// found), cut to symbolSize - 1 characters. offset (when not null) receives
/// the distance from the function's start. file receives an empty text and
/// line 0: no line tables are read.
void GetSymbol(unsigned long pc, char* symbol, unsigned int symbolSize, unsigned int* offset, char* file,
               unsigned int fileSize, unsigned int* line);
/// Frees the symbol cache.
void SymbolShutdown();

/// The registers of a thread at a fatal signal, at 64-bit width.
struct machineState_t
{
    void* context; ///< the signal's ucontext_t
    uint64 EAX, EBX, ECX, EDX, ESI, EDI, EBP, ESP, EIP, EFLAGS;
    uint64 R8, R9, R10, R11, R12, R13, R14, R15;
    uint32 fpuControl, fpuStatus, fpuTag;
    uint64 fpuInstructionPointer;
    uint32 fpuCodeSegment;
    uint64 fpuOperandPointer;
    uint32 fpuOperandSegment;
    uint8 fpuRegisters[80]; ///< the eight 80-bit x87 registers
    uint32 MXCSR;
    uint8 XMM[256]; ///< the sixteen 128-bit XMM registers
};

/// Exception kinds, the first argument of an exception handler.
enum ExceptionKind : unsigned int
{
    k_exceptionNone = 0,
    k_exceptionUnknown = 1,
    k_exceptionIllegalInstruction = 2,
    k_exceptionMemoryAccess = 3,
    k_exceptionDivideByZero = 4,
    k_exceptionFloatingPoint = 5,
    k_exceptionInterrupt = 6,
};

/// An exception handler: kind, native code (the signal number), the address
/// of the faulting instruction, the registers. Runs inside the signal
/// handler: it must be careful with locks and the heap.
using ExceptionHandler = void (*)(unsigned int kind, unsigned int code, void* address, machineState_t* state);

/// Installs the crash handler with handler, or removes it (restoring the
/// signal actions that were in place before) when handler is null. While one
/// handler is installed, installing another does nothing.
void SetExceptionHandler(ExceptionHandler handler);

/// Gives the calling thread an alternate signal stack, unless it has one,
/// so that the crash handler can still run (and report) when the thread
/// overflows its stack; the stack is taken down when the thread ends. Every
/// thread the core starts calls it first thing. A thread started elsewhere
/// (std::thread, a library's own threads where their start can be reached)
/// gets one by calling it at its start; without one, an overflow on it ends
/// the process without a report. False when no stack could be made.
bool EnsureAlternateSignalStack();

/// The report writer: appends the kind, code, address, the registers and the
/// demangled stack of the faulting thread to the log file "Exceptions.log"
/// (log class 4), then calls the assertion handler, when one is installed,
/// with "Exception occured; result written to 'Exceptions.log'".
void DefaultExceptionHandler(unsigned int kind, unsigned int code, void* address, machineState_t* state);
} // namespace Quorvane::Debug
