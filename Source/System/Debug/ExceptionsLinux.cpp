// The crash handler: catches the fatal signals on an alternate signal stack,
// gathers the registers and hands them to the installed exception handler;
// the default one appends a report with the faulting thread's stack to
// Exceptions.log.
//
// Everything that runs inside the signal handler is async-signal-safe up to
// the point where the report is on disk: texts are built in fixed buffers
// and written with write(2) to a path worked out when the handler was
// installed, the registers first; function names come from symbol tables
// prepared (and demangled) before any signal, so a fault raised while
// another thread holds the heap's or the loader's lock is still reported.
// Only then is the assertion handler called. Once the exception handler returns, the signal's default action
// is restored and the signal raised again: returning from the handler would
// run the faulting instruction again, for ever.

#include "Quorvane/Debug.h"
#include "Quorvane/Log.h"
#include "System/Debug/StackCrawlPriv.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace System_Debug
{
namespace
{
using Quorvane::uint64;
using Quorvane::Debug::machineState_t;

// The signals the handler catches, in the order it installs them.
constexpr int k_signals[] = {SIGINT, SIGILL, SIGFPE, SIGBUS, SIGSEGV};
constexpr int k_signalCount = sizeof(k_signals) / sizeof(k_signals[0]);
constexpr std::size_t k_altStackSize = 256 * 1024;
constexpr unsigned long k_reportFrames = 64;

std::atomic<Quorvane::Debug::ExceptionHandler> s_handlerPtr{nullptr};
// The actions in place before the handler was installed (SIGINT, SIGILL,
// SIGFPE, SIGBUS, SIGSEGV).
struct sigaction s_sigintHandler, s_sigillHandler, s_sigfpeHandler, s_sigbusHandler, s_sigsegvHandler;
struct sigaction* const s_savedActions[k_signalCount] = {&s_sigintHandler, &s_sigillHandler, &s_sigfpeHandler,
                                                         &s_sigbusHandler, &s_sigsegvHandler};
std::mutex s_installMutex;
// Exceptions.log's path, worked out at installation: the log module cannot
// be called from a signal handler.
char s_logPath[1024];
std::atomic<bool> s_logPathReady{false};
// The thread that is writing a report; 0 when none is.
std::atomic<pid_t> s_reporter{0};

const char* const exceptionStrs[] = {
    "no exception",   "unknown exception",        "illegal instruction", "memory access violation",
    "divide by zero", "floating-point exception", "interrupt/break",
};

pid_t CurrentThreadID()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

unsigned int KindOfSignal(int signal)
{
    switch (signal)
    {
    case SIGILL:
        return Quorvane::Debug::k_exceptionIllegalInstruction;
    case SIGBUS:
    case SIGSEGV:
        return Quorvane::Debug::k_exceptionMemoryAccess;
    case SIGFPE:
        return Quorvane::Debug::k_exceptionFloatingPoint;
    case SIGINT:
        return Quorvane::Debug::k_exceptionInterrupt;
    default:
        return Quorvane::Debug::k_exceptionUnknown;
    }
}

void FillMachineState(const ucontext_t* context, machineState_t& state)
{
    std::memset(&state, 0, sizeof(state));
    state.context = const_cast<ucontext_t*>(context);
    const greg_t* r = context->uc_mcontext.gregs;
    state.EAX = static_cast<uint64>(r[REG_RAX]);
    state.EBX = static_cast<uint64>(r[REG_RBX]);
    state.ECX = static_cast<uint64>(r[REG_RCX]);
    state.EDX = static_cast<uint64>(r[REG_RDX]);
    state.ESI = static_cast<uint64>(r[REG_RSI]);
    state.EDI = static_cast<uint64>(r[REG_RDI]);
    state.EBP = static_cast<uint64>(r[REG_RBP]);
    state.ESP = static_cast<uint64>(r[REG_RSP]);
    state.EIP = static_cast<uint64>(r[REG_RIP]);
    state.EFLAGS = static_cast<uint64>(r[REG_EFL]);
    state.R8 = static_cast<uint64>(r[REG_R8]);
    state.R9 = static_cast<uint64>(r[REG_R9]);
    state.R10 = static_cast<uint64>(r[REG_R10]);
    state.R11 = static_cast<uint64>(r[REG_R11]);
    state.R12 = static_cast<uint64>(r[REG_R12]);
    state.R13 = static_cast<uint64>(r[REG_R13]);
    state.R14 = static_cast<uint64>(r[REG_R14]);
    state.R15 = static_cast<uint64>(r[REG_R15]);
    if (const _libc_fpstate* fpu = context->uc_mcontext.fpregs)
    {
        state.fpuControl = fpu->cwd;
        state.fpuStatus = fpu->swd;
        state.fpuTag = fpu->ftw;
        state.fpuInstructionPointer = fpu->rip;
        state.fpuOperandPointer = fpu->rdp;
        // The 80-bit registers sit in 16-byte slots: keep their 10 bytes.
        for (int i = 0; i < 8; ++i)
        {
            std::memcpy(state.fpuRegisters + i * 10, fpu->_st[i].significand, 8);
            std::memcpy(state.fpuRegisters + i * 10 + 8, &fpu->_st[i].exponent, 2);
        }
        state.MXCSR = fpu->mxcsr;
        std::memcpy(state.XMM, fpu->_xmm, sizeof(state.XMM));
    }
}

[[noreturn]] void RestoreDefaultAndRaise(int signal)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
    // A fault signal that raise did not end comes back from the faulting
    // instruction, now with the default action.
    if (signal != SIGSEGV && signal != SIGBUS && signal != SIGILL && signal != SIGFPE)
        _exit(128 + signal);
    for (;;)
        raise(signal);
}

void exceptionHandler(int signal, siginfo_t*, void* rawContext)
{
    const pid_t self = CurrentThreadID();
    pid_t reporter = 0;
    if (!s_reporter.compare_exchange_strong(reporter, self, std::memory_order_acq_rel))
    {
        // A fault while this thread reports ends the process at once.
        if (reporter == self)
            RestoreDefaultAndRaise(signal);
        // Another thread is reporting and will end the process.
        for (;;)
        {
            timespec pause{0, 10000000};
            nanosleep(&pause, nullptr);
        }
    }
    if (Quorvane::Debug::ExceptionHandler handler = s_handlerPtr.load(std::memory_order_acquire))
    {
        machineState_t state;
        FillMachineState(static_cast<const ucontext_t*>(rawContext), state);
        SetSignalingFunction(state.EIP);
        handler(KindOfSignal(signal), static_cast<unsigned int>(signal), reinterpret_cast<void*>(state.EIP),
                &state);
    }
    RestoreDefaultAndRaise(signal);
}

// "hh:mm:ss.tttt " of the UTC time of day, as the log stamps its lines.
void AppendTimestamp(SafeText& text)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long seconds = static_cast<long>(now.tv_sec % 86400);
    auto two = [&text](long value)
    {
        const char digits[2] = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
        text.Append(digits, 2);
    };
    two(seconds / 3600);
    text.Append(":");
    two(seconds / 60 % 60);
    text.Append(":");
    two(seconds % 60);
    text.Append(".");
    const long tenThousandths = now.tv_nsec / 100000;
    char digits[4];
    for (int i = 3, value = static_cast<int>(tenThousandths); i >= 0; --i, value /= 10)
        digits[i] = static_cast<char>('0' + value % 10);
    text.Append(digits, 4).Append(" ");
}

