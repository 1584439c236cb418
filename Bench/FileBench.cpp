// Cost of the core file interface beside plain system calls, in the same run
// on the same files:
// - sequential write and read of a 1 GiB file in 1 MiB pieces, through
//   Quorvane::File and through write(2)/read(2) (the layer stack should cost
//   less than 5 %);
// - 100,000 opens and closes of an existing name and 100,000 failing opens of
//   a missing name, each spelled exactly and in the wrong case, through
//   Quorvane::File and through open(2), in a folder of 100 entries and in one
//   of 10,000. A wrong-case open is set beside the plain open of the right
//   name, which is what finding the file costs where names ignore case; a
//   missing name beside a failed open(2).
// Ends with the ratio of our time to the peer's time for each pair (below 1
// is faster than the peer), taken from the fastest repetition of each.
// QUORVANE_BENCH_FILE_MB sets the file size (default 1024).

#include "Quorvane/File.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
namespace File = Quorvane::File;

constexpr int k_piece = 1 << 20;
constexpr int k_opens = 100000;

std::string s_folder;
std::string s_bigFile;
Quorvane::int64 s_bigSize = 0;
std::vector<char> s_buffer(k_piece, 'q');

// The folder sizes the opens are measured in.
constexpr int k_folderSizes[] = {100, 10000};

// Names inside the folder of the given size, which holds other files too.
std::string Name(int folderSize, const char* name)
{
    return s_folder + "/Data" + std::to_string(folderSize) + "/" + name;
}

