// CRC-32: the check value, continuing over pieces, and a running value that
// an empty or null piece leaves as it was.

#include "Quorvane/Util/Crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace Quorvane::Util;

TEST(CRC32Test, CheckValues)
{
    EXPECT_EQ(CRC32("123456789", 9, 0), 0xCBF43926u);
    // Leaving out the running value must be the same as starting from 0.
    EXPECT_EQ(CRC32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(CRC32("The quick brown fox jumps over the lazy dog", 43, 0), 0x414FA339u);
    EXPECT_EQ(CRC32("", 0, 0), 0u);
}

TEST(CRC32Test, PiecesContinueFromTheRunningValue)
{
    std::mt19937 random(7);
    std::vector<unsigned char> data(1000);
    for (unsigned char& b : data)
        b = static_cast<unsigned char>(random());
    const unsigned int whole = CRC32(data.data(), 1000, 0);
    // The splits fall on and beside multiples of 4, 8 and 16, where code that handles several
    // bytes at a time changes over to single bytes; 0 and 1000 leave one piece empty.
    for (unsigned int split : {0u, 1u, 3u, 4u, 7u, 8u, 15u, 16u, 31u, 500u, 999u, 1000u})
    {
        const unsigned int first = CRC32(data.data(), split, 0);
        // The checksum of the first piece goes in as the running value, so the result must equal
        // that of the undivided data.
        EXPECT_EQ(CRC32(data.data() + split, 1000 - split, first), whole) << split;
    }
}

TEST(CRC32Test, NothingToAddKeepsTheRunningValue)
{
    const unsigned int running = CRC32("abc", 3, 0);
    EXPECT_EQ(CRC32("xyz", 0, running), running);
    EXPECT_EQ(CRC32(nullptr, 0, running), running);
    // A null pointer counts as no data even with a length of 16, so nothing may be read through
    // it.
    EXPECT_EQ(CRC32(nullptr, 16, running), running);
}
