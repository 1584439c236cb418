// The write-behind layer of archive containers: small writes are gathered
// and reach the file as few large writes; reads, sizes, truncation and flush
// see them in order; only written bytes are written back; a failed
// write-back fails everything after it, and an archive whose gathered bytes
// were lost fails its close and is left as it was.
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/WriteTestSupport.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Support/FaultLayer.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;
using QuorvaneTest::FaultLayer;

constexpr int64 k_region = 0x100000;

class WriteBehindLayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = m_dir.File("gathered.bin");
        ASSERT_TRUE(System_Kavra::CreateDiskFile(m_path.c_str(), k_diskCreateAlways | k_diskWriteBehind,
                                                 nullptr, nullptr, m_file));
    }

    void TearDown() override { delete m_file; }

    /// The file on disk, read behind the library's back.
    Bytes OnDisk() const { return QuorvaneTest::ReadFileBytes(m_path); }

    bool Write(int64 position, const Bytes& bytes, bool through = false)
    {
        uint32 written = 0;
        return System_Kavra::WriteFile(*m_file, bytes.data(), position, static_cast<uint32>(bytes.size()),
                                       &written, through) &&
               written == bytes.size();
    }

    Bytes Read(int64 position, uint32 size, bool* ok)
    {
        Bytes out(size);
        uint32 got = 0;
        *ok = System_Kavra::ReadFile(*m_file, out.data(), position, size, &got);
        out.resize(got);
        return out;
    }

    TempDir m_dir;
    std::string m_path;
    HSFILERecord* m_file = nullptr;
};

