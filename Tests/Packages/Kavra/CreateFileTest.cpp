// Creating, replacing and deleting files of writable archives through the
// public interface: round trips of many sizes, compressions and encryption
// flags, hash-table growth, delete markers, folder archives, and the table
// bookkeeping of failures.
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileFiles_WritePriv.h"
#include "Packages/Kavra/WriteTestSupport.h"
#include "Quorvane/Kavra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using namespace Quorvane::Kavra;
using namespace KavraWriteTest;

// Drives writable archives mainly through the public calls: files are created, written in one or
// more pieces, closed and read back, usually after the archive was closed and opened again, so
// that the tables on disk are tested and not just those in memory. Contents come from Mixed with a
// size and a seed, and the same pair gives the expected bytes later. Where the result cannot be
// seen from outside, tests reach into the archive record to inspect or alter its hash table, block
// table and list of names. Such record pointers are used only while the archive is open.
class CreateFileTest : public ::testing::Test
{
protected:
    std::string Path(const std::string& name) const { return m_dir.File(name); }
    QuorvaneTest::TempDir m_dir{"createfile"};
};

// One list of algorithms to give to an archive, with a label for failure messages. An empty list
// means that sectors are stored as they are, even for files flagged as compressed.
struct CompressionCase
{
    const char* label;
    std::vector<CompressionAlgorithm> list;
};

// Combines eight algorithm lists, six flag sets and seven sizes: 336 files, 42 in each archive.
TEST_F(CreateFileTest, EverySizeCompressionAndEncryptionRoundTrips)
{
    const std::vector<CompressionCase> compressions = {
        {"zlib", {{k_compressZlib, 0}}},
        {"bzip2", {{k_compressBzip2, 0}}},
        {"lzma", {{k_compressLzma, 0}}},
        {"zero runs", {{k_compressZeroRun, 0}}},
        {"zero runs + zlib", {{k_compressZeroRunZlib, 0}}},
        {"zero runs + bzip2", {{k_compressZeroRunBzip2, 0}}},
        {"best of several",
         {{k_compressZlib, k_zlibLevelBest}, {k_compressBzip2, 0}, {k_compressZeroRun, 0}}},
        {"none (raw sectors)", {}},
    };
    const uint32 sector = 4096;
    // The sizes sit on both sides of the sector limit: 4,096 bytes still fill one sector, and
    // 4,097 need a second. 7 * 4,096 + 123 ends in a short eighth sector, and 70,000 bytes take 18
    // sectors.
    const std::vector<size_t> sizes = {0, 1, sector - 1, sector, sector + 1, 7 * sector + 123, 70000};
    const std::vector<uint32> flagSets = {
        0,
        KVA_COMPRESSED_SCOMP,
        KVA_COMPRESSED_SCOMP | KVA_FILE_SINGLESECTOR,
        KVA_COMPRESSED_SCOMP | k_blockEncrypted,
        KVA_COMPRESSED_SCOMP | k_blockEncrypted | k_blockFixKey,
        KVA_COMPRESSED_SCOMP | KVA_FILE_SINGLESECTOR | k_blockEncrypted | k_blockFixKey,
    };
    int archiveNumber = 0;
    for (const CompressionCase& compression : compressions)
    {
        SCOPED_TRACE(compression.label);
        const std::string path = Path("round" + std::to_string(archiveNumber++) + ".kva");
        HSARCHIVE archive = CreateArchive(path, sector);
        ASSERT_NE(archive, nullptr);
        // The list is set before the first file is added, so it applies to the whole archive.
        SFileSetArchiveCompressionAlgorithms(archive, static_cast<uint32>(compression.list.size()),
                                             compression.list.data());
        struct Written
        {
            std::string name;
            Bytes data;
            uint32 flags;
        };
        std::vector<Written> written;
        unsigned seed = 1;
        for (uint32 flags : flagSets)
        {
            for (size_t size : sizes)
            {
                // The seed has already moved on when the piece size is chosen: the first file gets
                // content from seed 1, the seed becomes 2, and being even it selects pieces of
                // 1,000 bytes. The flags and the size in the name keep names unique within an
                // archive.
                Written file{"dir/f" + std::to_string(flags) + "_" + std::to_string(size) + ".bin",
                             Mixed(size, seed++), flags};
                // Every other file arrives in pieces that straddle sector boundaries.
                const size_t piece = seed % 2 == 0 ? 1000 : 0;
                ASSERT_TRUE(AddFile(archive, file.name, file.data, flags, piece)) << file.name;
                written.push_back(file);
            }
        }
        ASSERT_TRUE(SFileCloseArchive(archive));

        HSARCHIVE reopened = nullptr;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
        EXPECT_TRUE(SFileCheckArchiveTables(reopened));
        for (const Written& file : written)
        {
            SCOPED_TRACE(file.name);
            bool ok = false;
            // Stored with backslashes, found with either separator.
            const Bytes back = ReadAll(reopened, file.name, &ok);
            ASSERT_TRUE(ok);
            EXPECT_TRUE(back == file.data);
            const uint32 flags = FlagsOf(reopened, file.name);
            EXPECT_NE(flags & k_blockExists, 0u);
            // Compares just the encryption bits, because the stored flags also carry bits that the
            // caller did not pass.
            EXPECT_EQ(flags & k_blockEncryptMask, file.flags & k_blockEncryptMask);
            const bool compressed = (file.flags & KVA_COMPRESSED_SCOMP) != 0;
            // A file that fits into one sector is stored as a single unit even when this was not
            // asked for: 4,096 bytes count as one unit, 4,097 do not.
            const bool oneUnit = file.data.size() <= sector || (file.flags & KVA_FILE_SINGLESECTOR) != 0;
            const uint32 form = flags & (k_blockSCompSectored | KVA_FILE_SINGLESECTOR);
            if (compressed && !oneUnit)
            {
                // Expected for the empty algorithm list as well: the sectored form describes the
                // layout, not whether the sectors became smaller.
                EXPECT_EQ(form, k_blockSCompSectored);
            }
            else if (compressed && !file.data.empty())
            {
                EXPECT_EQ(form, KVA_FILE_SINGLESECTOR);
            }
            else if (compressed)
            {
                EXPECT_EQ(form, 0u) << "an empty file is stored as no unit at all";
            }
        }
        SFileCloseArchive(reopened);
    }
}

