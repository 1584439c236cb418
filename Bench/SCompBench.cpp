// Sector compression beside the bare library calls on the same 4 KiB sectors
// in the same run: zlib (one deflate and one inflate stream per thread, reset
// for each sector rather than set up again, with the window ours uses for a
// 4 KiB sector), bzip2
// (BZ2_bzBuffToBuffCompress / Decompress) and LZMA (liblzma's raw buffer
// coder with the same LZMA1 settings), plus the zero-run codec alone.
//
// The corpus is a mix of text-like, random, zero and structured sectors,
// 256 MiB unless QVN_SCOMP_BENCH_MIB gives another size. Ours and bare take
// turns over the corpus in chunks of 64 sectors. Decompression is timed on the
// sectors that the sector compressor stored compressed, on both sides, so that
// raw copies do not flatter it. Ends with the throughput ratio
// ours / bare for each (1.00 is parity, above 1 is faster) and the ratio of
// the stored sizes (ours stores a sector raw when the codec does not gain).

#include "Quorvane/Kavra.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
using Quorvane::uint32;
using Quorvane::uint8;

constexpr uint32 k_sector = 4096;
constexpr uint32 k_slot = 8192; // room for any bare output of a sector

size_t CorpusSectors()
{
    size_t mib = 256;
    if (const char* value = std::getenv("QVN_SCOMP_BENCH_MIB"))
    {
        mib = std::strtoull(value, nullptr, 10);
        mib = mib == 0 ? 1 : mib;
    }
    return mib * 1024 * 1024 / k_sector;
}

void FillText(uint8* out, std::mt19937& random)
{
    static const char* const k_words[] = {"install ", "the ",  "sector ", "archive ",
                                          "patch\n",  "of ",   "player ", "version ",
                                          "data ",    "file ", "0x4f2a ", "(listfile) "};
    uint32 at = 0;
    while (at < k_sector)
    {
        const char* word = k_words[random() % std::size(k_words)];
        for (; *word != 0 && at < k_sector; ++word)
        {
            out[at++] = static_cast<uint8>(*word);
        }
    }
}

void FillStructured(uint8* out, std::mt19937& random, uint32 index)
{
    for (uint32 at = 0; at + 16 <= k_sector; at += 16)
    {
        const uint32 fields[4] = {index * 65536 + at * 16, static_cast<uint32>(1000 + random() % 64),
                                  0x80000200u, static_cast<uint32>(random())};
        std::memcpy(out + at, fields, 16);
    }
}

const std::vector<uint8>& Corpus()
{
    static const std::vector<uint8> corpus = []
    {
        const size_t sectors = CorpusSectors();
        std::vector<uint8> data(sectors * k_sector, 0);
        std::mt19937 random(42);
        for (size_t s = 0; s < sectors; ++s)
        {
            uint8* sector = data.data() + s * k_sector;
            switch ((s / 16) % 4) // runs of 16 sectors of one kind
            {
            case 0:
                FillText(sector, random);
                break;
            case 1:
                for (uint32 i = 0; i < k_sector; ++i)
                {
                    sector[i] = static_cast<uint8>(random());
                }
                break;
            case 2:
                break; // zeros
            default:
                FillStructured(sector, random, static_cast<uint32>(s));
                break;
            }
        }
        return data;
    }();
    return corpus;
}

// ------------------------------------------------------------ the coders

enum class Algo
{
    Zlib,
    Bzip2,
    Lzma,
    ZeroRun,
};

const char* Name(Algo algo)
{
    switch (algo)
    {
    case Algo::Zlib:
        return "zlib";
    case Algo::Bzip2:
        return "bzip2";
    case Algo::Lzma:
        return "lzma";
    case Algo::ZeroRun:
        return "zero runs";
    }
    return "";
}

