// Creating archives (by path and inside an open file), their options and
// user data, and the preparation of an opened archive for writing.
#include "Packages/Kavra/ArchiveCheckpoint.h"
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;

// Follows archives through their life on disk by looking at the files themselves: the temporary
// file while an archive is being created, the finished file once it is closed, and the restore
// point written before an existing archive is changed. Headers are copied out of the raw bytes, so
// the checks do not depend on the reader under test, and most archives are then opened again to
// show that the reader agrees. The second fixture starts from a ready-made archive and keeps its
// original bytes, against which an undone or refused preparation is compared.
bool Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// Returns a zeroed header when the bytes end too early, so a truncated file fails the magic check
// instead of being read past its end. The copy also avoids any demand on the alignment of the
// position.
KvaHeader HeaderAt(const Bytes& bytes, size_t at)
{
    KvaHeader header{};
    if (bytes.size() >= at + sizeof header)
        std::memcpy(&header, bytes.data() + at, sizeof header);
    return header;
}

class CreateArchiveTest : public ::testing::Test
{
protected:
    std::string Path(const char* name) const { return m_dir.File(name); }
    TempDir m_dir;
};

// Looks at the file in two stages: while the archive is open, under the temporary name, and after
// the close, under its own.
TEST_F(CreateArchiveTest, NewArchiveIsBuiltUnderATemporaryNameAndTakesItsPathWhenClosed)
{
    const std::string path = Path("new.kva");
    const std::string temporary = path + ".creating";
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));

    // Until its first write completes nothing is at the path: a crash leaves
    // no archive there rather than an empty one.
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + ".writeCacheBackup"));
    EXPECT_FALSE(Exists(temporary + ".writeCacheBackup"));
    // The first header describes an empty archive right after itself.
    const Bytes created = QuorvaneTest::ReadFileBytes(temporary);
    // The file is nothing but the header at this point, which is why the archive size and the hash
    // table offset below both equal the header size.
    ASSERT_EQ(created.size(), k_headerSizeV1);
    const KvaHeader header = HeaderAt(created, 0);
    EXPECT_EQ(header.magic, k_headerMagic);
    EXPECT_EQ(header.headerSize, k_headerSizeV1);
    EXPECT_EQ(header.version, 1);
    EXPECT_EQ(header.sectorShift, k_defaultSectorShift);
    EXPECT_EQ(header.archiveSize, k_headerSizeV1);
    EXPECT_EQ(header.hashTableOffset, k_headerSizeV1);
    EXPECT_EQ(header.hashTableCount, 0u);

    ASSERT_TRUE(SFileCloseArchive(archive));
    EXPECT_FALSE(Exists(temporary));

    // Closed without files: "(listfile)" and no "(attributes)"; the container
    // ends at the last table.
    const Bytes closed = QuorvaneTest::ReadFileBytes(path);
    const KvaHeader written = HeaderAt(closed, 0);
    EXPECT_EQ(written.magic, k_headerMagic);
    // The one block is the list file, written by the close. It already gets a hash table of four
    // entries.
    EXPECT_EQ(written.blockTableCount, 1u);
    EXPECT_EQ(written.hashTableCount, 4u);
    // The header lies at offset 0, so the archive size it records can be compared directly with
    // the file size.
    EXPECT_EQ(closed.size(), written.archiveSize);
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    EXPECT_EQ(SFileFileExists(archive, k_listfileName, 0, nullptr), k_lookupInArchive);
    EXPECT_EQ(SFileFileExists(archive, k_attributesName, 0, nullptr), k_lookupNotFound);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(CreateArchiveTest, CreationThatDoesNotCompleteLeavesNothingAtThePath)
{
    // Abandoned, or closed with a failing write: no archive, no temporary.
    const std::string abandoned = Path("abandoned.kva");
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(abandoned.c_str(), 0, 0, &archive, nullptr));
    // Drops the handle without finishing the archive. The variable is free for the next creation
    // afterwards.
    SFileAbandonOpenArchive(archive);
    EXPECT_FALSE(Exists(abandoned));
    EXPECT_FALSE(Exists(abandoned + ".creating"));

    // A file that takes the path meanwhile is never replaced.
    const std::string taken = Path("taken.kva");
    ASSERT_TRUE(SFileCreateArchive(taken.c_str(), 0, 0, &archive, nullptr));
    {
        std::ofstream out(taken, std::ios::binary);
        out << "mine";
    }
    // The path was free when the creation began, so the conflict can show up no earlier than at
    // this close. It must report failure, keep the other file's four bytes and remove its own
    // temporary.
    EXPECT_FALSE(SFileCloseArchive(archive));
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(taken), (Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_FALSE(Exists(taken + ".creating"));

    // A temporary left by a creation that ended is replaced by the next one.
    const std::string again = Path("again.kva");
    {
        std::ofstream out(again + ".creating", std::ios::binary);
        out << "left over";
    }
    ASSERT_TRUE(SFileCreateArchive(again.c_str(), 0, 0, &archive, nullptr));
    ASSERT_TRUE(SFileCloseArchive(archive));
    ASSERT_TRUE(SFileOpenArchive(again.c_str(), 0, 0, &archive));
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// The record in front of the user data takes 12 bytes, and the header goes to the first multiple
// of 512 behind both. 500 + 12 is exactly 512; 501 + 12 is 513 and moves the header to 1,024;
// 5,000 + 12 is 5,012 and moves it to 5,120.
TEST_F(CreateArchiveTest, UserDataPutsTheHeaderAtTheNextMultipleOf512)
{
    struct Case
    {
        Quorvane::uint32 userData;
        Quorvane::uint32 headerAt;
    };
    for (const Case& c : {Case{100, 512}, Case{500, 512}, Case{501, 1024}, Case{5000, 5120}})
    {
        const std::string path = Path(("user" + std::to_string(c.userData) + ".kva").c_str());
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, c.userData, &archive, nullptr)) << c.userData;
        // The layout is fixed at creation, so it can be read from the temporary file before
        // anything is added.
        const Bytes bytes = QuorvaneTest::ReadFileBytes(path + ".creating");
        KvaUserDataHeader record{};
        ASSERT_GE(bytes.size(), sizeof record);
        std::memcpy(&record, bytes.data(), sizeof record);
        EXPECT_EQ(record.magic, k_userDataMagic);
        EXPECT_EQ(record.userDataSize, c.userData);
        EXPECT_EQ(record.headerOffset, c.headerAt);
        EXPECT_EQ(HeaderAt(bytes, c.headerAt).magic, k_headerMagic) << c.userData;
        Quorvane::int64 start = 0;
        EXPECT_TRUE(SFileGetArchiveStartingLocation(archive, &start));
        EXPECT_EQ(start, c.headerAt);

        // More than was reserved is refused.
        HSFILERecord* file = nullptr;
        // One byte above the reservation is enough to be refused. The output handle must stay
        // null, so there is nothing to close.
        EXPECT_FALSE(SFileCreateArchiveUserData(archive, c.userData + 1, &file));
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(file, nullptr);
        ASSERT_TRUE(SFileCloseArchive(archive));

        // The reader has to find the header behind the user data by itself; no offset is passed to
        // it.
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
        EXPECT_TRUE(SFileGetArchiveStartingLocation(archive, &start));
        EXPECT_EQ(start, c.headerAt);
        EXPECT_EQ(SFileFileExists(archive, k_listfileName, 0, nullptr), k_lookupInArchive);
        EXPECT_TRUE(SFileCloseArchive(archive));
    }
}

