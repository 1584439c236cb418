// Opening archives: by path (and below the base path), inside an open file,
// as a view, as a folder; user data; the base path; loading tables at open;
// closing and abandoning.
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Support/FaultLayer.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;

// Gives each test a temporary folder of its own with a fresh container, main.kva, holding three
// files. The specification it was built from stays in m_spec, so tests compare what they read with
// m_spec.files by index: 0 is Data\one.txt (3000 bytes, compressed), 1 is Data\Sub\two.txt (700
// bytes) and 2 is top.txt (50 bytes). Reordering the push_back calls in SetUp breaks those
// comparisons.
class OpenArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ArchiveSpec spec;
        spec.files.push_back(MakeFile("Data\\one.txt", PatternBytes(3000, 1), KVA_COMPRESSED_SCOMP));
        spec.files.push_back(MakeFile("Data\\Sub\\two.txt", PatternBytes(700, 2)));
        spec.files.push_back(MakeFile("top.txt", PatternBytes(50, 3)));
        m_spec = spec;
        m_path = m_dir.Write("main.kva", Build(spec).bytes);
        // Tests look at the top record of the error stack, and the error code of a failed open can
        // depend on it, so nothing recorded earlier may remain.
        Quorvane::File::SetLastErrorStack(nullptr);
    }

    // The base path outlives the archive calls that use it. The empty path puts the process
    // directory back, so that a test that set another one does not change how the next test finds
    // relative names.
    void TearDown() override { SFileSetBasePath(""); }

    // Gives an empty string both when the stack has no record and when the top record has no text,
    // so a comparison with "" cannot tell the two apart.
    static const char* TopErrorText()
    {
        const Quorvane::Debug::ErrorStackRecord* top = Quorvane::File::GetLastErrorStack();
        return top != nullptr && top->m_text != nullptr ? top->m_text : "";
    }

    /// The whole content of an archive's file (in the archive only).
    static Bytes ReadWhole(HSARCHIVE archive, const char* name)
    {
        // Failures come back as one-byte contents, '-' for a name that does not open and '!' for a
        // failed read, so that a comparison with the expected bytes fails visibly and tests can
        // also expect '-' for a missing name.
        HSFILERecord* file = nullptr;
        if (!System_SFile::OpenSpecialFile(archive, name, 0, &file))
            return Bytes{'-'};
        // OpenSpecialFile hands over a record that the caller must delete; the holder does so on
        // each of the return paths below.
        std::unique_ptr<HSFILERecord> holder(file);
        const int64 size = System_Kavra::GetFileSize(*file);
        Bytes data(static_cast<size_t>(size));
        uint32 got = 0;
        // An empty file skips the read and gives an empty result, which differs from both failure
        // marks.
        if (size > 0 && !System_Kavra::ReadFile(*file, data.data(), 0, static_cast<uint32>(size), &got))
            return Bytes{'!'};
        return data;
    }

    TempDir m_dir;
    // What the container was built from, and thus the expected content of its files; some tests
    // also build further containers from it.
    ArchiveSpec m_spec;
    std::string m_path;
};

TEST_F(OpenArchiveTest, MissingPathsAreNotFound)
{
    // Starts as a non-null value so that the check for nullptr below proves that a failed open
    // clears the caller's handle.
    HSARCHIVE archive = reinterpret_cast<HSARCHIVE>(1);
    const std::string missing = m_dir.File("missing.kva");
    EXPECT_FALSE(SFileOpenArchive(missing.c_str(), 0, 0, &archive));
    EXPECT_EQ(archive, nullptr);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(std::string(TopErrorText()), "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - " + missing);

    // A null name and an empty name trip two different assertions, whose expression texts are
    // looked up below. Both calls must still return false after the assertion is caught.
    AssertCatcher asserts;
    EXPECT_FALSE(SFileOpenArchive(static_cast<const char*>(nullptr), 0, 0, &archive));
    EXPECT_FALSE(SFileOpenArchive("", 0, 0, &archive));
    EXPECT_TRUE(asserts.Saw("archivename != NULL"));
    EXPECT_TRUE(asserts.Saw("*archivename != 0"));
}

