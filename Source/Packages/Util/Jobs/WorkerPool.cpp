// Worker pools: a thread pool with a queue of ready jobs and a queue of
// finished ones.

#include "Packages/Util/Jobs/JobsPriv.h"
#include "Quorvane/Debug.h"
#include "Quorvane/Hardware.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Process.h"
#include "Quorvane/ThreadPool.h"

#include <algorithm>
#include <chrono>

namespace System_Jobs
{
namespace
{
// Drops every finished job; each was counted in flight.
void DropResults(WorkerPoolRecord& pool)
{
    Job* job = nullptr;
    while (pool.m_ResultQueue.Pop(job))
    {
        pool.m_NumInFlightJobs.fetch_sub(1, std::memory_order_acq_rel);
        job->Release();
    }
}

/// Makes the start record of a job and counts the job in flight (taking a
/// reference for the result queue).
JobStartRecord* PrepareRun(WorkerPoolRecord& pool, Job* job)
{
    auto* record = new JobStartRecord{job, &pool.m_ResultQueue, &pool};
    job->AddRef();
    // Counted before the job can finish, so the count of running jobs never
    // goes below 0.
    pool.m_NumInFlightJobs.fetch_add(1, std::memory_order_acq_rel);
    return record;
}

/// Undoes PrepareRun for a job that could not be started.
void AbandonRun(WorkerPoolRecord& pool, JobStartRecord* record)
{
    pool.m_NumInFlightJobs.fetch_sub(1, std::memory_order_acq_rel);
    record->job->Release();
    delete record;
}

/// Threads of all the worker pools alive in the process.
std::atomic<int32> s_poolThreads{0};

/// Whether the pools and the thread that pumps them are more threads than
/// the machine runs at once.
bool MoreThreadsThanCores()
{
    static const int32 s_hardwareThreads = static_cast<int32>(Quorvane::Hardware::NumHWThreads());
    return s_poolThreads.load(std::memory_order_relaxed) + 1 > s_hardwareThreads;
}
} // namespace

void JobEndSignal::Raise()
{
    // Sequentially consistent with the waiter's count and look: either the
    // waiter sees this end, or this sees the waiter and wakes it.
    m_ends.fetch_add(1, std::memory_order_seq_cst);
    if (m_waiters.load(std::memory_order_seq_cst) == 0)
        return;
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_changed.notify_all();
}

void JobEndSignal::WaitAfter(Quorvane::uint64 seen, std::chrono::microseconds bound)
{
    const auto ended = [this, seen] { return Seen() != seen; };
    const int rounds = m_spinRounds.load(std::memory_order_relaxed);
    const int more = std::min(rounds + 1, k_MostSpinRounds);
    for (int round = 0; round < rounds; ++round)
        if (Quorvane::Lock::SpinToEnter(ended))
        {
            m_spinRounds.store(more, std::memory_order_relaxed);
            return;
        }
    // A job that ends within this long after the spins gave up would have
    // been caught by a few more of them.
    constexpr std::chrono::microseconds k_soon{200};
    const auto start = std::chrono::steady_clock::now();
    bool endedInTime = false;
    m_waiters.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        endedInTime = m_changed.wait_for(hold, bound, ended);
    }
    m_waiters.fetch_sub(1, std::memory_order_seq_cst);
    const bool soon = endedInTime && std::chrono::steady_clock::now() - start < k_soon;
    m_spinRounds.store(soon ? more : rounds / 2, std::memory_order_relaxed);
}

JobEndSignal& JobEnds()
{
    static JobEndSignal s_signal;
    return s_signal;
}

bool TakeNextJob(WorkerPoolRecord& pool, JobStartRecord* record)
{
    Hold hold(pool.m_PendingQueue.GetMutex());
    // Abort clears the queue and raises the flag under this lock.
    if (pool.m_PoolAborted.load(std::memory_order_acquire) || pool.m_PendingQueue.IsEmpty())
        return false;
    RefPtr<Job>& front = pool.m_PendingQueue.Front();
    if (StartsOnCallingThread(*front))
        return false;
    Job* job = front.get();
    job->AddRef();
    pool.m_NumInFlightJobs.fetch_add(1, std::memory_order_acq_rel);
    pool.m_PendingQueue.PopNoLock();
    record->job = job;
    return true;
}

