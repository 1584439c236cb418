// Jobs: inputs, output, the forward link to the next job, and the monitored
// run that records the outcome. Which flag byte holds which flag is each
// build's own (JobFlags).

#include "Packages/Util/Jobs/JobsPriv.h"
#include "Quorvane/Debug.h"
#include "Quorvane/Util/Jobs.h"

#include <new>

namespace Quorvane::Jobs
{
// A job holds one counted reference to each input and to its output until it replaces them, hands
// them on or is destroyed. Once IsReady holds, MonitoredExecute runs the work and records the
// result, and ForwardOutput then moves the output into the connected job's input. That order
// matters, because the result flag starts out as success. Failure travels the same link: the
// successor is marked, skips its own work, and so fails in turn.
Job::Job(int32 numRequiredInputs) : m_NumRequiredInputs(numRequiredInputs)
{
    // Later index checks compare only with this count, so clamping it here is what bounds every
    // index into m_Inputs.
    if (m_NumRequiredInputs > MAX_INPUTS)
    {
        Debug::Assert("m_numRequiredInputs<=MAX_INPUTS", __FILE__, __LINE__);
        m_NumRequiredInputs = MAX_INPUTS;
    }
    if (m_NumRequiredInputs < 0)
        m_NumRequiredInputs = 0;
    for (JobData*& input : m_Inputs)
        input = nullptr;
    InitFlags();
}

Job::~Job()
{
    for (JobData*& input : m_Inputs)
    {
        if (input != nullptr)
            input->Release();
        input = nullptr;
    }
    if (m_Output != nullptr)
        m_Output->Release();
    m_Output = nullptr;
}

void Job::InitFlags()
{
    for (uint8& flag : m_Flags)
        flag = 0;
    // Must follow the clearing loop. Until the job runs, DidFail is false, which does not mean
    // that it succeeded.
    m_Flags[System_Jobs::k_JobFlagLayout.result] = 1;
}

bool Job::DidFail() const
{
    return m_Flags[System_Jobs::k_JobFlagLayout.result] == 0;
}

bool Job::IsPropagatingFailure() const
{
    return m_Flags[System_Jobs::k_JobFlagLayout.propagatingFailure] != 0;
}

void Job::SetResult(bool result)
{
    m_Flags[System_Jobs::k_JobFlagLayout.result] = result ? 1 : 0;
}

void Job::SetPropagatingFailure()
{
    m_Flags[System_Jobs::k_JobFlagLayout.propagatingFailure] = 1;
}

bool Job::IsReady() const
{
    // With no required inputs the job is ready at once. An empty JobData counts as set; only null
    // holds the job back.
    for (int32 index = 0; index < m_NumRequiredInputs; ++index)
        if (m_Inputs[index] == nullptr)
            return false;
    return true;
}

bool Job::IsInputSet(int32 index) const
{
    return index >= 0 && index < m_NumRequiredInputs && m_Inputs[index] != nullptr;
}

JobData* Job::GetInputData(int32 index) const
{
    return index >= 0 && index < m_NumRequiredInputs ? m_Inputs[index] : nullptr;
}

bool Job::SetInputData(int32 index, JobData* data)
{
    if (index < 0 || index >= m_NumRequiredInputs)
    {
        Debug::Assert("index >= 0 && index < m_numRequiredInputs", __FILE__, __LINE__);
        return false;
    }
    // The new reference is taken before the old one is dropped: if both are the same object,
    // releasing first could destroy it.
    if (data != nullptr)
        data->AddRef();
    JobData* old = m_Inputs[index];
    m_Inputs[index] = data;
    if (old != nullptr)
        old->Release();
    return true;
}

void Job::SetOutputData(JobData* data)
{
    if (data != nullptr)
        data->AddRef();
    JobData* old = m_Output;
    m_Output = data;
    if (old != nullptr)
        old->Release();
}

bool Job::ConnectTo(Job* target, int32 inputIndex)
{
    // A refused index leaves the earlier link in place; a null target removes it.
    if (target != nullptr && (inputIndex < 0 || inputIndex >= target->GetNumInputs()))
        return false;
    m_ForwardTarget.assign(target);
    m_ForwardInputIndex = target != nullptr ? inputIndex : 0;
    return true;
}

bool Job::MonitoredExecute()
{
    bool result = false;
    // When skipped, result stays false, so if A fails, B and then C fail without Execute being
    // called.
    if (!IsPropagatingFailure())
    {
        // An exception must not leave the pool thread: it is a failure.
        try
        {
            result = Execute();
        }
        catch (...)
        {
            result = false;
        }
    }
    SetResult(result);
    return result;
}

RefPtr<Job> Job::ForwardOutput()
{
    RefPtr<Job> target = m_ForwardTarget;
    if (!target)
        return target;
    if (!DidFail() && m_Output != nullptr)
    {
        target->SetInputData(m_ForwardInputIndex, m_Output);
        // The target took its own reference above, so this drops only the job's. With the output
        // gone, a second call would take the failure path below, so forward once per run.
        m_Output->Release();
        m_Output = nullptr;
        return target;
    }
    // A failed job, or one that succeeded without an output: the successor
    // gets an empty input and passes the failure on.
    RefPtr<JobData> empty(new JobData);
    // The input must not stay null, or the target would never become ready and the failure would
    // stop here.
    target->SetInputData(m_ForwardInputIndex, empty.get());
    target->SetPropagatingFailure();
    // The target may still lack other inputs, so the caller checks IsReady before submitting it.
    return target;
}
} // namespace Quorvane::Jobs