TEST_F(OpenArchiveTest, UnreadableContainerIsCode5WithoutText)
{
    const std::string path = m_dir.Write("locked.kva", Build(m_spec).bytes);
    std::filesystem::permissions(path, std::filesystem::perms::none);
    // Root reads every file, so the open runs as nobody, who may pass through
    // the folder but not read the file in it.
    ::chmod(m_dir.Path().c_str(), 0711);
    // The child hands its outcome back as a plain number, so the order matters: the message of the
    // last check explains 1 and 2 by their position here, and k_refused must stay 0.
    enum Outcome
    {
        k_refused,
        k_opened,
        k_otherCode,
        k_folderUnreachable
    };
    const int outcome = QuorvaneTest::InChild(
        [&]
        {
            // Without this check, a parent folder closed to nobody would look like a failed open
            // of the container itself. The test is skipped in that case, since it could prove
            // nothing.
            if (::access(m_dir.Path().c_str(), X_OK) != 0)
                return k_folderUnreachable;
            HSARCHIVE archive = nullptr;
            if (SFileOpenArchive(path.c_str(), 0, 0, &archive))
                return k_opened;
            // The error code is read inside the child, where the open failed, and only the verdict
            // is returned to the parent.
            return SFileGetLastError() == SFILE_ERROR_CANNOT_OPEN ? k_refused : k_otherCode;
        },
        true);
    if (outcome == k_folderUnreachable)
        GTEST_SKIP() << "nobody cannot pass through the temporary folder's parents";
    EXPECT_EQ(outcome, k_refused) << "1: opened, 2: another error code, 99: could not become nobody";
}

// Whether a container that exists but does not open is code 5 (no text) or
// code 2 (with text) depends on the POSIX layer's open failure (category 1,
// code 4) being on the thread's error stack.
TEST_F(OpenArchiveTest, FailedContainerOpenIsCode5OnlyAfterAnOpenFailure)
{
    QuorvaneTest::FaultLayer faults;
    for (bool openFailureRecorded : {true, false})
    {
        // Cleared in each pass, because the record added in the first pass would otherwise still
        // be there in the second and lead to code 5 again.
        Quorvane::File::SetLastErrorStack(nullptr);
        if (openFailureRecorded)
            Quorvane::File::AddToLastErrorStack(Quorvane::File::Error::k_cannotOpen, "open failed", 1);
        // The open fails in both passes, though the container is there. The record added above is
        // the one difference between them, so it alone accounts for the two error codes.
        faults.FailNth(QuorvaneTest::FaultLayer::k_open, 1);
        HSARCHIVE archive = nullptr;
        EXPECT_FALSE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
        if (openFailureRecorded)
        {
            // With the record present the failed open adds nothing on top of it, so the text put
            // there by the test is still the top one.
            EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_CANNOT_OPEN);
            EXPECT_STREQ(TopErrorText(), "open failed") << "no text of its own";
        }
        else
        {
            EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(std::string(TopErrorText()),
                      "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - " + m_path);
        }
    }
    // With the fault removed the same path opens, which shows that the failures above came from
    // the injected fault and not from the container.
    faults.Heal();
    HSARCHIVE archive = nullptr;
    EXPECT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(OpenArchiveTest, RelativePathsAreTriedBelowTheBasePath)
{
    ASSERT_TRUE(SFileSetBasePath(m_dir.Path().c_str()));
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive("main.kva", 2, 0, &archive));
    char name[1024];
    ASSERT_TRUE(SFileGetArchiveName(archive, name, sizeof name));
    // Compared as paths and not as strings, so that a doubled separator where the base path and
    // the name were joined makes no difference.
    EXPECT_EQ(std::filesystem::path(name), std::filesystem::path(m_path));
    EXPECT_EQ(ReadWhole(archive, "top.txt"), m_spec.files[2].data);
    EXPECT_TRUE(SFileCloseArchive(archive));

    // A relative name that is not found below the base path either ends with the same code as a
    // missing full path.
    EXPECT_FALSE(SFileOpenArchive("elsewhere.kva", 2, 0, &archive));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
}

