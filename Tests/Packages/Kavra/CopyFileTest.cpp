// Copying open files between archives: raw copies of the stored bytes where
// the archives store files alike, the copy through decompression otherwise,
// partial copies from a start, and failed copies that leave nothing behind.
#include "Packages/Kavra/WriteTestSupport.h"
#include "Quorvane/Kavra.h"
#include "Support/FaultLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane::Kavra;
using namespace KavraWriteTest;

// Each test here starts from a source archive that holds six files stored in different ways,
// copies open files from it into newly created targets, and compares what comes back. The
// comparison has two levels: the raw stored bytes show whether a copy was taken over unchanged,
// and the decoded bytes show whether it can be read. Where writes are made to fail, the target is
// checked for a leftover name and then for its error or its further use. Details gathers flags and
// sizes so that source and target can be compared field by field.
struct Details
{
    uint32 flags = 0;
    Quorvane::int64 size = -1;
    Quorvane::int64 stored = -1;
};

// Fills in the details through a short-lived handle. A file that does not open gives the defaults,
// whose sizes of -1 no real file can have, so a missing file never looks like an empty one.
Details DetailsOf(HSARCHIVE archive, const char* name)
{
    Details details;
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(archive, name, 0, &file) == 0)
        return details;
    details.flags = SFileGetFileFlags(file);
    details.size = SFileGetFileSize(file);
    details.stored = SFileGetFileCompressedSize(file);
    SFileCloseFile(file);
    return details;
}

/// Bytes that do not compress: their stored form is as large as they are.
Bytes Noise(size_t size = 300000)
{
    // The generator starts from a fixed state, so two calls with the same size return the same
    // bytes. The tests rely on this when they compare a copy with a fresh Noise() instead of
    // keeping the original.
    Bytes data(size);
    Quorvane::uint32 state = 12345;
    for (auto& b : data)
    {
        state = state * 1103515245u + 12345u;
        // The top byte of the state is taken because the low bits of such a generator repeat after
        // short periods, which a compressor could use.
        b = static_cast<Quorvane::uint8>(state >> 24);
    }
    return data;
}

class CopyFileTest : public ::testing::Test
{
protected:
    // Writes the source, closes it, and opens it again without write permission, so the tests copy
    // from a finished archive. The size and seed given to Mixed here are repeated in the tests as
    // the expected content; change them together.
    void SetUp() override
    {
        m_sourcePath = m_dir.File("source.kva");
        HSARCHIVE source = CreateArchive(m_sourcePath);
        ASSERT_TRUE(AddFile(source, "packed", Mixed(300000, 1), KVA_COMPRESSED_SCOMP));
        ASSERT_TRUE(AddFile(source, "plain", Mixed(5000, 2), 0));
        ASSERT_TRUE(AddFile(source, "secret", Mixed(20000, 3),
                            KVA_COMPRESSED_SCOMP | k_blockEncrypted | k_blockFixKey));
        ASSERT_TRUE(AddFile(source, "single", Mixed(3000, 4), KVA_COMPRESSED_SCOMP));
        ASSERT_TRUE(AddFile(source, "noise", Noise(), KVA_COMPRESSED_SCOMP));
        // Two whole copy pieces of file bytes; the sector tables make the
        // stored form longer than the file.
        ASSERT_TRUE(AddFile(source, "noise256k", Noise(2 * 131072), KVA_COMPRESSED_SCOMP));
        ASSERT_TRUE(SFileCloseArchive(source));
        ASSERT_TRUE(SFileOpenArchive(m_sourcePath.c_str(), 0, 0, &m_source));
    }
    void TearDown() override { SFileCloseArchive(m_source); }

    // EXPECT is used because ASSERT cannot appear in a function that returns a value. The result
    // is null after a failure, and the caller closes the handle.
    HSFILERecord* Open(const char* name)
    {
        HSFILERecord* file = nullptr;
        EXPECT_NE(SFileOpenFileEx(m_source, name, 0, &file), 0) << name;
        return file;
    }

    QuorvaneTest::TempDir m_dir{"copyfile"};
    std::string m_sourcePath;
    HSARCHIVE m_source = nullptr;
};

