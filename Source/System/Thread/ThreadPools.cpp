// Thread pools, the housekeeper and the watchdog.
//
// A pool worker hands tasks over through two auto-reset events: the worker
// sets its done event when it is ready for work, the pool waits for it and
// stores the task, and the start event lets the worker run it. Hand-overs
// happen under the pool's mutex, as does closing the pool, so a worker is
// never destroyed half-way through receiving a task.

#include "Quorvane/Debug.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Process.h"
#include "Quorvane/Sys/ThreadSafety.h"
#include "Quorvane/Thread.h"
#include "Quorvane/ThreadPool.h"
#include "Quorvane/Time.h"
#include "System/Thread/ThreadPriv.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <new>
#include <vector>

namespace System_Thread
{
using Quorvane::int32;
using Quorvane::int64;
using Quorvane::uint32;
namespace Thread = Quorvane::Thread;
namespace Lock = Quorvane::Lock;

/// One thread of a pool and the task it runs.
struct ThreadWorker
{
    ThreadWorker(Thread::ThreadPoolRecord* owner, const Thread::Affinity& defaultAffinity)
        : pool(owner), affinity(defaultAffinity)
    {
    }
    ~ThreadWorker();
    ThreadWorker(const ThreadWorker&) = delete;
    ThreadWorker& operator=(const ThreadWorker&) = delete;

    /// Starts the worker's thread; false when the system refuses.
    bool Init(int flags, int stackSize);
    /// The worker thread's function.
    static uint32 Executive(void* self);

    std::atomic<ThreadRecord*> physical{nullptr};
    Thread::ThreadPoolRecord* pool;
    Lock::REvent startEvent;
    Lock::REvent doneEvent;
    std::atomic<ThreadRecord*> logical{nullptr};
    std::atomic<Thread::ThreadFunction> taskFunction{nullptr};
    std::atomic<void*> taskParameter{nullptr};
    /// Set by the destructor: the next start without a task ends the worker,
    /// and a task still suspended is dropped.
    std::atomic<bool> closing{false};
    /// The pool's default affinity (written under the pool's mutex).
    Thread::Affinity affinity;
};
} // namespace System_Thread

namespace Quorvane::Thread
{
struct ThreadPoolRecord
{
    /// Workers made at creation (0 once the pool is closing).
    int32 m_WorkerCount = 0;
    /// False from the moment the pool starts closing: no worker is handed
    /// out any more. Kept apart from the count, so that a pool created
    /// without initial workers is open.
    bool m_Open = true;
    int32 m_MaxWorkers = 0;
    Lock::RMutex m_Mutex;
    /// Idle workers, used as a stack: the last one to go idle is reused first.
    std::vector<System_Thread::ThreadWorker*> m_IdleWorkers;
    /// Every worker the pool has made.
    std::vector<System_Thread::ThreadWorker*> m_AllWorkers;
    Affinity m_DefaultAffinity{};

    /// An idle worker, or a new one while the pool is below its maximum;
    /// null when the pool is closed or full.
    System_Thread::ThreadWorker* GetWorker(int flags, int stackSize);
    /// Puts a worker back on the idle list.
    void ReturnWorker(System_Thread::ThreadWorker* worker);
};
} // namespace Quorvane::Thread

