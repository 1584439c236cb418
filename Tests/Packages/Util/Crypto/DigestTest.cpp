// The digest value: hex text form both ways, the hex digit tables, ordering
// and the all-zero "no digest" value.

#include "Quorvane/Util/Crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace Quorvane::Util;

TEST(DigestTest, HexDigitTables)
{
    for (int value = 0; value < 256; ++value)
    {
        EXPECT_EQ(itox(static_cast<unsigned char>(value)), "0123456789ABCDEF"[value & 15]) << value;
        int expect = 0;
        if (value >= '0' && value <= '9')
            expect = value - '0';
        else if (value >= 'a' && value <= 'f')
            expect = value - 'a' + 10;
        else if (value >= 'A' && value <= 'F')
            expect = value - 'A' + 10;
        EXPECT_EQ(xtoi(static_cast<char>(value)), expect) << value;
    }
}

TEST(DigestTest, TextFormIsUpperCaseFirstByteFirstHighNibbleFirst)
{
    Digest<16> digest;
    digest[0] = 0x01;
    digest[1] = 0xAB;
    char text[40];
    std::memset(text, 'x', sizeof(text));
    ASSERT_TRUE(digest.ToAscii(text, 33));
    EXPECT_STREQ(text, "01AB0000000000000000000000000000");

    // Too small by one: false and nothing written.
    char small[33];
    std::memset(small, 'x', sizeof(small));
    EXPECT_FALSE(digest.ToAscii(small, 32));
    for (char ch : small)
        EXPECT_EQ(ch, 'x');
    EXPECT_FALSE(digest.ToAscii(small, -1));
    EXPECT_FALSE(digest.ToAscii(nullptr, 64));

    Digest<20> wide;
    wide[19] = 0xFE;
    char wideText[41];
    EXPECT_FALSE(wide.ToAscii(wideText, 40));
    ASSERT_TRUE(wide.ToAscii(wideText, 41));
    EXPECT_STREQ(wideText, "00000000000000000000000000000000000000FE");
}

TEST(DigestTest, ParsingText)
{
    const char* upper = "0123456789ABCDEFFEDCBA9876543210";
    Digest<16> fromUpper;
    fromUpper = upper;
    char back[33];
    ASSERT_TRUE(fromUpper.ToAscii(back, sizeof(back)));
    EXPECT_STREQ(back, upper);

    Digest<16> fromLower;
    fromLower = "0123456789abcdeffedcba9876543210";
    EXPECT_EQ(fromLower, fromUpper);

    // A non-digit counts as 0 for its nibble only.
    Digest<16> odd;
    odd = "G1Z2000000000000000000000000000g";
    EXPECT_EQ(odd[0], 0x01);
    EXPECT_EQ(odd[1], 0x02);
    EXPECT_EQ(odd[15], 0x00);

    // Wrong lengths and null leave the digest as it was.
    struct Case
    {
        const char* text;
    };
    const Case unchanged[] = {{"0123456789ABCDEFFEDCBA987654321"},
                              {"0123456789ABCDEFFEDCBA98765432100"},
                              {""},
                              {nullptr},
                              {"0123456789ABCDEFFEDCBA9876543210 and a long tail after the digits"}};
    for (const Case& k : unchanged)
    {
        Digest<16> digest = fromUpper;
        digest = k.text;
        EXPECT_EQ(digest, fromUpper) << (k.text != nullptr ? k.text : "(null)");
    }

    Digest<20> sha;
    sha = "A9993E364706816ABA3E25717850C26C9CD0D89D";
    EXPECT_EQ(sha[0], 0xA9);
    EXPECT_EQ(sha[19], 0x9D);
}

TEST(DigestTest, OrderingIsUnsignedByteByByte)
{
    Digest<16> low, high, zero;
    low[0] = 0x7F;
    low[1] = 0xFF;
    high[0] = 0x80; // as a signed char this would sort first
    EXPECT_LT(low, high);
    EXPECT_GT(high, low);
    EXPECT_EQ(zero, Digest<16>::k_invalid);
    EXPECT_FALSE(zero.IsValid());
    EXPECT_TRUE(low.IsValid());

    // The all-zero digest orders before any digest with a nonzero byte anywhere.
    for (std::size_t i = 0; i < 16; ++i)
    {
        Digest<16> d;
        d[i] = 1;
        EXPECT_LT(Digest<16>::k_invalid, d) << i;
        EXPECT_NE(Digest<16>::k_invalid, d) << i;
    }
    // The first differing byte decides, whatever follows.
    Digest<16> a, b;
    a[3] = 1;
    a[4] = 0xFF;
    b[3] = 2;
    EXPECT_LT(a, b);

    // Usable as an ordered-map key.
    std::map<Digest<16>, int> byDigest{{high, 2}, {low, 1}, {zero, 0}};
    int expect = 0;
    for (const auto& [key, value] : byDigest)
        EXPECT_EQ(value, expect++);
}
