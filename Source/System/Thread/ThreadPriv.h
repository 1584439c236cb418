// Private to the core: the thread record, the thread system's state, and the
// seam through which the thread pools take part in the thread functions.
#pragma once

#include "Quorvane/Lock.h"
#include "Quorvane/Sys/ThreadSafety.h"
#include "Quorvane/Thread.h"
#include "Quorvane/Types.h"

#include <atomic>
#include <iosfwd>
#include <mutex>
#include <pthread.h>

namespace System_Thread
{
/// A pool worker (the pool module defines it).
struct ThreadWorker;
} // namespace System_Thread

namespace Quorvane::Thread
{
/// One thread made by the core: a block from the raw allocator holding these
/// fields, followed by the debug name. Fields that other threads read while
/// the thread runs are atomic.
struct ThreadRecord
{
    /// The POSIX thread; 0 for the main thread's record and for a pool's
    /// logical records, which run on a worker's thread.
    std::atomic<pthread_t> threadId;
    /// Recorded for the thread (pool workers get their pool's); never applied.
    Affinity affinity;
    void* parameter;
    ThreadFunction function;
    /// 0 created suspended, 1 running, -1 ended (returned or killed).
    std::atomic<int32> state;
    std::atomic<int32> references;
    std::atomic<uint32> exitCode;
    /// For a thread run by a pool, the worker that runs it; otherwise null.
    std::atomic<System_Thread::ThreadWorker*> worker;
    /// The wall-clock time of the last watchdog ping.
    std::atomic<int64> lastPing;
    /// Nanoseconds; 0: the watchdog ignores the thread.
    std::atomic<int64> watchdogThreshold;
    /// Set (and waited on) when the thread's start routine has finished
    /// with the record's thread: function, thread-local destructors and all.
    std::atomic<int32> finished;
    /// Guards the POSIX handle: joining, cancelling and detaching happen
    /// under it, and a joined handle is never used again.
    std::mutex handleMutex;
    /// True once the POSIX thread has been joined (under handleMutex).
    bool joined;
    /// The name, stored right behind the record.
    char* name;

    /// "pthread_t=<handle>, threadFunc=<true|false>, threadParam=<pointer>, name="<name>"".
    void printOn(std::ostream& out) const;
};
} // namespace Quorvane::Thread

namespace System_Thread
{
using Quorvane::Thread::ThreadRecord;

constexpr int k_maxSlots = 128;

/// What the thread functions need of a pool worker. The pool module installs
/// these before it makes its first worker; records with a worker exist only
/// after that.
struct WorkerHooks
{
    /// The logical record the worker runs now (null when idle).
    ThreadRecord* (*logical)(ThreadWorker* worker);
    /// The worker's own thread.
    ThreadRecord* (*physical)(ThreadWorker* worker);
    /// Signals the worker's start event.
    void (*signalStart)(ThreadWorker* worker);
    /// Waits for the worker's done event, without time-out.
    void (*waitDone)(ThreadWorker* worker);
    /// Signals the worker's done event.
    void (*signalDone)(ThreadWorker* worker);
    /// True while the worker holds a task function.
    bool (*hasTask)(ThreadWorker* worker);
    /// Closes the system thread pool when it exists (the thread module's
    /// shutdown calls it).
    void (*closeSystemPool)();
    /// Waits until a pooled logical thread has ended. When set, WaitForever
    /// uses it instead of the worker's done event, so that a waiter neither
    /// takes the signal meant for the worker's next hand-off nor waits for
    /// the worker's next function.
    void (*waitLogical)(ThreadRecord* record) = nullptr;
};

/// Installs the pool's hooks (null removes them).
void SetWorkerHooks(const WorkerHooks* hooks);
/// The logical and physical records of a worker; null for a null worker.
ThreadRecord* WorkerLogical(ThreadWorker* worker);
ThreadRecord* WorkerPhysical(ThreadWorker* worker);

/// Makes a record (no POSIX thread) with the given state and reference count
/// and lists it in the registry; null when memory runs out. The pools make
/// their logical records this way.
ThreadRecord* NewRecord(Quorvane::Thread::ThreadFunction function, void* parameter, const char* name,
                        Quorvane::int32 state, Quorvane::int32 references);

/// Starts the thread system when the static initialiser has not.
void EnsureThreadSystem();

/// The number of records in the registry (for diagnostics and tests).
int RegistrySize();

/// The POSIX thread name of a debug name: at most 15 bytes, cut before a
/// UTF-8 sequence that would not fit whole.
void MakeSystemThreadName(const char* debugName, char* out16);

/// True once the thread system has started.
bool ThreadSystemStarted();
/// The slot that holds each thread's own record, and its value here.
Quorvane::Thread::TLSSlot& RecordSlot();
ThreadRecord* RecordOfThisThread();
void SetRecordOfThisThread(ThreadRecord* record);
/// Allocates a slot before the thread system counts as started (its own
/// slots); otherwise as AllocateTLSSlot.
bool AllocateSlotUnstarted(Quorvane::Thread::TLSSlot& slot, Quorvane::Thread::TLSDestructor destructor);

/// The system's side of a record's thread (Thread_Posix).
/// Starts the POSIX thread for a new record; false when the system refuses.
bool PlatformStart(ThreadRecord* record, int stackSize);
/// Waits until the thread has ended and joins it; false for a record without
/// a thread, for the calling thread itself, or when the join fails.
bool PlatformJoin(ThreadRecord* record);
/// Cancels the thread unless it has been joined; true when the cancel succeeded.
bool PlatformCancel(ThreadRecord* record);
/// Lets go of the thread of a record that is being freed: detaches it
/// unless it has been joined.
void PlatformRelease(ThreadRecord* record);
/// Priorities and affinities are not applied on this platform: false.
bool InternalSetPriority(ThreadRecord* record, Quorvane::Thread::EThreadPriority priority);
bool InternalGetPriority(ThreadRecord* record, Quorvane::Thread::EThreadPriority* priority);
bool InternalSetAffinity(ThreadRecord* record, const Quorvane::Thread::Affinity& affinity);
bool InternalGetAffinity(ThreadRecord* record, Quorvane::Thread::Affinity* affinity);

/// The thread system's locks. They live for the whole process: exit-time
/// code uses them after every static object may have gone.
Quorvane::Lock::Capability<Quorvane::Lock::Mutex>& SlotMutex();
using SlotHold = Quorvane::Lock::CapabilityHold<Quorvane::Lock::Mutex>;
Quorvane::Lock::Mutex& RegistryMutex();

using Quorvane::Lock::MutexHold;
} // namespace System_Thread
