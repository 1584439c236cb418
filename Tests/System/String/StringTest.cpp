/*
 * Drives the bounded text and memory functions of Quorvane::String with tables of arguments and
 * expected results, one loop per table. Where a function writes text, a fresh Guarded buffer per
 * row lets the loop check the text, the return value and the bytes past the given size together.
 * Search results come back as pointers, and At turns them into offsets that a table can state.
 * Exact supplies a buffer without a terminator for the searches with a limit. The tests share only
 * these helpers and no changing state, so they can run in any order.
 */
#include "Quorvane/String.h"
#include "Quorvane/Memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace Quorvane::String;

namespace
{
// No text in these tests contains '#', so a byte that still equals it was not written by the
// function.
constexpr char k_Guard = '#';

/// A destination buffer pre-filled with guard bytes, so a write past the
/// size a function was given shows up.
struct Guarded
{
    // The fill leaves no terminator in the array, so one that a text compare finds was written
    // after construction.
    Guarded() { memset(bytes, k_Guard, sizeof bytes); }
    /// True when no byte from index on was written.
    bool UntouchedFrom(size_t index) const
    {
        // An index of 64 or more leaves nothing to check and gives true, as in the Translate rows
        // with size 64.
        for (size_t i = index; i < sizeof bytes; ++i)
        {
            if (bytes[i] != k_Guard)
            {
                return false;
            }
        }
        return true;
    }
    // A size passed along with this buffer must not exceed 64, or the function is told of room
    // that is not there.
    char bytes[64];
};

/// A heap copy of exactly count bytes (no terminator added), so reading one
/// byte more trips AddressSanitizer.
std::unique_ptr<char[]> Exact(const char* bytes, size_t count)
{
    // The caller owns the copy and must keep it alive as long as search results point into it.
    std::unique_ptr<char[]> copy(new char[count]);
    memcpy(copy.get(), bytes, count);
    return copy;
}

int Sign(int value)
{
    // Each comparison counts as 0 or 1, so -37 gives 0 - 1 = -1. The tests can then expect a
    // direction without fixing the size of the result.
    return (value > 0) - (value < 0);
}

/// Offset of a search result from its subject, -1 for null.
long At(const char* subject, const char* result)
{
    // The subtraction is valid only if result points into subject. A hit never lies before the
    // start, so -1 cannot be mistaken for an offset.
    return result != nullptr ? result - subject : -1;
}

/// Formats through VFormat with a format chosen at run time (so "%I64" does
/// not meet the compiler's printf checks).
int Formatv(char* dst, unsigned int size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The count is kept in a local because va_end has to run before this function returns.
    const int count = VFormat(dst, size, format, args);
    va_end(args);
    return count;
}
} // namespace

// Copy stores at most size - 1 characters and a terminator, and returns the number stored, not the
// length of the source: "abcdef" with size 4 gives "abc" and 3.
TEST(StringTest, CopyIsBoundedAndAlwaysTerminated)
{
    struct Case
    {
        const char* src;
        unsigned long size;
        const char* expected;
        unsigned long copied;
    };
    // Sizes 7 and 6 lie on both sides of the exact fit: six characters and the terminator need 7
    // bytes, so 6 loses the 'f'. A null source acts like an empty one.
    const Case cases[] = {
        {"abcdef", 4, "abc", 3},
        {"abcdef", 1, "", 0},
        {"abcdef", 7, "abcdef", 6},
        {"abcdef", 6, "abcde", 5},
        {"abcdef", 40, "abcdef", 6},
        {nullptr, 8, "", 0},
        {"", 8, "", 0},
    };
    for (const Case& c : cases)
    {
        Guarded out;
        EXPECT_EQ(Copy(out.bytes, c.src, c.size), c.copied) << c.expected;
        EXPECT_STREQ(out.bytes, c.expected);
        // Only bytes from size on must be untouched. What happens between the terminator and size
        // is left open.
        EXPECT_TRUE(out.UntouchedFrom(c.size)) << c.expected;
    }

    Guarded untouched;
    // Size 0 has no room even for a terminator, so nothing may be written.
    EXPECT_EQ(Copy(untouched.bytes, "abc", 0), 0u);
    EXPECT_TRUE(untouched.UntouchedFrom(0));
    EXPECT_EQ(Copy(nullptr, "abc", 8), 0u);

    char self[16] = "abcdef";
    // Source and destination are the same array, so the terminator put at index 3 shortens the
    // very text that was read.
    EXPECT_EQ(Copy(self, self, 4), 3u);
    EXPECT_STREQ(self, "abc");
}

