// Synchronisation primitives of the core: a recursive mutex, an auto-reset
// event and a counting semaphore (both on named POSIX semaphores), run-once
// initialisation, lazily constructed objects and 32-bit atomic operations.
//
// Every operation may be called from any thread. Failures other than
// time-outs go to the assertion handler (Quorvane/Debug.h); when the handler
// returns, the operation returns as if it had worked (waits on an event or
// semaphore that could not be created return at once, the timed ones with
// null). A timed wait that runs out returns null and leaves the object as it
// was. Time-outs are measured with the monotonic clock, so changes of the
// calendar clock neither end them early nor stretch them.
#pragma once

#include "Quorvane/Types.h"

#include <atomic>
#include <new>
#include <pthread.h>
#include <semaphore.h>

namespace Quorvane::Lock
{
// ---------------------------------------------------------------------------
// Mutex

/// A recursive mutex: the thread that holds it may enter it again, and each
/// enter needs its own leave. Unusable until MutexCreate.
struct Mutex
{
    pthread_mutex_t m_mutex;
};

/// Calls tryEnter (a non-blocking attempt to take a lock) a few times with
/// growing pauses between, a few microseconds in all; true as soon as one
/// attempt succeeds. Most holds are short, and a lock found free this way
/// costs far less than sleeping in the kernel and being woken; it also keeps
/// threads that take a lock in turn from queueing behind each other's
/// wake-ups. A caller that gets false waits for the lock as usual.
template <class TryEnter> bool SpinToEnter(TryEnter tryEnter)
{
    constexpr uint32 k_longestPauseRun = 256;
    for (uint32 pauses = 1; pauses <= k_longestPauseRun; pauses *= 2)
    {
        if (tryEnter())
            return true;
        for (uint32 p = 0; p < pauses; ++p)
        {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
    }
    return false;
}

/// Initialises the mutex (recursive).
void MutexCreate(Mutex& mutex);
/// Enters the mutex, waiting as long as it takes (after a brief spin).
void MutexEnter(Mutex& mutex);
/// Enters the mutex, waiting at most the given milliseconds (0: one try).
/// Returns the mutex, or null when the time ran out.
Mutex* MutexEnter(uint32 milliseconds, Mutex& mutex);
/// Leaves the mutex once.
void MutexLeave(Mutex& mutex);
/// Releases the mutex; it must not be held.
void MutexDestroy(Mutex& mutex);

/// A Mutex that is created with the object and destroyed with it.
class RMutex
{
public:
    RMutex() { MutexCreate(m_mutex); }
    ~RMutex() { MutexDestroy(m_mutex); }
    RMutex(const RMutex&) = delete;
    RMutex& operator=(const RMutex&) = delete;

    Mutex& Get() { return m_mutex; }
    operator Mutex&() { return m_mutex; }

private:
    Mutex m_mutex;
};

/// Holds a Mutex for the scope it lives in.
class MutexHold
{
public:
    explicit MutexHold(Mutex& mutex) : m_mutex(mutex) { MutexEnter(m_mutex); }
    ~MutexHold() { MutexLeave(m_mutex); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    Mutex& m_mutex;
};

// ---------------------------------------------------------------------------
// Events and semaphores

/// Name patterns of new events and semaphores; the one placeholder takes the
/// object's 32-bit id. Process-wide settings, "com.quorvane.event-%08x" and
/// "com.quorvane.sem-%08x" unless changed.
extern std::atomic<const char*> k_eventName;
extern std::atomic<const char*> k_semaphoreName;

/// An auto-reset event: a set wakes one wait, and sets that come before any
/// wait merge into one pending signal. Lives on a named POSIX semaphore whose
/// name stays until EventDestroy, so that another process can open it with
/// EventGet; a name left behind by a process that died is removed when the
/// same name is created again. Unusable until EventCreate (or EventGet).
struct Event
{
    sem_t* m_handle;
    uint32 m_id;
};

/// A counting semaphore: each set adds one, each wait takes one. The count
/// starts at 0. Same representation as Event.
struct Semaphore
{
    sem_t* m_handle;
    uint32 m_id;
};

/// Creates the event with a fresh id (the low 32 bits of the nanosecond
/// clock) and a name formed from the pattern, which must hold exactly one
/// integer conversion such as "%08x". Ids whose name is taken by a live
/// creator are replaced by new ones. Returns false (after an assertion) for an unusable pattern or
/// when the system refuses to make the semaphore.
bool EventCreate(Event& event, const char* namePattern);
/// EventCreate with k_eventName.
bool EventCreate(Event& event);
/// Opens a named semaphore that another creator made, by its full name,
/// without creating it. Only the handle is set. False when there is none.
bool EventGet(Event& event, const char* name);
/// Signals the event: wakes one waiter, or lets the next wait pass at once.
/// At most one signal is pending, also when several threads set together.
void EventSet(Event& event);
/// Waits at most the given milliseconds for a signal and consumes it
/// (0: one try). Returns the event, or null when the time ran out.
Event* EventWait(uint32 milliseconds, Event& event);
/// Waits for a signal as long as it takes and consumes it.
void EventWaitForever(Event& event);
/// Closes the event; the creator's destroy also removes its name (an event
/// opened by name in the creating process keeps the name until both are
/// destroyed).
void EventDestroy(Event& event);

/// An Event that is created (with k_eventName) with the object and destroyed
/// with it.
class REvent
{
public:
    REvent() { EventCreate(m_event); }
    ~REvent() { EventDestroy(m_event); }
    REvent(const REvent&) = delete;
    REvent& operator=(const REvent&) = delete;

    Event& Get() { return m_event; }
    operator Event&() { return m_event; }

private:
    Event m_event;
};

/// Creates the semaphore as EventCreate does, with k_semaphoreName.
bool SemaphoreCreate(Semaphore& semaphore);
/// Adds one to the count.
void SemaphoreSet(Semaphore& semaphore);
/// Takes one from the count, waiting at most the given milliseconds for it to
/// be above 0 (0: one try). Returns the semaphore, or null when the time ran out.
Semaphore* SemaphoreWait(uint32 milliseconds, Semaphore& semaphore);
/// Takes one from the count, waiting as long as it takes.
void SemaphoreWaitForever(Semaphore& semaphore);
/// Closes the semaphore and removes its name.
void SemaphoreDestroy(Semaphore& semaphore);

// ---------------------------------------------------------------------------
// Run once

/// The state of one run-once site. Zero-initialised it is ready, so it can be
/// a static object used before any constructor runs.
struct DoOnceData
{
    uint8 m_done;
    uint32 m_count;
};

using DoOnceFunction = void (*)(void* param);

/// Calls function(param) exactly once per DoOnceData. No caller returns
/// before that call has finished; callers that come while it runs wait.
void DoOnce(DoOnceData& data, DoOnceFunction function, void* param);

/// Storage for one T that is constructed on first access, through DoOnce.
/// Not destroyed by its own destructor: a static ConstructOnce stays usable
/// while other static objects shut down; Destroy ends the T explicitly.
template <class T> class ConstructOnce
{
public:
    constexpr ConstructOnce() = default;
    ConstructOnce(const ConstructOnce&) = delete;
    ConstructOnce& operator=(const ConstructOnce&) = delete;

    /// The object, constructed first when needed.
    T* Get()
    {
        DoOnce(m_once, &ConstructOnce::Construct, this);
        return Object();
    }
    T* operator->() { return Get(); }
    T& operator*() { return *Get(); }

    /// Destroys the object when it was constructed; the next access
    /// constructs a fresh one. No other thread may use the object meanwhile.
    void Destroy()
    {
        std::atomic_ref<uint8> done(m_once.m_done);
        if (done.load(std::memory_order_acquire) == 0)
            return;
        Object()->~T();
        std::atomic_ref<uint32>(m_once.m_count).store(0, std::memory_order_relaxed);
        done.store(0, std::memory_order_release);
    }

private:
    static void Construct(void* self) { ::new (static_cast<ConstructOnce*>(self)->m_storage) T(); }
    T* Object() { return std::launder(reinterpret_cast<T*>(m_storage)); }

    DoOnceData m_once{};
    alignas(T) unsigned char m_storage[sizeof(T)]{};
};

// ---------------------------------------------------------------------------
// Atomics (sequentially consistent)

namespace Atomic
{
/// Stores newValue when *address holds oldValue; true when it did.
bool CompareAndSwap(int32 oldValue, int32 newValue, volatile int32* address);
/// Adds 1 and returns the new value (wrapping at the ends of the range).
int32 Increment(volatile int32* address);
/// Subtracts 1 and returns the new value (wrapping at the ends of the range).
int32 Decrement(volatile int32* address);
} // namespace Atomic
} // namespace Quorvane::Lock

namespace System_Lock
{
/// Enters the mutex when that needs no wait; null when another thread holds it.
Quorvane::Lock::Mutex* MutexTryEnter(Quorvane::Lock::Mutex& mutex);
} // namespace System_Lock