TEST_F(WriteBehindLayerTest, SmallWritesAreGatheredAndSeenThroughTheStack)
{
    const Bytes data = PatternBytes(300 * 1000, 3);
    FaultLayer counter;
    // Out of order, with one gap of 1,000 bytes at 100,000.
    for (int64 at = 299 * 1000; at >= 0; at -= 1000)
    {
        if (at == 100 * 1000)
            continue;
        ASSERT_TRUE(Write(at, Bytes(data.begin() + at, data.begin() + at + 1000)));
    }
    EXPECT_EQ(counter.Calls(FaultLayer::k_write), 0);
    EXPECT_TRUE(OnDisk().empty());
    EXPECT_EQ(System_Kavra::GetFileSize(*m_file), 300 * 1000);

    // Something else fills the gap: the write-back never touches it.
    ASSERT_TRUE(QuorvaneTest::WriteFileBytesAt(m_path, 100 * 1000, Bytes(1000, 0xEE)));
    ASSERT_TRUE(System_Kavra::FlushFile(*m_file));
    // One write per run of gathered bytes: before and after the gap.
    EXPECT_EQ(counter.Calls(FaultLayer::k_write), 2);
    Bytes expected = data;
    std::fill(expected.begin() + 100 * 1000, expected.begin() + 101 * 1000, 0xEE);
    EXPECT_TRUE(OnDisk() == expected);

    // A read meeting gathered bytes writes them back first.
    ASSERT_TRUE(Write(5, Bytes(3, 0x11)));
    bool ok = false;
    EXPECT_TRUE(Read(4, 5, &ok) == (Bytes{expected[4], 0x11, 0x11, 0x11, expected[8]}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(OnDisk()[5], 0x11);
}

TEST_F(WriteBehindLayerTest, LaterWritesWinWhateverPathTheyTake)
{
    struct Case
    {
        const char* name;
        bool largeFirst;
    };
    for (const Case& c : {Case{"small, then large over it", false}, Case{"large, then small over it", true}})
    {
        SCOPED_TRACE(c.name);
        const Bytes small(4000, 0x22);
        const Bytes large(256 * 1024, 0x33);
        if (c.largeFirst)
        {
            ASSERT_TRUE(Write(0, large));
            ASSERT_TRUE(Write(1000, small));
        }
        else
        {
            ASSERT_TRUE(Write(1000, small));
            ASSERT_TRUE(Write(0, large));
        }
        ASSERT_TRUE(System_Kavra::FlushFile(*m_file));
        const Bytes disk = OnDisk();
        ASSERT_EQ(disk.size(), large.size());
        EXPECT_EQ(disk[999], 0x33);
        EXPECT_EQ(disk[1000], c.largeFirst ? 0x22 : 0x33);
        EXPECT_EQ(disk[4999], c.largeFirst ? 0x22 : 0x33);
        EXPECT_EQ(disk[5000], 0x33);
    }
}

TEST_F(WriteBehindLayerTest, AWriteThroughIsInTheFileAtOnce)
{
    ASSERT_TRUE(Write(0, Bytes(200, 0x44)));
    ASSERT_TRUE(Write(100, Bytes(32, 0x55), true));
    // The earlier gathered bytes of its range went down before it.
    const Bytes disk = OnDisk();
    ASSERT_EQ(disk.size(), 200u);
    EXPECT_EQ(disk[99], 0x44);
    EXPECT_EQ(disk[100], 0x55);
    EXPECT_EQ(disk[131], 0x55);
    EXPECT_EQ(disk[132], 0x44);
}

TEST_F(WriteBehindLayerTest, WritesOverManyRegionsReachTheFileInFewWrites)
{
    constexpr int64 k_chunk = 16384;
    // Every region filled goes to be written back at once; regions with a
    // gap are held, eight at a time, and each one beyond them lets the
    // oldest go. Either way each region reaches the file in one write.
    struct Case
    {
        const char* name;
        int64 regions;
        bool whole;
        int heldBack; // regions not written back before the flush
    };
    const Case cases[] = {{"six filled regions", 6, true, 0}, {"ten regions with a gap", 10, false, 8}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new file for each case (the last one is the fixture's to drop).
        TearDown();
        SetUp();
        const Bytes data = PatternBytes(static_cast<size_t>(c.regions * k_region), 5);
        Bytes expected = data;
        FaultLayer counter;
        for (int64 at = 0; at < c.regions * k_region; at += k_chunk)
        {
            const bool gap = !c.whole && (at + k_chunk) % k_region == 0;
            if (gap)
                std::fill(expected.begin() + at, expected.begin() + at + k_chunk, 0);
            else
                ASSERT_TRUE(Write(at, Bytes(data.begin() + at, data.begin() + at + k_chunk)));
        }
        const int letGo = static_cast<int>(c.regions) - c.heldBack;
        // The writer thread writes back what was let go; the rest waits.
        for (int tries = 0; counter.Calls(FaultLayer::k_write) < letGo && tries < 10000; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(counter.Calls(FaultLayer::k_write), letGo);
        ASSERT_TRUE(System_Kavra::FlushFile(*m_file));
        EXPECT_EQ(counter.Calls(FaultLayer::k_write), c.regions);
        const Bytes disk = OnDisk();
        // A gap at the very end leaves the file short of it.
        ASSERT_LE(disk.size(), expected.size());
        EXPECT_TRUE(std::equal(disk.begin(), disk.end(), expected.begin()));
    }
}

TEST_F(WriteBehindLayerTest, ASizeChangeComesAfterTheWritesBeforeIt)
{
    ASSERT_TRUE(Write(0, Bytes(5000, 0x66)));
    ASSERT_TRUE(System_Kavra::SetFileSize(*m_file, 3000));
    EXPECT_EQ(OnDisk(), Bytes(3000, 0x66));
    ASSERT_TRUE(Write(4000, Bytes(10, 0x77)));
    ASSERT_TRUE(System_Kavra::SetFileSize(*m_file, 8000));
    const Bytes disk = OnDisk();
    ASSERT_EQ(disk.size(), 8000u);
    EXPECT_EQ(disk[3500], 0);
    EXPECT_EQ(disk[4000], 0x77);
}

TEST_F(WriteBehindLayerTest, AbandoningDropsWhatIsGathered)
{
    ASSERT_TRUE(Write(0, Bytes(100, 0x11), true));
    ASSERT_TRUE(Write(100, Bytes(100, 0x22)));
    System_Kavra::AbandonFile(*m_file);
    delete m_file;
    m_file = nullptr;
    EXPECT_EQ(OnDisk(), Bytes(100, 0x11));
}

TEST_F(WriteBehindLayerTest, AFailedWriteBackFailsEverythingAfterIt)
{
    ASSERT_TRUE(Write(0, Bytes(100, 0x11)));
    {
        FaultLayer faults;
        faults.FailNth(FaultLayer::k_write, 1);
        // The write itself is only gathered; the flush writes it back.
        ASSERT_TRUE(Write(100, Bytes(100, 0x22)));
        EXPECT_FALSE(System_Kavra::FlushFile(*m_file));
        EXPECT_EQ(Quorvane::File::GetLastError(), FaultLayer::k_injectedError);
    }
    // Healed below, but bytes reported written were lost: nothing more goes.
    Quorvane::File::SetLastError(0);
    EXPECT_FALSE(Write(300, Bytes(10, 0x33)));
    EXPECT_EQ(Quorvane::File::GetLastError(), FaultLayer::k_injectedError);
    bool ok = true;
    Read(0, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(System_Kavra::FlushFile(*m_file));
    EXPECT_FALSE(SFileCloseFile(m_file));
    m_file = nullptr;
    EXPECT_TRUE(OnDisk().empty());
}

TEST_F(WriteBehindLayerTest, ConcurrentWritersAndReadersSeeOneFile)
{
    constexpr int k_threads = 8;
    constexpr int64 k_piece = 3000;
    constexpr int64 k_pieces = 2000;
    const Bytes data = PatternBytes(static_cast<size_t>(k_piece * k_pieces), 7);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < k_threads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                // Interleaved pieces, so that threads share regions; every
                // fourth piece is read back at once.
                for (int64 i = t; i < k_pieces; i += k_threads)
                {
                    const int64 at = i * k_piece;
                    const Bytes piece(data.begin() + at, data.begin() + at + k_piece);
                    if (!Write(at, piece))
                        ++mismatches;
                    if (i % 4 == 0)
                    {
                        bool ok = false;
                        if (Read(at, static_cast<uint32>(k_piece), &ok) != piece || !ok)
                            ++mismatches;
                    }
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    ASSERT_TRUE(SFileCloseFile(m_file));
    m_file = nullptr;
    EXPECT_TRUE(OnDisk() == data);
}

TEST_F(WriteBehindLayerTest, ManyWritersEachInANewRegionAllFinish)
{
    // Every write starts a region of its own, so each one lets another go,
    // and the device is slow, so the writers keep waiting for room in the
    // writer thread's queue; each must be let on once there is room, however
    // many wait.
    FaultLayer slow;
    slow.DelayWrites(300);
    constexpr int k_threads = 16;
    constexpr int64 k_writes = 48;
    constexpr int64 k_piece = 4096;
    const auto at = [](int t, int64 i) { return (i * k_threads + t) * k_region + t * 64; };
    const auto pieceOf = [](int t, int64 i) { return PatternBytes(k_piece, static_cast<uint8>(t * 7 + i)); };
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int64 i = 0; i < k_writes; ++i)
                    if (!Write(at(t, i), pieceOf(t, i)))
                        ++failures;
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(SFileCloseFile(m_file));
    m_file = nullptr;
    // The file is sparse and large: each piece is read back on its own.
    std::ifstream disk(m_path, std::ios::binary);
    for (int t = 0; t < k_threads; ++t)
        for (int64 i = 0; i < k_writes; ++i)
        {
            Bytes piece(k_piece);
            disk.seekg(at(t, i));
            disk.read(reinterpret_cast<char*>(piece.data()), k_piece);
            EXPECT_TRUE(disk.good() && piece == pieceOf(t, i)) << "thread " << t << ", write " << i;
        }
}

class WriteBehindArchiveTest : public ::testing::Test
{
protected:
    TempDir m_dir;
};

TEST_F(WriteBehindArchiveTest, LostFileBytesFailTheCloseAndLeaveTheArchiveAsItWas)
{
    const std::string existing = m_dir.File("existing.kva");
    {
        HSARCHIVE archive = KavraWriteTest::CreateArchive(existing);
        ASSERT_TRUE(KavraWriteTest::AddFile(archive, "old.bin", PatternBytes(5000, 1), KVA_COMPRESSED_SCOMP));
        ASSERT_TRUE(SFileCloseArchive(archive));
    }
    const Bytes before = QuorvaneTest::ReadFileBytes(existing);
    struct Case
    {
        const char* name;
        bool created;
    };
    for (const Case& c : {Case{"a new archive", true}, Case{"an existing archive", false}})
    {
        SCOPED_TRACE(c.name);
        const std::string path = c.created ? m_dir.File("new.kva") : existing;
        HSARCHIVE archive = nullptr;
        if (c.created)
            archive = KavraWriteTest::CreateArchive(path);
        else
            ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive));
        ASSERT_NE(archive, nullptr);
        // The first change prepares the archive (and makes its restore point).
        ASSERT_TRUE(
            KavraWriteTest::AddFile(archive, "first.bin", PatternBytes(3000, 99), KVA_COMPRESSED_SCOMP));
        {
            FaultLayer faults;
            faults.FailFrom(FaultLayer::k_write, 1);
            // Small files are gathered, so their own writes succeed; the
            // bytes are lost when the close writes them back.
            for (int i = 0; i < 20; ++i)
                ASSERT_TRUE(KavraWriteTest::AddFile(archive, "new" + std::to_string(i) + ".bin",
                                                    PatternBytes(3000, i), KVA_COMPRESSED_SCOMP));
            testing::internal::CaptureStderr();
            EXPECT_FALSE(SFileCloseArchive(archive));
            testing::internal::GetCapturedStderr();
        }
        if (c.created)
        {
            EXPECT_FALSE(std::filesystem::exists(path));
            continue;
        }
        // Put back from its restore point (at once, or when opened next):
        // the old archive, byte for byte.
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
        bool ok = false;
        EXPECT_TRUE(KavraWriteTest::ReadAll(archive, "old.bin", &ok) == PatternBytes(5000, 1));
        EXPECT_TRUE(ok);
        for (const char* name : {"first.bin", "new0.bin"})
            EXPECT_EQ(SFileFileExists(archive, name, 0, nullptr), k_lookupNotFound) << name;
        SFileCloseArchive(archive);
        EXPECT_TRUE(QuorvaneTest::ReadFileBytes(path) == before);
    }
}
} // namespace
