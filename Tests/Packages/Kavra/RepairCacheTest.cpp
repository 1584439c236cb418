// The repair cache: the two cache files, ranges kept pending while the files
// cannot be written, the re-read of records other processes appended, and
// two processes appending at once.
#include "Packages/Kavra/SFileRepair_Cache.h"

#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint8;
using Quorvane::Repair::RepairMemoryCache;
using Quorvane::Util::Digest;
using QuorvaneTest::Kva::Bytes;
using QuorvaneTest::Kva::TempDir;

// Makes a repeatable key, not a real hash: seed 1 gives 32, 39, 46 and so on. Neighbouring bytes
// differ by 7, so the result is never the all-zero digest. Seeds that differ by a multiple of 256
// give the same digest, and such keys need different offsets.
Digest<16> Md5Of(uint32 seed)
{
    Digest<16> md5;
    for (int i = 0; i < 16; ++i)
        md5[i] = static_cast<unsigned char>(seed * 31 + i * 7 + 1);
    return md5;
}

/// The bytes of a range follow from its key, so any copy can be checked.
Bytes RangeBytes(const Digest<16>& md5, int64 offset, uint32 length)
{
    Bytes bytes(length);
    for (uint32 i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8>(md5[i % 16] + offset * 13 + i * 3);
    // The sum is cut to its low 8 bits, so negative offsets work too. Offsets that differ by a
    // multiple of 256 produce the same bytes under one digest.
    return bytes;
}

// A file that cannot be opened gives an empty result, the same as an empty file. Tests that need a
// file to exist check its size or its record count.
Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One entry of Repair.head, 32 bytes on disk: digest at 0, offset at 16, dataOffset at 24 and
// length at 28. The offset belongs to the key; dataOffset is where the bytes start in Repair.data.
struct Record
{
    Digest<16> md5;
    int64 offset;
    uint32 dataOffset;
    uint32 length;
};

std::vector<Record> ReadRecords(const std::string& path)
{
    const Bytes bytes = ReadAll(path);
    std::vector<Record> records;
    // Only whole records are taken, so a torn tail is ignored: 100 bytes give three records and
    // the last 4 bytes are dropped.
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32)
    {
        Record record{};
        std::memcpy(record.md5.Data(), &bytes[at], 16);
        std::memcpy(&record.offset, &bytes[at + 16], 8);
        std::memcpy(&record.dataOffset, &bytes[at + 24], 4);
        std::memcpy(&record.length, &bytes[at + 28], 4);
        records.push_back(record);
    }
    return records;
}

/// Every record's bytes lie apart from every other's and hold the range's bytes.
void ExpectSoundFiles(const TempDir& dir)
{
    std::vector<Record> records = ReadRecords(dir.File("Data/Repair.head"));
    const Bytes data = ReadAll(dir.File("Data/Repair.data"));
    // Once sorted by position, each record needs comparing only with the one before it to rule out
    // overlaps.
    std::sort(records.begin(), records.end(),
              [](const Record& a, const Record& b) { return a.dataOffset < b.dataOffset; });
    for (size_t i = 0; i < records.size(); ++i)
    {
        const Record& r = records[i];
        // This has to stop the check, since the comparison below would otherwise read past the end
        // of data. The widening to size_t keeps a damaged offset and length from wrapping to a
        // small sum.
        ASSERT_LE(static_cast<size_t>(r.dataOffset) + r.length, data.size());
        if (i > 0)
        {
            // Gaps between records are allowed, because bytes left by an unfinished store stay in
            // the data file without a record.
            EXPECT_GE(r.dataOffset, records[i - 1].dataOffset + records[i - 1].length) << "overlap at " << i;
        }
        const Bytes expected = RangeBytes(r.md5, r.offset, r.length);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin() + r.dataOffset))
            << "record " << i << " at " << r.dataOffset;
    }
}

// True means the cache accepted the range, not that it reached the disk: while another holder has
// the lock, the range is only kept in memory.
bool Store(RepairMemoryCache& cache, uint32 seed, int64 offset, uint32 length)
{
    const Digest<16> md5 = Md5Of(seed);
    const Bytes bytes = RangeBytes(md5, offset, length);
    return cache.AddSector(md5, offset, bytes.data(), length);
}

