// The streaming transport fetching a 1 GiB file from a local nginx in 1 MiB
// ranges, each checked against its MD5 block, beside curl fetching the same
// 1024 ranges (one curl process, one range per transfer, as the transport
// makes them) in the same run. The remote copy is sparse data with the MD5
// text of each block after it, so neither side waits for a disk. Repetitions
// of the two sides are interleaved; the fastest of each counts. Ends with
// the throughput ratio ours / curl (1.00 is parity, above 1 is faster).

#include "BenchSupport.h"
#include "Packages/Streaming/Transport.h"
#include "Quorvane/Util/Crypto.h"

// The test support's nginx runner, compiled into this program (the
// benchmarks do not link the test support).
#include "../Tests/Support/HttpServers.cpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using Quorvane::int64;
namespace Streaming = Quorvane::Streaming;

constexpr int64 k_block = 1 << 20;
constexpr int64 k_blocks = 1024;
constexpr int64 k_fileSize = k_block * k_blocks;

std::string s_url;
std::string s_curlConfig;

/// The remote copy: holes for the data and, after each block, the MD5 text
/// of a block of zero bytes.
bool WriteRemoteCopy(const std::string& path)
{
    std::vector<char> zeros(static_cast<size_t>(k_block), '\0');
    Quorvane::Util::Digest<16> md5;
    Quorvane::Util::MD5::Hash(md5, zeros.data(), static_cast<unsigned int>(zeros.size()));
    char text[33];
    md5.ToAscii(text, sizeof text);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    bool ok = true;
    for (int64 block = 0; block < k_blocks && ok; ++block)
        ok = fseeko(file, (block + 1) * k_block + block * 32, SEEK_SET) == 0 &&
             std::fwrite(text, 1, 32, file) == 32;
    return std::fclose(file) == 0 && ok;
}

void Transport(benchmark::State& state)
{
    Streaming::Manifests::TransportItem item;
    item.md5size = static_cast<int32_t>(k_block);
    Streaming::Manifests::TransportInfo info;
    info.transport = &item;
    info.uncPath = s_url;
    info.retryLimit = 1;
    std::vector<char> buffer(static_cast<size_t>(k_block));
    for (auto _ : state)
    {
        for (int64 block = 0; block < k_blocks; ++block)
        {
            if (!Streaming::Transport::Read(info, buffer.data(), k_fileSize, block * k_block,
                                            static_cast<int32_t>(k_block)))
            {
                state.SkipWithError("transport read failed");
                return;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * k_fileSize);
}

void Curl(benchmark::State& state)
{
    for (auto _ : state)
    {
        if (!QuorvaneTest::RunProgram({"curl", "-s", "-f", "--config", s_curlConfig}))
        {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * k_fileSize);
}

const RatioPair k_pairs[] = {{"1 GiB in 1 MiB ranges with MD5 blocks", "Transport", "Curl", "curl"}};
} // namespace

int main(int argc, char** argv)
{
    if (!InitialiseInterleaved(argc, argv))
        return 1;
    QuorvaneTest::Nginx nginx;
    QuorvaneTest::TempDir scratch("qvnbench");
    std::error_code error;
    std::filesystem::create_directories(nginx.Root(), error);
    if (!WriteRemoteCopy(nginx.Root() + "/big.bin") || !nginx.Start())
    {
        std::fprintf(stderr, "StreamingTransportBench: cannot start nginx: %s\n", nginx.Failure().c_str());
        return 1;
    }
    s_url = nginx.URL("/big.bin");

    // The same requests for curl: each 1 MiB block with its MD5 text.
    std::string config;
    for (int64 block = 0; block < k_blocks; ++block)
    {
        const int64 first = block * (k_block + 32);
        config += "url = \"" + s_url + "\"\nrange = " + std::to_string(first) + "-" +
                  std::to_string(first + k_block + 31) + "\noutput = /dev/null\n";
        if (block + 1 < k_blocks)
            config += "next\n";
    }
    s_curlConfig = scratch / "ranges.curl";
    if (!QuorvaneTest::WriteFile(s_curlConfig, config))
        return 1;

    RunForThroughputRatios({{"Transport", Transport}, {"Curl", Curl}}, k_pairs, "ours");
    benchmark::Shutdown();
    nginx.Stop();
    return 0;
}