bool Prepare()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qvn-filebench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return false;
    s_folder = pattern;
    for (int size : k_folderSizes)
    {
        std::filesystem::create_directory(s_folder + "/Data" + std::to_string(size));
        for (int i = 0; i + 1 < size; ++i)
        {
            const int fd = ::open(Name(size, ("Other" + std::to_string(i) + ".bin").c_str()).c_str(),
                                  O_CREAT | O_WRONLY, 0644);
            if (fd >= 0)
                ::close(fd);
        }
        const int fd = ::open(Name(size, "Present.kva").c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
    }

    const char* megabytes = std::getenv("QUORVANE_BENCH_FILE_MB");
    s_bigSize =
        static_cast<Quorvane::int64>(megabytes != nullptr ? std::max(1, std::atoi(megabytes)) : 1024) *
        k_piece;
    s_bigFile = s_folder + "/big.bin";
    const int big = ::open(s_bigFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (big < 0)
        return false;
    bool ok = true;
    for (Quorvane::int64 done = 0; ok && done < s_bigSize; done += k_piece)
        ok = ::write(big, s_buffer.data(), k_piece) == k_piece;
    return ::close(big) == 0 && ok;
}

void WritePlain(benchmark::State& state)
{
    for (auto _ : state)
    {
        const int fd = ::open(s_bigFile.c_str(), O_WRONLY | O_CLOEXEC);
        for (Quorvane::int64 done = 0; done < s_bigSize; done += k_piece)
            if (::write(fd, s_buffer.data(), k_piece) != k_piece)
                state.SkipWithError("write failed");
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * s_bigSize);
}

void WriteCore(benchmark::State& state)
{
    for (auto _ : state)
    {
        File::StreamRecord* file = nullptr;
        if (!File::Open(s_bigFile.c_str(), File::Mode::write | File::Mode::mustexist, file))
        {
            state.SkipWithError("open failed");
            break;
        }
        for (Quorvane::int64 done = 0; done < s_bigSize; done += k_piece)
            if (!File::Write(file, s_buffer.data(), k_piece))
                state.SkipWithError("write failed");
        File::Close(file);
    }
    state.SetBytesProcessed(state.iterations() * s_bigSize);
}

void ReadPlain(benchmark::State& state)
{
    for (auto _ : state)
    {
        const int fd = ::open(s_bigFile.c_str(), O_RDONLY | O_CLOEXEC);
        for (Quorvane::int64 done = 0; done < s_bigSize; done += k_piece)
            if (::read(fd, s_buffer.data(), k_piece) != k_piece)
                state.SkipWithError("read failed");
        ::close(fd);
        benchmark::DoNotOptimize(s_buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * s_bigSize);
}

void ReadCore(benchmark::State& state)
{
    for (auto _ : state)
    {
        File::StreamRecord* file = nullptr;
        if (!File::Open(s_bigFile.c_str(), File::Mode::read | File::Mode::mustexist, file))
        {
            state.SkipWithError("open failed");
            break;
        }
        for (Quorvane::int64 done = 0; done < s_bigSize; done += k_piece)
            if (!File::Read(file, s_buffer.data(), k_piece))
                state.SkipWithError("read failed");
        File::Close(file);
        benchmark::DoNotOptimize(s_buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * s_bigSize);
}

// One iteration is one open (and close when it succeeds).
void OpenPlain(benchmark::State& state, int folderSize, const char* name, bool exists)
{
    const std::string path = Name(folderSize, name);
    for (auto _ : state)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if ((fd >= 0) != exists)
            state.SkipWithError("unexpected open result");
        if (fd >= 0)
            ::close(fd);
    }
}

void OpenCore(benchmark::State& state, int folderSize, const char* name, bool exists)
{
    const std::string path = Name(folderSize, name);
    for (auto _ : state)
    {
        File::StreamRecord* file = nullptr;
        if (File::Open(path.c_str(), File::Mode::read | File::Mode::mustexist, file) != exists)
            state.SkipWithError("unexpected open result");
        if (file != nullptr)
            File::Close(file);
    }
}

/// A pair with its names kept alive for RatioPair's pointers.
struct OwnedPair
{
    std::string label, ours, peer, peerLabel;
};

std::vector<OwnedPair> Pairs()
{
    std::vector<OwnedPair> pairs = {{"sequential write", "WriteCore", "WritePlain", "write(2)"},
                                    {"sequential read", "ReadCore", "ReadPlain", "read(2)"}};
    const OwnedPair opens[] = {
        {"open existing, exact case", "OpenCoreExistingExact", "OpenPlainExisting", "open(2)"},
        {"open existing, wrong case", "OpenCoreExistingWrongCase", "OpenPlainExisting",
         "open(2) of the right name"},
        {"open missing, exact case", "OpenCoreMissingExact", "OpenPlainMissingExact", "failed open(2)"},
        {"open missing, wrong case", "OpenCoreMissingWrongCase", "OpenPlainMissingWrongCase",
         "failed open(2)"},
    };
    for (int size : k_folderSizes)
        for (const OwnedPair& open : opens)
        {
            const std::string suffix = "_" + std::to_string(size);
            pairs.push_back({open.label + ", folder of " + std::to_string(size), open.ours + suffix,
                             open.peer + suffix, open.peerLabel});
        }
    return pairs;
}
} // namespace

int main(int argc, char** argv)
{
    if (!InitialiseInterleaved(argc, argv))
        return 1;
    if (!Prepare())
    {
        std::fprintf(stderr, "FileBench: cannot prepare the files under %s\n", s_folder.c_str());
        return 1;
    }

    using Function = void (*)(benchmark::State&);
    const std::pair<const char*, Function> transfers[] = {{"WritePlain", WritePlain},
                                                          {"WriteCore", WriteCore},
                                                          {"ReadPlain", ReadPlain},
                                                          {"ReadCore", ReadCore}};
    RegisterSingleRuns(transfers, 6);
    const struct
    {
        const char* benchmark;
        bool core;
        const char* name;
        bool exists;
    } opens[] = {
        {"OpenPlainExisting", false, "Present.kva", true},
        {"OpenCoreExistingExact", true, "Present.kva", true},
        {"OpenCoreExistingWrongCase", true, "PRESENT.KVA", true},
        {"OpenPlainMissingExact", false, "Absent.kva", false},
        {"OpenCoreMissingExact", true, "Absent.kva", false},
        {"OpenPlainMissingWrongCase", false, "ABSENT.KVA", false},
        {"OpenCoreMissingWrongCase", true, "ABSENT.KVA", false},
    };
    for (int size : k_folderSizes)
        for (const auto& open : opens)
            benchmark::RegisterBenchmark((std::string(open.benchmark) + "_" + std::to_string(size)).c_str(),
                                         open.core ? OpenCore : OpenPlain, size, open.name, open.exists)
                ->Iterations(k_opens)
                ->Repetitions(5)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();

    const std::vector<OwnedPair> owned = Pairs();
    std::vector<RatioPair> pairs;
    for (const OwnedPair& pair : owned)
        pairs.push_back({pair.label.c_str(), pair.ours.c_str(), pair.peer.c_str(), pair.peerLabel.c_str()});
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(pairs, [](const RatioPair& pair, double ours, double peer)
                         { std::printf("%s: ratio to %s %.3f\n", pair.label, pair.peerLabel, ours / peer); });
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(s_folder, ignored);
    return 0;
}
