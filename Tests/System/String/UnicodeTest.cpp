/*
 * Checks the conversions between UTF-8 and UTF-16, the coding of single code points, and the two
 * conversion policies built for native strings. The converters report three things that the tables
 * check together: a status, the units written and the units read. Status 0 means the terminator
 * was converted, a positive one that the next character did not fit, and a negative one that the
 * source was null or ended too early. Inputs are mostly placed in heap blocks of exact size and
 * outputs filled with guard values, so that reading or writing too far shows up.
 */
#include "Quorvane/String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Quorvane::Unicode;
using Units = std::vector<unsigned short>;

namespace
{
// Neither guard value occurs in an expected result, so a place that still holds one was not
// written.
constexpr unsigned short k_GuardUnit = 0xABCD;
constexpr char k_GuardByte = '#';

/// A heap copy of exactly the bytes given (terminator included when the
/// caller includes it), so AddressSanitizer sees a read of one byte more.
std::unique_ptr<char[]> Exact(const std::string& bytes)
{
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    // Copying by size keeps zero bytes inside the text, which many rows depend on.
    memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

std::unique_ptr<unsigned short[]> Exact(const Units& units)
{
    // An empty list still gets one unit, which stays unset.
    std::unique_ptr<unsigned short[]> copy(new unsigned short[units.size() ? units.size() : 1]);
    std::copy(units.begin(), units.end(), copy.get());
    return copy;
}
} // namespace

// Text that converts both ways without loss, in both directions and with
// bounded and unbounded sources.
TEST(UnicodeTest, RoundTripsValidText)
{
    struct Case
    {
        const char* utf8;
        Units utf16; // with the terminator
    };
    // The rows include the last code point of the two-byte and three-byte forms and the last one
    // UTF-16 can hold. For U+1D11E the pair comes from 0x1D11E - 0x10000 = 0xD11E: the upper bits
    // 0x34 give 0xD834 and the lower ten bits 0x11E give 0xDD1E.
    const Case cases[] = {
        {"", {0}},
        {"A", {0x41, 0}},
        {"\xC3\xA9", {0xE9, 0}},
        {"\xDF\xBF", {0x7FF, 0}},
        {"\xE2\x82\xAC", {0x20AC, 0}},
        {"\xEF\xBF\xBF", {0xFFFF, 0}},
        {"\xF0\x9D\x84\x9E", {0xD834, 0xDD1E, 0}},
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF, 0}},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9Ez", {0x61, 0xE9, 0x20AC, 0xD834, 0xDD1E, 0x7A, 0}},
    };
    for (const Case& c : cases)
    {
        const unsigned int bytes = static_cast<unsigned int>(strlen(c.utf8));
        // This count includes the terminator while bytes does not, hence the + 1 and - 1 in the
        // checks below.
        const unsigned int units = static_cast<unsigned int>(c.utf16.size());
        SCOPED_TRACE(c.utf8);

        unsigned short wide[32];
        // No row expects 99, so a count that the function fails to set is noticed.
        unsigned int written = 99, read = 99;
        EXPECT_EQ(ConvertUTF8to16(wide, 32, c.utf8, k_UntilTerminator, &written, &read), 0);
        EXPECT_EQ(Units(wide, wide + written), c.utf16);
        EXPECT_EQ(read, bytes); // the terminator is not counted as read
        // The length function counts the terminator as output: "A" gives 2 with 1 byte read.
        EXPECT_EQ(ConvertUTF8to16Len(c.utf8, k_UntilTerminator, &read), static_cast<int>(units));
        EXPECT_EQ(read, bytes);

        // Bounded with the terminator inside: the same; without it: the source runs out.
        EXPECT_EQ(ConvertUTF8to16(wide, 32, c.utf8, bytes + 1, &written, &read), 0);
        EXPECT_EQ(written, units);
        // When the source runs out, all of the text is converted but no terminator is added. A
        // caller that passes a length without the terminator must not use the output as a
        // terminated string.
        EXPECT_EQ(ConvertUTF8to16(wide, 32, c.utf8, bytes, &written, &read), -1);
        EXPECT_EQ(written, units - 1);
        EXPECT_EQ(read, bytes);

        char narrow[32];
        EXPECT_EQ(ConvertUTF16to8(narrow, 32, c.utf16.data(), k_UntilTerminator, &written, &read), 0);
        EXPECT_STREQ(narrow, c.utf8);
        EXPECT_EQ(written, bytes + 1); // the terminator is counted as written
        EXPECT_EQ(read, units - 1);
        EXPECT_EQ(ConvertUTF16to8Len(c.utf16.data(), k_UntilTerminator, &read), static_cast<int>(bytes + 1));
        // The same holds in this direction: units - 1 leaves the terminator outside the limit, so
        // narrow receives the bytes of the text alone.
        EXPECT_EQ(ConvertUTF16to8(narrow, 32, c.utf16.data(), units - 1, &written, &read), -1);
        EXPECT_EQ(written, bytes);
    }
}

