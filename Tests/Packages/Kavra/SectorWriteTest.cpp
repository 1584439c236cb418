// The sector write handlers: the stored form they produce (single units,
// sector tables, sector checksums), placement of files written at once on
// one or several threads, and failures that must neither leave a broken
// entry nor keep the archive's placement.
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/WriteTestSupport.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Crypto.h"
#include "Support/FaultLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane::Kavra;
using namespace KavraWriteTest;

// The caller picks the seed, so the same size and seed give the same bytes on each call. The cast
// keeps the low eight bits of each 32-bit draw.
Bytes RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& b : data)
        b = static_cast<Quorvane::uint8>(random());
    return data;
}

/// Where a stored file lies in its container.
Quorvane::int64 StartOf(HSARCHIVE archive, const char* name)
{
    HSFILERecord* file = nullptr;
    // An open that fails yields -1, which cannot be mistaken for a position in the container.
    if (SFileOpenFileEx(archive, name, 0, &file) == 0)
        return -1;
    const Quorvane::int64 at = SFileGetFileStartingLocation(file);
    SFileCloseFile(file);
    return at;
}

// Reads table words from stored bytes in the machine's own byte order. memcpy allows an unaligned
// start; the range is not checked, so the caller must keep at + count * 4 within the bytes.
std::vector<uint32> Words(const Bytes& bytes, size_t at, size_t count)
{
    std::vector<uint32> words(count);
    std::memcpy(words.data(), bytes.data() + at, count * 4);
    return words;
}

// GoogleTest builds a new fixture object for each test, so each has its own temporary directory
// and archive names cannot clash between tests.
class SectorWriteTest : public ::testing::Test
{
protected:
    std::string Path(const std::string& name) const { return m_dir.File(name); }
    QuorvaneTest::TempDir m_dir{"sectorwrite"};
};

TEST_F(SectorWriteTest, OneSectorFileIsASingleUnitWithoutTables)
{
    HSARCHIVE archive = CreateArchive(Path("single.kva"));
    const Bytes data = Mixed(4096, 3);
    ASSERT_TRUE(AddFile(archive, "one", data, KVA_COMPRESSED_SCOMP));
    bool ok = false;
    Bytes stored = ReadAll(archive, "one", &ok, SFILE_OPEN_RAW);
    ASSERT_TRUE(ok);
    // The stored bytes are one compressed unit from offset 0 of its place.
    Bytes expanded(data.size());
    // The length goes in as the room in the buffer and comes back as the number of bytes expanded,
    // so it must be set before the call.
    uint32 length = static_cast<uint32>(expanded.size());
    ASSERT_TRUE(
        SComp_Decompress(expanded.data(), &length, stored.data(), static_cast<uint32>(stored.size())));
    EXPECT_EQ(length, data.size());
    EXPECT_TRUE(expanded == data);
    // The flags are compared as a whole, which also proves that k_blockSCompSectored is absent
    // from a file of exactly one sector.
    EXPECT_EQ(FlagsOf(archive, "one"), k_blockExists | KVA_COMPRESSED_SCOMP | KVA_FILE_SINGLESECTOR);
    SFileCloseArchive(archive);
}

