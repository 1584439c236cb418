// The installer build's job flags: run inline (the job runs on the thread
// that hands it to its pool, not on a pool thread), then the result and the
// propagating-failure mark.

#include "Packages/Util/Jobs/JobsPriv.h"

namespace System_Jobs
{
namespace
{
constexpr int k_RunInline = 0;
} // namespace

const JobFlagLayout k_JobFlagLayout = {1, 2};

bool StartsOnCallingThread(const Job& job)
{
    return job.RunsInline();
}
} // namespace System_Jobs

namespace Quorvane::Jobs
{
bool Job::RunsInline() const
{
    return m_Flags[System_Jobs::k_RunInline] != 0;
}

void Job::SetRunInline(bool runInline)
{
    m_Flags[System_Jobs::k_RunInline] = runInline ? 1 : 0;
}
} // namespace Quorvane::Jobs
