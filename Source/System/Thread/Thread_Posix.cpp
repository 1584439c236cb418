// The system's side of core threads: POSIX threads, their start routine,
// joining, cancelling, detaching and names.

#include "Quorvane/Debug.h"
#include "Quorvane/Process.h"
#include "Quorvane/String.h"
#include "Quorvane/Thread.h"
#include "System/Thread/ThreadPriv.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <pthread.h>

namespace System_Thread
{
using Quorvane::int32;

namespace
{
// Ends the thread's part in its record, on return from the function and
// equally when the thread is cancelled (cancellation unwinds through here).
// The record stays valid until the thread's own reference goes, so the
// thread-local destructors run first and may still ask for the thread.
class ThreadEnd
{
public:
    explicit ThreadEnd(ThreadRecord* record) : m_record(record) {}
    ~ThreadEnd()
    {
        // A cancel that arrives now must not unwind out of a destructor.
        int previous = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
        m_record->state.store(-1, std::memory_order_release);
        RunTLSDestructors();
        SetRecordOfThisThread(nullptr);
        // Sequentially consistent: notify_all skips the wake when it sees no
        // waiter, and a release store could pass that check.
        m_record->finished.store(1, std::memory_order_seq_cst);
        m_record->finished.notify_all();
        Quorvane::Thread::Close(m_record);
    }
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;

private:
    ThreadRecord* m_record;
};

void* ThreadStart(void* parameter)
{
    ThreadRecord* record = static_cast<ThreadRecord*>(parameter);
    // Its own alternate signal stack, so that a stack overflow on this
    // thread still reaches the crash handler.
    Quorvane::Debug::EnsureAlternateSignalStack();
    ThreadEnd end(record);
    SetRecordOfThisThread(record);
    char systemName[16];
    MakeSystemThreadName(record->name, systemName);
    if (systemName[0] != '\0')
        pthread_setname_np(pthread_self(), systemName);

    // A suspended thread looks once a millisecond whether it may start (the
    // sleep is also where a Kill meets it).
    int32 state = record->state.load(std::memory_order_acquire);
    while (state == 0)
    {
        Quorvane::Process::Sleep(1);
        state = record->state.load(std::memory_order_acquire);
    }
    if (state > 0 && record->function != nullptr)
        record->exitCode.store(record->function(record->parameter), std::memory_order_release);
    return nullptr;
}
} // namespace

void MakeSystemThreadName(const char* debugName, char* out16)
{
    size_t length = debugName != nullptr ? std::strlen(debugName) : 0;
    if (length > 15)
    {
        length = 15;
        // Never keep half of a UTF-8 sequence: back off to its lead byte.
        while (length > 0 && (static_cast<unsigned char>(debugName[length]) & 0xC0) == 0x80)
            --length;
    }
    if (length > 0)
        std::memcpy(out16, debugName, length);
    out16[length] = '\0';
}

bool PlatformStart(ThreadRecord* record, int stackSize)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    if (stackSize > 0)
    {
        const size_t bytes = std::max(static_cast<size_t>(stackSize), static_cast<size_t>(PTHREAD_STACK_MIN));
        pthread_attr_setstacksize(&attributes, bytes);
    }
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, ThreadStart, record);
    pthread_attr_destroy(&attributes);
    if (result != 0)
        return false;
    record->threadId.store(thread, std::memory_order_release);
    return true;
}

bool PlatformJoin(ThreadRecord* record)
{
    const pthread_t thread = record->threadId.load(std::memory_order_acquire);
    if (thread == 0 || pthread_equal(thread, pthread_self()))
        return false;
    // Wait for the start routine to finish first, without holding the handle
    // lock, so that a Kill can still reach a thread that is being waited for.
    while (record->finished.load(std::memory_order_acquire) == 0)
        record->finished.wait(0, std::memory_order_acquire);
    std::lock_guard<std::mutex> hold(record->handleMutex);
    if (record->joined)
        return true;
    if (pthread_join(thread, nullptr) != 0)
        return false;
    record->joined = true;
    return true;
}

bool PlatformCancel(ThreadRecord* record)
{
    const pthread_t thread = record->threadId.load(std::memory_order_acquire);
    if (thread == 0)
        return false;
    std::lock_guard<std::mutex> hold(record->handleMutex);
    // A joined handle may already name another thread.
    if (record->joined)
        return false;
    return pthread_cancel(thread) == 0;
}

void PlatformRelease(ThreadRecord* record)
{
    const pthread_t thread = record->threadId.load(std::memory_order_acquire);
    if (thread == 0)
        return;
    std::lock_guard<std::mutex> hold(record->handleMutex);
    if (!record->joined)
        pthread_detach(thread);
}

bool InternalSetPriority(ThreadRecord*, Quorvane::Thread::EThreadPriority)
{
    return false;
}

bool InternalGetPriority(ThreadRecord*, Quorvane::Thread::EThreadPriority*)
{
    return false;
}

bool InternalSetAffinity(ThreadRecord*, const Quorvane::Thread::Affinity&)
{
    return false;
}

bool InternalGetAffinity(ThreadRecord*, Quorvane::Thread::Affinity*)
{
    return false;
}
} // namespace System_Thread
