/*
 * Checks the path functions: separator conversion, splitting, joining, finding names and
 * extensions, trailing separators and invalid characters. Tables of cases feed each function, and
 * where it writes to a buffer, the target is often filled with guard bytes, so that both the text
 * and any write beyond the given size are seen. Tests that involve failed checks run on a fixture
 * that swaps in a recording handler, collects the failed expressions in a shared list and puts the
 * default handler back afterwards. Null input, exact fits, cuts and in-place use are covered
 * beside the ordinary cases.
 */
#include "Quorvane/Debug.h"
#include "Quorvane/String.h"
#include "Quorvane/Sys/Allocator_STL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace Quorvane::String;

namespace
{
constexpr char k_Guard = '#';

/// A buffer of guard bytes: writes past the size given show up.
struct Guarded
{
    Guarded() { memset(bytes, k_Guard, sizeof bytes); }
    // Fills with guard bytes first, then copies the text and its terminator over them. The text
    // may have at most 63 characters.
    explicit Guarded(const char* text) : Guarded() { strcpy(bytes, text); }
    // Looks from index to the end of the 64 bytes. For a size of 64 that range is empty and the
    // answer is true, so it is the small sizes in the tables that test the limit.
    bool UntouchedFrom(size_t index) const
    {
        for (size_t i = index; i < sizeof bytes; ++i)
        {
            if (bytes[i] != k_Guard)
            {
                return false;
            }
        }
        return true;
    }
    char bytes[64];
};

// Global because the handler is a plain function pointer with no place for a context.
std::vector<std::string> g_Asserts;

// Returns instead of stopping, so the function under test carries on and its result after a failed
// check can be examined too.
void RecordAssert(const char* expr, const char*, const char*, unsigned int)
{
    g_Asserts.emplace_back(expr);
}

/// Records failed checks instead of stopping, for the length of one test.
class PathAssertTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_Asserts.clear();
        Quorvane::Debug::SetAssertHandler(RecordAssert);
    }
    // Runs after a failed test as well, so later tests do not have their failed checks swallowed
    // by the recorder.
    void TearDown() override { Quorvane::Debug::SetAssertHandler(&Quorvane::Debug::DefaultCallback); }
};

using Converter = char* (*)(const char*, char*, int);
} // namespace

TEST(PathTest, MakeConsistentPathFollowsTheFirstSeparator)
{
    struct Case
    {
        const char* src;
        int size;
        const char* expected;
    };
    // The size includes the terminator: "ab/cd" with size 4 keeps three characters, "ab/", and
    // needs 6 to fit whole. A null source counts as empty text.
    const Case cases[] = {
        {"a\\b/c/d", 64, "a\\b\\c\\d"},
        {"a/b\\c", 64, "a/b/c"},
        {"abc", 64, "abc"},
        {"\\\\server/share\\x", 64, "\\\\server\\share\\x"},
        {"ab/cd", 4, "ab/"},
        {"ab/cd", 3, "ab"},
        {"ab/cd", 6, "ab/cd"}, // exact fit
        {"ab/cd", 1, ""},
        {nullptr, 8, ""},
    };
    for (const Case& c : cases)
    {
        Guarded out;
        EXPECT_EQ(MakeConsistentPath(c.src, out.bytes, c.size), out.bytes);
        EXPECT_STREQ(out.bytes, c.expected) << (c.src ? c.src : "null") << " size " << c.size;
        EXPECT_TRUE(out.UntouchedFrom(static_cast<size_t>(c.size)));
    }

    Guarded none;
    // With no room this function returns null, unlike MakeBackslashPath, which hands back the
    // destination it was given.
    EXPECT_EQ(MakeConsistentPath("a/b", none.bytes, 0), nullptr);
    EXPECT_EQ(MakeConsistentPath("a/b", nullptr, 8), nullptr);
    EXPECT_TRUE(none.UntouchedFrom(0));

    // Each separator is replaced by one character, so the text keeps its length and can be
    // converted over itself.
    char inPlace[] = "x/y\\z/w";
    EXPECT_EQ(MakeConsistentPath(inPlace, inPlace, sizeof inPlace), inPlace);
    EXPECT_STREQ(inPlace, "x/y/z/w");
}

