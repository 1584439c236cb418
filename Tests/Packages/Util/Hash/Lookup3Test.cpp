// lookup3: the reference's published check values, its zero-length rule, and
// results that do not depend on the alignment of the key.

#include "Quorvane/Util/Hash.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Util;

namespace
{
// Checks the lookup3 functions against published values and against each other. hashlittle2 and
// hashword2 take two seeds through pointers and write two results back over them, so the tests
// load fresh variables before each call. The remaining tests vary alignment, length, single bits
// and word order, where a mistake in reading the key's tail or its words would show.
const char k_fourScore[] = "Four score and seven years ago";
// sizeof counts the terminator, which is not part of the key; that leaves 30 bytes.
constexpr unsigned long k_fourScoreLength = sizeof(k_fourScore) - 1;

std::vector<unsigned char> Pattern(std::size_t length)
{
    std::vector<unsigned char> bytes(length);
    // The bytes run 11, 48, 85 and so on. As 37 is odd, no value repeats within 256 bytes, so a
    // byte read from the wrong position does not pass for the right one.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    return bytes;
}
} // namespace

TEST(Lookup3Test, PublishedCheckValues)
{
    struct Case
    {
        // Inputs and outputs pair up by name: c seeds and receives the primary result, b the
        // secondary one.
        uint32 c, b;             // seeds in
        uint32 expectC, expectB; // results out
    };
    const Case cases[] = {
        {0, 0, 0x17770551u, 0xCE7226E6u},
        {0, 1, 0xE3607CAEu, 0xBD371DE4u},
        {1, 0, 0xCD628161u, 0x6CBEA4B3u},
    };
    for (const Case& k : cases)
    {
        uint32 c = k.c;
        uint32 b = k.b;
        hashlittle2(k_fourScore, k_fourScoreLength, &c, &b);
        EXPECT_EQ(c, k.expectC) << "seeds " << k.c << "," << k.b;
        EXPECT_EQ(b, k.expectB) << "seeds " << k.c << "," << k.b;
    }
    // The one-seed form equals the c result for a b seed of 0, so these two values repeat the
    // first and third rows above.
    EXPECT_EQ(hashlittle(k_fourScore, k_fourScoreLength, 0), 0x17770551u);
    EXPECT_EQ(hashlittle(k_fourScore, k_fourScoreLength, 1), 0xCD628161u);
    EXPECT_EQ(hashlittle("", 0, 0), 0xDEADBEEFu);
    EXPECT_EQ(hashlittle("", 0, 0xDEADBEEFu), 0xBD5B7DDEu);
    EXPECT_EQ(hashbig(k_fourScore, k_fourScoreLength, 0), 0x65E759CBu);
}

TEST(Lookup3Test, ZeroLengthReturnsInitialValuesUnmixed)
{
    struct Case
    {
        uint32 c, b, expectC, expectB;
    };
    // With no bytes to mix, b becomes 0xDEADBEEF plus the c seed, and c becomes that sum plus the
    // b seed, modulo 2^32. In the third row b is 0xDEADBEEF doubled, 0xBD5B7DDE, and adding the b
    // seed gives c = 0x9C093CCD.
    const Case cases[] = {
        {0, 0, 0xDEADBEEFu, 0xDEADBEEFu},
        {0, 0xDEADBEEFu, 0xBD5B7DDEu, 0xDEADBEEFu},
        {0xDEADBEEFu, 0xDEADBEEFu, 0x9C093CCDu, 0xBD5B7DDEu},
        {2, 1, 0xDEADBEEFu + 2 + 1, 0xDEADBEEFu + 2},
    };
    for (const Case& k : cases)
    {
        uint32 c = k.c;
        uint32 b = k.b;
        hashlittle2(nullptr, 0, &c, &b);
        EXPECT_EQ(c, k.expectC);
        EXPECT_EQ(b, k.expectB);
        // The call above replaced both variables with its results, so the seeds are loaded again.
        c = k.c;
        b = k.b;
        hashword2(nullptr, 0, &c, &b);
        EXPECT_EQ(c, k.expectC);
        EXPECT_EQ(b, k.expectB);
    }
    EXPECT_EQ(hashword(nullptr, 0, 5), 0xDEADBEEFu + 5);
    EXPECT_EQ(hashbig(nullptr, 0, 5), 0xDEADBEEFu + 5);
}

