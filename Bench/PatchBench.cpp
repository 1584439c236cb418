// BSDIFF40 patch application beside Debian's bspatch on the same patch, in
// the same run.
//
// Two 64 MiB files (QVN_PATCH_BENCH_MIB for another size) that differ the
// way two builds of a program do: small changes to about one byte in twelve
// throughout (shifted addresses and offsets), and in scattered places short
// overwrites, insertions and deletions. The patch is
// written in bsdiff's own form (bzip2-compressed blocks, 8-byte control
// values) from the known edits; with QVN_PATCH_BENCH_BSDIFF=1 the bsdiff tool
// makes it instead (slow: about a minute and a half for 64 MiB). The patch
// is then turned into this system's layout with the tests' converter.
//
// Two ways to rebuild the new file take turns in every round, doing the same
// work:
//   ours              read the old file and the bzip2-compressed patch file,
//                     expand the patch, apply, write the new file;
//   bspatch           the bspatch program on the bsdiff-form patch.
// Every result is checked against the new file. Ends with the time ratio
// bspatch / ours (above 1: ours faster).

#include "../Tests/Packages/Util/Patch/PatchTestSupport.h"
#include "Quorvane/Util/Patch/Patch.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace PatchTest;
using Clock = std::chrono::steady_clock;

size_t FileBytes()
{
    size_t mib = 64;
    if (const char* value = std::getenv("QVN_PATCH_BENCH_MIB"))
    {
        mib = std::max<size_t>(1, std::strtoull(value, nullptr, 10));
    }
    return mib * 1024 * 1024;
}

/// The old file: 4 KiB runs of text-like, random, structured and zero bytes.
Bytes MakeOld(size_t size)
{
    static const char* const k_words[] = {"install ", "the ",     "sector ", "archive ", "patch\n",    "of ",
                                          "player ",  "version ", "data ",   "file ",    "(listfile) "};
    std::mt19937 random(42);
    Bytes data(size, 0);
    for (size_t block = 0; block * 4096 < size; ++block)
    {
        uint8* at = data.data() + block * 4096;
        const size_t length = std::min<size_t>(4096, size - block * 4096);
        switch (block % 4)
        {
        case 0:
            for (size_t i = 0; i < length;)
            {
                for (const char* w = k_words[random() % std::size(k_words)]; *w != 0 && i < length; ++w)
                {
                    at[i++] = static_cast<uint8>(*w);
                }
            }
            break;
        case 1:
            for (size_t i = 0; i < length; ++i)
            {
                at[i] = static_cast<uint8>(random());
            }
            break;
        case 2:
            for (size_t i = 0; i + 4 <= length; i += 4)
            {
                const uint32 value = static_cast<uint32>(block * 1024 + i / 4) | 0x80000000u;
                std::memcpy(at + i, &value, 4);
            }
            break;
        default:
            break;
        }
    }
    return data;
}

void PutOfftout(Bytes& out, int64 value)
{
    uint64_t magnitude = static_cast<uint64_t>(value < 0 ? -value : value);
    for (int i = 0; i < 8; ++i)
    {
        out.push_back(static_cast<uint8>(magnitude >> (8 * i)) | (i == 7 && value < 0 ? 0x80 : 0));
    }
}

Bytes Bzip2(const Bytes& data)
{
    Bytes out(data.size() + data.size() / 100 + 600);
    unsigned int size = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                 static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
    {
        std::fprintf(stderr, "bzip2 failed\n");
        std::abort();
    }
    out.resize(size);
    return out;
}

struct Pair
{
    Bytes m_old;
    Bytes m_new;
    Bytes m_bsdiffPatch; // bsdiff's own form
    size_t m_triples = 0;
    /// The share of zero bytes in the diff block.
    double m_diffZeros = 0;
};

/// One byte of a matched run: mostly the old byte, about one in twelve
/// changed a little, as a shifted address or offset in a rebuilt program is.
void CopyNearly(Pair& pair, Bytes& diff, uint8 old, std::mt19937& random)
{
    uint8 byte = old;
    if (random() % 12 == 0)
        byte = static_cast<uint8>(byte + 1 + random() % 16);
    pair.m_new.push_back(byte);
    diff.push_back(static_cast<uint8>(byte - old));
}

