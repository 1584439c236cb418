// MD5: the RFC 1321 suite and the one-block transform (what MD5 shares with
// SHA-1 is checked in BlockDigestTest).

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

TEST(MD5Test, BlockTransformLeavesBufferAndCountAlone)
{
    // The one-block transform folds 64 bytes into the state only: bytes
    // already buffered and the bit count carry on as if it had not run.
    const std::vector<unsigned char> block = QuorvaneTest::RandomBytes(64, 3);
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
