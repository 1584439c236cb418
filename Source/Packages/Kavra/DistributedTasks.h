// Distributed tasks: dedicated threads that run one function at a time for
// an owner, and a pool that lends them out, at most one per processor core
// at once.
//
// A borrower splits its work into parts: it takes tasks from the pool
// (GetTasks), hands each one part (PerformTask), does the remaining part
// itself, waits for every task (BlockUntilTaskCompletes) and gives them back
// (ReturnTasks).
#pragma once

#include "Quorvane/Lock.h"
#include "Quorvane/Thread.h"
#include "Quorvane/Types.h"

#include <atomic>
#include <vector>

namespace Quorvane
{
/// A thread ("Quorvane DistributedTask Thread") that runs one function at a
/// time on request. One owner drives it at a time.
class DistributedTask
{
public:
    /// The function a task runs.
    using TaskFunction = void (*)(void* parameter);

    /// Starts the task's thread (stack of 262144 bytes).
    DistributedTask();
    /// Ends the thread; a task handed over but not yet begun is dropped, a
    /// running one is waited for.
    ~DistributedTask();
    DistributedTask(const DistributedTask&) = delete;
    DistributedTask& operator=(const DistributedTask&) = delete;

    /// Runs function(parameter) on the task's thread and returns at once.
    /// False (after an assertion) while a task is still pending or running:
    /// tasks do not queue.
    bool PerformTask(TaskFunction function, void* parameter);
    /// Waits until the task handed over last has finished.
    void BlockUntilTaskCompletes();
    /// Waits at most the given milliseconds (0: one look) for the task handed
    /// over last; true when it has finished.
    bool BlockForDurationUntilTaskCompletes(uint32 milliseconds);
    /// True when no task is pending or running.
    bool TaskCycleIsComplete() const;
    /// True when the task's thread was started.
    bool IsRunning() const { return m_Thread != nullptr; }

private:
    static uint32 TaskDispatcher(void* self);

    Thread::ThreadRecord* m_Thread = nullptr;
    Lock::REvent m_StartEvent;
    /// Set by the thread after each task. A signal may be left over from a
    /// task nobody waited for, so waiters also look at the task itself.
    Lock::REvent m_DoneEvent;
    std::atomic<TaskFunction> m_TaskFunction{nullptr};
    std::atomic<void*> m_TaskParameter{nullptr};
    std::atomic<bool> m_Quit{false};
};

/// Lends distributed tasks out and takes them back for reuse.
class DistributedTaskPool
{
public:
    /// An empty pool whose maximum is the number of physical cores.
    DistributedTaskPool();
    /// Destroys the idle tasks (each ends its thread). Tasks still lent out
    /// are their borrowers' to return before the pool ends.
    ~DistributedTaskPool();
    DistributedTaskPool(const DistributedTaskPool&) = delete;
    DistributedTaskPool& operator=(const DistributedTaskPool&) = delete;

    /// Lends up to count tasks into tasks[0..]: no more than the maximum
    /// minus the tasks lent out; the idle task returned last comes first,
    /// new tasks are made for the rest. Returns the number lent.
    uint32 GetTasks(uint32 count, DistributedTask** tasks);
    /// Takes count tasks back. Each must have finished its task (a task
    /// still running is waited for after an assertion).
    void ReturnTasks(uint32 count, DistributedTask** tasks);

    /// The most tasks lent out at once.
    void SetMaximumTasks(uint32 maximum) { m_Maximum.store(maximum, std::memory_order_relaxed); }
    uint32 GetMaximumTasks() const { return m_Maximum.load(std::memory_order_relaxed); }
    /// Tasks lent out now.
    uint32 GetTasksInUse();
    /// Idle tasks kept for reuse.
    uint32 GetIdleTaskCount();

private:
    Lock::RMutex m_Mutex;
    std::vector<DistributedTask*> m_IdleTasks;
    uint32 m_TasksInUse = 0;
    std::atomic<uint32> m_Maximum;
};
} // namespace Quorvane
