// The listfile: the parser's line rules, the archive's name map from the
// plain and the bit-packed hash table, damaged and truncated listfiles, and
// the offsets of the special files.
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileListfile.h"
#include "Quorvane/Kavra.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;
using System_SFile::ARCHIVEREC;
using System_SFile::ListFileParser;

// Runs listfiles through two readers: ListFileParser, which splits the text into names, and
// AcquireListfile, which turns the names into a map to block indexes and tells whether that map is
// complete. Archives are built in memory by Build, in some tests damaged there, then written and
// opened by OpenBuilt, which keeps the handles for TearDown to close. NameMap does a whole
// acquire, copy and release, so its callers compare copies and leave no hold on the map. One test
// takes and returns its holds by hand instead, to follow the reference count. The last test asks
// for data offsets and needs no map.
Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

/// Every name the parser yields, special ones marked with a leading '*'.
std::vector<std::string> Parse(ListFileParser& parser)
{
    std::vector<std::string> names;
    while (!parser.EndOfFile())
        names.push_back((parser.IsSpecialFile() ? "*" : "") + std::string(parser.GetNextFile()));
    return names;
}

TEST(ListfileParserTest, LineEndsAndSpecialNames)
{
    struct Case
    {
        const char* label;
        std::string text;
        std::vector<std::string> names;
    };
    // A line end is one CR or LF, together with one LF directly after it if there is one. In
    // "a\n\n\nb\n" the first two LF therefore end "a" and the third ends an empty line, which
    // gives "a", "" and "b". "a\r\rb\r" gives the same, since a second CR starts a new line end.
    // Text after the last line end is dropped, so "only" yields no name of its own. In the binary
    // case the expected name passes through c_str() and is just "x", cut at the zero byte.
    const std::vector<Case> cases = {
        {"CR LF", "a\r\nb\r\n", {"a", "b", "*(listfile)", "*(attributes)"}},
        {"no end after last", "a\r\nb", {"a", "*(listfile)", "*(attributes)"}},
        {"LF LF counts once", "a\n\nb\n", {"a", "b", "*(listfile)", "*(attributes)"}},
        {"three LF give an empty name", "a\n\n\nb\n", {"a", "", "b", "*(listfile)", "*(attributes)"}},
        {"CR only", "a\rb\r", {"a", "b", "*(listfile)", "*(attributes)"}},
        {"CR CR", "a\r\rb\r", {"a", "", "b", "*(listfile)", "*(attributes)"}},
        {"empty", "", {"*(listfile)", "*(attributes)"}},
        {"no line end at all", "only", {"*(listfile)", "*(attributes)"}},
        {"binary bytes",
         std::string("x\0y\r\n\xff\r\n", 8),
         {std::string("x\0y", 3).c_str(), "\xff", "*(listfile)", "*(attributes)"}},
    };
    for (const Case& c : cases)
    {
        // Filled from iterators, so that a zero byte inside the text reaches the parser; a plain C
        // string would end there.
        ListFileParser parser(std::vector<char>(c.text.begin(), c.text.end()));
        EXPECT_EQ(Parse(parser), c.names) << c.label;
        EXPECT_TRUE(parser.EndOfFile()) << c.label << ": stays at the end";
        // Reset has to bring back the special names as well as the lines, so the second pass must
        // equal the first.
        parser.Reset();
        EXPECT_EQ(Parse(parser), c.names) << c.label << ": after Reset";
    }
}

class ListfileTest : public ::testing::Test
{
protected:
    // Runs before the members are destroyed, so the archives are closed while m_dir still exists.
    void TearDown() override
    {
        for (HSARCHIVE archive : m_archives)
            SFileCloseArchive(archive);
    }

