// Annotations for clang's thread-safety analysis (-Wthread-safety), and one
// annotated capability type over the lock vocabularies of the core: the
// recursive Lock::Mutex, std::mutex and std::recursive_mutex.
//
// Shared state names the lock that guards it with QVN_GUARDED_BY, and lock
// order is written with QVN_ACQUIRED_BEFORE / QVN_ACQUIRED_AFTER, so that a
// clang build checks what comments used to say. Other compilers see nothing.
#pragma once

#include "Quorvane/Lock.h"

#include <mutex>

#if defined(__clang__)
#define QVN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QVN_THREAD_ANNOTATION(x)
#endif

#define QVN_CAPABILITY(x) QVN_THREAD_ANNOTATION(capability(x))
#define QVN_SCOPED_CAPABILITY QVN_THREAD_ANNOTATION(scoped_lockable)
#define QVN_GUARDED_BY(x) QVN_THREAD_ANNOTATION(guarded_by(x))
#define QVN_PT_GUARDED_BY(x) QVN_THREAD_ANNOTATION(pt_guarded_by(x))
#define QVN_ACQUIRED_BEFORE(...) QVN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QVN_ACQUIRED_AFTER(...) QVN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QVN_REQUIRES(...) QVN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QVN_ACQUIRE(...) QVN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QVN_RELEASE(...) QVN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QVN_TRY_ACQUIRE(...) QVN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QVN_ASSERT_CAPABILITY(x) QVN_THREAD_ANNOTATION(assert_capability(x))
#define QVN_EXCLUDES(...) QVN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QVN_NO_THREAD_SAFETY_ANALYSIS QVN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Quorvane::Lock
{
/// How each lock vocabulary is entered and left.
template <class M> struct LockTraits
{
    static void Enter(M& m)
    {
        if (!SpinToEnter([&m] { return m.try_lock(); }))
            m.lock();
    }
    static void Leave(M& m) { m.unlock(); }
};

template <> struct LockTraits<Mutex>
{
    static void Enter(Mutex& m) { MutexEnter(m); }
    static void Leave(Mutex& m) { MutexLeave(m); }
};

template <> struct LockTraits<RMutex>
{
    static void Enter(RMutex& m) { MutexEnter(m.Get()); }
    static void Leave(RMutex& m) { MutexLeave(m.Get()); }
};

/// A lock the analysis can follow. M is std::mutex, std::recursive_mutex,
/// Lock::RMutex or Lock::Mutex (which its owner creates before use, as always).
/// Also a BasicLockable, so std::condition_variable_any can wait on it.
template <class M> class QVN_CAPABILITY("mutex") Capability
{
public:
    Capability() = default;
    Capability(const Capability&) = delete;
    Capability& operator=(const Capability&) = delete;

    void lock() QVN_ACQUIRE() { LockTraits<M>::Enter(m_lock); }
    void unlock() QVN_RELEASE() { LockTraits<M>::Leave(m_lock); }

    /// States that the calling thread holds the lock, where a caller's
    /// contract says so and no holder in sight shows it. Checks nothing at
    /// run time.
    void AssertHeld() const QVN_ASSERT_CAPABILITY(this) {}

    /// The lock itself, for calls that take the plain type.
    M& Native() { return m_lock; }

private:
    M m_lock{};
};

/// Holds a Capability for the scope it lives in. Unlock gives it up for a
/// while (a wait that another thread must be able to end), Lock takes it
/// again; the scope's end releases it only when held.
template <class M> class QVN_SCOPED_CAPABILITY CapabilityHold
{
public:
    explicit CapabilityHold(Capability<M>& lock) QVN_ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
    ~CapabilityHold() QVN_RELEASE()
    {
        if (m_held)
            m_lock.unlock();
    }
    CapabilityHold(const CapabilityHold&) = delete;
    CapabilityHold& operator=(const CapabilityHold&) = delete;

    void Unlock() QVN_RELEASE()
    {
        m_lock.unlock();
        m_held = false;
    }
    void Lock() QVN_ACQUIRE()
    {
        m_lock.lock();
        m_held = true;
    }

private:
    Capability<M>& m_lock;
    bool m_held = true;
};

using AnnotatedMutex = Capability<std::mutex>;
using AnnotatedRecursiveMutex = Capability<std::recursive_mutex>;
} // namespace Quorvane::Lock
