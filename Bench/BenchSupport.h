// Shared pieces of the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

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

protected:
    std::map<std::string, double> m_best;

private:
    void Keep(const std::string& key, double time)
    {
        double& best = m_best.try_emplace(key, std::numeric_limits<double>::max()).first->second;
        best = std::min(best, time);
    }
};
