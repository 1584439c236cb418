// Writing an archive's changes on close: listfile, attributes, compaction of
// the block table, hash table sizes, the tables and the header; reading
// tables that keep deleted entries; the archive flush; "(patch_metadata)".
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;

// Reads the header straight from the file's bytes, without opening the archive, so it shows what
// the close really wrote. A file too short to hold a header at that offset gives an all-zero one,
// so the caller's comparisons fail instead of reading past the end.
KvaHeader HeaderOf(const std::string& path, size_t at = 0)
{
    const Bytes bytes = QuorvaneTest::ReadFileBytes(path);
    KvaHeader header{};
    if (bytes.size() >= at + sizeof header)
        std::memcpy(&header, bytes.data() + at, sizeof header);
    return header;
}

// Adds one whole file with a single write of exactly the size declared at creation. A time of 0
// means none is set. The file is flushed and closed even after a failed step, so a failure leaves
// no open handle behind; the result is true only if the write, the time and the flush all worked.
bool AddFile(HSARCHIVE archive, const std::string& name, const std::string& data, Quorvane::uint32 flags = 0,
             Quorvane::uint64 time = 0)
{
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(archive, name.c_str(), static_cast<Quorvane::uint32>(data.size()), flags, &file))
        return false;
    // Empty data skips the write, so a file of size 0 counts as written.
    bool ok = data.empty() || SFileWriteFile(file, data.data(), static_cast<Quorvane::uint32>(data.size()));
    // The call stands left of the && so that it runs even when the write failed; the flush below
    // is ordered the same way.
    if (time != 0)
        ok = SFileSetFileTime(file, time) && ok;
    ok = SFileFlushFile(file) && ok;
    SFileCloseFile(file);
    return ok;
}

// Text whose length also depends on the number, so a name leading to the wrong block cannot pass:
// Content(0) is 17 characters, Content(4) is 17 + 4 * 31 = 141.
std::string Content(int i)
{
    return "content of file " + std::to_string(i) + std::string(static_cast<size_t>(i) * 31, 'x');
}

class WriteChangesTest : public ::testing::Test
{
protected:
    std::string Path(const std::string& name) const { return m_dir.File(name); }
    TempDir m_dir;
};

// Each case writes an archive, closes it, checks the raw header, then opens it again and reads
// every file back, so the counts are checked together with the lookups that depend on them.
TEST_F(WriteChangesTest, BlockAndHashTableSizesFollowTheFileCount)
{
    struct Case
    {
        int files;
        // Gives file i the time 1000 + i, which is never 0, so AddFile sets it for each file, the
        // first included.
        bool timed;
        Quorvane::uint32 blocks;
        // The expected sizes fit a power of two, at least 4, that the blocks fill to three
        // quarters at most: 12 blocks just fit 16 entries, while 13 exceed 12 and take 32.
        Quorvane::uint32 hashEntries;
    };
    // Blocks: the files, "(listfile)", and "(attributes)" when some file has a time.
    const Case cases[] = {{0, false, 1, 4}, {2, false, 3, 4}, {10, true, 12, 16}, {12, false, 13, 32}};
    for (const Case& c : cases)
    {
        const std::string path = Path("sizes" + std::to_string(c.files) + ".kva");
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
        for (int i = 0; i < c.files; ++i)
            ASSERT_TRUE(AddFile(archive, "f" + std::to_string(i), Content(i), KVA_COMPRESSED_SCOMP,
                                c.timed ? 1000u + i : 0u));
        ASSERT_TRUE(SFileCloseArchive(archive));
        const KvaHeader header = HeaderOf(path);
        EXPECT_EQ(header.blockTableCount, c.blocks) << c.files;
        EXPECT_EQ(header.hashTableCount, c.hashEntries) << c.files;
        // The archive starts at the beginning of the file, so its size must equal the file's:
        // nothing may be left behind the last table.
        EXPECT_EQ(static_cast<Quorvane::int64>(QuorvaneTest::ReadFileBytes(path).size()), header.archiveSize)
            << c.files;

        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
        // Compares two conditions: "(attributes)" must be present in the timed case and absent in
        // the others.
        EXPECT_EQ(SFileFileExists(archive, k_attributesName, 0, nullptr) == k_lookupInArchive, c.timed);
        for (int i = 0; i < c.files; ++i)
        {
            const std::string name = "f" + std::to_string(i);
            EXPECT_EQ(LoadText(archive, name), Content(i)) << name;
            if (c.timed)
            {
                HSFILERecord* file = nullptr;
                ASSERT_NE(SFileOpenFileEx(archive, name.c_str(), 0, &file), k_openFailed);
                Quorvane::uint64 time = 0;
                EXPECT_TRUE(SFileGetFileTime(file, &time));
                EXPECT_EQ(time, 1000u + i);
                SFileCloseFile(file);
            }
        }
        EXPECT_TRUE(SFileCloseArchive(archive));
    }
}

