// What the installer's benchmarks share: the ratio lines in milliseconds,
// and the main routine of one of ours beside one peer's, five repetitions
// each, then the ratio line.
#pragma once

#include "BenchSupport.h"

#include <cstdio>

/// A line per pair: the ratio of our fastest time to the peer's, and both
/// times in milliseconds.
template <class Pairs> void PrintMillisecondRatios(const BestTimeReporter& reporter, const Pairs& pairs)
{
    reporter.PrintRatios(pairs,
                         [](const RatioPair& p, double oursTime, double peerTime)
                         {
                             std::printf("%s ratio to %s: %.2f  (ours %.1f ms, %s %.1f ms)\n", p.label,
                                         p.peerLabel, oursTime / peerTime, oursTime, p.peerLabel, peerTime);
                         });
}

inline int RunMillisecondPair(int argc, char** argv, const RatioPair& pair, void (*ours)(benchmark::State&),
                              void (*peer)(benchmark::State&), void (*prepare)())
{
    benchmark::RegisterBenchmark(pair.ours, ours)->Unit(benchmark::kMillisecond)->Repetitions(5);
    benchmark::RegisterBenchmark(pair.peer, peer)->Unit(benchmark::kMillisecond)->Repetitions(5);
    if (!InitialiseInterleaved(argc, argv))
        return 1;
    prepare(); // the input is made before the first measurement
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const RatioPair pairs[] = {pair};
    PrintMillisecondRatios(reporter, pairs);
    benchmark::Shutdown();
    return 0;
}
