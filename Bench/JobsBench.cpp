// Cost of the job-graph scheduler beside a plain std::thread pool, in the
// same run:
//  - per-job overhead: 10,000 empty jobs through a controller with one pool
//    of T threads, against 10,000 empty tasks on a std::thread pool of T;
//  - a chain of read, compress (zlib) and write jobs for each of 10,000 small
//    buffers on three pools (1 reading thread, T compressing threads,
//    1 writing thread, as the installer sets them up), queued with the
//    installer's throttle (pump down to 50 pending above 200, counted in the
//    pool with the most jobs waiting), against the
//    same three steps run as one task per buffer on a std::thread pool of T
//    threads, the writes serialised under a mutex.
// T runs from 1 to the number of hardware threads. Ends with the ratio of
// our time to the peer's for each pair (below 1 is faster than the peer),
// taken from the fastest repetition of each.

#include "Quorvane/Process.h"
#include "Quorvane/Util/Jobs.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane::Jobs;
using Quorvane::int32;

constexpr int k_JobCount = 10000;
constexpr int k_BufferCount = 10000;
constexpr size_t k_BufferSize = 4096;

// ---------------------------------------------------------------------------
// The peer: a fixed set of std::threads over one locked queue.

class StdThreadPool
{
public:
    // Workers start at once and block in Work until a task is posted.
    explicit StdThreadPool(int threads)
    {
        for (int i = 0; i < threads; ++i)
            m_Threads.emplace_back([this] { Work(); });
    }
    // The flag is set under the mutex so that a worker which has just tested its wait condition
    // cannot miss it and sleep on. Workers leave only once the queue is empty, so tasks still
    // queued are run before the joins return.
    ~StdThreadPool()
    {
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            m_Stop = true;
        }
        m_Ready.notify_all();
        for (std::thread& thread : m_Threads)
            thread.join();
    }

    // The task and its count go in under one lock, so WaitIdle cannot see zero while a task is
    // queued. The notification comes after the unlock, so the woken worker need not wait for this
    // thread to let go of the mutex.
    void Post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            m_Tasks.push_back(std::move(task));
            ++m_Unfinished;
        }
        m_Ready.notify_one();
    }
    // Waits for the count of unfinished tasks, not for an empty queue: a task already taken by a
    // worker but still running must hold the caller back too. The pool can be used again
    // afterwards.
    void WaitIdle()
    {
        std::unique_lock<std::mutex> hold(m_Mutex);
        m_Idle.wait(hold, [this] { return m_Unfinished == 0; });
    }

private:
    void Work()
    {
        for (;;)
        {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> hold(m_Mutex);
                m_Ready.wait(hold, [this] { return m_Stop || !m_Tasks.empty(); });
                // Getting past the wait with an empty queue means that the pool is stopping. With
                // tasks left, the worker takes one even after the stop.
                if (m_Tasks.empty())
                    return;
                task = std::move(m_Tasks.front());
                m_Tasks.pop_front();
            }
            // Runs without the mutex, so that tasks can run in parallel and other threads can post
            // meanwhile.
            task();
            std::lock_guard<std::mutex> hold(m_Mutex);
            // The count drops only after the task has returned, so the effects of all tasks are
            // visible to the thread that WaitIdle lets go.
            if (--m_Unfinished == 0)
                m_Idle.notify_all();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Ready;
    std::condition_variable m_Idle;
    std::deque<std::function<void()>> m_Tasks;
    long m_Unfinished = 0;
    bool m_Stop = false;
    std::vector<std::thread> m_Threads;
};

// ---------------------------------------------------------------------------
// Empty jobs

class EmptyJob : public Job
{
public:
    EmptyJob() : Job(0) {}
    bool Execute() override { return true; }
    int32 GetJobClass() const override { return JobClass("none"); }
};

// Pumps on the calling thread until Pump returns false. The benchmarks rely on that meaning that
// all submitted jobs are done: BM_JobsChain reads its output straight afterwards.
void PumpDry(JobController& controller)
{
    while (controller.Pump())
        Quorvane::Process::Sleep(0);
}

