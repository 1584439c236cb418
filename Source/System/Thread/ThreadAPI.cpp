// Thread records, the thread registry and the thread functions that do not
// depend on the system's thread interface.

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"
#include "Quorvane/String.h"
#include "Quorvane/Sys/Allocator_STL.h"
#include "Quorvane/Sys/ThreadSafety.h"
#include "Quorvane/Thread.h"
#include "Quorvane/Using.h"
#include "System/Debug/Leak.h"
#include "System/Thread/ThreadPriv.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <vector>

namespace System_Thread
{
using Quorvane::int32;
namespace Thread = Quorvane::Thread;

namespace
{
using Registry =
    std::set<ThreadRecord*, std::less<ThreadRecord*>, Quorvane::Memory::AllocSTL_raw<ThreadRecord*>>;
using Snapshot = std::vector<ThreadRecord*, Quorvane::Memory::AllocSTL_raw<ThreadRecord*>>;

// Process-lifetime state: none of it has a destructor, so exit-time code can
// use it after every static object may have gone.
std::once_flag s_initOnce;
// Set last in StartThreadSystem with release order, so a thread that reads true with acquire also
// sees the mutexes, both slots and the main record ready.
std::atomic<bool> s_initialized{false};
Quorvane::Lock::Capability<Quorvane::Lock::Mutex> s_mutex;
Quorvane::Lock::Capability<Quorvane::Lock::Mutex> s_registryMutex;
using RegistryHold = Quorvane::Lock::CapabilityHold<Quorvane::Lock::Mutex>;
Thread::TLSSlot s_threadRecordTLS;
Thread::TLSSlot s_stackTraceEntryPointTLS;
// Holds the main record's one initial reference until ShutdownThreadSystem swaps in null and drops
// it.
std::atomic<ThreadRecord*> s_mainThread{nullptr};
// Null whenever no record is registered: RegistryInsert makes the set for the first record and
// RegistryRemove destroys it with the last.
Registry* s_ThreadRegistry QVN_GUARDED_BY(s_registryMutex) QVN_PT_GUARDED_BY(s_registryMutex) = nullptr;
std::atomic<int> s_DefaultStackSize{0};
// Null until a pool call installs the table. Only a pointer is kept, so the table must outlive
// every later use of the hooks.
std::atomic<const WorkerHooks*> s_workerHooks{nullptr};

// For callers that hold a non-null worker: CreatePool installs the hooks before it makes workers,
// so null here means a broken invariant. Code that may run without any pool reads s_workerHooks
// itself.
const WorkerHooks* Hooks()
{
    const WorkerHooks* hooks = s_workerHooks.load(std::memory_order_acquire);
    QVN_ASSERTM(hooks != nullptr, "a pooled thread record without the pool's hooks");
    return hooks;
}

// The set holds plain pointers and no references, so a record must leave it before its memory is
// freed.
void RegistryInsert(ThreadRecord* record)
{
    RegistryHold hold(s_registryMutex);
    if (s_ThreadRegistry == nullptr)
    {
        void* block = Quorvane::Memory::RawAlloc(sizeof(Registry));
        if (block == nullptr)
            System_Memory::OutOfMemory(__FILE__, __LINE__);
        s_ThreadRegistry = ::new (block) Registry;
    }
    s_ThreadRegistry->insert(record);
}

void RegistryRemove(ThreadRecord* record)
{
    RegistryHold hold(s_registryMutex);
    // Removing a record twice is allowed. At shutdown main is removed explicitly and again by
    // FreeRecord. If it was the last record, the second call finds no registry and stops here;
    // otherwise the erase finds nothing.
    if (s_ThreadRegistry == nullptr)
        return;
    s_ThreadRegistry->erase(record);
    if (s_ThreadRegistry->empty())
    {
        s_ThreadRegistry->~Registry();
        Quorvane::Memory::RawFree(s_ThreadRegistry);
        s_ThreadRegistry = nullptr;
    }
}

// Runs once the count is zero. The record leaves the registry before its memory goes, so
// EnumerateThreads, which reads records under the registry mutex, cannot meet a freed one. The
// name lies in the same block and is freed with it.
void FreeRecord(ThreadRecord* record)
{
    PlatformRelease(record);
    RegistryRemove(record);
    record->~ThreadRecord();
    Quorvane::Memory::RawFree(record);
}

// Takes a reference unless the count has already reached zero (the record is
// then being freed by whoever dropped the last one).
bool AddReferenceIfLive(ThreadRecord* record)
{
    int32 count = record->references.load(std::memory_order_relaxed);
    while (count > 0)
    {
        // On failure the exchange writes the value it found into count, so the loop tests the
        // fresh value: a count of 2 becomes 3, while one that dropped to 0 meanwhile ends the loop
        // with false.
        if (record->references.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

// Holds the two module uses when no static initialiser started the thread
// system: the same registrations, ended by an exit handler.
void StopLazyUses()
{
    // Ended in the reverse of the order they were started, since ThreadLocalStorage is declared to
    // depend on Thread.
    Quorvane::Using::StopUsing("Quorvane::ThreadLocalStorage");
    Quorvane::Using::StopUsing("Quorvane::Thread");
}

void RegisterModulesLazily()
{
    Quorvane::Using::StartUsing("Quorvane::Thread");
    Quorvane::Using::Register("Quorvane::Thread", ShutdownThreadSystem);
    Quorvane::Using::DependsOn("Quorvane::Thread", "Quorvane::Memory");
    Quorvane::Using::DependsOn("Quorvane::ThreadLocalStorage", "Quorvane::Thread");
    Quorvane::Using::StartUsing("Quorvane::ThreadLocalStorage");
    Quorvane::Using::Register("Quorvane::ThreadLocalStorage", RunExternalTLSDestructors);
    std::atexit(StopLazyUses);
}

// The order matters. Allocating a slot locks s_mutex and NewRecord locks s_registryMutex, so both
// mutexes come first. SetRecordOfThisThread silently does nothing without its slot, so the slots
// precede the record.
void StartThreadSystem(bool lazily)
{
    Quorvane::Lock::MutexCreate(s_mutex.Native());
    Quorvane::Lock::MutexCreate(s_registryMutex.Native());
    // The unstarted variant is needed here: AllocateTLSSlot calls EnsureThreadSystem, which would
    // enter call_once again from inside its own function and hang.
    AllocateSlotUnstarted(s_threadRecordTLS, nullptr);
    AllocateSlotUnstarted(s_stackTraceEntryPointTLS, nullptr);
    // The thread that runs this start-up is taken as the main thread. Its record begins as running
    // (state 1) with one reference, owned by s_mainThread.
    ThreadRecord* main = NewRecord(nullptr, nullptr, "", 1, 1);
    QVN_ASSERTM(main != nullptr, "no memory for the main thread's record");
    s_mainThread.store(main, std::memory_order_release);
    SetRecordOfThisThread(main);
    s_initialized.store(true, std::memory_order_release);
    // Done after the flag is set, so that a call back into EnsureThreadSystem from here returns at
    // once and does not re-enter call_once.
    if (lazily)
        RegisterModulesLazily();
}
} // namespace

Quorvane::Lock::Capability<Quorvane::Lock::Mutex>& SlotMutex()
{
    return s_mutex;
}

Quorvane::Lock::Mutex& RegistryMutex()
{
    return s_registryMutex.Native();
}

Thread::TLSSlot& RecordSlot()
{
    return s_threadRecordTLS;
}

// Only asks and never starts the system, which lets RunTLSDestructors return early when there is
// nothing to clean up.
bool ThreadSystemStarted()
{
    return s_initialized.load(std::memory_order_acquire);
}

// Shares its once flag with EnsureThreadSystem, so whichever of the two runs first decides whether
// the modules are registered lazily.
void InitThreadSystem()
{
    std::call_once(s_initOnce, StartThreadSystem, false);
}

// The flag gives a cheap path for the usual case. Threads that race for the first start block in
// call_once until the winner has finished.
void EnsureThreadSystem()
{
    if (!s_initialized.load(std::memory_order_acquire))
        std::call_once(s_initOnce, StartThreadSystem, true);
}

void ShutdownThreadSystem()
{
    // The exchange lets one caller alone take the main record; a repeated shutdown finds null and
    // skips to the pool.
    ThreadRecord* main = s_mainThread.exchange(nullptr, std::memory_order_acq_rel);
    if (main != nullptr)
    {
        // A thread can clear only its own thread-local value. Without this, CurrentPhysicalThread
        // could return the record after the Close below has freed it.
        if (RecordOfThisThread() == main)
            SetRecordOfThisThread(nullptr);
        // Taken out before Close, so main is no longer enumerated even if someone else still holds
        // a reference to it.
        RegistryRemove(main);
        Thread::Close(main);
        // The pointer's type selects the ThreadRecord overload of ShutdownImpl, which ignores the
        // value.
        ThreadRecord* none = nullptr;
        Quorvane::Debug::Leak::ShutdownImpl(&none);
    }
    // Read directly because a process that never used a pool has no hooks, and Hooks() would
    // assert.
    const WorkerHooks* hooks = s_workerHooks.load(std::memory_order_acquire);
    if (hooks != nullptr && hooks->closeSystemPool != nullptr)
        hooks->closeSystemPool();
}

// Makes a registered record, or returns null with nothing registered when memory runs out. State
// is 0 for suspended, 1 for running and -1 for ended. The caller says how many references exist
// from the start.
ThreadRecord* NewRecord(Thread::ThreadFunction function, void* parameter, const char* name, int32 state,
                        int32 references)
{
    if (name == nullptr)
        name = "";
    const unsigned long nameLength = Quorvane::String::Length(name);
    // Record and name share one block. For the name "abc" the length is 3, so 4 bytes follow the
    // record: three letters and the terminator.
    void* block = Quorvane::Memory::RawAlloc(sizeof(ThreadRecord) + nameLength + 1);
    if (block == nullptr)
        return nullptr;
    ThreadRecord* record = ::new (block) ThreadRecord{};
    record->threadId.store(0, std::memory_order_relaxed);
    record->affinity = Thread::Affinity{};
    record->parameter = parameter;
    record->function = function;
    record->state.store(state, std::memory_order_relaxed);
    record->references.store(references, std::memory_order_relaxed);
    record->exitCode.store(0, std::memory_order_relaxed);
    record->worker.store(nullptr, std::memory_order_relaxed);
    record->lastPing.store(0, std::memory_order_relaxed);
    record->watchdogThreshold.store(0, std::memory_order_relaxed);
    record->finished.store(0, std::memory_order_relaxed);
    record->joined = false;
    record->name = reinterpret_cast<char*>(record + 1);
    Quorvane::String::MemCopy(record->name, name, static_cast<int>(nameLength + 1));
    // Registered last, so an enumerating thread finds all fields and the name filled in.
    RegistryInsert(record);
    return record;
}

void SetWorkerHooks(const WorkerHooks* hooks)
{
    s_workerHooks.store(hooks, std::memory_order_release);
}

// Also null while the worker is between tasks, because the worker clears its logical record after
// each one.
ThreadRecord* WorkerLogical(ThreadWorker* worker)
{
    return worker != nullptr ? Hooks()->logical(worker) : nullptr;
}

ThreadRecord* WorkerPhysical(ThreadWorker* worker)
{
    return worker != nullptr ? Hooks()->physical(worker) : nullptr;
}

// Counts records, not running threads: an ended thread stays in while someone holds a reference,
// and a pooled task's logical record counts beside its worker's own.
int RegistrySize()
{
    EnsureThreadSystem();
    RegistryHold hold(s_registryMutex);
    return s_ThreadRegistry != nullptr ? static_cast<int>(s_ThreadRegistry->size()) : 0;
}

void SetStackTraceEntryPointTLS(std::uintptr_t value)
{
    EnsureThreadSystem();
    // The integer travels as a pointer value. The slot was allocated without a destructor, so
    // nothing tries to free it at thread end.
    Thread::SetLocalStorage(s_stackTraceEntryPointTLS, reinterpret_cast<void*>(value));
}

// Gives 0 in a thread that has not set a value, since a POSIX key starts out null in every thread.
std::uintptr_t GetStackTraceEntryPointTLS()
{
    EnsureThreadSystem();
    return reinterpret_cast<std::uintptr_t>(Thread::GetLocalStorage(s_stackTraceEntryPointTLS));
}
} // namespace System_Thread

namespace Quorvane::Thread
{
void ThreadRecord::printOn(std::ostream& out) const
{
    out << "pthread_t=" << threadId.load(std::memory_order_relaxed) << ", threadFunc=" << std::boolalpha
        << (function != nullptr) << std::noboolalpha << ", threadParam=" << parameter << ", name=\"" << name
        << "\"";
}

bool Create(ThreadFunction function, void* parameter, ThreadRecord** record, const char* debugName, int flags,
            int stackSize)
{
    System_Thread::EnsureThreadSystem();
    // Cleared before anything can fail, so the caller finds null after each false return.
    if (record != nullptr)
        *record = nullptr;
    // Made suspended with two references. One is the caller's, handed out through record or
    // dropped by Close below when record is null; the other outlasts that Close.
    ThreadRecord* made = System_Thread::NewRecord(function, parameter, debugName, 0, 2);
    if (made == nullptr)
        return false;
    if (stackSize == 0)
        stackSize = System_Thread::s_DefaultStackSize.load(std::memory_order_relaxed);
    // The state is settled before the thread can look at it.
    if ((flags & k_CreateSuspended) == 0)
        made->state.store(1, std::memory_order_release);
    if (!System_Thread::PlatformStart(made, stackSize))
    {
        // No thread started, so nobody will drop the two references. The record is taken apart
        // directly, bypassing the count.
        System_Thread::RegistryRemove(made);
        made->~ThreadRecord();
        Memory::RawFree(made);
        return false;
    }
    if (record != nullptr)
        *record = made;
    else
        Close(made);
    return true;
}

bool Create(ThreadFunction function, void* parameter, const char* debugName)
{
    ThreadRecord* record = nullptr;
    if (!Create(function, parameter, &record, debugName, 0, 0))
        return false;
    Close(record);
    return true;
}

// Gives up one reference; it neither stops the thread nor waits for it. The record must not be
// used afterwards, as this may have been the last reference.
bool Close(ThreadRecord* record)
{
    if (record == nullptr)
        return true;
    // fetch_sub returns the old count, hence the extra 1: an old count of 2 leaves 1 and the
    // record lives, an old count of 1 leaves 0 and it is freed.
    const int32 left = record->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    QVN_ASSERTM(left >= 0, "thread record closed more often than referenced");
    if (left == 0)
        System_Thread::FreeRecord(record);
    return true;
}

// A suspended thread (0) exists as much as a running one (1); only a negative state means ended.
// The caller needs a reference for the state to be readable.
bool Exists(ThreadRecord* record)
{
    return record != nullptr && record->state.load(std::memory_order_acquire) >= 0;
}

bool Resume(ThreadRecord* record)
{
    if (record == nullptr)
        return true;
    System_Thread::ThreadWorker* worker = record->worker.load(std::memory_order_acquire);
    if (worker == nullptr)
    {
        // Only a suspended thread moves on: an ended one stays ended.
        int32 suspended = 0;
        record->state.compare_exchange_strong(suspended, 1, std::memory_order_acq_rel);
        return true;
    }
    // A pooled record that is not suspended has nothing to resume; its
    // worker may even be gone with its pool.
    if (record->state.load(std::memory_order_acquire) != 0)
        return true;
    ThreadRecord* thread = record;
    // A worker's own thread record leads to the worker too, but it is created unsuspended, so only
    // a task's logical record should get this far.
    if (!(thread->worker == nullptr || thread != System_Thread::WorkerPhysical(thread->worker)))
        Debug::Assert("thread->worker == NULL || thread != System_Thread::WorkerPhysical(thread->worker)",
                      __FILE__, __LINE__);
    int32 suspended = 0;
    // The worker must still hold this very record, and of several callers racing to resume it only
    // the one that turns 0 into 1 sends the start signal.
    if (System_Thread::WorkerLogical(worker) == record &&
        record->state.compare_exchange_strong(suspended, 1, std::memory_order_acq_rel))
        System_Thread::Hooks()->signalStart(worker);
    return true;
}

bool WaitForever(ThreadRecord* record)
{
    if (record == nullptr)
        return false;
    System_Thread::ThreadWorker* worker = record->worker.load(std::memory_order_acquire);
    if (worker != nullptr)
    {
        // Tested before the worker is touched, because the worker may have been destroyed with its
        // pool once the task ended.
        if (record->state.load(std::memory_order_acquire) < 0)
            return true;
        // A worker that has moved on to another function is done with this one.
        if (System_Thread::WorkerLogical(worker) != record)
            return true;
        // A function cannot wait for its own end.
        if (CurrentThread() == record)
            return false;
        // waitLogical waits on the record's own state, which any number of threads can do at once.
        // The event path below is used only when the table lacks that hook.
        const System_Thread::WorkerHooks* hooks = System_Thread::Hooks();
        if (hooks->waitLogical != nullptr)
        {
            hooks->waitLogical(record);
            return true;
        }
        // The done event resets itself when a wait succeeds, so this wait uses up the signal.
        hooks->waitDone(worker);
        if (hooks->hasTask(worker))
            Debug::Assert("thread->worker->taskFunction == NULL", __FILE__, __LINE__);
        hooks->signalDone(worker); // so that other waiters wake as well
        return true;
    }
    // A thread of our own is joined even when its function has returned, so
    // that its end (thread-local destructors included) is complete on return.
    return System_Thread::PlatformJoin(record);
}

bool Kill(ThreadRecord* record)
{
    if (record == nullptr)
        return false;
    // Two records may be involved: the given one is marked as ended, while the one cancelled is
    // the system thread behind it, for a pooled task its worker's.
    ThreadRecord* thread = record;
    if (System_Thread::ThreadWorker* worker = record->worker.load(std::memory_order_acquire))
    {
        // An ended pooled function has nothing left to cancel (and its
        // worker may be gone with its pool).
        if (record->state.load(std::memory_order_acquire) < 0)
            return false;
        QVN_ASSERT(!"CAUTION: killing a pooled thread will corrupt the entire thread pool");
        thread = System_Thread::WorkerPhysical(worker);
        if (thread == nullptr)
            return false;
    }
    // Stored before the cancel request, so Exists answers false from here on, whatever
    // PlatformCancel returns.
    record->state.store(-1, std::memory_order_release);
    QVN_ASSERT(thread->threadId != 0);
    return System_Thread::PlatformCancel(thread);
}

// Answers the system thread's own record, even inside a pooled task. It is null when none is
// stored for this thread, as for main after shutdown.
ThreadRecord* CurrentPhysicalThread()
{
    System_Thread::EnsureThreadSystem();
    return System_Thread::RecordOfThisThread();
}

ThreadRecord* CurrentThread()
{
    ThreadRecord* physical = CurrentPhysicalThread();
    if (physical == nullptr)
        return nullptr;
    System_Thread::ThreadWorker* worker = physical->worker.load(std::memory_order_acquire);
    if (worker == nullptr)
        return physical;
    // Inside a task this is the task's record. Between tasks there is none, and the worker's own
    // record is the answer.
    ThreadRecord* logical = System_Thread::WorkerLogical(worker);
    return logical != nullptr ? logical : physical;
}

bool IsMainThread()
{
    ThreadRecord* current = CurrentThread();
    // After shutdown both sides can be null; the null test keeps that from counting as a match.
    return current != nullptr && current == System_Thread::s_mainThread.load(std::memory_order_acquire);
}

const char* GetDebugName(ThreadRecord* record)
{
    // In a pooled task this gives the worker's name, since logical records are created with an
    // empty one. The text lies in the record's block and is valid only as long as the record.
    if (record == nullptr)
        record = CurrentPhysicalThread();
    return record != nullptr ? record->name : "";
}

uint32 GetExitCode(ThreadRecord* record)
{
    // 0 also stands for a thread that has not ended, so the result means something only after a
    // wait.
    return record != nullptr ? record->exitCode.load(std::memory_order_acquire) : 0;
}

// Callbacks run after the registry mutex is released, so they may create or close threads. Threads
// registered after the snapshot are not visited.
void EnumerateThreads(EnumerateCallback callback, void* context)
{
    System_Thread::EnsureThreadSystem();
    if (callback == nullptr)
        return;
    System_Thread::Snapshot snapshot;
    {
        System_Thread::RegistryHold hold(System_Thread::s_registryMutex);
        if (System_Thread::s_ThreadRegistry != nullptr)
        {
            snapshot.reserve(System_Thread::s_ThreadRegistry->size());
            // Each record in the snapshot holds a reference until its
            // callback has returned: a thread that ends meanwhile cannot
            // free it under the caller.
            for (ThreadRecord* record : *System_Thread::s_ThreadRegistry)
                if (System_Thread::AddReferenceIfLive(record))
                    snapshot.push_back(record);
        }
    }
    for (ThreadRecord* record : snapshot)
    {
        callback(record, context);
        // May free the record if its thread ended and all other references went meanwhile, so a
        // callback that keeps the pointer needs its own reference.
        Close(record);
    }
}

// Affects later Create calls that pass a stack size of 0, pool workers included; running threads
// keep theirs.
void SetDefaultStackSize(int bytes)
{
    System_Thread::s_DefaultStackSize.store(bytes, std::memory_order_relaxed);
}

bool SetPriority(ThreadRecord* record, EThreadPriority priority)
{
    return System_Thread::InternalSetPriority(record, priority);
}

bool GetPriority(ThreadRecord* record, EThreadPriority* priority)
{
    return System_Thread::InternalGetPriority(record, priority);
}

bool SetAffinity(ThreadRecord* record, const Affinity& affinity)
{
    return System_Thread::InternalSetAffinity(record, affinity);
}

bool GetAffinity(ThreadRecord* record, Affinity* affinity)
{
    return System_Thread::InternalGetAffinity(record, affinity);
}

void SetStackTraceEntryPoint() {}

std::uintptr_t GetStackTraceEntryPoint()
{
    return 0;
}
} // namespace Quorvane::Thread

namespace Quorvane::Debug::Leak
{
// Tracks the record's address, read through the pointer, so record itself must not be null. The
// double pointer is what tells this overload apart by type.
bool AddImpl(Quorvane::Thread::ThreadRecord** record)
{
    return System_Debug::Track<Quorvane::Thread::ThreadRecord>::Insert(*record);
}

bool RemoveImpl(Quorvane::Thread::ThreadRecord** record)
{
    return System_Debug::Track<Quorvane::Thread::ThreadRecord>::Delete(*record);
}

bool ReportImpl(Quorvane::Thread::ThreadRecord**)
{
    return System_Debug::Track<Quorvane::Thread::ThreadRecord>::Report();
}

// Acts on the tracking of all thread records, which is why the argument is unnamed and may point
// to null.
bool ShutdownImpl(Quorvane::Thread::ThreadRecord**)
{
    return System_Debug::Track<Quorvane::Thread::ThreadRecord>::Shutdown();
}
} // namespace Quorvane::Debug::Leak