TEST_F(SectorWriteTest, SectorTableAndChecksumsDescribeTheStoredSectors)
{
    const std::string path = Path("tables.kva");
    HSARCHIVE archive = CreateArchive(path);
    // Sector 1 is noise (stored raw, so it needs a checksum); the others compress.
    Bytes data(3 * 4096 + 100, 'x');
    const Bytes noise = RandomBytes(4096, 5);
    // Overwrites bytes 4096 to 8191, which is sector 1 exactly. The 12388 bytes make four sectors,
    // the last holding 100 bytes.
    std::copy(noise.begin(), noise.end(), data.begin() + 4096);
    ASSERT_TRUE(AddFile(archive, "mixed", data, KVA_COMPRESSED_SCOMP));
    ASSERT_TRUE(AddFile(archive, "text", Bytes(3 * 4096, 'y'), KVA_COMPRESSED_SCOMP));
    EXPECT_EQ(FlagsOf(archive, "mixed"), k_blockExists | KVA_COMPRESSED_SCOMP | k_blockSCompSectored);
    bool ok = false;
    const Bytes stored = ReadAll(archive, "mixed", &ok, SFILE_OPEN_RAW);
    ASSERT_TRUE(ok);
    const uint32 n = 4;
    // For n sectors the table has n + 2 words: n sector starts, the end of the last sector, which
    // is also the start of the checksums, and the end of the checksums. With n = 4 that is 6
    // words, so sector 0 starts at byte 24.
    const std::vector<uint32> table = Words(stored, 0, n + 2);
    EXPECT_EQ(table[0], (n + 2) * 4);
    EXPECT_EQ(table[2] - table[1], 4096u); // the raw sector
    ASSERT_GT(table[n + 1], table[n]);     // a checksum table exists
    EXPECT_EQ(table[n + 1], stored.size());
    EXPECT_EQ(stored[table[n]], k_compressZeroRun); // stored with zero runs alone
    std::vector<uint32> sums(n);
    uint32 length = n * 4;
    // The checksum table is itself a compressed unit. It expands to one 32-bit sum per sector, 16
    // bytes here.
    ASSERT_TRUE(SComp_Decompress(sums.data(), &length, stored.data() + table[n], table[n + 1] - table[n]));
    ASSERT_EQ(length, n * 4);
    // The sum is taken over the stored bytes of the sector, not over the expanded ones. A sum that
    // comes out as zero is expected as k_sectorChecksumZero instead.
    uint32 expected = Quorvane::Util::Adler32(stored.data() + table[1], 4096, 0);
    EXPECT_EQ(sums[1], expected == 0 ? k_sectorChecksumZero : expected);
    // Sectors whose stored form carries its own check have none here.
    const Bytes text = ReadAll(archive, "text", &ok, SFILE_OPEN_RAW);
    // Three full sectors give a table of five words. Words 3 and 4 bound the checksums, so equal
    // values mean an empty checksum table.
    const std::vector<uint32> textTable = Words(text, 0, 5);
    EXPECT_EQ(textTable[4], textTable[3]);
    // The position has to be fetched while the archive is open, because the bytes are changed
    // directly in the closed container below.
    const Quorvane::int64 at = StartOf(archive, "mixed");
    ASSERT_TRUE(SFileCloseArchive(archive));

    // A damaged byte in the raw sector fails the read through its checksum.
    {
        // Opening for both input and output keeps the existing contents; output alone would
        // truncate the container.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(at + table[1] + 10);
        // Sector 1 is stored raw, so its stored byte 10 equals noise[10]. Flipping one bit
        // guarantees that the written byte differs.
        const char flipped = static_cast<char>(noise[10] ^ 0x40);
        file.write(&flipped, 1);
    }
    HSARCHIVE reopened = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
    // The switch takes no archive handle, so it is set only around the damaged read and turned on
    // before the next one.
    SFileEnableRawRead(false);
    ReadAll(reopened, "mixed", &ok);
    EXPECT_FALSE(ok);
    SFileEnableRawRead(true);
    EXPECT_TRUE(ReadAll(reopened, "text", &ok) == Bytes(3 * 4096, 'y'));
    SFileCloseArchive(reopened);
}

