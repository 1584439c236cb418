// Names that differ only in case, and both separators: the exact spelling is
// used first; a missing one is found ignoring case; new names are made as
// given; of two names that differ only in case the exact one wins.

#include "Quorvane/File.h"
#include "System/File/FilePriv.h"
#include "System/File/FileTestSupport.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace File = Quorvane::File;
namespace Mode = File::Mode;
using FileTest::ListFolder;
using FileTest::ReadFile;
using FileTest::TempDir;
using FileTest::WriteFile;

class CaseFallbackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(File::CreateDirectory((m_dir / "Data/Sub").c_str(), true));
        ASSERT_TRUE(WriteFile(m_dir / "Data/Sub/File.txt", "content"));
    }

    std::string Read(const std::string& path)
    {
        File::StreamRecord* file = nullptr;
        if (!File::Open(path.c_str(), Mode::read | Mode::mustexist, file))
            return "<cannot open>";
        char buffer[64] = {};
        int count = sizeof(buffer) - 1;
        File::Read(file, buffer, 0, &count);
        File::Close(file);
        return std::string(buffer, static_cast<std::size_t>(count));
    }

    TempDir m_dir;
};

TEST_F(CaseFallbackTest, AnySpellingFindsTheFile)
{
    const char* spellings[] = {
        "Data/Sub/File.txt",   "data/sub/file.txt",  "DATA/SUB/FILE.TXT",
        "Data\\Sub\\File.txt", "dAtA\\sUb/fIlE.TxT",
    };
    for (const char* spelling : spellings)
    {
        SCOPED_TRACE(spelling);
        const std::string path = m_dir / spelling;
        EXPECT_EQ(File::Exists(path.c_str()), File::k_kindFile);
        EXPECT_EQ(Read(path), "content");
        File::FileInfo info;
        EXPECT_TRUE(File::GetFileInfo(path.c_str(), &info));
        EXPECT_EQ(info.size, 7);
    }
    EXPECT_EQ(File::Exists((m_dir / "DATA\\sub").c_str()), File::k_kindDirectory);
    EXPECT_EQ(File::Exists((m_dir / "data/sub/file.txt.bak").c_str()), File::k_kindNone);
    EXPECT_EQ(File::Exists((m_dir / "data/other/file.txt").c_str()), File::k_kindNone);
}

TEST_F(CaseFallbackTest, OpenedRecordCarriesTheSpellingOnDisk)
{
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open((m_dir / "DATA\\SUB\\FILE.TXT").c_str(), Mode::read | Mode::mustexist, file));
    EXPECT_EQ(std::string(file->path), m_dir / "Data/Sub/File.txt");
    // Reopen uses that spelling and finds the file again.
    ASSERT_TRUE(File::Reopen(file));
    EXPECT_EQ(std::string(file->path), m_dir / "Data/Sub/File.txt");
    EXPECT_TRUE(File::Close(file));
}

TEST_F(CaseFallbackTest, NewNamesAreCreatedAsGivenInsideTheFolderOnDisk)
{
    ASSERT_TRUE(File::Create((m_dir / "DATA/sub/NewFile.Bin").c_str(), Mode::write | Mode::create));
    ASSERT_TRUE(File::CreateDirectory((m_dir / "data\\SUB\\New Folder").c_str(), false));
    ASSERT_TRUE(File::CreateDirectory((m_dir / "data/Deep/er/still").c_str(), true));
    EXPECT_EQ(ListFolder(m_dir.Path()), std::vector<std::string>{"Data"});
    EXPECT_EQ(ListFolder(m_dir / "Data"), (std::vector<std::string>{"Deep", "Sub"}));
    EXPECT_EQ(ListFolder(m_dir / "Data/Sub"),
              (std::vector<std::string>{"File.txt", "New Folder", "NewFile.Bin"}));
    EXPECT_TRUE(FileTest::PathExists(m_dir / "Data/Deep/er/still"));
}