TEST_F(OpenArchiveTest, BasePathLimitsAndSeparators)
{
    char base[300];
    ASSERT_TRUE(SFileSetBasePath(""));
    ASSERT_TRUE(SFileGetBasePath(base, sizeof base));
    // Kept for the end of the test, where setting the empty path again must lead back to the same
    // directory.
    const std::string processDirectory = base;
    EXPECT_FALSE(processDirectory.empty());

    // The limit is 258 characters: the slash and 257 letters. The separator added to it makes 259,
    // and the terminating null 260, which fits the 300-byte buffer. One letter more, 259
    // characters, is refused.
    const std::string longest = "/" + std::string(257, 'b');
    EXPECT_TRUE(SFileSetBasePath(longest.c_str()));
    ASSERT_TRUE(SFileGetBasePath(base, sizeof base));
    EXPECT_EQ(std::string(base), longest + "/");
    const std::string tooLong = longest + "c";
    EXPECT_FALSE(SFileSetBasePath(tooLong.c_str()));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_BAD_PATHNAME);
    EXPECT_STREQ(TopErrorText(), "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
    ASSERT_TRUE(SFileGetBasePath(base, sizeof base));
    EXPECT_EQ(std::string(base), longest + "/") << "a refused path changes nothing";

    // The trailing separator is of the path's own kind.
    EXPECT_TRUE(SFileSetBasePath("C:\\Games/Data"));
    // The path holds both kinds of separator. The one added is a backslash, like the first in the
    // path, although the last one in it is a slash.
    ASSERT_TRUE(SFileGetBasePath(base, sizeof base));
    EXPECT_STREQ(base, "C:\\Games/Data\\");
    EXPECT_TRUE(SFileSetBasePath("/already/"));
    // A buffer of 5 takes four characters and the terminating null. The call still succeeds, so a
    // short buffer cuts the path without reporting an error.
    ASSERT_TRUE(SFileGetBasePath(base, 5));
    EXPECT_STREQ(base, "/alr");

    EXPECT_TRUE(SFileSetBasePath(""));
    ASSERT_TRUE(SFileGetBasePath(base, sizeof base));
    EXPECT_EQ(std::string(base), processDirectory);
}

