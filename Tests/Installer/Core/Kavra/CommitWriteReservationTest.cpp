// Committing a file written at the end of its archive: the entry it leaves,
// the write position after it (its block digests counted), and the
// archive's placement given up on every path, so that the next file of the
// archive can be placed.
#include "Installer/Core/Kavra/SFileLargeArchivePriv.h"
#include "Packages/Kavra/WriteTestSupport.h"
#include "Quorvane/Kavra.h"
#include "Support/FaultLayer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using KavraWriteTest::AddFile;
using KavraWriteTest::Bytes;
using KavraWriteTest::Mixed;
using KavraWriteTest::Place;
using KavraWriteTest::PlaceOf;

HSARCHIVE CreateWithChunk(const std::string& path, int32 chunk)
{
    ArchiveOptions options;
    options.rawChunkSize = chunk;
    HSARCHIVE archive = nullptr;
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &options)) << path;
    return archive;
}

/// Whether a compressed file can be placed now on this thread: a placement
/// still held by a file of this thread refuses it instead of waiting.
bool CanPlaceACompressedFile(HSARCHIVE archive, const std::string& name)
{
    return AddFile(archive, name, Mixed(9000, 9), KVA_COMPRESSED_SCOMP);
}

class CommitWriteReservationTest : public ::testing::Test
{
protected:
    QuorvaneTest::TempDir m_dir{"commitwrite"};
};

TEST_F(CommitWriteReservationTest, HandlesWithoutRecordOrArchiveAreRefused)
{
    EXPECT_FALSE(System_SFile::CommitWriteReservation(nullptr));
    HSFILERecord empty;
    EXPECT_FALSE(System_SFile::CommitWriteReservation(&empty));
    // A disk file written directly has a record but no archive.
    HSARCHIVE archive = CreateWithChunk(m_dir.File("direct.kva"), 16384);
    const std::string disk = m_dir.File("disk.bin");
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, disk.c_str(), 10, KVA_ADD_DIRECT_TO_DISK, &file));
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(System_SFile::CommitWriteReservation(file));
    SFileCloseFile(file);
    SFileCloseArchive(archive);
}

TEST_F(CommitWriteReservationTest, CommittedFileIsStoredAndTheNextOneFollowsItsDigests)
{
    for (const int32 chunk : {0, 16384})
    {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const std::string path = m_dir.File("commit" + std::to_string(chunk) + ".kva");
        HSARCHIVE archive = CreateWithChunk(path, chunk);
        // Declared larger than what is written: only the commit completes it.
        const Bytes data = Mixed(5 * 4096 + 77, 1);
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, "packed.bin", static_cast<uint32>(data.size() + 5000),
                                    KVA_COMPRESSED_SCOMP, &file));
        ASSERT_TRUE(SFileWriteFile(file, data.data(), static_cast<uint32>(data.size())));
        EXPECT_FALSE(CanPlaceACompressedFile(archive, "blocked.bin"));
        EXPECT_TRUE(System_SFile::CommitWriteReservation(file));
        EXPECT_TRUE(System_SFile::CommitWriteReservation(file)); // once committed, it stays so
        EXPECT_TRUE(CanPlaceACompressedFile(archive, "next.bin"));
        SFileCloseFile(file);

        const Place packed = PlaceOf(archive, "packed.bin");
        const Place next = PlaceOf(archive, "next.bin");
        ASSERT_GT(packed.stored, 0);
        const int64 digests = chunk == 0 ? 0 : (packed.stored + chunk - 1) / chunk * 16;
        EXPECT_EQ(next.start, packed.start + packed.stored + digests);
        EXPECT_TRUE(SFileCheckArchiveTables(archive));
        ASSERT_TRUE(SFileCloseArchive(archive));

        HSARCHIVE reopened = nullptr;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
        bool ok = false;
        EXPECT_EQ(KavraWriteTest::ReadAll(reopened, "packed.bin", &ok), data);
        EXPECT_TRUE(ok);
        EXPECT_EQ(KavraWriteTest::ReadAll(reopened, "next.bin", &ok), Mixed(9000, 9));
        EXPECT_TRUE(ok);
        EXPECT_EQ(SFileFileExists(reopened, "blocked.bin", 0, nullptr), k_lookupNotFound);
        SFileCloseArchive(reopened);
    }
}

TEST_F(CommitWriteReservationTest, FailedOrAbandonedFileGivesUpThePlacement)
{
    const KavraWriteTest::StraightContainerWrites straight;
    const std::string path = m_dir.File("failed.kva");
    HSARCHIVE archive = CreateWithChunk(path, 16384);
    const Bytes data = Mixed(6 * 4096, 2);
    // A container write that fails: the commit fails, and nothing of the
    // file stays, neither its entry nor its hold on the archive.
    HSFILERecord* failed = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "failed.bin", static_cast<uint32>(data.size()), KVA_COMPRESSED_SCOMP,
                                &failed));
    {
        QuorvaneTest::FaultLayer faults;
        faults.FailNth(QuorvaneTest::FaultLayer::k_write, 1);
        EXPECT_FALSE(SFileWriteFile(failed, data.data(), static_cast<uint32>(data.size())));
    }
    EXPECT_FALSE(System_SFile::CommitWriteReservation(failed));
    EXPECT_TRUE(CanPlaceACompressedFile(archive, "after-failure.bin"));
    SFileCloseFile(failed);
    EXPECT_EQ(SFileFileExists(archive, "failed.bin", 0, nullptr), k_lookupNotFound);

    // A file left half written and closed without a commit.
    HSFILERecord* abandoned = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "abandoned.bin", static_cast<uint32>(data.size()),
                                KVA_COMPRESSED_SCOMP, &abandoned));
    ASSERT_TRUE(SFileWriteFile(abandoned, data.data(), 2 * 4096));
    EXPECT_FALSE(CanPlaceACompressedFile(archive, "blocked.bin"));
    SFileCloseFile(abandoned);
    EXPECT_TRUE(CanPlaceACompressedFile(archive, "after-abandon.bin"));

    EXPECT_TRUE(SFileCheckArchiveTables(archive));
    ASSERT_TRUE(SFileCloseArchive(archive));
    HSARCHIVE reopened = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
    for (const char* name : {"after-failure.bin", "after-abandon.bin"})
    {
        bool ok = false;
        EXPECT_EQ(KavraWriteTest::ReadAll(reopened, name, &ok), Mixed(9000, 9)) << name;
        EXPECT_TRUE(ok) << name;
    }
    SFileCloseArchive(reopened);
}
} // namespace