TEST_F(SectorWriteTest, SecondPlacementOnTheSameThreadFailsInsteadOfOverlapping)
{
    const std::string path = Path("samethread.kva");
    HSARCHIVE archive = CreateArchive(path);
    const Bytes a = Mixed(5 * 4096, 1);
    const Bytes b = Mixed(3 * 4096, 2);
    HSFILERecord* first = nullptr;
    HSFILERecord* second = nullptr;
    HSFILERecord* plain = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "a", static_cast<uint32>(a.size()), KVA_COMPRESSED_SCOMP, &first));
    ASSERT_TRUE(SFileCreateFile(archive, "b", static_cast<uint32>(b.size()), KVA_COMPRESSED_SCOMP, &second));
    ASSERT_TRUE(SFileCreateFile(archive, "p", 100, 0, &plain));
    // Creating three files at once is allowed; it is the first write that claims the placement.
    // Two of the five sectors leave "a" unfinished, so the claim is still held when the others
    // write.
    ASSERT_TRUE(SFileWriteFile(first, a.data(), 2 * 4096)); // "a" is being placed
    EXPECT_FALSE(SFileWriteFile(second, b.data(), 2 * 4096));
    EXPECT_FALSE(SFileWriteFile(plain, a.data(), 100));
    // The remaining three sectors bring "a" to its declared size. The refused writes in between
    // must not have disturbed it.
    ASSERT_TRUE(SFileWriteFile(first, a.data() + 2 * 4096, 3 * 4096));
    EXPECT_TRUE(SFileFlushFile(first));
    // A file whose write was refused cannot be finished afterwards, even though "a" is complete by
    // now.
    EXPECT_FALSE(SFileFlushFile(second));
    EXPECT_FALSE(SFileFlushFile(plain));
    SFileCloseFile(first);
    SFileCloseFile(second);
    SFileCloseFile(plain);
    // The archive places files again.
    ASSERT_TRUE(AddFile(archive, "b", b, KVA_COMPRESSED_SCOMP));
    EXPECT_TRUE(SFileCheckArchiveTables(archive));
    ASSERT_TRUE(SFileCloseArchive(archive));

    HSARCHIVE reopened = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
    bool ok = false;
    EXPECT_TRUE(ReadAll(reopened, "a", &ok) == a);
    EXPECT_TRUE(ReadAll(reopened, "b", &ok) == b);
    // The uncompressed file was refused as well, so it must leave no entry behind in the saved
    // tables.
    EXPECT_EQ(SFileFileExists(reopened, "p", 0, nullptr), k_lookupNotFound);
    EXPECT_TRUE(SFileCheckArchiveTables(reopened));
    SFileCloseArchive(reopened);
}

TEST_F(SectorWriteTest, FailedContainerWriteReleasesThePlacementAndRemovesTheFile)
{
    // Declared ahead of the archive so that it covers the creation and outlives the handles closed
    // below.
    const KavraWriteTest::StraightContainerWrites straight;
    const std::string path = Path("fault.kva");
    HSARCHIVE archive = CreateArchive(path);
    ASSERT_TRUE(AddFile(archive, "before", Mixed(9000, 1), KVA_COMPRESSED_SCOMP));
    const Bytes data = Mixed(6 * 4096, 2);
    // Runs once compressed and once with no flags, so both ways of writing go through the same
    // failure.
    for (uint32 flags : {KVA_COMPRESSED_SCOMP, 0u})
    {
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, "broken", static_cast<uint32>(data.size()), flags, &file));
        {
            // The fault layer lives in its own block. The write and flush after it therefore fail
            // because of the state the file is in, not because of another injected fault.
            QuorvaneTest::FaultLayer faults;
            faults.FailNth(QuorvaneTest::FaultLayer::k_write, 1);
            EXPECT_FALSE(SFileWriteFile(file, data.data(), 3 * 4096));
        }
        EXPECT_FALSE(SFileWriteFile(file, data.data() + 3 * 4096, 3 * 4096));
        EXPECT_FALSE(SFileFlushFile(file));
        SFileCloseFile(file);
        EXPECT_EQ(SFileFileExists(archive, "broken", 0, nullptr), k_lookupNotFound);
        // Placement is free again: on another thread too.
        std::thread other(
            [&]
            { EXPECT_TRUE(AddFile(archive, "later" + std::to_string(flags), data, KVA_COMPRESSED_SCOMP)); });
        // The lambda captures by reference and uses the loop's flags, so the thread must be joined
        // before the iteration ends.
        other.join();
    }
    EXPECT_TRUE(SFileCheckArchiveTables(archive));
    ASSERT_TRUE(SFileCloseArchive(archive));
    HSARCHIVE reopened = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
    bool ok = false;
    EXPECT_TRUE(ReadAll(reopened, "before", &ok) == Mixed(9000, 1));
    EXPECT_TRUE(ReadAll(reopened, "later0", &ok) == data);
    // The names are built from the flag values of the loop: 0 for the plain round and 512 for
    // KVA_COMPRESSED_SCOMP.
    EXPECT_TRUE(ReadAll(reopened, "later512", &ok) == data);
    EXPECT_EQ(SFileFileExists(reopened, "broken", 0, nullptr), k_lookupNotFound);
    SFileCloseArchive(reopened);
}