TEST_F(OpenArchiveTest, FoldersOpenAsFolderArchives)
{
    const std::string folder = m_dir.Path() + "/folder";
    std::filesystem::create_directories(folder + "/Sub");
    // In a folder archive the user data is a plain file of this name at the top of the folder; its
    // four bytes are the size checked below.
    m_dir.Write("folder/(user data)", Bytes{'u', 's', 'e', 'r'});
    m_dir.Write("folder/Sub/inner.txt", Bytes{'i', 'n'});
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(folder.c_str(), 9, SFILE_ARCHIVE_LOAD_TABLES, &archive));
    // Starts as the opposite of the expected answer, so a call that returned true without writing
    // the result would be noticed.
    bool isKva = true;
    EXPECT_TRUE(SFileIsArchiveKVA(archive, &isKva));
    EXPECT_FALSE(isKva);
    int priority = 0;
    EXPECT_TRUE(SFileGetArchivePriority(archive, &priority));
    EXPECT_EQ(priority, 9);
    {
        // The block releases the record pointer before the archive is used further and closed. The
        // direct path ends in a backslash although the folder was given with slashes and no
        // separator at its end.
        System_SFile::ArchivePtr record(archive);
        EXPECT_EQ(record->m_directPath.back(), '\\');
        EXPECT_EQ(record->m_flags, SFILE_ARCHIVE_LOAD_TABLES);
    }

    HSFILERecord* userData = nullptr;
    ASSERT_TRUE(SFileOpenArchiveUserData(archive, &userData));
    ASSERT_NE(userData, nullptr);
    EXPECT_EQ(System_Kavra::GetFileSize(*userData), 4);
    // The record belongs to the caller once it is opened, so it is deleted here, before the
    // archive is closed.
    delete userData;
    // Archive names use backslashes, yet the file lies below a folder made with slashes, so the
    // lookup has to convert the separators.
    EXPECT_EQ(ReadWhole(archive, "Sub\\inner.txt"), (Bytes{'i', 'n'}));

    // A view of a folder archive is the sub-folder opened as a folder archive.
    HSARCHIVE sub = nullptr;
    ASSERT_TRUE(SFileOpenArchiveView(archive, "Sub", 1, &sub));
    bool isView = true;
    EXPECT_TRUE(SFileIsArchiveView(sub, &isView));
    EXPECT_FALSE(isView);
    EXPECT_EQ(ReadWhole(sub, "inner.txt"), (Bytes{'i', 'n'}));
    EXPECT_TRUE(SFileCloseArchive(sub));
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(OpenArchiveTest, ViewsLookNamesUpBelowTheirPrefixAndNeverNest)
{
    HSARCHIVE parent = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &parent));
    HSARCHIVE view = nullptr;
    // The view puts its prefix before each name: one.txt is looked up as Data\one.txt, while
    // top.txt becomes Data\top.txt, which does not exist.
    ASSERT_TRUE(SFileOpenArchiveView(parent, "Data", 4, &view));
    bool flag = false;
    EXPECT_TRUE(SFileIsArchiveView(view, &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(SFileIsArchiveKVA(view, &flag));
    EXPECT_TRUE(flag) << "a view shares its parent's container";
    EXPECT_EQ(ReadWhole(view, "one.txt"), m_spec.files[0].data);
    EXPECT_EQ(ReadWhole(view, "top.txt"), Bytes{'-'}) << "names outside the prefix are not in the view";

    HSARCHIVE inner = nullptr;
    ASSERT_TRUE(SFileOpenArchiveView(view, "Sub/", 4, &inner));
    {
        System_SFile::ArchivePtr record(inner);
        EXPECT_EQ(record->m_viewParent, parent) << "a view of a view is a view of the parent";
        EXPECT_EQ(record->m_directPath, "Data\\Sub\\");
    }
    EXPECT_EQ(ReadWhole(inner, "two.txt"), m_spec.files[1].data);

    // Closing the parent first leaves it open until its views are closed.
    EXPECT_TRUE(SFileCloseArchive(parent));
    // GetArchivePtr gives null once an archive is gone, so it serves here to watch how long the
    // parent lives. Both views count on the parent directly: closing the first leaves it open for
    // the inner one, and the last close frees it.
    EXPECT_NE(System_SFile::GetArchivePtr(parent, false), nullptr);
    EXPECT_EQ(ReadWhole(view, "one.txt"), m_spec.files[0].data);
    EXPECT_TRUE(SFileCloseArchive(view));
    EXPECT_NE(System_SFile::GetArchivePtr(parent, false), nullptr);
    EXPECT_TRUE(SFileCloseArchive(inner));
    EXPECT_EQ(System_SFile::GetArchivePtr(parent, false), nullptr);
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), nullptr);

    AssertCatcher asserts;
    // The parent handle is stale by now and must be refused as invalid. The empty subpath is then
    // caught by its own assertion, even with that same stale handle.
    EXPECT_FALSE(SFileOpenArchiveView(parent, "Data", 0, &view));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SFileOpenArchiveView(parent, "", 0, &view));
    EXPECT_TRUE(asserts.Saw("subpath[0] != '\\0'"));
}