TEST(Lookup3Test, ByteFormsIgnoreAlignment)
{
    const std::vector<unsigned char> source = Pattern(64);
    // The alignment makes offset 0 a true word-aligned baseline, and the 8 spare bytes leave room
    // for the shifted copies.
    alignas(16) unsigned char storage[64 + 8];
    // Keys are taken in blocks of 12 bytes, so 40 covers every tail length as well as keys of
    // several blocks.
    for (unsigned long length = 0; length <= 40; ++length)
    {
        std::memcpy(storage, source.data(), length);
        const uint32 little = hashlittle(storage, length, 0x1234u);
        const uint32 big = hashbig(storage, length, 0x1234u);
        uint32 c0 = 7, b0 = 9;
        hashlittle2(storage, length, &c0, &b0);
        for (std::size_t offset = 1; offset < 8; ++offset)
        {
            // Each copy comes from source, not from the previous position in storage, so
            // overlapping the last copy cannot damage the key.
            std::memmove(storage + offset, source.data(), length);
            EXPECT_EQ(hashlittle(storage + offset, length, 0x1234u), little) << length << "@" << offset;
            EXPECT_EQ(hashbig(storage + offset, length, 0x1234u), big) << length << "@" << offset;
            uint32 c = 7, b = 9;
            hashlittle2(storage + offset, length, &c, &b);
            EXPECT_EQ(c, c0) << length << "@" << offset;
            EXPECT_EQ(b, b0) << length << "@" << offset;
        }
    }
}

TEST(Lookup3Test, EveryByteOfEveryLengthCounts)
{
    // A dropped or misplaced tail byte shows as two keys that hash alike.
    for (unsigned long length = 1; length <= 40; ++length)
    {
        std::vector<unsigned char> key = Pattern(length);
        const uint32 little = hashlittle(key.data(), length, 0);
        const uint32 big = hashbig(key.data(), length, 0);
        for (unsigned long i = 0; i < length; ++i)
        {
            // Flips the lowest bit of one byte and leaves the rest of the key alone.
            key[i] ^= 0x01;
            EXPECT_NE(hashlittle(key.data(), length, 0), little) << "length " << length << " byte " << i;
            EXPECT_NE(hashbig(key.data(), length, 0), big) << "length " << length << " byte " << i;
            // XOR with 0x81 undoes the low-bit flip and flips the top bit instead. The first byte
            // goes 0x0B, 0x0A, 0x8B, and the XOR with 0x80 below brings it back to 0x0B before the
            // next position is tried.
            key[i] ^= 0x81;
            EXPECT_NE(hashlittle(key.data(), length, 0), little) << "length " << length << " byte " << i;
            key[i] ^= 0x80;
        }
    }
}

TEST(Lookup3Test, WordFormsMatchByteFormsOverTheSameWords)
{
    // On a little-endian machine hashword over n words is hashlittle over 4n
    // bytes; hashbig over each word's bytes reversed agrees with it too.
    const uint32 words[] = {0x01020304u, 0xA0B0C0D0u, 0xDEADBEEFu, 0x00000000u, 0xFFFFFFFFu,
                            0x13579BDFu, 0x2468ACE0u, 0x0F0F0F0Fu, 0x12345678u, 0x9ABCDEF0u};
    // Counts 0 to 10 include the empty key and keys that end on and between the three-word blocks.
    for (unsigned long count = 0; count <= std::size(words); ++count)
    {
        unsigned char reversed[sizeof(words)];
        for (unsigned long i = 0; i < count; ++i)
        {
            // Writes each word most significant byte first, so 0x01020304 is stored as 01 02 03
            // 04, the order in which hashbig puts words together on any machine.
            for (int k = 0; k < 4; ++k)
                reversed[4 * i + k] = static_cast<unsigned char>(words[i] >> (8 * (3 - k)));
        }
        // hashword counts words and the byte forms count bytes, hence 4 * count below. The results
        // can only agree because the length mixed into the starting value is the byte length in
        // both.
        const uint32 viaWords = hashword(words, count, 0x77u);
        EXPECT_EQ(hashbig(reversed, 4 * count, 0x77u), viaWords) << count;
        // On a big-endian machine hashlittle would see the bytes of each word in the opposite
        // order, so this equality holds only here.
        if constexpr (std::endian::native == std::endian::little)
        {
            EXPECT_EQ(hashlittle(words, 4 * count, 0x77u), viaWords) << count;
            uint32 c1 = 3, b1 = 4, c2 = 3, b2 = 4;
            hashword2(words, count, &c1, &b1);
            hashlittle2(words, 4 * count, &c2, &b2);
            EXPECT_EQ(c1, c2) << count;
            EXPECT_EQ(b1, b2) << count;
        }
    }
}

TEST(Lookup3Test, SecondSeedChangesOnlyTheHashlittle2Result)
{
    // hashlittle is hashlittle2 with *pb = 0; a nonzero *pb changes both outputs.
    const std::vector<unsigned char> key = Pattern(29);
    // A b seed of 0 adds nothing to the starting state, which is what makes c match hashlittle
    // with seed 5.
    uint32 c = 5, b = 0;
    hashlittle2(key.data(), key.size(), &c, &b);
    EXPECT_EQ(c, hashlittle(key.data(), key.size(), 5));
    uint32 c2 = 5, b2 = 1;
    hashlittle2(key.data(), key.size(), &c2, &b2);
    EXPECT_NE(c2, c);
    EXPECT_NE(b2, b);
}
