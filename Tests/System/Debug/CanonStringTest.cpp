// The canonical-path table: registering prefixes and stripping them.

#include "Quorvane/ErrorStack.h"
#include "System/Debug/CanonPool.h"
#include "System/Debug/DebugTestSupport.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{
using Quorvane::Debug::AddCanonicalBase;

// The pool lives for the whole process, so every test registers prefixes
// under a root of its own.
std::string FreshRoot()
{
    static int counter = 0;
    return "/qvn-canon-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "/";
}

std::string Canonical(const char* path, unsigned int outSize = 512)
{
    std::string out(outSize, '#');
    EXPECT_EQ(Quorvane::Debug::CanonicalStr(path, out.data(), outSize), out.data());
    return out.c_str();
}

std::string Backslashed(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; });
    return text;
}

TEST(CanonStringTest, StripsTheFirstRegisteredPrefixThePathStartsWith)
{
    const std::string root = FreshRoot();
    AddCanonicalBase("Src\\File.CPP", (root + "Tree/src/file.cpp").c_str());
    AddCanonicalBase("Inner.cpp", (root + "Tree/Src/Inner.cpp").c_str());
    AddCanonicalBase("b.cpp", (root + "Norm/./x/../Lib/b.cpp").c_str());

    struct Case
    {
        std::string path;
        std::string expected;
    } cases[] = {
        {Backslashed(Upper(root)) + "TREE\\Src\\File.cpp", "Src/File.cpp"},
        // The longer prefix registered later never gets its turn.
        {root + "Tree/Src/Inner.cpp", "Src/Inner.cpp"},
        {root + "Norm/Lib/b.cpp", "b.cpp"},
        {root + "Tree/", ""},
        {root + "Tre", root + "Tre"},
        {"C:\\elsewhere\\x.cpp", "C:/elsewhere/x.cpp"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Canonical(c.path.c_str()), c.expected);
    }
    EXPECT_EQ(Canonical(nullptr), "");
}

TEST(CanonStringTest, PathsThatDoNotEndInTheSuffixRegisterNothing)
{
    const std::string root = FreshRoot();
    const std::string tooLong = root + std::string(300, 'p') + "/s.c";
    const char* cases[][2] = {
        {"Src/a.cpp", "/nowhere/Src/b.cpp"},
        {"longer/than/the/path.cpp", "/x.cpp"},
        {"s.c", tooLong.c_str()},
        // The whole path as suffix would leave an empty prefix.
        {"/", "/"},
    };
    const std::size_t before = System_Debug::CanonPoolFree();
    for (const auto& c : cases)
        AddCanonicalBase(c[0], c[1]);
    AddCanonicalBase(nullptr, "/x");
    AddCanonicalBase("x", nullptr);
    EXPECT_EQ(System_Debug::CanonPoolFree(), before);
    EXPECT_EQ(Canonical("/nowhere/Src/a.cpp"), "/nowhere/Src/a.cpp");
}

TEST(CanonStringTest, OutputIsBoundedAndAlwaysTerminated)
{
    const std::string root = FreshRoot();
    AddCanonicalBase("f.cpp", (root + "f.cpp").c_str());
    const std::string path = root + "abcdef";

    EXPECT_EQ(Canonical(path.c_str(), 5), "abcd");
    EXPECT_EQ(Canonical(path.c_str(), 7), "abcdef");
    EXPECT_EQ(Canonical(path.c_str(), 1), "");
    EXPECT_EQ(Canonical("\\no\\prefix", 4), "/no");

    char untouched[4] = {'k', 'e', 'e', 'p'};
    EXPECT_EQ(Quorvane::Debug::CanonicalStr(path.c_str(), untouched, 0), untouched);
    EXPECT_EQ(std::string(untouched, 4), "keep");
    EXPECT_EQ(Quorvane::Debug::CanonicalStr(path.c_str(), nullptr, 64), nullptr);
}

// Fills the pool in a child process (the pool only ever grows) and checks
// the room test against the prefix actually stored: a short relative path
// whose absolute form does not fit must be refused, and a prefix that fits
// exactly must be taken.
std::string FillThePool(const std::string& workDir)
{
    if (chdir(workDir.c_str()) != 0)
        return "cannot enter " + workDir;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
        return "no working directory";
    const std::string absolute = std::string(cwd) + "/";

    // Leave exactly 100 bytes free with prefixes of at most 200 characters.
    const std::string filler = "/filler/";
    AddCanonicalBase("s.c", (filler + "s.c").c_str());
    const std::size_t room = 100;
    while (System_Debug::CanonPoolFree() > room)
    {
        // Each prefix takes its length plus 1 and needs at least 2 characters.
        const std::size_t need = System_Debug::CanonPoolFree() - room;
        const std::size_t take = need <= 201 ? need : std::min<std::size_t>(201, need - 3);
        if (take < 3)
            return "cannot leave the room wanted";
        const std::size_t length = take - 1;
        const std::string prefix = "/" + std::string(length - 2, 'f') + "/";
        const std::size_t before = System_Debug::CanonPoolFree();
        AddCanonicalBase("s.c", (prefix + "s.c").c_str());
        if (System_Debug::CanonPoolFree() != before - length - 1)
            return "filler of " + std::to_string(length) + " not taken";
    }
    if (absolute.size() + 1 <= room)
        return "working directory too short for the case";

    // "x.cpp" is 5 characters, but what would be stored is the whole
    // working directory.
    AddCanonicalBase("x.cpp", "x.cpp");
    if (System_Debug::CanonPoolFree() != room)
        return "relative path overran the pool";
    if (Canonical((absolute + "x.cpp").c_str()) != absolute + "x.cpp")
        return "refused prefix is in effect";

    const std::string exact = "/" + std::string(room - 3, 'e') + "/";
    AddCanonicalBase("t.c", (exact + "t.c").c_str());
    if (System_Debug::CanonPoolFree() != 0)
        return "exactly fitting prefix not taken";
    if (Canonical((exact + "t.c").c_str()) != "t.c")
        return "exactly fitting prefix not in effect";
    AddCanonicalBase("u.c", "/a/u.c");
    if (System_Debug::CanonPoolFree() != 0 || Canonical("/a/u.c") != "/a/u.c")
        return "full pool took another prefix";
    // Earlier prefixes are intact.
    if (Canonical("/filler/s.c") != "s.c")
        return "first prefix damaged";
    return "";
}

TEST(CanonStringDeathTest, RoomIsCheckedOnTheAbsolutePrefix)
{
    DebugTest::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string workDir = dir.Path() + "/" + std::string(120, 'w') + "/" + std::string(60, 'v');
    std::filesystem::create_directories(workDir);
    EXPECT_EXIT(
        {
            const std::string failure = FillThePool(workDir);
            std::fputs(failure.c_str(), stderr);
            _exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace
