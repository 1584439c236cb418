// Blocking HTTP download of a 1 GiB file from a local nginx, beside
// `curl -o /dev/null` of the same URL in the same run. The file is sparse,
// so neither side waits for a disk. The blocking form keeps the whole body
// in memory and hands it over in one call, while curl throws it away; so
// the asynchronous form (blocks handed over as they come, on the main run
// loop, and dropped) is measured too, to tell the transfer's own cost from
// that of holding a gigabyte. Each side runs several times, alternating; the
// fastest run of each counts. Ends with the throughput ratios ours / curl
// (1.00 is parity, above 1 is faster).

#include "Quorvane/RunLoop.h"
#include "Quorvane/URL.h"

#include "Support/HttpServers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr long long k_fileSize = 1LL << 30;
constexpr int k_rounds = 3;

QuorvaneTest::Nginx* s_nginx = nullptr;
std::string s_url;
std::vector<double> s_ours;
std::vector<double> s_async;
std::vector<double> s_curl;

class CountingCallback : public Quorvane::URL::DownloadCallback
{
public:
    explicit CountingCallback(bool block) : m_block(block) {}
    bool ShouldBlock() override { return m_block; }
    bool ReceivedData(const void* data, int length) override
    {
        benchmark::DoNotOptimize(data);
        m_bytes += length;
        return true;
    }
    void Completed(Status status) override
    {
        m_status = status;
        m_done = true;
    }

    bool m_block;
    long long m_bytes = 0;
    Status m_status = Failed;
    bool m_done = false;
};

void BM_DownloadURL(benchmark::State& state, bool block)
{
    for (auto _ : state)
    {
        CountingCallback callback(block);
        const auto start = Clock::now();
        bool ok = Quorvane::URL::DownloadURL(s_url.c_str(), &callback);
        while (ok && !callback.m_done)
            Quorvane::RunLoop::MainLoop().RunOnce(1000);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok || callback.m_status != CountingCallback::Success || callback.m_bytes != k_fileSize)
        {
            state.SkipWithError("download failed");
            return;
        }
        (block ? s_ours : s_async).push_back(seconds);
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * k_fileSize);
}

void BM_Curl(benchmark::State& state)
{
    for (auto _ : state)
    {
        const auto start = Clock::now();
        const bool ok = QuorvaneTest::RunProgram({"curl", "-s", "-f", "-o", "/dev/null", s_url});
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok)
        {
            state.SkipWithError("curl failed");
            return;
        }
        s_curl.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * k_fileSize);
}

void PrintRatio()
{
    if (s_ours.empty() || s_async.empty() || s_curl.empty())
    {
        std::printf("\nNo ratio: a side did not complete.\n");
        return;
    }
    const double mib = static_cast<double>(k_fileSize) / (1024.0 * 1024.0);
    auto rate = [&](const std::vector<double>& seconds)
    { return mib / *std::min_element(seconds.begin(), seconds.end()); };
    const double curl = rate(s_curl);
    std::printf("\nDownload of %.0f MiB from local nginx, fastest of %d runs each:\n"
                "  curl -o /dev/null                          %8.1f MiB/s\n"
                "  DownloadURL blocking (whole body in memory) %8.1f MiB/s   ratio ours / curl %.2f\n"
                "  DownloadURL asynchronous (blocks dropped)   %8.1f MiB/s   ratio ours / curl %.2f\n",
                mib, k_rounds, curl, rate(s_ours), rate(s_ours) / curl, rate(s_async), rate(s_async) / curl);
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    QuorvaneTest::Nginx nginx;
    std::error_code error;
    std::filesystem::create_directories(nginx.Root(), error);
    const std::string file = nginx.Root() + "/big.bin";
    if (!QuorvaneTest::WriteFile(file, ""))
        return 1;
    std::filesystem::resize_file(file, static_cast<std::uintmax_t>(k_fileSize), error);
    if (error || !nginx.Start())
    {
        std::fprintf(stderr, "URLBench: cannot start nginx: %s\n", nginx.Failure().c_str());
        return 1;
    }
    s_nginx = &nginx;
    s_url = nginx.URL("/big.bin");

    // Alternating, so that neither side always runs on a warmer machine.
    for (int round = 0; round < k_rounds; ++round)
    {
        benchmark::RegisterBenchmark(("DownloadURL/blocking/1GiB/" + std::to_string(round)).c_str(),
                                     BM_DownloadURL, true)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DownloadURL/async/1GiB/" + std::to_string(round)).c_str(),
                                     BM_DownloadURL, false)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("curl/1GiB/" + std::to_string(round)).c_str(), BM_Curl)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatio();
    nginx.Stop();
    return 0;
}