// The writer must collect bytes until a sector is full before it compresses, whatever the size of
// the writes. With pieces of 333 bytes the thirteenth write crosses the first boundary at 4,096,
// since 12 * 333 is 3,996.
TEST_F(CreateFileTest, PiecesProduceTheSameStoredBytesAsOneWrite)
{
    const std::string path = Path("pieces.kva");
    HSARCHIVE archive = CreateArchive(path);
    const Bytes data = Mixed(5 * 4096 + 77, 9);
    ASSERT_TRUE(AddFile(archive, "whole", data, KVA_COMPRESSED_SCOMP));
    ASSERT_TRUE(AddFile(archive, "pieces", data, KVA_COMPRESSED_SCOMP, 333));
    ASSERT_TRUE(AddFile(archive, "bytes", data, KVA_COMPRESSED_SCOMP, 1));
    bool ok = false;
    const Bytes whole = ReadAll(archive, "whole", &ok, SFILE_OPEN_RAW);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ReadAll(archive, "pieces", &ok, SFILE_OPEN_RAW) == whole);
    EXPECT_TRUE(ReadAll(archive, "bytes", &ok, SFILE_OPEN_RAW) == whole);
    // Makes sure that compression took place. Otherwise the three files would match simply because
    // their content was stored as it came.
    EXPECT_LT(whole.size(), data.size());
    SFileCloseArchive(archive);
}