// The names are added out of order and in mixed case. A case-sensitive sort would put "Dir" before
// "a.txt", since capitals come first in ASCII.
TEST_F(WriteChangesTest, ListfileNamesEveryFileOnceInCaseInsensitiveOrder)
{
    const std::string path = Path("names.kva");
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    for (const char* name : {"b.txt", "Dir/A.txt", "c.TXT", "a.txt"})
        ASSERT_TRUE(AddFile(archive, name, name));
    ASSERT_TRUE(SFileCloseArchive(archive));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    // The listfile keeps the case of each name but writes the slash as a backslash, ends every
    // line with CR LF and does not name itself.
    EXPECT_EQ(LoadText(archive, k_listfileName), "a.txt\r\nb.txt\r\nc.TXT\r\nDir\\A.txt\r\n");
    // The lookup ignores case and takes either slash. The content is the name as it was passed to
    // AddFile, so it still has the forward slash.
    EXPECT_EQ(LoadText(archive, "dir\\a.txt"), "Dir/A.txt");
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// Deletes a file from the middle, so the files after it change their block index. Their hash
// entries must follow, or a name would lead to its neighbour's content.
TEST_F(WriteChangesTest, DeletedFilesLeaveTheTablesAndLaterBlocksMoveDown)
{
    const std::string path = Path("delete.kva");
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    // Odd files are compressed and even ones stored, so both kinds are among the blocks that
    // remain.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(
            AddFile(archive, "file" + std::to_string(i), Content(i), i % 2 ? KVA_COMPRESSED_SCOMP : 0));
    ASSERT_TRUE(SFileCloseArchive(archive));

    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive));
    ASSERT_TRUE(SFileSetChecksumFlags(archive, 0));
    EXPECT_EQ(SFileDeleteFile(archive, "file1", 0), k_deletedFromArchive);
    ASSERT_TRUE(AddFile(archive, "late", "added after a delete"));
    ASSERT_TRUE(SFileCloseArchive(archive));

    const KvaHeader header = HeaderOf(path);
    // Six blocks before the change, less file1, plus late, is six again; a kept deleted entry or a
    // second listfile would raise the count.
    EXPECT_EQ(header.blockTableCount, 6u); // file0, 2, 3, 4, late, "(listfile)"
    EXPECT_EQ(static_cast<Quorvane::int64>(QuorvaneTest::ReadFileBytes(path).size()), header.archiveSize);
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    EXPECT_EQ(SFileFileExists(archive, "file1", 0, nullptr), k_lookupNotFound);
    for (int i : {0, 2, 3, 4})
        EXPECT_EQ(LoadText(archive, "file" + std::to_string(i)), Content(i)) << i;
    EXPECT_EQ(LoadText(archive, "late"), "added after a delete");
    EXPECT_EQ(LoadText(archive, k_listfileName), "file0\r\nfile2\r\nfile3\r\nfile4\r\nlate\r\n");
    EXPECT_TRUE(SFileCheckArchiveTables(archive));
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// Changing an old archive must not upgrade it: the version and header size stay, while the old
// file and the new one both read back.
TEST_F(WriteChangesTest, VersionZeroArchiveKeepsItsShortHeader)
{
    ArchiveSpec spec;
    spec.version = 0;
    spec.files.push_back(MakeFile("old.txt", PatternBytes(2000, 4), KVA_COMPRESSED_SCOMP));
    const std::string path = m_dir.Write("v0.kva", Build(spec).bytes);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive));
    ASSERT_TRUE(SFileSetChecksumFlags(archive, 0));
    ASSERT_TRUE(AddFile(archive, "new.txt", "new"));
    ASSERT_TRUE(SFileCloseArchive(archive));

    const KvaHeader header = HeaderOf(path);
    EXPECT_EQ(header.version, 0);
    EXPECT_EQ(header.headerSize, k_headerSizeV0);
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    const Bytes expected = PatternBytes(2000, 4);
    EXPECT_EQ(LoadText(archive, "old.txt"), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(LoadText(archive, "new.txt"), "new");
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// Builds by hand a hash table with a deleted entry at the start of a probe. A lookup that stopped
// there, as it may at an empty entry, would miss the file.
TEST_F(WriteChangesTest, TablesWithDeletedEntriesStillOpenAndProbesStepOverThem)
{
    ArchiveSpec spec;
    spec.files.push_back(MakeFile("wanted.txt", PatternBytes(100, 5)));
    spec.files.push_back(MakeFile("other.txt", PatternBytes(80, 6)));
    Built built = Build(spec);
    std::vector<System_SFile::HASHENTRY> table = ReadHashTable(built);
    // Works as a wrap-around mask only because the table size is a power of two.
    const Quorvane::uint32 mask = static_cast<Quorvane::uint32>(table.size() - 1);
    Quorvane::uint32 slot =
        System_KVAEncrypt::Hash("wanted.txt", System_KVAEncrypt::HashType::k_tableOffset) & mask;
    ASSERT_NE(table[slot].blockIndex, k_hashEntryEmpty);
    // Move the entry one slot on (to the first free one) and leave a deleted
    // entry where the probe starts.
    Quorvane::uint32 free = (slot + 1) & mask;
    // Ends only because the table has at least one empty entry.
    while (table[free].blockIndex != k_hashEntryEmpty)
        free = (free + 1) & mask;
    // Shifts the whole run from slot up to the free entry by one, starting at the far end so that
    // each entry is copied before it is overwritten. With slot 2 and free 4, entry 3 goes to 4,
    // then 2 to 3. The run keeps no empty gap, so other.txt stays reachable even if it lies in it.
    // The mask also wraps downwards: 0 - 1 becomes the last index.
    for (Quorvane::uint32 s = free; s != slot; s = (s - 1) & mask)
        table[s] = table[(s - 1) & mask];
    // Only the index changes; the other fields still match the entry just moved on, so a lookup
    // has to recognise the deleted mark itself.
    table[slot].blockIndex = k_hashEntryDeleted;
    WriteHashTable(built, table);
    const std::string path = m_dir.Write("deleted.kva", built.bytes);

    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    const Bytes wanted = PatternBytes(100, 5);
    EXPECT_EQ(LoadText(archive, "wanted.txt"), std::string(wanted.begin(), wanted.end()));
    const Bytes other = PatternBytes(80, 6);
    EXPECT_EQ(LoadText(archive, "other.txt"), std::string(other.begin(), other.end()));
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(WriteChangesTest, PatchMetadataIsHandedOutAsText)
{
    ArchiveSpec spec;
    spec.files.push_back(MakeFile("(patch_metadata)", Bytes{'v', '=', '7'}));
    const std::string with = m_dir.Write("with.kva", Build(spec).bytes);
    spec.files.clear();
    spec.files.push_back(MakeFile("plain.txt", Bytes{'x'}));
    const std::string without = m_dir.Write("without.kva", Build(spec).bytes);

    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(with.c_str(), 0, 0, &archive));
    Quorvane::Util::Buffer<4096, char> buffer;
    ASSERT_TRUE(SFileGetPatchMetadata(archive, &buffer));
    // Three bytes of text and a terminating zero, which the string built from Data() below relies
    // on.
    ASSERT_EQ(buffer.Count(), 4u);
    EXPECT_EQ(std::string(buffer.Data()), "v=7");
    EXPECT_TRUE(SFileCloseArchive(archive));

    ASSERT_TRUE(SFileOpenArchive(without.c_str(), 0, 0, &archive));
    EXPECT_FALSE(SFileGetPatchMetadata(archive, &buffer));
    // Asked twice, so that a first failed lookup is not remembered as a success.
    EXPECT_FALSE(SFileGetPatchMetadata(archive, &buffer));
    EXPECT_TRUE(SFileCloseArchive(archive));
    // The variable still holds the closed handle, which must be refused.
    EXPECT_FALSE(SFileGetPatchMetadata(archive, &buffer));
}

// The flush must succeed on a new archive with no files and on a folder opened as an archive, and
// fail once the handle is closed.
TEST_F(WriteChangesTest, FlushArchive)
{
    const std::string path = Path("flush.kva");
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    EXPECT_TRUE(SFileFlushArchive(archive));
    HSARCHIVE folder = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_dir.Path().c_str(), 0, 0, &folder));
    EXPECT_TRUE(SFileFlushArchive(folder));
    EXPECT_TRUE(SFileCloseArchive(folder));
    EXPECT_TRUE(SFileCloseArchive(archive));
    EXPECT_FALSE(SFileFlushArchive(archive));
}
} // namespace
