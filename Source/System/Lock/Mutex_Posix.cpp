// The recursive mutex on POSIX mutexes.

#include "Quorvane/Debug.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Time.h"
#include "System/Lock/LockPriv.h"

#include <cerrno>

namespace System_Lock
{
/// The attribute every Mutex is made with: recursive. Set up once.
pthread_mutexattr_t s_mutexattr;
// Zero-initialised, so DoOnce finds its count and done flag at 0 on the first MutexCreate.
Quorvane::Lock::DoOnceData s_initMutexAttrOnce{};

void InitAttr(void*)
{
    int result = pthread_mutexattr_init(&s_mutexattr);
    QVN_ASSERT(result == 0);
    result = pthread_mutexattr_settype(&s_mutexattr, PTHREAD_MUTEX_RECURSIVE);
    QVN_ASSERT(result == 0);
}

Quorvane::Lock::Mutex* MutexTryEnter(Quorvane::Lock::Mutex& mutex)
{
    const int result = pthread_mutex_trylock(&mutex.m_mutex);
    if (result == 0)
        return &mutex;
    // EBUSY means another thread holds the mutex; the owner's own try succeeds, as the mutex is
    // recursive.
    QVN_ASSERT(result == 0 || result == EBUSY);
    return nullptr;
}
} // namespace System_Lock

namespace Quorvane::Lock
{
void MutexCreate(Mutex& mutex)
{
    // Concurrent first creators wait here until the attribute is ready to use.
    DoOnce(System_Lock::s_initMutexAttrOnce, System_Lock::InitAttr, nullptr);
    const int result = pthread_mutex_init(&mutex.m_mutex, &System_Lock::s_mutexattr);
    QVN_ASSERT(result == 0);
}

void MutexEnter(Mutex& mutex)
{
    // A true result means the mutex is already held; locking again below would demand a second
    // leave.
    if (SpinToEnter([&mutex] { return System_Lock::MutexTryEnter(mutex) != nullptr; }))
        return;
    const int result = pthread_mutex_lock(&mutex.m_mutex);
    QVN_ASSERT(result == 0);
}

Mutex* MutexEnter(uint32 milliseconds, Mutex& mutex)
{
    // Zero needs its own path: the loop would find the deadline reached and give up without
    // trying.
    if (milliseconds == 0)
        return System_Lock::MutexTryEnter(mutex);
    // Widened before multiplying, since 5000 ms is already 5,000,000,000 ns, beyond 32 bits.
    const uint64 deadline = Time::Nanoseconds() + static_cast<uint64>(milliseconds) * 1000000ULL;
    for (;;)
    {
        // Checking before SliceDeadline keeps its unsigned subtraction from wrapping. A 250 ms
        // wait runs in slices of about 100, 100 and 50 ms.
        const uint64 now = Time::Nanoseconds();
        if (now >= deadline)
            return nullptr;
        const timespec sliceEnd = System_Lock::SliceDeadline(deadline, now);
        const int result = pthread_mutex_timedlock(&mutex.m_mutex, &sliceEnd);
        if (result == 0)
            return &mutex;
        if (result == ETIMEDOUT)
            continue;
        QVN_ASSERT(result == 0 || result == ETIMEDOUT);
        return nullptr;
    }
}

// Each successful enter, nested ones included, needs its own leave from the owning thread.
void MutexLeave(Mutex& mutex)
{
    const int result = pthread_mutex_unlock(&mutex.m_mutex);
    QVN_ASSERT(result == 0);
}

void MutexDestroy(Mutex& mutex)
{
    const int result = pthread_mutex_destroy(&mutex.m_mutex);
    QVN_ASSERT(result == 0);
}
} // namespace Quorvane::Lock