namespace System_Thread
{
namespace
{
using Thread::ThreadPoolRecord;

// ---------------------------------------------------------------------------
// Hooks for the thread functions

ThreadRecord* HookLogical(ThreadWorker* worker)
{
    return worker->logical.load(std::memory_order_acquire);
}

ThreadRecord* HookPhysical(ThreadWorker* worker)
{
    return worker->physical.load(std::memory_order_acquire);
}

void HookSignalStart(ThreadWorker* worker)
{
    Lock::EventSet(worker->startEvent);
}

void HookWaitDone(ThreadWorker* worker)
{
    Lock::EventWaitForever(worker->doneEvent);
}

void HookSignalDone(ThreadWorker* worker)
{
    Lock::EventSet(worker->doneEvent);
}

bool HookHasTask(ThreadWorker* worker)
{
    return worker->taskFunction.load(std::memory_order_acquire) != nullptr;
}

// The worker ends a logical thread by storing -1 in its state and waking
// every waiter; the waiter's reference keeps the record alive meanwhile.
void HookWaitLogical(ThreadRecord* record)
{
    int32 state = record->state.load(std::memory_order_seq_cst);
    while (state >= 0)
    {
        record->state.wait(state, std::memory_order_seq_cst);
        state = record->state.load(std::memory_order_seq_cst);
    }
}

void HookCloseSystemPool()
{
    CloseSystemThreadPool();
}

const WorkerHooks k_PoolHooks = {
    HookLogical,    HookPhysical, HookSignalStart,     HookWaitDone,
    HookSignalDone, HookHasTask,  HookCloseSystemPool, HookWaitLogical,
};

void InstallHooks()
{
    SetWorkerHooks(&k_PoolHooks);
}

// ---------------------------------------------------------------------------
// The system pool

Quorvane::Lock::AnnotatedMutex s_SystemPoolMutex;
ThreadPoolRecord* s_SystemThreadPool QVN_GUARDED_BY(s_SystemPoolMutex) = nullptr;

ThreadWorker* WorkerOfThisThread()
{
    ThreadRecord* physical = Thread::CurrentPhysicalThread();
    return physical != nullptr ? physical->worker.load(std::memory_order_acquire) : nullptr;
}

// Hands function(parameter) to a worker of pool. The whole hand-over runs
// under the pool's mutex, so that ClosePool either finds the task stored or
// finds no worker handed out.
bool StartOnPool(ThreadPoolRecord* pool, Thread::ThreadFunction function, void* parameter,
                 ThreadRecord** record, int flags, int stackSize)
{
    const bool suspended = (flags & Thread::k_CreateSuspended) != 0;
    MutexHold hold(pool->m_Mutex);
    ThreadWorker* worker = pool->GetWorker(flags, stackSize);
    if (worker == nullptr)
        return false;
    // The worker sets its done event when it is ready for a task.
    Lock::EventWaitForever(worker->doneEvent);
    // One reference for the caller, one for the worker.
    ThreadRecord* logicalRecord = NewRecord(function, parameter, nullptr, suspended ? 0 : 1, 2);
    if (logicalRecord == nullptr)
    {
        Lock::EventSet(worker->doneEvent); // still ready
        pool->ReturnWorker(worker);
        return false;
    }
    logicalRecord->affinity = worker->affinity;
    logicalRecord->worker.store(worker, std::memory_order_release);
    worker->taskParameter.store(parameter, std::memory_order_relaxed);
    worker->taskFunction.store(function, std::memory_order_release);
    worker->logical.store(logicalRecord, std::memory_order_release);
    *record = logicalRecord;
    if (!suspended)
        Lock::EventSet(worker->startEvent);
    return true;
}
} // namespace

// ---------------------------------------------------------------------------
// Workers

bool ThreadWorker::Init(int /*flags*/, int stackSize)
{
    ThreadRecord* record = nullptr;
    // The flags of a pooled call concern its logical thread only: the
    // worker's own thread always starts at once.
    if (!Thread::Create(&ThreadWorker::Executive, this, &record, "Quorvane Thread Pool Worker", 0, stackSize))
        return false;
    record->affinity = affinity;
    physical.store(record, std::memory_order_release);
    return true;
}

uint32 ThreadWorker::Executive(void* self)
{
    ThreadWorker* worker = static_cast<ThreadWorker*>(self);
    // The thread's own record leads to the worker, so that CurrentThread in
    // a task answers the task's logical record.
    Thread::CurrentPhysicalThread()->worker.store(worker, std::memory_order_release);
    for (;;)
    {
        Lock::EventSet(worker->doneEvent); // ready for a task
        Thread::ThreadFunction function = nullptr;
        ThreadRecord* logicalRecord = nullptr;
        bool run = false;
        for (;;)
        {
            // A busy pool hands the next task over within moments: a short
            // look for it saves sleeping and being woken.
            if (!Lock::SpinToEnter([worker] { return Lock::EventWait(0, worker->startEvent) != nullptr; }))
                Lock::EventWaitForever(worker->startEvent);
            function = worker->taskFunction.load(std::memory_order_acquire);
            const bool closing = worker->closing.load(std::memory_order_acquire);
            if (function == nullptr)
            {
                if (closing)
                {
                    Lock::EventSet(worker->doneEvent);
                    return 0;
                }
                continue; // a start left over from a Resume that lost a race
            }
            logicalRecord = worker->logical.load(std::memory_order_acquire);
            int32 state = logicalRecord->state.load(std::memory_order_acquire);
            // A task still suspended when its pool closes is dropped, unless
            // a Resume gets there first.
            if (state == 0 && closing &&
                logicalRecord->state.compare_exchange_strong(state, -1, std::memory_order_acq_rel))
                break;
            if (state != 0)
            {
                run = true;
                break;
            }
            // Still suspended: the start was a leftover; wait for the Resume.
        }
        if (run)
        {
            logicalRecord->state.store(1, std::memory_order_release);
            const uint32 exitCode = function(worker->taskParameter.load(std::memory_order_relaxed));
            logicalRecord->exitCode.store(exitCode, std::memory_order_release);
        }
        worker->logical.store(nullptr, std::memory_order_release);
        worker->taskFunction.store(nullptr, std::memory_order_release);
        worker->taskParameter.store(nullptr, std::memory_order_relaxed);
        // Sequentially consistent: notify_all skips the wake-up when it sees
        // no waiter, so the store must not move past that look.
        logicalRecord->state.store(-1, std::memory_order_seq_cst);
        logicalRecord->state.notify_all();
        Thread::Close(logicalRecord);
        worker->pool->ReturnWorker(worker);
    }
}

ThreadWorker::~ThreadWorker()
{
    ThreadRecord* record = physical.load(std::memory_order_acquire);
    if (record == nullptr)
        return;
    closing.store(true, std::memory_order_release);
    // An idle worker wakes, finds no task and ends; a busy one first finishes
    // its task and comes back for this start.
    Lock::EventSet(startEvent);
    Lock::EventWaitForever(doneEvent);
    if (taskFunction.load(std::memory_order_acquire) != nullptr)
        Quorvane::Debug::Assert("taskFunction == NULL", __FILE__, __LINE__);
    Lock::EventSet(startEvent);
    // The record leads to this worker, so Thread::WaitForever would take the
    // pooled path: join the system thread directly (it waits for the
    // thread's end first).
    PlatformJoin(record);
    record->worker.store(nullptr, std::memory_order_release);
    Thread::Close(record);
}

} // namespace System_Thread

