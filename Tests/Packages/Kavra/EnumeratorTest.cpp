// Enumerators: archive names in name and storage order, with and without
// folders and recursion, relative to a base path (also one that differs in
// case from the names), delete markers, incomplete listfiles, small buffers,
// views, a folder on disk opened as an archive, and enumerators that live
// through changes of their archive.
#include "Packages/Kavra/WriteTestSupport.h"
#include "Quorvane/Kavra.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;

// Short names keep the case tables readable. Recursion alone asks for nothing: a request also
// needs files or folders.
constexpr uint32 R = SFILE_ENUM_RECURSIVE;
constexpr uint32 F = SFILE_ENUM_FILES;
constexpr uint32 D = SFILE_ENUM_FOLDERS;

/// One result: "<code> <name>" for names, "<code>" for the end.
using Results = std::vector<std::string>;

// Runs one enumeration from open to close and returns what came out, with the end code as the last
// entry. An archive holding only e.txt gives "2 e.txt" and "0" for a file request. A refused open
// gives the single entry "open failed", so tables can expect a refusal like any other result.
Results Enumerate(HSARCHIVE archive, const char* path, uint32 flags, uint32 size = 1024)
{
    Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(archive, path, flags, &enumerator))
        return {"open failed"};
    Results results;
    // One character more than the size passed on. The '#' in that last place must survive, which
    // shows that the call keeps to the size it was given.
    std::vector<char> buffer(size + 1, '#');
    // The limit turns an enumeration that never ends into a failed comparison instead of a hang,
    // because the list then lacks its end code.
    for (int guard = 0; guard < 1000; ++guard)
    {
        const int code = SFileEnumerateArchive(enumerator, buffer.data(), size);
        if (code == k_enumFile || code == k_enumFolder || code == k_enumDeletedFile)
        {
            results.push_back(std::to_string(code) + " " + buffer.data());
            continue;
        }
        results.push_back(std::to_string(code));
        // Calls once more after the end, for whichever code ended it: 0, 1 or 6 in these tests.
        EXPECT_EQ(SFileEnumerateArchive(enumerator, buffer.data(), size), code) << "the end stays the end";
        break;
    }
    EXPECT_EQ(buffer[size], '#') << "nothing written beyond the buffer";
    EXPECT_TRUE(SFileCloseArchiveEnumerator(enumerator));
    return results;
}

// Gives each test a temporary folder and a list of open archives. Handles put in m_archives are
// closed after the test, so a test must not close those itself.
class EnumeratorTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so the archives are closed while m_dir
        // still exists.
        for (HSARCHIVE archive : m_archives)
            SFileCloseArchive(archive);
    }

    // The number of archives opened so far goes into the file name, a0.kva, a1.kva and so on, so
    // one test can hold several archives without overwriting a file.
    HSARCHIVE Open(const ArchiveSpec& spec)
    {
        const std::string path =
            m_dir.Write("a" + std::to_string(m_archives.size()) + ".kva", Build(spec).bytes);
        HSARCHIVE archive = nullptr;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
        m_archives.push_back(archive);
        return archive;
    }

    // Each file's content is its own name. The order of the names matters to the tests of storage
    // order.
    HSARCHIVE Open(const std::vector<std::string>& names)
    {
        ArchiveSpec spec;
        for (const std::string& name : names)
            spec.files.push_back(MakeFile(name, Bytes(name.begin(), name.end())));
        return Open(spec);
    }

    TempDir m_dir;
    std::vector<HSARCHIVE> m_archives;
};

