// The job-graph scheduler: graphs of small jobs run on pools of worker
// threads.
//
// A Job has up to four inputs and one output, each a reference-counted
// JobData. A job whose output is connected to an input of another job hands
// its output over when it finishes; the receiving job is queued once all of
// its inputs are present. A job that fails passes an empty JobData on and
// marks its successor as propagating failure: the rest of the chain is
// completed without running, so the failure reaches the end of the chain.
//
// One thread owns a JobController: it submits work orders and pumps the
// controller, which collects finished jobs, forwards their outputs, queues
// the successors and starts queued jobs on free pool threads. Jobs are routed
// to pools by their job class, usually a four-character code (JobClass).
// Worker threads only run a job's Execute and post the job back. The
// controller's operations are serialised by its own recursive mutex, so other
// threads may submit too; reference counts are atomic.
//
// Two builds of the core share this header. In the installer's build a job
// may run inline (on the thread that pumps its pool, see SetRunInline) and the
// controller answers GetQueuedJobCount; the launcher's build has neither.
#pragma once

#include "Quorvane/Debug.h"
#include "Quorvane/Thread.h"
#include "Quorvane/Types.h"

#include <atomic>
#include <memory>

namespace System_Jobs
{
struct WorkerPoolRecord;
struct JobControllerRecord;
} // namespace System_Jobs

namespace Quorvane::Jobs
{
/// The most inputs a job has.
constexpr int32 MAX_INPUTS = 4;

/// The job class of a four-character code, the first character in the most
/// significant byte: JobClass("read") is 0x72656164.
constexpr int32 JobClass(const char (&code)[5])
{
    return static_cast<int32>((static_cast<uint32>(static_cast<uint8>(code[0])) << 24) |
                              (static_cast<uint32>(static_cast<uint8>(code[1])) << 16) |
                              (static_cast<uint32>(static_cast<uint8>(code[2])) << 8) |
                              static_cast<uint32>(static_cast<uint8>(code[3])));
}

/// Base of reference-counted objects: the count starts at 0 and the release
/// that brings it back to 0 deletes the object through its virtual
/// destructor. The count is atomic: pool threads take and drop references
/// to the data they work on.
template <class T> class RefCounted
{
public:
    RefCounted() = default;
    /// A copy is a new object: its count starts at 0.
    RefCounted(const RefCounted&) {}
    RefCounted& operator=(const RefCounted&) { return *this; }
    virtual ~RefCounted()
    {
        if (m_RefCount.load(std::memory_order_relaxed) != 0)
            Debug::Assert("m_RefCount==0", __FILE__, __LINE__);
    }

    void AddRef() { m_RefCount.fetch_add(1, std::memory_order_relaxed); }
    /// Drops one reference; the last one deletes the object. Releasing an
    /// object that holds none is an assertion and changes nothing.
    void Release()
    {
        const int32 previous = m_RefCount.fetch_sub(1, std::memory_order_acq_rel);
        if (previous <= 0) [[unlikely]]
        {
            m_RefCount.fetch_add(1, std::memory_order_relaxed);
            Debug::Assert("m_RefCount>0", __FILE__, __LINE__);
            return;
        }
        if (previous == 1)
            delete this;
    }
    /// The current count (a snapshot when other threads hold references).
    int32 GetRefCount() const { return m_RefCount.load(std::memory_order_acquire); }

private:
    std::atomic<int32> m_RefCount{0};
};

/// A counted pointer: holds one reference to its object.
template <class T> class RefPtr
{
public:
    RefPtr() noexcept = default;
    RefPtr(T* object) { assign(object); }
    RefPtr(const RefPtr& other) { assign(other.m_Ptr); }
    template <class U> RefPtr(const RefPtr<U>& other) { assign(other.get()); }
    RefPtr(RefPtr&& other) noexcept : m_Ptr(other.m_Ptr) { other.m_Ptr = nullptr; }
    ~RefPtr()
    {
        if (m_Ptr != nullptr)
            m_Ptr->Release();
    }

    // Self-assignment is safe: assign takes the new reference before it drops the old.
    RefPtr& operator=(const RefPtr& other) // NOLINT(bugprone-unhandled-self-assignment)
    {
        assign(other.m_Ptr);
        return *this;
    }
    RefPtr& operator=(RefPtr&& other) noexcept
    {
        if (this != &other)
        {
            T* old = m_Ptr;
            m_Ptr = other.m_Ptr;
            other.m_Ptr = nullptr;
            if (old != nullptr)
                old->Release();
        }
        return *this;
    }
    RefPtr& operator=(T* object)
    {
        assign(object);
        return *this;
    }

    /// Holds object instead (a reference to it first, so self-assignment is
    /// safe), then drops the old one.
    void assign(T* object)
    {
        if (object != nullptr)
            object->AddRef();
        T* old = m_Ptr;
        m_Ptr = object;
        if (old != nullptr)
            old->Release();
    }
    void reset() { assign(nullptr); }
    /// Takes over a reference the caller holds already.
    static RefPtr Adopt(T* object)
    {
        RefPtr held;
        held.m_Ptr = object;
        return held;
    }

    T* get() const { return m_Ptr; }
    T* operator->() const { return m_Ptr; }
    T& operator*() const { return *m_Ptr; }
    explicit operator bool() const { return m_Ptr != nullptr; }
    friend bool operator==(const RefPtr& a, const RefPtr& b) { return a.m_Ptr == b.m_Ptr; }
    friend bool operator==(const RefPtr& a, const T* b) { return a.m_Ptr == b; }

private:
    T* m_Ptr = nullptr;
};

/// What jobs hand each other. A plain JobData is the empty input passed
/// along a failed chain; subclasses carry real payloads.
class JobData : public RefCounted<JobData>
{
public:
    JobData() = default;
    ~JobData() override = default;
};

class WorkerPool;
class JobController;

/// One unit of work with up to MAX_INPUTS inputs and one output.
class Job : public RefCounted<Job>
{
public:
    /// A job that needs numRequiredInputs inputs (above MAX_INPUTS is an
    /// assertion and taken as MAX_INPUTS; below 0 as 0).
    explicit Job(int32 numRequiredInputs);
    /// Drops the inputs, the output and the forward target.
    ~Job() override;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    /// The job's work, on a pool thread; true for success. A successful job
    /// sets its output (SetOutputData) for its successor.
    virtual bool Execute() = 0;
    /// Selects the worker pool (see JobController::MapJobClass).
    virtual int32 GetJobClass() const = 0;
    /// True when every required input is set.
    virtual bool IsReady() const;