// Uses the whole reservation of 300 bytes. The user data handle is closed before its archive, and
// the data is read back from an archive opened without write permission.
TEST_F(CreateArchiveTest, UserDataWrittenThroughItsHandleSurvivesReopening)
{
    const std::string path = Path("userdata.kva");
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 300, &archive, nullptr));
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileCreateArchiveUserData(archive, 300, &file));
    const Bytes data = PatternBytes(300, 7);
    EXPECT_TRUE(SFileWriteFile(file, data.data(), static_cast<Quorvane::uint32>(data.size())));
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCloseArchive(archive));

    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    ASSERT_TRUE(SFileOpenArchiveUserData(archive, &file));
    Bytes back(300);
    Quorvane::uint32 read = 0;
    EXPECT_TRUE(SFileReadFile(file, back.data(), 300, &read));
    EXPECT_EQ(read, 300u);
    EXPECT_EQ(back, data);
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// The sector size is 512 shifted left by the header's shift: 4,096 is shift 3 and the default, 512
// is shift 0, and 65,536 is shift 7. The last case also asks for compressed tables.
TEST_F(CreateArchiveTest, OptionsChooseSectorSizeAndTableCompression)
{
    struct Case
    {
        const char* name;
        bool withOptions;
        ArchiveOptions options;
        Quorvane::uint16 shift;
    };
    const Case cases[] = {
        {"defaults.kva", false, {}, 3},
        {"small.kva", true, {512, 0, false}, 0},
        {"large.kva", true, {65536, 9, true}, 7},
    };
    for (const Case& c : cases)
    {
        const std::string path = Path(c.name);
        HSARCHIVE archive = nullptr;
        // A null pointer asks for the defaults, which is a different path from passing options
        // that happen to hold them.
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, c.withOptions ? &c.options : nullptr))
            << c.name;
        // The sizes run from 100 to 1,543 bytes. With 512-byte sectors the largest needs four
        // sectors, while with the two larger sector sizes each file fits into one.
        for (int i = 0; i < 40; ++i)
        {
            const std::string name = "dir\\file" + std::to_string(i) + ".txt";
            const Bytes data = PatternBytes(100 + 37 * i, i);
            HSFILERecord* file = nullptr;
            ASSERT_TRUE(SFileCreateFile(archive, name.c_str(), static_cast<Quorvane::uint32>(data.size()),
                                        KVA_COMPRESSED_SCOMP, &file));
            EXPECT_TRUE(SFileWriteFile(file, data.data(), static_cast<Quorvane::uint32>(data.size())));
            EXPECT_TRUE(SFileFlushFile(file));
            SFileCloseFile(file);
        }
        ASSERT_TRUE(SFileCloseArchive(archive)) << c.name;

        const Bytes bytes = QuorvaneTest::ReadFileBytes(path);
        const KvaHeader header = HeaderAt(bytes, 0);
        EXPECT_EQ(header.sectorShift, c.shift) << c.name;
        // The hash table, the block table and the end of the archive follow one another, so the
        // differences of their offsets are the stored sizes. Anything placed between them would
        // break this calculation.
        const Quorvane::uint64 hashStored = header.blockTableOffset - header.hashTableOffset;
        const Quorvane::uint64 blockStored = header.archiveSize - header.blockTableOffset;
        const bool compressed = c.withOptions && c.options.compressTables;
        // 41 blocks: a block table of 656 bytes that zlib shrinks; a hash
        // table is stored compressed only when that is smaller.
        EXPECT_EQ(blockStored < 16ull * header.blockTableCount, compressed) << c.name;
        EXPECT_LE(hashStored, 16ull * header.hashTableCount) << c.name;
        if (!compressed)
        {
            EXPECT_EQ(hashStored, 16ull * header.hashTableCount) << c.name;
        }

        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
        // Samples files 0, 13, 26 and 39, which includes the first and the last.
        for (int i = 0; i < 40; i += 13)
        {
            const std::string name = "dir\\file" + std::to_string(i) + ".txt";
            void* buffer = nullptr;
            Quorvane::uint32 size = 0;
            ASSERT_TRUE(SFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0)) << name;
            EXPECT_EQ(
                Bytes(static_cast<Quorvane::uint8*>(buffer), static_cast<Quorvane::uint8*>(buffer) + size),
                PatternBytes(100 + 37 * i, i));
            // The loaded buffer belongs to the caller and is given back through the library's own
            // call, after its content has been copied for the comparison.
            SFileUnloadFile(buffer);
        }
        EXPECT_TRUE(SFileCloseArchive(archive));
    }
}