// The size given to Append is that of the whole buffer, not the room left, and the result is the
// new total length. "ab" plus "cdef" with size 5 has 5 - 1 - 2 = 2 characters of room, which gives
// "abcd" and 4.
TEST(StringTest, AppendStaysWithinSize)
{
    struct Case
    {
        const char* initial;
        const char* src;
        unsigned long size;
        const char* expected;
        unsigned long length;
    };
    const Case cases[] = {
        {"ab", "cd", 10, "abcd", 4},  {"ab", "cdef", 5, "abcd", 4}, {"ab", "cd", 5, "abcd", 4},
        {"abc", "d", 4, "abc", 3}, // already holds size - 1 characters
        {"ab", nullptr, 10, "ab", 2}, {"", "xyz", 3, "xy", 2},      {"", "", 3, "", 0},
    };
    for (const Case& c : cases)
    {
        Guarded out;
        // This also lays down the terminator that Append has to find in order to know where to
        // start.
        strcpy(out.bytes, c.initial);
        EXPECT_EQ(Append(out.bytes, c.src, c.size), c.length) << c.expected;
        EXPECT_STREQ(out.bytes, c.expected);
        // The check starts at the larger of size and the bytes strcpy has written, since those
        // were changed before Append ran. For "abc" with size 4 both are 4.
        EXPECT_TRUE(out.UntouchedFrom(c.size > strlen(c.initial) + 1 ? c.size : strlen(c.initial) + 1));
    }

    // No terminator within the size: nothing is written, the size comes back.
    Guarded unterminated;
    EXPECT_EQ(Append(unterminated.bytes, "x", 8), 8u);
    EXPECT_TRUE(unterminated.UntouchedFrom(0));
    // No terminator lies within zero bytes, so the same rule gives back the size, 0.
    EXPECT_EQ(Append(unterminated.bytes, "x", 0), 0u);
    EXPECT_TRUE(unterminated.UntouchedFrom(0));
    EXPECT_EQ(Append(nullptr, "x", 8), 0u);
}

// The return value is the length the full text would have, so a result of size or more means the
// text was cut. "abc-1234" has 8 characters, of which size 6 keeps five.
TEST(StringTest, FormatCutsButReportsFullLength)
{
    Guarded out;
    EXPECT_EQ(Format(out.bytes, 6, "%s-%d", "abc", 1234), 8);
    EXPECT_STREQ(out.bytes, "abc-1");
    EXPECT_TRUE(out.UntouchedFrom(6));

    Guarded one;
    // There is room for the terminator alone, yet both digits are counted.
    EXPECT_EQ(Format(one.bytes, 1, "%d", 42), 2);
    EXPECT_STREQ(one.bytes, "");
    EXPECT_TRUE(one.UntouchedFrom(1));

    Guarded none;
    // Format gives 0 and not 2 when the size is 0 or the destination is null. Measuring is
    // expected from VFormat, with a null destination and size 0, at the end of this test.
    EXPECT_EQ(Format(none.bytes, 0, "%d", 42), 0);
    EXPECT_EQ(Format(nullptr, 16, "%d", 42), 0);
    EXPECT_TRUE(none.UntouchedFrom(0));

    Guarded nullFormat;
    // A null format still terminates the destination, so the buffer can be read as an empty text
    // afterwards.
    EXPECT_EQ(Format(nullFormat.bytes, 8, nullptr), 0);
    EXPECT_STREQ(nullFormat.bytes, "");
    EXPECT_EQ(Formatv(nullFormat.bytes, 8, nullptr), 0);

    // VFormat without a destination measures.
    EXPECT_EQ(Formatv(nullptr, 0, "%s", "measure"), 7);
}

TEST(StringTest, FormatReadsI64AsLongLong)
{
    struct Case
    {
        const char* format;
        const char* expected;
    };
    // The value needs more than 32 bits, so reading it as an int would print other digits. Taken
    // as unsigned it is 2^64 - 9000000000 = 18446744064709551616.
    const long long value = -9000000000LL;
    const Case cases[] = {
        {"v=%I64d", "v=-9000000000"},
        {"%I64x", "fffffffde78ee600"},
        {"%I64u|%I64d", "18446744064709551616|-9000000000"},
    };
    for (const Case& c : cases)
    {
        char out[64];
        // The value is passed twice because the last row reads two arguments. The other rows leave
        // the second one unread.
        EXPECT_EQ(Formatv(out, sizeof out, c.format, value, value), static_cast<int>(strlen(c.expected)));
        EXPECT_STREQ(out, c.expected) << c.format;
    }
}