// "secret" is left out because encryption rules out the raw copy; the next test covers it.
TEST_F(CopyFileTest, SameSectorSizeCopiesTheStoredBytesUnchanged)
{
    const std::string targetPath = m_dir.File("raw.kva");
    HSARCHIVE target = CreateArchive(targetPath);
    for (const char* name : {"packed", "plain", "single", "noise", "noise256k"})
    {
        HSFILERecord* file = Open(name);
        EXPECT_TRUE(SFileCanCopyFast(file, target, 0, 0));
        // A failing raw copy writes a message to stderr, so an empty capture shows that the copy
        // went through without complaint.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(SFileCopyFile(file, target, name, 0, 0)) << name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
        SFileCloseFile(file);
    }
    ASSERT_TRUE(SFileCloseArchive(target));
    ASSERT_TRUE(SFileOpenArchive(targetPath.c_str(), 0, 0, &target));
    for (const char* name : {"packed", "plain", "single", "noise", "noise256k"})
    {
        SCOPED_TRACE(name);
        bool ok = false;
        // Equal raw bytes mean that the sector tables were carried over too, not just the content.
        EXPECT_TRUE(ReadAll(target, name, &ok, SFILE_OPEN_RAW) ==
                    ReadAll(m_source, name, &ok, SFILE_OPEN_RAW));
        EXPECT_TRUE(ReadAll(target, name, &ok) == ReadAll(m_source, name, &ok));
        EXPECT_TRUE(ok);
        const Details from = DetailsOf(m_source, name);
        const Details to = DetailsOf(target, name);
        EXPECT_EQ(to.flags, from.flags);
        EXPECT_EQ(to.size, from.size);
        EXPECT_EQ(to.stored, from.stored);
    }
    EXPECT_TRUE(SFileCheckArchiveTables(target));
    SFileCloseArchive(target);
}

// Two separate reasons against a raw copy are tested: a target with another sector size, which
// rules it out even for the uncompressed "plain", and an encrypted source in a target made with
// the default sector size.
TEST_F(CopyFileTest, OtherSectorSizeOrEncryptionGoesThroughDecompression)
{
    const std::string targetPath = m_dir.File("slow.kva");
    HSARCHIVE target = CreateArchive(targetPath, 16384);
    const CompressionAlgorithm bzip2 = {0x10, 0};
    SFileSetArchiveCompressionAlgorithms(target, 1, &bzip2);
    for (const char* name : {"packed", "plain"})
    {
        HSFILERecord* file = Open(name);
        EXPECT_FALSE(SFileCanCopyFast(file, target, 0, 0));
        ASSERT_TRUE(SFileCopyFile(file, target, name, KVA_COMPRESSED_SCOMP, 0)) << name;
        SFileCloseFile(file);
    }
    HSARCHIVE same = CreateArchive(m_dir.File("same.kva"));
    HSFILERecord* secret = Open("secret");
    EXPECT_FALSE(SFileCanCopyFast(secret, same, 0, 0));
    ASSERT_TRUE(SFileCopyFile(secret, same, "secret", KVA_COMPRESSED_SCOMP, 0));
    SFileCloseFile(secret);
    bool ok = false;
    EXPECT_TRUE(ReadAll(same, "secret", &ok) == Mixed(20000, 3));
    // The flags passed to the copy name no encryption, so the copy of an encrypted file is stored
    // in the clear.
    EXPECT_EQ(DetailsOf(same, "secret").flags & k_blockEncryptMask, 0u);
    SFileCloseArchive(same);
    ASSERT_TRUE(SFileCloseArchive(target));

    ASSERT_TRUE(SFileOpenArchive(targetPath.c_str(), 0, 0, &target));
    EXPECT_TRUE(ReadAll(target, "packed", &ok) == Mixed(300000, 1));
    EXPECT_TRUE(ReadAll(target, "plain", &ok) == Mixed(5000, 2));
    // Compressed again in 16 KiB sectors: 19 of them for 300,000 bytes.
    const Bytes stored = ReadAll(target, "packed", &ok, SFILE_OPEN_RAW);
    ASSERT_GT(stored.size(), 4u);
    uint32 tableSize = 0;
    std::memcpy(&tableSize, stored.data(), 4);
    // The first stored word is the size of the sector table. 300,000 / 16,384 is about 18.3, so 19
    // sectors; two further entries make 21 entries of 4 bytes, 84 in total.
    EXPECT_EQ(tableSize, (19u + 2u) * 4u);
    SFileCloseArchive(target);
}

// A start of 1,000 rules out the raw copy although the same file with start 0 qualifies for it. Of
// the 5,000 bytes, the last 4,000 must arrive.
TEST_F(CopyFileTest, StartSkipsTheFirstBytes)
{
    HSARCHIVE target = CreateArchive(m_dir.File("start.kva"));
    HSFILERecord* file = Open("plain");
    EXPECT_FALSE(SFileCanCopyFast(file, target, 0, 1000));
    ASSERT_TRUE(SFileCopyFile(file, target, "tail", KVA_COMPRESSED_SCOMP, 1000));
    SFileCloseFile(file);
    const Bytes whole = Mixed(5000, 2);
    bool ok = false;
    EXPECT_TRUE(ReadAll(target, "tail", &ok) == Bytes(whole.begin() + 1000, whole.end()));
    EXPECT_TRUE(ok);
    SFileCloseArchive(target);
}

