// Counting semaphores, and the named-semaphore helpers that events share.

#include "Quorvane/Debug.h"
#include "Quorvane/Lock.h"
#include "Quorvane/String.h"
#include "Quorvane/Time.h"
#include "System/Lock/LockPriv.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What a creator keeps of each semaphore it made: the name, removed again by
// its destroy, and an open descriptor of the semaphore's file in the
// system's shared-memory folder with a shared lock on it. The lock is what
// tells a live creator from a dead one: the system drops it when the
// process ends, so a name whose file nobody holds locked is a leftover.
struct Named
{
    std::string name;
    int lockFd = -1;
    /// Handles of it in this process beyond the creator's: the system hands
    /// an open by name in the creating process the same handle.
    int extraOpens = 0;
};

std::mutex s_namedMutex;
std::map<const sem_t*, Named>* s_named = nullptr;

std::atomic<uint32 (*)()> s_idSource{nullptr};

uint32 NextId()
{
    if (auto source = s_idSource.load(std::memory_order_acquire))
        return source();
    return static_cast<uint32>(Quorvane::Time::Nanoseconds());
}

// The file the system keeps a named semaphore in.
std::string SemaphoreFile(const char* name)
{
    while (*name == '/')
        ++name;
    return std::string("/dev/shm/sem.") + name;
}

bool SameFile(int fd, const std::string& path)
{
    struct stat held
    {
    };
    struct stat named
    {
    };
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Takes the creator's lock on a semaphore just made; -1 when its file
// cannot be locked (then the name is kept without one) or, with lost set,
// when a clean-up took the name away in between.
int HoldName(const char* name, bool& lost)
{
    lost = false;
    const std::string path = SemaphoreFile(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    while (::flock(fd, LOCK_SH) != 0)
    {
        if (errno != EINTR)
        {
            ::close(fd);
            return -1;
        }
    }
    if (!SameFile(fd, path))
    {
        lost = true;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes the name when it was left behind by a creator that is gone; true
// when it did, so the caller may create the same name again.
bool RemoveLeftoverName(const char* name)
{
    const std::string path = SemaphoreFile(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool removed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && SameFile(fd, path))
        removed = sem_unlink(name) == 0;
    ::close(fd);
    return removed;
}

void Remember(const sem_t* handle, const char* name, int lockFd)
{
    std::lock_guard<std::mutex> hold(s_namedMutex);
    if (s_named == nullptr)
        s_named = new std::map<const sem_t*, Named>;
    Named& named = (*s_named)[handle];
    if (named.lockFd >= 0)
        ::close(named.lockFd);
    named.name = name;
    named.lockFd = lockFd;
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

namespace
{
/// The C library keeps its open named semaphores in one table, guarded by a
/// lock of its own that the thread sanitizer cannot see; taking ours around
/// every open and close shows it the order the library keeps anyway.
std::mutex& MappingsMutex()
{
    static auto* const s_mutex = new std::mutex;
    return *s_mutex;
}
} // namespace

bool CreateNamedSemaphore(sem_t*& handle, uint32& id, const char* pattern)
{
    handle = nullptr;
    const bool patternUsable = IsValidNamePattern(pattern);
    QVN_ASSERT(patternUsable);
    if (!patternUsable)
        return false;

    // A taken name means another creator drew the same id: draw again, unless
    // the creator is gone, whose name is removed and made anew. Other
    // refusals (no room, no permission) are retried a few times only, so that
    // a system without named semaphores does not hang the caller.
    constexpr int k_maxAttempts = 256;
    constexpr int k_maxRefusals = 8;
    int refusals = 0;
    int err = 0;
    bool reuse = false;
    for (int attempt = 0; attempt < k_maxAttempts && refusals < k_maxRefusals; ++attempt)
    {
        if (!reuse)
        {
            uint32 candidate = NextId();
            if (attempt > 0 && candidate == id)
                candidate = id + 1;
            id = candidate;
        }
        reuse = false;
        char name[1024];
        // The pattern comes from the caller at run time; IsValidNamePattern
        // has checked that it holds exactly one conversion, for the id.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        Quorvane::String::Format(name, sizeof name, pattern, id);
#pragma GCC diagnostic pop
        sem_t* opened = SEM_FAILED;
        {
            std::lock_guard<std::mutex> hold(MappingsMutex());
            opened = sem_open(name, O_CREAT | O_EXCL, 0600, 0u);
        }
        if (opened != SEM_FAILED)
        {
            bool lost = false;
            const int lockFd = HoldName(name, lost);
            if (lost)
            {
                // Taken for a leftover before the lock was on: start over.
                std::lock_guard<std::mutex> hold(MappingsMutex());
                sem_close(opened);
                continue;
            }
            handle = opened;
            // The name lives until the destroy, so that other processes can
            // open the semaphore by it.
            Remember(opened, name, lockFd);
            return true;
        }
        err = errno;
        if (err == EEXIST)
            reuse = RemoveLeftoverName(name);
        else
            ++refusals;
    }
    QVN_ASSERT(err == 0);
    return false;
}

void DestroyNamed(sem_t*& handle)
{
    Named named;
    bool found = false;
    {
        std::lock_guard<std::mutex> hold(s_namedMutex);
        if (s_named != nullptr)
        {
            const auto it = s_named->find(handle);
            if (it != s_named->end() && it->second.extraOpens > 0)
                --it->second.extraOpens;
            else if (it != s_named->end())
            {
                named = it->second;
                s_named->erase(it);
                found = true;
            }
        }
    }
    if (found)
    {
        const int err = sem_unlink(named.name.c_str()) == 0 ? 0 : errno;
        QVN_ASSERT(err == 0);
        if (named.lockFd >= 0)
            ::close(named.lockFd);
    }
    Close(handle);
}

void NoteOpenedByName(const sem_t* handle)
{
    std::lock_guard<std::mutex> hold(s_namedMutex);
    if (s_named == nullptr)
        return;
    const auto it = s_named->find(handle);
    if (it != s_named->end())
        ++it->second.extraOpens;
}

void SetIdSourceForTesting(uint32 (*source)())
{
    s_idSource.store(source, std::memory_order_release);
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
    int err = 0;
    {
        std::lock_guard<std::mutex> hold(MappingsMutex());
        err = sem_close(handle) == 0 ? 0 : errno;
    }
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
        System_Lock::DestroyNamed(semaphore.m_handle);
}
} // namespace Quorvane::Lock
