// Thread pools, the housekeeper and the watchdog, on top of the core threads
// (Quorvane/Thread.h).
//
// Thread pools: a pool keeps worker threads alive and reuses them. Creating a
// thread from a pool hands a function to an idle worker (or to a new one, up
// to the pool's maximum); the caller gets an ordinary logical ThreadRecord
// that can be resumed, waited for and closed like any other. Calls that name
// no pool use the process-wide system pool, made on first use and closed by
// the thread module's shutdown.
//
// The housekeeper ("Quorvane Housekeeper") calls registered functions when
// they fall due. The watchdog ("Quorvane Watchdog") looks every 250 ms
// whether each watched thread has pinged within its threshold and reports a
// thread that has not. Both start on first use and run until the process
// ends.
#pragma once

#include "Quorvane/Thread.h"
#include "Quorvane/Types.h"

namespace Quorvane::Thread
{
/// A pool of worker threads (opaque).
struct ThreadPoolRecord;

/// Makes a pool with initialWorkers workers started at once; maxWorkers
/// bounds the number of workers the pool ever has (0: unlimited). The pool
/// never lets idle workers go, so a non-zero idleTimeout is refused. False
/// (and *pool null) for negative counts, a non-zero time-out or when a worker
/// cannot be started.
bool CreatePool(ThreadPoolRecord** pool, int32 initialWorkers, int32 maxWorkers, int64 idleTimeout,
                const Affinity& affinity);
/// Closes the pool: no worker is handed out any more, running functions are
/// waited for, functions still suspended are dropped without running, every
/// worker thread ends and the pool is freed. True (also for null).
bool ClosePool(ThreadPoolRecord* pool);
/// Records a new default affinity in the pool and in its workers.
void SetPoolDefaultAffinity(ThreadPoolRecord* pool, const Affinity& affinity);

/// Runs function(parameter) on a worker of pool (null: the system pool),
/// suspended when flags holds k_CreateSuspended. *record receives the logical
/// thread's record (the caller's reference; drop it with Close). False at
/// once, with *record null, when the pool is closed or at its maximum with no
/// worker idle: the caller does not wait for one. stackSize is used for a
/// worker that has to be started for the call.
bool CreateFromPool(ThreadPoolRecord* pool, ThreadFunction function, void* parameter, ThreadRecord** record,
                    int flags, int stackSize);
/// As above, dropping the caller's reference at once.
bool CreateFromPool(ThreadPoolRecord* pool, ThreadFunction function, void* parameter, int flags,
                    int stackSize);
/// The two forms above on the system pool.
bool CreateFromPool(ThreadFunction function, void* parameter, ThreadRecord** record, int flags,
                    int stackSize);
bool CreateFromPool(ThreadFunction function, void* parameter, int flags, int stackSize);

/// A housekeeper function: called with its parameter when due; returns the
/// wall-clock time (Quorvane/Time.h) at which it is next due, or 0 to keep
/// its current due time (it then runs on every pass, about every 100 ms).
using HousekeeperFunction = int64 (*)(void* parameter);
/// Starts the housekeeper when needed and adds function(parameter), due now.
void AddHousekeeperItem(HousekeeperFunction function, void* parameter);

/// Called by the watchdog with a thread that missed its threshold.
using DeadlockCallback = void (*)(ThreadRecord* record);
/// Records the wall clock as the thread's last ping (null: the calling
/// thread's logical record).
void PingThread(ThreadRecord* record);
/// Watches the thread (null: the calling thread's logical record): a
/// non-zero threshold in nanoseconds pings it and starts the watchdog when it
/// is not running; 0 stops watching it.
void SetWatchdogThreshold(ThreadRecord* record, int64 nanoseconds);
/// The function that the watchdog calls for a silent thread (null: a failed
/// assertion "deadlocked!" reports it instead).
void SetWatchdogTriggeredCallback(DeadlockCallback callback);
} // namespace Quorvane::Thread

namespace System_Thread
{
/// Creates the system pool when it does not exist (one initial worker, no
/// maximum). False when it cannot be made.
bool CreateSystemThreadPool();
/// Closes the system pool when it exists; the next call that needs it makes
/// a new one.
void CloseSystemThreadPool();
/// The number of workers a pool has made, and how many of them are idle now
/// (for diagnostics and tests).
int PoolWorkerCount(Quorvane::Thread::ThreadPoolRecord* pool);
int PoolIdleCount(Quorvane::Thread::ThreadPoolRecord* pool);

/// Starts the housekeeper when needed and adds function(parameter), due at
/// the given wall-clock time.
void AddHousekeeperItem(Quorvane::Thread::HousekeeperFunction function, void* parameter, Quorvane::int64 due);
/// How long the housekeeper sleeps after a pass at wall-clock time now, in
/// milliseconds: until the earliest due time after now, at most 100 ms.
/// earliestDue is 0 when no item is due after now.
Quorvane::uint32 HousekeeperSleepMilliseconds(Quorvane::int64 now, Quorvane::int64 earliestDue);

/// Starts the watchdog thread when it is not running.
void StartWatchdog();
/// One watchdog check of one thread at wall-clock time now: reports it when
/// it is watched and has been silent for at least its threshold.
void CheckThreadDeadlock(Quorvane::Thread::ThreadRecord* record, Quorvane::int64 now);
} // namespace System_Thread