// 1,000 and 256 are not 512 shifted left, and neither is 0. 512 shifted by 16, or 32 MiB, has the
// right form but is too large for the readers.
TEST_F(CreateArchiveTest, RefusedCreationsLeaveNoFileBehind)
{
    // A sector size that is not 512 shifted left, or that readers refuse.
    for (Quorvane::uint32 sectorSize : {0u, 1000u, 256u, 512u << 16})
    {
        const std::string path = Path("bad.kva");
        const ArchiveOptions options{sectorSize, 0, false};
        HSARCHIVE archive = nullptr;
        EXPECT_FALSE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &options)) << sectorSize;
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETERS);
        EXPECT_EQ(archive, nullptr);
        EXPECT_FALSE(Exists(path)) << sectorSize;
        // Checked besides the archive path because a refusal must come before any companion file
        // is made.
        EXPECT_FALSE(Exists(path + ".writeCacheBackup"));
    }
    // An existing file is never overwritten.
    const std::string existing = m_dir.Write("existing.kva", Bytes{1, 2, 3});
    HSARCHIVE archive = nullptr;
    EXPECT_FALSE(SFileCreateArchive(existing.c_str(), 0, 0, &archive, nullptr));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(existing), (Bytes{1, 2, 3}));
}

// The archive writes through a file that the test opened and owns. Read by its path afterwards,
// the container is an ordinary archive, since the header was placed at its start.
TEST_F(CreateArchiveTest, ArchiveInsideAnOpenContainerIsWrittenThroughIt)
{
    const std::string path = Path("container.bin");
    HSFILERecord* container = nullptr;
    ASSERT_TRUE(System_Kavra::CreateDiskFile(path.c_str(), 0, path.c_str(), nullptr, container));
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(container, "inner", 0, 0, &archive, nullptr));
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "a.txt", 5, 0, &file));
    EXPECT_TRUE(SFileWriteFile(file, "hello", 5));
    EXPECT_TRUE(SFileFlushFile(file));
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCloseArchive(archive));
    // The container may go only after the archive is closed, because the close still writes
    // through it. It is released before the path is opened again.
    delete container;

    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    void* buffer = nullptr;
    Quorvane::uint32 size = 0;
    ASSERT_TRUE(SFileLoadFile(archive, "a.txt", &buffer, &size, 0, 0));
    EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "hello");
    SFileUnloadFile(buffer);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// Puts a ready-made archive with one compressed and one plain file on disk and keeps its exact
