// Archive write benchmark. A tree of 20,000 files (1 GiB of real data taken
// from /usr/share and /usr/lib, in 64 folders) is put into a new archive with
// zlib sectors of 4 KiB at zlib's default level 6 (the archive's default
// compression list), by worker threads that each read, compress and add whole
// files. Each peer is measured at the thread count ours runs with, and with
// the same durability (closing an archive flushes it to the disk, so each
// peer's output is synced too): `zip -q -r -6` (one thread) beside ours on
// one thread, and `tar` piped into `pigz -6 -p N` beside ours on N threads,
// for N = 4 and all hardware threads; the speed-up of each from one thread
// to N is printed side by side. Then every file of that archive is copied
// raw (stored bytes unchanged) into a second archive, on one thread and on
// all, beside `cp` of the container file followed by `sync` of the copy,
// and beside the floor of any copy that writes file by file: each file's
// stored bytes read with pread(2) and written with pwrite(2) one after the
// other into a new file, which is then synced.
//
// QVN_KAVRA_BENCH_MIB sets the total size in MiB (default 1024; the file
// count scales with it, at least 200); QVN_KAVRA_BENCH_THREADS the largest
// number of writer threads (default: the hardware threads);
// QVN_KAVRA_BENCH_ONLY=copy measures the raw copies and their peers alone,
// from an archive created once. Data lives in a
// private folder under $TMPDIR, removed at the end. The tree is read once
// before timing so that every side finds it in the page cache. Each side
// runs several times, alternating; the fastest run counts. Ratios are peer
// time / our time (above 1 means we are faster).

#include "Quorvane/Kavra.h"

#include "BenchData.h"

#include <fcntl.h>
#include <unistd.h>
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
using BenchData::RealCorpus;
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
    const Bytes corpus = RealCorpus(total);
    uint64 taken = 0;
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
        const Bytes data(corpus.begin() + static_cast<std::ptrdiff_t>(taken),
                         corpus.begin() + static_cast<std::ptrdiff_t>(taken + size));
        taken += size;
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

struct Extent
{
    int64 start;
    int64 stored;
};

/// Where each file's stored bytes lie in the archive's container.
std::vector<Extent> ExtentsOf(const Fixture& f, const std::string& path)
{
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(path.c_str(), 0, 0, &archive))
        Fail("cannot reopen " + path);
    std::vector<Extent> extents;
    for (const std::string& name : f.names)
    {
        HSFILERecord* file = nullptr;
        if (SFileOpenFileEx(archive, name.c_str(), 0, &file) == 0)
            Fail("cannot open " + name);
        extents.push_back({SFileGetFileStartingLocation(file), SFileGetFileCompressedSize(file)});
        SFileCloseFile(file);
    }
    SFileCloseArchive(archive);
    return extents;
}

