// The job controller: owns the worker pools, routes jobs by class, and moves
// finished jobs' outputs on to the jobs that wait for them.

#include "Packages/Util/Jobs/JobsPriv.h"
#include "Quorvane/Debug.h"
#include "Quorvane/Process.h"

namespace System_Jobs
{
int32 PoolIndexOfClass(const JobControllerRecord& controller, int32 jobClass)
{
    if (controller.m_Pools.empty())
        return -1;
    const auto entry = controller.m_ClassToPool.find(jobClass);
    return entry != controller.m_ClassToPool.end() ? entry->second : 0;
}
} // namespace System_Jobs

namespace Quorvane::Jobs
{
namespace
{
/// How long a pump that found nothing to collect waits for a job to end.
/// Short, as a caller may check other things between pumps (a stop).
constexpr std::chrono::microseconds k_IdlePumpWait{1000};
} // namespace

JobController::JobController() : m_pImpl(std::make_unique<System_Jobs::JobControllerRecord>()) {}

JobController::~JobController()
{
    for (WorkerPool* pool : m_pImpl->m_Pools)
        delete pool;
}

WorkerPool* JobController::CreateWorkerPool(int32 threadCount)
{
    return new WorkerPool(threadCount);
}

int32 JobController::CreateThreadPool(int32 threadCount)
{
    System_Jobs::Hold hold(m_pImpl->m_Mutex);
    WorkerPool* pool = CreateWorkerPool(threadCount > 0 ? threadCount : 1);
    if (pool == nullptr)
        return -1;
    m_pImpl->m_Pools.push_back(pool);
    return static_cast<int32>(m_pImpl->m_Pools.size()) - 1;
}

bool JobController::MapJobClass(int32 jobClass, int32 poolIndex)
{
    System_Jobs::Hold hold(m_pImpl->m_Mutex);
    if (poolIndex < 0 || poolIndex >= static_cast<int32>(m_pImpl->m_Pools.size()))
    {
        Debug::Assert("poolIndex >= 0 && poolIndex < m_pImpl->m_Pools.size()", __FILE__, __LINE__);
        return false;
    }
    m_pImpl->m_ClassToPool[jobClass] = poolIndex;
    return true;
}

int32 JobController::GetPoolIndexOfClass(int32 jobClass)
{
    System_Jobs::Hold hold(m_pImpl->m_Mutex);
    return System_Jobs::PoolIndexOfClass(*m_pImpl, jobClass);
}

int32 JobController::GetPoolCount()
{
    System_Jobs::Hold hold(m_pImpl->m_Mutex);
    return static_cast<int32>(m_pImpl->m_Pools.size());
}

WorkerPool* JobController::GetPool(int32 index)
{
    System_Jobs::Hold hold(m_pImpl->m_Mutex);
    if (index < 0 || index >= static_cast<int32>(m_pImpl->m_Pools.size()))
        return nullptr;
    return m_pImpl->m_Pools[static_cast<size_t>(index)];
}

bool JobController::SubmitJob(Job* job)
{
    System_Jobs::Hold hold(m_pImpl->m_Mutex);
    if (m_pImpl->m_Pools.empty())
    {
        Debug::Assert("!m_pImpl->m_Pools.empty()", __FILE__, __LINE__);
        return false;
    }
    if (job == nullptr || !job->IsReady())
        return false;
    const int32 index = System_Jobs::PoolIndexOfClass(*m_pImpl, job->GetJobClass());
    return m_pImpl->m_Pools[static_cast<size_t>(index)]->QueueJob(job);
}

bool JobController::Pump()
{
    // Taken before the first look for results, so that a job ending after
    // that look ends the wait below.
    const uint64 seen = System_Jobs::JobEnds().Seen();
    bool collected = false;
    bool busy = false;
    {
        System_Jobs::Hold hold(m_pImpl->m_Mutex);
        if (m_pImpl->m_Pools.empty())
            return false;
        for (WorkerPool* pool : m_pImpl->m_Pools)
        {
            while (RefPtr<Job> finished = pool->GetCompletedJob())
            {
                collected = true;
                RefPtr<Job> target = finished->ForwardOutput();
                if (target && target->IsReady())
                    SubmitJob(target.get());
            }
        }
        for (WorkerPool* pool : m_pImpl->m_Pools)
            if (pool->Pump())
                busy = true;
    }
    // Nothing ended since the last pump: until a job ends there is nothing
    // to forward, so the caller's next pump would find the same. Without
    // the controller's lock, which submitters need meanwhile.
    if (busy && !collected)
        System_Jobs::JobEnds().WaitAfter(seen, k_IdlePumpWait);
    return busy;
}

int32 JobController::GetPendingJobCount()
{
    System_Jobs::Hold hold(m_pImpl->m_Mutex);
    int32 pending = 0;
    for (WorkerPool* pool : m_pImpl->m_Pools)
        pending += pool->GetPendingJobCount();
    return pending;
}

int32 JobController::GetPendingJobCount(int32 poolId)
{
    System_Jobs::Hold hold(m_pImpl->m_Mutex);
    if (!(static_cast<int>(m_pImpl->m_Pools.size()) > poolId && poolId >= 0))
    {
        Debug::Assert("static_cast<int>( m_pImpl->m_Pools.size() ) > poolId && poolId >= 0", __FILE__,
                      __LINE__);
        return 0;
    }
    return m_pImpl->m_Pools[static_cast<size_t>(poolId)]->GetPendingJobCount();
}

void JobController::Abort_Async()
{
    System_Jobs::Hold hold(m_pImpl->m_Mutex);
    for (WorkerPool* pool : m_pImpl->m_Pools)
        pool->Abort();
}

bool JobController::Abort()
{
    Abort_Async();
    for (;;)
    {
        bool busy = false;
        {
            System_Jobs::Hold hold(m_pImpl->m_Mutex);
            for (WorkerPool* pool : m_pImpl->m_Pools)
            {
                // Noted before the pump: a job that is not running now
                // cannot land in the result queue after it.
                if (pool->GetNumRunningJobs() != 0)
                    busy = true;
                pool->Pump();
            }
        }
        if (!busy)
            return false;
        Process::Sleep(10);
    }
}

void JobController::Restart()
{
    System_Jobs::Hold hold(m_pImpl->m_Mutex);
    for (WorkerPool* pool : m_pImpl->m_Pools)
        pool->Restart();
}
} // namespace Quorvane::Jobs