// bytes for comparison.
class PrepareForWritingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ArchiveSpec spec;
        spec.files.push_back(MakeFile("one.txt", PatternBytes(3000, 1), KVA_COMPRESSED_SCOMP));
        spec.files.push_back(MakeFile("two.txt", PatternBytes(700, 2)));
        m_original = Build(spec).bytes;
        m_path = m_dir.Write("archive.kva", m_original);
    }

    /// Opens the archive and prepares it; the result of the preparation.
    bool OpenAndPrepare(Quorvane::uint32 flags)
    {
        if (!SFileOpenArchive(m_path.c_str(), 0, flags, &m_archive))
            return false;
        // The locked pointer lives until the function returns, so it covers the whole preparation.
        // The archive itself stays open in m_archive for the test to close or abandon, even when
        // the preparation fails.
        System_SFile::ArchivePtrLocked record(m_archive);
        return System_SFile::PrepareArchiveForWriting(record.Get());
    }

    TempDir m_dir;
    Bytes m_original;
    std::string m_path;
    HSARCHIVE m_archive = nullptr;
};

// Preparation leaves two files behind: the restore point, and the archive with a zero magic, which
// does not pass for a valid archive while its content is changing. The test then plays the crash
// and the recovery.
TEST_F(PrepareForWritingTest, PreparesOnceClearingTheMagicAfterSavingTheOldState)
{
    ASSERT_TRUE(OpenAndPrepare(SFILE_ARCHIVE_WRITE_PERMISSION));
    const std::string point = m_path + ".writeCacheBackup";
    ASSERT_TRUE(Exists(point));
    const Bytes prepared = QuorvaneTest::ReadFileBytes(m_path);
    EXPECT_EQ(HeaderAt(prepared, 0).magic, 0u);
    const Bytes saved = QuorvaneTest::ReadFileBytes(point);

    // A second preparation does nothing more.
    {
        System_SFile::ArchivePtrLocked record(m_archive);
        EXPECT_TRUE(System_SFile::PrepareArchiveForWriting(record.Get()));
    }
    // A second save would overwrite the good state with that of the archive whose magic is already
    // cleared, so the restore point must stay byte for byte the same.
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(point), saved);
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(m_path), prepared);

    // The special files are gone from the tables until the writer makes new ones.
    EXPECT_EQ(SFileFileExists(m_archive, k_listfileName, 0, nullptr), k_lookupNotFound);
    // Stands in for a crash: the handle goes away, but the restore point and the changed archive
    // remain.
    SFileAbandonOpenArchive(m_archive);
    ASSERT_TRUE(Exists(point));
    // An open without write permission is enough to bring the old bytes back and remove the
    // restore point.
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &m_archive));
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(m_path), m_original);
    EXPECT_FALSE(Exists(point));
    EXPECT_TRUE(SFileCloseArchive(m_archive));
}