namespace Quorvane::Thread
{
System_Thread::ThreadWorker* ThreadPoolRecord::GetWorker(int flags, int stackSize)
{
    System_Thread::MutexHold hold(m_Mutex);
    if (!m_Open)
        return nullptr;
    if (!m_IdleWorkers.empty())
    {
        System_Thread::ThreadWorker* worker = m_IdleWorkers.back();
        m_IdleWorkers.pop_back();
        return worker;
    }
    if (m_MaxWorkers > 0 && static_cast<int32>(m_AllWorkers.size()) >= m_MaxWorkers)
        return nullptr;
    m_AllWorkers.reserve(m_AllWorkers.size() + 1);
    m_IdleWorkers.reserve(m_AllWorkers.size() + 1);
    auto* worker = new System_Thread::ThreadWorker(this, m_DefaultAffinity);
    if (!worker->Init(flags, stackSize))
    {
        delete worker;
        return nullptr;
    }
    m_AllWorkers.push_back(worker);
    return worker;
}

void ThreadPoolRecord::ReturnWorker(System_Thread::ThreadWorker* worker)
{
    System_Thread::MutexHold hold(m_Mutex);
    // Room for every worker is reserved when it is made.
    m_IdleWorkers.push_back(worker);
}

bool CreatePool(ThreadPoolRecord** pool, int32 initialWorkers, int32 maxWorkers, int64 idleTimeout,
                const Affinity& affinity)
{
    if (pool == nullptr)
        return false;
    *pool = nullptr;
    if (idleTimeout != 0 || initialWorkers < 0 || maxWorkers < 0)
        return false;
    System_Thread::EnsureThreadSystem();
    System_Thread::InstallHooks();
    auto* made = new ThreadPoolRecord;
    made->m_WorkerCount = initialWorkers;
    made->m_MaxWorkers = maxWorkers;
    made->m_DefaultAffinity = affinity;
    bool started = true;
    {
        System_Thread::MutexHold hold(made->m_Mutex);
        made->m_AllWorkers.reserve(static_cast<size_t>(initialWorkers));
        made->m_IdleWorkers.reserve(static_cast<size_t>(initialWorkers));
        for (int32 i = 0; started && i < initialWorkers; ++i)
        {
            auto* worker = new System_Thread::ThreadWorker(made, affinity);
            if (!worker->Init(0, 0))
            {
                delete worker;
                started = false;
                break;
            }
            made->m_AllWorkers.push_back(worker);
            made->m_IdleWorkers.push_back(worker);
        }
    }
    if (!started)
    {
        ClosePool(made);
        return false;
    }
    *pool = made;
    return true;
}

bool ClosePool(ThreadPoolRecord* pool)
{
    if (pool == nullptr)
        return true;
    System_Thread::ThreadWorker* self = System_Thread::WorkerOfThisThread();
    if (self != nullptr && self->pool == pool)
    {
        // The worker would wait for its own task to end.
        QVN_ASSERT(!"a pool cannot be closed from one of its own tasks");
        return false;
    }
    std::vector<System_Thread::ThreadWorker*> workers;
    {
        System_Thread::MutexHold hold(pool->m_Mutex);
        pool->m_IdleWorkers.clear();
        pool->m_Open = false;
        pool->m_WorkerCount = 0;
        workers.swap(pool->m_AllWorkers);
    }
    // Outside the mutex: a busy worker takes it to go idle before it ends.
    for (System_Thread::ThreadWorker* worker : workers)
        delete worker;
    {
        System_Thread::MutexHold hold(pool->m_Mutex);
        pool->m_IdleWorkers.clear();
    }
    delete pool;
    return true;
}

void SetPoolDefaultAffinity(ThreadPoolRecord* pool, const Affinity& affinity)
{
    if (pool == nullptr)
        return;
    System_Thread::MutexHold hold(pool->m_Mutex);
    pool->m_DefaultAffinity = affinity;
    for (System_Thread::ThreadWorker* worker : pool->m_IdleWorkers)
    {
        if (ThreadRecord* physical = worker->physical.load(std::memory_order_acquire))
            physical->affinity = affinity;
    }
    for (System_Thread::ThreadWorker* worker : pool->m_AllWorkers)
        worker->affinity = affinity;
}

bool CreateFromPool(ThreadPoolRecord* pool, ThreadFunction function, void* parameter, ThreadRecord** record,
                    int flags, int stackSize)
{
    if (record != nullptr)
        *record = nullptr;
    if (function == nullptr || record == nullptr)
        return false;
    System_Thread::EnsureThreadSystem();
    System_Thread::InstallHooks();
    if (pool != nullptr)
        return System_Thread::StartOnPool(pool, function, parameter, record, flags, stackSize);
    // The system pool is held for the hand-over, so that closing it cannot
    // free it under the caller; ClosePool itself runs outside this lock.
    Quorvane::Lock::CapabilityHold<std::mutex> hold(System_Thread::s_SystemPoolMutex);
    if (System_Thread::s_SystemThreadPool == nullptr &&
        !CreatePool(&System_Thread::s_SystemThreadPool, 1, 0, 0, Affinity{}))
        return false;
    return System_Thread::StartOnPool(System_Thread::s_SystemThreadPool, function, parameter, record, flags,
                                      stackSize);
}

bool CreateFromPool(ThreadPoolRecord* pool, ThreadFunction function, void* parameter, int flags,
                    int stackSize)
{
    ThreadRecord* record = nullptr;
    if (!CreateFromPool(pool, function, parameter, &record, flags, stackSize))
        return false;
    Close(record);
    return true;
}

bool CreateFromPool(ThreadFunction function, void* parameter, ThreadRecord** record, int flags, int stackSize)
{
    return CreateFromPool(nullptr, function, parameter, record, flags, stackSize);
}

bool CreateFromPool(ThreadFunction function, void* parameter, int flags, int stackSize)
{
    return CreateFromPool(nullptr, function, parameter, flags, stackSize);
}
} // namespace Quorvane::Thread