// Each file is announced with 12,788 bytes and gets fewer. The recorded size has to shrink to what
// was written, or the reader would expect bytes that are not there.
TEST_F(CreateFileTest, FileClosedEarlyEndsAtTheBytesWritten)
{
    const std::string path = Path("early.kva");
    HSARCHIVE archive = CreateArchive(path);
    const Bytes data = Mixed(3 * 4096 + 500, 4);
    struct Case
    {
        const char* name;
        uint32 flags;
        size_t written;
    };
    // The amounts cover a stop inside the third sector (8,202 bytes), one exactly on a sector
    // boundary, one inside the first sector, and no write at all, for compressed files and in part
    // for plain ones.
    const Case cases[] = {
        {"c_partial", KVA_COMPRESSED_SCOMP, 2 * 4096 + 10},
        {"c_aligned", KVA_COMPRESSED_SCOMP, 4096},
        {"c_small", KVA_COMPRESSED_SCOMP, 100},
        {"c_none", KVA_COMPRESSED_SCOMP, 0},
        {"p_partial", 0, 5000},
        {"p_none", 0, 0},
    };
    for (const Case& c : cases)
    {
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, c.name, static_cast<uint32>(data.size()), c.flags, &file));
        if (c.written > 0)
        {
            ASSERT_TRUE(SFileWriteFile(file, data.data(), static_cast<uint32>(c.written)));
        }
        // The flush is checked because it reports a result, while the result of the close is not
        // looked at.
        EXPECT_TRUE(SFileFlushFile(file)) << c.name;
        SFileCloseFile(file);
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    HSARCHIVE reopened = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
    for (const Case& c : cases)
    {
        bool ok = false;
        const Bytes back = ReadAll(reopened, c.name, &ok);
        EXPECT_TRUE(ok) << c.name;
        // Comparing whole vectors checks the length as well as the content.
        EXPECT_TRUE(back == Bytes(data.begin(), data.begin() + static_cast<long>(c.written))) << c.name;
    }
    EXPECT_TRUE(SFileCheckArchiveTables(reopened));
    SFileCloseArchive(reopened);
}

TEST_F(CreateFileTest, ReplaceDeleteAndReAddSurviveReopening)
{
    const std::string path = Path("replace.kva");
    HSARCHIVE archive = CreateArchive(path);
    ASSERT_TRUE(AddFile(archive, "data\\a.txt", Mixed(9000, 1), KVA_COMPRESSED_SCOMP));
    ASSERT_TRUE(AddFile(archive, "data\\b.txt", Mixed(100, 2), 0));
    // An existing name fails without the replace flag and is replaced with it.
    EXPECT_FALSE(AddFile(archive, "data/a.txt", Mixed(10, 3), 0));
    // Matches the existing entry although case and separator differ, so the two spellings count as
    // one name.
    ASSERT_TRUE(AddFile(archive, "DATA/A.TXT", Mixed(20000, 4), KVA_COMPRESSED_SCOMP | KVA_ADD_REPLACE));
    EXPECT_EQ(SFileDeleteFile(archive, "data\\b.txt", 0), k_deletedFromArchive);
    // The second deletion must not find the entry again, and reports a missing file rather than a
    // bad argument.
    EXPECT_EQ(SFileDeleteFile(archive, "data\\b.txt", 0), k_deleteFailed);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
    // The file exists here, so the refusal comes from the flag. The later read of the same name
    // confirms that the file survived.
    EXPECT_EQ(SFileDeleteFile(archive, "data\\a.txt", KVA_ADD_DIRECT_TO_DISK), k_deleteFailed);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SFileDeleteFile(nullptr, "data\\a.txt", 0), k_deleteFailed);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETER);
    // A name for another locale is added beside the neutral one.
    SFileSetArchiveLocale(archive, 0x409);
    // Succeeds without the replace flag because the locale is part of an entry's identity; with
    // the neutral locale the same call would fail like the one above.
    ASSERT_TRUE(AddFile(archive, "data\\a.txt", Mixed(50, 5), 0));
    // The locale stays set on the archive until changed, so it is put back before further names
    // are used.
    SFileSetArchiveLocale(archive, 0);
    // Names with line ends are refused.
    HSFILERecord* file = nullptr;
    EXPECT_FALSE(SFileCreateFile(archive, "bad\nname", 1, 0, &file));
    EXPECT_EQ(file, nullptr);
    ASSERT_TRUE(SFileCloseArchive(archive));

    archive = OpenForWriting(path);
    ASSERT_NE(archive, nullptr);
    bool ok = false;
    EXPECT_TRUE(ReadAll(archive, "data\\a.txt", &ok) == Mixed(20000, 4));
    EXPECT_TRUE(ok);
    ReadAll(archive, "data\\b.txt", &ok);
    EXPECT_FALSE(ok);
    SFileSetArchiveLocale(archive, 0x409);
    // One name now leads to two contents: 20,000 bytes under the neutral locale and 50 under
    // 0x409. Both entries must have survived the close.
    EXPECT_TRUE(ReadAll(archive, "data\\a.txt", &ok) == Mixed(50, 5));
    SFileSetArchiveLocale(archive, 0);
    // Re-added after the reopening, next to what is there.
    ASSERT_TRUE(AddFile(archive, "data\\b.txt", Mixed(7000, 6), KVA_COMPRESSED_SCOMP));
    ASSERT_TRUE(SFileCloseArchive(archive));

    HSARCHIVE reopened = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
    EXPECT_TRUE(ReadAll(reopened, "data\\b.txt", &ok) == Mixed(7000, 6));
    EXPECT_TRUE(ReadAll(reopened, "data\\a.txt", &ok) == Mixed(20000, 4));
    EXPECT_TRUE(SFileCheckArchiveTables(reopened));
    SFileCloseArchive(reopened);
}