TEST(StringTest, FormatLongerThanScratchWithoutI64)
{
    // The format is itself 3002 characters long with its conversion at the very end, so a format
    // cut on the way would lose the 7. The expected count is 3000 + 1.
    std::string format(3000, 'a');
    format += "%d";
    std::string out(3100, '\0');
    EXPECT_EQ(Formatv(out.data(), static_cast<unsigned int>(out.size()), format.c_str(), 7), 3001);
    // c_str() ends the compare at the first zero byte. The string itself still has 3100
    // characters, padding included.
    EXPECT_EQ(std::string(out.c_str()), std::string(3000, 'a') + "7");
}

TEST(StringTest, QuickFormatHoldsCutText)
{
    // The template argument is the buffer size with the terminator, so 8 keeps seven of the nine
    // characters in "longer/12".
    const QuickFormat<8> text("%s/%d", "longer", 12);
    // The object is passed without c_str() and relies on its implicit conversion to const char*.
    EXPECT_STREQ(text, "longer/");
    const QuickFormat<1024> message("Leaked %s %08X", "Thread", 0xBEEFu);
    EXPECT_STREQ(message.c_str(), "Leaked Thread 0000BEEF");
}

// Translate fills dst whether or not it replaces something. The return value tells the two apart:
// dst after a hit, src when nothing was replaced. A returned src therefore does not mean that dst
// is unset.
TEST(StringTest, TranslateReplacesWithinSize)
{
    struct Case
    {
        const char* src;
        const char* find;
        const char* replace;
        unsigned int size;
        const char* expected;
        // True even for "a-b-c" with size 1: the hit counts although dst has room only for the
        // terminator.
        bool returnsDst;
    };
    // The find text is removed when the replacement is empty or null. With size 4, "a" and "::"
    // fill the three characters of room; with size 3 the replacement itself is cut after one
    // colon.
    const Case cases[] = {
        {"a-b-c", "-", "::", 64, "a::b::c", true},
        {"abc", "-", "::", 64, "abc", false},
        {"l1\nl2\n", "\n", "", 64, "l1l2", true},
        {"l1\nl2\n", "\n", nullptr, 64, "l1l2", true},
        {"%I64d and %I64u", "%I64", "%ll", 64, "%lld and %llu", true},
        // Full output: what fits of the text before the hit, then of the replacement.
        {"a-b-c", "-", "::", 4, "a::", true},
        {"a-b-c", "-", "::", 3, "a:", true},
        {"a-b-c", "-", "::", 1, "", true},
        {"abcdef", "x", "y", 4, "abc", false},
        {"a-b-c", "-", "::", 8, "a::b::c", true}, // exact fit
        // An empty or null find text replaces nothing (and terminates).
        {"abc", "", "x", 64, "abc", false},
        {"abc", "", "", 64, "abc", false},
        {"abc", nullptr, "x", 64, "abc", false},
    };
    for (const Case& c : cases)
    {
        Guarded out;
        const char* result = Translate(c.src, out.bytes, c.size, c.find, c.replace);
        EXPECT_STREQ(out.bytes, c.expected) << c.src << " size " << c.size;
        // EXPECT_EQ on char pointers compares addresses. That is needed here, because src and dst
        // hold the same text when nothing was replaced.
        EXPECT_EQ(result, c.returnsDst ? static_cast<const char*>(out.bytes) : c.src) << c.src;
        EXPECT_TRUE(out.UntouchedFrom(c.size)) << c.src << " size " << c.size;
    }

    Guarded untouched;
    // Unlike Copy, a null source does not empty the destination: the result is null and dst stays
    // unwritten.
    EXPECT_EQ(Translate(nullptr, untouched.bytes, 8, "-", "+"), nullptr);
    const char* src = "a-b";
    EXPECT_EQ(Translate(src, nullptr, 8, "-", "+"), src);
    EXPECT_EQ(Translate(src, untouched.bytes, 0, "-", "+"), src);
    EXPECT_TRUE(untouched.UntouchedFrom(0));
}

