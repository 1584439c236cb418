// The core's small containers beside their standard peers in the same run:
// the digest map (insert and look up 4096 names) against std::unordered_map,
// a small scratch Buffer against std::vector, and ThreadSafeQueue push/pop
// against std::deque under std::mutex. Ends with the ratio of our time to the
// peer's (below 1 is faster), from the fastest repetition of each.

#include "Quorvane/Util/Buffer.h"
#include "Quorvane/Util/Crypto.h"
#include "Quorvane/Util/HashMap.h"
#include "Quorvane/Util/ThreadSafeQueue.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
using Name = Quorvane::Util::MapString<unsigned long long>;
using DigestMap = Quorvane::Util::Map<Name, Quorvane::Util::Digest<16>, 0, 8>;

constexpr int k_names = 4096;

// Built on the first call and kept for the whole run, so both map benchmarks walk the same keys in
// the same order, from icon0 to icon4095.
const std::vector<Name>& Names()
{
    static const std::vector<Name> s_names = []
    {
        std::vector<Name> names;
        for (int i = 0; i < k_names; ++i)
            names.emplace_back(("interface\\icons\\icon" + std::to_string(i) + ".blp").c_str());
        return names;
    }();
    return s_names;
}

void BM_QuorvaneMap(benchmark::State& state)
{
    const auto& names = Names();
    Quorvane::Util::Digest<16> value;
    for (auto _ : state)
    {
        // A fresh map in each iteration puts construction, growth and destruction inside the
        // measured time, as in the std peer.
        DigestMap map;
        for (const Name& name : names)
            map.Insert(name, value);
        for (const Name& name : names)
            benchmark::DoNotOptimize(map.Find(name, value));
    }
}

// Keyed by the number Key() returns, so std::hash works on an integer and not on the text of the
// name.
void BM_StdUnorderedMap(benchmark::State& state)
{
    const auto& names = Names();
    Quorvane::Util::Digest<16> value;
    for (auto _ : state)
    {
        std::unordered_map<unsigned long long, Quorvane::Util::Digest<16>> map;
        for (const Name& name : names)
            map.emplace(name.Key(), value);
        for (const Name& name : names)
        {
            const auto it = map.find(name.Key());
            // The comma expression copies the digest out on a hit and yields true; a miss yields
            // false and leaves value alone.
            benchmark::DoNotOptimize(it != map.end() ? (value = it->second, true) : false);
        }
    }
}

// A scratch buffer of a size that usually fits inline.
void BM_QuorvaneBuffer(benchmark::State& state)
{
    unsigned long size = 100;
    for (auto _ : state)
    {
        Quorvane::Util::Buffer<256, unsigned char> buffer(size);
        std::memset(buffer.Data(), 1, buffer.Count());
        benchmark::DoNotOptimize(buffer.Data());
        // Cycles through 100, 150, 200, 50 and back to 100: 200 % 200 + 50 gives 50. The result is
        // at most 249, below the 256 of the Buffer.
        size = size % 200 + 50;
    }
}

// Follows the same cycle of sizes as the Buffer benchmark. The vector allocates from the heap and
// zeroes its bytes in every iteration, before the memset.
void BM_StdVector(benchmark::State& state)
{
    unsigned long size = 100;
    for (auto _ : state)
    {
        std::vector<unsigned char> buffer(size);
        std::memset(buffer.data(), 1, buffer.size());
        benchmark::DoNotOptimize(buffer.data());
        size = size % 200 + 50;
    }
}

// One thread pushes 64 values and then drains them, so no other thread contends for the queue. It
// outlives the iterations, and each one leaves it empty for the next.
void BM_QuorvaneQueue(benchmark::State& state)
{
    Quorvane::Util::ThreadSafeQueue<int> queue;
    int out = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < 64; ++i)
            queue.Push(i);
        while (queue.Pop(out))
            benchmark::DoNotOptimize(out);
    }
}

void BM_StdMutexDeque(benchmark::State& state)
{
    std::mutex mutex;
    std::deque<int> queue;
    int out = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < 64; ++i)
        {
            // Locked per operation, not per batch: 64 pushes, 64 pops and the last look at the
            // empty queue take the mutex 129 times an iteration.
            std::lock_guard<std::mutex> hold(mutex);
            queue.push_back(i);
        }
        for (;;)
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (queue.empty())
                break;
            out = queue.front();
            queue.pop_front();
            benchmark::DoNotOptimize(out);
        }
    }
}

// PrintRatios is a template that reads just these three members, so the peerLabel of RatioPair
// isn't needed here.
struct Pair
{
    const char* label;
    const char* ours;
    const char* peer;
};

// The second and third strings must equal the names registered in main, because the reporter finds
// its times by them; a mismatch prints "not measured".
const Pair k_pairs[] = {
    {"Map insert+find vs std::unordered_map", "QuorvaneMap", "StdUnorderedMap"},
    {"Buffer<256> vs std::vector", "QuorvaneBuffer", "StdVector"},
    {"ThreadSafeQueue vs std::deque+std::mutex", "QuorvaneQueue", "StdMutexDeque"},
};

} // namespace

int main(int argc, char** argv)
{
    const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
        {"QuorvaneMap", BM_QuorvaneMap},       {"StdUnorderedMap", BM_StdUnorderedMap},
        {"QuorvaneBuffer", BM_QuorvaneBuffer}, {"StdVector", BM_StdVector},
        {"QuorvaneQueue", BM_QuorvaneQueue},   {"StdMutexDeque", BM_StdMutexDeque},
    };
    for (const auto& [name, function] : benchmarks)
        benchmark::RegisterBenchmark(name, function)->Repetitions(5);

    if (!InitialiseInterleaved(argc, argv))
        return 1;

    // Builds the names before the run, so that the first map benchmark doesn't pay for it.
    Names();
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Our time over the peer's: 80 ns against 100 ns prints 0.80.
    reporter.PrintRatios(k_pairs, [](const Pair& pair, double ours, double peer)
                         { std::printf("%s: ratio %.2f\n", pair.label, ours / peer); });
    benchmark::Shutdown();
    return 0;
}
