// Private to the job scheduler: the records behind WorkerPool and
// JobController, shared by the common sources and each build's variants.
#pragma once

#include "Quorvane/Lock.h"
#include "Quorvane/ThreadPool.h"
#include "Quorvane/Util/Jobs.h"
#include "Quorvane/Util/ThreadSafeQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace System_Jobs
{
using Quorvane::int32;
using Quorvane::Jobs::Job;
using Quorvane::Jobs::RefPtr;

using ResultQueue = Quorvane::Util::ThreadSafeQueue<Job*>;

/// Where a build keeps a job's flags among the job's three flag bytes: the
/// launcher's build has the result and the propagating-failure mark; the
/// installer's puts its run-inline flag before them. Each build's JobFlags
/// source defines it.
struct JobFlagLayout
{
    int result;
    int propagatingFailure;
};
extern const JobFlagLayout k_JobFlagLayout;

struct WorkerPoolRecord
{
    /// Jobs handed to the pool (started, or completed at once) and not yet
    /// collected. Raised before a job can finish and lowered after it has
    /// left the result queue, so it never falls below the queue's length.
    std::atomic<int32> m_NumInFlightJobs{0};
    std::atomic<bool> m_PoolAborted{false};
    Quorvane::Thread::ThreadPoolRecord* m_ThreadPool = nullptr;
    /// Ready jobs waiting for a thread.
    Quorvane::Util::ThreadSafeQueue<RefPtr<Job>> m_PendingQueue;
    /// Finished jobs, each with the reference taken when it was handed out.
    ResultQueue m_ResultQueue;
};

/// What a pool thread gets for one job. A pool thread that has posted its
/// job goes on with the front of its pool's pending queue (see TakeNextJob)
/// before it returns to the thread pool, so a busy pool runs its queue
/// without a hand-over per job; nextFrom is null where the job must run
/// alone (a job that starts on the calling thread).
struct JobStartRecord
{
    Job* job;
    ResultQueue* resultQueue;
    WorkerPoolRecord* nextFrom;
};

/// Whether a job starts at once on the thread that hands it to its pool
/// instead of on a pool thread: never in the launcher's build; in the
/// installer's when the job is marked to run inline. Each build's JobFlags
/// source defines it beside the flags it reads.
bool StartsOnCallingThread(const Job& job);
/// On a pool thread that has posted its job: moves the front of the pending
/// queue into the record and counts it in flight, in one step under the
/// queue's lock, so the pool never looks idle in between. False (the record
/// unchanged) when the queue is empty, the pool is aborted, or the front job
/// starts on the calling thread.
bool TakeNextJob(WorkerPoolRecord& pool, JobStartRecord* record);
/// TakeNextJob, looking again for a few microseconds while the queue is
/// empty: jobs often come a moment apart (a successor forwarded by the
/// pump), and a thread that goes back to its thread pool sleeps and has to
/// be woken for the next one, which on a busy machine comes late.
bool TakeNextJobSoon(WorkerPoolRecord& pool, JobStartRecord* record);

/// Tells a pumping thread that a job has ended (its result is posted), so
/// that a pump that found nothing to collect can sleep until then instead
/// of coming back at once: a pumping thread that spins takes a core from the
/// pools it feeds. One for the process; a wake for another controller's job
/// only makes a pump return early.
class JobEndSignal
{
public:
    /// The number of job ends so far; taken before looking for results.
    Quorvane::uint64 Seen() const { return m_ends.load(std::memory_order_seq_cst); }
    /// After a job's result is posted. Takes the lock only when a pump waits.
    void Raise();
    /// Waits until a job ends after seen was taken, at most for bound. Spins
    /// first while jobs have lately been ending within moments of a wait,
    /// as a sleeping pump is woken late on a busy machine and holds up every
    /// pool it feeds; where jobs end seldom it goes to sleep at once.
    void WaitAfter(Quorvane::uint64 seen, std::chrono::microseconds bound);

private:
    /// The most brief spins (each a few microseconds) before a wait sleeps.
    static constexpr int k_MostSpinRounds = 8;

    std::atomic<Quorvane::uint64> m_ends{0};
    std::atomic<int> m_waiters{0};
    /// Spins the next wait makes first: raised by a wait that a job end
    /// ended soon, halved by one that slept long or timed out.
    std::atomic<int> m_spinRounds{1};
    std::mutex m_mutex;
    std::condition_variable m_changed;
};
JobEndSignal& JobEnds();

struct JobControllerRecord
{
    JobControllerRecord() { Quorvane::Lock::MutexCreate(m_Mutex); }
    ~JobControllerRecord() { Quorvane::Lock::MutexDestroy(m_Mutex); }
    JobControllerRecord(const JobControllerRecord&) = delete;
    JobControllerRecord& operator=(const JobControllerRecord&) = delete;

    std::vector<Quorvane::Jobs::WorkerPool*> m_Pools;
    std::map<int32, int32> m_ClassToPool;
    /// Recursive: SubmitJob is entered again from Pump.
    Quorvane::Lock::Mutex m_Mutex;
};

/// The pool index of a job class (pool 0 when unmapped); -1 without pools.
/// The caller holds the controller's mutex.
int32 PoolIndexOfClass(const JobControllerRecord& controller, int32 jobClass);

using Hold = Quorvane::Lock::MutexHold;
} // namespace System_Jobs

namespace Quorvane::Jobs
{
/// Runs a job on a pool thread (or inline): executes it, posts it to the
/// result queue and frees the start record.
uint32 JobExecutionThread(void* startRecord);
} // namespace Quorvane::Jobs