// The copy belongs to the caller and has to go back through Quorvane::Memory::Free.
TEST(StringTest, DuplicateCopiesOntoCoreHeap)
{
    const char* text = "duplicate me";
    char* copy = Duplicate(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    Quorvane::Memory::Free(copy);

    // An empty text still gets a block of its own, which must be freed too. Only a null source
    // gives null.
    char* empty = Duplicate("", __FILE__, __LINE__);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    Quorvane::Memory::Free(empty);

    EXPECT_EQ(Duplicate(nullptr), nullptr);
}

// Equal is not the same as Compare giving 0: two nulls compare as 0 but are not equal. A single
// null sorts before a text.
TEST(StringTest, EqualityAndOrderWithNulls)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool equal;
        bool equalI;
        int compare;
        int compareI;
    };
    // Used on both sides of one row, so that identical pointers are equal when they are not null.
    const char* same = "same";
    const Case cases[] = {
        {"abc", "abc", true, true, 0, 0},
        {"abc", "ABC", false, true, 1, 0},
        {"abc", "abd", false, false, -1, -1},
        {"ab", "abc", false, false, -1, -1},
        {nullptr, nullptr, false, false, 0, 0},
        {nullptr, "a", false, false, -1, -1},
        {"a", nullptr, false, false, 1, 1},
        {same, same, true, true, 0, 0},
        {"", "", true, true, 0, 0},
    };
    for (const Case& c : cases)
    {
        // A std::string must not be built from a null pointer, so nulls get a word of their own.
        const std::string label = std::string(c.a ? c.a : "null") + " / " + (c.b ? c.b : "null");
        EXPECT_EQ(Equal(c.a, c.b), c.equal) << label;
        EXPECT_EQ(EqualI(c.a, c.b), c.equalI) << label;
        EXPECT_EQ(Sign(Compare(c.a, c.b)), c.compare) << label;
        EXPECT_EQ(Sign(CompareI(c.a, c.b)), c.compareI) << label;
    }

    // The counted forms look at n characters only.
    EXPECT_TRUE(Equal("abcX", "abcY", 3));
    EXPECT_FALSE(Equal("abcX", "abcY", 4));
    EXPECT_TRUE(EqualI("ABCx", "abcY", 3));
    EXPECT_FALSE(Equal(nullptr, nullptr, 3));
    EXPECT_EQ(Compare("abcX", "abcY", 3), 0);
    EXPECT_LT(Compare("abcX", "abcY", 4), 0);
    EXPECT_EQ(CompareI("ABCx", "abcy", 3), 0);
    EXPECT_EQ(Compare(nullptr, nullptr, 3), 0);
    EXPECT_EQ(CompareI(nullptr, "a", 3), -1);

    // The zero byte lies inside the four bytes compared. In the next check the difference is at
    // index 3, past the zero, where a text compare would already have stopped.
    EXPECT_EQ(MemCompare("ab\0c", "ab\0c", 4), 0);
    EXPECT_LT(MemCompare("ab\0b", "ab\0c", 4), 0);
}

// The order has two levels. Letters are compared without case first; only if they all match does
// the first case difference decide, lower case first. "aBc" and "abC" have the same letters and
// differ at index 1, where the capital makes the first text the later one.
TEST(StringTest, TextCompareIsNaturalOrder)
{
    struct Case
    {
        const char* a;
        const char* b;
        // Limits both levels: "abc" and "xyz" count as equal with 0, as no character is looked at.
        int n;
        int expected;
    };
    const char* same = "x";
    const Case cases[] = {
        {"abc", "ABC", k_NoLimit, -1},                               // lower case before capitals
        {"ABC", "abc", k_NoLimit, 1},  {"abd", "ABC", k_NoLimit, 1}, // the letters decide before the case
        {"ABC", "abd", k_NoLimit, -1}, {"aBc", "abC", k_NoLimit, 1}, // the first case difference decides
        {"abc", "abc", k_NoLimit, 0},  {"ab", "abc", k_NoLimit, -1}, {"abc", "ab", k_NoLimit, 1},
        {"abcX", "ABCy", 3, -1}, // n cuts before the letter difference
        {"abX", "abY", 2, 0},          {"abc", "xyz", 0, 0},         {nullptr, nullptr, k_NoLimit, 0},
        {nullptr, "a", k_NoLimit, -1}, {"a", nullptr, k_NoLimit, 1}, {same, same, k_NoLimit, 0},
    };
    for (const Case& c : cases)
    {
        // The result is not passed through Sign, so TextCompare has to return exactly -1, 0 or 1.
        EXPECT_EQ(TextCompare(c.a, c.b, c.n), c.expected)
            << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null") << " n " << c.n;
    }
}