uint8 Mask(Algo algo)
{
    switch (algo)
    {
    case Algo::Zlib:
        return Quorvane::Kavra::k_compressZlib;
    case Algo::Bzip2:
        return Quorvane::Kavra::k_compressBzip2;
    case Algo::Lzma:
        return Quorvane::Kavra::k_compressLzma;
    case Algo::ZeroRun:
        return Quorvane::Kavra::k_compressZeroRun;
    }
    return 0;
}

/// The same LZMA1 settings the sector compressor uses for a 4 KiB sector.
lzma_options_lzma BareLzmaOptions(bool decoding)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT))
    {
        std::abort();
    }
    options.dict_size = 2 * k_sector;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.mode = LZMA_MODE_NORMAL;
    options.nice_len = 64;
    options.mf = LZMA_MF_BT4;
    options.depth = 0;
    options.ext_flags = decoding ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    options.ext_size_low = decoding ? k_sector : 0;
    options.ext_size_high = 0;
    return options;
}

uint32 BareCompress(Algo algo, const uint8* in, uint8* out)
{
    switch (algo)
    {
    case Algo::Zlib:
    {
        // Set up once; each sector pays only the reset.
        static thread_local struct Deflater
        {
            Deflater()
            {
                ready = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 12, 8, Z_DEFAULT_STRATEGY) ==
                        Z_OK;
            }
            ~Deflater() { deflateEnd(&stream); }
            z_stream stream{};
            bool ready = false;
        } s_deflater;
        z_stream& stream = s_deflater.stream;
        if (!s_deflater.ready || deflateReset(&stream) != Z_OK)
            return 0;
        stream.next_in = const_cast<Bytef*>(in);
        stream.avail_in = k_sector;
        stream.next_out = out;
        stream.avail_out = k_slot;
        return deflate(&stream, Z_FINISH) == Z_STREAM_END ? static_cast<uint32>(stream.total_out) : 0;
    }
    case Algo::Bzip2:
    {
        unsigned int size = k_slot;
        return BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &size,
                                        const_cast<char*>(reinterpret_cast<const char*>(in)), k_sector, 9, 0,
                                        0) == BZ_OK
                   ? size
                   : 0;
    }
    case Algo::Lzma:
    {
        lzma_options_lzma options = BareLzmaOptions(false);
        const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        size_t position = 0;
        return lzma_raw_buffer_encode(filters, nullptr, in, k_sector, out, &position, k_slot) == LZMA_OK
                   ? static_cast<uint32>(position)
                   : 0;
    }
    case Algo::ZeroRun:
        break;
    }
    return 0;
}

bool BareDecompress(Algo algo, const uint8* in, uint32 inSize, uint8* out)
{
    switch (algo)
    {
    case Algo::Zlib:
    {
        static thread_local struct Inflater
        {
            Inflater() { ready = inflateInit(&stream) == Z_OK; }
            ~Inflater() { inflateEnd(&stream); }
            z_stream stream{};
            bool ready = false;
        } s_inflater;
        z_stream& stream = s_inflater.stream;
        if (!s_inflater.ready || inflateReset(&stream) != Z_OK)
            return false;
        stream.next_in = const_cast<Bytef*>(in);
        stream.avail_in = inSize;
        stream.next_out = out;
        stream.avail_out = k_sector;
        return inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.total_out == k_sector;
    }
    case Algo::Bzip2:
    {
        unsigned int size = k_sector;
        return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &size,
                                          const_cast<char*>(reinterpret_cast<const char*>(in)), inSize, 0,
                                          0) == BZ_OK &&
               size == k_sector;
    }
    case Algo::Lzma:
    {
        lzma_options_lzma options = BareLzmaOptions(true);
        const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        size_t inPosition = 0;
        size_t outPosition = 0;
        return lzma_raw_buffer_decode(filters, nullptr, in, &inPosition, inSize, out, &outPosition,
                                      k_sector) == LZMA_OK &&
               outPosition == k_sector;
    }
    case Algo::ZeroRun:
        break;
    }
    return false;
}

// ------------------------------------------------------------ results

