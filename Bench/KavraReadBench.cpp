// Archive read benchmark: an archive of 20,000 files (1 GiB of real data
// taken from /usr/share and /usr/lib, in zlib sectors of 4 KiB), built with
// the test-side fixture writer. Measures the archive open time, lookups per
// second of existing and missing names, and the throughput of reading every
// file (open, read whole, close) on one thread and on several. Beside it, in
// the same run and over the same files: a zlib-based zip reader (Python's
// zipfile reading every member of a zip made with `zip -6`, the level of the
// archive's sectors), `unzip -p` of the same zip written to /dev/null, zlib
// inflate of each file compressed whole as one stream (the single-core limit
// for the same data), and bare zlib `uncompress` of the archive's own sector
// payloads from memory.
//
// QVN_KAVRA_BENCH_MIB sets the total size in MiB (default 1024);
// QVN_KAVRA_BENCH_FILES the number of files (default 20,000 at 1024 MiB,
// scaled with the size, at least 200; at most 100,000), independent of the
// size; QVN_KAVRA_BENCH_THREADS the threads of the parallel read (default:
// the hardware threads). Generated data lives in a private folder under
// $TMPDIR, removed at the end. The page cache is warmed before timing, so no
// side waits for the disk. Each side runs several times, alternating; the
// fastest run counts. Ends with the ratios (1.00 is parity, above 1 is
// faster).

#include "Quorvane/Kavra.h"

#include "BenchData.h"

#include "Support/KvaFixtureWriter.h"

#include <zlib.h>

#include <algorithm>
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
namespace Kva = QuorvaneTest::Kva;
using BenchData::RealCorpus;
using BenchData::Rng;
using BenchData::Seconds;

constexpr int k_rounds = 3;
constexpr int k_openRounds = 5;
constexpr int k_lookupRounds = 3;
constexpr uint32 k_fullFiles = 20000;
constexpr uint32 k_fullMiB = 1024;
constexpr uint32 k_sectorSize = k_defaultSectorSize;

/// One sector payload of the archive: where its stored form lies in the
/// container image and where its data goes in its file.
struct Sector
{
    uint64 position;
    uint32 stored;
    uint32 offset;
    uint32 size;
};

struct Fixture
{
    std::string dir;
    std::string archivePath;
    std::string zipPath;
    std::vector<std::string> names;
    std::vector<std::string> missing;
    std::vector<uint32> sizes;
    std::vector<uint32> crcs;
    uint64 totalBytes = 0;
    uint64 archiveBytes = 0;
    uint64 zipBytes = 0;
    Kva::Bytes image;
    /// Sectors of each file, in file order.
    std::vector<std::vector<Sector>> sectors;
    /// Each file compressed whole as one zlib stream, level 6.
    std::vector<Kva::Bytes> wholeStreams;
    uint32 largest = 0;
};

void Fail(const std::string& text)
{
    std::fprintf(stderr, "KavraReadBench: %s\n", text.c_str());
    std::exit(1);
}

uint32 Crc(const uint8* data, size_t size)
{
    return static_cast<uint32>(crc32(0, data, static_cast<uInt>(size)));
}

void WriteFile(const std::string& path, const Kva::Bytes& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        Fail("cannot write " + path);
}

