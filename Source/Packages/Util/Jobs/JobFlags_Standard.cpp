// The launcher build's job flags: the result (true until the job fails or
// is skipped) and the propagating-failure mark, in that order. This build has
// no run-inline flag: every job starts on a pool thread.

#include "Packages/Util/Jobs/JobsPriv.h"

namespace System_Jobs
{
const JobFlagLayout k_JobFlagLayout = {0, 1};

bool StartsOnCallingThread(const Job&)
{
    return false;
}
} // namespace System_Jobs