    int32 GetNumInputs() const { return m_NumRequiredInputs; }
    /// True when 0 <= index < GetNumInputs() and that input is set.
    bool IsInputSet(int32 index) const;
    /// The input (null when unset or out of range).
    JobData* GetInputData(int32 index) const;
    /// Sets an input: takes a reference to data, drops the one there before.
    /// False (after an assertion), nothing changed, for an index outside
    /// 0 <= index < GetNumInputs().
    bool SetInputData(int32 index, JobData* data);
    JobData* GetOutputData() const { return m_Output; }
    /// True when Execute failed or did not run.
    bool DidFail() const;
    /// True when an upstream job failed: this one will not run.
    bool IsPropagatingFailure() const;

    /// Forwards this job's output to input inputIndex of target. False for an
    /// input index outside the target's inputs.
    bool ConnectTo(Job* target, int32 inputIndex);
    Job* GetForwardTarget() const { return m_ForwardTarget.get(); }
    int32 GetForwardInputIndex() const { return m_ForwardInputIndex; }

    /// Runs Execute unless the job is propagating failure, and records the
    /// result (false also when Execute throws). Returns the result.
    bool MonitoredExecute();
    /// After the job has run: hands the output to the forward target (or,
    /// after a failure or without an output, an empty JobData and the
    /// propagating-failure mark) and returns the target; null without one.
    RefPtr<Job> ForwardOutput();

    /// Installer build: true when the job runs on the thread that starts it
    /// instead of a pool thread.
    bool RunsInline() const;

protected:
    /// Sets the output (taking a reference, dropping the old one).
    void SetOutputData(JobData* data);
    /// Drops the forward target: nothing runs after this job and nothing is
    /// forwarded.
    void ClearForwardTarget() { m_ForwardTarget.reset(); }
    /// Installer build: marks the job to run inline. For constructors.
    void SetRunInline(bool runInline);

private:
    friend class WorkerPool;

    // Which flag byte holds which flag differs between the two builds: the
    // bytes are reached only through these functions.
    void InitFlags();
    void SetResult(bool result);
    void SetPropagatingFailure();

    int32 m_NumRequiredInputs;
    JobData* m_Inputs[MAX_INPUTS];
    JobData* m_Output = nullptr;
    RefPtr<Job> m_ForwardTarget;
    int32 m_ForwardInputIndex = 0;
    uint8 m_Flags[3];
};

/// A job graph under construction: jobs connected output to input.
/// Destroying a work order drops its references to the jobs, so the jobs of
/// a work order never submitted never run; submitted jobs live on through
/// their own references.
class WorkOrder
{
public:
    WorkOrder();
    ~WorkOrder();
    WorkOrder(const WorkOrder&) = delete;
    WorkOrder& operator=(const WorkOrder&) = delete;