void Prepare(Fixture& f, uint64 totalMiB, uint32 count)
{
    const auto start = Clock::now();
    const uint64 total = totalMiB << 20;
    const uint64 average = std::max<uint64>(1, total / count);
    const char* const k_extensions[] = {".txt", ".dat", ".tbl", ".xml"};
    const Kva::Bytes corpus = RealCorpus(total);
    uint64 taken = 0;

    Kva::ArchiveSpec spec;
    spec.files.reserve(count);
    Rng rng(2024);
    uint64 left = total;
    for (uint32 i = 0; i < count; ++i)
    {
        // Sizes from a quarter to seven quarters of the average; the last
        // file takes what is left.
        uint64 size = average / 4 + rng.Next() % (average * 3 / 2 + 1);
        size = i + 1 == count ? left : std::min(size, left);
        left -= size;
        const uint32 group = i % 64;
        char folder[64];
        char name[64];
        std::snprintf(folder, sizeof folder, "Data/Group%02u", group);
        std::snprintf(name, sizeof name, "file%05u%s", i, k_extensions[i % 4]);
        std::filesystem::create_directories(f.dir + "/tree/" + folder);
        Kva::Bytes data(corpus.begin() + static_cast<std::ptrdiff_t>(taken),
                        corpus.begin() + static_cast<std::ptrdiff_t>(taken + size));
        taken += size;
        WriteFile(f.dir + "/tree/" + folder + "/" + name, data);
        std::string archiveName = std::string(folder) + "\\" + name;
        archiveName[4] = '\\';
        f.names.push_back(archiveName);
        f.missing.push_back(std::string("Data\\Group") + (folder + 10) + "\\absent" + (name + 4));
        f.sizes.push_back(static_cast<uint32>(size));
        f.crcs.push_back(Crc(data.data(), data.size()));
        f.totalBytes += size;
        f.largest = std::max(f.largest, static_cast<uint32>(size));
        Kva::FileSpec file;
        file.name = archiveName;
        file.data = std::move(data);
        file.flags = KVA_COMPRESSED_SCOMP;
        spec.files.push_back(std::move(file));
    }
    std::printf("generated %u files, %.1f MiB, in %.1f s\n", count, f.totalBytes / 1048576.0, Seconds(start));

    // The zip is made while the archive is built.
    f.zipPath = f.dir + "/archive.zip";
    int zipResult = -1;
    std::thread zipper(
        [&]
        {
            const std::string command = "cd '" + f.dir + "/tree' && zip -q -6 -r '" + f.zipPath + "' Data";
            zipResult = std::system(command.c_str());
        });

    const auto buildStart = Clock::now();
    Kva::Built built = Kva::Build(spec);
    f.archivePath = f.dir + "/archive.kva";
    WriteFile(f.archivePath, built.bytes);
    f.archiveBytes = built.bytes.size();
    std::printf("built archive: %.1f MiB in %.1f s\n", f.archiveBytes / 1048576.0, Seconds(buildStart));

    // The sector payloads, from the sector offset tables of the image.
    f.sectors.resize(count);
    for (uint32 i = 0; i < count; ++i)
    {
        const uint64 base = built.dataPosition[i];
        const uint32 size = f.sizes[i];
        const uint32 n = (size + k_sectorSize - 1) / k_sectorSize;
        const uint32* table = reinterpret_cast<const uint32*>(&built.bytes[base]);
        for (uint32 s = 0; s < n; ++s)
        {
            uint32 first = 0;
            uint32 last = 0;
            std::memcpy(&first, table + s, 4);
            std::memcpy(&last, table + s + 1, 4);
            if (last < first || base + last > built.bytes.size())
                Fail("unexpected sector table in the built archive");
            const uint32 offset = s * k_sectorSize;
            f.sectors[i].push_back(
                {base + first, last - first, offset, std::min(k_sectorSize, size - offset)});
        }
    }
    f.image = std::move(built.bytes);

    // Each file whole as one zlib stream, made on every core.
    f.wholeStreams.resize(count);
    {
        std::vector<std::thread> packers;
        const uint32 threads = std::max(1u, std::thread::hardware_concurrency());
        for (uint32 t = 0; t < threads; ++t)
            packers.emplace_back(
                [&f, &spec, t, threads, count]
                {
                    for (uint32 i = t; i < count; i += threads)
                    {
                        const Kva::Bytes& data = spec.files[i].data;
                        uLongf size = compressBound(static_cast<uLong>(data.size()));
                        Kva::Bytes packed(size);
                        if (compress2(packed.data(), &size, data.data(), static_cast<uLong>(data.size()),
                                      6) != Z_OK)
                            Fail("compress2 failed");
                        packed.resize(size);
                        f.wholeStreams[i] = std::move(packed);
                    }
                });
        for (std::thread& packer : packers)
            packer.join();
    }
    spec.files.clear();
    spec.files.shrink_to_fit();

    zipper.join();
    if (zipResult != 0)
        Fail("zip failed (is it installed?)");
    f.zipBytes = std::filesystem::file_size(f.zipPath);
    std::printf("zip ready: %.1f MiB; preparation took %.1f s\n", f.zipBytes / 1048576.0, Seconds(start));
}

