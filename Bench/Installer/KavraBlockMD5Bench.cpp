// The cost of per-block MD5s on reads (the installer's build): two archives
// of the same files, written by the library, one with a raw chunk size of
// 16,384 bytes (every read block checked against its digest) and one
// without; reading every file of each (open, read whole, close) in the same
// run. Files are stored uncompressed so that the check is what differs.
//
// QVN_BLOCKMD5_BENCH_MIB sets the size of each archive in MiB (default 1024);
// files are 4 MiB each. The archives live in a private folder under $TMPDIR,
// removed at the end; the page cache is warmed before timing. Ends with the
// ratio with-MD5s / without (1.00: the check costs nothing; below 1: slower).

#include "BenchData.h"
#include "BenchSupport.h"
#include "Quorvane/Kavra.h"
#include "Support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;

constexpr uint32 k_fileBytes = 4u << 20;
constexpr int32 k_chunk = 16384;

struct World
{
    std::string folder;

    std::string withMD5s;
    std::string without;
    std::vector<std::string> names;
    bool ok = false;
};

World& TheWorld()
{
    static World world;
    return world;
}

bool Build(const std::string& path, int32 chunk, const std::vector<std::string>& names)
{
    ArchiveOptions options;
    options.rawChunkSize = chunk;
    HSARCHIVE archive = nullptr;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &options))
        return false;
    std::vector<uint8> data(k_fileBytes);
    BenchData::Rng rng(7);
    bool ok = true;
    for (const std::string& name : names)
    {
        for (size_t i = 0; i < data.size(); i += 8)
        {
            const uint64 value = rng.Next();
            std::memcpy(data.data() + i, &value, 8);
        }
        HSFILERecord* file = nullptr;
        ok = ok && SFileCreateFile(archive, name.c_str(), k_fileBytes, 0, &file) &&
             SFileWriteFile(file, data.data(), k_fileBytes) && SFileFlushFile(file);
        if (file != nullptr)
            SFileCloseFile(file);
    }
    return SFileCloseArchive(archive) && ok;
}

bool ReadAll(const std::string& path, const std::vector<std::string>& names, std::vector<uint8>& buffer)
{
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive))
        return false;
    bool ok = true;
    for (const std::string& name : names)
    {
        HSFILERecord* file = nullptr;
        uint32 read = 0;
        ok = ok && SFileOpenFileEx(archive, name.c_str(), 0, &file) != 0 &&
             SFileReadFile(file, buffer.data(), k_fileBytes, &read) && read == k_fileBytes;
        if (file != nullptr)
            SFileCloseFile(file);
    }
    SFileCloseArchive(archive);
    return ok;
}

void Read(benchmark::State& state, const std::string& path)
{
    World& world = TheWorld();
    if (!world.ok)
    {
        state.SkipWithError("the archives could not be built");
        return;
    }
    std::vector<uint8> buffer(k_fileBytes);
    for (auto _ : state)
    {
        if (!ReadAll(path, world.names, buffer))
        {
            state.SkipWithError("a read failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_fileBytes *
                            static_cast<int64_t>(world.names.size()));
}

void BM_ReadWithBlockMD5s(benchmark::State& state)
{
    Read(state, TheWorld().withMD5s);
}

void BM_ReadWithoutBlockMD5s(benchmark::State& state)
{
    Read(state, TheWorld().without);
}

BENCHMARK(BM_ReadWithBlockMD5s)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);
BENCHMARK(BM_ReadWithoutBlockMD5s)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);

const RatioPair k_pairs[] = {
    {"read every file, block MD5s checked / unchecked", "BM_ReadWithBlockMD5s", "BM_ReadWithoutBlockMD5s",
     "no block MD5s"},
};
} // namespace

int main(int argc, char** argv)
{
    const char* mib = std::getenv("QVN_BLOCKMD5_BENCH_MIB");
    const long total = mib != nullptr ? std::max(4L, std::atol(mib)) : 1024;
    World& world = TheWorld();
    const QuorvaneTest::TempDir folder("blockmd5bench");
    world.folder = folder.Path();
    world.withMD5s = world.folder + "/with.kva";
    world.without = world.folder + "/without.kva";
    for (long i = 0; i < total / 4; ++i)
        world.names.push_back("data\\file" + std::to_string(i) + ".bin");
    world.ok = Build(world.withMD5s, k_chunk, world.names) && Build(world.without, 0, world.names);
    std::vector<uint8> buffer(k_fileBytes);
    world.ok = world.ok && ReadAll(world.withMD5s, world.names, buffer) &&
               ReadAll(world.without, world.names, buffer);

    if (!InitialiseInterleaved(argc, argv))
        return 1;
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(k_pairs, [](const RatioPair& pair, double ours, double peer)
                         { std::printf("%s: %.2f (%s)\n", pair.label, peer / ours, pair.peerLabel); });
    return 0;
}