// The deleted file is the last one stored, so the end of the data can move back to its start. The
// third file is larger than the deleted one, 5,000 bytes against 3,000, and still fits there
// because nothing follows.
TEST_F(CreateFileTest, DeletingTheLastFileLetsTheNextReuseItsSpace)
{
    HSARCHIVE archive = CreateArchive(Path("reuse.kva"));
    ASSERT_TRUE(AddFile(archive, "first", Mixed(3000, 1), 0));
    ASSERT_TRUE(AddFile(archive, "second", Mixed(3000, 2), KVA_COMPRESSED_SCOMP));
    HSFILERecord* file = nullptr;
    ASSERT_NE(SFileOpenFileEx(archive, "second", 0, &file), 0);
    const Quorvane::int64 secondAt = SFileGetFileStartingLocation(file);
    // The handle is closed before the deletion, so no open file refers to the space that is about
    // to be reused.
    SFileCloseFile(file);
    ASSERT_EQ(SFileDeleteFile(archive, "second", 0), k_deletedFromArchive);
    ASSERT_TRUE(AddFile(archive, "third", Mixed(5000, 3), KVA_COMPRESSED_SCOMP));
    ASSERT_NE(SFileOpenFileEx(archive, "third", 0, &file), 0);
    EXPECT_EQ(SFileGetFileStartingLocation(file), secondAt);
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCheckArchiveTables(archive));
    SFileCloseArchive(archive);
}

// A lookup walks from slot to slot until it meets an empty one. A deleted entry may become empty
// only if the slot after it is empty; otherwise names stored further along the chain could no
// longer be reached, so it has to become a deletion mark.
TEST_F(CreateFileTest, DeletedSlotIsEmptyOrDeletedByItsSuccessor)
{
    HSARCHIVE archive = CreateArchive(Path("slots.kva"));
    // Many names, so that some probe chains are longer than one slot.
    for (int i = 0; i < 3000; ++i)
        ASSERT_TRUE(AddFile(archive, "n" + std::to_string(i), Bytes{1}, 0));
    System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(archive, false);
    ASSERT_NE(record, nullptr);
    // A reference, not a copy, so the checks below see what each deletion does to the table.
    const auto& table = record->m_hashTable;
    int checked = 0;
    // Stops after 50 deletions; the 3,000 names are there to fill the table, not to be tested one
    // by one.
    for (int i = 0; i < 3000 && checked < 50; ++i)
    {
        const std::string name = "n" + std::to_string(i);
        const int slot = System_SFile::SearchHashTable(record, name.c_str(), false);
        ASSERT_GE(slot, 0);
        // The mask replaces a modulo and needs a table size that is a power of two. With 65,536
        // slots, the successor of slot 65,535 is slot 0.
        const size_t next = (static_cast<size_t>(slot) + 1) & (table.size() - 1);
        // Must be read before the deletion, which decides by the state it finds. A neighbour that
        // is itself marked as deleted does not count as empty.
        const bool nextEmpty = table[next].blockIndex == k_hashEntryEmpty;
        ASSERT_EQ(SFileDeleteFile(archive, name.c_str(), 0), k_deletedFromArchive);
        EXPECT_EQ(table[static_cast<size_t>(slot)].blockIndex,
                  nextEmpty ? k_hashEntryEmpty : k_hashEntryDeleted);
        ++checked;
    }
    SFileCloseArchive(archive);
}