TEST(PathTest, SeparatorConversions)
{
    struct Case
    {
        Converter convert;
        const char* name;
        const char* src;
        int size;
        const char* expected;
    };
    // The native rows expect '/', so this table holds for a platform whose own separator is the
    // slash.
    const Case cases[] = {
        {MakeBackslashPath, "backslash", "a/b\\c/d", 64, "a\\b\\c\\d"},
        {MakeUnivPath, "univ", "a/b\\c\\d", 64, "a/b/c/d"},
        {MakeNativePath, "native", "Data\\enUS\\locale.kva", 64, "Data/enUS/locale.kva"},
        {MakeNativePath, "native", "/already/native", 64, "/already/native"},
        {MakeBackslashPath, "backslash", "ab/cd", 4, "ab\\"},
        {MakeUnivPath, "univ", "ab\\cd", 6, "ab/cd"},
        {MakeNativePath, "native", "ab\\cd", 1, ""},
        {MakeNativePath, "native", nullptr, 8, ""},
    };
    for (const Case& c : cases)
    {
        Guarded out;
        EXPECT_EQ(c.convert(c.src, out.bytes, c.size), out.bytes);
        EXPECT_STREQ(out.bytes, c.expected)
            << c.name << " " << (c.src ? c.src : "null") << " size " << c.size;
        EXPECT_TRUE(out.UntouchedFrom(static_cast<size_t>(c.size)));
    }

    Guarded none;
    EXPECT_EQ(MakeBackslashPath("a/b", none.bytes, 0), none.bytes);
    EXPECT_EQ(MakeNativePath("a/b", nullptr, 8), nullptr);
    EXPECT_TRUE(none.UntouchedFrom(0));

    char inPlace[] = "a\\b\\c";
    MakeNativePath(inPlace, inPlace, sizeof inPlace);
    EXPECT_STREQ(inPlace, "a/b/c");
    MakeBackslashPath(inPlace, inPlace, sizeof inPlace);
    EXPECT_STREQ(inPlace, "a\\b\\c");

    // The string forms convert the whole text, however long.
    std::string whole = std::string(2000, '/') + "a\\b";
    // 2003 characters go through without a cut, in contrast to the string form of JoinPath, which
    // stops at 1024.
    MakeBackslashPath(whole);
    EXPECT_EQ(whole, std::string(2000, '\\') + "a\\b");
    MakeNativePath(whole);
    EXPECT_EQ(whole, std::string(2000, '/') + "a/b");
}

TEST(PathTest, SplitPathIntoFolderAndName)
{
    struct Case
    {
        const char* path;
        int dirSize, nameSize;
        const char* dir;
        const char* name;
    };
    // The split comes after the last separator of either kind, and that separator stays with the
    // folder. Each part is cut to its own size: sizes 4 and 5 leave "/us" and "file". For the
    // exact fit, "/usr/local/" needs 11 + 1 bytes and "file.txt" 8 + 1.
    const Case cases[] = {
        {"/usr/local/file.txt", 64, 64, "/usr/local/", "file.txt"},
        {"file.txt", 64, 64, "", "file.txt"},
        {"folder/", 64, 64, "folder/", ""},
        {"Data\\enUS\\x.kva", 64, 64, "Data\\enUS\\", "x.kva"},
        {"a\\b/c", 64, 64, "a\\b/", "c"},
        {"/usr/local/file.txt", 4, 5, "/us", "file"},
        {"/usr/local/file.txt", 12, 9, "/usr/local/", "file.txt"}, // exact fit
        {"/usr/local/file.txt", 1, 1, "", ""},
        {nullptr, 64, 64, "", ""},
    };
    for (const Case& c : cases)
    {
        Guarded dir, name;
        SplitPath(c.path, dir.bytes, c.dirSize, name.bytes, c.nameSize);
        EXPECT_STREQ(dir.bytes, c.dir) << (c.path ? c.path : "null");
        EXPECT_STREQ(name.bytes, c.name) << (c.path ? c.path : "null");
        EXPECT_TRUE(dir.UntouchedFrom(static_cast<size_t>(c.dirSize)));
        EXPECT_TRUE(name.UntouchedFrom(static_cast<size_t>(c.nameSize)));
    }

    // Skipped outputs, and the folder cut out of the path in place.
    Guarded skipped;
    // Each output is skipped by itself, one for its null pointer and the other for its zero size.
    SplitPath("a/b", nullptr, 8, skipped.bytes, 0);
    EXPECT_TRUE(skipped.UntouchedFrom(0));
    char path[] = "dir/sub/name";
    char name[16];
    // The folder's terminator lands at index 8, on the 'n' of "name", so the name must be copied
    // out before the folder is ended.
    SplitPath(path, path, sizeof path, name, sizeof name);
    EXPECT_STREQ(path, "dir/sub/");
    EXPECT_STREQ(name, "name");
}