    HSARCHIVE OpenBuilt(const Built& built, uint32 flags = 0)
    {
        // The number of archives opened so far makes the name: a0.kva, then a1.kva. A second
        // archive in the same test thus never overwrites the file of one that is still open.
        const std::string path = m_dir.Write("a" + std::to_string(m_archives.size()) + ".kva", built.bytes);
        HSARCHIVE archive = nullptr;
        // EXPECT and not ASSERT, because the fatal form can only be used in a function that
        // returns void.
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, flags, &archive));
        m_archives.push_back(archive);
        return archive;
    }

    /// An archive of the files whose "(listfile)" holds exactly text.
    static ArchiveSpec WithListfile(std::vector<FileSpec> files, const std::string& text, uint32 flags = 0)
    {
        ArchiveSpec spec;
        spec.files = std::move(files);
        // Keeps the builder from adding a listfile of its own, so the archive has just the one
        // made from text.
        spec.listfile = false;
        // Goes in last. The tests that damage the listfile rely on this: they find it as the last
        // block or the last data position.
        spec.files.push_back(MakeFile(k_listfileName, Text(text), flags));
        return spec;
    }

    /// Acquires the name map, copies it out with its valid flag, releases it.
    static std::map<std::string, uint32> NameMap(HSARCHIVE archive, bool* valid)
    {
        System_SFile::ArchivePtrLocked record(archive);
        EXPECT_TRUE(record);
        *valid = System_SFile::AcquireListfile(record.Get());
        // The copy must be made before the release, because the last release empties the map.
        std::map<std::string, uint32> copy(record->m_listfile.begin(), record->m_listfile.end());
        System_SFile::ReleaseListfile(record.Get());
        // Holds only if nobody else has acquired the map: with a second holder it would outlive
        // this release and both checks would fail.
        EXPECT_TRUE(record->m_listfile.empty());
        EXPECT_FALSE(record->m_listfileValid);
        return copy;
    }

    TempDir m_dir;
    std::vector<HSARCHIVE> m_archives;
};

TEST_F(ListfileTest, ParserReadsTheArchivesListfile)
{
    ArchiveSpec spec;
    spec.files = {MakeFile("one.txt", Text("1")), MakeFile("dir\\two.txt", Text("2"))};
    HSARCHIVE archive = OpenBuilt(Build(spec));
    ListFileParser parser(archive);
    // The names are expected in the order of the listfile's text, not of spec.files, where one.txt
    // comes first. The two special names follow although the text does not have to list them.
    EXPECT_EQ(Parse(parser),
              (std::vector<std::string>{"dir\\two.txt", "one.txt", "*(listfile)", "*(attributes)"}));

    ArchiveSpec bare;
    bare.files = {MakeFile("one.txt", Text("1"))};
    // An archive without a listfile is no error for the parser: the result is the same as for an
    // empty text.
    bare.listfile = false;
    ListFileParser none(OpenBuilt(Build(bare)));
    EXPECT_EQ(Parse(none), (std::vector<std::string>{"*(listfile)", "*(attributes)"}));
}

TEST_F(ListfileTest, NameMapFromThePlainHashTable)
{
    // Both separators, an empty line, a name given twice (in another case too)
    // and a name the archive does not hold.
    ArchiveSpec spec = WithListfile({MakeFile("b.txt", Text("b")), MakeFile("a\\x.txt", Text("x"))},
                                    "b.txt\n\na\\x.txt\rB.TXT\r\nghost.txt\r\n(listfile)\r\n");
    spec.attributes = KVA_ATTRIB_CRC;
    const Built built = Build(spec);
    HSARCHIVE archive = OpenBuilt(built);
    bool valid = false;
    testing::internal::CaptureStderr();
    const auto names = NameMap(archive, &valid);
    const std::string err = testing::internal::GetCapturedStderr();
    // A name that the archive does not hold is reported on stderr but does not make the map
    // invalid. What does is a file that no line names, as in the next test.
    EXPECT_TRUE(valid) << err;
    EXPECT_NE(err.find("Listfile references unknown file \"ghost.txt\"!"), std::string::npos) << err;
    // Keys keep the spelling of the listfile, so "B.TXT" and "b.txt" are two entries with the same
    // block index. The special names carry 0xFFFFFFFF in place of an index, and "(listfile)" has
    // one entry although the text names it too.
    const std::map<std::string, uint32> expected = {{"(attributes)", 0xFFFFFFFFu},
                                                    {"(listfile)", 0xFFFFFFFFu},
                                                    {"B.TXT", built.blockIndex[0]},
                                                    {"a\\x.txt", built.blockIndex[1]},
                                                    {"b.txt", built.blockIndex[0]}};
    EXPECT_EQ(names, expected);
}