// Uses files of size 0, which are created and closed without a write, so that the number of
// entries grows without data.
TEST_F(CreateFileTest, HashTableGrowsPastItsFirstSize)
{
    const std::string path = Path("grow.kva");
    HSARCHIVE archive = CreateArchive(path);
    System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(archive, false);
    // The count below is built on this size; with a larger first table the loop would end without
    // any growth.
    ASSERT_EQ(record->m_hashTable.size(), 65536u);
    // Every slot in use, then one more.
    const int count = 65536 + 1;
    for (int i = 0; i < count; ++i)
    {
        HSFILERecord* file = nullptr;
        ASSERT_TRUE(SFileCreateFile(archive, ("g\\" + std::to_string(i)).c_str(), 0, 0, &file)) << i;
        SFileCloseFile(file);
    }
    // The file with index 65,536 finds no free slot and makes the table double.
    EXPECT_EQ(record->m_hashTable.size(), 131072u);
    ASSERT_TRUE(SFileCloseArchive(archive));

    HSARCHIVE reopened = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
    // Includes the last file that fitted into the old table, 65,535, and the one that caused the
    // growth, 65,536. The others were moved during the rebuild and must be found in their new
    // slots.
    for (int i : {0, 1, 4095, 65535, 65536})
        EXPECT_EQ(SFileFileExists(reopened, ("g\\" + std::to_string(i)).c_str(), 0, nullptr),
                  k_lookupInArchive)
            << i;
    // A name one past the last, so the lookup also has to end properly when there is no match.
    EXPECT_EQ(SFileFileExists(reopened, "g\\65537", 0, nullptr), k_lookupNotFound);
    SFileCloseArchive(reopened);
}

// An entry's place in a larger table has to be worked out from its name, and the names come from
// the archive's list. If one is unknown, the rebuild must give up before it touches the table, or
// that file would be lost.
TEST_F(CreateFileTest, GrowthWithAnUnknownNameFailsAndKeepsTheTable)
{
    HSARCHIVE archive = CreateArchive(Path("unknown.kva"));
    ASSERT_TRUE(AddFile(archive, "known", Bytes{1, 2}, 0));
    ASSERT_TRUE(AddFile(archive, "forgotten", Bytes{3}, 0));
    System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(archive, false);
    // Takes away the name but not the file, which remains in the hash table.
    record->m_listfile.erase("forgotten");
    const auto before = record->m_hashTable.size();
    EXPECT_FALSE(System_SFile::RebuildHashTable(record, 131072));
    EXPECT_EQ(record->m_hashTable.size(), before);
    // Still found through the old table, so the failed rebuild lost nothing.
    EXPECT_EQ(SFileFileExists(archive, "forgotten", 0, nullptr), k_lookupInArchive);
    record->m_listfile["forgotten"] = 1;
    // With the name back in the list, the same call succeeds, so the missing name was the sole
    // obstacle.
    EXPECT_TRUE(System_SFile::RebuildHashTable(record, 131072));
    EXPECT_EQ(SFileFileExists(archive, "forgotten", 0, nullptr), k_lookupInArchive);
    EXPECT_EQ(SFileFileExists(archive, "known", 0, nullptr), k_lookupInArchive);
    SFileCloseArchive(archive);
}

