// Starting a job in the installer's build: a job marked to run inline runs
// at once on the calling thread (the thread that pumps the controller, for
// its whole execution); any other on a pool thread.

#include "Packages/Util/Jobs/JobsPriv.h"
#include "Quorvane/Debug.h"

namespace Quorvane::Jobs
{
bool WorkerPool::RunJob(Job* job)
{
    QVN_ASSERT(m_pImpl);
    if (job == nullptr || m_pImpl->m_PoolAborted.load(std::memory_order_acquire))
        return false;
    System_Jobs::JobStartRecord* record = System_Jobs::PrepareRun(*m_pImpl, job);
    if (record == nullptr)
        return false;
    if (job->RunsInline())
    {
        JobExecutionThread(record);
        return true;
    }
    if (!RunOnThread(JobExecutionThread, record))
    {
        System_Jobs::AbandonRun(*m_pImpl, record);
        return false;
    }
    return true;
}
} // namespace Quorvane::Jobs