// A positive status is the number of bytes the next character needs: 1 for the terminator, 3 or 4
// for longer characters. That character is neither written in part nor counted as read, so the
// counts mark the point where the conversion stopped.
TEST(UnicodeTest, UTF16To8StopsAndStatuses)
{
    struct Case
    {
        const char* name;
        Units src;
        unsigned int srcUnits;
        unsigned int dstSize;
        int status;
        // Includes the terminator when the status is 0, which is why those rows give an explicit
        // length. Some literals are split after a hex escape, because a following 'A' would be
        // taken as one more hex digit.
        std::string bytes; // what is written
        unsigned int unitsRead;
    };
    // An unpaired surrogate is encoded as three bytes of its own, so 0xD834 becomes ED A0 B4. The
    // exception is a high surrogate at the end of a bounded source: it stays unread with status
    // -1, since its other half could still follow.
    const Case cases[] = {
        {"high surrogate ends bounded source", {0xD834}, 1, 16, -1, "", 0},
        {"text then high surrogate at the end", {0x41, 0xD834}, 2, 16, -1, "A", 1},
        {"high surrogate then ordinary unit",
         {0xD834, 0x41, 0},
         k_UntilTerminator,
         16,
         0,
         std::string("\xED\xA0\xB4"
                     "A\0",
                     5),
         2},
        {"high surrogate then terminator",
         {0xD834, 0},
         k_UntilTerminator,
         16,
         0,
         std::string("\xED\xA0\xB4\0", 4),
         1},
        {"lone low surrogate", {0xDD1E, 0}, k_UntilTerminator, 16, 0, std::string("\xED\xB4\x9E\0", 4), 1},
        {"no room for the terminator", {0x20AC, 0}, k_UntilTerminator, 3, 1, "\xE2\x82\xAC", 1},
        {"no room for a three-byte character", {0x41, 0x20AC, 0}, k_UntilTerminator, 3, 3, "A", 1},
        {"no room for a four-byte character", {0xD834, 0xDD1E, 0}, k_UntilTerminator, 3, 4, "", 0},
        {"pair fits, terminator does not",
         {0xD834, 0xDD1E, 0},
         k_UntilTerminator,
         4,
         1,
         "\xF0\x9D\x84\x9E",
         2},
        {"empty destination", {0}, k_UntilTerminator, 0, 1, "", 0},
        {"empty bounded source", {0x41}, 0, 16, -1, "", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto src = Exact(c.src);
        char out[16];
        memset(out, k_GuardByte, sizeof out);
        unsigned int written = 99, read = 99;
        EXPECT_EQ(ConvertUTF16to8(out, c.dstSize, src.get(), c.srcUnits, &written, &read), c.status);
        EXPECT_EQ(std::string(out, written), c.bytes);
        EXPECT_EQ(read, c.unitsRead);
        // The check starts at written and not at dstSize, so even unused room inside the
        // destination must stay untouched.
        for (size_t i = written; i < sizeof out; ++i)
        {
            EXPECT_EQ(out[i], k_GuardByte) << i;
        }
    }
    // A null source gives -1, and both count pointers may be null.
    EXPECT_EQ(ConvertUTF16to8(nullptr, 0, nullptr, k_UntilTerminator, nullptr, nullptr), -1);
}

// A negative status below -1 is minus the full length of the sequence that the limit cuts: lead
// byte E2 gives -3 and F0 gives -4. The bytes of that sequence are not counted as read.
TEST(UnicodeTest, UTF8To16StopsAndMalformedInput)
{
    struct Case
    {
        const char* name;
        std::string src; // exactly the bytes in memory
        unsigned int srcBytes;
        unsigned int dstUnits;
        int status;
        Units units; // what is written
        unsigned int bytesRead;
    };
    // Malformed input does not stop the conversion. F4 90 80 80 stands for 0x110000, above the
    // range, and becomes one 0xFFFD, while a stray 0x80 passes through as the unit 0x80. A
    // character that needs a pair is not split, so with one unit of room nothing is written and
    // the status is 1.
    const Case cases[] = {
        {"two-byte character into one unit",
         std::string("\xC3\xA9\0", 3),
         k_UntilTerminator,
         1,
         1,
         {0xE9},
         2},
        {"bounded source cuts a sequence", "\xE2\x82", 2, 8, -3, {}, 0},
        {"bounded source cuts after text", "A\xF0\x9D", 3, 8, -4, {0x41}, 1},
        {"pair into one unit", std::string("\xF0\x9D\x84\x9E\0", 5), k_UntilTerminator, 1, 1, {}, 0},
        {"beyond U+10FFFF", std::string("\xF4\x90\x80\x80\0", 5), k_UntilTerminator, 8, 0, {0xFFFD, 0}, 4},
        {"stray continuation byte", std::string("\x80\0", 2), k_UntilTerminator, 8, 0, {0x80, 0}, 1},
        // A zero byte inside a sequence ends the text; nothing after it is read.
        {"terminator cuts a sequence", std::string("\xE2\x82\0", 3), k_UntilTerminator, 8, 0, {0xFFFD, 0}, 2},
        {"terminator right after a lead byte",
         std::string("\xF0\0", 2),
         k_UntilTerminator,
         8,
         0,
         {0xFFFD, 0},
         1},
        {"terminator inside a bounded sequence", std::string("\xE2\0\x82\xAC", 4), 4, 8, 0, {0xFFFD, 0}, 1},
        {"empty bounded source", "A", 0, 8, -1, {}, 0},
        {"no room at all", std::string("A\0", 2), k_UntilTerminator, 0, 1, {}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto src = Exact(c.src);
        unsigned short out[8];
        std::fill(std::begin(out), std::end(out), k_GuardUnit);
        unsigned int written = 99, read = 99;
        EXPECT_EQ(ConvertUTF8to16(out, c.dstUnits, src.get(), c.srcBytes, &written, &read), c.status);
        // The range ends at written, so the compare also fails if the count and the stored units
        // disagree.
        EXPECT_EQ(Units(out, out + written), c.units);
        EXPECT_EQ(read, c.bytesRead);
        for (size_t i = written; i < 8; ++i)
        {
            EXPECT_EQ(out[i], k_GuardUnit) << i;
        }
    }
    EXPECT_EQ(ConvertUTF8to16(nullptr, 0, nullptr, k_UntilTerminator, nullptr, nullptr), -1);
}

// The length functions return the size needed with the terminator, or the same negative status as
// the converters. In the first row "a" needs 1 unit, the pair 2 and the terminator 1, which makes
// 4.
TEST(UnicodeTest, LengthFunctionsMatchTheConverters)
{
    struct Case8
    {
        std::string src;
        unsigned int srcBytes;
        int expected;
        unsigned int bytesRead;
    };
    // A bounded source without a terminator gives -1 and no length, even though read shows that
    // all three bytes of "abc" were covered.
    const Case8 cases8[] = {
        {std::string("a\xF0\x9D\x84\x9E\0", 6), k_UntilTerminator, 4, 5},
        {std::string("\xF4\x90\x80\x80\0", 5), k_UntilTerminator, 2, 4},
        {"\xE2\x82", 2, -3, 0},
        {std::string("\xE2\x82\0", 3), k_UntilTerminator, 2, 2},
        {"abc", 3, -1, 3},
        {"abc", 0, -1, 0},
    };
    for (const Case8& c : cases8)
    {
        const auto src = Exact(c.src);
        unsigned int read = 99;
        EXPECT_EQ(ConvertUTF8to16Len(src.get(), c.srcBytes, &read), c.expected) << c.src;
        EXPECT_EQ(read, c.bytesRead) << c.src;
    }
    unsigned int read = 99;
    // The read count is set to 0 for a null source instead of being left alone.
    EXPECT_EQ(ConvertUTF8to16Len(nullptr, k_UntilTerminator, &read), -1);
    EXPECT_EQ(read, 0u);

    struct Case16
    {
        Units src;
        unsigned int srcUnits;
        int expected;
        unsigned int unitsRead;
    };
    // The first row adds 1, 3 and 4 bytes for its characters and 1 for the terminator, which makes
    // 9. The pair counts as two of the four units read.
    const Case16 cases16[] = {
        {{0x41, 0x20AC, 0xD834, 0xDD1E, 0}, k_UntilTerminator, 9, 4},
        {{0xD834}, 1, -1, 0},
        {{0x41}, 1, -1, 1},
        {{0x41, 0}, 0, -1, 0},
    };
    for (const Case16& c : cases16)
    {
        const auto src = Exact(c.src);
        read = 99;
        EXPECT_EQ(ConvertUTF16to8Len(src.get(), c.srcUnits, &read), c.expected);
        EXPECT_EQ(read, c.unitsRead);
    }
    EXPECT_EQ(ConvertUTF16to8Len(nullptr, k_UntilTerminator, &read), -1);
    EXPECT_EQ(read, 0u);
}

// The function takes the address of the cursor and moves it past what it has decoded. On the
// terminator it returns 0 and does not move, so calling it again at the end stays there.
TEST(UnicodeTest, GetCodepointFromUTF8NeverPassesTheTerminator)
{
    struct Case
    {
        std::string bytes; // terminator included
        unsigned int codepoint;
        long advance;
    };
    // After a bad second byte the cursor moves by 2, so the 'A' after C3 is skipped and not
    // decoded by itself. The five-byte form is accepted and gives 0x200000, while the UTF-16
    // converter replaces values above 0x10FFFF.
    const Case cases[] = {
        {std::string("A\0", 2), 0x41, 1},
        {std::string("\xC3\xA9\0", 3), 0xE9, 2},
        {std::string("\xC3"
                     "A\0",
                     3),
         0xFFFD, 2},                               // not a continuation byte: still moves by 2
        {std::string("\xE2\x82\0", 3), 0xFFFD, 2}, // truncated: stops on the terminator
        {std::string("\xE2"
                     "A\0",
                     3),
         0xFFFD, 2},
        {std::string("\xF0\x9D\x84\x9E\0", 5), 0x1D11E, 4},
        {std::string("\x80\0", 2), 0x80, 1},
        {std::string("\xF8\x88\x80\x80\x80\0", 6), 0x200000, 5},
        {std::string("\0", 1), 0, 0},
    };
    for (const Case& c : cases)
    {
        const auto bytes = Exact(c.bytes);
        const char* cursor = bytes.get();
        EXPECT_EQ(GetCodepointFromUTF8(&cursor), c.codepoint) << c.bytes;
        EXPECT_EQ(cursor - bytes.get(), c.advance) << c.bytes;
    }

    // Walking a text with a cut sequence at its end ends on the terminator.
    const auto text = Exact(std::string("a\xC3\xA9\xE2\x82\0", 6));
    const char* cursor = text.get();
    std::vector<unsigned int> seen;
    // The 0 returned at the terminator ends the loop. A cut sequence gives 0xFFFD, which is not
    // zero, so it does not end the walk early.
    while (unsigned int codepoint = GetCodepointFromUTF8(&cursor))
    {
        seen.push_back(codepoint);
    }
    EXPECT_EQ(seen, (std::vector<unsigned int>{0x61, 0xE9, 0xFFFD}));
    // The offset is 1 + 2 + 2 = 5, which is the terminator itself.
    EXPECT_EQ(cursor, text.get() + 5);

    // A null argument and a cursor that is null both give 0, so a loop like the one above would
    // end at once.
    EXPECT_EQ(GetCodepointFromUTF8(nullptr), 0u);
    const char* none = nullptr;
    EXPECT_EQ(GetCodepointFromUTF8(&none), 0u);
}

TEST(UnicodeTest, GetUTF8FromCodepointEncodesAndDecodesBack)
{
    struct Case
    {
        unsigned int codepoint;
        const char* bytes;
    };
    // Neighbouring values such as 0x7F and 0x80 or 0x7FF and 0x800 show where one more byte is
    // needed. The last rows use the five-byte and six-byte forms, up to 0x7FFFFFFF with its 31
    // bits.
    const Case cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1D11E, "\xF0\x9D\x84\x9E"},
        {0x200000, "\xF8\x88\x80\x80\x80"},
        {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
        {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
    };
    for (const Case& c : cases)
    {
        // The constructor does the encoding, and the object is then read as a text and through
        // Length(), which leaves out the terminator.
        const GetUTF8FromCodepoint encoded(c.codepoint);
        EXPECT_STREQ(encoded, c.bytes) << std::hex << c.codepoint;
        EXPECT_EQ(encoded.Length(), strlen(c.bytes));
        const char* cursor = encoded.c_str();
        EXPECT_EQ(GetCodepointFromUTF8(&cursor), c.codepoint);
        // Decoding must use up the whole encoding, so a wrong length would show even if the value
        // were right.
        EXPECT_EQ(cursor, encoded.c_str() + encoded.Length());
    }
}

TEST(UnicodeTest, PassthroughPolicy)
{
    namespace P = Quorvane::StringConversion_Passthrough;
    const std::string longText(700, 'x'); // beyond the inline room
    // The list holds its own copies of the three strings, and they live until the loop ends.
    for (const std::string& text : {std::string("short/path"), longText, std::string()})
    {
        const P::ToNative native(text.c_str());
        EXPECT_EQ(std::string(native.c_str()), text);
    }
    // A null source becomes an empty text, so the result can be read without a null check.
    const P::ToNative fromNull(nullptr);
    EXPECT_STREQ(fromNull, "");

    char out[5];
    // The size counts the terminator, so 5 bytes keep four characters.
    P::ConvertToApplication(out, sizeof out, "abcdefg");
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(P::Length("abc"), 3u);
    EXPECT_EQ(P::Length(nullptr), 0u);
}

TEST(UnicodeTest, UTF16PolicyToNative)
{
    namespace U = Quorvane::StringConversion_UTF16ToUTF8;
    const U::ToNative native("a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
    // Length leaves out the terminator, so the + 1 brings it into the compare and proves that it
    // is there.
    EXPECT_EQ(Units(native.c_str(), native.c_str() + U::Length(native) + 1),
              (Units{0x61, 0xE9, 0x20AC, 0xD834, 0xDD1E, 0}));

    // Beyond the inline room, and four-byte characters only (the tightest fit).
    std::string longText;
    // Each character has four bytes and becomes two units, so 800 bytes give the 400 units
    // expected below.
    for (int i = 0; i < 200; ++i)
    {
        longText += "\xF0\x9D\x84\x9E";
    }
    const U::ToNative wide(longText.c_str());
    ASSERT_EQ(U::Length(wide), 400u);
    // Converting back needs 800 bytes and the terminator, so nothing is cut and the status is 0.
    char back[1024];
    EXPECT_EQ(U::ConvertToApplication(back, sizeof back, wide), 0);
    EXPECT_EQ(std::string(back), longText);

    // A cut sequence at the end still gives a terminated native string.
    const U::ToNative cut("ab\xE2\x82");
    EXPECT_EQ(Units(cut.c_str(), cut.c_str() + U::Length(cut) + 1), (Units{0x61, 0x62, 0xFFFD, 0}));

    const U::ToNative fromNull(nullptr);
    // An object made from null and a null pointer itself both have length 0.
    EXPECT_EQ(U::Length(fromNull), 0u);
    EXPECT_EQ(U::Length(nullptr), 0u);
}

// Unlike the plain converter, this policy leaves a terminated text even when the output is full,
// by taking back the last whole character if needed. The status still reports the cut.
TEST(UnicodeTest, UTF16PolicyToApplicationAlwaysTerminates)
{
    namespace U = Quorvane::StringConversion_UTF16ToUTF8;
    const unsigned short text[] = {0x61, 0x20AC, 0x62, 0};
    struct Case
    {
        unsigned long size;
        int status;
        const char* expected;
    };
    // The text needs 1 + 3 + 1 bytes and a terminator. With size 5 the characters fill the buffer,
    // so 'b' is given up. With size 4 the three-byte character is removed as a whole. With size 3
    // it never fitted, and the two bytes left after 'a' hold the terminator.
    const Case cases[] = {
        {6, 0,
         "a\xE2\x82\xAC"
         "b"},                   // exact fit
        {5, 1, "a\xE2\x82\xAC"}, // the last character makes room for the terminator
        {4, 1, "a"},             // never half a character
        {3, 3, "a"},
        {1, 3, ""},
    };
    for (const Case& c : cases)
    {
        char out[16];
        memset(out, k_GuardByte, sizeof out);
        EXPECT_EQ(U::ConvertToApplication(out, c.size, text), c.status) << c.size;
        EXPECT_STREQ(out, c.expected) << c.size;
        for (size_t i = c.size; i < sizeof out; ++i)
        {
            EXPECT_EQ(out[i], k_GuardByte) << i;
        }
    }
    char out[4] = "zzz";
    // A null source has to empty the buffer, so the old "zzz" must not remain.
    U::ConvertToApplication(out, sizeof out, nullptr);
    EXPECT_STREQ(out, "");
    // A null destination gives status 1 whatever the size says, so it is not taken for success.
    EXPECT_EQ(U::ConvertToApplication(nullptr, 8, text), 1);
}