// The lower archive holds the file and the higher one holds nothing but a marker for it. Lookups
// with a null archive search the open archives, and the one opened with priority 2 is asked before
// the one with priority 1.
TEST_F(CreateFileTest, DeleteMarkerHidesTheFileOfLowerArchives)
{
    const std::string low = Path("low.kva");
    const std::string high = Path("high.kva");
    HSARCHIVE archive = CreateArchive(low);
    ASSERT_TRUE(AddFile(archive, "shared\\x.dat", Mixed(500, 1), 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    archive = CreateArchive(high);
    ASSERT_TRUE(AddFile(archive, "other", Mixed(10, 2), 0));
    ASSERT_TRUE(SFileCreateDeleteMarker(archive, "shared\\x.dat"));
    ASSERT_TRUE(SFileCloseArchive(archive));

    HSARCHIVE lower = nullptr, upper = nullptr;
    ASSERT_TRUE(SFileOpenArchive(low.c_str(), 1, 0, &lower));
    bool ok = false;
    // Read before the upper archive is opened, to show that the file can be found and that the
    // marker alone hides it later.
    ReadAll(nullptr, "shared\\x.dat", &ok);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(SFileOpenArchive(high.c_str(), 2, 0, &upper));
    EXPECT_TRUE(SFileFileIsDeleted(nullptr, "shared\\x.dat", 0));
    // A normal file in the same archive must not be reported as deleted.
    EXPECT_FALSE(SFileFileIsDeleted(nullptr, "other", 0));
    ReadAll(nullptr, "shared\\x.dat", &ok);
    EXPECT_FALSE(ok);
    System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(upper, false);
    const int slot = System_SFile::SearchHashTable(record, "shared\\x.dat", false);
    ASSERT_GE(slot, 0);
    const System_SFile::BLOCKENTRY marker = record->GetBlockEntry(record->m_hashTable[slot].blockIndex);
    // Compared as a whole, so any additional flag would fail. The marker owns a table entry but no
    // stored bytes.
    EXPECT_EQ(marker.flags, k_blockExists | k_blockDeleteMarker);
    EXPECT_EQ(marker.fileSize, 0);
    EXPECT_EQ(marker.storedSize, 0);
    SFileCloseArchive(upper);
    SFileCloseArchive(lower);
}

// A directory opened as an archive maps names to paths below it. Creating "sub\new.txt" also
// creates the missing sub-folder and turns the backslash into a path separator.
TEST_F(CreateFileTest, FolderArchiveKeepsNewFilesInsideItsFolder)
{
    const std::string folder = Path("folder");
    std::filesystem::create_directories(folder);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(folder.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive));
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "sub\\new.txt", 5, 0, &file));
    ASSERT_TRUE(SFileWriteFile(file, "hello", 5));
    SFileCloseFile(file);
    EXPECT_TRUE(std::filesystem::exists(folder + "/sub/new.txt"));
    // Three ways out of the folder: straight to the parent, down and then up twice, and an
    // absolute path.
    for (const std::string& name :
         {std::string("..\\outside.txt"), std::string("sub/../../outside.txt"), Path("absolute.txt")})
    {
        file = nullptr;
        EXPECT_FALSE(SFileCreateFile(archive, name.c_str(), 1, 0, &file)) << name;
        EXPECT_EQ(file, nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(Path("outside.txt")));
    EXPECT_FALSE(std::filesystem::exists(Path("absolute.txt")));
    SFileCloseArchive(archive);
}

// The same boundary has to hold for reading, views, enumerators and creation, so each name in the
// table is put through all that apply to it.
TEST_F(CreateFileTest, FolderArchiveResolvesEveryNameInsideItsFolder)
{
    // tree/ holds a file, a sub-folder, a link out of the tree and a link
    // that stays inside it; outside.txt lies beside the tree.
    namespace fs = std::filesystem;
    const std::string tree = Path("tree");
    fs::create_directories(tree + "/sub");
    for (const auto& [path, text] : {std::pair<std::string, const char*>{tree + "/inside.txt", "in"},
                                     {tree + "/sub/deep.txt", "deep"},
                                     {Path("outside.txt"), "out"}})
        std::ofstream(path) << text;
    // Leads to the directory that contains the tree, so "out\outside.txt" names an existing file.
    // A refusal therefore cannot be explained by a missing target.
    fs::create_directory_symlink(m_dir.Path(), tree + "/out");
    fs::create_directory_symlink(tree + "/sub", tree + "/in");
    fs::create_symlink(Path("outside.txt"), tree + "/outfile.txt");
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(tree.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive));

    struct Case
    {
        const char* name;
        // The expected answer for each operation: whether the name resolves to a place inside the
        // tree.
        bool inside;
        /// A file created in the same place (none where the create itself
        /// would go through a link).
        const char* created;
    };
    // "in\deep.txt" shows that a link is acceptable when its target stays inside. The spellings in
    // capitals show that finding names without regard to case does not skip the check on links.
    const Case cases[] = {
        {"inside.txt", true, "new.txt"},
        {"SUB\\Deep.txt", true, "SUB\\new.txt"},
        {"in\\deep.txt", true, nullptr},
        {"..\\outside.txt", false, "..\\new.txt"},
        {"sub/../../outside.txt", false, "sub/../../new.txt"},
        {"out\\outside.txt", false, "out\\new.txt"},
        {"OUT\\outside.txt", false, "OUT\\new.txt"},
        // Writing to the link would write the file it leads to.
        {"outfile.txt", false, "outfile.txt"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        bool ok = false;
        ReadAll(archive, c.name, &ok);
        EXPECT_EQ(ok, c.inside) << "read";
        HSARCHIVE view = nullptr;
        const std::string folder = fs::path(c.name).parent_path().string();
        if (!folder.empty())
        {
            const bool opened = SFileOpenArchiveView(archive, folder.c_str(), 0, &view);
            EXPECT_EQ(opened, c.inside) << "view of " << folder;
            if (opened)
                SFileCloseArchive(view);
        }
        Enumerator* enumerator = nullptr;
        // The folder test comes first, so no enumerator is requested for a name without a folder
        // and the pointer stays null.
        const bool enumerated = !folder.empty() && SFileOpenArchiveEnumerator(archive, folder.c_str(),
                                                                              SFILE_ENUM_FILES, &enumerator);
        if (enumerator != nullptr)
            SFileCloseArchiveEnumerator(enumerator);
        if (!folder.empty())
        {
            EXPECT_EQ(enumerated, c.inside) << "enumerator of " << folder;
        }
        if (c.created != nullptr)
        {
            HSFILERecord* file = nullptr;
            const bool made = SFileCreateFile(archive, c.created, 1, 0, &file);
            // The handle is closed before the result is checked, so a file created against
            // expectations does not stay open.
            if (file != nullptr)
                SFileCloseFile(file);
            EXPECT_EQ(made, c.inside) << "create " << c.created;
        }
    }
    // The parent through a view: refused, so nothing can be made there.
    HSARCHIVE parent = nullptr;
    EXPECT_FALSE(SFileOpenArchiveView(archive, "..", 0, &parent));
    EXPECT_EQ(parent, nullptr);
    EXPECT_FALSE(fs::exists(Path("new.txt")));
    // The file still holds the three bytes of "out". The attempt to create "outfile.txt" announced
    // one byte, so a create that followed the link would have changed it.
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(Path("outside.txt")).size(), 3u);
    SFileCloseArchive(archive);
}

