// Shared pieces of the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

/// One of our benchmarks and the peer's it is measured beside, by function
/// name, with the labels of the ratio line.
struct RatioPair
{
    const char* label;
    const char* ours;
    const char* peer;
    const char* peerLabel;
};

/// Prints as the console reporter does and keeps the fastest repetition of
/// each benchmark, under its function name and, when it has arguments, under
/// "name/arguments" too; the programs print their ratios from these times.
class BestTimeReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            Keep(run.run_name.function_name, run.GetAdjustedRealTime());
            if (!run.run_name.args.empty())
                Keep(run.run_name.function_name + "/" + run.run_name.args, run.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    /// The fastest times of ours and of the peer's benchmark; false when
    /// either was not measured.
    bool BestPair(const std::string& ours, const std::string& peer, double* oursTime, double* peerTime) const
    {
        const auto a = m_best.find(ours);
        const auto b = m_best.find(peer);
        if (a == m_best.end() || b == m_best.end())
            return false;
        *oursTime = a->second;
        *peerTime = b->second;
        return true;
    }

    /// A line per pair (any struct with label, ours and peer names) from
    /// the fastest repetitions: print(pair, ours, peer) when both were
    /// measured, else "<label>: not measured".
    template <class Pairs, class Print> void PrintRatios(const Pairs& pairs, Print print) const
    {
        std::printf("\n");
        for (const auto& pair : pairs)
        {
            double ours = 0, peer = 0;
            if (BestPair(pair.ours, pair.peer, &ours, &peer))
                print(pair, ours, peer);
            else
                std::printf("%s: not measured\n", pair.label);
        }
        std::fflush(stdout);
    }

protected:
    std::map<std::string, double> m_best;

private:
    void Keep(const std::string& key, double time)
    {
        double& best = m_best.try_emplace(key, std::numeric_limits<double>::max()).first->second;
        best = std::min(best, time);
    }
};

/// Initialises the benchmark library with the repetitions of ours and the
/// peer's interleaved, so that a passing load on the machine weighs on both
/// alike; flags given on the command line override. False on unknown flags.
inline bool InitialiseInterleaved(int argc, char** argv)
{
    static char s_interleave[] = "--benchmark_enable_random_interleaving=true";
    static std::vector<char*> s_args;
    s_args.assign(argv, argv + argc);
    s_args.insert(s_args.begin() + (argc > 0 ? 1 : 0), s_interleave);
    int count = static_cast<int>(s_args.size());
    benchmark::Initialize(&count, s_args.data());
    return !benchmark::ReportUnrecognizedArguments(count, s_args.data());
}

/// Registers each (name, function) of benchmarks to run once per repetition,
/// in real milliseconds.
template <class Benchmarks> void RegisterSingleRuns(const Benchmarks& benchmarks, int repetitions)
{
    for (const auto& [name, function] : benchmarks)
        benchmark::RegisterBenchmark(name, function)
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
}

/// Runs each benchmark once per repetition (three, interleaved) in real
/// milliseconds and prints, per pair, "<label>: throughput ratio <ours> /
/// <peer label> <peer time / our time>" from the fastest repetitions.
template <class Pairs>
void RunForThroughputRatios(
    std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>> benchmarks, const Pairs& pairs,
    const char* oursLabel)
{
    RegisterSingleRuns(benchmarks, 3);
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(pairs,
                         [oursLabel](const RatioPair& pair, double ours, double peer) {
                             std::printf("%s: throughput ratio %s / %s %.2f\n", pair.label, oursLabel,
                                         pair.peerLabel, peer / ours);
                         });
}
