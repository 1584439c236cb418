// The 1996 Jenkins hash in this core's form (leftover count added to c), and
// its lower-case folding form.

#include "Quorvane/Util/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Quorvane;
using namespace Quorvane::Util;

TEST(BurtleBobTest, GoldenValues)
{
    struct Case
    {
        const char* text;
        unsigned int seed;
        uint32 plain;
        uint32 folded;
    };
    // Values from an independent implementation of the steps; lengths 0, 1,
    // 3, exactly one block, one block and one byte, and several blocks.
    const Case cases[] = {
        {"", 0, 0xBD49D10Du, 0xBD49D10Du},
        {"", 7, 0x17C6F823u, 0x17C6F823u},
        {"a", 0, 0x29EEC818u, 0x29EEC818u},
        {"a", 7, 0x3A284885u, 0x3A284885u},
        {"abc", 0, 0x251E4793u, 0x251E4793u},
        {"Hello, World", 0, 0x25AAA64Au, 0xE5B4156Au},
        {"Hello, World", 7, 0x87372BF9u, 0x546B1AC7u},
        {"hello, world", 0, 0xE5B4156Au, 0xE5B4156Au},
        {"123456789012", 0, 0x39F1B84Au, 0x39F1B84Au},
        {"1234567890123", 0, 0xD4D85B37u, 0xD4D85B37u},
        {"Data\\Interface\\Glue.xml", 0, 0x81EE77A4u, 0xA2721ECFu},
        {"DATA\\INTERFACE\\GLUE.XML", 0, 0xE1430763u, 0xA2721ECFu},
        {"The quick brown fox jumps over the lazy dog", 0, 0x51CAF416u, 0x8774B698u},
        {"The quick brown fox jumps over the lazy dog", 7, 0x33554042u, 0xA374DA0Fu},
    };
    for (const Case& k : cases)
    {
        const unsigned int length = static_cast<unsigned int>(std::strlen(k.text));
        EXPECT_EQ(BurtleBob(k.text, length, k.seed), k.plain) << '"' << k.text << "\" seed " << k.seed;
        EXPECT_EQ(BurtleBob(k.text, k.seed), k.plain) << '"' << k.text << "\" seed " << k.seed;
        EXPECT_EQ(BurtleBobI(k.text, length, k.seed), k.folded) << '"' << k.text << "\" seed " << k.seed;
        EXPECT_EQ(BurtleBobI(k.text, k.seed), k.folded) << '"' << k.text << "\" seed " << k.seed;
    }
}

TEST(BurtleBobTest, NullTextHashesAsEmpty)
{
    EXPECT_EQ(BurtleBob(static_cast<const char*>(nullptr), 3), BurtleBob("", 3));
    EXPECT_EQ(BurtleBobI(static_cast<const char*>(nullptr), 3), BurtleBob("", 3));
    EXPECT_EQ(BurtleBob(nullptr, 0, 3), BurtleBob("", 3));
}

TEST(BurtleBobTest, FoldingCoversBlocksAndTailAtEveryLength)
{
    // Mixed-case texts of every length up to three blocks and a tail: the
    // folding form must agree with the plain hash of the lower-cased text.
    const std::string source = "AbCdEfGhIjKlMnOpQrStUvWxYz@[`{ZzAa09_\\Q";
    for (std::size_t length = 0; length <= source.size(); ++length)
    {
        const std::string mixed = source.substr(0, length);
        std::string lower = mixed;
        for (char& ch : lower)
        {
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch + 0x20);
        }
        const unsigned int n = static_cast<unsigned int>(length);
        EXPECT_EQ(BurtleBobI(mixed.data(), n, 11), BurtleBob(lower.data(), n, 11)) << length;
        if (mixed != lower)
        {
            EXPECT_NE(BurtleBob(mixed.data(), n, 11), BurtleBob(lower.data(), n, 11)) << length;
        }
    }
}

TEST(BurtleBobTest, FoldingLeavesNonLettersAlone)
{
    // Only A-Z fold: '@' (0x40) and '[' (0x5B) border them, and bytes above
    // 0x7F are never touched.
    const char* pairs[][2] = {{"@", "`"}, {"[", "{"}, {"\xC9", "\xE9"}, {"x\xC0y", "x\xE0y"}};
    for (const auto& pair : pairs)
        EXPECT_NE(BurtleBobI(pair[0], 0), BurtleBobI(pair[1], 0)) << pair[0];
}