TEST_F(EnumeratorTest, NameOrderWithFoldersAndBasePaths)
{
    // The last name sorts before two of the others, so name order cannot pass by merely repeating
    // the order in which the files were given.
    HSARCHIVE archive = Open({"a\\b\\c.txt", "a\\d.txt", "e.txt", "a\\b\\x\\y.txt"});
    struct Case
    {
        const char* path;
        uint32 flags;
        Results expected;
    };
    // A folder comes just before the first name below it. Without recursion deeper names shrink to
    // their first folder, so a\b\c.txt under base "a" gives only "3 b". Results are relative to
    // the base, which may be null, use either slash or end in one. A base that is missing or names
    // a file still opens and ends at once with 0.
    const std::vector<Case> cases = {
        {"",
         R | F | D,
         {"3 a", "3 a\\b", "2 a\\b\\c.txt", "3 a\\b\\x", "2 a\\b\\x\\y.txt", "2 a\\d.txt", "2 e.txt", "0"}},
        {nullptr, F | D, {"3 a", "2 e.txt", "0"}},
        {"", F, {"2 e.txt", "0"}},
        {"", R | F, {"2 a\\b\\c.txt", "2 a\\b\\x\\y.txt", "2 a\\d.txt", "2 e.txt", "0"}},
        {"", R | D, {"3 a", "3 a\\b", "3 a\\b\\x", "0"}},
        {"a", F | D, {"3 b", "2 d.txt", "0"}},
        {"a/", R | F, {"2 b\\c.txt", "2 b\\x\\y.txt", "2 d.txt", "0"}},
        {"a\\b", R | F | D, {"2 c.txt", "3 x", "2 x\\y.txt", "0"}},
        // A base that differs in case from the names.
        {"A", F | D, {"3 b", "2 d.txt", "0"}},
        {"A/B", R | F | D, {"2 c.txt", "3 x", "2 x\\y.txt", "0"}},
        {"A\\B\\X", D, {"0"}},
        {"missing", R | F | D, {"0"}},
        {"e.txt", R | F | D, {"0"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Enumerate(archive, c.path, c.flags), c.expected)
            << (c.path ? c.path : "(null)") << " " << c.flags;
}

TEST_F(EnumeratorTest, FolderNamesComeOncePerFolderIgnoringCase)
{
    // Two spellings of one folder: it is one folder, returned once, in the
    // spelling of the first name; the base in a third spelling is never returned.
    HSARCHIVE archive = Open({"Data\\Sub\\one", "DATA\\sub\\two", "data\\three"});
    // Names are sorted by byte value, capitals first: DATA\sub\two, Data\Sub\one, data\three. The
    // first of them therefore supplies the spelling of both folders, although folders are compared
    // without regard to case.
    EXPECT_EQ(Enumerate(archive, "", R | D), (Results{"3 DATA", "3 DATA\\sub", "0"}));
    // Folders take the first spelling, but files keep their own, so Sub\one appears below the
    // folder returned as sub. It follows sub\two because 'S' and 's' are not what decides: DATA
    // sorts before Data.
    EXPECT_EQ(Enumerate(archive, "dAtA", R | F | D),
              (Results{"3 sub", "2 sub\\two", "2 Sub\\one", "2 three", "0"}));
}

TEST_F(EnumeratorTest, StorageOrderFollowsTheBlockIndex)
{
    HSARCHIVE archive = Open({"z.txt", "m\\x.txt", "a.txt"});
    EXPECT_EQ(Enumerate(archive, "", R | F), (Results{"2 a.txt", "2 m\\x.txt", "2 z.txt", "0"}));
    // The files were added as z, m\x and a, and that is the order expected here, the reverse of
    // name order.
    EXPECT_EQ(Enumerate(archive, "", R | F | SFILE_ENUM_BLOCK_ORDER),
              (Results{"2 z.txt", "2 m\\x.txt", "2 a.txt", "0"}));
    // In storage order a folder takes the place of the first file inside it, so m comes between
    // z.txt and a.txt.
    EXPECT_EQ(Enumerate(archive, "", F | D | SFILE_ENUM_BLOCK_ORDER),
              (Results{"2 z.txt", "3 m", "2 a.txt", "0"}));
    EXPECT_EQ(Enumerate(archive, "M", F | SFILE_ENUM_BLOCK_ORDER), (Results{"2 x.txt", "0"}));
}

TEST_F(EnumeratorTest, DeleteMarkersAndIncompleteListfiles)
{
    ArchiveSpec spec;
    // One ordinary file, one delete marker without data, and one file that line by line looks
    // ordinary but is kept out of the listfile below.
    spec.files = {MakeFile("a\\b\\c.txt", Bytes{1}), MakeFile("a\\d.txt", {}, k_blockDeleteMarker),
                  MakeFile("hidden", Bytes{2})};
    spec.files[2].unlisted = true;
    HSARCHIVE archive = Open(spec);
    // Holds back what is written to stderr during these enumerations; the text is dropped at the
    // end of the test without being checked.
    testing::internal::CaptureStderr();
    // The unlisted file cannot be returned by name, but it changes the end code from 0 to 1. The
    // delete marker is skipped without a trace unless deleted files are asked for.
    EXPECT_EQ(Enumerate(archive, "", R | F), (Results{"2 a\\b\\c.txt", "1"}));
    EXPECT_EQ(Enumerate(archive, "", R | F | SFILE_ENUM_DELETED),
              (Results{"2 a\\b\\c.txt", "4 a\\d.txt", "1"}));
    // Deleted files alone are not a request for files or folders.
    EXPECT_EQ(Enumerate(archive, "", R | SFILE_ENUM_DELETED), (Results{"open failed"}));
    EXPECT_EQ(Enumerate(archive, "", R | F | SFILE_ENUM_DELETED | SFILE_ENUM_BLOCK_ORDER),
              (Results{"2 a\\b\\c.txt", "4 a\\d.txt", "1"}));

    ArchiveSpec bare;
    bare.files = {MakeFile("x", Bytes{1})};
    bare.listfile = false;
    // Without a listfile not even x is returned, and the enumeration ends at once with the
    // incomplete code.
    EXPECT_EQ(Enumerate(Open(bare), "", R | F | D), (Results{"1"}));
    testing::internal::GetCapturedStderr();
}

TEST_F(EnumeratorTest, SmallBuffersEndTheEnumeration)
{
    HSARCHIVE archive = Open({"abc\\defg.txt"});
    struct Case
    {
        uint32 flags;
        uint32 size;
        Results expected;
    };
    // The size must include the terminating null. The name abc\defg.txt has 12 characters, so 12
    // fails with 6 and 13 is enough; the folder abc needs 4 in the same way. With files and
    // folders at size 4 the folder still comes, then the file ends the enumeration.
    const std::vector<Case> cases = {
        {R | F, 12, {"6"}},         {R | F, 13, {"2 abc\\defg.txt", "0"}}, {R | D, 3, {"6"}},
        {R | D, 4, {"3 abc", "0"}}, {R | F | D, 4, {"3 abc", "6"}},        {R | F, 1, {"6"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Enumerate(archive, "", c.flags, c.size), c.expected) << c.flags << " size " << c.size;
    // Relative names count, not full ones.
    EXPECT_EQ(Enumerate(archive, "abc", F, 9), (Results{"2 defg.txt", "0"}));
}

TEST_F(EnumeratorTest, RefusedRequestsAndViews)
{
    HSARCHIVE archive = Open({"sub\\dir\\f.txt", "sub\\g.txt", "top.txt"});
    // Starts as a non-null value that is never dereferenced, so the null check below shows that a
    // refused open overwrites the output.
    Enumerator* enumerator = reinterpret_cast<Enumerator*>(1);
    EXPECT_FALSE(SFileOpenArchiveEnumerator(archive, "", R | SFILE_ENUM_BLOCK_ORDER, &enumerator));
    EXPECT_EQ(enumerator, nullptr);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETER);

    HSARCHIVE view = nullptr;
    // The view is rooted at the sub folder, found despite the different case. Names and base paths
    // then count from there, so top.txt is out of reach and "dir" means sub\dir.
    ASSERT_TRUE(SFileOpenArchiveView(archive, "Sub", 2, &view));
    // Listed with the archive so that TearDown closes the view as well.
    m_archives.push_back(view);
    EXPECT_EQ(Enumerate(view, "", F | D), (Results{"3 dir", "2 g.txt", "0"}));
    EXPECT_EQ(Enumerate(view, "dir", F), (Results{"2 f.txt", "0"}));
}

TEST_F(EnumeratorTest, AFolderOnDisk)
{
    const std::string root = m_dir.Path() + "/tree";
    std::filesystem::create_directories(root + "/sub/deep");
    // A folder without files. An archive could not show one, as its folders come from file names,
    // but a folder on disk does list it.
    std::filesystem::create_directories(root + "/empty");
    m_dir.Write("tree/x.txt", Bytes{1});
    m_dir.Write("tree/b.txt", Bytes{1});
    m_dir.Write("tree/sub/y.txt", Bytes{2});
    m_dir.Write("tree/sub/deep/z.txt", Bytes{3});
    HSARCHIVE folder = nullptr;
    ASSERT_TRUE(SFileOpenArchive(root.c_str(), 0, 0, &folder));
    m_archives.push_back(folder);
    struct Case
    {
        const char* path;
        uint32 flags;
        uint32 size;
        Results expected;
    };
    // Each folder gives its files in name order first, then its subfolders, each followed by its
    // own content; x.txt thus precedes empty. At size 5 b.txt already fails, as it needs 6. At
    // size 6 the four top entries fit and sub\y.txt, which needs 10, ends it. Unlike in an archive
    // file, a base that is missing or names a file makes the open fail.
    const std::vector<Case> cases = {
        {"",
         R | F | D,
         1024,
         {"2 b.txt", "2 x.txt", "3 empty", "3 sub", "2 sub\\y.txt", "3 sub\\deep", "2 sub\\deep\\z.txt",
          "0"}},
        {"", F | D, 1024, {"2 b.txt", "2 x.txt", "3 empty", "3 sub", "0"}},
        {"", F, 1024, {"2 b.txt", "2 x.txt", "0"}},
        {"", R | F, 1024, {"2 b.txt", "2 x.txt", "2 sub\\y.txt", "2 sub\\deep\\z.txt", "0"}},
        {"sub", R | F | D, 1024, {"2 y.txt", "3 deep", "2 deep\\z.txt", "0"}},
        {"sub/deep/", F, 1024, {"2 z.txt", "0"}},
        {"", R | F, 5, {"6"}},
        {"", R | F | D, 6, {"2 b.txt", "2 x.txt", "3 empty", "3 sub", "6"}},
        {"missing", R | F | D, 1024, {"open failed"}},
        {"x.txt", R | F | D, 1024, {"open failed"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Enumerate(folder, c.path, c.flags, c.size), c.expected) << c.path << " " << c.flags;
}
TEST_F(EnumeratorTest, EnumeratorsLiveThroughChangesOfTheirArchive)
{
    // Steps: "next" enumerates one name; "+name" creates a file (the first
    // create of a writable archive also takes the special files out of its
    // name map); "-name" deletes one. Every name that existed when the
    // enumerator was opened and still exists comes once; a name created
    // past the cursor of the name-order enumerator comes too, one created
    // before it does not.
    struct Case
    {
        uint32 flags;
        std::vector<std::string> steps;
        Results expected;
    };
    // In the third case the cursor is past a\b.txt when 0.txt is created, and 0.txt sorts before
    // it, so it is not returned. In the last case zz.txt, created during a storage-order
    // enumeration, does not come either.
    const std::vector<Case> cases = {
        {R | F | D, {"+zz.txt"}, {"3 a", "2 a\\b.txt", "2 a\\c.txt", "2 d.txt", "2 f.txt", "2 zz.txt", "0"}},
        // The folder comes without moving the cursor off a\b.txt, which then goes.
        {R | F | D, {"next", "-a\\b.txt"}, {"3 a", "2 a\\c.txt", "2 d.txt", "2 f.txt", "0"}},
        {R | F, {"next", "-a\\c.txt", "-d.txt", "+0.txt"}, {"2 a\\b.txt", "2 f.txt", "0"}},
        {R | F | SFILE_ENUM_BLOCK_ORDER,
         {"next", "-d.txt", "+zz.txt"},
         {"2 a\\b.txt", "2 a\\c.txt", "2 f.txt", "0"}},
    };
    // Each case builds its own archive, because the steps change the file.
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        ArchiveSpec spec;
        // The names are given in sorted order, so name order and storage order start out the same
        // and differences come from the steps.
        for (const char* name : {"a\\b.txt", "a\\c.txt", "d.txt", "f.txt"})
            spec.files.push_back(MakeFile(name, Bytes(name, name + std::strlen(name))));
        const std::string path = m_dir.Write("changing" + std::to_string(i) + ".kva", Build(spec).bytes);
        // This archive stays out of m_archives, since the loop closes it itself.
        HSARCHIVE archive = KavraWriteTest::OpenForWriting(path);
        ASSERT_NE(archive, nullptr);
        Enumerator* enumerator = nullptr;
        ASSERT_TRUE(SFileOpenArchiveEnumerator(archive, "", c.flags, &enumerator));
        Results results;
        char buffer[256];
        for (const std::string& step : c.steps)
        {
            // Records the code and name without looking for the end, so a case must not use "next"
            // after the last name.
            if (step == "next")
                results.push_back(std::to_string(SFileEnumerateArchive(enumerator, buffer, sizeof buffer)) +
                                  " " + buffer);
            else if (step[0] == '+')
                EXPECT_TRUE(KavraWriteTest::AddFile(archive, step.substr(1), Bytes{7}, 0)) << step;
            else
                EXPECT_EQ(SFileDeleteFile(archive, step.substr(1).c_str(), 0), k_deletedFromArchive) << step;
        }
        // Starts with the file code so that the first call is made, then drains the rest until a
        // code that is neither file nor folder. That code is added without a name.
        for (int code = k_enumFile; code == k_enumFile || code == k_enumFolder;)
        {
            code = SFileEnumerateArchive(enumerator, buffer, sizeof buffer);
            results.push_back(code == k_enumFile || code == k_enumFolder ? std::to_string(code) + " " + buffer
                                                                         : std::to_string(code));
        }
        EXPECT_EQ(results, c.expected);
        // The enumerator is closed before the archive it reads from.
        EXPECT_TRUE(SFileCloseArchiveEnumerator(enumerator));
        EXPECT_TRUE(SFileCloseArchive(archive));
    }
}
} // namespace
