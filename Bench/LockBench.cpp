// Cost of the core's mutex and event beside the standard library's, in the
// same run: mutex enter/leave without and with contention (2 and 4 threads
// on one mutex) against std::mutex, and event set/wait round trips between
// two threads (ping-pong) against std::condition_variable, with blocking and
// with timed waits. Ends with the ratio of our time to the peer's time for
// each pair (below 1 is faster than the peer), taken from the fastest
// repetition of each.

#include "Quorvane/Lock.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane;

// ---------------------------------------------------------------------------
// Mutex enter/leave

Lock::ConstructOnce<Lock::RMutex> s_sharedMutex;
std::mutex s_sharedStdMutex;
// Shared by both contended benchmarks. It is a plain long, so each increment relies on the mutex
// held around it.
long s_sharedCounter = 0;

void BM_QuorvaneMutexUncontended(benchmark::State& state)
{
    Lock::RMutex mutex;
    for (auto _ : state)
    {
        Lock::MutexEnter(mutex);
        // Makes the compiler treat memory as touched between enter and leave, so the pair encloses
        // something, as a real critical section would.
        benchmark::ClobberMemory();
        Lock::MutexLeave(mutex);
    }
}

void BM_StdMutexUncontended(benchmark::State& state)
{
    std::mutex mutex;
    for (auto _ : state)
    {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}

// A second peer for the same uncontended figure: k_pairs sets QuorvaneMutexUncontended against
// both this and std::mutex.
void BM_StdRecursiveMutexUncontended(benchmark::State& state)
{
    std::recursive_mutex mutex;
    for (auto _ : state)
    {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}

void BM_QuorvaneMutexContended(benchmark::State& state)
{
    // The reference is taken once per thread ahead of the loop, so reaching through the
    // ConstructOnce wrapper is not part of the timed work.
    Lock::Mutex& mutex = *s_sharedMutex;
    for (auto _ : state)
    {
        Lock::MutexEnter(mutex);
        ++s_sharedCounter;
        Lock::MutexLeave(mutex);
    }
}

void BM_StdMutexContended(benchmark::State& state)
{
    for (auto _ : state)
    {
        s_sharedStdMutex.lock();
        ++s_sharedCounter;
        s_sharedStdMutex.unlock();
    }
}

// ---------------------------------------------------------------------------
// Event round trips: the benchmark thread sets ping and waits for pong; a
// partner thread waits for ping and sets pong.

template <bool Timed> void QuorvanePingPong(benchmark::State& state)
{
    // Nothing here resets the events, so the strict alternation depends on a finished wait using
    // up the set that ended it.
    Lock::REvent ping, pong;
    std::atomic<bool> stop{false};
    auto wait = [](Lock::Event& event)
    {
        // Decided at compile time, so the choice of wait adds no branch to the measured round
        // trip.
        if constexpr (Timed)
        {
            // A null result counts as a wait that ran out, and the wait starts again. A round trip
            // therefore ends only on a set, never on a timeout.
            while (Lock::EventWait(1000, event) == nullptr)
            {
            }
        }
        else
        {
            Lock::EventWaitForever(event);
        }
    };
    std::thread partner(
        [&]
        {
            for (;;)
            {
                wait(ping);
                // The relaxed load leans on the event for ordering: stop is stored before the set
                // of ping that ends the wait above.
                if (stop.load(std::memory_order_relaxed))
                    break;
                Lock::EventSet(pong);
            }
        });
    for (auto _ : state)
    {
        // One iteration is two handoffs, ping to the partner and pong back, so the reported time
        // covers both.
        Lock::EventSet(ping);
        wait(pong);
    }
    // The flag must come before the set. The other way round, the partner could wake, read false,
    // set pong and wait for a ping that never comes, leaving join stuck.
    stop.store(true);
    Lock::EventSet(ping);
    partner.join();
}

template <bool Timed> void StdPingPong(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable pingCv, pongCv;
    bool ping = false;
    bool pong = false;
    bool stop = false;
    // The caller must hold the lock. The flag carries the signal, so a notify sent before the
    // other side waits is not lost: the predicate finds the flag already true and does not block.
    auto wait = [&](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool& flag)
    {
        if constexpr (Timed)
        {
            // With a predicate, wait_for returns the flag's value, so false means the second
            // passed with no signal and the loop waits again.
            while (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return flag; }))
            {
            }
        }
        else
        {
            cv.wait(lock, [&] { return flag; });
        }
        // Uses up the signal while the mutex is held; left true, the next wait would return at
        // once and the two threads would stop alternating.
        flag = false;
    };
    std::thread partner(
        [&]
        {
            // Held for the thread's whole life except inside the waits. A notified thread can thus
            // go on only once the notifier reaches its own wait or releases the lock.
            std::unique_lock<std::mutex> lock(mutex);
            for (;;)
            {
                wait(lock, pingCv, ping);
                if (stop)
                    break;
                pong = true;
                pongCv.notify_one();
            }
        });
    {
        // The inner scope releases the mutex before join. The partner needs it to return from its
        // wait, so joining with it held would deadlock.
        std::unique_lock<std::mutex> lock(mutex);
        for (auto _ : state)
        {
            ping = true;
            pingCv.notify_one();
            wait(lock, pongCv, pong);
        }
        stop = true;
        // Raising stop alone would not end the partner, whose wait tests only ping and looks at
        // stop afterwards.
        ping = true;
        pingCv.notify_one();
    }
    partner.join();
}

