// What MD5 and SHA-1 share, checked on both: null and empty input adds
// nothing, feeding in pieces across block boundaries gives the one-shot
// digest, unaligned input makes no difference, and random data of sizes
// around the padding boundaries agrees with the openssl command line.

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
// Describes one hash to the typed tests: its class, its digest size in bytes, its name for the
// openssl command, and the expected digests of empty input and of "abc". The hex is in upper case
// to match what Text returns.
struct MD5Kind
{
    using Hasher = MD5;
    static constexpr int k_size = 16;
    static constexpr const char* k_openssl = "md5";
    static constexpr const char* k_empty = "D41D8CD98F00B204E9800998ECF8427E";
    static constexpr const char* k_abc = "900150983CD24FB0D6963F7D28E17F72";
};

// Uses the same member names as MD5Kind, since the tests reach them through the type parameter.
// Another hash could join by offering these members and being added to Kinds.
struct SHA1Kind
{
    using Hasher = SHA1;
    static constexpr int k_size = 20;
    static constexpr const char* k_openssl = "sha1";
    static constexpr const char* k_empty = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
    static constexpr const char* k_abc = "A9993E364706816ABA3E25717850C26C9CD0D89D";
};

// Turns a Kind into the hasher and digest types and the helpers that the test bodies share. The
// helpers are static because they keep no state between calls.
template <typename Kind> class BlockDigestTest : public testing::Test
{
protected:
    using Hasher = typename Kind::Hasher;
    using Result = Digest<Kind::k_size>;

    static std::string Text(const Result& digest)
    {
        // Two digits per byte and a terminator: 33 characters for MD5 and 41 for SHA-1. If the
        // conversion fails, the empty string returned below matches none of the expected digests.
        char text[2 * Kind::k_size + 1];
        return digest.ToAscii(text, sizeof(text)) ? std::string(text) : std::string();
    }
    static Result Hash(const unsigned char* data, std::size_t size)
    {
        Result digest;
        Hasher::Hash(digest, data, static_cast<unsigned int>(size));
        return digest;
    }
};

using Kinds = testing::Types<MD5Kind, SHA1Kind>;
// Runs each TYPED_TEST once per Kind. In the bodies TypeParam is the Kind and TestFixture the
// fixture built from it.
TYPED_TEST_SUITE(BlockDigestTest, Kinds);

} // namespace

TYPED_TEST(BlockDigestTest, NullAndEmptyInputsAddNothing)
{
    typename TestFixture::Result digest;
    // The cast selects the form that takes text without a length; a null text must hash like an
    // empty one.
    TestFixture::Hasher::Hash(digest, static_cast<const char*>(nullptr));
    EXPECT_EQ(TestFixture::Text(digest), TypeParam::k_empty);
    typename TestFixture::Hasher context;
    // The three empty calls sit between "ab" and "c", so a byte added or a buffer reset by one of
    // them would spoil the digest of "abc".
    context.Process("ab");
    context.Process(static_cast<const char*>(nullptr));
    context.Process("", 0);
    context.Process(nullptr, 0);
    context.Process("c");
    context.Finish(digest);
    EXPECT_EQ(TestFixture::Text(digest), TypeParam::k_abc);
}

TYPED_TEST(BlockDigestTest, IncrementalMatchesOneShotAcrossBlockBoundaries)
{
    const std::vector<unsigned char> data = QuorvaneTest::RandomBytes(300, 1);
    const typename TestFixture::Result expect = TestFixture::Hash(data.data(), data.size());
    // Pieces [0, s1), [s1, s2), [s2, end): head and tail through the buffer,
    // whole blocks straight from the data, and fills that end exactly on a block.
    const unsigned int splits[][2] = {{0, 0},     {1, 1},     {55, 56},   {56, 64},   {63, 64},   {64, 64},
                                      {64, 128},  {65, 129},  {1, 65},    {63, 191},  {100, 100}, {119, 120},
                                      {127, 255}, {128, 300}, {299, 300}, {200, 264}, {3, 250}};
    // Both hashes work on 64-byte blocks. The split {63, 191} feeds 63, 128 and 109 bytes: the
    // second piece completes the first block with one byte, covers one whole block and leaves 63
    // bytes for the third.
    for (const auto& split : splits)
    {
        typename TestFixture::Hasher context;
        context.Process(data.data(), split[0]);
        context.Process(data.data() + split[0], split[1] - split[0]);
        context.Process(data.data() + split[1], static_cast<unsigned int>(data.size()) - split[1]);
        typename TestFixture::Result digest;
        context.Finish(digest);
        EXPECT_EQ(digest, expect) << split[0] << "," << split[1];
    }
}

TYPED_TEST(BlockDigestTest, UnalignedInputGivesTheSameDigest)
{
    const std::vector<unsigned char> data = QuorvaneTest::RandomBytes(1000, 2);
    // Eight spare bytes leave room to shift the data by up to 7 without running past the end.
    std::vector<unsigned char> storage(data.size() + 8);
    const typename TestFixture::Result expect = TestFixture::Hash(data.data(), data.size());
    for (std::size_t offset = 1; offset < 8; ++offset)
    {
        std::memcpy(storage.data() + offset, data.data(), data.size());
        EXPECT_EQ(TestFixture::Hash(storage.data() + offset, data.size()), expect) << offset;
    }
}

TYPED_TEST(BlockDigestTest, AgreesWithOpensslOnRandomData)
{
    // A machine without the command skips the comparison instead of failing it; the other tests
    // here don't depend on it.
    if (!QuorvaneTest::HaveOpensslCommand())
        GTEST_SKIP() << "openssl command not found";
    // Padding adds one marker byte and an 8-byte length. 55 bytes still fit into one block (55 + 9
    // = 64), 56 need a second, and 119 and 120 repeat this one block later.
    const std::size_t sizes[] = {0,   1,   3,   55,  56,  57,   63,   64,     65,
                                 119, 120, 127, 128, 129, 1000, 4109, 100003, 1048583};
    unsigned int seed = 100;
    for (std::size_t size : sizes)
    {
        // Each size gets its own seed, starting at 100, so the data differs between sizes but is
        // the same on each run.
        const std::vector<unsigned char> data = QuorvaneTest::RandomBytes(size, seed++);
        EXPECT_EQ(QuorvaneTest::Lower(TestFixture::Text(TestFixture::Hash(data.data(), data.size()))),
                  QuorvaneTest::OpensslDigest(TypeParam::k_openssl, data))
            << size;
    }
}
