// MD5: the RFC 1321 suite, incremental feeding across block boundaries, and
// agreement with the openssl command line on random data.

#include "Quorvane/Util/Crypto.h"

#include "Packages/Util/Crypto/OpensslDgst.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Quorvane::Util;

namespace
{
std::string Text(const Digest<16>& digest)
{
    char text[33];
    return digest.ToAscii(text, sizeof(text)) ? std::string(text) : std::string();
}

std::vector<unsigned char> RandomBytes(std::size_t length, unsigned int seed)
{
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(length);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

struct Vector
{
    const char* message;
    const char* digest;
};

const Vector k_rfc1321[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};
} // namespace

TEST(MD5Test, Rfc1321SuiteAtOnceAndByteByByte)
{
    for (const Vector& v : k_rfc1321)
    {
        const unsigned int length = static_cast<unsigned int>(std::strlen(v.message));
        Digest<16> digest;
        MD5::Hash(digest, v.message, length);
        EXPECT_EQ(Text(digest), v.digest) << v.message;
        MD5::Hash(digest, v.message);
        EXPECT_EQ(Text(digest), v.digest) << v.message;

        MD5 context;
        context.Prepare();
        for (unsigned int i = 0; i < length; ++i)
            context.Process(v.message + i, 1);
        context.Finish(digest);
        EXPECT_EQ(Text(digest), v.digest) << v.message;

        context.Prepare();
        context.Process(v.message);
        context.Finish(digest);
        EXPECT_EQ(Text(digest), v.digest) << v.message;
    }
}

TEST(MD5Test, NullAndEmptyInputsAddNothing)
{
    Digest<16> digest;
    MD5::Hash(digest, static_cast<const char*>(nullptr));
    EXPECT_EQ(Text(digest), "D41D8CD98F00B204E9800998ECF8427E");
    MD5 context;
    context.Process("ab");
    context.Process(static_cast<const char*>(nullptr));
    context.Process("", 0);
    context.Process(nullptr, 0);
    context.Process("c");
    context.Finish(digest);
    EXPECT_EQ(Text(digest), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(MD5Test, IncrementalMatchesOneShotAcrossBlockBoundaries)
{
    const std::vector<unsigned char> data = RandomBytes(300, 1);
    Digest<16> expect;
    MD5::Hash(expect, data.data(), static_cast<unsigned int>(data.size()));
    // Pieces [0, s1), [s1, s2), [s2, end): head and tail through the buffer,
    // whole blocks straight from the data, and fills that end exactly on a block.
    const unsigned int splits[][2] = {{0, 0},     {1, 1},     {55, 56},   {56, 64},   {63, 64},   {64, 64},
                                      {64, 128},  {65, 129},  {1, 65},    {63, 191},  {100, 100}, {119, 120},
                                      {127, 255}, {128, 300}, {299, 300}, {200, 264}, {3, 250}};
    for (const auto& split : splits)
    {
        MD5 context;
        context.Process(data.data(), split[0]);
        context.Process(data.data() + split[0], split[1] - split[0]);
        context.Process(data.data() + split[1], static_cast<unsigned int>(data.size()) - split[1]);
        Digest<16> digest;
        context.Finish(digest);
        EXPECT_EQ(digest, expect) << split[0] << "," << split[1];
    }
}

TEST(MD5Test, UnalignedInputGivesTheSameDigest)
{
    const std::vector<unsigned char> data = RandomBytes(1000, 2);
    std::vector<unsigned char> storage(data.size() + 8);
    Digest<16> expect;
    MD5::Hash(expect, data.data(), static_cast<unsigned int>(data.size()));
    for (std::size_t offset = 1; offset < 8; ++offset)
    {
        std::memcpy(storage.data() + offset, data.data(), data.size());
        Digest<16> digest;
        MD5::Hash(digest, storage.data() + offset, static_cast<unsigned int>(data.size()));
        EXPECT_EQ(digest, expect) << offset;
    }
}

TEST(MD5Test, BlockTransformLeavesBufferAndCountAlone)
{
    // The one-block transform folds 64 bytes into the state only: bytes
    // already buffered and the bit count carry on as if it had not run.
    const std::vector<unsigned char> block = RandomBytes(64, 3);
    MD5 first;
    first.Process(block.data()); // a block transform, not an append
    first.Process("xyzw");
    MD5 second;
    second.Process("xy");
    second.Process(block.data());
    second.Process("zw");
    Digest<16> a, b, plain;
    first.Finish(a);
    second.Finish(b);
    MD5::Hash(plain, "xyzw");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, plain);
}

TEST(MD5Test, AgreesWithOpensslOnRandomData)
{
    if (!QuorvaneTest::HaveOpensslCommand())
        GTEST_SKIP() << "openssl command not found";
    const std::size_t sizes[] = {0,   1,   3,   55,  56,  57,   63,   64,     65,
                                 119, 120, 127, 128, 129, 1000, 4109, 100003, 1048583};
    unsigned int seed = 100;
    for (std::size_t size : sizes)
    {
        const std::vector<unsigned char> data = RandomBytes(size, seed++);
        Digest<16> digest;
        MD5::Hash(digest, data.data(), static_cast<unsigned int>(data.size()));
        EXPECT_EQ(QuorvaneTest::Lower(Text(digest)), QuorvaneTest::OpensslDigest("md5", data)) << size;
    }
}