/// Reads a file once so that its pages are in the cache.
void Warm(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0)
    {
    }
}

HSARCHIVE OpenArchive(const Fixture& f, uint32 flags = 0)
{
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(f.archivePath.c_str(), 0, flags, &archive))
        Fail("SFileOpenArchive failed: " + std::to_string(SFileGetLastError()));
    return archive;
}

/// Opens, reads whole and closes every file whose index is first, first +
/// step, ...; returns the seconds taken. With check, also compares each
/// file's CRC-32 with the expected one.
double ReadSome(const Fixture& f, HSARCHIVE archive, std::vector<uint8>& buffer, bool check, size_t first,
                size_t step)
{
    const auto start = Clock::now();
    for (size_t i = first; i < f.names.size(); i += step)
    {
        HSFILERecord* file = nullptr;
        if (SFileOpenFileEx(archive, f.names[i].c_str(), 0, &file) == k_openFailed)
            Fail("cannot open " + f.names[i]);
        const uint32 size = f.sizes[i];
        uint32 read = 0;
        if (!SFileReadFile(file, buffer.data(), size, &read) || read != size)
            Fail("cannot read " + f.names[i]);
        SFileCloseFile(file);
        if (check && Crc(buffer.data(), size) != f.crcs[i])
            Fail("wrong contents read from " + f.names[i]);
    }
    return Seconds(start);
}

double ReadAll(const Fixture& f, HSARCHIVE archive, std::vector<uint8>& buffer, bool check)
{
    return ReadSome(f, archive, buffer, check, 0, 1);
}

/// Every file read by threads threads, each taking every threads-th file.
double ReadParallel(const Fixture& f, HSARCHIVE archive, uint32 threads)
{
    const auto start = Clock::now();
    std::vector<std::thread> readers;
    for (uint32 t = 0; t < threads; ++t)
        readers.emplace_back(
            [&f, archive, t, threads]
            {
                std::vector<uint8> buffer(f.largest);
                ReadSome(f, archive, buffer, false, t, threads);
            });
    for (std::thread& reader : readers)
        reader.join();
    return Seconds(start);
}

