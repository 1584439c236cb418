// Distributed tasks and their pool.

#include "Packages/Kavra/DistributedTasks.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Hardware.h"
#include "Quorvane/Process.h"
#include "Quorvane/Time.h"

#include <algorithm>

namespace Quorvane
{
namespace
{
// Passed to Thread::Create for each task's thread, so a function handed to PerformTask has to fit
// its locals and calls into 256 KiB.
constexpr int k_TaskStackSize = 262144;

using Hold = Lock::MutexHold;
} // namespace

// ---------------------------------------------------------------------------
// DistributedTask

DistributedTask::DistributedTask()
{
    // The thread may run before this constructor returns. That works because the events and
    // atomics are initialised before the body starts.
    const bool success = Thread::Create(&DistributedTask::TaskDispatcher, this, &m_Thread,
                                        "Quorvane DistributedTask Thread", 0, k_TaskStackSize);
    QVN_ASSERT(success);
}

DistributedTask::~DistributedTask()
{
    if (m_Thread == nullptr)
        return;
    // The flag is stored before the event is set, so the woken thread finds it. Without the signal
    // an idle thread would keep sleeping and the wait below would not return.
    m_Quit.store(true, std::memory_order_release);
    Lock::EventSet(m_StartEvent);
    Thread::WaitForever(m_Thread);
    Thread::Close(m_Thread);
}

uint32 DistributedTask::TaskDispatcher(void* self)
{
    DistributedTask* task = static_cast<DistributedTask*>(self);
    for (;;)
    {
        Lock::EventWaitForever(task->m_StartEvent);
        if (task->m_Quit.load(std::memory_order_acquire))
            return 0;
        // This acquire pairs with the release store in PerformTask, which is why the parameter can
        // be loaded relaxed afterwards.
        TaskFunction function = task->m_TaskFunction.load(std::memory_order_acquire);
        if (function == nullptr)
            continue;
        function(task->m_TaskParameter.load(std::memory_order_relaxed));
        // The parameter is cleared before the function. Once the function reads null the owner may
        // hand over new work, and a later clear would wipe the new parameter.
        task->m_TaskParameter.store(nullptr, std::memory_order_relaxed);
        task->m_TaskFunction.store(nullptr, std::memory_order_release);
        // Signalled only after the function is cleared: a waiter woken earlier would still see the
        // task pending, go back to sleep and have used up the signal.
        Lock::EventSet(task->m_DoneEvent);
    }
}

bool DistributedTask::PerformTask(TaskFunction function, void* parameter)
{
    if (function == nullptr)
    {
        Debug::Assert("taskFn != NULL", __FILE__, __LINE__);
        return false;
    }
    // Without a thread nothing would ever clear the function, and BlockUntilTaskCompletes would
    // wait forever.
    if (m_Thread == nullptr)
        return false;
    if (!TaskCycleIsComplete())
    {
        QVN_ASSERT(!"Distributed tasks cannot queue.");
        return false;
    }
    // The parameter goes in first, as the release store of the function is what publishes both to
    // the thread.
    m_TaskParameter.store(parameter, std::memory_order_relaxed);
    m_TaskFunction.store(function, std::memory_order_release);
    Lock::EventSet(m_StartEvent);
    return true;
}

void DistributedTask::BlockUntilTaskCompletes()
{
    // The done event may hold a signal from an earlier task that nobody
    // waited for: only the cleared task function says that this one is done.
    while (!TaskCycleIsComplete())
        Lock::EventWaitForever(m_DoneEvent);
}

bool DistributedTask::BlockForDurationUntilTaskCompletes(uint32 milliseconds)
{
    const uint32 start = Time::Milliseconds();
    for (;;)
    {
        if (TaskCycleIsComplete())
            return true;
        // Unsigned subtraction survives the counter's wrap: start 0xFFFFFFF0 and now 0x10 give 32
        // ms elapsed.
        const uint32 elapsed = Time::Milliseconds() - start;
        // Each pass waits only for what is left: a leftover signal 2 ms into a 10 ms wait leads to
        // another wait of 8 ms. Clamping at 0 keeps an overrun from becoming a huge timeout.
        const uint32 remaining = elapsed < milliseconds ? milliseconds - elapsed : 0;
        const bool signalled = Lock::EventWait(remaining, m_DoneEvent) != nullptr;
        // Looked at again even after a timeout, since the task may have finished just as the wait
        // ended.
        if (TaskCycleIsComplete())
            return true;
        // No signal in time, or a leftover one with time used up.
        if (!signalled || remaining == 0)
            return false;
    }
}

bool DistributedTask::TaskCycleIsComplete() const
{
    return m_TaskFunction.load(std::memory_order_acquire) == nullptr;
}

// ---------------------------------------------------------------------------
// DistributedTaskPool

DistributedTaskPool::DistributedTaskPool() : m_Maximum(Hardware::NumCores()) {}

DistributedTaskPool::~DistributedTaskPool()
{
    for (DistributedTask* task : m_IdleTasks)
        delete task;
}

uint32 DistributedTaskPool::GetTasks(uint32 count, DistributedTask** tasks)
{
    if (count == 0)
        return 0;
    QVN_ASSERT(tasks != nullptr);
    if (tasks == nullptr)
        return 0;
    Hold hold(m_Mutex);
    const uint32 maximum = m_Maximum.load(std::memory_order_relaxed);
    // SetMaximumTasks can lower the maximum below the number already lent. With maximum 4 and 6 in
    // use this gives 0 instead of wrapping round.
    const uint32 free = maximum > m_TasksInUse ? maximum - m_TasksInUse : 0;
    const uint32 wanted = std::min(count, free);
    uint32 granted = 0;
    while (granted < wanted && !m_IdleTasks.empty())
    {
        tasks[granted++] = m_IdleTasks.back();
        m_IdleTasks.pop_back();
    }
    while (granted < wanted)
    {
        auto* task = new DistributedTask;
        // When a thread cannot be started the loan ends short. Entries of tasks from the returned
        // count onwards are left unwritten, so the borrower must go by that count.
        if (!task->IsRunning())
        {
            delete task;
            break;
        }
        tasks[granted++] = task;
    }
    m_TasksInUse += granted;
    return granted;
}

void DistributedTaskPool::ReturnTasks(uint32 count, DistributedTask** tasks)
{
    if (count == 0)
        return;
    QVN_ASSERT(tasks != nullptr);
    if (tasks == nullptr)
        return;
    // A task handed back while still running would refuse its next borrower.
    for (uint32 index = 0; index < count; ++index)
    {
        // This pass runs before the mutex is taken, so waiting for a slow task does not hold up
        // other borrowers.
        if (tasks[index] != nullptr && !tasks[index]->TaskCycleIsComplete())
        {
            Debug::Assert("tasks[index]->TaskCycleIsComplete()", __FILE__, __LINE__);
            tasks[index]->BlockUntilTaskCompletes();
        }
    }
    Hold hold(m_Mutex);
    uint32 returned = 0;
    for (uint32 index = 0; index < count; ++index)
    {
        // Null entries are skipped and not counted, so an array with gaps lowers the in-use count
        // only by the tasks really handed back.
        if (tasks[index] == nullptr)
            continue;
        m_IdleTasks.push_back(tasks[index]);
        ++returned;
    }
    QVN_ASSERT(returned <= m_TasksInUse);
    // Clamped so that returning more tasks than were lent stops at 0 instead of wrapping, which
    // would leave GetTasks nothing to lend.
    m_TasksInUse -= std::min(returned, m_TasksInUse);
}

uint32 DistributedTaskPool::GetTasksInUse()
{
    Hold hold(m_Mutex);
    return m_TasksInUse;
}

uint32 DistributedTaskPool::GetIdleTaskCount()
{
    Hold hold(m_Mutex);
    return static_cast<uint32>(m_IdleTasks.size());
}
} // namespace Quorvane