/// Edits the old file in scattered places and writes the bsdiff-form patch
/// that describes exactly those edits.
Pair MakePair()
{
    Pair pair;
    pair.m_old = MakeOld(FileBytes());
    const Bytes& old = pair.m_old;
    std::mt19937 random(7);

    Bytes control;
    Bytes diff;
    Bytes extra;
    size_t oldAt = 0;
    int64 x = 0;
    auto endTriple = [&](int64 y, int64 z)
    {
        PutOfftout(control, x);
        PutOfftout(control, y);
        PutOfftout(control, z);
        x = 0;
        ++pair.m_triples;
    };
    // One edit in every 16 KiB on average.
    while (true)
    {
        const size_t next = oldAt + 1024 + random() % 31744;
        if (next + 1024 > old.size())
        {
            break;
        }
        for (; oldAt < next; ++oldAt, ++x)
            CopyNearly(pair, diff, old[oldAt], random);
        const size_t length = 1 + random() % 256;
        switch (random() % 8)
        {
        case 0: // insertion
            for (size_t i = 0; i < length; ++i)
            {
                const uint8 byte = static_cast<uint8>(random());
                pair.m_new.push_back(byte);
                extra.push_back(byte);
            }
            endTriple(static_cast<int64>(length), 0);
            break;
        case 1: // deletion
            endTriple(0, static_cast<int64>(length));
            oldAt += length;
            break;
        default: // overwrite of a few bytes
            for (size_t i = 0; i < length % 24 + 1; ++i, ++oldAt, ++x)
            {
                const uint8 byte = static_cast<uint8>(random());
                pair.m_new.push_back(byte);
                diff.push_back(static_cast<uint8>(byte - old[oldAt]));
            }
            break;
        }
    }
    for (; oldAt < old.size(); ++oldAt, ++x)
        CopyNearly(pair, diff, old[oldAt], random);
    endTriple(0, 0);
    pair.m_diffZeros = static_cast<double>(std::count(diff.begin(), diff.end(), uint8{0})) /
                       static_cast<double>(std::max<size_t>(1, diff.size()));

    const Bytes controlPacked = Bzip2(control);
    const Bytes diffPacked = Bzip2(diff);
    const Bytes extraPacked = Bzip2(extra);
    Bytes& patch = pair.m_bsdiffPatch;
    patch = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    PutOfftout(patch, static_cast<int64>(controlPacked.size()));
    PutOfftout(patch, static_cast<int64>(diffPacked.size()));
    PutOfftout(patch, static_cast<int64>(pair.m_new.size()));
    Append(patch, controlPacked);
    Append(patch, diffPacked);
    Append(patch, extraPacked);
    return pair;
}

struct Setup
{
    TempDir m_dir;
    Pair m_pair;
    Bytes m_chunked;                // this system's chunked patch, raw
    size_t m_chunkedStoredSize = 0; // its bzip2-compressed file
};

bool Prepare(Setup& s)
{
    s.m_pair = MakePair();
    if (const char* tool = std::getenv("QVN_PATCH_BENCH_BSDIFF"); tool != nullptr && *tool == '1')
    {
        WriteFile(s.m_dir / "old", s.m_pair.m_old);
        WriteFile(s.m_dir / "new", s.m_pair.m_new);
        if (!RunTool({"bsdiff", (s.m_dir / "old").string(), (s.m_dir / "new").string(),
                      (s.m_dir / "bsdiff.patch").string()}))
        {
            std::fprintf(stderr, "bsdiff failed\n");
            std::abort();
        }
        s.m_pair.m_bsdiffPatch = ReadFile(s.m_dir / "bsdiff.patch").value_or(Bytes());
    }
    const std::optional<Bytes> converted = ConvertDebianPatch(s.m_pair.m_bsdiffPatch);
    if (!converted)
    {
        std::fprintf(stderr, "the patch did not convert\n");
        std::abort();
    }
    // Count the triples of the patch actually applied (bsdiff's own when it made it).
    s.m_pair.m_triples =
        (static_cast<size_t>((*converted)[8]) | (static_cast<size_t>((*converted)[9]) << 8) |
         (static_cast<size_t>((*converted)[10]) << 16) | (static_cast<size_t>((*converted)[11]) << 24)) /
        12;
    s.m_chunked = MakeChunked("BSDP", *converted, s.m_pair.m_old, s.m_pair.m_new);
    const Bytes stored = Bzip2(s.m_chunked);
    s.m_chunkedStoredSize = stored.size();
    return WriteFile(s.m_dir / "old", s.m_pair.m_old) &&
           WriteFile(s.m_dir / "bsdiff.patch", s.m_pair.m_bsdiffPatch) &&
           WriteFile(s.m_dir / "ours.patch.bz2", stored);
}