void BM_JobsEmpty(benchmark::State& state)
{
    // The controller and its pool are made once, before the timed loop, so creating the threads is
    // not charged to the jobs. The peer's pool is set up the same way.
    JobController controller;
    controller.CreateThreadPool(static_cast<int32>(state.range(0)));
    for (auto _ : state)
    {
        // Submits all the jobs before the first pump, without the throttle that BM_JobsChain uses.
        // Allocating each job is part of the measured time.
        for (int i = 0; i < k_JobCount; ++i)
            controller.SubmitJob(new EmptyJob);
        PumpDry(controller);
    }
    state.SetItemsProcessed(state.iterations() * k_JobCount);
}

void BM_StdPoolEmpty(benchmark::State& state)
{
    StdThreadPool pool(static_cast<int>(state.range(0)));
    std::atomic<long> ran{0};
    for (auto _ : state)
    {
        // Relaxed order is enough for a plain counter: the load below comes after WaitIdle, whose
        // mutex already orders it behind every task.
        for (int i = 0; i < k_JobCount; ++i)
            pool.Post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        pool.WaitIdle();
    }
    benchmark::DoNotOptimize(ran.load());
    state.SetItemsProcessed(state.iterations() * k_JobCount);
}

// ---------------------------------------------------------------------------
// Read, compress, write

struct Corpus
{
    Corpus()
    {
        // Text-like bytes that compress to about a third.
        unsigned seed = 12345;
        const char* words[] = {"archive ", "stream ", "sector ", "patch ", "block ", "table ", "install "};
        sources.resize(k_BufferCount);
        for (std::vector<unsigned char>& buffer : sources)
        {
            while (buffer.size() < k_BufferSize)
            {
                // Unsigned arithmetic wraps, so the overflow is well defined. From 12345 the first
                // step gives 3554416254; shifted right by 16 that is 54236, which is 0 modulo 7,
                // so the first word is "archive ".
                seed = seed * 1103515245u + 12345u;
                const char* word = words[(seed >> 16) % 7];
                // The size is tested for each character, so the last word is cut short and every
                // buffer ends at exactly 4096 bytes.
                for (const char* c = word; *c != '\0' && buffer.size() < k_BufferSize; ++c)
                    buffer.push_back(static_cast<unsigned char>(*c));
                // About one word in five is followed by a byte from the top of the seed, which
                // breaks up the repeats. The first step gives 13884438 here, 3 modulo 5, so no
                // byte is added.
                if ((seed >> 8) % 5 == 0 && buffer.size() < k_BufferSize)
                    buffer.push_back(static_cast<unsigned char>(seed >> 24));
            }
        }
    }
    std::vector<std::vector<unsigned char>> sources;
};

const Corpus& GetCorpus()
{
    static const Corpus s_corpus;
    return s_corpus;
}

std::vector<unsigned char> Compress(const std::vector<unsigned char>& plain)
{
    // The size goes in as the room available, here zlib's upper bound for this input, and comes
    // back as the length really written. Without the resize below, the unused tail would count as
    // output.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::vector<unsigned char> packed(size);
    if (compress2(packed.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 6) != Z_OK)
        std::abort();
    packed.resize(size);
    return packed;
}

/// The sink every variant writes into: one slot per buffer.
struct Output
{
    // The braces pick the size constructor, as a number does not convert implicitly to an inner
    // vector: 10,000 empty slots. The outer vector is never resized while jobs run, so writers of
    // different slots do not disturb each other.
    std::vector<std::vector<unsigned char>> slots{static_cast<size_t>(k_BufferCount)};
    size_t TotalBytes() const
    {
        size_t total = 0;
        for (const std::vector<unsigned char>& slot : slots)
            total += slot.size();
        return total;
    }
};

class IndexData : public JobData
{
public:
    explicit IndexData(int index) : m_Index(index) {}
    int m_Index;
};

class BytesData : public JobData
{
public:
    BytesData(int index, std::vector<unsigned char> bytes) : m_Index(index), m_Bytes(std::move(bytes)) {}
    int m_Index;
    std::vector<unsigned char> m_Bytes;
};

class ReadJob : public Job
{
public:
    ReadJob() : Job(1) {}
    // The cast is unchecked and relies on BM_JobsChain setting input 0 to an IndexData. The "read"
    // is a copy of the source buffer, passed on as this job's output.
    bool Execute() override
    {
        const int index = static_cast<const IndexData*>(GetInputData(0))->m_Index;
        SetOutputData(new BytesData(index, GetCorpus().sources[static_cast<size_t>(index)]));
        return true;
    }
    int32 GetJobClass() const override { return JobClass("read"); }
};

