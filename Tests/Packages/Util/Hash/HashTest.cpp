// The core's string hashes: FNV-1a with the standard bases, the upper-case
// folding forms, and MD5 as the 128-bit hash.

#include "Quorvane/Util/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Quorvane;
using namespace Quorvane::Util;

TEST(HashTest, EmptyAndNullTextsGiveTheOffsetBasis)
{
    const char* null = nullptr;
    for (uint32 h : {Hash32(""), Hash32(null), Hash32(nullptr, 0), Hash32I(""), Hash32I(null)})
        EXPECT_EQ(h, 0x811C9DC5u);
    for (uint64 h : {Hash64(""), Hash64(null), Hash64(nullptr, 0), Hash64I(""), Hash64I(null)})
        EXPECT_EQ(h, 0xCBF29CE484222325ull);
}

TEST(HashTest, GoldenValues)
{
    struct Case
    {
        const char* text;
        // In each pair the second value is the one expected from the folding form.
        uint32 h32, h32i;
        uint64 h64, h64i;
    };
    // The two path rows share their folded values, and these equal the plain values of the
    // upper-case row (0x786AD6E4 for 32 bits). The digits row has no letters, so its plain and
    // folded values are the same.
    const Case cases[] = {
        {"a", 0xE40C292Cu, 0xC40BF6CCu, 0xAF63DC4C8601EC8Cull, 0xAF63FC4C860222ECull},
        {"abc", 0x1A47E90Bu, 0x5C842F6Bu, 0xE71FA2190541574Bull, 0xFA2FE219A07442EBull},
        {"hello, world", 0x4D0EA41Du, 0xBE51A91Du, 0x17A1A4F267BE633Dull, 0xB6F67E2D73147E3Dull},
        {"Data\\Interface\\Glue.xml", 0x8F8E2C44u, 0x786AD6E4u, 0x68BF8CEE9B06A8E4ull, 0x6FF1980BE264F484ull},
        {"DATA\\INTERFACE\\GLUE.XML", 0x786AD6E4u, 0x786AD6E4u, 0x6FF1980BE264F484ull, 0x6FF1980BE264F484ull},
        {"123456789012", 0x2858FDA7u, 0x2858FDA7u, 0x9684504508E47147ull, 0x9684504508E47147ull},
    };
    for (const Case& k : cases)
    {
        const unsigned int length = static_cast<unsigned int>(std::strlen(k.text));
        EXPECT_EQ(Hash32(k.text), k.h32) << k.text;
        EXPECT_EQ(Hash32(k.text, length), k.h32) << k.text;
        EXPECT_EQ(Hash32I(k.text), k.h32i) << k.text;
        EXPECT_EQ(Hash32I(k.text, length), k.h32i) << k.text;
        EXPECT_EQ(Hash64(k.text), k.h64) << k.text;
        EXPECT_EQ(Hash64(k.text, length), k.h64) << k.text;
        EXPECT_EQ(Hash64I(k.text), k.h64i) << k.text;
        EXPECT_EQ(Hash64I(k.text, length), k.h64i) << k.text;
    }
}

TEST(HashTest, FoldingFormsIgnoreCaseOfAsciiLettersOnly)
{
    // Every byte value: the folding forms equal the plain hash of the
    // C-locale upper-case byte, so only a-z change and 0x80-0xFF never do.
    for (int value = 1; value < 256; ++value)
    {
        const char byte = static_cast<char>(value);
        // For example 'a' (0x61) becomes 'A' (0x41), while 0xE9 stays 0xE9. The range test uses
        // the int value, so it does not depend on whether char is signed.
        const char upper = (value >= 'a' && value <= 'z') ? static_cast<char>(value - 0x20) : byte;
        // A single char has no terminator after it, so the length has to be given.
        EXPECT_EQ(Hash32I(&byte, 1), Hash32(&upper, 1)) << value;
        EXPECT_EQ(Hash64I(&byte, 1), Hash64(&upper, 1)) << value;
    }
    EXPECT_EQ(Hash32I("Interface\\AddOns"), Hash32I("iNTERFACE\\aDDoNS"));
    EXPECT_EQ(Hash64I("Interface\\AddOns"), Hash64I("iNTERFACE\\aDDoNS"));
    // 0xE9 and 0xC9 differ by 0x20 just as an ASCII letter pair does, so folding by that bit
    // without a range check would wrongly make these equal.
    EXPECT_NE(Hash32I("caf\xE9"), Hash32I("CAF\xC9"));
    EXPECT_NE(Hash64I("caf\xE9"), Hash64I("CAF\xC9"));
}

TEST(HashTest, Hash128IsTheMD5Digest)
{
    char text[33];
    // ASSERT rather than EXPECT, because text is uninitialized until ToAscii succeeds and the next
    // line reads it as a string.
    ASSERT_TRUE(Hash128("abc").ToAscii(text, sizeof(text)));
    EXPECT_STREQ(text, "900150983CD24FB0D6963F7D28E17F72");
    ASSERT_TRUE(Hash128("abc", 3).ToAscii(text, sizeof(text)));
    EXPECT_STREQ(text, "900150983CD24FB0D6963F7D28E17F72");
    const char* null = nullptr;
    // Null counts as an empty message, so the result is the MD5 of zero bytes.
    ASSERT_TRUE(Hash128(null).ToAscii(text, sizeof(text)));
    EXPECT_STREQ(text, "D41D8CD98F00B204E9800998ECF8427E");
}
