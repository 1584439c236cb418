// Archive write benchmark. A generated tree of 20,000 files (1 GiB of text,
// fixed-size records and a little noise, in 64 folders) is put into a new
// archive with zlib sectors of 4 KiB at zlib's default level 6 (the archive's
// default compression list), by worker threads that each read, compress and
// add whole files; beside it, in the same run, `zip -q -r -6` of the same
// tree. Then every file of that archive is copied raw (stored bytes
// unchanged) into a second archive, beside `cp` of the container file, and
// beside `cp` followed by `sync` of the copy (closing an archive flushes it
// to the disk; a bare `cp` leaves the bytes in the page cache).
//
// QVN_KAVRA_BENCH_MIB sets the total size in MiB (default 1024; the file
// count scales with it, at least 200); QVN_KAVRA_BENCH_THREADS the number of
// writer threads (default: the hardware threads). Data lives in a private
// folder under $TMPDIR, removed at the end. The tree is read once before
// timing so that both sides find it in the page cache. Each side runs
// several times, alternating; the fastest run counts. Ends with the ratios
// peer time / our time (above 1 means we are faster).

#include "Quorvane/Kavra.h"
#include "Quorvane/Kavra/SFileCreateArchive.h"
#include "Quorvane/Kavra/SFileWrite.h"

#include "BenchData.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using namespace Quorvane;
using namespace Quorvane::Kavra;
using Bytes = std::vector<uint8>;
using BenchData::MakeContents;
using BenchData::Rng;
using BenchData::Seconds;

constexpr int k_rounds = 3;
constexpr uint32 k_fullFiles = 20000;
constexpr uint64 k_fullMiB = 1024;

void Fail(const std::string& text)
{
    std::fprintf(stderr, "KavraWriteBench: %s\n", text.c_str());
    std::exit(1);
}

struct Fixture
{
    std::string dir;
    std::vector<std::string> relative; // below tree/, with '/'
    std::vector<std::string> names;    // archive names, with '\\'
    std::vector<uint32> sizes;
    std::vector<uint32> crcs;
    uint64 totalBytes = 0;
};

void Prepare(Fixture& f, uint64 totalMiB)
{
    const auto start = Clock::now();
    const uint64 total = totalMiB << 20;
    const uint32 count = std::max<uint32>(200, static_cast<uint32>(k_fullFiles * totalMiB / k_fullMiB));
    const uint64 average = total / count;
    const char* const k_extensions[] = {".txt", ".dat", ".tbl", ".xml"};
    Rng rng(2024);
    uint64 left = total;
    for (uint32 i = 0; i < count; ++i)
    {
        uint64 size = average / 4 + rng.Next() % (average * 3 / 2 + 1);
        size = i + 1 == count ? left : std::min(size, left);
        left -= size;
        char relative[96];
        std::snprintf(relative, sizeof relative, "Data/Group%02u/file%05u%s", i % 64, i, k_extensions[i % 4]);
        const std::string path = f.dir + "/tree/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        const Bytes data = MakeContents(size, i + 1);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!file)
            Fail("cannot write " + path);
        std::string name = relative;
        std::replace(name.begin(), name.end(), '/', '\\');
        f.relative.push_back(relative);
        f.names.push_back(name);
        f.sizes.push_back(static_cast<uint32>(size));
        f.crcs.push_back(static_cast<uint32>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
        f.totalBytes += size;
    }
    std::printf("generated %u files, %.1f MiB, in %.1f s\n", count, f.totalBytes / 1048576.0, Seconds(start));
}

bool ReadWhole(const std::string& path, Bytes& data)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    file.seekg(0, std::ios::end);
    data.resize(static_cast<size_t>(file.tellg()));
    file.seekg(0);
    return static_cast<bool>(
        file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())));
}

/// Runs work(i) for every file on the given number of threads.
template <class Work> void Parallel(size_t count, unsigned threads, Work work)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
    {
        pool.emplace_back(
            [&]
            {
                for (size_t i = next++; i < count && !failed; i = next++)
                {
                    if (!work(i))
                        failed = true;
                }
            });
    }
    for (std::thread& thread : pool)
        thread.join();
    if (failed)
        Fail("a worker failed (last error " + std::to_string(SFileGetLastError()) + ")");
}

double CreateArchiveFromTree(const Fixture& f, const std::string& path, unsigned threads)
{
    std::filesystem::remove(path);
    const auto start = Clock::now();
    HSARCHIVE archive = nullptr;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr))
        Fail("SFileCreateArchive failed");
    Parallel(f.names.size(), threads,
             [&](size_t i)
             {
                 thread_local Bytes data;
                 if (!ReadWhole(f.dir + "/tree/" + f.relative[i], data))
                     return false;
                 HSFILERecord* file = nullptr;
                 if (!SFileCreateFile(archive, f.names[i].c_str(), static_cast<uint32>(data.size()),
                                      KVA_COMPRESSED_SCOMP, &file))
                     return false;
                 const bool ok = SFileWriteFile(file, data.data(), static_cast<uint32>(data.size())) &&
                                 SFileFlushFile(file);
                 SFileCloseFile(file);
                 return ok;
             });
    if (!SFileCloseArchive(archive))
        Fail("closing the new archive failed");
    return Seconds(start);
}