bool Holds(RepairMemoryCache& cache, uint32 seed, int64 offset, uint32 length)
{
    const Digest<16> md5 = Md5Of(seed);
    // Size goes in as the buffer's capacity and comes back as the stored length. The 8 spare bytes
    // let a slightly longer range be returned and then fail the length comparison.
    Bytes out(length + 8, 0xEE);
    uint32 size = static_cast<uint32>(out.size());
    if (!cache.GetSector(md5, offset, out.data(), size) || size != length)
        return false;
    const Bytes expected = RangeBytes(md5, offset, length);
    return std::equal(expected.begin(), expected.end(), out.begin());
}

/// Holds the whole-file write lock of path the way another process would.
class ForeignLock
{
public:
    explicit ForeignLock(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644))
    {
        // The empty braces zero the structure. Start 0 with length 0 covers the file to its end
        // however far it grows, and this kind of lock requires a zero process id.
        struct flock lock
        {
        };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // Such a lock belongs to the open file description, not to the process, so it conflicts
        // with the cache even inside one test program. It also survives when ReadRecords opens and
        // closes the same file, which would drop an ordinary process lock. The call does not wait.
        m_locked = m_fd >= 0 && ::fcntl(m_fd, F_OFD_SETLK, &lock) == 0;
    }
    ~ForeignLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;
    bool Locked() const { return m_locked; }

private:
    int m_fd;
    bool m_locked = false;
};

// The cache's end report goes to the repair log: into a private folder, not
// beside the test program.
class RepairCacheTest : public ::testing::Test
{
    QuorvaneTest::LogFolder m_logs;
};
using ThreadedRepairCacheTest = RepairCacheTest;

TEST_F(RepairCacheTest, FirstStoreMakesBothFilesAndLaterRunsFindTheRanges)
{
    TempDir dir;
    {
        RepairMemoryCache cache(dir.Path().c_str());
        ASSERT_TRUE(Store(cache, 1, 512, 4096));
        // The file is read while the cache is still alive, which shows that a store writes its
        // record at once and does not wait for the destructor.
        const std::vector<Record> records = ReadRecords(dir.File("Data/Repair.head"));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].dataOffset, 0u);
        EXPECT_EQ(records[0].length, 4096u);
        EXPECT_EQ(records[0].offset, 512);
        ASSERT_TRUE(Store(cache, 2, -2, 100));
        EXPECT_EQ(ReadRecords(dir.File("Data/Repair.head"))[1].dataOffset, 4096u);
        EXPECT_EQ(cache.NewRanges(), 2u);
    }
    RepairMemoryCache later(dir.Path().c_str());
    EXPECT_EQ(later.OnDiskCount(), 2u);
    EXPECT_TRUE(Holds(later, 1, 512, 4096));
    EXPECT_TRUE(Holds(later, 2, -2, 100));
    // The offset is part of the key. Offsets 0 and 512 would yield identical expected bytes, since
    // 512 * 13 is a multiple of 256, so only a failed lookup can make this false.
    EXPECT_FALSE(Holds(later, 1, 0, 4096));
    ExpectSoundFiles(dir);
}

TEST_F(RepairCacheTest, LookupsRefuseSmallBuffersAndTheZeroDigest)
{
    TempDir dir;
    RepairMemoryCache cache(dir.Path().c_str());
    ASSERT_TRUE(Store(cache, 3, 0, 300));
    // The buffer is one byte short of the stored 300. The lookup must refuse outright and copy
    // nothing, which the untouched 0xAB bytes prove.
    Bytes out(299, 0xAB);
    uint32 size = 299;
    EXPECT_FALSE(cache.GetSector(Md5Of(3), 0, out.data(), size));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8 b) { return b == 0xAB; }));

    const Digest<16> zero;
    const Bytes bytes(10, 1);
    // Storing under the zero digest reports success, yet the lookup refuses that key. A caller
    // cannot tell from the store's result that the range will be found again.
    ASSERT_TRUE(cache.AddSector(zero, 0, bytes.data(), 10));
    size = 10;
    EXPECT_FALSE(cache.GetSector(zero, 0, out.data(), size));
}

