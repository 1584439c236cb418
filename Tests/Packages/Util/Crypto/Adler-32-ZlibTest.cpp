// Adler-32: the check value, continuing over pieces, combining piece
// checksums, and a running value that an empty or null piece leaves as it was.

#include "Quorvane/Util/Crypto.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Quorvane::Util;

TEST(Adler32Test, CheckValues)
{
    EXPECT_EQ(Adler32("Wikipedia", 9, 1), 0x11E60398u);
    EXPECT_EQ(Adler32("Wikipedia", 9), 0x11E60398u);
    EXPECT_EQ(Adler32("", 0, 1), 1u);
}

TEST(Adler32Test, PiecesContinueAndCombine)
{
    // 6000 bytes of 0xFF pass the 5552-byte point where zlib must reduce its sums.
    std::mt19937 random(8);
    std::vector<unsigned char> data(12000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = i < 6000 ? 0xFF : static_cast<unsigned char>(random());
    const unsigned int whole = Adler32(data.data(), data.size(), 1);
    for (unsigned int split : {0u, 1u, 15u, 16u, 5551u, 5552u, 5553u, 6000u, 11999u, 12000u})
    {
        const unsigned int first = Adler32(data.data(), split, 1);
        const unsigned int second = Adler32(data.data() + split, data.size() - split, 1);
        EXPECT_EQ(Adler32(data.data() + split, data.size() - split, first), whole) << split;
        EXPECT_EQ(Adler32Combine(first, second, static_cast<unsigned int>(data.size() - split)), whole)
            << split;
    }
}

TEST(Adler32Test, NothingToAddKeepsTheRunningValue)
{
    const unsigned int running = Adler32("abc", 3, 1);
    EXPECT_EQ(Adler32("xyz", 0, running), running);
    EXPECT_EQ(Adler32(nullptr, 0, running), running);
    EXPECT_EQ(Adler32(nullptr, 16, running), running);
}