namespace System_Thread
{
bool CreateSystemThreadPool()
{
    Quorvane::Lock::CapabilityHold<std::mutex> hold(s_SystemPoolMutex);
    if (s_SystemThreadPool != nullptr)
        return true;
    return Thread::CreatePool(&s_SystemThreadPool, 1, 0, 0, Thread::Affinity{});
}

void CloseSystemThreadPool()
{
    ThreadPoolRecord* pool = nullptr;
    {
        Quorvane::Lock::CapabilityHold<std::mutex> hold(s_SystemPoolMutex);
        pool = s_SystemThreadPool;
        s_SystemThreadPool = nullptr;
    }
    Thread::ClosePool(pool);
}

int PoolWorkerCount(Thread::ThreadPoolRecord* pool)
{
    if (pool == nullptr)
        return 0;
    MutexHold hold(pool->m_Mutex);
    return static_cast<int>(pool->m_AllWorkers.size());
}

int PoolIdleCount(Thread::ThreadPoolRecord* pool)
{
    if (pool == nullptr)
        return 0;
    MutexHold hold(pool->m_Mutex);
    return static_cast<int>(pool->m_IdleWorkers.size());
}
} // namespace System_Thread

// ---------------------------------------------------------------------------
// Housekeeper

namespace System_Thread
{
/// One housekeeper item.
struct Periodic
{
    int64 due;
    void* parameter;
    Thread::HousekeeperFunction function;
};

namespace
{
/// The housekeeper's items and the recursive lock that guards them; held
/// while the housekeeper walks the list, so an item function may add items.
/// Made on first use and kept for the life of the process: the thread runs
/// until the process ends.
struct HousekeeperList
{
    HousekeeperList() { Lock::MutexCreate(mutex); }
    Lock::Mutex mutex;
    std::vector<Periodic> items;
};

std::mutex s_HousekeeperStartMutex;
std::atomic<HousekeeperList*> s_HousekeeperTasks{nullptr};
std::atomic<bool> s_HousekeeperActive{false};
std::atomic<bool> s_HousekeeperExited{false};

uint32 HousekeeperThread(void*)
{
    HousekeeperList* list = s_HousekeeperTasks.load(std::memory_order_acquire);
    while (s_HousekeeperActive.load(std::memory_order_acquire))
    {
        int64 now = 0;
        int64 earliest = 0;
        {
            MutexHold hold(list->mutex);
            // By index: an item function may append to the list.
            for (size_t i = 0; i < list->items.size(); ++i)
            {
                const Periodic item = list->items[i];
                if (item.due <= Quorvane::Time::GetTimestamp())
                {
                    const int64 next = item.function(item.parameter);
                    if (next != 0)
                        list->items[i].due = next;
                }
            }
            now = Quorvane::Time::GetTimestamp();
            for (const Periodic& item : list->items)
                if (item.due > now && (earliest == 0 || item.due < earliest))
                    earliest = item.due;
        }
        Quorvane::Process::Sleep(HousekeeperSleepMilliseconds(now, earliest));
    }
    s_HousekeeperExited.store(true, std::memory_order_release);
    return 0;
}

HousekeeperList* InitHousekeeper()
{
    std::lock_guard<std::mutex> hold(s_HousekeeperStartMutex);
    HousekeeperList* list = s_HousekeeperTasks.load(std::memory_order_acquire);
    if (list == nullptr)
    {
        list = new HousekeeperList;
        s_HousekeeperTasks.store(list, std::memory_order_release);
    }
    if (!s_HousekeeperActive.load(std::memory_order_acquire))
    {
        s_HousekeeperActive.store(true, std::memory_order_release);
        if (!Thread::Create(HousekeeperThread, nullptr, "Quorvane Housekeeper"))
        {
            // Items wait in the list; the next addition tries again.
            s_HousekeeperActive.store(false, std::memory_order_release);
            QVN_ASSERT(!"the housekeeper thread could not be started");
        }
    }
    return list;
}
} // namespace

uint32 HousekeeperSleepMilliseconds(int64 now, int64 earliestDue)
{
    constexpr int64 k_MaxSleep = 100;
    if (earliestDue <= now)
        return static_cast<uint32>(k_MaxSleep);
    const int64 difference = earliestDue - now;
    // Whole milliseconds, rounded up so that the item is due on waking.
    const int64 milliseconds = difference / 1000000 + (difference % 1000000 != 0 ? 1 : 0);
    return static_cast<uint32>(std::min(milliseconds, k_MaxSleep));
}

void AddHousekeeperItem(Thread::HousekeeperFunction function, void* parameter, int64 due)
{
    if (function == nullptr)
        return;
    HousekeeperList* list = InitHousekeeper();
    MutexHold hold(list->mutex);
    list->items.push_back(Periodic{due, parameter, function});
}

// ---------------------------------------------------------------------------
// Watchdog

namespace
{
std::mutex s_WatchdogStartMutex;
std::atomic<bool> s_WatchdogActive{false};
std::atomic<bool> s_WatchdogExited{false};
std::atomic<Thread::DeadlockCallback> s_DeadlockCallback{nullptr};

void CheckOne(ThreadRecord* record, void* context)
{
    CheckThreadDeadlock(record, *static_cast<const int64*>(context));
}

uint32 WatchdogThread(void*)
{
    while (s_WatchdogActive.load(std::memory_order_acquire))
    {
        int64 now = Quorvane::Time::GetTimestamp();
        Thread::EnumerateThreads(CheckOne, &now);
        Quorvane::Process::Sleep(250);
    }
    s_WatchdogExited.store(true, std::memory_order_release);
    return 0;
}
} // namespace

void StartWatchdog()
{
    std::lock_guard<std::mutex> hold(s_WatchdogStartMutex);
    if (s_WatchdogActive.load(std::memory_order_acquire))
        return;
    s_WatchdogActive.store(true, std::memory_order_release);
    if (!Thread::Create(WatchdogThread, nullptr, "Quorvane Watchdog"))
    {
        s_WatchdogActive.store(false, std::memory_order_release);
        QVN_ASSERT(!"the watchdog thread could not be started");
    }
}

void CheckThreadDeadlock(ThreadRecord* record, int64 now)
{
    if (record == nullptr)
        return;
    const int64 threshold = record->watchdogThreshold.load(std::memory_order_acquire);
    if (threshold <= 0)
        return;
    if (now - record->lastPing.load(std::memory_order_acquire) < threshold)
        return;
    if (Thread::DeadlockCallback callback = s_DeadlockCallback.load(std::memory_order_acquire))
        callback(record);
    else
        QVN_ASSERT(!"deadlocked!");
}
} // namespace System_Thread

namespace Quorvane::Thread
{
void AddHousekeeperItem(HousekeeperFunction function, void* parameter)
{
    System_Thread::AddHousekeeperItem(function, parameter, Time::GetTimestamp());
}

void PingThread(ThreadRecord* record)
{
    if (record == nullptr)
        record = CurrentThread();
    if (record != nullptr)
        record->lastPing.store(Time::GetTimestamp(), std::memory_order_release);
}

void SetWatchdogThreshold(ThreadRecord* record, int64 nanoseconds)
{
    if (record == nullptr)
        record = CurrentThread();
    if (record == nullptr)
        return;
    // A negative threshold would report the thread on every pass: not watched.
    if (nanoseconds <= 0)
    {
        record->watchdogThreshold.store(0, std::memory_order_release);
        return;
    }
    // The ping comes first, so the watchdog never sees the new threshold
    // beside an old ping time.
    PingThread(record);
    record->watchdogThreshold.store(nanoseconds, std::memory_order_release);
    System_Thread::StartWatchdog();
}

void SetWatchdogTriggeredCallback(DeadlockCallback callback)
{
    System_Thread::s_DeadlockCallback.store(callback, std::memory_order_release);
}
} // namespace Quorvane::Thread