/// zlib inflate of each file's whole stream into a file-sized buffer.
double InflateWhole(const Fixture& f, std::vector<uint8>& buffer, bool check)
{
    const auto start = Clock::now();
    for (size_t i = 0; i < f.wholeStreams.size(); ++i)
    {
        uLongf length = f.sizes[i];
        const Kva::Bytes& packed = f.wholeStreams[i];
        if (uncompress(buffer.data(), &length, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
            length != f.sizes[i])
            Fail("whole-stream inflate failed for " + f.names[i]);
        if (check && Crc(buffer.data(), f.sizes[i]) != f.crcs[i])
            Fail("whole-stream inflate gave wrong contents for " + f.names[i]);
    }
    return Seconds(start);
}

/// Python's zipfile reading every member of the zip: the seconds of its
/// reading as it measures them itself, without the interpreter's start.
double PythonZipAll(const Fixture& f)
{
    const std::string command = "python3 -c 'import sys, time, zipfile\n"
                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                "names = [i for i in z.infolist() if not i.is_dir()]\n"
                                "start = time.perf_counter()\n"
                                "total = sum(len(z.read(i)) for i in names)\n"
                                "print(time.perf_counter() - start, total)' '" +
                                f.zipPath + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        Fail("python3 could not be started");
    double seconds = 0;
    unsigned long long total = 0;
    const int got = std::fscanf(pipe, "%lf %llu", &seconds, &total);
    if (pclose(pipe) != 0 || got != 2)
        Fail("python3 zipfile failed");
    if (total != f.totalBytes)
        Fail("python3 zipfile read " + std::to_string(total) + " bytes, not " + std::to_string(f.totalBytes));
    return seconds;
}

/// Bare inflate of every sector payload (the byte after the compression
/// mask onwards) into a file-sized buffer.
double InflateAll(const Fixture& f, std::vector<uint8>& buffer, bool check)
{
    const auto start = Clock::now();
    for (size_t i = 0; i < f.sectors.size(); ++i)
    {
        for (const Sector& s : f.sectors[i])
        {
            const uint8* source = &f.image[s.position];
            if (s.stored == s.size)
            {
                std::memcpy(buffer.data() + s.offset, source, s.size);
                continue;
            }
            uLongf length = s.size;
            if (source[0] != k_compressZlib ||
                uncompress(buffer.data() + s.offset, &length, source + 1, s.stored - 1) != Z_OK ||
                length != s.size)
                Fail("bare inflate failed in " + f.names[i]);
        }
        if (check && Crc(buffer.data(), f.sizes[i]) != f.crcs[i])
            Fail("bare inflate gave wrong contents for " + f.names[i]);
    }
    return Seconds(start);
}

double UnzipAll(const Fixture& f)
{
    const std::string command = "unzip -p '" + f.zipPath + "' > /dev/null";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        Fail("unzip failed (is it installed?)");
    return Seconds(start);
}

/// Lookups per second over names; expected is the wanted lookup result.
double Lookups(HSARCHIVE archive, const std::vector<std::string>& names, int expected)
{
    double best = 1e30;
    for (int round = 0; round < k_lookupRounds; ++round)
    {
        const auto start = Clock::now();
        int wrong = 0;
        for (const std::string& name : names)
            wrong += SFileFileExists(archive, name.c_str(), 0, nullptr) != expected;
        best = std::min(best, Seconds(start));
        if (wrong != 0)
            Fail(std::to_string(wrong) + " lookups gave an unexpected result");
    }
    return static_cast<double>(names.size()) / best;
}

double Best(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

uint64 EnvNumber(const char* name, uint64 fallback, uint64 low, uint64 high)
{
    const char* env = std::getenv(name);
    if (env == nullptr || *env == '\0')
        return fallback;
    const uint64 value = std::strtoull(env, nullptr, 10);
    if (value < low || value > high)
        Fail(std::string(name) + " must be between " + std::to_string(low) + " and " + std::to_string(high));
    return value;
}
} // namespace

int main()
{
    const uint64 totalMiB = EnvNumber("QVN_KAVRA_BENCH_MIB", k_fullMiB, 1, 3072);
    const uint32 count = static_cast<uint32>(EnvNumber(
        "QVN_KAVRA_BENCH_FILES", std::max<uint64>(200, k_fullFiles * totalMiB / k_fullMiB), 1, 100000));
    const uint32 threads = static_cast<uint32>(
        EnvNumber("QVN_KAVRA_BENCH_THREADS", std::max(1u, std::thread::hardware_concurrency()), 1, 1024));

    Kva::TempDir temp;
    Fixture f;
    f.dir = temp.Path();
    Prepare(f, totalMiB, count);
    Warm(f.archivePath);
    Warm(f.zipPath);

    // Open time, a fresh open each time: the plain open finds and checks the
    // header and leaves the tables to the first lookup; the second form loads
    // and deciphers both tables at once.
    std::vector<double> opens;
    std::vector<double> opensWithTables;
    for (int round = 0; round < k_openRounds; ++round)
    {
        auto start = Clock::now();
        HSARCHIVE archive = OpenArchive(f);
        opens.push_back(Seconds(start));
        SFileCloseArchive(archive);
        start = Clock::now();
        archive = OpenArchive(f, SFILE_ARCHIVE_LOAD_TABLES);
        opensWithTables.push_back(Seconds(start));
        SFileCloseArchive(archive);
    }

    HSARCHIVE archive = OpenArchive(f);
    const double existing = Lookups(archive, f.names, k_lookupInArchive);
    const double missing = Lookups(archive, f.missing, k_lookupNotFound);

    // Read throughput: one checked pass of each side first, then timed
    // rounds, alternating.
    std::vector<uint8> buffer(f.largest);
    ReadAll(f, archive, buffer, true);
    InflateAll(f, buffer, true);
    InflateWhole(f, buffer, true);
    std::vector<double> ours, parallel, python, unzip, whole, bare;
    for (int round = 0; round < k_rounds; ++round)
    {
        ours.push_back(ReadAll(f, archive, buffer, false));
        python.push_back(PythonZipAll(f));
        whole.push_back(InflateWhole(f, buffer, false));
        if (threads > 1)
            parallel.push_back(ReadParallel(f, archive, threads));
        unzip.push_back(UnzipAll(f));
        bare.push_back(InflateAll(f, buffer, false));
    }
    SFileCloseArchive(archive);
    SFileShutdown();

    const double mib = f.totalBytes / 1048576.0;
    const double oursRate = mib / Best(ours);
    const double pythonRate = mib / Best(python);
    const double unzipRate = mib / Best(unzip);
    const double wholeRate = mib / Best(whole);
    const double bareRate = mib / Best(bare);
    std::printf("\n%u files, %.1f MiB of data; archive %.1f MiB (%.2f:1), zip %.1f MiB\n",
                static_cast<unsigned>(f.names.size()), mib, f.archiveBytes / 1048576.0,
                static_cast<double>(f.totalBytes) / static_cast<double>(f.archiveBytes),
                f.zipBytes / 1048576.0);
    std::printf("%-40s %12s\n", "measure", "best");
    std::printf("%-40s %9.3f ms\n", "archive open (header)", Best(opens) * 1000.0);
    std::printf("%-40s %9.3f ms\n", "archive open, tables loaded", Best(opensWithTables) * 1000.0);
    std::printf("%-40s %12.0f /s\n", "lookups, existing names", existing);
    std::printf("%-40s %12.0f /s\n", "lookups, missing names", missing);
    std::printf("%-40s %9.1f MiB/s  (%.2f s)\n", "read all files (ours, 1 thread)", oursRate, Best(ours));
    if (threads > 1)
        std::printf("%-40s %9.1f MiB/s  (%.2f s, %u threads)\n", "read all files (ours, threads)",
                    mib / Best(parallel), Best(parallel), threads);
    std::printf("%-40s %9.1f MiB/s  (%.2f s)\n", "Python zipfile, every member", pythonRate, Best(python));
    std::printf("%-40s %9.1f MiB/s  (%.2f s)\n", "unzip -p > /dev/null", unzipRate, Best(unzip));
    std::printf("%-40s %9.1f MiB/s  (%.2f s)\n", "zlib inflate, whole files (limit)", wholeRate, Best(whole));
    std::printf("%-40s %9.1f MiB/s  (%.2f s)\n", "bare zlib uncompress of sectors", bareRate, Best(bare));
    std::printf("%-40s %12.2f  (goal >= 1.50)\n", "ratio ours / Python zipfile", oursRate / pythonRate);
    std::printf("%-40s %12.2f  (goal >= 0.90)\n", "ratio ours / whole-stream inflate", oursRate / wholeRate);
    std::printf("%-40s %12.2f\n", "ratio ours / unzip", oursRate / unzipRate);
    std::printf("%-40s %12.2f\n", "ratio ours / bare sector inflate", oursRate / bareRate);
    return 0;
}
