// The cost of per-block MD5s on reads (the installer's build): two archives
// of the same files, written by the library, one with a raw chunk size of
// 16,384 bytes (every read block checked against its digest) and one
// without; reading every file of each (open, read whole, close) in the same
// run. Files are stored uncompressed so that the check is what differs.
// Each archive is read twice: every file in one read, and every file in
// reads of 4 KiB in a row (as a caller reading piece by piece does). The
// limit beside them is the MD5 of the same bytes in 16,384-byte blocks from
// memory: a checked read costs the read plus that, and no more.
//
// QVN_BLOCKMD5_BENCH_MIB sets the size of each archive in MiB (default 1024);
// files are 4 MiB each. The archives live in a private folder under $TMPDIR,
// removed at the end; the page cache is warmed before timing. Ends with the
// ratios with-MD5s / without (1.00: the check costs nothing; below 1: slower)
// and with-MD5s / the MD5 limit (1.00: the check costs only the hashing).

#include "BenchData.h"
#include "BenchSupport.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Crypto.h"
#include "Support/TestSupport.h"

#include <algorithm>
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
constexpr uint32 k_smallPiece = 4096;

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

/// Reads every file whole, or in pieces of the given size in a row.
bool ReadAll(const std::string& path, const std::vector<std::string>& names, std::vector<uint8>& buffer,
             uint32 piece = k_fileBytes)
{
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive))
        return false;
    bool ok = true;
    for (const std::string& name : names)
    {
        HSFILERecord* file = nullptr;
        uint32 read = 0;
        ok = ok && SFileOpenFileEx(archive, name.c_str(), 0, &file) != 0;
        for (uint32 at = 0; ok && at < k_fileBytes; at += piece)
        {
            const uint32 count = std::min(piece, k_fileBytes - at);
            ok = SFileReadFile(file, buffer.data() + at, count, &read) && read == count;
        }
        if (file != nullptr)
            SFileCloseFile(file);
    }
    SFileCloseArchive(archive);
    return ok;
}

void Read(benchmark::State& state, const std::string& path, uint32 piece = k_fileBytes)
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
        if (!ReadAll(path, world.names, buffer, piece))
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

void BM_ReadWithBlockMD5sIn4KiB(benchmark::State& state)
{
    Read(state, TheWorld().withMD5s, k_smallPiece);
}

void BM_ReadWithoutBlockMD5sIn4KiB(benchmark::State& state)
{
    Read(state, TheWorld().without, k_smallPiece);
}

/// The limit: the digests of the same amount of bytes, block by block, from
/// one file's worth of memory.
void BM_MD5OfTheBlocks(benchmark::State& state)
{
    const World& world = TheWorld();
    std::vector<uint8> data(k_fileBytes, 0x5a);
    for (auto _ : state)
    {
        for (size_t file = 0; file < world.names.size(); ++file)
        {
            for (uint32 at = 0; at < k_fileBytes; at += k_chunk)
            {
                Util::Digest<16> digest;
                Util::MD5::Hash(digest, data.data() + at, static_cast<uint32>(k_chunk));
                benchmark::DoNotOptimize(digest);
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k_fileBytes *
                            static_cast<int64_t>(world.names.size()));
}

BENCHMARK(BM_ReadWithBlockMD5s)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);
BENCHMARK(BM_ReadWithoutBlockMD5s)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);
BENCHMARK(BM_ReadWithBlockMD5sIn4KiB)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);
BENCHMARK(BM_ReadWithoutBlockMD5sIn4KiB)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);
BENCHMARK(BM_MD5OfTheBlocks)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);

const RatioPair k_pairs[] = {
    {"read every file, block MD5s checked / unchecked", "BM_ReadWithBlockMD5s", "BM_ReadWithoutBlockMD5s",
     "no block MD5s"},
    {"read every file in 4 KiB pieces, block MD5s checked / unchecked", "BM_ReadWithBlockMD5sIn4KiB",
     "BM_ReadWithoutBlockMD5sIn4KiB", "no block MD5s"},
    {"read every file, block MD5s checked / MD5 of the same blocks", "BM_ReadWithBlockMD5s",
     "BM_MD5OfTheBlocks", "limit"},
    {"read every file in 4 KiB pieces, block MD5s checked / MD5 of the same blocks",
     "BM_ReadWithBlockMD5sIn4KiB", "BM_MD5OfTheBlocks", "limit"},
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
