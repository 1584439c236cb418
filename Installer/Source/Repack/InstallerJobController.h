// The install job controller: the core's job controller with the installer's
// three worker pools (reading, converting, writing) and the pending-job
// limits by which the repack pipeline throttles what it queues.
#pragma once

#include "Quorvane/Util/Jobs.h"

#include <atomic>

class InstallerJobController : public Quorvane::Jobs::JobController
{
public:
    InstallerJobController() = default;

    /// On first use creates the three pools and maps the job classes to
    /// them; a later call restarts the controller after an abort.
    void Start();
    /// Stores the limits unless a value is negative or low is above high.
    void SetPendingJobLimits(int low, int high);
    /// True when the largest pending count of the pools is at most the low
    /// limit.
    bool IsAtOrBelowLowLimit();
    int GetLowLimit() const { return m_lowLimit.load(); }
    int GetHighLimit() const { return m_highLimit.load(); }

private:
    std::atomic<int> m_lowLimit{0};
    std::atomic<int> m_highLimit{0};
    std::atomic<bool> m_started{false};
};