    /// Appends the job; returns its index (from 0 in the order added), or -1
    /// for null or for a job already in the work order.
    int32 AddJob(const RefPtr<Job>& job);
    /// Connects the output of job source to input inputIndex of job target.
    /// False, nothing changed, for an index out of range, a source that is
    /// already connected (a job forwards to one job), or a target input that
    /// is already connected or already set with data.
    bool Connect(int32 source, int32 target, int32 inputIndex);
    /// The job at index; null when out of range.
    RefPtr<Job> GetJob(int32 index) const;
    int32 GetNumJobs() const;
    /// The target of the job's connection; -1 when it has none.
    int32 GetNextJob(int32 index) const;
    bool IsInputConnected(int32 target, int32 inputIndex) const;
    /// True when following the connections from the job comes back to a job
    /// already visited.
    bool CheckForCycle(int32 index) const;
    /// True when no chain has a cycle and each required input is either
    /// connected or set, never both.
    bool Validate() const;
    /// Connects each source job to its target (Job::ConnectTo). Only for a
    /// work order that validates: the links of a cycle would keep its jobs
    /// alive for ever.
    void BuildJobGraph();
    /// Validates, builds the graph and submits every job that is ready
    /// (those whose inputs are all preset); the others are submitted by the
    /// controller as their inputs arrive. False, and nothing queued, when
    /// validation fails, when the work order was submitted before, or when
    /// the controller refuses the jobs (no pools, aborted).
    bool SubmitTo(JobController& controller);

    struct Internal;

private:
    std::unique_ptr<Internal> m_pImpl;
};

/// A pool of worker threads with its queue of ready jobs and its queue of
/// finished ones. Used by one controller.
class WorkerPool
{
public:
    /// A pool of threadCount threads (at least 1), started at once.
    explicit WorkerPool(int32 threadCount);
    /// Waits for the jobs running on the pool's threads, then drops every
    /// job still queued.
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Starts function(parameter) on a free thread of the pool; false when
    /// none is free.
    virtual bool RunOnThread(Thread::ThreadFunction function, void* parameter);

    /// Queues a ready job. A job propagating failure is completed at once
    /// without running. False (after an assertion) for a null job, a job not
    /// ready, or an aborted pool.
    bool QueueJob(Job* job);
    /// Starts the job (in the installer build, inline when it asks for it);
    /// false when the pool is aborted or has no free thread.
    bool RunJob(Job* job);
    /// Starts queued jobs on free threads, at most the thread count; an
    /// aborted pool first drops its finished jobs. True while the pool still
    /// has jobs queued, running or finished.
    bool Pump();
    /// A finished job (with the pool's reference), or null when there is none
    /// or the pool is aborted (the job is dropped).
    RefPtr<Job> GetCompletedJob();
    /// Drops the queued and finished jobs and starts nothing more until
    /// Restart. Jobs running on threads finish and are dropped when pumped.
    void Abort();
    void Restart();
    bool IsAborted() const;

    /// Jobs queued and not started.
    int32 GetPendingJobCount() const;
    /// Jobs finished and not collected.
    int32 GetNumCompletedJobs() const;
    /// Jobs started and not finished.
    int32 GetNumRunningJobs() const;
    int32 GetThreadCount() const { return m_ThreadCount; }

private:
    std::unique_ptr<System_Jobs::WorkerPoolRecord> m_pImpl;
    int32 m_ThreadCount;
};

/// Owner of the worker pools; routes jobs to them by job class.
class JobController
{
public:
    JobController();
    /// Deletes every pool (each waits for its running jobs).
    virtual ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    /// Makes the pool of CreateThreadPool; a subclass may return its own type.
    virtual WorkerPool* CreateWorkerPool(int32 threadCount);

    /// Adds a pool of threadCount threads (at least 1); returns its index
    /// (from 0 in creation order), or -1 when no pool could be made.
    int32 CreateThreadPool(int32 threadCount);
    /// Routes jobClass to the pool (a later call replaces the entry). False
    /// (after an assertion) for a pool index out of range. Classes not
    /// mapped go to pool 0.
    bool MapJobClass(int32 jobClass, int32 poolIndex);
    /// The pool that jobClass goes to; -1 when there is no pool.
    int32 GetPoolIndexOfClass(int32 jobClass);
    int32 GetPoolCount();
    /// The pool at index (null when out of range); for inspection.
    WorkerPool* GetPool(int32 index);

    /// Queues a ready job on the pool of its class. False when the job is
    /// not ready, or (after an assertion) when there is no pool or the pool
    /// is aborted.
    bool SubmitJob(Job* job);
    /// Collects the finished jobs of every pool, forwards their outputs and
    /// submits the successors that became ready, then starts queued jobs.
    /// True while any pool has work left; false also without pools.
    bool Pump();

    /// Jobs queued and not started, over all pools.
    int32 GetPendingJobCount();
    /// Jobs queued and not started in one pool (0 after an assertion for an
    /// index out of range).
    int32 GetPendingJobCount(int32 poolId);
    /// Installer build: jobs queued and not started in the pool that jobClass
    /// is mapped to. Callers that hold a pool index use GetPendingJobCount.
    int32 GetQueuedJobCount(int32 jobClass);

    /// Aborts every pool without waiting.
    void Abort_Async();
    /// Aborts every pool and pumps them, every 10 ms, until no job runs on
    /// any pool thread. Returns false (nothing left running).
    bool Abort();
    /// Lets the pools queue and run jobs again after an abort.
    void Restart();

private:
    std::unique_ptr<System_Jobs::JobControllerRecord> m_pImpl;
};
} // namespace Quorvane::Jobs