/// Sectors per turn: ours and bare take turns over the corpus in chunks of
/// this many sectors (the side that starts alternates), so that a change in
/// the machine's load during the run affects both alike.
constexpr size_t k_turnSectors = 64;

struct Stored
{
    std::vector<uint8> m_bytes; // one slot per sector
    std::vector<uint32> m_sizes;
    size_t m_total = 0;
};

struct Times
{
    double m_seconds[2] = {}; // ours, bare
    size_t m_bytes = 0;
};

struct Results
{
    Times m_compress;
    Times m_decompress;
    size_t m_storedBytes[2] = {}; // ours, bare
};

std::map<Algo, Results> g_results;

using Clock = std::chrono::steady_clock;

void CompressRange(Algo algo, bool ours, size_t first, size_t last, Stored& stored)
{
    const std::vector<uint8>& corpus = Corpus();
    const Quorvane::Kavra::CompressionAlgorithm list[] = {{Mask(algo), 0}};
    for (size_t s = first; s < last; ++s)
    {
        const uint8* in = corpus.data() + s * k_sector;
        uint8* out = stored.m_bytes.data() + s * k_slot;
        if (ours)
        {
            uint32 size = k_sector;
            bool needsChecksum = false;
            if (!SComp_Compress(out, &size, &needsChecksum, in, k_sector, 1, list))
            {
                std::abort();
            }
            stored.m_sizes[s] = size;
        }
        else
        {
            stored.m_sizes[s] = BareCompress(algo, in, out);
        }
        stored.m_total += stored.m_sizes[s];
    }
}

/// Decodes the sectors of [first, last) that ours stored compressed into the
/// corpus's layout; returns the bytes made.
size_t DecompressRange(Algo algo, bool ours, size_t first, size_t last, const Stored& oursStored,
                       const Stored& stored, std::vector<uint8>& decoded)
{
    size_t bytes = 0;
    for (size_t s = first; s < last; ++s)
    {
        if (oursStored.m_sizes[s] >= k_sector)
        {
            continue;
        }
        const uint8* in = stored.m_bytes.data() + s * k_slot;
        uint8* out = decoded.data() + s * k_sector;
        bool ok;
        if (ours)
        {
            uint32 size = k_sector;
            ok = SComp_Decompress(out, &size, in, stored.m_sizes[s]) && size == k_sector;
        }
        else
        {
            ok = BareDecompress(algo, in, stored.m_sizes[s], out);
        }
        if (!ok)
        {
            std::fprintf(stderr, "%s: sector %zu did not decode\n", Name(algo), s);
            std::abort();
        }
        bytes += k_sector;
    }
    return bytes;
}