TEST_F(RepairCacheTest, TornHeaderTailIsOverwrittenNotShifted)
{
    TempDir dir;
    {
        RepairMemoryCache cache(dir.Path().c_str());
        for (uint32 i = 0; i < 3; ++i)
            ASSERT_TRUE(Store(cache, 10 + i, 0, 50));
    }
    // A record cut short by an earlier failed write.
    {
        std::ofstream out(dir.File("Data/Repair.head"), std::ios::binary | std::ios::app);
        out.write("\x01\x02\x03\x04", 4);
    }
    RepairMemoryCache cache(dir.Path().c_str());
    EXPECT_EQ(cache.OnDiskCount(), 3u);
    ASSERT_TRUE(Store(cache, 20, 0, 70));
    // Three records and the torn 4 bytes make 100 bytes. The new record is written at 96, over the
    // torn part, and the file ends at 128. Written at 100 it would leave 132 bytes, and readers
    // would take the fourth record from the wrong place.
    EXPECT_EQ(ReadAll(dir.File("Data/Repair.head")).size(), 4u * 32);
    RepairMemoryCache later(dir.Path().c_str());
    EXPECT_EQ(later.OnDiskCount(), 4u);
    EXPECT_TRUE(Holds(later, 20, 0, 70));
    ExpectSoundFiles(dir);
}

TEST_F(RepairCacheTest, NewBytesGoAfterEverythingOthersWrote)
{
    TempDir dir;
    RepairMemoryCache first(dir.Path().c_str());
    // Both caches are opened while the folder is empty, so neither knows of the other's later
    // records unless it reads the header file again before it appends.
    RepairMemoryCache second(dir.Path().c_str());
    ASSERT_TRUE(Store(first, 1, 0, 1000));
    ASSERT_TRUE(Store(first, 2, 0, 1000));
    // second learns both records before it appends.
    ASSERT_TRUE(Store(second, 3, 0, 500));
    EXPECT_EQ(second.OnDiskCount(), 3u);
    EXPECT_TRUE(Holds(second, 1, 0, 1000));
    // Bytes of a store whose record never made it (a crash between the two
    // writes) are not reused either.
    {
        std::ofstream out(dir.File("Data/Repair.data"), std::ios::binary | std::ios::app);
        out << std::string(333, 'x');
    }
    ASSERT_TRUE(Store(first, 4, 0, 200));
    const std::vector<Record> records = ReadRecords(dir.File("Data/Repair.head"));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].dataOffset, 2000u);
    // The three stores end at 1000 + 1000 + 500 = 2500 and the stray bytes reach 2833. The
    // position follows the real end of the data file, not the end of the last record.
    EXPECT_EQ(records[3].dataOffset, 2500u + 333u);
    ExpectSoundFiles(dir);
}

TEST_F(RepairCacheTest, RangesStoredWhileLockedElsewhereStayPendingUntilTheNextStore)
{
    TempDir dir;
    RepairMemoryCache cache(dir.Path().c_str());
    ASSERT_TRUE(Store(cache, 1, 0, 64));
    {
        ForeignLock lock(dir.File("Data/Repair.head"));
        ASSERT_TRUE(lock.Locked());
        // The store succeeds although the header is locked. The range is held as pending, counted
        // as one failure, and can be looked up from memory while the file still has a single
        // record.
        ASSERT_TRUE(Store(cache, 2, 0, 128));
        EXPECT_EQ(cache.PendingCount(), 1u);
        EXPECT_EQ(cache.Failures(), 1u);
        EXPECT_TRUE(Holds(cache, 2, 0, 128));
        EXPECT_EQ(ReadRecords(dir.File("Data/Repair.head")).size(), 1u);
    }
    // The lock ended with the scope above. This store writes the waiting range along with its own,
    // so a new cache finds all three.
    ASSERT_TRUE(Store(cache, 3, 0, 32));
    EXPECT_EQ(cache.PendingCount(), 0u);
    RepairMemoryCache later(dir.Path().c_str());
    EXPECT_EQ(later.OnDiskCount(), 3u);
    EXPECT_TRUE(Holds(later, 2, 0, 128));
    ExpectSoundFiles(dir);
}

TEST_F(RepairCacheTest, AKeyStoredTwiceKeepsItsFirstRecord)
{
    TempDir dir;
    RepairMemoryCache cache(dir.Path().c_str());
    ASSERT_TRUE(Store(cache, 5, 8, 40));
    const Bytes other(40, 0x55);
    // Different bytes under a known key are accepted with true but dropped. Both files keep their
    // size, and the lookup still returns the first bytes.
    EXPECT_TRUE(cache.AddSector(Md5Of(5), 8, other.data(), 40));
    EXPECT_EQ(ReadRecords(dir.File("Data/Repair.head")).size(), 1u);
    EXPECT_EQ(ReadAll(dir.File("Data/Repair.data")).size(), 40u);
    EXPECT_TRUE(Holds(cache, 5, 8, 40));
}

