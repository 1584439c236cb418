// The frame walker: follows the chain of saved frame pointers of a thread of
// this process and reports one frame per step. Every read of the stack goes
// through MachReadBytes, which cannot fault, so a damaged stack ends the walk
// with a marked frame instead of a crash. The walker steps over system-call
// stubs and over the kernel's signal return trampoline, and everything in the
// walk itself is async-signal-safe: it runs inside signal handlers, both in
// the crash handler and in the capture handler that another thread's crawl
// sends.

#include "Quorvane/Debug.h"
#include "System/Debug/StackCrawlPriv.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

// The walker's checks report the texts its callers know them by.
#define WALKER_CHECK(cond, text)                                                                             \
    do                                                                                                       \
    {                                                                                                        \
        if (!(cond)) [[unlikely]]                                                                            \
            ::Quorvane::Debug::Assert(text, __FILE__, __LINE__);                                             \
    } while (0)

namespace System_StackCrawl
{
namespace
{
constexpr uint64 k_allOnes = ~uint64{0};

// ---------------------------------------------------------------------------
// Checked reads

// 0 until the first read decides: 1 process_vm_readv works, 2 it is refused
// (a seccomp filter, an old kernel) and /proc/self/mem is read instead.
std::atomic<int> s_readMethod{0};
std::atomic<int> s_memFd{-1};

int ReadThroughProcMem(uint64 address, void* destination, std::size_t size)
{
    int fd = s_memFd.load(std::memory_order_acquire);
    if (fd < 0)
    {
        const int opened = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (opened < 0)
            return EFAULT;
        int expected = -1;
        if (s_memFd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel))
            fd = opened;
        else
        {
            close(opened);
            fd = expected;
        }
    }
    // Addresses above the signed range are never mapped in user space, and
    // pread would take them for negative offsets.
    if (address > static_cast<uint64>(INT64_MAX) - size)
        return EFAULT;
    ssize_t got;
    do
        got = pread(fd, destination, size, static_cast<off_t>(address));
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(size) ? 0 : EFAULT;
}

int ReadAddr(uint64 address, uint64* value)
{
    WALKER_CHECK(value != nullptr, "valuePtr != NULL");
    return MachReadBytes(address, value, sizeof(*value));
}

// ---------------------------------------------------------------------------
// x86-64 operations

void AddFrame(MoreBTContext* context, uint64 pc, uint64 frame, uint32 flags)
{
    if (context->frameArray != nullptr && context->frameCountOut < context->frameArrayCount)
        context->frameArray[context->frameCountOut] = MoreBTFrame{pc, frame, flags};
    ++context->frameCountOut;
}

// A function interrupted before it set up its frame (a leaf, which the
// compiler builds without one, or any function at its first instruction)
// still has its return address on top of the stack, while the frame pointer
// is its caller's. When the top of the stack looks like a return address
// that the frame chain does not already give, the interrupted pc gets a
// frame of its own (marked: it has no frame pointer) and the walk goes on
// from that return address, so the caller is not lost.
void StepOverFramelessFunction(MoreBTContext* context, uint64 sp, uint64 frame, uint64* pc)
{
    uint64 top = 0;
    if (sp == 0 || ReadAddr(sp, &top) != 0 || !FollowsCall(top))
        return;
    uint64 chained = 0;
    if (frame != 0 && ReadAddr(frame + 8, &chained) == 0 && chained == top)
        return;
    if (frame != 0 && sp >= frame)
        return;
    AddFrame(context, *pc, 0, kMoreBTFrameBadMask);
    *pc = top;
}

// The first pc and frame pointer of a walk from a thread state. A state
// with a stack pointer comes from an interrupted thread, which may be inside
// a function without a frame; the walk of the calling thread gives none.
int X86_64HandleLeaf(MoreBTContext* context, uint64* pc, uint64* frame)
{
    *pc = context->threadState[k_stateIP];
    *frame = context->threadState[k_stateFP];
    StepOverFramelessFunction(context, context->threadState[k_stateSP], *frame, pc);
    return 0;
}

bool X86_64ValidPC(MoreBTContext*, uint64 pc)
{
    if (pc == k_allOnes)
        return false;
    uint8 byte;
    return MachReadBytes(pc, &byte, 1) == 0;
}

// The return address above the saved frame pointer.
int X86_64GetFrameNextPC(MoreBTContext*, uint64 thisFrame, uint64, uint64* nextPC)
{
    return ReadAddr(thisFrame + 8, nextPC);
}

// frame is the frame pointer of the function the kernel called to deliver
// the signal: its return slot holds the trampoline's address and the
// interrupted thread's ucontext_t follows right above it.
int X86_64CrossSignalFrame(MoreBTContext* context, uint64 frame, uint64* nextPC, uint64* nextFrame)
{
    const uint64 mcontext = frame + 16 + offsetof(ucontext_t, uc_mcontext);
    const uint64 gregs = mcontext + offsetof(mcontext_t, gregs);
    uint64 sp = 0;
    int error = ReadAddr(gregs + REG_RIP * sizeof(greg_t), nextPC);
    if (error == 0)
        error = ReadAddr(gregs + REG_RBP * sizeof(greg_t), nextFrame);
    if (error == 0)
        error = ReadAddr(gregs + REG_RSP * sizeof(greg_t), &sp);
    if (error != 0)
        return error;
    StepOverFramelessFunction(context, sp, *nextFrame, nextPC);
    return 0;
}

void WriteError(const char* text)
{
    System_Debug::WriteAll(STDERR_FILENO, text, std::strlen(text));
}

#if defined(__x86_64__)
[[gnu::always_inline]] inline uint64 CurrentIP()
{
    uint64 ip;
    asm volatile("leaq 0(%%rip), %0" : "=r"(ip));
    return ip;
}

#endif

// ---------------------------------------------------------------------------
// Capturing another thread

// The signal that asks a thread to walk its own stack. Real-time signals
// queue and are not used by the C library above SIGRTMIN.
int CaptureSignal()
{
    return SIGRTMIN + 5;
}

enum CaptureState : int
{
    k_idle = 0,
    k_requested = 1,
    k_running = 2,
    k_done = 3,
    k_abandoned = 4,
};

// One capture at a time: the requester fills it, the target thread's handler
// claims it (requested -> running), walks into it and marks it done. A
// requester that gives up marks it abandoned first, so a late handler never
// writes into it.
struct CaptureSlot
{
    std::atomic<int> state{k_idle};
    std::atomic<pid_t> target{0};
    MoreBTFrame frames[256];
    unsigned long maxFrames = 0;
    unsigned long frameCount = 0;
    int error = 0;
    sem_t done;
};

std::atomic<CaptureSlot*> s_slot{nullptr};
pthread_mutex_t s_captureMutex = PTHREAD_MUTEX_INITIALIZER;

void CaptureHandler(int, siginfo_t*, void* rawContext)
{
    const int savedErrno = errno;
    CaptureSlot* slot = s_slot.load(std::memory_order_acquire);
    if (slot != nullptr &&
        slot->target.load(std::memory_order_acquire) == static_cast<pid_t>(syscall(SYS_gettid)))
    {
        int expected = k_requested;
        if (slot->state.compare_exchange_strong(expected, k_running, std::memory_order_acq_rel))
        {
            unsigned long count = 0;
            const auto* context = static_cast<const ucontext_t*>(rawContext);
            const uint64 state[k_stateWords] = {
                static_cast<uint64>(context->uc_mcontext.gregs[REG_RIP]),
                static_cast<uint64>(context->uc_mcontext.gregs[REG_RSP]),
                static_cast<uint64>(context->uc_mcontext.gregs[REG_RBP]),
            };
            slot->error = MoreBacktraceMach(GetTaskArch(getpid()), getpid(), state, 0, 0, slot->frames,
                                            slot->maxFrames, &count);
            slot->frameCount = count;
            slot->state.store(k_done, std::memory_order_release);
            sem_post(&slot->done);
        }
    }
    errno = savedErrno;
}

bool InstallCaptureHandler()
{
    if (s_slot.load(std::memory_order_acquire) != nullptr)
        return true;
    auto* slot = new CaptureSlot;
    sem_init(&slot->done, 0, 0);
    s_slot.store(slot, std::memory_order_release);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = CaptureHandler;
    // SA_RESTART keeps the interrupted thread's system calls going.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(CaptureSignal(), &action, nullptr) == 0;
}

// True when the thread blocks the capture signal (it would never answer).
bool ThreadBlocksCapture(pid_t thread)
{
    char path[64];
    System_Debug::SafeText name(path, sizeof(path));
    name.Append("/proc/self/task/").Decimal(thread).Append("/status");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    const ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    const char* line = std::strstr(text, "\nSigBlk:");
    if (line == nullptr)
        return false;
    uint64 mask = 0;
    for (const char* c = line + 8; *c != '\0' && *c != '\n'; ++c)
    {
        if (*c >= '0' && *c <= '9')
            mask = mask << 4 | static_cast<uint64>(*c - '0');
        else if (*c >= 'a' && *c <= 'f')
            mask = mask << 4 | static_cast<uint64>(*c - 'a' + 10);
    }
    return (mask >> (CaptureSignal() - 1) & 1) != 0;
}

bool WaitWithTimeout(sem_t* semaphore, int milliseconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;)
    {
        if (sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

struct StackRange
{
    uint64 low = 0;
    uint64 high = 0;
};

thread_local StackRange t_stack;
} // namespace

const MoreBTArchInfo kArchitectures[] = {
#if defined(__x86_64__)
    {EM_X86_64, 0, true, 1, 7, X86_64HandleLeaf, X86_64ValidPC, X86_64GetFrameNextPC, X86_64CrossSignalFrame,
     k_stateWords},
#endif
    {0, 0, false, 0, 0, nullptr, nullptr, nullptr, nullptr, 0},
};

int MachReadBytes(uint64 address, void* destination, std::size_t size)
{
    WALKER_CHECK(destination != nullptr, "dst != NULL");
    WALKER_CHECK(size > 0, "size > 0");
    int method = s_readMethod.load(std::memory_order_relaxed);
    if (method != 2)
    {
        iovec local{destination, size};
        iovec remote{reinterpret_cast<void*>(address), size};
        const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got == static_cast<ssize_t>(size))
        {
            if (method == 0)
                s_readMethod.store(1, std::memory_order_relaxed);
            return 0;
        }
        if (got >= 0 || errno == EFAULT || errno == ESRCH)
            return got >= 0 ? EIO : EFAULT;
        s_readMethod.store(2, std::memory_order_relaxed);
    }
    return ReadThroughProcMem(address, destination, size);
}

bool IsSignalTrampoline(uint64 pc)
{
    // mov $15, %rax (rt_sigreturn); syscall
    static const uint8 k_code[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
    uint8 bytes[sizeof(k_code)];
    return MachReadBytes(pc, bytes, sizeof(bytes)) == 0 && std::memcmp(bytes, k_code, sizeof(k_code)) == 0;
}

bool FollowsCall(uint64 pc)
{
    if (pc < 7 || pc == k_allOnes)
        return false;
    uint8 b[7];
    if (MachReadBytes(pc - 7, b, sizeof(b)) != 0)
        return false;
    // b[6] is the byte right before pc.
    if (b[2] == 0xe8)
        return true; // call rel32
    if (b[5] == 0xff && (b[6] & 0xf8) == 0xd0)
        return true; // call *%reg
    if (b[1] == 0xff && (b[2] & 0x38) == 0x10 && ((b[2] & 0xc7) == 0x05 || (b[2] & 0xc0) == 0x80))
        return true; // call *disp32(%rip) or *disp32(%reg)
    if (b[4] == 0xff && (b[5] & 0xf8) == 0x50)
        return true; // call *disp8(%reg)
    if (b[5] == 0xff && (b[6] & 0xf8) == 0x10 && (b[6] & 0x07) != 4 && (b[6] & 0x07) != 5)
        return true; // call *(%reg)
    return false;
}

const MoreBTArchInfo* GetTaskArch(pid_t task)
{
    if (task != getpid() || kArchitectures[0].cpuType == 0)
        return nullptr;
    return &kArchitectures[0];
}

int MoreBacktraceMach(const MoreBTArchInfo* arch, pid_t task, const uint64* threadState, uint64 stackBottom,
                      uint64 stackTop, MoreBTFrame* frames, unsigned long maxFrames,
                      unsigned long* frameCount)
{
    WALKER_CHECK(arch != nullptr, "arch != NULL");
    WALKER_CHECK(task != 0, "task != MACH_PORT_NULL");
    WALKER_CHECK(threadState != nullptr, "threadState != NULL");
    WALKER_CHECK(((stackBottom == 0) && (stackBottom == stackTop)) || (stackBottom < stackTop),
                 "((stackBottom == 0) && (stackBottom == stackTop)) || (stackBottom < stackTop)");
    WALKER_CHECK((maxFrames == 0) || (frames != nullptr), "(frameArrayCount == 0) || (frameArray != NULL)");
    WALKER_CHECK(frameCount != nullptr, "frameCountPtr != NULL");
    if (arch == nullptr || threadState == nullptr || frameCount == nullptr)
    {
        if (frameCount != nullptr)
            *frameCount = 0;
        return EINVAL;
    }

    MoreBTContext context{};
    context.arch = arch;
    context.task = task;
    context.threadState = threadState;
    context.stackBottom = stackBottom;
    context.stackTop = stackTop;
    context.frameArray = frames;
    context.frameArrayCount = frames != nullptr ? maxFrames : 0;
    context.frameCountOut = 0;

    if (arch != GetTaskArch(task))
    {
        WriteError("MoreBacktrace: Cross architecture backtrace not supported because of problems finding "
                   "_sigtramp.\n");
        *frameCount = 0;
        return 45;
    }

    uint64 lowerBound = stackBottom;
    const uint64 upperBound = stackTop != 0 ? stackTop : (arch->is64Bit ? k_allOnes : 0x100000000ULL);
    WALKER_CHECK(upperBound >= lowerBound, "upperBound >= lowerBound");

    uint64 pc = 0;
    uint64 frame = 0;
    int error = arch->handleLeaf(&context, &pc, &frame);
    if (error != 0)
    {
        *frameCount = context.frameCountOut;
        return error;
    }

    MoreBTFrame scratch;
    bool stop = false;
    do
    {
        MoreBTFrame* slot =
            context.frameCountOut < context.frameArrayCount ? &frames[context.frameCountOut] : &scratch;
        ++context.frameCountOut;
        *slot = MoreBTFrame{pc, frame, 0};
        if (!arch->validPC(&context, pc))
            slot->flags |= kMoreBTPCBadMask;

        uint64 nextPC = k_allOnes;
        uint64 nextFrame = k_allOnes;
        // The trampoline comes before the bounds check: its frame pointer is
        // the interrupted one, which may lie below an alternate signal stack.
        if ((slot->flags & kMoreBTPCBadMask) == 0 && context.previousFrame != 0 && IsSignalTrampoline(pc))
        {
            slot->flags |= kMoreBTSignalHandlerMask;
            error = arch->crossSignalFrame(&context, context.previousFrame, &nextPC, &nextFrame);
            // The interrupted stack is another one: start its bounds afresh.
            lowerBound = stackBottom;
            context.previousFrame = 0;
            if (error != 0)
                stop = true;
        }
        else if (frame == 0 || (frame & arch->frameAlignMask) != 0 || frame < lowerBound ||
                 frame >= upperBound)
        {
            slot->flags |= kMoreBTFrameBadMask;
            stop = true;
        }
        else
        {
            error = ReadAddr(frame, &nextFrame);
            if (error != 0)
            {
                slot->flags |= kMoreBTFrameBadMask;
                nextFrame = k_allOnes;
                stop = true;
            }
            if ((slot->flags & kMoreBTFrameBadMask) != 0 ||
                arch->getFrameNextPC(&context, frame, nextFrame, &nextPC) != 0)
                nextPC = k_allOnes;
            // Frames only move up the stack; a link that does not ends the
            // walk at the next step instead of circling.
            lowerBound = frame + 1;
            context.previousFrame = frame;
        }
        pc = nextPC;
        frame = nextFrame;
    } while (!stop && context.frameCountOut < maxFrames);

    *frameCount = context.frameCountOut;
    return error;
}

[[gnu::noinline]] int MoreBacktraceMachSelf(uint64 stackBottom, uint64 stackTop, MoreBTFrame* frames,
                                            unsigned long maxFrames, unsigned long* frameCount)
{
    WALKER_CHECK(frameCount != nullptr, "frameCountPtr != NULL");
#if defined(__x86_64__)
    const MoreBTArchInfo* arch = GetTaskArch(getpid());
    if (arch == nullptr)
    {
        *frameCount = 0;
        return EINVAL;
    }
    // No stack pointer: this function has its frame, no frameless step applies.
    const uint64 state[k_stateWords] = {CurrentIP(), 0, reinterpret_cast<uint64>(__builtin_frame_address(0))};
    return MoreBacktraceMach(arch, getpid(), state, stackBottom, stackTop, frames, maxFrames, frameCount);
#else
    (void)stackBottom;
    (void)stackTop;
    (void)frames;
    (void)maxFrames;
    *frameCount = 0;
    return ENOTSUP;
#endif
}

int MoreBacktraceMachThread(pid_t task, pid_t thread, uint64 stackBottom, uint64 stackTop,
                            MoreBTFrame* frames, unsigned long maxFrames, unsigned long* frameCount)
{
    WALKER_CHECK(thread != 0, "thread != MACH_PORT_NULL");
    WALKER_CHECK(frameCount != nullptr, "frameCountPtr != NULL");
    *frameCount = 0;
    if (GetTaskArch(task) == nullptr)
        return EINVAL;
    if (thread == static_cast<pid_t>(syscall(SYS_gettid)))
        return MoreBacktraceMachSelf(stackBottom, stackTop, frames, maxFrames, frameCount);

    pthread_mutex_lock(&s_captureMutex);
    int error = 0;
    if (!InstallCaptureHandler())
        error = EINVAL;
    else if (ThreadBlocksCapture(thread))
        error = EAGAIN;
    CaptureSlot* slot = s_slot.load(std::memory_order_acquire);
    if (error == 0)
    {
        // A capture that timed out may still have posted late: start empty.
        while (sem_trywait(&slot->done) == 0)
        {
        }
        slot->maxFrames = maxFrames < 256 ? maxFrames : 256;
        slot->frameCount = 0;
        slot->error = 0;
        slot->target.store(thread, std::memory_order_release);
        slot->state.store(k_requested, std::memory_order_release);
        if (syscall(SYS_tgkill, getpid(), thread, CaptureSignal()) != 0)
            error = errno == ESRCH ? ESRCH : EINVAL;
        else if (!WaitWithTimeout(&slot->done, 2000))
        {
            int expected = k_requested;
            if (slot->state.compare_exchange_strong(expected, k_abandoned, std::memory_order_acq_rel))
                error = ETIMEDOUT;
            else
            {
                // The handler has started: it finishes without waiting on anything.
                while (sem_wait(&slot->done) != 0 && errno == EINTR)
                {
                }
            }
        }
        // The handler's results are published by its release of the state.
        if (error == 0 && slot->state.load(std::memory_order_acquire) != k_done)
            error = EIO;
        if (error == 0)
        {
            const unsigned long stored =
                slot->frameCount < slot->maxFrames ? slot->frameCount : slot->maxFrames;
            if (frames != nullptr)
                std::memcpy(frames, slot->frames, stored * sizeof(MoreBTFrame));
            *frameCount = slot->frameCount;
            error = slot->error;
        }
        slot->target.store(0, std::memory_order_release);
        slot->state.store(k_idle, std::memory_order_release);
    }
    pthread_mutex_unlock(&s_captureMutex);
    return error;
}

unsigned long FasterBacktraceMachSelf(MoreBTFrame* frames, unsigned long maxFrames)
{
    if (t_stack.high == 0)
    {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0)
        {
            void* base = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0)
                t_stack = StackRange{reinterpret_cast<uint64>(base), reinterpret_cast<uint64>(base) + size};
            pthread_attr_destroy(&attr);
        }
    }
    const uint64 low = t_stack.low;
    const uint64 high = t_stack.high;
    unsigned long count = 0;
    auto frame = reinterpret_cast<uint64>(__builtin_frame_address(0));
    while (count < maxFrames)
    {
        // Direct reads: only frame pointers inside this thread's stack, each
        // above the one before, are followed.
        if (frame <= 0xFFF || (frame & 7) != 0 || frame < low || frame + 16 > high)
            break;
        const uint64* link = reinterpret_cast<const uint64*>(frame);
        const uint64 pc = link[1];
        if (pc <= 0xFFF)
            break;
        // As in the checked walk, a frame pairs a pc with the frame pointer
        // of the function that holds it: the caller's.
        const uint64 next = link[0];
        frames[count++] = MoreBTFrame{pc, next, 0};
        if (next <= frame)
            break;
        frame = next;
    }
    return count;
}
} // namespace System_StackCrawl