TEST_F(ListfileTest, IncompleteListfileAndCounting)
{
    ArchiveSpec spec;
    spec.files = {MakeFile("listed.txt", Text("1")), MakeFile("hidden.txt", Text("2"))};
    // The file is in the archive, but the listfile does not name it.
    spec.files[1].unlisted = true;
    HSARCHIVE archive = OpenBuilt(Build(spec));

    System_SFile::ArchivePtrLocked record(archive);
    testing::internal::CaptureStderr();
    // False means incomplete, not failed: the map is filled with the names that were found, and
    // the caller has a hold that it must release.
    EXPECT_FALSE(System_SFile::AcquireListfile(record.Get()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("has an incomplete listfile!"), std::string::npos) << err;
    EXPECT_EQ(record->m_listfile.count("listed.txt"), 1u);

    // A second holder keeps the map; the last release empties it.
    EXPECT_FALSE(System_SFile::AcquireListfile(record.Get()));
    // Both acquires returned false and both still count, so the count goes from 2 to 1 here and to
    // 0 with the next release.
    System_SFile::ReleaseListfile(record.Get());
    EXPECT_EQ(record->m_listfile.count("listed.txt"), 1u);
    System_SFile::ReleaseListfile(record.Get());
    EXPECT_TRUE(record->m_listfile.empty());
    EXPECT_EQ(record->m_listfileRefcount, 0);

    // A release without a hold raises the assertion, which the catcher records. The count has to
    // stay at 0 and not drop to -1, or later acquires would start from a wrong number.
    AssertCatcher asserts;
    System_SFile::ReleaseListfile(record.Get());
    EXPECT_TRUE(asserts.Saw("m_listfileRefcount == 0"));
    EXPECT_EQ(record->m_listfileRefcount, 0);
}

TEST_F(ListfileTest, BitPackedNameMapMatchesThePlainOne)
{
    ArchiveSpec spec;
    for (int i = 0; i < 40; ++i)
        spec.files.push_back(MakeFile("f\\" + std::to_string(i) + ".bin", Text(std::to_string(i))));
    spec.attributes = KVA_ATTRIB_CRC;
    const Built built = Build(spec);
    bool plainValid = false;
    bool packedValid = false;
    auto plain = NameMap(OpenBuilt(built), &plainValid);
    // The same bytes are written again under a second name, so the two archives differ only in the
    // flag they are opened with.
    HSARCHIVE packed = OpenBuilt(built, SFILE_ARCHIVE_BITPACKED);
    {
        // The inner block ends this reference before NameMap takes its own.
        System_SFile::ArchivePtr record(packed);
        record->InitializeTables();
        // Checked first, so that an archive left with its plain table is reported as such and not
        // as a puzzling difference between the maps.
        ASSERT_NE(record->m_newHashTable, nullptr) << "the archive should have been converted";
    }
    auto fromPacked = NameMap(packed, &packedValid);
    EXPECT_TRUE(plainValid);
    EXPECT_TRUE(packedValid);
    // The bit-packed map leaves the special names out.
    plain.erase("(listfile)");
    plain.erase("(attributes)");
    EXPECT_EQ(plain, fromPacked);
    // Ties the result to the builder's own index, since two maps that were wrong in the same way
    // would still be equal.
    EXPECT_EQ(fromPacked.at("f\\7.bin"), built.blockIndex[7]);
}

TEST_F(ListfileTest, DamagedListfilesLeaveAUsableArchive)
{
    struct Case
    {
        const char* label;
        // Changes the listfile's block (the last block of the archive).
        void (*damage)(System_SFile::BLOCKENTRYFILE& block);
    };
    const std::vector<Case> cases = {
        {"file size claims 3 GiB", [](System_SFile::BLOCKENTRYFILE& b) { b.fileSize = 0xC0000000u; }},
        {"file size claims 4 GiB - 1", [](System_SFile::BLOCKENTRYFILE& b) { b.fileSize = 0xFFFFFFFFu; }},
        {"stored data cut short", [](System_SFile::BLOCKENTRYFILE& b) { b.storedSize /= 2; }},
        {"stored data beyond the container", [](System_SFile::BLOCKENTRYFILE& b) { b.offset = 0x7FFFFFF0u; }},
        {"sector table garbage", [](System_SFile::BLOCKENTRYFILE& b) { b.offset += 3; }},
    };
    // The 600 lines make 11,890 bytes, which is nearly three sectors of 4096 bytes, so the
    // listfile does not fit into one sector.
    std::string text;
    std::vector<FileSpec> files;
    for (int i = 0; i < 600; ++i)
    {
        const std::string name = "folder\\file" + std::to_string(i) + ".dat";
        files.push_back(MakeFile(name, Text(name)));
        text += name + "\r\n";
    }
    // Each kind of damage is tried on a listfile stored as it is and on a compressed one.
    for (uint32 flags : {uint32{0}, KVA_COMPRESSED_SCOMP})
    {
        for (const Case& c : cases)
        {
            // Built anew for each case, because the damage is written into the archive's bytes.
            Built built = Build(WithListfile(files, text, flags));
            auto blocks = ReadBlockTable(built);
            c.damage(blocks.back());
            WriteBlockTable(built, blocks);
            HSARCHIVE archive = OpenBuilt(built);
            AssertCatcher asserts;
            // Starts as true, so that the false expected below can only come from AcquireListfile.
            bool valid = true;
            testing::internal::CaptureStderr();
            const auto names = NameMap(archive, &valid);
            testing::internal::GetCapturedStderr();
            EXPECT_FALSE(valid) << c.label << " flags " << flags;
            // A whole map would have 601 entries, the 600 files and "(listfile)", so this asks
            // that at least one is lost.
            EXPECT_LT(names.size(), files.size() + 1) << c.label;
            EXPECT_TRUE(asserts.Take().empty()) << c.label;
            // The files themselves stay readable.
            HSFILERecord* file = nullptr;
            EXPECT_EQ(SFileOpenFileEx(archive, "folder\\file5.dat", 0, &file), k_openedFromArchive)
                << c.label;
            SFileCloseFile(file);
            testing::internal::CaptureStderr();
            ListFileParser parser(archive);
            testing::internal::GetCapturedStderr();
            size_t parsed = 0;
            while (!parser.EndOfFile())
                ++parsed;
            EXPECT_LE(parsed, files.size() + 2) << c.label;
        }
    }
}

TEST_F(ListfileTest, TruncatedListfileKeepsTheNamesBeforeTheCut)
{
    // A compressed listfile of two sectors whose second sector is damaged:
    // the names of the first sector are kept, the map is incomplete, and the
    // name cut by the sector end is not taken.
    std::string text;
    std::vector<FileSpec> files;
    // The names n1000 to n1999 have five characters each. With CR LF that is 7 bytes a line and
    // 7000 bytes in all, more than one sector of 4096 bytes and less than two.
    for (int i = 0; i < 1000; ++i)
    {
        const std::string name = "n" + std::to_string(1000 + i);
        files.push_back(MakeFile(name, Text("x")));
        text += name + "\r\n";
    }
    Built built = Build(WithListfile(files, text, KVA_COMPRESSED_SCOMP));
    const size_t listfile = built.dataPosition.size() - 1;
    // The second sector's stored bytes end the listfile's data: damage its last byte.
    built.bytes[built.dataPosition[listfile] + built.storedSize[listfile] - 1] ^= 0x5A;
    bool valid = true;
    testing::internal::CaptureStderr();
    auto names = NameMap(OpenBuilt(built), &valid);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(valid);
    EXPECT_NE(err.find("could not be read to the end"), std::string::npos) << err;
    // The map has this entry even though the listfile is damaged; without it only the names read
    // from the text are counted.
    names.erase(k_listfileName);
    // 4096 bytes hold 585 whole lines of 7 bytes.
    EXPECT_EQ(names.size(), 585u);
    EXPECT_EQ(names.count("n1000"), 1u);
    EXPECT_EQ(names.count("n1584"), 1u);
    // 585 lines fill 4095 bytes, so the last byte of the first sector is the "n" of n1585. That
    // piece has no line end and must not become a name.
    EXPECT_EQ(names.count("n1585"), 0u);
}

TEST_F(ListfileTest, OffsetsOfTheSpecialFiles)
{
    ArchiveSpec spec;
    spec.files = {MakeFile("a", Text("aaaa")), MakeFile("b", Text("bb"))};
    spec.attributes = KVA_ATTRIB_CRC;
    const Built built = Build(spec);
    HSARCHIVE archive = OpenBuilt(built);
    System_SFile::ArchivePtrLocked record(archive);
    EXPECT_EQ(System_SFile::GetOffset(record.Get(), "a"), static_cast<int64>(built.dataPosition[0]));
    // The file was added as "b": the lookup ignores case.
    EXPECT_EQ(System_SFile::GetOffset(record.Get(), "B"), static_cast<int64>(built.dataPosition[1]));
    // The value for a file that is not there. It is greater than any real offset, so a search for
    // the smallest offset passes over it.
    const int64 none = std::numeric_limits<int64>::max();
    EXPECT_EQ(System_SFile::GetOffset(record.Get(), "missing"), none);
    const int64 listfile = System_SFile::GetOffset(record.Get(), k_listfileName);
    const int64 attributes = System_SFile::GetOffset(record.Get(), k_attributesName);
    EXPECT_GT(listfile, static_cast<int64>(built.dataPosition[1]));
    EXPECT_GT(attributes, listfile);
    // The metadata starts at the first of the two special files, here the listfile, which lies
    // before the attributes.
    EXPECT_EQ(System_SFile::GetMetadataOffset(record.Get()), listfile);

    ArchiveSpec bare;
    bare.files = {MakeFile("a", Text("aaaa"))};
    bare.listfile = false;
    System_SFile::ArchivePtr plain(OpenBuilt(Build(bare)));
    EXPECT_EQ(System_SFile::GetMetadataOffset(plain.Get()), none);
}
} // namespace