void AppendRegister(SafeText& text, const char* label, uint64 value)
{
    text.Append(label).Append(" = 0x").Hex(value, 16).Append("\n\t");
}

int OpenReport()
{
    if (!s_logPathReady.load(std::memory_order_acquire))
        return STDERR_FILENO;
    int fd;
    do
        fd = open(s_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : STDERR_FILENO;
}

void PrepareLogPath()
{
    char path[sizeof(s_logPath)];
    if (Quorvane::Log::Expand(4, "Exceptions.log", path, sizeof(path), true) && path[0] != '\0')
    {
        std::memcpy(s_logPath, path, sizeof(path));
        s_logPathReady.store(true, std::memory_order_release);
    }
}

// The alternate stack that EnsureAlternateSignalStack gave the thread,
// taken down when the thread ends.
class AlternateStack
{
public:
    AlternateStack() = default;
    AlternateStack(const AlternateStack&) = delete;
    AlternateStack& operator=(const AlternateStack&) = delete;
    ~AlternateStack()
    {
        if (m_memory == nullptr)
            return;
        stack_t current;
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) != 0)
            return;
        // Switched off first: a signal between the two calls must not land
        // on unmapped memory.
        if (current.ss_sp == Stack())
        {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(m_memory, m_bytes);
    }

    bool Make()
    {
        // A guard page below the stack turns an overflow of the handler
        // itself into a fault instead of silent damage.
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = k_altStackSize + page;
        void* memory =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED)
            return false;
        mprotect(memory, page, PROT_NONE);
        stack_t stack{};
        stack.ss_sp = static_cast<char*>(memory) + page;
        stack.ss_size = k_altStackSize;
        if (sigaltstack(&stack, nullptr) != 0)
        {
            munmap(memory, bytes);
            return false;
        }
        m_memory = memory;
        m_bytes = bytes;
        return true;
    }

