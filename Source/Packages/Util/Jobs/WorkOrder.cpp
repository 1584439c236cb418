// Work orders: a job graph is built up, checked and handed to a controller.

#include "Packages/Util/Jobs/JobsPriv.h"
#include "Quorvane/Debug.h"

#include <vector>

namespace Quorvane::Jobs
{
struct WorkOrder::Internal
{
    /// One connection: the source job's output goes to an input of the target.
    struct ConnectionInfo
    {
        int32 source;
        int32 target;
        int32 input;
    };

    std::vector<RefPtr<Job>> jobs;
    std::vector<ConnectionInfo> connections;
    /// Per job, the index of its connection as a source; -1 for none.
    std::vector<int32> outgoing;
    bool submitted = false;

    bool InRange(int32 index) const { return index >= 0 && index < static_cast<int32>(jobs.size()); }
};

WorkOrder::WorkOrder() : m_pImpl(std::make_unique<Internal>()) {}

WorkOrder::~WorkOrder() = default;

int32 WorkOrder::AddJob(const RefPtr<Job>& job)
{
    if (!job)
        return -1;
    // The same job twice would be queued and run twice.
    for (const RefPtr<Job>& held : m_pImpl->jobs)
        if (held == job)
            return -1;
    m_pImpl->jobs.push_back(job);
    m_pImpl->outgoing.push_back(-1);
    return static_cast<int32>(m_pImpl->jobs.size()) - 1;
}

bool WorkOrder::Connect(int32 source, int32 target, int32 inputIndex)
{
    if (!m_pImpl->InRange(source) || !m_pImpl->InRange(target))
        return false;
    const Job& targetJob = *m_pImpl->jobs[static_cast<size_t>(target)];
    if (inputIndex < 0 || inputIndex >= targetJob.GetNumInputs())
        return false;
    if (m_pImpl->outgoing[static_cast<size_t>(source)] >= 0)
        return false;
    if (IsInputConnected(target, inputIndex) || targetJob.IsInputSet(inputIndex))
        return false;
    m_pImpl->outgoing[static_cast<size_t>(source)] = static_cast<int32>(m_pImpl->connections.size());
    m_pImpl->connections.push_back(Internal::ConnectionInfo{source, target, inputIndex});
    return true;
}

RefPtr<Job> WorkOrder::GetJob(int32 index) const
{
    return m_pImpl->InRange(index) ? m_pImpl->jobs[static_cast<size_t>(index)] : RefPtr<Job>();
}

int32 WorkOrder::GetNumJobs() const
{
    return static_cast<int32>(m_pImpl->jobs.size());
}

int32 WorkOrder::GetNextJob(int32 index) const
{
    if (!m_pImpl->InRange(index))
        return -1;
    const int32 connection = m_pImpl->outgoing[static_cast<size_t>(index)];
    return connection >= 0 ? m_pImpl->connections[static_cast<size_t>(connection)].target : -1;
}

bool WorkOrder::IsInputConnected(int32 target, int32 inputIndex) const
{
    for (const Internal::ConnectionInfo& connection : m_pImpl->connections)
        if (connection.target == target && connection.input == inputIndex)
            return true;
    return false;
}

bool WorkOrder::CheckForCycle(int32 index) const
{
    // Each job forwards to at most one job, so a chain that goes on for more
    // steps than there are jobs has come back to a job it visited.
    const int32 jobCount = static_cast<int32>(m_pImpl->jobs.size());
    int32 steps = 0;
    for (int32 current = GetNextJob(index); current >= 0; current = GetNextJob(current))
        if (++steps > jobCount)
            return true;
    return false;
}

bool WorkOrder::Validate() const
{
    const int32 jobCount = static_cast<int32>(m_pImpl->jobs.size());
    for (int32 index = 0; index < jobCount; ++index)
    {
        if (CheckForCycle(index))
            return false;
        const Job& job = *m_pImpl->jobs[static_cast<size_t>(index)];
        for (int32 input = 0; input < job.GetNumInputs(); ++input)
        {
            const bool connected = IsInputConnected(index, input);
            if (connected == job.IsInputSet(input))
                return false;
        }
    }
    return true;
}

void WorkOrder::BuildJobGraph()
{
    for (const Internal::ConnectionInfo& connection : m_pImpl->connections)
        m_pImpl->jobs[static_cast<size_t>(connection.source)]->ConnectTo(
            m_pImpl->jobs[static_cast<size_t>(connection.target)].get(), connection.input);
}

bool WorkOrder::SubmitTo(JobController& controller)
{
    if (m_pImpl->submitted || !Validate())
        return false;
    // Every job that is ready now starts its chain, also a job connected to
    // nothing (a work order of one job).
    std::vector<Job*> ready;
    for (const RefPtr<Job>& job : m_pImpl->jobs)
        if (job->IsReady())
            ready.push_back(job.get());
    // Refused before anything is queued: no pools, or an aborted pool.
    if (controller.GetPoolCount() == 0)
        return false;
    for (Job* job : ready)
    {
        const WorkerPool* pool = controller.GetPool(controller.GetPoolIndexOfClass(job->GetJobClass()));
        if (pool == nullptr || pool->IsAborted())
            return false;
    }
    BuildJobGraph();
    m_pImpl->submitted = true;
    for (Job* job : ready)
        if (!controller.SubmitJob(job))
            return false;
    return true;
}
} // namespace Quorvane::Jobs