TEST_F(OpenArchiveTest, ArchivesOpenInsideAnOpenFile)
{
    // The same archive twice in one container: at 0 and behind filler at 8192.
    Bytes twice = Build(m_spec).bytes;
    // Padding with zeros puts the second archive at exactly 8192. This needs the first one to be
    // smaller than that, since resize would otherwise cut its end off; its files hold 3750 bytes
    // before compression.
    twice.resize(8192, 0);
    ArchiveSpec second = m_spec;
    // A different size and pattern for top.txt lets the reads below tell which of the two archives
    // was opened.
    second.files[2].data = PatternBytes(60, 4);
    const Bytes tail = Build(second).bytes;
    twice.insert(twice.end(), tail.begin(), tail.end());
    const std::string path = m_dir.Write("twice.kva", twice);

    HSARCHIVE outer = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &outer));
    HSFILERecord* container = nullptr;
    ASSERT_TRUE(SFileGetArchiveFileHandle(outer, &container));
    HSARCHIVE last = nullptr;
    // The caller supplies the name, since an archive opened from a file handle has no path of its
    // own. The flag selects the header at 8192; the outer open without it took the one at 0.
    ASSERT_TRUE(SFileOpenArchive(*container, "last one", 3, SFILE_ARCHIVE_LAST_HEADER, &last));
    // Deleted right after the open, while the new archive is still in use, so the archive must not
    // depend on the caller's record.
    delete container;
    char name[32];
    EXPECT_TRUE(SFileGetArchiveName(last, name, sizeof name));
    EXPECT_STREQ(name, "last one");
    int64 start = 0;
    EXPECT_TRUE(SFileGetArchiveStartingLocation(last, &start));
    EXPECT_EQ(start, 8192);
    EXPECT_EQ(ReadWhole(last, "top.txt"), second.files[2].data);
    EXPECT_EQ(ReadWhole(outer, "top.txt"), m_spec.files[2].data);
    EXPECT_TRUE(SFileCloseArchive(outer));
    EXPECT_EQ(ReadWhole(last, "top.txt"), second.files[2].data) << "each holds its own container reference";
    EXPECT_TRUE(SFileCloseArchive(last));

    // An empty container handle is no archive.
    HSARCHIVE none = nullptr;
    // A default-constructed record refers to no file, and the open must report that no archive was
    // found and not fail in some other way.
    EXPECT_FALSE(SFileOpenArchive(HSFILERecord(), "empty", 0, 0, &none));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE);
}

TEST_F(OpenArchiveTest, UserDataIsMissingWithoutARecord)
{
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    // Non-null at first, so that the next check shows the failed call clearing it.
    HSFILERecord* file = reinterpret_cast<HSFILERecord*>(1);
    EXPECT_FALSE(SFileOpenArchiveUserData(archive, &file));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(TopErrorText(), "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(OpenArchiveTest, TablesLoadAtOpenOnlyWhenAsked)
{
    for (uint32 flags : {0u, SFILE_ARCHIVE_LOAD_TABLES})
    {
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, flags, &archive));
        {
            System_SFile::ArchivePtr record(archive);
            // The flag is the one thing that differs between the passes. The values after it are
            // expected in both, so the open has to settle sector size, checksum flags and
            // compression list without loading the tables.
            EXPECT_EQ(record->m_tablesInitialized.load(), flags != 0);
            EXPECT_EQ(record->m_sectorSize, 4096u);
            EXPECT_EQ(record->m_checksumFlags, KVA_ATTRIB_CRC);
            ASSERT_EQ(record->m_compression.size(), 1u);
            EXPECT_EQ(record->m_compression[0].m_mask, k_compressZlib);
        }
        EXPECT_TRUE(SFileCloseArchive(archive));
    }
}

TEST_F(OpenArchiveTest, AbandonedArchivesCloseWithoutTheirCloseProcedure)
{
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    // Static so that the lambdas below can count in it without capturing anything.
    static int calls = 0;
    {
        // Changing the record needs the locked pointer; the block ends its life before the archive
        // is torn down by the call that follows.
        System_SFile::ArchivePtrLocked record(archive);
        record->m_closeProc = [](System_SFile::ARCHIVEREC*)
        {
            ++calls;
            return true;
        };
    }
    SFileAbandonOpenArchive(archive);
    // Still zero: abandoning frees the archive, as the lookup below shows, but does not run the
    // procedure.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(System_SFile::GetArchivePtr(archive, false), nullptr);

    // A failing close procedure makes the close fail; the archive is freed all the same.
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    {
        System_SFile::ArchivePtrLocked record(archive);
        record->m_closeProc = [](System_SFile::ARCHIVEREC*)
        {
            ++calls;
            return false;
        };
    }
    EXPECT_FALSE(SFileCloseArchive(archive));
    // The count went from 0 to 1, so an ordinary close runs the procedure once, and its false
    // result becomes the result of the close.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(System_SFile::GetArchivePtr(archive, false), nullptr);
}
} // namespace