TEST_F(PrepareForWritingTest, WithoutWritePermissionNothingChanges)
{
    EXPECT_FALSE(OpenAndPrepare(0));
    // The helper also returns false when the open fails. A successful close here shows that the
    // archive did open and that the preparation was what refused.
    EXPECT_TRUE(SFileCloseArchive(m_archive));
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(m_path), m_original);
    EXPECT_FALSE(Exists(m_path + ".writeCacheBackup"));
}

TEST_F(PrepareForWritingTest, WithoutARestorePointNothingChanges)
{
    // A point that cannot be replaced (one of this process's own, held by
    // another open of the archive inside its container) blocks the preparation.
    HSFILERecord* container = nullptr;
    ASSERT_TRUE(System_Kavra::OpenDiskFile(m_path.c_str(), k_diskWrite, m_path.c_str(), nullptr, container));
    // Frees the container at the end of the test, after the archive that uses it has been closed.
    std::unique_ptr<HSFILERecord> holder(container);
    const Bytes blocker = {9, 9, 9};
    m_dir.Write("archive.kva.writeCacheBackup", blocker);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(*container, m_path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive));
    SFileSetChecksumFlags(archive, 0);
    {
        System_SFile::ArchivePtrLocked record(archive);
        EXPECT_FALSE(System_SFile::PrepareArchiveForWriting(record.Get()));
    }
    HSFILERecord* file = nullptr;
    // The public call meets the same refusal as the direct preparation above, so no file can be
    // added without a restore point.
    EXPECT_FALSE(SFileCreateFile(archive, "new.txt", 3, 0, &file));
    // Nothing was changed, so the close has nothing to write and succeeds. The two comparisons
    // below confirm that neither the archive nor the blocking file was touched.
    EXPECT_TRUE(SFileCloseArchive(archive));
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(m_path), m_original);
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(m_path + ".writeCacheBackup"), blocker);
}
} // namespace