// The archive is created and closed first, so that the missing permission is the reason for the
// refusal and not a missing file.
TEST_F(CreateFileTest, ArchiveOpenedWithoutWritePermissionTakesNoFiles)
{
    const std::string path = Path("readonly.kva");
    HSARCHIVE archive = CreateArchive(path);
    ASSERT_TRUE(SFileCloseArchive(archive));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    HSFILERecord* file = nullptr;
    EXPECT_FALSE(SFileCreateFile(archive, "x", 1, 0, &file));
    EXPECT_EQ(file, nullptr);
    SFileCloseArchive(archive);
}

// A rewrite in place may use no more room than the file already has, because "after" follows
// behind the others. Content that does not fit must be refused without damage to what is stored.
TEST_F(CreateFileTest, InPlaceRewriteFitsOrChangesNothing)
{
    const std::string path = Path("inplace.kva");
    HSARCHIVE archive = CreateArchive(path);
    const Bytes noise = Mixed(4 * 4096, 2); // one part in three is noise
    ASSERT_TRUE(AddFile(archive, "packed", noise, KVA_COMPRESSED_SCOMP));
    ASSERT_TRUE(AddFile(archive, "plain", Mixed(3000, 3), 0));
    ASSERT_TRUE(AddFile(archive, "after", Mixed(100, 4), 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    archive = OpenForWriting(path);
    ASSERT_TRUE(SFileSetChecksumFlags(archive, 0));

    // Hands over the new content in a single write. False can mean that the open or the write was
    // refused; the reads at the end of the test show what is stored.
    auto rewrite = [&](const char* name, const Bytes& data)
    {
        HSFILERecord* file = nullptr;
        if (SFileOpenFileEx(archive, name, SFILE_OPEN_IN_PLACE, &file) == 0)
            return false;
        const bool ok = SFileWriteFile(file, data.data(), static_cast<uint32>(data.size()));
        SFileCloseFile(file);
        return ok;
    };
    // Smaller content fits; random bytes of the full size do not.
    const Bytes text(4 * 4096, 'a');
    EXPECT_TRUE(rewrite("packed", text));
    Bytes random(4 * 4096);
    // A fixed seed keeps the bytes the same from run to run. Random bytes do not compress, so they
    // need more room than the packed file occupies.
    std::mt19937 generator(7);
    for (auto& b : random)
        b = static_cast<Quorvane::uint8>(generator());
    EXPECT_FALSE(rewrite("packed", random));
    EXPECT_TRUE(rewrite("plain", Mixed(2000, 9)));
    // One byte above the original 3,000, after a rewrite to 2,000 has succeeded. Those 2,000 bytes
    // must still be there at the end.
    EXPECT_FALSE(rewrite("plain", Mixed(3001, 9)));
    // A stored file opened for writing is overwritten where it lies, within its size.
    HSFILERecord* file = nullptr;
    ASSERT_NE(SFileOpenFileEx(archive, "after", SFILE_OPEN_WRITE, &file), 0);
    // The refused write must not move the position: the ten bytes of the next write are expected
    // at the start of the file, and the remaining 90 keep their old content.
    EXPECT_FALSE(SFileWriteFile(file, Bytes(101, 'Z').data(), 101));
    EXPECT_TRUE(SFileWriteFile(file, Bytes(10, 'Z').data(), 10));
    EXPECT_TRUE(SFileFlushFile(file));
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCloseArchive(archive));

    HSARCHIVE reopened = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened));
    bool ok = false;
    EXPECT_TRUE(ReadAll(reopened, "packed", &ok) == text);
    EXPECT_TRUE(ReadAll(reopened, "plain", &ok) == Mixed(2000, 9));
    Bytes after = Mixed(100, 4);
    std::fill(after.begin(), after.begin() + 10, 'Z');
    EXPECT_TRUE(ReadAll(reopened, "after", &ok) == after);
    EXPECT_TRUE(SFileCheckArchiveTables(reopened));
    SFileCloseArchive(reopened);
}

