// Process services: bundle paths, the well-known folders under redirected
// XDG variables, temporary folders and files, running programs, sleeping.

#include "Quorvane/Process.h"
#include "System/Process/ProcessPriv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
namespace fs = std::filesystem;
using namespace Quorvane::Process;

// Uses lstat, so a link reports its own mode and not that of its target. The mask drops the file
// type: a regular file with st_mode 0100600 gives 0600.
mode_t ModeOf(const std::string& path)
{
    struct stat info;
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A scratch folder, and the environment variables that steer the folders,
// restored afterwards.
class ProcessFolderTest : public ::testing::Test
{
protected:
    // The old values are saved before anything can fail, because gtest still calls TearDown after
    // a fatal failure here and TearDown reads m_saved by index.
    void SetUp() override
    {
        for (const char* name : k_variables)
        {
            const char* value = std::getenv(name);
            // Copied into a string because a later setenv may invalidate the pointer from getenv.
            // An empty optional means the variable was unset, which differs from set but empty.
            m_saved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        // A writable array, since mkdtemp replaces the X's in place with the name it chose.
        char folder[] = "/tmp/quorvane-process-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_root = folder;
        fs::create_directories(m_root + "/home");
        fs::create_directories(m_root + "/tmp");
        // With HOME inside the scratch tree and the three XDG variables unset, the default
        // locations fall under m_root and the user's own folders stay untouched.
        setenv("HOME", (m_root + "/home").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_STATE_HOME");
        setenv("TMPDIR", (m_root + "/tmp").c_str(), 1);
    }

    void TearDown() override
    {
        // Entry i of m_saved belongs to name i of k_variables, so both must keep the same order
        // and length.
        for (size_t i = 0; i < std::size(k_variables); ++i)
        {
            if (m_saved[i])
                setenv(k_variables[i], m_saved[i]->c_str(), 1);
            else
                unsetenv(k_variables[i]);
        }
        // The overload with an error code reports a failed removal there instead of throwing, so
        // leftovers do not fail a test.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // A test that changes another variable must add it here, or the change leaks into the tests
    // that follow.
    static constexpr const char* k_variables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                  "XDG_STATE_HOME", "TMPDIR"};
    std::vector<std::optional<std::string>> m_saved;
    std::string m_root;
};

TEST_F(ProcessFolderTest, WellKnownFoldersFollowXdgAndHome)
{
    const std::string home = m_root + "/home";
    // A row sets both variables and names the path that must come out. The trailing slash of
    // "/xdg/config/" is dropped, three folder kinds share the data folder, and Desktop stays under
    // HOME even when both variables are set.
    const struct
    {
        Folder folder;
        const char* configHome; // null: unset
        const char* dataHome;
        std::string expected;
    } cases[] = {
        {Folder::Preferences, nullptr, nullptr, home + "/.config"},
        {Folder::Preferences, "/xdg/config/", nullptr, "/xdg/config"},
        // The XDG rules ignore relative values.
        {Folder::Preferences, "relative/config", nullptr, home + "/.config"},
        {Folder::ApplicationSupport, nullptr, nullptr, home + "/.local/share"},
        {Folder::SharedData, nullptr, "/xdg/data", "/xdg/data"},
        {Folder::UserLibrary, nullptr, "/xdg/data", "/xdg/data"},
        {Folder::Desktop, "/xdg/config", "/xdg/data", home + "/Desktop"},
        {Folder::State, nullptr, nullptr, home + "/.local/state"},
    };
    for (const auto& c : cases)
    {
        // Both variables are set or cleared for each row, so no value from the row before can
        // decide the result.
        if (c.configHome != nullptr)
            setenv("XDG_CONFIG_HOME", c.configHome, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        if (c.dataHome != nullptr)
            setenv("XDG_DATA_HOME", c.dataHome, 1);
        else
            unsetenv("XDG_DATA_HOME");
        // The filler text makes a call that returns true without writing fail the comparison
        // below. The fixture has made none of these folders; the path alone is compared.
        char buffer[1024] = "unchanged";
        ASSERT_TRUE(FindFolder(c.folder, false, buffer, sizeof(buffer))) << c.expected;
        EXPECT_EQ(std::string(buffer), c.expected);
    }
    char buffer[1024];
    ASSERT_TRUE(FindFolder(Folder::Applications, false, buffer, sizeof(buffer)));
    // Applications depends on the effective user: root gets the system-wide folder, others get one
    // in their home.
    EXPECT_EQ(std::string(buffer), geteuid() == 0 ? std::string("/opt") : home + "/Applications");
    // A path that does not fit is refused rather than cut.
    char small[8];
    EXPECT_FALSE(FindFolder(Folder::Preferences, false, small, sizeof(small)));
}

// Unlike the FindFolder checks, these calls must also create the folder, including missing
// parents: neither ".local" nor "elsewhere" exists beforehand.
TEST_F(ProcessFolderTest, SharedDataAndLibraryAreCreatedAndCheckTheirBuffer)
{
    const std::string data = m_root + "/home/.local/share";
    char buffer[1024];
    ASSERT_TRUE(GetSharedDataPath(buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer), data);
    EXPECT_TRUE(fs::is_directory(data));

    setenv("XDG_DATA_HOME", (m_root + "/elsewhere/data").c_str(), 1);
    // This call takes no size, so the caller must supply a large enough buffer; the test gives it
    // 1024 bytes.
    ASSERT_TRUE(GetUserSpecificLibraryPath(buffer));
    EXPECT_EQ(std::string(buffer), m_root + "/elsewhere/data");
    EXPECT_TRUE(fs::is_directory(buffer));

    // One byte below the 1024 used above. The expected path is far shorter, so the refusal rests
    // on the size of the buffer and not on the length of the text, and the first byte must stay as
    // it was.
    char tooSmall[1023];
    std::memset(tooSmall, 'x', sizeof(tooSmall));
    EXPECT_FALSE(GetSharedDataPath(tooSmall, sizeof(tooSmall)));
    EXPECT_EQ(tooSmall[0], 'x');
    EXPECT_FALSE(GetSharedDataPath(nullptr, 1024));
    EXPECT_FALSE(GetUserSpecificLibraryPath(nullptr));

    // A file where the folder should be cannot become a folder.
    setenv("XDG_DATA_HOME", (m_root + "/file/data").c_str(), 1);
    // "file" becomes a regular file, so creating "file/data" beneath it must fail, and the call
    // has to report that rather than return a path that does not exist.
    FILE* file = std::fopen((m_root + "/file").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_FALSE(GetSharedDataPath(buffer, sizeof(buffer)));
}

// Two calls in a row must agree, but the answer may not be kept for good: a changed TMPDIR and a
// deleted folder both have to be noticed by the next call.
TEST_F(ProcessFolderTest, TempPathIsPrivateStableAndFollowsTmpdir)
{
    char first[1024];
    char again[1024];
    ASSERT_TRUE(GetTempPath(first, sizeof(first)));
    ASSERT_TRUE(GetTempPath(again, sizeof(again)));
    EXPECT_STREQ(first, again);
    EXPECT_EQ(fs::path(first).parent_path().string(), m_root + "/tmp");
    // Owner access alone, so other users can neither list the folder nor place files in it.
    EXPECT_EQ(ModeOf(first), 0700u);

    fs::create_directories(m_root + "/tmp2");
    setenv("TMPDIR", (m_root + "/tmp2/").c_str(), 1);
    char moved[1024];
    ASSERT_TRUE(GetTempPath(moved, sizeof(moved)));
    EXPECT_EQ(fs::path(moved).parent_path().string(), m_root + "/tmp2");

    // A folder that was removed is made again.
    fs::remove_all(moved);
    ASSERT_TRUE(GetTempPath(again, sizeof(again)));
    EXPECT_TRUE(fs::is_directory(again));

    // The same 1024-byte minimum applies here as for the shared data folder.
    char small[1023];
    EXPECT_FALSE(GetTempPath(small, sizeof(small)));
}

// Names are a prefix, an underscore and eight uppercase hexadecimal digits, and the folders lie in
// "Quorvane" below the temporary path. A null prefix stands for "Temp".
TEST_F(ProcessFolderTest, CreateTempDirectoryMakesFreshPrivateFolders)
{
    char temp[1024];
    ASSERT_TRUE(GetTempPath(temp, sizeof(temp)));
    const std::string parent = std::string(temp) + "/Quorvane";

    // Even a process whose umask would open the folder to others gets 0700.
    const mode_t oldMask = umask(0);
    std::set<std::string> made;
    for (int i = 0; i < 16; ++i)
    {
        char buffer[1024];
        ASSERT_TRUE(CreateTempDirectory(i % 2 == 0 ? nullptr : "installer", buffer, sizeof(buffer)));
        const fs::path path(buffer);
        EXPECT_EQ(path.parent_path().string(), parent);
        const std::string name = path.filename().string();
        const std::string prefix = i % 2 == 0 ? "Temp_" : "installer_";
        // Fatal because the digit check below relies on it: a name that ends at the prefix would
        // pass find_first_not_of with nothing to look at. The lengths are 5 + 8 = 13 for "Temp_"
        // and 10 + 8 = 18 for "installer_".
        ASSERT_EQ(name.size(), prefix.size() + 8) << name;
        EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", prefix.size()), std::string::npos) << name;
        EXPECT_EQ(ModeOf(buffer), 0700u) << name;
        EXPECT_TRUE(fs::is_empty(path));
        // The second member of the insert result is false when the path was already in the set, so
        // a repeated name shows up at once.
        EXPECT_TRUE(made.insert(buffer).second) << "folder handed out twice: " << buffer;
    }
    umask(oldMask);

    // The path is cut to the buffer; a null buffer still makes a folder.
    char shortBuffer[6];
    // Six bytes hold five characters and the terminating null, here "/tmp/". A cut path still
    // counts as success, unlike in FindFolder, so a caller that needs the path must bring enough
    // room.
    ASSERT_TRUE(CreateTempDirectory("cut", shortBuffer, sizeof(shortBuffer)));
    EXPECT_EQ(std::string(shortBuffer), std::string(temp).substr(0, 5));
    // With a null buffer the new path is never told, so the entries of the parent are counted
    // before and after instead.
    const size_t before = std::distance(fs::directory_iterator(parent), fs::directory_iterator());
    EXPECT_TRUE(CreateTempDirectory("unseen", nullptr, 0));
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(parent), fs::directory_iterator())),
              before + 1);

    // A prefix names one folder, never a way out of the parent.
    char buffer[1024];
    // The backslash is refused too, although Linux allows it in a file name, and so is "..", which
    // holds no separator at all.
    EXPECT_FALSE(CreateTempDirectory("../escape", buffer, sizeof(buffer)));
    EXPECT_FALSE(CreateTempDirectory("a\\b", buffer, sizeof(buffer)));
    EXPECT_FALSE(CreateTempDirectory("..", buffer, sizeof(buffer)));
}

TEST_F(ProcessFolderTest, CreateTempDirectoryRefusesAPlantedLink)
{
    // Asked for first because the link has to sit exactly where CreateTempDirectory expects its
    // parent folder.
    char temp[1024];
    ASSERT_TRUE(GetTempPath(temp, sizeof(temp)));
    const std::string parent = std::string(temp) + "/Quorvane";
    fs::create_directories(m_root + "/attacker");
    // Anything already at that place must go, since creating the link throws when the name is
    // taken. Removing a missing path is no error.
    fs::remove_all(parent);
    fs::create_directory_symlink(m_root + "/attacker", parent);
    char buffer[1024];
    EXPECT_FALSE(CreateTempDirectory(nullptr, buffer, sizeof(buffer)));
    // Still empty, so the refusal came before anything was created through the link.
    EXPECT_TRUE(fs::is_empty(m_root + "/attacker"));
}

TEST_F(ProcessFolderTest, MakeTempFileCreatesANewFileWithOneSeparator)
{
    const std::string folder = m_root + "/files";
    fs::create_directories(folder);
    std::set<std::string> made;
    // One set for each of the eight places, collecting the characters seen there. If 16 names are
    // drawn evenly from 62 characters, a place that stays the same by chance is next to
    // impossible.
    std::vector<std::set<char>> lettersAt(8);
    for (int i = 0; i < 16; ++i)
    {
        // With and without a trailing separator: never two of them.
        const std::string given = i % 2 == 0 ? folder : folder + "/";
        char buffer[1024];
        ASSERT_TRUE(MakeTempFile(given.c_str(), "log.", buffer));
        const std::string path(buffer);
        // Folder, one separator, four characters of "log." and eight drawn ones. A doubled
        // separator would make the path one longer and fail here.
        ASSERT_EQ(path.size(), folder.size() + 1 + 4 + 8) << path;
        EXPECT_EQ(path.compare(0, folder.size() + 5, folder + "/log."), 0) << path;
        const std::string letters = path.substr(folder.size() + 5);
        EXPECT_EQ(letters.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos)
            << path;
        for (size_t k = 0; k < 8; ++k)
            lettersAt[k].insert(letters[k]);
        // The file must exist on return, empty and readable by its owner alone. Creating it
        // reserves the name, which a bare unused name would not do.
        EXPECT_TRUE(fs::is_regular_file(path));
        EXPECT_EQ(fs::file_size(path), 0u);
        EXPECT_EQ(ModeOf(path), 0600u);
        EXPECT_TRUE(made.insert(path).second);
    }
    // All eight places are replaced, not only the last six.
    for (size_t k = 0; k < 8; ++k)
        EXPECT_GT(lettersAt[k].size(), 1u) << "place " << k << " never changes";

    char buffer[1024];
    EXPECT_FALSE(MakeTempFile(nullptr, "x", buffer));
    EXPECT_FALSE(MakeTempFile(folder.c_str(), "x", nullptr));
    // A missing folder is an error; unlike the shared data calls, this one does not create it.
    EXPECT_FALSE(MakeTempFile((m_root + "/missing").c_str(), "x", buffer));
    // 1015 characters of folder and prefix leave no room for the eight X's.
    const std::string longFolder = "/" + std::string(1014, 'a');
    // With an empty prefix the separator and the eight characters bring 1015 to 1024, and the
    // terminating null would need byte 1025 of a 1024-byte buffer.
    EXPECT_FALSE(MakeTempFile(longFolder.c_str(), "", buffer));
}

TEST(ProcessBundleTest, ExecutablesMapToBundlesAndFolders)
{
    // One executable path goes through three rules. For a bundle, the first gives the bundle, the
    // second the folder around it with a trailing slash, the third the bundle again. Outside a
    // bundle the first two give the program's own folder, and the third the program itself.
    const struct
    {
        const char* exe;
        const char* processPath;      // GetProcessPath's rule
        const char* processDirectory; // GetProcessDirectory's rule
        const char* bundleLocation;   // IsProcessRunning's rule
    } cases[] = {
        {"/Games/Installer.app/Contents/MacOS/Installer", "/Games/Installer.app", "/Games/",
         "/Games/Installer.app"},
        {"/a/Name.APP/Contents/MacOS/prog", "/a/Name.APP", "/a/", "/a/Name.APP"},
        // A program outside a bundle keeps its logs in its own folder.
        {"/usr/bin/tool", "/usr/bin", "/usr/bin/", "/usr/bin/tool"},
        {"/tool", "/", "/", "/tool"},
        // Not bundles: no .app, a nameless .app, or the wrong inner folders.
        {"/a/Name/Contents/MacOS/prog", "/a/Name/Contents/MacOS", "/a/Name/Contents/MacOS/",
         "/a/Name/Contents/MacOS/prog"},
        {"/a/.app/Contents/MacOS/prog", "/a/.app/Contents/MacOS", "/a/.app/Contents/MacOS/",
         "/a/.app/Contents/MacOS/prog"},
        {"/a/Name.app/Contents/Resources/prog", "/a/Name.app/Contents/Resources",
         "/a/Name.app/Contents/Resources/", "/a/Name.app/Contents/Resources/prog"},
        {"/a/Name.app/MacOS/prog", "/a/Name.app/MacOS", "/a/Name.app/MacOS/", "/a/Name.app/MacOS/prog"},
    };
    for (const auto& c : cases)
    {
        char out[256];
        ASSERT_TRUE(System_Process::ProcessPathFromExecutable(c.exe, out, sizeof(out))) << c.exe;
        EXPECT_STREQ(out, c.processPath) << c.exe;
        ASSERT_TRUE(System_Process::ProcessDirectoryFromExecutable(c.exe, out, sizeof(out))) << c.exe;
        EXPECT_STREQ(out, c.processDirectory) << c.exe;
        ASSERT_TRUE(System_Process::BundleLocationFromExecutable(c.exe, out, sizeof(out))) << c.exe;
        EXPECT_STREQ(out, c.bundleLocation) << c.exe;
    }
    // Eight bytes hold seven characters, so "/Games/Installer.app" is cut to "/Games/" and the
    // call still returns true.
    char out[8];
    ASSERT_TRUE(
        System_Process::ProcessPathFromExecutable("/Games/Installer.app/Contents/MacOS/I", out, sizeof(out)));
    EXPECT_STREQ(out, "/Games/");
    // Without a separator there is no folder to name, and a size of 0 leaves no room even for the
    // terminating null.
    EXPECT_FALSE(System_Process::ProcessPathFromExecutable("noseparator", out, sizeof(out)));
    EXPECT_FALSE(System_Process::ProcessPathFromExecutable("/a/b", out, 0));
}

TEST(ProcessBundleTest, PathsInsideABundleMatchIgnoringCase)
{
    // A matching start is not enough: the path must end there or go on with a separator.
    // "/Games/Installer.apps" shares all 20 characters of the bundle path and is still outside.
    const struct
    {
        const char* path;
        bool inside;
    } cases[] = {
        {"/Games/Installer.app", true},
        {"/games/INSTALLER.APP/Contents/Resources/x", true},
        {"/Games/Installer.app/", true},
        {"/Games/Installer.apps", false},
        {"/Games/Installer.appx/Contents", false},
        {"/Games/Installer.ap", false},
        {"/Games", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(System_Process::PathIsInBundle(c.path, "/Games/Installer.app"), c.inside) << c.path;
    EXPECT_FALSE(System_Process::PathIsInBundle(nullptr, "/a"));
    // An empty bundle path would otherwise be a prefix of any path, so it has to match nothing.
    EXPECT_FALSE(System_Process::PathIsInBundle("/a", ""));
}

TEST(ProcessBundleTest, ProcessPathIsTheFolderOfThisProgram)
{
    char exe[4096];
    // readlink adds no terminating null, so one byte is held back for it. The check for n > 0 must
    // come before exe[n], as a failure returns -1.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    const fs::path program(exe);

    char path[1024];
    ASSERT_TRUE(GetProcessPath(path, sizeof(path)));
    // Expects the test program to run outside a bundle, where the path is its own folder.
    EXPECT_EQ(std::string(path), program.parent_path().string());
    char directory[1024];
    ASSERT_TRUE(GetProcessDirectory(directory, sizeof(directory)));
    EXPECT_EQ(std::string(directory), program.parent_path().string() + "/");

    EXPECT_FALSE(GetProcessPath(nullptr, 1024));
    EXPECT_FALSE(GetProcessPath(path, 0));
    EXPECT_FALSE(GetProcessDirectory(directory, 0));
    EXPECT_EQ(GetCurrentProcessID(), static_cast<int>(getpid()));
}

// A copy of a small system program inside a fake bundle, running while the
// test asks about it.
TEST_F(ProcessFolderTest, IsProcessRunningFindsARunningBundle)
{
    const std::string bundle = m_root + "/Fake Game.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    const std::string program = bundle + "/Contents/MacOS/fakegame";
    // A copy, not a link, so that the running process has its executable inside the bundle folder.
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);

    // The same bundle in other letter case. Nothing on disk is created under this name, so a match
    // has to come from comparing text.
    const std::string lower = m_root + "/fake game.APP";
    EXPECT_FALSE(IsProcessRunning(bundle.c_str()));

    pid_t child = 0;
    // Writable arrays because argv holds non-const pointers. The 300 seconds keep the child alive
    // well past the queries.
    char arg0[] = "fakegame";
    char arg1[] = "300";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // The child shows its program once exec has happened; wait for that.
    for (int i = 0; i < 10000 && !IsProcessRunning(bundle.c_str()); ++i)
        Sleep(1);

    EXPECT_TRUE(IsProcessRunning(bundle.c_str()));
    EXPECT_TRUE(IsProcessRunning((lower + "/Contents/Resources/Data.kva").c_str()));
    // Backslashes count as separators here, so paths written in Windows style find the bundle too.
    std::string backslashed = lower + "\\Contents\\Info.plist";
    EXPECT_TRUE(IsProcessRunning(backslashed.c_str()));
    EXPECT_FALSE(IsProcessRunning((m_root + "/Fake Game.appx").c_str()));
    EXPECT_FALSE(IsProcessRunning((m_root + "/Fake Game").c_str()));
    EXPECT_FALSE(IsProcessRunning(nullptr));

    kill(child, SIGKILL);
    int status = 0;
    // A killed child stays in the process table as a zombie until waited for. Reaping it first
    // makes the last query certain to look at a process that is gone.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(IsProcessRunning(bundle.c_str()));
}

TEST(ProcessTest, SleepCutsLongWaitsIntoSlices)
{
    // Static so that the lambda can reach it without a capture. It therefore keeps its contents
    // between rows and is cleared for each.
    static std::vector<uint32_t> slices;
    const auto record = [](Quorvane::uint32 microseconds) { slices.push_back(microseconds); };
    const struct
    {
        // Milliseconds times 1000 can exceed 32 bits, hence the slices. 4000001 ms is 4000001000
        // microseconds: one full slice and 1000 left. The largest value gives 1073 full slices and
        // 2967295000. At exactly 4000000 ms a last slice of 0 is still passed on.
        Quorvane::uint32 milliseconds;
        size_t fullSlices; // of 4000000000 microseconds
        uint32_t rest;     // the last slice, in microseconds
    } cases[] = {
        {4000001u, 1, 1000u}, {3999999u, 0, 3999999000u},       {4000000u, 1, 0u},
        {1u, 0, 1000u},       {0xFFFFFFFFu, 1073, 2967295000u},
    };
    for (const auto& c : cases)
    {
        slices.clear();
        System_Process::SleepInSlices(c.milliseconds, record);
        std::vector<uint32_t> expected(c.fullSlices, 4000000000u);
        expected.push_back(c.rest);
        EXPECT_EQ(slices, expected) << c.milliseconds;
    }
    EXPECT_TRUE(Sleep(0));
    EXPECT_TRUE(Sleep(1));
}

TEST(ProcessTest, KernelReleaseGivesTheSystemVersion)
{
    // Up to three leading numbers are read: a missing one becomes 0, a fourth is ignored and so is
    // the text after them. A release that does not start with a digit is refused.
    const struct
    {
        const char* release;
        bool ok;
        int major, minor, bugfix;
    } cases[] = {
        {"6.1.0-18-amd64", true, 6, 1, 0},
        {"5.15.153.1-microsoft-standard-WSL2", true, 5, 15, 153},
        {"4.19", true, 4, 19, 0},
        {"3", true, 3, 0, 0},
        {"10.4.11", true, 10, 4, 11},
        {"x6.1", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        // Starting at -1 proves that the zeros for missing parts are written by the parser.
        SystemVersion version{-1, -1, -1};
        EXPECT_EQ(System_Process::ParseKernelRelease(c.release, version), c.ok) << c.release;
        if (c.ok)
        {
            EXPECT_EQ(version.major, c.major) << c.release;
            EXPECT_EQ(version.minor, c.minor) << c.release;
            EXPECT_EQ(version.bugfix, c.bugfix) << c.release;
        }
    }

    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    SystemVersion live{};
    ASSERT_TRUE(GetSystemVersion(live));
    // Compares "major.minor" with as many leading characters of the release: for "6.1.0-18-amd64"
    // the parsed 6 and 1 give "6.1", checked against its first three characters.
    EXPECT_EQ(std::to_string(live.major) + "." + std::to_string(live.minor),
              std::string(names.release)
                  .substr(0, std::to_string(live.major).size() + 1 + std::to_string(live.minor).size()));
}

TEST(ProcessTest, ComputerNameIsTheHostNameCutToTheBuffer)
{
    char host[256] = {};
    // One byte is held back in a zeroed array, so the name ends in a null even if gethostname cuts
    // it.
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    char buffer[256];
    EXPECT_EQ(GetComputerName(buffer, sizeof(buffer)), buffer);
    // An empty host name is reported as "<unknown>", so callers get something to show.
    EXPECT_STREQ(buffer, host[0] != '\0' ? host : "<unknown>");
    char small[3];
    // Three bytes hold two characters and the null; a long name is cut, not refused.
    GetComputerName(small, sizeof(small));
    EXPECT_EQ(std::string(small), std::string(buffer).substr(0, 2));
}
} // namespace