// One cache object takes 100 new ranges, seeds 0 to 99, and refuses the next. The refusal is
// reported on the error stack, and the range is not kept in memory either.
TEST_F(RepairCacheTest, TheHundredthNewRangeIsRefused)
{
    TempDir dir;
    RepairMemoryCache cache(dir.Path().c_str());
    for (uint32 i = 0; i < 100; ++i)
        ASSERT_TRUE(Store(cache, i, 0, 4)) << i;
    Quorvane::Debug::EnableErrorStack(true);
    Quorvane::File::SetLastErrorStack(nullptr);
    EXPECT_FALSE(Store(cache, 100, 0, 4));
    Quorvane::Debug::ErrorStackRecord* head = Quorvane::File::GetLastErrorStack();
    ASSERT_NE(head, nullptr);
    EXPECT_TRUE(Quorvane::Debug::FindCategory(head, 4));
    EXPECT_FALSE(Holds(cache, 100, 0, 4));
    // The entry is removed again so that it does not remain on the stack for tests that run later.
    Quorvane::File::SetLastErrorStack(nullptr);
}

TEST_F(RepairCacheTest, ARecordPastTheDataEndIsNotServed)
{
    TempDir dir;
    {
        RepairMemoryCache cache(dir.Path().c_str());
        ASSERT_TRUE(Store(cache, 7, 0, 256));
    }
    ::truncate(dir.File("Data/Repair.data").c_str(), 100);
    RepairMemoryCache cache(dir.Path().c_str());
    // The record itself is whole and is therefore counted, but its range ends at 256 and the data
    // file now ends at 100. The count says nothing about whether the bytes can be served.
    EXPECT_EQ(cache.OnDiskCount(), 1u);
    EXPECT_FALSE(Holds(cache, 7, 0, 256));
}

// Two processes append at once; each keeps storing until nothing of its own
// is left pending. Neither overwrites the other's bytes.
TEST_F(ThreadedRepairCacheTest, TwoProcessesAppendWithoutOverlap)
{
    TempDir dir;
    constexpr uint32 k_ranges = 40;
    // Both children start storing when the gate closes.
    int gate[2];
    // Nothing is ever written to this pipe. A read on it returns 0 only when every copy of the
    // write end is closed, so both children wait until the parent closes its own.
    ASSERT_EQ(::pipe(gate), 0);
    pid_t children[2];
    for (uint32 child = 0; child < 2; ++child)
    {
        children[child] = ::fork();
        ASSERT_GE(children[child], 0);
        // The child leaves through _exit, so the destructors of objects copied from the parent,
        // such as dir, and the rest of the test run do not take place in it.
        if (children[child] == 0)
        {
            ::close(gate[1]);
            char byte;
            while (::read(gate[0], &byte, 1) > 0)
            {
            }
            // The cache is created after the fork, so each process opens its own files and takes
            // its own locks instead of sharing inherited ones.
            RepairMemoryCache cache(dir.Path().c_str());
            bool ok = true;
            // Store comes before && ok, so one failure does not skip the remaining ranges. The
            // offset keeps keys apart where digests repeat: seed 1024 of the second child has the
            // digest of seed 0, but their offsets are 12288 and 0.
            for (uint32 i = 0; i < k_ranges; ++i)
                ok = Store(cache, child * 1000 + i, i * 512, 100 + 37 * i) && ok;
            // Ranges that met the other's lock are written with a later store.
            for (uint32 extra = 0; cache.PendingCount() != 0 && extra < 50; ++extra)
            {
                ::usleep(2000);
                // Pending ranges are written only as part of another store, so a small one is
                // added after each 2 ms pause. At most 40 + 50 = 90 stores are made, which stays
                // below the 100 new ranges a cache accepts.
                ok = Store(cache, child * 1000 + 500 + extra, 0, 16) && ok;
            }
            ::_exit(ok && cache.PendingCount() == 0 ? 0 : 1);
        }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children)
    {
        int status = 0;
        // Both children must have ended before the files are examined. A child exits with 0 only
        // if every store succeeded and nothing was left pending.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ExpectSoundFiles(dir);
    // A new cache in the parent knows only what is on disk, so finding all 80 ranges shows that
    // neither child lost or overwrote a record of the other.
    RepairMemoryCache cache(dir.Path().c_str());
    for (uint32 child = 0; child < 2; ++child)
    {
        for (uint32 i = 0; i < k_ranges; ++i)
            EXPECT_TRUE(Holds(cache, child * 1000 + i, i * 512, 100 + 37 * i)) << child << " " << i;
    }
}
} // namespace