TEST_F(SectorWriteTest, WritesOutOfOrderOrPastTheDeclaredSizeAreRefused)
{
    HSARCHIVE archive = CreateArchive(Path("order.kva"));
    // The buffer is longer than the declared 5000 bytes, so the attempt with 5001 reads only valid
    // memory.
    const Bytes data = Mixed(10000, 1);
    for (uint32 flags : {KVA_COMPRESSED_SCOMP, 0u})
    {
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, ("f" + std::to_string(flags)).c_str(), 5000, flags, &file));
        // The oversized write must be refused whole. If any of it counted, the later 2000 + 3000
        // bytes would no longer add up to exactly 5000.
        EXPECT_FALSE(SFileWriteFile(file, data.data(), 5001));
        ASSERT_TRUE(SFileWriteFile(file, data.data(), 2000));
        // Names a place inside the 2000 bytes already written, so it would go backwards. The
        // refusal must leave the file able to continue at 2000.
        EXPECT_FALSE(file->Write(data.data(), 1000, 100, nullptr));
        ASSERT_TRUE(SFileWriteFile(file, data.data() + 2000, 3000));
        EXPECT_TRUE(SFileFlushFile(file));
        SFileCloseFile(file);
        bool ok = false;
        EXPECT_TRUE(ReadAll(archive, "f" + std::to_string(flags), &ok) ==
                    Bytes(data.begin(), data.begin() + 5000));
    }
    SFileCloseArchive(archive);
}

TEST(ThreadedSectorWriteTest, FilesWrittenOnManyThreadsNeverOverlap)
{
    QuorvaneTest::TempDir dir("threadedwrite");
    const std::string path = dir.File("threads.kva");
    HSARCHIVE archive = CreateArchive(path);
    constexpr int k_threads = 6;
    constexpr int k_files = 12;
    // Size and seed depend on both indexes, so the readback can rebuild each file's content
    // without storing it. Sizes run from 1000 bytes to 38062 (thread 5, file 11), from below one
    // sector to more than nine.
    auto content = [](int thread, int file)
    {
        return Mixed(static_cast<size_t>(1000) + 3137 * static_cast<size_t>(file) +
                         511 * static_cast<size_t>(thread),
                     static_cast<unsigned>(thread * 100 + file));
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
    {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and stays alive until the joins.
        threads.emplace_back(
            [&, t]
            {
                for (int f = 0; f < k_files; ++f)
                {
                    // Every third file is plain. Together with the alternating last argument of
                    // AddFile, each of the four combinations occurs on each thread.
                    const uint32 flags = f % 3 == 0 ? 0u : KVA_COMPRESSED_SCOMP;
                    if (!AddFile(archive, "t" + std::to_string(t) + "\\f" + std::to_string(f), content(t, f),
                                 flags, f % 2 == 0 ? 1500 : 0))
                        ++failures;
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Checked only after the joins, when the count is final. The archive may be closed only then
    // too, since the threads use its handle.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(SFileCheckArchiveTables(archive));
    ASSERT_TRUE(SFileCloseArchive(archive));

    HSARCHIVE reopened = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
    EXPECT_TRUE(SFileCheckArchiveTables(reopened));
    for (int t = 0; t < k_threads; ++t)
    {
        for (int f = 0; f < k_files; ++f)
        {
            bool ok = false;
            // Two files sharing bytes of the container would damage the content of at least one,
            // so comparing all 72 reveals an overlap.
            EXPECT_TRUE(ReadAll(reopened, "t" + std::to_string(t) + "\\f" + std::to_string(f), &ok) ==
                        content(t, f))
                << t << " " << f;
        }
    }
    SFileCloseArchive(reopened);
}
} // namespace