TEST(StringTest, MemCopyHandlesOverlapBothWays)
{
    char forward[] = "abcdefgh";
    // The destination overlaps the end of the source, so copying from the front would read bytes
    // already overwritten and give "abababah".
    EXPECT_EQ(MemCopy(forward + 2, forward, 5), forward + 2);
    EXPECT_STREQ(forward, "ababcdeh");

    char backward[] = "abcdefgh";
    // Here the overlap is the other way round, and copying from the back would destroy source
    // bytes before they are read.
    MemCopy(backward, backward + 2, 5);
    EXPECT_STREQ(backward, "cdefgfgh");

    char apart[8] = "xxxxxxx";
    MemCopy(apart, "abc", 3);
    EXPECT_STREQ(apart, "abcxxxx");

    MemCopy(apart, "zzz", 0);
    // The count is signed. A negative one must copy nothing, where a plain conversion to an
    // unsigned size would make it huge.
    MemCopy(apart, "zzz", -3);
    EXPECT_STREQ(apart, "abcxxxx");
}

TEST(StringTest, MemFillByteAndPattern)
{
    Guarded bytes;
    MemFill(bytes.bytes, 5, static_cast<unsigned char>('z'));
    EXPECT_EQ(std::string(bytes.bytes, 5), "zzzzz");
    EXPECT_TRUE(bytes.UntouchedFrom(5));

    struct Case
    {
        const char* pattern;
        // The total number of bytes to write, not of repeats: "abc" with 7 gives two full copies
        // and one 'a'.
        unsigned int n;
        const char* expected;
    };
    const Case cases[] = {
        {"abc", 7, "abcabca"},
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"x", 6, "xxxxxx"},
        {"abcd", 41, "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcda"},
    };
    for (const Case& c : cases)
    {
        Guarded out;
        MemFill(out.bytes, c.n, reinterpret_cast<const unsigned char*>(c.pattern),
                static_cast<unsigned int>(strlen(c.pattern)));
        // MemFill adds no terminator, so the text is built from exactly n bytes.
        EXPECT_EQ(std::string(out.bytes, c.n), c.expected);
        EXPECT_TRUE(out.UntouchedFrom(c.n)) << c.expected;
    }

    Guarded empty;
    // A pattern without bytes, or a null one, leaves the destination as it was.
    MemFill(empty.bytes, 8, reinterpret_cast<const unsigned char*>("ab"), 0);
    MemFill(empty.bytes, 8, nullptr, 2);
    EXPECT_TRUE(empty.UntouchedFrom(0));
}

TEST(StringTest, CaseConversionInPlace)
{
    // The array is writable because the conversion happens in place. The byte 0xC9, a capital
    // letter in Latin-1, must pass through both calls unchanged, since only ASCII letters are
    // converted.
    char text[] = "MiXeD 123 _z\xC9";
    ToLower(text);
    EXPECT_STREQ(text, "mixed 123 _z\xC9");
    ToUpper(text);
    EXPECT_STREQ(text, "MIXED 123 _Z\xC9");
    ToLower(nullptr);
    ToUpper(nullptr);
}