private:
    void* Stack() const { return static_cast<char*>(m_memory) + (m_bytes - k_altStackSize); }

    void* m_memory = nullptr;
    std::size_t m_bytes = 0;
};

thread_local AlternateStack t_alternateStack;
} // namespace

} // namespace System_Debug

namespace Quorvane::Debug
{
bool EnsureAlternateSignalStack()
{
    using namespace System_Debug;
    // Images loaded since the handler was installed get their symbols now,
    // from a thread's normal context.
    if (s_handlerPtr.load(std::memory_order_acquire) != nullptr)
        System_StackCrawl::PrepareSymbolTables();
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        return true;
    return t_alternateStack.Make();
}

void SetExceptionHandler(ExceptionHandler handler)
{
    using namespace System_Debug;
    std::lock_guard<std::mutex> lock(s_installMutex);
    if (handler == nullptr)
    {
        if (s_handlerPtr.load(std::memory_order_acquire) == nullptr)
            return;
        for (int i = 0; i < k_signalCount; ++i)
            sigaction(k_signals[i], s_savedActions[i], nullptr);
        s_handlerPtr.store(nullptr, std::memory_order_release);
        return;
    }
    if (s_handlerPtr.load(std::memory_order_acquire) != nullptr)
        return;

    PrepareLogPath();
    // What the report needs of the loaded images is read now, before any
    // signal: the handler itself never calls into the loader.
    System_StackCrawl::PrepareSymbolTables();
    EnsureAlternateSignalStack();
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = exceptionHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // The handler is in place before the signals can reach it.
    s_handlerPtr.store(handler, std::memory_order_release);
    for (int i = 0; i < k_signalCount; ++i)
    {
        if (sigaction(k_signals[i], &action, s_savedActions[i]) != 0)
        {
            while (i-- > 0)
                sigaction(k_signals[i], s_savedActions[i], nullptr);
            s_handlerPtr.store(nullptr, std::memory_order_release);
            return;
        }
    }
}

void DefaultExceptionHandler(unsigned int kind, unsigned int code, void* address, machineState_t* state)
{
    using namespace System_Debug;
    using System_StackCrawl::MoreBTFrame;
    if (state == nullptr)
        return;
    if (kind >= sizeof(exceptionStrs) / sizeof(exceptionStrs[0]))
        kind = k_exceptionUnknown;

    char buffer[4096];
    SafeText text(buffer, sizeof(buffer));
    AppendTimestamp(text);
    text.Append("\n\tQuorvane Core Exception: ").Append(exceptionStrs[kind]);
    text.Append("\n\tNative Exception Code: 0x").Hex(code, 1);
    text.Append("\n\tException Address: 0x").Hex(reinterpret_cast<uint64>(address), 16).Append("\n\t");
    AppendRegister(text, "EAX   ", state->EAX);
    AppendRegister(text, "EBX   ", state->EBX);
    AppendRegister(text, "ECX   ", state->ECX);
    AppendRegister(text, "EDX   ", state->EDX);
    AppendRegister(text, "EDI   ", state->EDI);
    AppendRegister(text, "ESI   ", state->ESI);
    AppendRegister(text, "ESP   ", state->ESP);
    AppendRegister(text, "EBP   ", state->EBP);
    AppendRegister(text, "EIP   ", state->EIP);
    AppendRegister(text, "EFLAGS", state->EFLAGS);

    const int fd = OpenReport();
    // The registers go out first: whatever happens later, they are on disk.
    WriteAll(fd, text.Text(), text.Length());

    // The faulting thread's stack, from the interrupted registers when there
    // are some, else from here.
    MoreBTFrame frames[k_reportFrames];
    unsigned long count = 0;
    if (state->context != nullptr)
    {
        const auto* context = static_cast<const ucontext_t*>(state->context);
        const uint64 start[System_StackCrawl::k_stateWords] = {
            static_cast<uint64>(context->uc_mcontext.gregs[REG_RIP]),
            static_cast<uint64>(context->uc_mcontext.gregs[REG_RSP]),
            static_cast<uint64>(context->uc_mcontext.gregs[REG_RBP]),
        };
        System_StackCrawl::MoreBacktraceMach(System_StackCrawl::GetTaskArch(getpid()), getpid(), start, 0, 0,
                                             frames, k_reportFrames, &count);
    }
    else
        System_StackCrawl::MoreBacktraceMachSelf(0, 0, frames, k_reportFrames, &count);
    if (count > k_reportFrames)
        count = k_reportFrames;

    SafeText line(buffer, sizeof(buffer));
    line.Append("Stack of thread 0x").Hex(static_cast<uint64>(syscall(SYS_gettid)), 8).Append(":\n");
    WriteAll(fd, line.Text(), line.Length());
    // One write per frame, the address ahead of the name: the names come
    // from the prepared tables, which need no lock and no heap.
    for (unsigned long k = 0; k < count; ++k)
    {
        char name[1024];
        uint64 offset = 0;
        name[0] = '\0';
        // Past the first frame a pc is a return address; the call that
        // belongs to it is the byte before (it may end its function).
        const uint64 lookup = k > 0 ? frames[k].pc - 1 : frames[k].pc;
        const bool named = (frames[k].flags & System_StackCrawl::kMoreBTPCBadMask) == 0 &&
                           System_StackCrawl::FindPreparedSymbol(lookup, name, sizeof(name), &offset);
        if (named && k > 0)
            ++offset;
        line.Clear();
        line.Append("\t").Decimal(static_cast<Quorvane::int64>(k), 3).Append(" 0x").Hex(frames[k].pc, 16);
        line.Append(" ").Append(name);
        if (named)
            line.Append(" + ").Decimal(static_cast<Quorvane::int64>(offset));
        line.Append("\n");
        WriteAll(fd, line.Text(), line.Length());
    }
    WriteAll(fd, "\n", 1);
    if (fd != STDERR_FILENO)
        close(fd);

    if (AssertsEnabled())
        VAssert("0", "Exception occured; result written to 'Exceptions.log'", __FILE__, __LINE__);
}
} // namespace Quorvane::Debug