TEST_F(CaseFallbackTest, CreatingAnExistingNameInAnotherCaseUsesTheExistingFile)
{
    // Emptying open: the existing file is emptied, no second name appears.
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open((m_dir / "data/sub/FILE.TXT").c_str(), 0x0402, file));
    EXPECT_TRUE(File::Write(file, "new", 3));
    EXPECT_TRUE(File::Close(file));
    EXPECT_EQ(ListFolder(m_dir / "Data/Sub"), std::vector<std::string>{"File.txt"});
    EXPECT_EQ(ReadFile(m_dir / "Data/Sub/File.txt"), "new");

    // Exclusive creation fails as it would where names ignore case.
    EXPECT_FALSE(File::Create((m_dir / "data/sub/file.txt").c_str(), 0x0C02));
    EXPECT_EQ(File::GetLastError(), File::Error::k_cannotOpen);
    // So does a folder over the file's name, and a move onto it.
    EXPECT_FALSE(File::CreateDirectory((m_dir / "DATA/SUB/FILE.TXT").c_str(), false));
    ASSERT_TRUE(WriteFile(m_dir / "other", "o"));
    EXPECT_FALSE(File::Move((m_dir / "other").c_str(), (m_dir / "data/sub/file.TXT").c_str()));
    EXPECT_EQ(ReadFile(m_dir / "Data/Sub/File.txt"), "new");
}

TEST_F(CaseFallbackTest, TheExactSpellingWinsOverOtherCases)
{
    ASSERT_TRUE(WriteFile(m_dir / "Data/Sub/file.txt", "lower"));
    ASSERT_TRUE(WriteFile(m_dir / "Data/Sub/FILE.txt", "upper"));
    EXPECT_EQ(Read(m_dir / "Data/Sub/File.txt"), "content");
    EXPECT_EQ(Read(m_dir / "Data/Sub/file.txt"), "lower");
    EXPECT_EQ(Read(m_dir / "Data/Sub/FILE.txt"), "upper");
    // No exact match: always the byte-wise smallest name ("FILE.txt").
    EXPECT_EQ(Read(m_dir / "data/sub/File.TXT"), "upper");
    EXPECT_EQ(Read(m_dir / "data/sub/file.TXT"), "upper");
}

TEST_F(CaseFallbackTest, ChangingOperationsFindTheirTargetInAnyCase)
{
    ASSERT_TRUE(WriteFile(m_dir / "Data/Sub/Second.dat", "2"));
    EXPECT_TRUE(File::Move((m_dir / "data/SUB/second.DAT").c_str(), (m_dir / "DATA/sub/Third.dat").c_str()));
    EXPECT_EQ(ReadFile(m_dir / "Data/Sub/Third.dat"), "2");

    EXPECT_TRUE(
        File::Copy((m_dir / "data/sub/third.dat").c_str(), (m_dir / "data/SUB/THIRD.DAT").c_str(), true));
    EXPECT_EQ(ListFolder(m_dir / "Data/Sub"), (std::vector<std::string>{"File.txt", "Third.dat"}));

    EXPECT_TRUE(
        File::SetAttributes((m_dir / "data/sub/third.dat").c_str(), File::k_attrFile | File::k_attrReadOnly));
    EXPECT_TRUE(File::Delete((m_dir / "DATA/SUB/THIRD.DAT").c_str()));
    EXPECT_FALSE(FileTest::PathExists(m_dir / "Data/Sub/Third.dat"));

    ASSERT_TRUE(File::CreateDirectory((m_dir / "Data/Empty").c_str(), false));
    EXPECT_TRUE(File::RemoveDirectory((m_dir / "data/EMPTY").c_str()));
    EXPECT_FALSE(FileTest::PathExists(m_dir / "Data/Empty"));
}

TEST_F(CaseFallbackTest, WalkOfAFolderInAnotherCaseListsTheFolderOnDisk)
{
    struct Seen
    {
        std::string folder;
        std::vector<std::string> names;
    } seen;
    EXPECT_TRUE(File::ProcessDirFast((m_dir / "DATA/SUB/").c_str(), &seen,
                                     [](const File::ProcessDirParms& entry)
                                     {
                                         auto* s = static_cast<Seen*>(entry.param);
                                         s->folder = entry.folder;
                                         s->names.emplace_back(entry.name);
                                         return true;
                                     },
                                     true));
    EXPECT_EQ(seen.folder, m_dir / "Data/Sub/");
    EXPECT_EQ(seen.names, std::vector<std::string>{"File.txt"});
}