bool TakeNextJobSoon(WorkerPoolRecord& pool, JobStartRecord* record)
{
    // The queue's length is read without its lock, so the looks do not hold
    // up whoever fills the queue.
    return Quorvane::Lock::SpinToEnter(
        [&pool, record] { return !pool.m_PendingQueue.IsEmpty() && TakeNextJob(pool, record); });
}
} // namespace System_Jobs

namespace Quorvane::Jobs
{
uint32 JobExecutionThread(void* startRecord)
{
    // A job that ran this long pays next to nothing for a yield after it.
    constexpr std::chrono::microseconds k_longJob{20};
    System_Jobs::JobStartRecord* record = static_cast<System_Jobs::JobStartRecord*>(startRecord);
    do
    {
        // Only a pool thread gives its core up: a job run inline holds the
        // pumping thread, which the yield is meant to let through.
        const bool crowded = record->nextFrom != nullptr && System_Jobs::MoreThreadsThanCores();
        const auto began =
            crowded ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        record->job->MonitoredExecute();
        const bool ranLong = crowded && std::chrono::steady_clock::now() - began >= k_longJob;
        // From here on the job belongs to the thread that collects it.
        record->resultQueue->Push(record->job);
        System_Jobs::JobEnds().Raise();
        // Where the pools have more threads than the machine has cores, a
        // thread that has just been woken to forward this result (the pump)
        // or to run its successor may be waiting for this core, and the
        // pools it feeds wait with it; a pool thread that has worked for a
        // while lets it run first. Short jobs go on at once, as a yield
        // would cost more than they do.
        if (ranLong)
            Process::Sleep(0);
    } while (record->nextFrom != nullptr && System_Jobs::TakeNextJobSoon(*record->nextFrom, record));
    delete record;
    return 0;
}

WorkerPool::WorkerPool(int32 threadCount)
    : m_pImpl(std::make_unique<System_Jobs::WorkerPoolRecord>()),
      m_ThreadCount(threadCount > 0 ? threadCount : 1)
{
    const bool created =
        Thread::CreatePool(&m_pImpl->m_ThreadPool, m_ThreadCount, m_ThreadCount, 0, Thread::Affinity{});
    QVN_ASSERTM(created, "the worker pool's %d threads could not be started",
                static_cast<int>(m_ThreadCount));
    System_Jobs::s_poolThreads.fetch_add(m_ThreadCount, std::memory_order_relaxed);
}

WorkerPool::~WorkerPool()
{
    System_Jobs::s_poolThreads.fetch_sub(m_ThreadCount, std::memory_order_relaxed);
    // Waits for the jobs running on the pool's threads: they end up in the
    // result queue.
    Thread::ClosePool(m_pImpl->m_ThreadPool);
    m_pImpl->m_ThreadPool = nullptr;
    System_Jobs::DropResults(*m_pImpl);
}

bool WorkerPool::RunOnThread(Thread::ThreadFunction function, void* parameter)
{
    // Without a pool of its own the call would go to the system pool.
    if (m_pImpl->m_ThreadPool == nullptr)
        return false;
    return Thread::CreateFromPool(m_pImpl->m_ThreadPool, function, parameter, 0, 0);
}

bool WorkerPool::RunJob(Job* job)
{
    if (job == nullptr || m_pImpl->m_PoolAborted.load(std::memory_order_acquire))
        return false;
    System_Jobs::JobStartRecord* record = System_Jobs::PrepareRun(*m_pImpl, job);
    // A job that starts on the calling thread holds that thread (the one that
    // pumps the controller) for its whole execution.
    if (System_Jobs::StartsOnCallingThread(*job))
    {
        // This job only: the pumping thread does not go on with the queue.
        record->nextFrom = nullptr;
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

bool WorkerPool::QueueJob(Job* job)
{
    if (job == nullptr)
    {
        Debug::Assert("pJob", __FILE__, __LINE__);
        return false;
    }
    if (!job->IsReady())
    {
        Debug::Assert("pJob->IsReady()", __FILE__, __LINE__);
        return false;
    }
    if (m_pImpl->m_PoolAborted.load(std::memory_order_acquire))
    {
        Debug::Assert("!m_pImpl->m_PoolAborted", __FILE__, __LINE__);
        return false;
    }
    if (job->IsPropagatingFailure())
    {
        // Completed at once without running: the next pump passes the
        // failure on.
        job->AddRef();
        job->MonitoredExecute();
        m_pImpl->m_NumInFlightJobs.fetch_add(1, std::memory_order_acq_rel);
        m_pImpl->m_ResultQueue.Push(job);
        System_Jobs::JobEnds().Raise();
        return true;
    }
    m_pImpl->m_PendingQueue.Push(RefPtr<Job>(job));
    return true;
}

bool WorkerPool::Pump()
{
    if (m_pImpl->m_PoolAborted.load(std::memory_order_acquire))
        System_Jobs::DropResults(*m_pImpl);
    Lock::Mutex& queueLock = m_pImpl->m_PendingQueue.GetMutex();
    for (int32 count = 0; count < m_ThreadCount; ++count)
    {
        Lock::MutexEnter(queueLock);
        if (m_pImpl->m_PendingQueue.IsEmpty())
        {
            Lock::MutexLeave(queueLock);
            break;
        }
        RefPtr<Job> job = m_pImpl->m_PendingQueue.Front();
        // A job for a pool thread is handed over under the queue's lock, so
        // that no pool thread going on with the queue takes it meanwhile. A
        // job that starts on this thread stays at the front while it runs (no
        // pool thread takes such a job), and the lock is left for that time:
        // the job may queue more work.
        const bool here = System_Jobs::StartsOnCallingThread(*job);
        if (here)
            Lock::MutexLeave(queueLock);
        // A job that cannot start stays at the front for the next pump.
        const bool started = RunJob(job.get());
        if (started)
            m_pImpl->m_PendingQueue.Pop();
        if (!here)
            Lock::MutexLeave(queueLock);
        if (!started)
            break;
    }
    // The pending queue first: a pool thread counts a job in flight before it
    // leaves the queue, so a job never slips between the two looks.
    if (!m_pImpl->m_PendingQueue.IsEmpty())
        return true;
    return m_pImpl->m_NumInFlightJobs.load(std::memory_order_acquire) != 0 ||
           !m_pImpl->m_ResultQueue.IsEmpty();
}

RefPtr<Job> WorkerPool::GetCompletedJob()
{
    Job* job = nullptr;
    if (!m_pImpl->m_ResultQueue.Pop(job))
        return RefPtr<Job>();
    m_pImpl->m_NumInFlightJobs.fetch_sub(1, std::memory_order_acq_rel);
    if (m_pImpl->m_PoolAborted.load(std::memory_order_acquire))
    {
        job->Release();
        return RefPtr<Job>();
    }
    return RefPtr<Job>::Adopt(job);
}

void WorkerPool::Abort()
{
    {
        // Under the queue's lock: a pool thread taking its next job sees
        // either the job still queued and the pool open, or neither.
        System_Jobs::Hold hold(m_pImpl->m_PendingQueue.GetMutex());
        m_pImpl->m_PendingQueue.Clear();
        m_pImpl->m_PoolAborted.store(true, std::memory_order_release);
    }
    // Each dropped job leaves the in-flight count too, or the pool would
    // look busy for ever.
    System_Jobs::DropResults(*m_pImpl);
}

void WorkerPool::Restart()
{
    m_pImpl->m_PoolAborted.store(false, std::memory_order_release);
}

bool WorkerPool::IsAborted() const
{
    return m_pImpl->m_PoolAborted.load(std::memory_order_acquire);
}

int32 WorkerPool::GetPendingJobCount() const
{
    return static_cast<int32>(m_pImpl->m_PendingQueue.Size());
}

int32 WorkerPool::GetNumCompletedJobs() const
{
    return static_cast<int32>(m_pImpl->m_ResultQueue.Size());
}

int32 WorkerPool::GetNumRunningJobs() const
{
    // The finished jobs first: pool threads going on with the queue raise the
    // in-flight count meanwhile, but every job in the result queue stays
    // counted in flight until this thread collects it, so the later count is
    // never the smaller (a job that finishes between the two looks is
    // counted as running once more).
    const int32 completed = static_cast<int32>(m_pImpl->m_ResultQueue.Size());
    const int32 inFlight = m_pImpl->m_NumInFlightJobs.load(std::memory_order_acquire);
    if (inFlight < completed)
    {
        Debug::Assert("(uint)m_pImpl->m_NumInFlightJobs>=m_pImpl->m_ResultQueue.Size()", __FILE__, __LINE__);
        return 0;
    }
    return inFlight - completed;
}
} // namespace Quorvane::Jobs
