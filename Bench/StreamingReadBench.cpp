// Reading every file of a 1 GiB archive whose container is streamed from a
// local nginx: cold (every range fetched, checked against its MD5 blocks
// and stored in the part file) and warm (everything local already), beside
// reading the same archive from local disk in the same run. The files are
// stored plain, so the archive library adds little and the figures show
// what streaming costs. Each side runs several times, alternating; the
// fastest run counts. Ends with the throughput ratios streamed / local (1.00
// is parity, below 1 is slower).
//
// QVN_STREAM_BENCH_MIB sets the archive's size in MiB (default 1024). The
// data lives in a private folder under $TMPDIR, removed at the end.

#include "BenchSupport.h"

#include "Packages/Streaming/Filestack_StreamingPriv.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Streaming.h"
#include "Quorvane/Util/Crypto.h"

#include "Support/HttpServers.h"
#include "Support/KvaFixtureWriter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
namespace Kva = QuorvaneTest::Kva;
using Quorvane::int64;
using Quorvane::uint32;

constexpr int k_files = 256;
constexpr size_t k_md5Block = 1 << 20;

struct Fixture
{
    QuorvaneTest::TempDir dir{"qvnstreambench"};
    QuorvaneTest::Nginx nginx;
    std::string localArchive;
    std::string streamedArchive;
    std::string manifest;
    std::vector<std::string> names;
    std::vector<uint32> sizes;
    uint64_t bytes = 0;
};

Fixture* s_fixture = nullptr;

/// The remote copy: each block of the data followed by its MD5 text.
bool WriteRemoteCopy(const std::string& path, const Kva::Bytes& data)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    bool ok = true;
    for (size_t at = 0; at < data.size() && ok; at += k_md5Block)
    {
        const size_t n = std::min(k_md5Block, data.size() - at);
        Quorvane::Util::Digest<16> md5;
        Quorvane::Util::MD5::Hash(md5, data.data() + at, static_cast<unsigned int>(n));
        char text[33];
        md5.ToAscii(text, sizeof text);
        ok = std::fwrite(data.data() + at, 1, n, file) == n && std::fwrite(text, 1, 32, file) == 32;
    }
    return std::fclose(file) == 0 && ok;
}

bool MakeFixture(Fixture& fixture, uint64_t mib)
{
    const uint32 fileSize = static_cast<uint32>(mib * 1024 * 1024 / k_files);
    uint64_t archiveSize = 0;
    {
        Kva::ArchiveSpec spec;
        for (int n = 0; n < k_files; ++n)
        {
            fixture.names.push_back("Data\\file" + std::to_string(n) + ".bin");
            fixture.sizes.push_back(fileSize);
            spec.files.push_back(Kva::MakeFile(fixture.names.back(), Kva::PatternBytes(fileSize, n)));
            fixture.bytes += fileSize;
        }
        const Kva::Built built = Kva::Build(spec);
        archiveSize = built.bytes.size();
        fixture.localArchive = fixture.dir / "local.kva";
        std::error_code error;
        fs::create_directories(fixture.nginx.Root() + "/files", error);
        fs::create_directories(fixture.dir / "stream/Data", error);
        if (!QuorvaneTest::WriteFile(fixture.localArchive,
                                     std::string(built.bytes.begin(), built.bytes.end())) ||
            !WriteRemoteCopy(fixture.nginx.Root() + "/files/game.kva", built.bytes))
            return false;
    }
    if (!fixture.nginx.Start())
    {
        std::fprintf(stderr, "StreamingReadBench: cannot start nginx: %s\n", fixture.nginx.Failure().c_str());
        return false;
    }
    fixture.streamedArchive = fixture.dir / "stream/Data/game.kva";
    fixture.manifest = fixture.dir / "stream/Data/game.mfil";
    return QuorvaneTest::WriteFile(
        fixture.manifest,
        "server=web\nlocation=" + fixture.nginx.URL("/") +
            "\nserverpath=sp\npath=files/\ntransport=t\nmd5size=" + std::to_string(k_md5Block) +
            "\nfile=game.kva\nsize=" + std::to_string(archiveSize) +
            "\nname=game.kva\npath=sp\ntransportitem=t\n");
}

/// Opens the archive at path and reads every file whole; false on any failure.
bool ReadEveryFile(const std::string& path)
{
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive))
        return false;
    std::vector<uint8_t> buffer;
    bool ok = true;
    for (size_t n = 0; n < s_fixture->names.size() && ok; ++n)
    {
        HSFILERecord* file = nullptr;
        ok = SFileOpenFileEx(archive, s_fixture->names[n].c_str(), 0, &file) ==
             Quorvane::Kavra::k_openedFromArchive;
        if (!ok)
            break;
        buffer.resize(s_fixture->sizes[n]);
        uint32 read = 0;
        ok = SFileReadFile(file, buffer.data(), static_cast<uint32>(buffer.size()), &read) &&
             read == buffer.size();
        SFileCloseFile(file);
        benchmark::DoNotOptimize(buffer.data());
    }
    SFileCloseArchive(archive);
    return ok;
}

bool StartStreaming()
{
    return Quorvane::Streaming::InitializeStreaming(s_fixture->manifest.c_str(), nullptr, nullptr, nullptr,
                                                    false, false);
}

void StopStreaming()
{
    Quorvane::Streaming::ShutdownStreaming();
    System_File::Stacked::PopStreaming();
    // Nothing of this run stays for the next: the next cold run fetches all.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(s_fixture->dir / "stream/Data", error))
        if (entry.path().filename() != "game.mfil")
            fs::remove(entry.path(), error);
}

void Local(benchmark::State& state)
{
    for (auto _ : state)
        if (!ReadEveryFile(s_fixture->localArchive))
            state.SkipWithError("local read failed");
    state.SetBytesProcessed(static_cast<int64>(state.iterations() * s_fixture->bytes));
}

/// Every file read through streaming started afresh for each iteration;
/// warm: after one untimed read has made every range local.
void Streamed(benchmark::State& state, bool warm)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        const bool ready = StartStreaming() && (!warm || ReadEveryFile(s_fixture->streamedArchive));
        state.ResumeTiming();
        const bool ok = ready && ReadEveryFile(s_fixture->streamedArchive);
        state.PauseTiming();
        StopStreaming();
        state.ResumeTiming();
        if (!ok)
            state.SkipWithError("streamed read failed");
    }
    state.SetBytesProcessed(static_cast<int64>(state.iterations() * s_fixture->bytes));
}

void Cold(benchmark::State& state)
{
    Streamed(state, false);
}

void Warm(benchmark::State& state)
{
    Streamed(state, true);
}

const RatioPair k_pairs[] = {
    {"cold (every range fetched from nginx)", "Cold", "Local", "local disk"},
    {"warm (every range local)", "Warm", "Local", "local disk"},
};
} // namespace

int main(int argc, char** argv)
{
    if (!InitialiseInterleaved(argc, argv))
        return 1;
    const char* mibText = std::getenv("QVN_STREAM_BENCH_MIB");
    const uint64_t mib =
        mibText != nullptr && std::atoll(mibText) > 0 ? std::strtoull(mibText, nullptr, 10) : 1024;
    Fixture fixture;
    s_fixture = &fixture;
    if (!MakeFixture(fixture, mib))
    {
        std::fprintf(stderr, "StreamingReadBench: cannot make the archive\n");
        return 1;
    }
    RunForThroughputRatios({{"Local", Local}, {"Cold", Cold}, {"Warm", Warm}}, k_pairs, "streamed");
    benchmark::Shutdown();
    fixture.nginx.Stop();
    s_fixture = nullptr;
    return 0;
}
