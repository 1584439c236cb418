// Throughput of the core's digests and checksums on a 64 MiB buffer, each
// beside its peer on the same buffer in the same run: MD5 and SHA-1 against
// OpenSSL (when built with it). CRC-32 and Adler-32 are zlib's own calls, so
// a ratio to zlib would compare zlib with itself: they are set beside the
// limit instead, a memory copy of the same buffer. Ends with the ratio of our
// time to the peer's time for each pair (below 1 is faster than the peer),
// taken from the fastest repetition of each.

#include "Quorvane/Util/Crypto.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#ifdef QUORVANE_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr std::size_t k_bufferSize = 64u << 20;

const std::vector<unsigned char>& Buffer()
{
    static const std::vector<unsigned char> s_buffer = []
    {
        std::vector<unsigned char> bytes(k_bufferSize);
        std::mt19937_64 random(20240611u);
        for (std::size_t k = 0; k < bytes.size(); k += 8)
        {
            const unsigned long long v = random();
            for (std::size_t b = 0; b < 8; ++b)
                bytes[k + b] = static_cast<unsigned char>(v >> (8 * b));
        }
        return bytes;
    }();
    return s_buffer;
}

void Account(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_bufferSize));
}

void BM_QuorvaneMD5(benchmark::State& state)
{
    const auto& data = Buffer();
    Quorvane::Util::Digest<16> digest;
    for (auto _ : state)
    {
        Quorvane::Util::MD5::Hash(digest, data.data(), static_cast<unsigned int>(data.size()));
        benchmark::DoNotOptimize(digest);
    }
    Account(state);
}

void BM_QuorvaneSHA1(benchmark::State& state)
{
    const auto& data = Buffer();
    Quorvane::Util::Digest<20> digest;
    for (auto _ : state)
    {
        Quorvane::Util::SHA1::Hash(digest, data.data(), static_cast<unsigned int>(data.size()));
        benchmark::DoNotOptimize(digest);
    }
    Account(state);
}

void BM_QuorvaneCRC32(benchmark::State& state)
{
    const auto& data = Buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Quorvane::Util::CRC32(data.data(), static_cast<unsigned int>(data.size()), 0));
    Account(state);
}

void BM_QuorvaneAdler32(benchmark::State& state)
{
    const auto& data = Buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(Quorvane::Util::Adler32(data.data(), data.size(), 1));
    Account(state);
}

void BM_MemoryCopy(benchmark::State& state)
{
    const auto& data = Buffer();
    static std::vector<unsigned char> s_copy(k_bufferSize);
    for (auto _ : state)
    {
        std::memcpy(s_copy.data(), data.data(), data.size());
        benchmark::DoNotOptimize(s_copy.data());
        benchmark::ClobberMemory();
    }
    Account(state);
}

#ifdef QUORVANE_HAVE_OPENSSL
void OpenSSLDigest(benchmark::State& state, const EVP_MD* md)
{
    const auto& data = Buffer();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state)
    {
        if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1)
        {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    Account(state);
}

void BM_OpenSSLMD5(benchmark::State& state)
{
    OpenSSLDigest(state, EVP_md5());
}

void BM_OpenSSLSHA1(benchmark::State& state)
{
    OpenSSLDigest(state, EVP_sha1());
}
#endif

void Register(const char* name, void (*function)(benchmark::State&))
{
    // Many short repetitions: the ratio takes the fastest of each, which a
    // passing load on the machine disturbs least.
    benchmark::RegisterBenchmark(name, function)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.1)
        ->Repetitions(20);
}

using Pair = RatioPair;

const Pair k_pairs[] = {
    {"MD5", "QuorvaneMD5", "OpenSSLMD5", "OpenSSL"},
    {"SHA-1", "QuorvaneSHA1", "OpenSSLSHA1", "OpenSSL"},
    {"CRC-32", "QuorvaneCRC32", "MemoryCopy", "memory copy (limit)"},
    {"Adler-32", "QuorvaneAdler32", "MemoryCopy", "memory copy (limit)"},
};

} // namespace

int main(int argc, char** argv)
{
    Register("QuorvaneMD5", BM_QuorvaneMD5);
    Register("QuorvaneSHA1", BM_QuorvaneSHA1);
    Register("QuorvaneCRC32", BM_QuorvaneCRC32);
    Register("QuorvaneAdler32", BM_QuorvaneAdler32);
#ifdef QUORVANE_HAVE_OPENSSL
    Register("OpenSSLMD5", BM_OpenSSLMD5);
    Register("OpenSSLSHA1", BM_OpenSSLSHA1);
#endif
    Register("MemoryCopy", BM_MemoryCopy);

    if (!InitialiseInterleaved(argc, argv))
        return 1;

    Buffer(); // fill the buffer before the first measurement
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(k_pairs,
                         [](const Pair& pair, double ours, double peer)
                         {
                             // Times are in the benchmarks' unit (milliseconds) for one 64 MiB pass.
                             const double mib = static_cast<double>(k_bufferSize) / (1 << 20);
                             std::printf("%s ratio to %s: %.2f  (ours %.0f MiB/s, %s %.0f MiB/s)\n",
                                         pair.label, pair.peerLabel, ours / peer, mib * 1000.0 / ours,
                                         pair.peerLabel, mib * 1000.0 / peer);
                         });
    benchmark::Shutdown();
    return 0;
}