TEST_F(CreateFileTest, CheckTablesFindsOverlappingBlocks)
{
    HSARCHIVE archive = CreateArchive(Path("overlap.kva"));
    ASSERT_TRUE(AddFile(archive, "a", Mixed(1000, 1), 0));
    ASSERT_TRUE(AddFile(archive, "b", Mixed(1000, 2), 0));
    EXPECT_TRUE(SFileCheckArchiveTables(archive));
    System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(archive, false);
    // Moves the start of "b" ten bytes back, into the end of "a". The offset is restored before
    // the close, so no damaged table gets written.
    record->m_blockTable[1].offset -= 10;
    EXPECT_FALSE(SFileCheckArchiveTables(archive));
    record->m_blockTable[1].offset += 10;
    SFileCloseArchive(archive);
}
// Plays a creation that fails after its table entries were made. Undoing it has to clear the hash
// slot, the block entry and the count in the header together.
TEST_F(CreateFileTest, EntryOfAFileThatDidNotOpenIsTakenOutAgain)
{
    HSARCHIVE archive = CreateArchive(Path("undo.kva"));
    ASSERT_TRUE(AddFile(archive, "kept", Bytes{1, 2, 3}, 0));
    System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(archive, false);
    const size_t blocks = record->m_blockTable.size();
    // The steps of SFileCreateFile up to the open of the new file's stack.
    System_SFile::BLOCKENTRY entry;
    entry.offset = -1;
    entry.fileSize = 10;
    entry.flags = k_blockExists;
    uint32 slot = 0;
    // The new block takes the index just past the existing ones, and the call returns the slot it
    // chose. Both numbers are needed to take the entry out again.
    ASSERT_TRUE(System_SFile::SetupHashEntry(record, "ghost", entry, static_cast<uint32>(blocks), &slot));
    ASSERT_GE(System_SFile::SearchHashTable(record, "ghost", false), 0);
    System_SFile::RemoveNewEntry(record, slot, static_cast<uint32>(blocks));
    EXPECT_LT(System_SFile::SearchHashTable(record, "ghost", false), 0);
    EXPECT_EQ(record->m_blockTable.size(), blocks);
    // The header keeps its own count beside the table, and the two must agree after the removal.
    EXPECT_EQ(record->m_header.blockTableCount, blocks);
    // The name can be used again without the replace flag, so no trace of the first attempt is
    // left to be found.
    EXPECT_TRUE(AddFile(archive, "ghost", Bytes{4}, 0));
    EXPECT_TRUE(SFileCheckArchiveTables(archive));
    SFileCloseArchive(archive);
}
} // namespace