/// The per-file floor: every file's stored bytes copied with one pread(2)
/// and one pwrite(2), back to back into a new file, then fsync(2).
double CopyExtents(const std::vector<Extent>& extents, const std::string& from, const std::string& to)
{
    std::filesystem::remove(to);
    const auto start = Clock::now();
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0)
        Fail("cannot open the files of the per-file copy");
    Bytes buffer;
    off_t at = 0;
    for (const Extent& extent : extents)
    {
        buffer.resize(static_cast<size_t>(extent.stored));
        if (::pread(in, buffer.data(), buffer.size(), extent.start) != static_cast<ssize_t>(buffer.size()) ||
            ::pwrite(out, buffer.data(), buffer.size(), at) != static_cast<ssize_t>(buffer.size()))
            Fail("the per-file copy failed");
        at += static_cast<off_t>(buffer.size());
    }
    if (::fsync(out) != 0)
        Fail("the per-file copy could not be synced");
    ::close(in);
    ::close(out);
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
    const std::string gz = f.dir + "/tree.tar.gz";
    const std::string cpCopy = f.dir + "/cp.kva";
    const char* only = std::getenv("QVN_KAVRA_BENCH_ONLY");
    const bool copiesOnly = only != nullptr && std::strcmp(only, "copy") == 0;
    const bool havePigz = std::system("command -v pigz > /dev/null 2>&1") == 0;
    std::vector<unsigned> counts = {1};
    for (unsigned n : {4u, threads})
        if (n > counts.back() && n <= threads)
            counts.push_back(n);
    const auto best = [](double& slot, double value) { slot = std::min(slot, value); };
    std::vector<double> ours(counts.size(), 1e30), pigz(counts.size(), 1e30), raw(counts.size(), 1e30);
    double zipTime = 1e30, cpSync = 1e30, perFile = 1e30;
    const std::string perFileCopy = f.dir + "/perfile.bin";
    if (copiesOnly)
        CreateArchiveFromTree(f, archive, threads);
    for (int round = 0; round < k_rounds; ++round)
    {
        for (size_t c = 0; c < counts.size() && !copiesOnly; ++c)
        {
            best(ours[c], CreateArchiveFromTree(f, archive, counts[c]));
            if (havePigz)
            {
                std::filesystem::remove(gz);
                best(pigz[c], RunCommand("cd '" + f.dir + "/tree' && tar cf - Data | pigz -6 -p " +
                                         std::to_string(counts[c]) + " > '" + gz + "' && sync '" + gz + "'"));
            }
        }
        if (!copiesOnly)
        {
            std::filesystem::remove(zip);
            best(zipTime, RunCommand("cd '" + f.dir + "/tree' && zip -q -r -6 '" + zip + "' Data && sync '" +
                                     zip + "'"));
        }
        for (size_t c = 0; c < counts.size(); ++c)
            best(raw[c], RawCopyArchive(f, archive, copy, counts[c]));
        std::filesystem::remove(cpCopy);
        best(cpSync, RunCommand("cp '" + archive + "' '" + cpCopy + "' && sync '" + cpCopy + "'"));
        best(perFile, CopyExtents(ExtentsOf(f, archive), archive, perFileCopy));
        std::printf("round %d done\n", round + 1);
    }
    Verify(f, archive);
    Verify(f, copy);
    const double mib = f.totalBytes / 1048576.0;
    std::printf("files %zu, data %.1f MiB\n", f.names.size(), mib);
    std::printf("archive %.1f MiB, raw copy %.1f MiB\n", std::filesystem::file_size(archive) / 1048576.0,
                std::filesystem::file_size(copy) / 1048576.0);
    if (!copiesOnly)
    {
        std::printf("zip %.1f MiB\n", std::filesystem::file_size(zip) / 1048576.0);
        std::printf("create, 1 thread: %.2f s (%.0f MiB/s); zip -r -6 + sync: %.2f s; ratio zip/ours %.2f\n",
                    ours[0], mib / ours[0], zipTime, zipTime / ours[0]);
        for (size_t c = 0; c < counts.size(); ++c)
        {
            if (!havePigz)
            {
                std::printf("create, %u threads: %.2f s (pigz not installed)\n", counts[c], ours[c]);
                continue;
            }
            std::printf(
                "create, %2u threads: %.2f s; tar | pigz -6 -p %u + sync: %.2f s; ratio pigz/ours %.2f; "
                "speed-up ours %.2f, pigz %.2f, ratio of speed-ups %.2f (goal >= 0.80)\n",
                counts[c], ours[c], counts[c], pigz[c], pigz[c] / ours[c], ours[0] / ours[c],
                pigz[0] / pigz[c], (ours[0] / ours[c]) / (pigz[0] / pigz[c]));
        }
    }
    for (size_t c = 0; c < counts.size(); ++c)
        std::printf(
            "raw copy, %2u threads: %.2f s; cp + sync: %.2f s; ratio cp+sync/ours %.2f (goal >= 0.80); "
            "per-file pread+pwrite + fsync: %.2f s; ratio per-file/ours %.2f\n",
            counts[c], raw[c], cpSync, cpSync / raw[c], perFile, perFile / raw[c]);
    std::filesystem::remove_all(f.dir);
    return 0;
}