class CompressJob : public Job
{
public:
    CompressJob() : Job(1) {}
    // Input 0 is the output of the ReadJob connected to it. The index travels along with the
    // bytes, so that the write job knows its slot.
    bool Execute() override
    {
        const BytesData* plain = static_cast<const BytesData*>(GetInputData(0));
        SetOutputData(new BytesData(plain->m_Index, Compress(plain->m_Bytes)));
        return true;
    }
    int32 GetJobClass() const override { return JobClass("cmpr"); }
};

class WriteJob : public Job
{
public:
    explicit WriteJob(Output& output) : Job(1), m_Output(output) {}
    // Moves the bytes out of its input and leaves that empty, which works because each compressed
    // result is connected to a single write job. No lock is needed, as each job fills a slot of
    // its own.
    bool Execute() override
    {
        BytesData* packed = static_cast<BytesData*>(GetInputData(0));
        m_Output.slots[static_cast<size_t>(packed->m_Index)] = std::move(packed->m_Bytes);
        return true;
    }
    int32 GetJobClass() const override { return JobClass("writ"); }

private:
    // Only a reference: the Output must outlive every job that writes to it.
    Output& m_Output;
};

// Zero means not yet set. The value is shared by both chain benchmarks and all thread counts.
size_t s_expectedBytes = 0;

// The first caller sets the expected total and later ones must match it. Only the total number of
// bytes is compared, not the contents. It may be called only when no job is still writing.
void Check(const Output& output)
{
    if (s_expectedBytes == 0)
        s_expectedBytes = output.TotalBytes();
    if (output.TotalBytes() != s_expectedBytes)
    {
        std::fprintf(stderr, "JobsBench: the outputs differ (%zu against %zu bytes)\n", output.TotalBytes(),
                     s_expectedBytes);
        std::abort();
    }
}

/// The installer's pending count: the longest queue of its pools.
int32 MostPending(JobController& controller)
{
    int32 most = 0;
    // Takes the longest queue, not the sum: with 30, 180 and 10 waiting the result is 180, which
    // does not set off the throttle although 220 jobs wait in all.
    for (int32 pool = 0; pool < controller.GetPoolCount(); ++pool)
        most = std::max(most, controller.GetPendingJobCount(pool));
    return most;
}

void BM_JobsChain(benchmark::State& state)
{
    // Builds the corpus before the timed loop; otherwise the first read job would pay for it.
    GetCorpus();
    JobController controller;
    const int32 readPool = controller.CreateThreadPool(1);
    // Only this pool grows with T. With the two single-thread pools our side runs T + 2 threads,
    // against the peer's T.
    const int32 computePool = controller.CreateThreadPool(static_cast<int32>(state.range(0)));
    const int32 writePool = controller.CreateThreadPool(1);
    // The codes must be the same as those the jobs return from GetJobClass, or a job would not be
    // tied to its pool.
    controller.MapJobClass(JobClass("read"), readPool);
    controller.MapJobClass(JobClass("cmpr"), computePool);
    controller.MapJobClass(JobClass("writ"), writePool);
    for (auto _ : state)
    {
        Output output;
        for (int i = 0; i < k_BufferCount; ++i)
        {
            WorkOrder order;
            RefPtr<Job> read(new ReadJob);
            read->SetInputData(0, RefPtr<JobData>(new IndexData(i)).get());
            const int32 r = order.AddJob(read);
            const int32 c = order.AddJob(RefPtr<Job>(new CompressJob));
            const int32 w = order.AddJob(RefPtr<Job>(new WriteJob(output)));
            // The output of the first job becomes input 0 of the second, the slot that its Execute
            // reads. The numbers are those AddJob returned for this order.
            order.Connect(r, c, 0);
            order.Connect(c, w, 0);
            if (!order.SubmitTo(controller))
                std::abort();
            // Two limits instead of one: at 201 waiting jobs it pumps until at most 50 are left,
            // so that submitting then goes on for a good while instead of stalling again at the
            // next buffer.
            if (MostPending(controller) > 200)
                while (MostPending(controller) > 50)
                {
                    controller.Pump();
                    Quorvane::Process::Sleep(0);
                }
        }
        // Must come before the check and before the Output goes out of scope, because unfinished
        // write jobs still refer to it. The drain is part of the measured time.
        PumpDry(controller);
        Check(output);
    }
    state.SetItemsProcessed(state.iterations() * k_BufferCount);
}