TEST(CaseResolve, ResolvesEachMissingComponent)
{
    TempDir dir;
    ASSERT_TRUE(File::CreateDirectory((dir / "Alpha/Beta").c_str(), true));
    ASSERT_TRUE(WriteFile(dir / "Alpha/Beta/Gamma", "g"));
    const struct
    {
        std::string path;
        bool allowMissingLast;
        bool resolves;
        std::string expected;
        bool lastExists;
    } cases[] = {
        {dir / "alpha/beta/gamma", false, true, dir / "Alpha/Beta/Gamma", true},
        {dir / "ALPHA//BETA/", false, true, dir / "Alpha/Beta/", true},
        {dir / "alpha/Beta/../beta/GAMMA", false, true, dir / "Alpha/Beta/../Beta/Gamma", true},
        {dir / "alpha/beta/delta", false, false, "", false},
        {dir / "alpha/beta/delta", true, true, dir / "Alpha/Beta/delta", false},
        {dir / "alpha/zeta/delta", true, false, "", false},
        {dir / "alpha/beta/gamma/x", true, false, "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        std::string out;
        bool exists = !c.lastExists;
        EXPECT_EQ(System_File::Posix::ResolveCase(c.path.c_str(), out, c.allowMissingLast, &exists),
                  c.resolves);
        if (c.resolves)
        {
            EXPECT_EQ(out, c.expected);
            EXPECT_EQ(exists, c.lastExists);
        }
    }
}
// The listing kept for a folder never answers for an older state of it:
// each change made by another process is seen by the very next look-up.
TEST(CaseResolve, ChangesByAnotherProcessAreSeenAtOnce)
{
    TempDir dir;
    const std::string data = dir / "Data";
    ASSERT_TRUE(File::CreateDirectory(data.c_str(), true));
    ASSERT_TRUE(WriteFile(data + "/File.txt", "f"));
    const struct
    {
        const char* change; // a shell command run in the folder, or "" for none
        const char* lookUp;
        const char* found; // the spelling on disk; "" when missing
    } steps[] = {
        {"", "file.txt", "File.txt"},
        {"", "new.dat", ""},
        {"touch New.DAT", "new.dat", "New.DAT"},
        // A spelling that sorts before the one found so far now wins.
        {"touch FILE.TXT", "file.txt", "FILE.TXT"},
        {"rm FILE.TXT", "file.txt", "File.txt"},
        {"mv File.txt Moved.txt", "file.txt", ""},
        {"", "moved.TXT", "Moved.txt"},
        // A rename inside the folder: the old spelling goes, the new one comes.
        {"mv Moved.txt MOVED.TXT", "moved.txt", "MOVED.TXT"},
        {"mkdir Sub", "SUB", "Sub"},
        {"rmdir Sub", "sub", ""},
        {"mv MOVED.TXT Moved.txt", "MOVED.txt", "Moved.txt"},
        // The folder itself replaced by a new one of the same path.
        {"cd .. && rm -r Data && mkdir Data && touch Data/Other", "moved.txt", ""},
        {"", "OTHER", "Other"},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(std::string(step.change) + " / " + step.lookUp);
        if (*step.change != '\0')
        {
            ASSERT_TRUE(QuorvaneTest::RunShell("cd '" + data + "' && " + step.change, nullptr));
        }
        std::string out;
        bool exists = false;
        ASSERT_TRUE(System_File::Posix::ResolveCase((data + "/" + step.lookUp).c_str(), out, true, &exists));
        EXPECT_EQ(exists, *step.found != '\0');
        if (exists)
        {
            EXPECT_EQ(out, data + "/" + step.found);
        }
    }
}

// Where names looked up are mostly missing, the folder's kept listing is
// asked before the exact path is tried. The spelling on disk and the content
// of what the name opens after a few misses in its folder, or "" when it is
// missing.
std::string OpenAfterMisses(const std::string& folder, const std::string& name)
{
    for (int i = 0; i < 3; ++i)
    {
        const std::string missing = folder + "/Missing" + std::to_string(i);
        EXPECT_EQ(File::Exists(missing.c_str()), File::k_kindNone);
    }
    File::StreamRecord* file = nullptr;
    if (!File::Open((folder + "/" + name).c_str(), Mode::read | Mode::mustexist, file))
        return "";
    std::string found = file->path;
    char buffer[64] = {};
    int count = sizeof(buffer) - 1;
    File::Read(file, buffer, 0, &count);
    File::Close(file);
    return found + ":" + std::string(buffer, static_cast<std::size_t>(count));
}

// The listing asked first never answers for an older state either: a change
// to the folder, to the folder itself or to a folder above it is seen by the
// next look-up.
TEST(CaseResolve, AListingAskedFirstSeesEveryChangeAtOnce)
{
    TempDir dir;
    const std::string data = dir / "Top/Data";
    ASSERT_TRUE(File::CreateDirectory(data.c_str(), true));
    const struct
    {
        const char* change; // a shell command run in dir, or "" for none
        const char* lookUp;
        const char* found; // the path below dir and the content; "" when missing
    } steps[] = {
        {"", "Absent", ""},
        {"echo a > Top/Data/Absent", "Absent", "Top/Data/Absent:a\n"},
        {"rm Top/Data/Absent", "Absent", ""},
        {"echo b > Top/Data/ABSENT", "Absent", "Top/Data/ABSENT:b\n"},
        {"mv Top/Data/ABSENT Top/Data/Other", "absent", ""},
        // The folder replaced by a new one of the same path.
        {"rm -r Top/Data && mkdir Top/Data && echo c > Top/Data/Absent", "Absent", "Top/Data/Absent:c\n"},
        // A folder above renamed, and another put in its place.
        {"mv Top Old && mkdir -p Top/Data && echo d > Top/Data/Later", "Later", "Top/Data/Later:d\n"},
        {"", "Absent", ""},
        // The old folder brought back by a rename of a folder above.
        {"rm -r Top && mv Old Top", "Absent", "Top/Data/Absent:c\n"},
        {"", "Later", ""},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(std::string(step.change) + " / " + step.lookUp);
        if (*step.change != '\0')
        {
            ASSERT_TRUE(QuorvaneTest::RunShell("cd '" + dir.Path() + "' && " + step.change, nullptr));
        }
        EXPECT_EQ(OpenAfterMisses(data, step.lookUp), *step.found != '\0' ? dir / step.found : "");
    }
}

// A forked child shares the parent's event queue: its look-ups must not take
// the events that tell the parent of a change.
TEST(CaseResolve, AForkedChildLeavesTheParentsEventsAlone)
{
    TempDir dir;
    const std::string data = dir / "Data";
    ASSERT_TRUE(File::CreateDirectory(data.c_str(), true));
    std::string out;
    bool exists = true;
    ASSERT_TRUE(System_File::Posix::ResolveCase((data + "/new").c_str(), out, true, &exists));
    ASSERT_FALSE(exists);
    ASSERT_TRUE(WriteFile(data + "/New", "n"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        std::string childOut;
        bool childExists = false;
        const bool found =
            System_File::Posix::ResolveCase((data + "/other").c_str(), childOut, true, &childExists);
        ::_exit(found ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(System_File::Posix::ResolveCase((data + "/new").c_str(), out, true, &exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(out, data + "/New");
}

// More changes than the kernel queues between two look-ups: a change whose
// event was lost is still seen, because the lost events make every kept
// listing suspect; whether the look-up resolves a name in another case or
// asks the listing before trying the exact name.
TEST(CaseResolve, AnOverflowingEventQueueDropsEveryListing)
{
    int queued = 16384;
    if (FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r"))
    {
        if (std::fscanf(limit, "%d", &queued) != 1)
            queued = 16384;
        std::fclose(limit);
    }
    for (const bool exactAfterMisses : {false, true})
    {
        SCOPED_TRACE(exactAfterMisses ? "exact name after misses" : "name in another case");
        TempDir dir;
        const std::string quiet = dir / "Quiet";
        const std::string busy = dir / "Busy";
        ASSERT_TRUE(File::CreateDirectory(quiet.c_str(), true));
        ASSERT_TRUE(File::CreateDirectory(busy.c_str(), true));
        std::string out;
        bool exists = true;
        ASSERT_TRUE(System_File::Posix::ResolveCase((quiet + "/target").c_str(), out, true, &exists));
        EXPECT_FALSE(exists);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(File::Exists((quiet + "/Target").c_str()), File::k_kindNone);
        ASSERT_TRUE(System_File::Posix::ResolveCase((busy + "/x").c_str(), out, true, &exists));
        // The busy folder fills the queue; the quiet folder's one change comes
        // after it is full.
        for (int i = 0; i <= queued; ++i)
            ASSERT_TRUE(WriteFile(busy + "/f" + std::to_string(i), ""));
        ASSERT_TRUE(WriteFile(quiet + "/Target", "t"));
        if (exactAfterMisses)
        {
            EXPECT_EQ(File::Exists((quiet + "/Target").c_str()), File::k_kindFile);
            continue;
        }
        ASSERT_TRUE(System_File::Posix::ResolveCase((quiet + "/target").c_str(), out, true, &exists));
        EXPECT_TRUE(exists);
        EXPECT_EQ(out, quiet + "/Target");
    }
}
} // namespace