// A hit has to lie wholly within the first n characters. The first "cd" covers offsets 2 and 3, so
// it is found with a limit of 4 but not with 3.
TEST(StringSearchTest, FindPatternForwardAndBackward)
{
    struct Case
    {
        const char* s;
        const char* pattern;
        int n;
        long find, reverse, findI, reverseI;
    };
    // Matches may overlap, so the last "aa" in "aaaa" is at 2. An empty pattern matches at the
    // start going forward and at the end of the searched range going backward, which is 3 without
    // a limit and 2 with n = 2.
    const Case cases[] = {
        {"abcdabcd", "cd", k_NoLimit, 2, 6, 2, 6},
        {"abcdabcd", "cd", 5, 2, 2, 2, 2}, // the second cd lies beyond 5
        {"abcdabcd", "cd", 3, -1, -1, -1, -1},
        {"abcdabcd", "cd", 4, 2, 2, 2, 2},
        {"ABCDabcd", "cD", k_NoLimit, -1, -1, 2, 6},
        {"aaaa", "aa", k_NoLimit, 0, 2, 0, 2},
        {"abc", "abcd", k_NoLimit, -1, -1, -1, -1},
        {"abc", "", k_NoLimit, 0, 3, 0, 3},
        {"abc", "", 2, 0, 2, 0, 2},
        {"abc", "a", -5, -1, -1, -1, -1},
        {"", "a", k_NoLimit, -1, -1, -1, -1},
        {"x.KVA.kva", ".kva", k_NoLimit, 5, 5, 1, 5},
    };
    for (const Case& c : cases)
    {
        const std::string label = std::string(c.s) + " / " + c.pattern + " n " + std::to_string(c.n);
        EXPECT_EQ(At(c.s, Find(c.s, c.pattern, c.n)), c.find) << label;
        EXPECT_EQ(At(c.s, FindReverse(c.s, c.pattern, c.n)), c.reverse) << label;
        EXPECT_EQ(At(c.s, FindI(c.s, c.pattern, c.n)), c.findI) << label;
        EXPECT_EQ(At(c.s, FindReverseI(c.s, c.pattern, c.n)), c.reverseI) << label;
    }

    // Find also accepts a writable char*, as used below, so the cast selects the const form for a
    // null subject.
    EXPECT_EQ(Find(static_cast<const char*>(nullptr), "a"), nullptr);
    EXPECT_EQ(Find("a", static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(FindReverseI(static_cast<const char*>(nullptr), "a"), nullptr);

    char writable[] = "one/two";
    // A writable subject gives a writable result, so the text can be changed through the hit.
    char* hit = Find(writable, "two");
    ASSERT_EQ(hit, writable + 4);
    *hit = 'T';
    EXPECT_STREQ(writable, "one/Two");
}

TEST(StringSearchTest, FindCharacterForwardAndBackward)
{
    struct Case
    {
        const char* s;
        char c;
        int n;
        long find, reverse, findI, reverseI;
    };
    // The terminator is not part of the searched text, so looking for '\0' gives null, unlike
    // strchr. A limit of 3 just reaches the 'c' at offset 2.
    const Case cases[] = {
        {"a/b/c", '/', k_NoLimit, 1, 3, 1, 3},    {"abcabc", 'c', 2, -1, -1, -1, -1},
        {"abcabc", 'c', 3, 2, 2, 2, 2},           {"abcabc", 'c', 5, 2, 2, 2, 2},
        {"abAB", 'B', k_NoLimit, 3, 3, 1, 3},     {"abAB", 'a', k_NoLimit, 0, 0, 0, 2},
        {"x-y-", '-', k_NoLimit, 1, 3, 1, 3},     {"abc", 'z', k_NoLimit, -1, -1, -1, -1},
        {"abc", '\0', k_NoLimit, -1, -1, -1, -1}, {"abc", 'a', 0, -1, -1, -1, -1},
    };
    for (const Case& c : cases)
    {
        const std::string label = std::string(c.s) + " / " + c.c + " n " + std::to_string(c.n);
        EXPECT_EQ(At(c.s, Find(c.s, c.c, c.n)), c.find) << label;
        EXPECT_EQ(At(c.s, FindReverse(c.s, c.c, c.n)), c.reverse) << label;
        EXPECT_EQ(At(c.s, FindI(c.s, c.c, c.n)), c.findI) << label;
        EXPECT_EQ(At(c.s, FindReverseI(c.s, c.c, c.n)), c.reverseI) << label;
    }
    EXPECT_EQ(Find(static_cast<const char*>(nullptr), 'a'), nullptr);
    EXPECT_EQ(FindReverseI(static_cast<const char*>(nullptr), 'a'), nullptr);
}

TEST(StringSearchTest, FindPathSeparatorEitherKind)
{
    struct Case
    {
        const char* s;
        int n;
        long first, last;
    };
    // Both orders of the two separators appear, because the backward search must return the later
    // one of either kind. In "ab/c\\d" they are at 2 and 4, so a limit of 4 hides the second.
    const Case cases[] = {
        {"a\\b/c", k_NoLimit, 1, 3}, // a backslash and later a slash: the slash is last
        {"a/b\\c", k_NoLimit, 1, 3}, {"\\\\", k_NoLimit, 0, 1}, {"abc", k_NoLimit, -1, -1},
        {"", k_NoLimit, -1, -1},     {"ab/c\\d", 2, -1, -1},    {"ab/c\\d", 4, 2, 2},
        {"ab/c\\d", 5, 2, 4},        {"ab\\c/d", 5, 2, 4},      {"/", 0, -1, -1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(At(c.s, FindPathSeparator(c.s, c.n)), c.first) << c.s << " n " << c.n;
        EXPECT_EQ(At(c.s, FindPathSeparatorReverse(c.s, c.n)), c.last) << c.s << " n " << c.n;
    }
    EXPECT_EQ(FindPathSeparator(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(FindPathSeparatorReverse(static_cast<const char*>(nullptr)), nullptr);
}

TEST(StringSearchTest, FindInSetAndNotInSet)
{
    struct Case
    {
        const char* s;
        const char* set;
        int n;
        // FindNotInSet gives s itself both when the first character is outside the set and when
        // every character is in it, so offset 0 alone does not tell these cases apart.
        long inSet, notInSet;
    };
    // The limit can change the answer: in "  x" the 'x' is found at 2, but with n = 2 only blanks
    // are seen and s comes back. The 0xE9 row covers a byte that is negative where char is signed.
    const Case cases[] = {
        {"hello", "lo", k_NoLimit, 2, 0}, {"hello", "lo", 2, -1, 0},   {"hello", "lo", 4, 2, 0},
        {"   ", " ", k_NoLimit, 0, 0}, // all in the set: s itself, not null
        {"  x", " ", k_NoLimit, 0, 2},    {"  x", " ", 2, 0, 0},       {"  x", "x", 2, -1, 0},
        {"abc", "", k_NoLimit, -1, 0},    {"", "a", k_NoLimit, -1, 0}, {"abc", "c", 0, -1, 0},
        {"abc", "c", -1, -1, 0},          {"a\xE9z", "\xE9", 3, 1, 0}, {"\t x", " \t", 3, 0, 2},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(At(c.s, FindInSet(c.s, c.set, c.n)), c.inSet) << c.s << " / " << c.set << " n " << c.n;
        EXPECT_EQ(At(c.s, FindNotInSet(c.s, c.set, c.n)), c.notInSet)
            << c.s << " / " << c.set << " n " << c.n;
    }
    EXPECT_EQ(FindInSet(static_cast<const char*>(nullptr), "a"), nullptr);
    EXPECT_EQ(FindInSet("a", nullptr), nullptr);
    const char* s = "abc";
    // A null set acts like an empty one: s comes back here, while FindInSet finds nothing.
    EXPECT_EQ(FindNotInSet(s, nullptr), s);
    EXPECT_EQ(FindNotInSet(static_cast<const char*>(nullptr), "a"), nullptr);
}

// A limited search over a buffer with no terminator reads only its n bytes
// (the buffers are exactly n bytes on the heap, so AddressSanitizer sees any
// byte more).
TEST(StringSearchTest, LimitedSearchesStayInsideN)
{
    const auto raw = Exact("abcd/x\\y", 8);
    const char* s = raw.get();
    EXPECT_EQ(At(s, Find(s, "cd", 8)), 2);
    // A failing search has to cover the whole range. The last possible start for two characters is
    // 6, as a start at 7 would read one byte too many.
    EXPECT_EQ(At(s, Find(s, "zz", 8)), -1);
    EXPECT_EQ(At(s, FindReverse(s, "ab", 8)), 0);
    EXPECT_EQ(At(s, FindI(s, "CD", 8)), 2);
    EXPECT_EQ(At(s, FindReverseI(s, "AB", 8)), 0);
    EXPECT_EQ(At(s, Find(s, 'q', 8)), -1);
    EXPECT_EQ(At(s, FindReverse(s, 'a', 8)), 0);
    EXPECT_EQ(At(s, FindI(s, 'Q', 8)), -1);
    EXPECT_EQ(At(s, FindReverseI(s, 'A', 8)), 0);
    EXPECT_EQ(At(s, FindPathSeparator(s, 8)), 4);
    EXPECT_EQ(At(s, FindPathSeparatorReverse(s, 8)), 6);
    EXPECT_EQ(At(s, FindInSet(s, "q", 8)), -1);
    // Each character is in the set, so all eight bytes are read before s is returned.
    EXPECT_EQ(At(s, FindNotInSet(s, "abcd/x\\y", 8)), 0);
}