void BM_QuorvaneEventPingPong(benchmark::State& state)
{
    QuorvanePingPong<false>(state);
}

void BM_QuorvaneEventTimedPingPong(benchmark::State& state)
{
    QuorvanePingPong<true>(state);
}

void BM_StdCondVarPingPong(benchmark::State& state)
{
    StdPingPong<false>(state);
}

void BM_StdCondVarTimedPingPong(benchmark::State& state)
{
    StdPingPong<true>(state);
}

// ---------------------------------------------------------------------------

void Register(const char* name, void (*function)(benchmark::State&), int threads = 1)
{
    auto* b = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kNanosecond)->Repetitions(5);
    // Wall-clock time counts the time threads spend blocked on the mutex, which CPU time would
    // leave out.
    if (threads > 1)
        b->Threads(threads)->UseRealTime();
}

using Pair = RatioPair;

// The second and third strings must equal the names main passes to Register, including the thread
// count at the end of the contended ones.
const Pair k_pairs[] = {
    {"Mutex enter/leave, uncontended", "QuorvaneMutexUncontended", "StdMutexUncontended", "std::mutex"},
    {"Mutex enter/leave, uncontended", "QuorvaneMutexUncontended", "StdRecursiveMutexUncontended",
     "std::recursive_mutex"},
    {"Mutex enter/leave, 2 threads", "QuorvaneMutexContended2", "StdMutexContended2", "std::mutex"},
    {"Mutex enter/leave, 4 threads", "QuorvaneMutexContended4", "StdMutexContended4", "std::mutex"},
    {"Event set/wait round trip", "QuorvaneEventPingPong", "StdCondVarPingPong", "std::condition_variable"},
    {"Event set/timed wait round trip", "QuorvaneEventTimedPingPong", "StdCondVarTimedPingPong",
     "std::condition_variable"},
};

} // namespace

int main(int argc, char** argv)
{
    Register("QuorvaneMutexUncontended", BM_QuorvaneMutexUncontended);
    Register("StdMutexUncontended", BM_StdMutexUncontended);
    Register("StdRecursiveMutexUncontended", BM_StdRecursiveMutexUncontended);
    // The same function is registered once per thread count, under a name of its own so that
    // k_pairs can tell the runs apart.
    Register("QuorvaneMutexContended2", BM_QuorvaneMutexContended, 2);
    Register("StdMutexContended2", BM_StdMutexContended, 2);
    Register("QuorvaneMutexContended4", BM_QuorvaneMutexContended, 4);
    Register("StdMutexContended4", BM_StdMutexContended, 4);
    Register("QuorvaneEventPingPong", BM_QuorvaneEventPingPong);
    Register("StdCondVarPingPong", BM_StdCondVarPingPong);
    Register("QuorvaneEventTimedPingPong", BM_QuorvaneEventTimedPingPong);
    Register("StdCondVarTimedPingPong", BM_StdCondVarTimedPingPong);

    if (!InitialiseInterleaved(argc, argv))
        return 1;

    s_sharedMutex.Get(); // made before the threads of the contended runs start
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, which fills the reporter. For example, 15 ns for ours and 20 ns for the
    // peer print as 0.75.
    reporter.PrintRatios(k_pairs,
                         [](const Pair& pair, double ours, double peer)
                         {
                             std::printf("%s: ratio to %s %.2f  (ours %.1f ns, %s %.1f ns)\n", pair.label,
                                         pair.peerLabel, ours / peer, ours, pair.peerLabel, peer);
                         });
    benchmark::Shutdown();
    return 0;
}
