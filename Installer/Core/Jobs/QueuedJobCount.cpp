// The installer build's queued-job count by job class, with which the repack
// pipeline throttles how much work it queues.

#include "Packages/Util/Jobs/JobsPriv.h"
#include "Quorvane/Debug.h"

namespace Quorvane::Jobs
{
int32 JobController::GetQueuedJobCount(int32 jobClass)
{
    System_Jobs::Hold hold(m_pImpl->m_Mutex);
    const int32 index = System_Jobs::PoolIndexOfClass(*m_pImpl, jobClass);
    if (index < 0)
        return 0;
    return m_pImpl->m_Pools[static_cast<size_t>(index)]->GetPendingJobCount();
}
} // namespace Quorvane::Jobs