TEST(PathTest, FilenameAndExtension)
{
    struct Case
    {
        const char* path;
        long filename;  // offsets into path
        long extension; // after the dot
        long withDot;
    };
    // In "archive.tar.gz" the last dot is at 11, so the extension starts at 12. In "dir.d/file"
    // the dot belongs to the folder and does not count; both searches then give the terminator at
    // 10, and the offset of 1 is not added to it.
    const Case cases[] = {
        {"archive.tar.gz", 0, 12, 11}, {"dir.d/file", 6, 10, 10}, // no dot in the name: the terminator
        {".profile", 0, 1, 0},         {"a\\b.c\\d", 6, 7, 7},    {"a/b\\c.txt", 4, 6, 5}, {"x/y/", 4, 4, 4},
        {"noslash", 0, 7, 7},          {"name.", 0, 5, 4},        {"", 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(FindFilename(c.path) - c.path, c.filename) << c.path;
        EXPECT_EQ(FindExtension(c.path) - c.path, c.extension) << c.path;
        EXPECT_EQ(FindExtensionWithLeadingDot(c.path) - c.path, c.withDot) << c.path;
        EXPECT_EQ(System_String::FindExtensionWithOffset(c.path, 1) - c.path, c.extension) << c.path;
    }
    // The cast chooses the const overload, since a bare nullptr would fit the writable one equally
    // well. Null gives an empty string, so the result can be read without a check.
    EXPECT_STREQ(FindFilename(static_cast<const char*>(nullptr)), "");
    EXPECT_STREQ(FindExtension(static_cast<const char*>(nullptr)), "");
    EXPECT_STREQ(FindExtensionWithLeadingDot(static_cast<const char*>(nullptr)), "");

    char writable[] = "dir/file.txt";
    // The overload for writable text returns pointers into the caller's buffer, so writing through
    // them changes the path itself.
    FindExtension(writable)[0] = 'T';
    FindFilename(writable)[0] = 'F';
    EXPECT_STREQ(writable, "dir/File.Txt");
}

TEST(PathTest, SeparatorExemplarAndStripTrailing)
{
    EXPECT_EQ(SeparatorExemplar("a\\b/c"), '\\');
    EXPECT_EQ(SeparatorExemplar("a/b\\c"), '/');
    EXPECT_EQ(SeparatorExemplar("abc"), '/');
    EXPECT_EQ(SeparatorExemplar(nullptr), '/');

    struct Case
    {
        const char* path;
        const char* expected;
    };
    // Only one separator is removed, so "a//" keeps its first, and a lone "/" becomes empty.
    const Case cases[] = {{"a/", "a"}, {"a\\", "a"}, {"a//", "a/"}, {"/", ""}, {"a", "a"}, {"", ""}};
    for (const Case& c : cases)
    {
        Guarded path(c.path);
        StripTrailingSeparator(path.bytes);
        EXPECT_STREQ(path.bytes, c.expected) << c.path;
    }
    StripTrailingSeparator(nullptr);
}

TEST_F(PathAssertTest, ForceTrailingSeparator)
{
    struct Case
    {
        const char* path;
        int bufSize;
        char separator;
        const char* expected;
        bool asserts;
    };
    // A separator of 0 means the kind the path already uses. Appending needs room for one
    // character and the terminator: "abc" in 5 bytes passes, as 3 <= 5 - 2, while in 4 bytes the
    // check fails and the 'c' is overwritten, giving "ab/". With a size of 1 the text stays as it
    // is and no check is reported.
    const Case cases[] = {
        {"a\\b", 64, 0, "a\\b\\", false},                               // the path's own kind
        {"a/b", 64, 0, "a/b/", false},     {"ab", 64, 0, "ab/", false}, // none: '/'
        {"a/b\\", 64, '/', "a/b/", false},                              // the other kind is replaced
        {"a/b/", 64, '/', "a/b/", false},  {"a", 64, '\\', "a\\", false},
        {"", 64, 0, "/", false},           {"abc", 5, '/', "abc/", false}, // exact fit
        {"abc", 4, '/', "ab/", true}, // full: the last character gives way
        {"abc\\", 4, '/', "ab/", true},    {"abc", 1, '/', "abc", false}, // no room at all: nothing
    };
    for (const Case& c : cases)
    {
        g_Asserts.clear();
        Guarded path(c.path);
        ForceTrailingSeparator(path.bytes, c.bufSize, c.separator);
        EXPECT_STREQ(path.bytes, c.expected) << c.path << " size " << c.bufSize;
        // The text may be longer than the stated size, as with "abc" and size 1, so guard bytes
        // are expected only beyond the larger of the two.
        const size_t end = std::max(strlen(c.path) + 1, static_cast<size_t>(c.bufSize));
        EXPECT_TRUE(path.UntouchedFrom(end)) << c.path;
        if (c.asserts)
        {
            // Compares the source text of the check, so rewording that condition in the
            // implementation means changing this string too.
            EXPECT_EQ(g_Asserts, std::vector<std::string>{"len <= bufMax - 2"}) << c.path;
        }
        else
        {
            EXPECT_TRUE(g_Asserts.empty()) << c.path;
        }
    }
    ForceTrailingSeparator(nullptr, 8, '/');
}

TEST_F(PathAssertTest, JoinPathWithOneSeparator)
{
    struct Case
    {
        const char* first;
        const char* second;
        int size;
        const char* expected;
    };
    // The first separator of the first part, or else of the second, sets the kind for the whole
    // result. All leading separators of the second part are dropped, even when the first is empty:
    // "" and "/b" give "b". When the first part fills the buffer, the joining separator takes the
    // place of its last character, so "abc" in 4 bytes becomes "ab/", and "a" in 2 bytes just "/".
    const Case cases[] = {
        {"a/", "/b", 64, "a/b"},
        {"a\\x", "y/z", 64, "a\\x\\y\\z"},
        {"", "/b", 64, "b"},
        {"", "b\\c/d", 64, "b\\c\\d"},
        {"a", "b", 64, "a/b"},
        {"a", "b\\c", 64, "a/b/c"},
        {"a\\", "\\\\b", 64, "a\\b"},
        {"a/b\\", "c", 64, "a/b/c"},
        {nullptr, "b", 64, "b"},
        {"a/", nullptr, 64, "a/"},
        {nullptr, nullptr, 64, ""},
        {"ab", "cdef", 6, "ab/cd"},
        {"ab", "cd", 6, "ab/cd"}, // exact fit
        {"abc", "d", 4, "ab/"},   // full first part: cut, silently
        {"abcdef", "g", 4, "ab/"},
        {"a", "b", 2, "/"},
        {"a", "b", 1, ""},
    };
    for (const Case& c : cases)
    {
        Guarded out;
        EXPECT_EQ(JoinPath(out.bytes, c.size, c.first, c.second), out.bytes);
        EXPECT_STREQ(out.bytes, c.expected)
            << (c.first ? c.first : "null") << " + " << (c.second ? c.second : "null");
        EXPECT_TRUE(out.UntouchedFrom(static_cast<size_t>(c.size)));
    }
    // Cutting is part of JoinPath's contract, not a misuse.
    EXPECT_TRUE(g_Asserts.empty());

    Guarded none;
    EXPECT_EQ(JoinPath(none.bytes, 0, "a", "b"), none.bytes);
    EXPECT_EQ(JoinPath(none.bytes, -5, "a", "b"), none.bytes);
    EXPECT_TRUE(none.UntouchedFrom(0));
    EXPECT_EQ(JoinPath(nullptr, 8, "a", "b"), nullptr);

    // The first part may be the destination itself.
    char buffer[32] = "Data\\enUS";
    // Works only if the first part is not cleared or overwritten before it has been read.
    JoinPath(buffer, sizeof buffer, buffer, "locale-enUS.kva");
    EXPECT_STREQ(buffer, "Data\\enUS\\locale-enUS.kva");
}

TEST(PathTest, JoinPathStringForms)
{
    std::string result;
    // Compares addresses, to show that the call returns the result object itself and not a copy.
    EXPECT_EQ(&JoinPath(result, std::string("a\\x"), std::string("y")), &result);
    EXPECT_EQ(result, "a\\x\\y");

    Quorvane::STL::string core;
    JoinPath(core, Quorvane::STL::string("/opt/game"), Quorvane::STL::string("/Data"));
    EXPECT_EQ(core, "/opt/game/Data");

    // The result may be one of the parts; the text is cut to 1024 characters.
    std::string path(2000, 'p');
    JoinPath(path, path, std::string("tail"));
    // The separator takes the last of the 1024 places, after 1023 characters of the first part, so
    // nothing of "tail" is left.
    EXPECT_EQ(path, std::string(1023, 'p') + "/");
}

TEST(PathTest, ContainsInvalidPathCharacters)
{
    // The slash is rejected but the backslash, in the list below, is accepted, so a path with
    // backslashes passes while one with slashes does not.
    for (const char* name : {"a*b", "a/b", "c:", "a>b", "a<b", "a|b", "what?", "\"q\""})
    {
        EXPECT_TRUE(ContainsInvalidPathCharacters(name)) << name;
    }
    for (const char* name : {"a\\b", "plain.txt", "", "sp ace-._~"})
    {
        EXPECT_FALSE(ContainsInvalidPathCharacters(name)) << name;
    }
    EXPECT_FALSE(ContainsInvalidPathCharacters(nullptr));
}