double RawCopyArchive(const Fixture& f, const std::string& from, const std::string& to, unsigned threads)
{
    std::filesystem::remove(to);
    const auto start = Clock::now();
    HSARCHIVE source = nullptr;
    HSARCHIVE target = nullptr;
    if (!SFileOpenArchive(from.c_str(), 0, 0, &source) ||
        !SFileCreateArchive(to.c_str(), 0, 0, &target, nullptr))
        Fail("opening the archives for the copy failed");
    Parallel(f.names.size(), threads,
             [&](size_t i)
             {
                 HSFILERecord* file = nullptr;
                 if (SFileOpenFileEx(source, f.names[i].c_str(), 0, &file) == 0)
                     return false;
                 const bool ok = SFileCopyFileInternal(file, target, f.names[i].c_str(), 0, 0);
                 SFileCloseFile(file);
                 return ok;
             });
    if (!SFileCloseArchive(target))
        Fail("closing the copy failed");
    SFileCloseArchive(source);
    return Seconds(start);
}

void Verify(const Fixture& f, const std::string& path)
{
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive))
        Fail("cannot reopen " + path);
    const size_t step = std::max<size_t>(1, f.names.size() / 200);
    for (size_t i = 0; i < f.names.size(); i += step)
    {
        void* data = nullptr;
        uint32 size = 0;
        if (!SFileLoadFile(archive, f.names[i].c_str(), &data, &size, 0, 0) || size != f.sizes[i] ||
            static_cast<uint32>(crc32(0, static_cast<const Bytef*>(data), size)) != f.crcs[i])
            Fail("content differs: " + f.names[i] + " in " + path);
        SFileUnloadFile(data);
    }
    SFileCloseArchive(archive);
}

double RunCommand(const std::string& command)
{
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        Fail("command failed: " + command);
    return Seconds(start);
}

void Warm(const Fixture& f)
{
    Bytes data;
    for (const std::string& relative : f.relative)
        ReadWhole(f.dir + "/tree/" + relative, data);
}
} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    uint64 totalMiB = k_fullMiB;
    if (const char* env = std::getenv("QVN_KAVRA_BENCH_MIB"); env != nullptr && *env != '\0')
        totalMiB = std::max<uint64>(1, std::strtoull(env, nullptr, 10));
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    if (const char* env = std::getenv("QVN_KAVRA_BENCH_THREADS"); env != nullptr && *env != '\0')
        threads = std::max(1u, static_cast<unsigned>(std::strtoul(env, nullptr, 10)));

    std::string base = std::filesystem::temp_directory_path().string() + "/kavrawrite-XXXXXX";
    if (mkdtemp(base.data()) == nullptr)
        Fail("cannot make a temporary folder");
    Fixture f;
    f.dir = base;
    Prepare(f, totalMiB);
    Warm(f);

    const std::string archive = f.dir + "/created.kva";
    const std::string copy = f.dir + "/copied.kva";
    const std::string zip = f.dir + "/tree.zip";
    const std::string cpCopy = f.dir + "/cp.kva";
    double ours = 1e30, zipTime = 1e30, raw = 1e30, cp = 1e30, cpSync = 1e30;
    for (int round = 0; round < k_rounds; ++round)
    {
        const double a = CreateArchiveFromTree(f, archive, threads);
        std::filesystem::remove(zip);
        const double b = RunCommand("cd '" + f.dir + "/tree' && zip -q -r -6 '" + zip + "' Data");
        const double c = RawCopyArchive(f, archive, copy, threads);
        std::filesystem::remove(cpCopy);
        const double d = RunCommand("cp '" + archive + "' '" + cpCopy + "'");
        std::filesystem::remove(cpCopy);
        const double e = RunCommand("cp '" + archive + "' '" + cpCopy + "' && sync '" + cpCopy + "'");
        std::printf("round %d: create %.2f s, zip -6 %.2f s, raw copy %.2f s, cp %.2f s, cp + sync %.2f s\n",
                    round + 1, a, b, c, d, e);
        ours = std::min(ours, a);
        zipTime = std::min(zipTime, b);
        raw = std::min(raw, c);
        cp = std::min(cp, d);
        cpSync = std::min(cpSync, e);
    }
    Verify(f, archive);
    Verify(f, copy);
    const double mib = f.totalBytes / 1048576.0;
    std::printf("files %zu, data %.1f MiB, %u writer threads\n", f.names.size(), mib, threads);
    std::printf("archive %.1f MiB, zip %.1f MiB, raw copy %.1f MiB\n",
                std::filesystem::file_size(archive) / 1048576.0, std::filesystem::file_size(zip) / 1048576.0,
                std::filesystem::file_size(copy) / 1048576.0);
    std::printf("create: %.2f s (%.0f MiB/s); zip -r -6: %.2f s; ratio zip/ours %.2f\n", ours, mib / ours,
                zipTime, zipTime / ours);
    std::printf("raw copy: %.2f s; cp: %.2f s; ratio cp/ours %.2f; cp + sync: %.2f s; ratio %.2f\n", raw, cp,
                cp / raw, cpSync, cpSync / raw);
    std::filesystem::remove_all(f.dir);
    return 0;
}