void BM_StdPoolChain(benchmark::State& state)
{
    GetCorpus();
    StdThreadPool pool(static_cast<int>(state.range(0)));
    std::mutex writeMutex;
    for (auto _ : state)
    {
        Output output;
        for (int i = 0; i < k_BufferCount; ++i)
            pool.Post(
                [i, &output, &writeMutex]
                {
                    // Copies the source as ReadJob does, so that both sides pay for the same copy.
                    std::vector<unsigned char> plain = GetCorpus().sources[static_cast<size_t>(i)];
                    std::vector<unsigned char> packed = Compress(plain);
                    // Taken only after compressing, so the lock covers just the move and
                    // compression still runs in parallel.
                    std::lock_guard<std::mutex> hold(writeMutex);
                    output.slots[static_cast<size_t>(i)] = std::move(packed);
                });
        // The tasks hold references to the Output of this round, so it may not be checked or
        // destroyed before they have all finished.
        pool.WaitIdle();
        Check(output);
    }
    state.SetItemsProcessed(state.iterations() * k_BufferCount);
}

// ---------------------------------------------------------------------------

std::vector<int> ThreadCounts()
{
    // The library may report 0 when the number is unknown; that is taken as 1.
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    // Powers of two below the full count, then the full count itself: 12 threads give 1, 2, 4, 8,
    // 12, and 8 give 1, 2, 4, 8. The strict comparison keeps the last value from appearing twice.
    for (int count = 1; count < all; count *= 2)
        counts.push_back(count);
    counts.push_back(all);
    return counts;
}

void Register(const char* name, void (*function)(benchmark::State&))
{
    // The work happens on pool threads, so wall-clock time decides the iterations, and the CPU
    // time is that of the whole process instead of the calling thread alone.
    auto* b = benchmark::RegisterBenchmark(name, function)
                  ->Unit(benchmark::kMillisecond)
                  ->Repetitions(3)
                  // Each repetition first grows the process's heaps and
                  // wakes its threads, which the first iterations of a run
                  // would otherwise pay for: a tenth of a second unmeasured.
                  ->MinWarmUpTime(0.1)
                  ->UseRealTime()
                  ->MeasureProcessCPUTime();
    for (int count : ThreadCounts())
        b->Arg(count);
}

struct Pair
{
    const char* label;
    const char* ours;
    const char* peer;
    int items;
};

// The names must be the ones main registers, since the reporter looks the times up by them.
const Pair k_pairs[] = {
    {"10,000 empty jobs", "JobsEmpty", "StdPoolEmpty", k_JobCount},
    {"read, compress, write of 10,000 buffers", "JobsChain", "StdPoolChain", k_BufferCount},
};

// Prints each pair's ratio, argument by argument, from the fastest repetitions.
class RatioReporter : public BestTimeReporter
{
public:
    // Hides the base class's PrintRatios, which takes the pairs and a callback; here each pair has
    // one result per thread count instead of one in all.
    void PrintRatios() const
    {
        std::printf("\nRatio of our time to the std::thread pool's (below 1 is faster):\n");
        for (const Pair& pair : k_pairs)
        {
            for (int count : ThreadCounts())
            {
                const std::string arg = std::to_string(count);
                double ours = 0, peer = 0;
                // Looks both sides up as name, slash, thread count, such as "JobsEmpty/4". If
                // either time is missing, the pair gets a line saying so and the loop goes on, so
                // the zeros above are never divided.
                if (!BestPair(std::string(pair.ours) + "/" + arg, std::string(pair.peer) + "/" + arg, &ours,
                              &peer))
                {
                    std::printf("%s, %d threads: not measured\n", pair.label, count);
                    continue;
                }
                // The times are in milliseconds, so the cost of an item is multiplied by 1000: 25
                // ms for 10,000 jobs prints as 2.50 us.
                std::printf("%s, %2d threads: ratio %.2f  (ours %.2f ms, %.2f us an item; peer %.2f ms)\n",
                            pair.label, count, ours / peer, ours, ours * 1000.0 / pair.items, peer);
            }
        }
        std::fflush(stdout);
    }
};
} // namespace

int main(int argc, char** argv)
{
    Register("JobsEmpty", BM_JobsEmpty);
    Register("StdPoolEmpty", BM_StdPoolEmpty);
    Register("JobsChain", BM_JobsChain);
    Register("StdPoolChain", BM_StdPoolChain);

    if (!InitialiseInterleaved(argc, argv))
        return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