void CheckDecoded(Algo algo, const Stored& oursStored, const std::vector<uint8>& decoded)
{
    const std::vector<uint8>& corpus = Corpus();
    for (size_t s = 0; s < oursStored.m_sizes.size(); ++s)
    {
        if (oursStored.m_sizes[s] < k_sector &&
            std::memcmp(decoded.data() + s * k_sector, corpus.data() + s * k_sector, k_sector) != 0)
        {
            std::fprintf(stderr, "%s: sector %zu did not come back\n", Name(algo), s);
            std::abort();
        }
    }
}

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Sectors(benchmark::State& state, Algo algo)
{
    const bool hasBare = algo != Algo::ZeroRun;
    const size_t sectors = Corpus().size() / k_sector;
    Results& results = g_results[algo];
    for (auto _ : state)
    {
        Stored stored[2];
        for (Stored& side : stored)
        {
            side.m_bytes.resize(sectors * k_slot);
            side.m_sizes.resize(sectors);
        }
        std::vector<uint8> decoded[2] = {std::vector<uint8>(Corpus().size()),
                                         std::vector<uint8>(hasBare ? Corpus().size() : 0)};
        results = Results();
        for (size_t first = 0, turn = 0; first < sectors; first += k_turnSectors, ++turn)
        {
            const size_t last = std::min(sectors, first + k_turnSectors);
            for (int i = 0; i < 2; ++i)
            {
                const bool ours = (turn + i) % 2 == 0;
                if (!ours && !hasBare)
                {
                    continue;
                }
                const Clock::time_point start = Clock::now();
                CompressRange(algo, ours, first, last, stored[ours ? 0 : 1]);
                results.m_compress.m_seconds[ours ? 0 : 1] += Since(start);
            }
        }
        for (size_t first = 0, turn = 0; first < sectors; first += k_turnSectors, ++turn)
        {
            const size_t last = std::min(sectors, first + k_turnSectors);
            for (int i = 0; i < 2; ++i)
            {
                const bool ours = (turn + i) % 2 == 0;
                if (!ours && !hasBare)
                {
                    continue;
                }
                const int side = ours ? 0 : 1;
                const Clock::time_point start = Clock::now();
                const size_t bytes =
                    DecompressRange(algo, ours, first, last, stored[0], stored[side], decoded[side]);
                results.m_decompress.m_seconds[side] += Since(start);
                if (ours)
                {
                    results.m_decompress.m_bytes += bytes;
                }
            }
        }
        CheckDecoded(algo, stored[0], decoded[0]);
        if (hasBare)
        {
            CheckDecoded(algo, stored[0], decoded[1]);
        }
        results.m_compress.m_bytes = Corpus().size();
        results.m_storedBytes[0] = stored[0].m_total;
        results.m_storedBytes[1] = stored[1].m_total;
        state.SetIterationTime(results.m_compress.m_seconds[0] + results.m_decompress.m_seconds[0]);
    }
    auto rate = [](size_t bytes, double seconds)
    { return seconds > 0 ? bytes / seconds / (1024.0 * 1024.0) : 0.0; };
    state.counters["ours_c_MiBps"] = rate(results.m_compress.m_bytes, results.m_compress.m_seconds[0]);
    state.counters["ours_d_MiBps"] = rate(results.m_decompress.m_bytes, results.m_decompress.m_seconds[0]);
    if (hasBare)
    {
        state.counters["bare_c_MiBps"] = rate(results.m_compress.m_bytes, results.m_compress.m_seconds[1]);
        state.counters["bare_d_MiBps"] =
            rate(results.m_decompress.m_bytes, results.m_decompress.m_seconds[1]);
    }
}

void PrintRatios()
{
    const double mib = static_cast<double>(Corpus().size()) / (1024.0 * 1024.0);
    std::printf("\nSector compression, %.0f MiB corpus in %u-byte sectors; throughput ratio ours / bare"
                " (above 1: ours faster)\n",
                mib, k_sector);
    for (const auto& [algo, results] : g_results)
    {
        auto rate = [](const Times& times, int side)
        {
            return times.m_seconds[side] > 0
                       ? static_cast<double>(times.m_bytes) / times.m_seconds[side] / (1024.0 * 1024.0)
                       : 0.0;
        };
        const Times& c = results.m_compress;
        const Times& d = results.m_decompress;
        if (algo == Algo::ZeroRun)
        {
            std::printf("%-9s compress %8.1f MiB/s                         decompress %8.1f MiB/s\n",
                        Name(algo), rate(c, 0), rate(d, 0));
            continue;
        }
        std::printf(
            "%-9s compress %8.1f vs %8.1f MiB/s ratio %.2f   decompress %8.1f vs %8.1f MiB/s ratio %.2f"
            "   stored size ours / bare %.3f\n",
            Name(algo), rate(c, 0), rate(c, 1), rate(c, 0) / rate(c, 1), rate(d, 0), rate(d, 1),
            rate(d, 0) / rate(d, 1),
            static_cast<double>(results.m_storedBytes[0]) / static_cast<double>(results.m_storedBytes[1]));
    }
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    for (Algo algo : {Algo::Zlib, Algo::Bzip2, Algo::Lzma, Algo::ZeroRun})
    {
        benchmark::RegisterBenchmark((std::string("Sectors/") + Name(algo)).c_str(), BM_Sectors, algo)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatios();
    return 0;
}
