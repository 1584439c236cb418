// The launcher build's job flags: the result (true until the job fails or
// is skipped) and the propagating-failure mark, in that order.

#include "Packages/Util/Jobs/JobsPriv.h"

namespace System_Jobs
{
const JobFlagLayout k_JobFlagLayout = {0, 1};
} // namespace System_Jobs
