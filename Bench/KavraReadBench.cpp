// Archive read benchmark: an archive of 20,000 files (1 GiB of data in
// zlib sectors of 4 KiB), built with the test-side fixture writer. Measures
// the archive open time, lookups per second of existing and missing names,
// and the throughput of reading every file (open, read whole, close). Beside
// it, in the same run and over the same files: `unzip -p` of a zip made with
// `zip -6` (the level of the archive's sectors) written to /dev/null, and bare
// zlib `uncompress` of the archive's own sector payloads from memory.
//
// QVN_KAVRA_BENCH_MIB sets the total size in MiB (default 1024); the file
// count scales with it (20,000 files at 1024 MiB, at least 200). Generated
// data lives in a private folder under $TMPDIR, removed at the end. The page
// cache is warmed before timing, so no side waits for the disk. Each side runs
// several times, alternating; the fastest run counts. Ends with the ratios
// ours / unzip and ours / bare inflate (1.00 is parity, above 1 is faster).

#include "Quorvane/Kavra.h"
#include "Quorvane/Kavra/SFileFiles.h"

#include "BenchData.h"

// The test support's archive writer, compiled into this program (the
// benchmarks do not link the test support).
#include "../Tests/Support/KvaFixtureWriter.cpp"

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
using BenchData::MakeContents;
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

void Prepare(Fixture& f, uint64 totalMiB)
{
    const auto start = Clock::now();
    const uint64 total = totalMiB << 20;
    const uint32 count = std::max<uint32>(200, static_cast<uint32>(k_fullFiles * totalMiB / k_fullMiB));
    const uint64 average = total / count;
    const char* const k_extensions[] = {".txt", ".dat", ".tbl", ".xml"};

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
        Kva::Bytes data = MakeContents(size, i + 1);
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
            uint32 start = 0;
            uint32 end = 0;
            std::memcpy(&start, table + s, 4);
            std::memcpy(&end, table + s + 1, 4);
            if (end < start || base + end > built.bytes.size())
                Fail("unexpected sector table in the built archive");
            const uint32 offset = s * k_sectorSize;
            f.sectors[i].push_back(
                {base + start, end - start, offset, std::min(k_sectorSize, size - offset)});
        }
    }
    f.image = std::move(built.bytes);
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

/// Opens, reads whole and closes every file; returns the seconds taken.
/// With check, also compares each file's CRC-32 with the expected one.
double ReadAll(const Fixture& f, HSARCHIVE archive, std::vector<uint8>& buffer, bool check)
{
    const auto start = Clock::now();
    for (size_t i = 0; i < f.names.size(); ++i)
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
} // namespace

int main()
{
    uint64 totalMiB = k_fullMiB;
    if (const char* env = std::getenv("QVN_KAVRA_BENCH_MIB"); env != nullptr && *env != '\0')
    {
        totalMiB = std::strtoull(env, nullptr, 10);
        if (totalMiB == 0 || totalMiB > 3072)
            Fail("QVN_KAVRA_BENCH_MIB must be between 1 and 3072");
    }

    Kva::TempDir temp;
    Fixture f;
    f.dir = temp.Path();
    Prepare(f, totalMiB);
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
    std::vector<double> ours;
    std::vector<double> unzip;
    std::vector<double> bare;
    for (int round = 0; round < k_rounds; ++round)
    {
        ours.push_back(ReadAll(f, archive, buffer, false));
        unzip.push_back(UnzipAll(f));
        bare.push_back(InflateAll(f, buffer, false));
    }
    SFileCloseArchive(archive);
    SFileShutdown();

    const double mib = f.totalBytes / 1048576.0;
    const double oursRate = mib / Best(ours);
    const double unzipRate = mib / Best(unzip);
    const double bareRate = mib / Best(bare);
    std::printf("\n%u files, %.1f MiB of data; archive %.1f MiB (%.2f:1), zip %.1f MiB\n",
                static_cast<unsigned>(f.names.size()), mib, f.archiveBytes / 1048576.0,
                static_cast<double>(f.totalBytes) / static_cast<double>(f.archiveBytes),
                f.zipBytes / 1048576.0);
    std::printf("%-34s %12s\n", "measure", "best");
    std::printf("%-34s %9.3f ms\n", "archive open (header)", Best(opens) * 1000.0);
    std::printf("%-34s %9.3f ms\n", "archive open, tables loaded", Best(opensWithTables) * 1000.0);
    std::printf("%-34s %12.0f /s\n", "lookups, existing names", existing);
    std::printf("%-34s %12.0f /s\n", "lookups, missing names", missing);
    std::printf("%-34s %9.1f MiB/s  (%.2f s)\n", "read all files (ours)", oursRate, Best(ours));
    std::printf("%-34s %9.1f MiB/s  (%.2f s)\n", "unzip -p > /dev/null", unzipRate, Best(unzip));
    std::printf("%-34s %9.1f MiB/s  (%.2f s)\n", "bare zlib uncompress of sectors", bareRate, Best(bare));
    std::printf("%-34s %12.2f  (goal > 1.00)\n", "ratio ours / unzip", oursRate / unzipRate);
    std::printf("%-34s %12.2f  (goal >= 0.85)\n", "ratio ours / bare inflate", oursRate / bareRate);
    return 0;
}
