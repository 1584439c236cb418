// The commit of an installation that writes 100,000 files, half of them new
// and half replacing files of the game, beside cp -r and mv putting the same
// files in place in the same run. Each round starts from the same tree; only
// the commit (the renames into place and the removal of what they replaced)
// and the peers' commands are timed. The files are empty, as the working
// files are before the install jobs write them, so every side does the same
// name work and no data copy.

#include "InstallerBench.h"

#include "Records/ConflictManager.h"
#include "Records/InstallLog.h"
#include "Support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace
{
constexpr int k_folders = 100;
constexpr int k_filesPerFolder = 1000;

struct Data
{
    QuorvaneTest::TempDir dir{"commitbench"};
    std::string game = dir.File("game");
    std::string staged = dir.File("staged");

    static std::string Folder(int f) { return "d" + std::to_string(f); }
    static std::string Name(int i) { return "file" + std::to_string(i) + ".dat"; }

    /// The game before the installation: every folder, and the old copy of
    /// every second file.
    void MakeGame() const
    {
        std::filesystem::remove_all(game);
        for (int f = 0; f < k_folders; ++f)
        {
            const std::string folder = game + "/" + Folder(f);
            std::filesystem::create_directories(folder);
            for (int i = 0; i < k_filesPerFolder; i += 2)
                std::ofstream(folder + "/" + Name(i), std::ios::binary) << "old";
        }
    }

    /// Every file of the installation, outside the game, for the peers.
    void MakeStaged() const
    {
        std::filesystem::remove_all(staged);
        for (int f = 0; f < k_folders; ++f)
        {
            const std::string folder = staged + "/" + Folder(f);
            std::filesystem::create_directories(folder);
            for (int i = 0; i < k_filesPerFolder; ++i)
                std::ofstream(folder + "/" + Name(i), std::ios::binary);
        }
    }
};

Data& Shared()
{
    static Data s_data;
    return s_data;
}

void BM_ConflictCommit(benchmark::State& state)
{
    Data& data = Shared();
    ConflictManager& manager = ConflictManager::Get();
    for (auto _ : state)
    {
        state.PauseTiming();
        data.MakeGame();
        InstallLog::Get().Clear();
        manager.Reset();
        for (int f = 0; f < k_folders; ++f)
        {
            const std::string folder = data.game + "/" + Data::Folder(f) + "/";
            for (int i = 0; i < k_filesPerFolder; ++i)
                manager.AddFile(1, folder + Data::Name(i), UninstallInfo::Default(),
                                ConflictResolution::Replace(), false);
        }
        std::vector<InstallerStatus> results;
        manager.CreateAllObjects(results);
        if (!results.empty())
            state.SkipWithError("creation failed");
        state.ResumeTiming();
        const bool committed = manager.ResolveConflicts(results);
        state.PauseTiming();
        if (!committed || !results.empty())
            state.SkipWithError("commit failed");
        manager.Reset();
        state.ResumeTiming();
    }
}

/// mv takes the staged files away, so every round stages them afresh.
void RunPeer(benchmark::State& state, const std::string& command)
{
    Data& data = Shared();
    for (auto _ : state)
    {
        state.PauseTiming();
        data.MakeGame();
        data.MakeStaged();
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("peer command failed");
    }
}

void BM_CpRecursive(benchmark::State& state)
{
    RunPeer(state, "cp -r '" + Shared().staged + "/.' '" + Shared().game + "/'");
}

void BM_MvFiles(benchmark::State& state)
{
    // One mv per folder moves its thousand files, replacing the old ones.
    RunPeer(state,
            "cd '" + Shared().staged + "' && for d in d*; do mv -f \"$d\"/* \"../game/$d/\" || exit 1; done");
}
} // namespace

int main(int argc, char** argv)
{
    using Function = void (*)(benchmark::State&);
    const std::pair<const char*, Function> benchmarks[] = {{"BM_ConflictCommit", BM_ConflictCommit},
                                                           {"BM_CpRecursive", BM_CpRecursive},
                                                           {"BM_MvFiles", BM_MvFiles}};
    for (const auto& [name, function] : benchmarks)
        benchmark::RegisterBenchmark(name, function)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(5);
    if (!InitialiseInterleaved(argc, argv))
        return 1;
    Shared(); // the folder is made before the first measurement
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const RatioPair pairs[] = {
        {"Commit of 100,000 new and replaced files", "BM_ConflictCommit", "BM_CpRecursive", "cp -r"},
        {"Commit of 100,000 new and replaced files", "BM_ConflictCommit", "BM_MvFiles", "mv"},
    };
    PrintMillisecondRatios(reporter, pairs);
    benchmark::Shutdown();
    return 0;
}