TEST_F(CopyFileTest, FailedWriteLeavesNoTargetFile)
{
    const std::string targetPath = m_dir.File("failed.kva");
    HSARCHIVE target = CreateArchive(targetPath);
    for (bool raw : {true, false})
    {
        HSFILERecord* file = Open("noise");
        {
            // The fault layer lives in this inner scope, so the lookup and the later copy run with
            // working writes.
            QuorvaneTest::FaultLayer faults;
            // Both the raw copy and the copy through decompression fail.
            faults.FailFrom(QuorvaneTest::FaultLayer::k_write, 2);
            EXPECT_FALSE(raw ? SFileCopyFileInternal(file, target, "noise", 0, 0)
                             : SFileCopyFile(file, target, "noise", KVA_COMPRESSED_SCOMP, 0));
            // Shows that the copy failed because of an injected fault and not for some other
            // reason.
            EXPECT_GT(faults.Failures(), 0);
        }
        SFileCloseFile(file);
        // The name must be free again, since the second round and the final copy use it too.
        EXPECT_EQ(SFileFileExists(target, "noise", 0, nullptr), k_lookupNotFound);
    }
    // The archive takes the file afterwards and closes sound.
    HSFILERecord* file = Open("noise");
    ASSERT_TRUE(SFileCopyFile(file, target, "noise", 0, 0));
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCheckArchiveTables(target));
    ASSERT_TRUE(SFileCloseArchive(target));
    ASSERT_TRUE(SFileOpenArchive(targetPath.c_str(), 0, 0, &target));
    bool ok = false;
    EXPECT_TRUE(ReadAll(target, "noise", &ok) == Noise());
    SFileCloseArchive(target);
}

TEST_F(CopyFileTest, AFailedRawCopyIsReportedNotRedoneThroughDecompression)
{
    HSARCHIVE target = CreateArchive(m_dir.File("reported.kva"));
    HSFILERecord* file = Open("noise");
    ASSERT_TRUE(SFileCanCopyFast(file, target, 0, 0));
    {
        QuorvaneTest::FaultLayer faults;
        // One piece of the raw copy fails; a copy through decompression
        // afterwards would succeed, without the source's flags and sums.
        faults.FailNth(QuorvaneTest::FaultLayer::k_write, 2);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(SFileCopyFile(file, target, "noise", 0, 0));
        // The message belongs to the raw path, which proves that this path ran and failed.
        EXPECT_NE(testing::internal::GetCapturedStderr().find("CopyFileFast: Write() failed"),
                  std::string::npos);
        // Exactly one write failed, so nothing but the reported error stands between a silent
        // second attempt and success.
        EXPECT_EQ(faults.Failures(), 1);
    }
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_COPY_WRITE_FAILED);
    EXPECT_EQ(SFileFileExists(target, "noise", 0, nullptr), k_lookupNotFound);
    SFileCloseFile(file);
    SFileCloseArchive(target);
}
// The same fixture under its own suite name, so that a test filter can pick the threaded test
// separately.
class ThreadedCopyFileTest : public CopyFileTest
{
};

// Eight threads make six rounds over five files, 240 copies into one target, all reading through
// the shared source handle.
TEST_F(ThreadedCopyFileTest, RawCopiesOnManyThreadsKeepTheTargetsChecksumFlags)
{
    const std::string targetPath = m_dir.File("threads.kva");
    HSARCHIVE target = CreateArchive(targetPath);
    ASSERT_TRUE(SFileSetChecksumFlags(target, KVA_ATTRIB_CRC));
    const char* const names[] = {"packed", "plain", "single", "noise", "noise256k"};
    constexpr int k_threads = 8;
    constexpr int k_rounds = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
    {
        // The thread number is captured by value because the loop changes it while threads run.
        // The rest is captured by reference and stays alive until the joins below.
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < k_rounds; ++round)
                {
                    for (const char* name : names)
                    {
                        HSFILERecord* file = nullptr;
                        // Thread and round are part of the name, as in "3\0\noise", so no two
                        // copies compete for one name.
                        const std::string copy =
                            std::to_string(t) + "\\" + std::to_string(round) + "\\" + name;
                        // The copy is not tried when the open failed. Failures are counted here
                        // and checked on the main thread after the joins.
                        if (SFileOpenFileEx(m_source, name, 0, &file) == 0 ||
                            !SFileCopyFile(file, target, copy.c_str(), 0, 0))
                            ++failures;
                        if (file != nullptr)
                            SFileCloseFile(file);
                    }
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // No copy left the target without the checksums its other files get.
    uint32 flags = 0;
    ASSERT_TRUE(SFileGetChecksumFlags(target, &flags));
    EXPECT_EQ(flags, KVA_ATTRIB_CRC);
    EXPECT_TRUE(SFileCheckArchiveTables(target));
    ASSERT_TRUE(SFileCloseArchive(target));
    ASSERT_TRUE(SFileOpenArchive(targetPath.c_str(), 0, 0, &target));
    for (int t = 0; t < k_threads; ++t)
    {
        for (const char* name : names)
        {
            // Reads back the last round of each thread, number 5: 8 times 5, or 40 copies.
            const std::string copy = std::to_string(t) + "\\" + std::to_string(k_rounds - 1) + "\\" + name;
            bool ok = false;
            EXPECT_TRUE(ReadAll(target, copy, &ok) == ReadAll(m_source, name, &ok)) << copy;
            EXPECT_TRUE(ok) << copy;
        }
    }
    SFileCloseArchive(target);
}
} // namespace
