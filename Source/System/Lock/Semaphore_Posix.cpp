// Counting semaphores, and the named-semaphore helpers that events share.

#include "Quorvane/Debug.h"
#include "Quorvane/Lock.h"
#include "Quorvane/String.h"
#include "Quorvane/Time.h"
#include "System/Lock/LockPriv.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace Quorvane::Lock
{
std::atomic<const char*> k_semaphoreName{"com.quorvane.sem-%08x"};
} // namespace Quorvane::Lock

namespace System_Lock
{
namespace
{
/// Tries to take one count without waiting.
bool TryWait(sem_t* handle)
{
    for (;;)
    {
        if (sem_trywait(handle) == 0)
            return true;
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err != EAGAIN)
            QVN_ASSERT(err == 0);
        return false;
    }
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// Skips at most three digits; false when there are more.
bool SkipShortNumber(const char*& p)
{
    int digits = 0;
    while (IsDigit(*p))
    {
        ++p;
        if (++digits > 3)
            return false;
    }
    return true;
}
} // namespace

timespec SliceDeadline(uint64 monotonicDeadline, uint64 now)
{
    const uint64 remaining = monotonicDeadline - now;
    const uint64 slice = remaining < k_waitSliceNs ? remaining : k_waitSliceNs;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const uint64 nanoseconds = static_cast<uint64>(deadline.tv_nsec) + slice;
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000ULL);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000ULL);
    return deadline;
}

bool IsValidNamePattern(const char* pattern)
{
    if (pattern == nullptr)
        return false;
    int conversions = 0;
    for (const char* p = pattern; *p != '\0'; ++p)
    {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr)
            ++p;
        if (!SkipShortNumber(p))
            return false;
        if (*p == '.')
        {
            ++p;
            if (!SkipShortNumber(p))
                return false;
        }
        if (*p == '\0' || std::strchr("diouxX", *p) == nullptr)
            return false;
        ++conversions;
    }
    return conversions == 1;
}

bool CreateNamedSemaphore(sem_t*& handle, uint32& id, const char* pattern)
{
    handle = nullptr;
    const bool patternUsable = IsValidNamePattern(pattern);
    QVN_ASSERT(patternUsable);
    if (!patternUsable)
        return false;

    // A taken name means another creator drew the same id: draw again. Other
    // refusals (no room, no permission) are retried a few times only, so that
    // a system without named semaphores does not hang the caller.
    constexpr int k_maxAttempts = 256;
    constexpr int k_maxRefusals = 8;
    int refusals = 0;
    int err = 0;
    for (int attempt = 0; attempt < k_maxAttempts && refusals < k_maxRefusals; ++attempt)
    {
        uint32 candidate = static_cast<uint32>(Quorvane::Time::Nanoseconds());
        if (attempt > 0 && candidate == id)
            candidate = id + 1;
        id = candidate;
        char name[1024];
        // The pattern comes from the caller at run time; IsValidNamePattern
        // has checked that it holds exactly one conversion, for the id.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        Quorvane::String::Format(name, sizeof name, pattern, candidate);
#pragma GCC diagnostic pop
        sem_t* opened = sem_open(name, O_CREAT | O_EXCL, 0600, 0u);
        if (opened != SEM_FAILED)
        {
            handle = opened;
            // The open handle keeps the semaphore alive; without its name it
            // vanishes with its last handle, even when the process dies.
            err = sem_unlink(name) == 0 ? 0 : errno;
            QVN_ASSERT(err == 0);
            return true;
        }
        err = errno;
        if (err != EEXIST)
            ++refusals;
    }
    QVN_ASSERT(err == 0);
    return false;
}

bool TimedWait(sem_t* handle, uint32 milliseconds)
{
    if (milliseconds == 0)
        return TryWait(handle);
    const uint64 deadline = Quorvane::Time::Nanoseconds() + static_cast<uint64>(milliseconds) * 1000000ULL;
    for (;;)
    {
        const uint64 now = Quorvane::Time::Nanoseconds();
        if (now >= deadline)
            return false;
        const timespec sliceEnd = SliceDeadline(deadline, now);
        if (sem_timedwait(handle, &sliceEnd) == 0)
            return true;
        const int err = errno;
        if (err == ETIMEDOUT || err == EINTR)
            continue;
        QVN_ASSERT(err == 0);
        return false;
    }
}

void WaitForever(sem_t* handle)
{
    for (;;)
    {
        if (sem_wait(handle) == 0)
            return;
        const int err = errno;
        if (err == EINTR)
            continue;
        QVN_ASSERT(err == 0);
        return;
    }
}

void Post(sem_t* handle)
{
    const int err = sem_post(handle) == 0 ? 0 : errno;
    QVN_ASSERT(err == 0);
}

void Close(sem_t*& handle)
{
    const int err = sem_close(handle) == 0 ? 0 : errno;
    QVN_ASSERT(err == 0);
    handle = nullptr;
}

bool CheckHandle(const sem_t* handle)
{
    QVN_ASSERT(handle != nullptr);
    return handle != nullptr;
}
} // namespace System_Lock

namespace Quorvane::Lock
{
bool SemaphoreCreate(Semaphore& semaphore)
{
    return System_Lock::CreateNamedSemaphore(semaphore.m_handle, semaphore.m_id, k_semaphoreName.load());
}

void SemaphoreSet(Semaphore& semaphore)
{
    if (System_Lock::CheckHandle(semaphore.m_handle))
        System_Lock::Post(semaphore.m_handle);
}

Semaphore* SemaphoreWait(uint32 milliseconds, Semaphore& semaphore)
{
    if (!System_Lock::CheckHandle(semaphore.m_handle))
        return nullptr;
    return System_Lock::TimedWait(semaphore.m_handle, milliseconds) ? &semaphore : nullptr;
}

void SemaphoreWaitForever(Semaphore& semaphore)
{
    if (System_Lock::CheckHandle(semaphore.m_handle))
        System_Lock::WaitForever(semaphore.m_handle);
}

void SemaphoreDestroy(Semaphore& semaphore)
{
    if (System_Lock::CheckHandle(semaphore.m_handle))
        System_Lock::Close(semaphore.m_handle);
}
} // namespace Quorvane::Lock