/// Made once; its folder is removed at exit.
Setup& TheSetup()
{
    static Setup s;
    static const bool ready = Prepare(s);
    if (!ready)
    {
        std::fprintf(stderr, "cannot write the bench files in %s\n", s.m_dir.Path().c_str());
        std::abort();
    }
    return s;
}

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Check(bool ok, const Bytes& made, const char* what)
{
    if (!ok || made != TheSetup().m_pair.m_new)
    {
        std::fprintf(stderr, "%s did not rebuild the new file\n", what);
        std::abort();
    }
}

double OursFiles()
{
    const Setup& s = TheSetup();
    const Clock::time_point start = Clock::now();
    const std::optional<Bytes> old = ReadFile(s.m_dir / "old");
    const std::optional<Bytes> stored = ReadFile(s.m_dir / "ours.patch.bz2");
    Bytes patch(s.m_chunked.size());
    unsigned int patchSize = static_cast<unsigned int>(patch.size());
    bool ok = old && stored &&
              BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(patch.data()), &patchSize,
                                         const_cast<char*>(reinterpret_cast<const char*>(stored->data())),
                                         static_cast<unsigned int>(stored->size()), 0, 0) == BZ_OK;
    Bytes out(s.m_pair.m_new.size());
    ok = ok &&
         Quorvane::Patch::Apply(patch.data(), patchSize, out.data(), out.size(), old->data(), old->size(), 0);
    ok = ok && WriteFile(s.m_dir / "ours.out", out);
    const double seconds = Since(start);
    Check(ok, ReadFile(s.m_dir / "ours.out").value_or(Bytes()), "ours, files");
    return seconds;
}

double Bspatch()
{
    const Setup& s = TheSetup();
    const Clock::time_point start = Clock::now();
    const bool ok = RunTool({"bspatch", (s.m_dir / "old").string(), (s.m_dir / "bspatch.out").string(),
                             (s.m_dir / "bsdiff.patch").string()});
    const double seconds = Since(start);
    Check(ok, ReadFile(s.m_dir / "bspatch.out").value_or(Bytes()), "bspatch");
    return seconds;
}

double g_seconds[2] = {}; // ours, bspatch
int g_rounds = 0;

void BM_PatchApply(benchmark::State& state)
{
    TheSetup();
    for (auto _ : state)
    {
        double seconds[2] = {};
        // The order turns every round, so that a change in the machine's load
        // falls on both alike.
        for (int i = 0; i < 2; ++i)
        {
            if ((g_rounds + i) % 2 == 0)
                seconds[0] = OursFiles();
            else
                seconds[1] = Bspatch();
        }
        for (int i = 0; i < 2; ++i)
            g_seconds[i] += seconds[i];
        ++g_rounds;
        state.SetIterationTime(seconds[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TheSetup().m_pair.m_new.size()));
}

void PrintRatios()
{
    if (g_rounds == 0)
        return;
    const Setup& s = TheSetup();
    const double mib = 1024.0 * 1024.0;
    std::printf(
        "\nBSDIFF40 apply, %.1f MiB old -> %.1f MiB new, %zu control triples, diff block %.1f %% zeros;"
        " bsdiff-form patch %.1f KiB, ours %.1f MiB raw / %.1f KiB bzip2; mean of %d rounds\n",
        s.m_pair.m_old.size() / mib, s.m_pair.m_new.size() / mib, s.m_pair.m_triples,
        100.0 * s.m_pair.m_diffZeros, s.m_pair.m_bsdiffPatch.size() / 1024.0, s.m_chunked.size() / mib,
        s.m_chunkedStoredSize / 1024.0, g_rounds);
    std::printf("  %-42s %8.1f ms   ratio bspatch / ours %.2f\n", "ours (read, bunzip2, apply, write)",
                1000.0 * g_seconds[0] / g_rounds, g_seconds[1] / g_seconds[0]);
    std::printf("  %-42s %8.1f ms\n", "bspatch", 1000.0 * g_seconds[1] / g_rounds);
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RegisterBenchmark("PatchApply/BSDIFF40", BM_PatchApply)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatios();
    return 0;
}
