#include "Repack/InstallerJobController.h"

#include <algorithm>
#include <thread>

void InstallerJobController::Start()
{
    using Quorvane::Jobs::JobClass;
    if (m_started.exchange(true))
    {
        Restart();
        return;
    }
    // Reading and writing are bound by one device each: one thread apiece.
    // Converting is bound by the processors: all but the two that the
    // reading and writing threads keep busy.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int converters = std::max(1, cores - 2);
    const int readPool = CreateThreadPool(1);
    const int convertPool = CreateThreadPool(converters);
    const int writePool = CreateThreadPool(1);
    MapJobClass(JobClass("read"), readPool);
    for (const auto& code : {"dcmp", "cmpr", "psup", "ptch", "ogwa", "blke"})
    {
        const char four[5] = {code[0], code[1], code[2], code[3], '\0'};
        MapJobClass(JobClass(four), convertPool);
    }
    for (const auto& code : {"mird", "writ", "zwrt"})
    {
        const char four[5] = {code[0], code[1], code[2], code[3], '\0'};
        MapJobClass(JobClass(four), writePool);
    }
}

void InstallerJobController::SetPendingJobLimits(int low, int high)
{
    if (low < 0 || high < 0 || low > high)
        return;
    m_lowLimit.store(low);
    m_highLimit.store(high);
}

bool InstallerJobController::IsAtOrBelowLowLimit()
{
    int largest = 0;
    for (int i = 0; i < GetPoolCount(); ++i)
        largest = std::max(largest, static_cast<int>(GetPendingJobCount(i)));
    return largest <= m_lowLimit.load();
}
