// SHA-1: the FIPS 180-1 vectors and the compression against one built from
// the step operations (what SHA-1 shares with MD5 is checked in
// BlockDigestTest).

#include "Quorvane/Util/Crypto.h"

#include "Packages/Util/Crypto/OpensslDgst.h"
#include "Packages/Util/Crypto/SHA1Paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Quorvane;
using namespace Quorvane::Util;

namespace
{
// Checks SHA-1 from three sides: published messages with known digests, the block compression
// against a plain reference built here from CryptoSHA1's step operations, and each selectable
// compression path against the portable one. Digests are compared as upper-case hex text from
// Text, which returns an empty string when ToAscii fails, so a failed conversion shows as a
// mismatch. The path choice lives outside any SHA1 context and affects later hashing, so the test
// that changes it selects Best again on its way out.
std::string Text(const Digest<20>& digest)
{
    // 20 bytes make 40 hex digits, and the terminator needs one more; ToAscii refuses a smaller
    // buffer.
    char text[41];
    return digest.ToAscii(text, sizeof(text)) ? std::string(text) : std::string();
}

// The compression as the step operations describe it: 80 schedule words
// first, then the steps R1 to R4 in turn.
void ReferenceCompress(uint32* state, const unsigned char* block)
{
    uint32 w[80];
    // Message words are read high byte first: bytes 61 62 63 80 become 0x61626380. The cast comes
    // before the shift because a promoted byte of 0x80 or more shifted by 24 would run into the
    // sign bit of an int.
    for (int t = 0; t < 16; ++t)
        w[t] = (uint32(block[4 * t]) << 24) | (uint32(block[4 * t + 1]) << 16) |
               (uint32(block[4 * t + 2]) << 8) | uint32(block[4 * t + 3]);
    // Ascending order matters, since each word is built from words up to 16 places back; w[16]
    // comes from w[13], w[8], w[2] and w[0].
    for (int t = 16; t < 80; ++t)
        w[t] = CryptoSHA1::Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32 v[5] = {state[0], state[1], state[2], state[3], state[4]};
    for (int t = 0; t < 80; ++t)
    {
        // Step t works on (a, b, c, d, e) = v[-t], v[1-t], ... modulo 5.
        uint32& a = v[(5 - t % 5) % 5];
        // The five roles rotate by reference instead of the values being moved. At t = 1, a is
        // v[4], b is v[0] and e is v[3], so the word that was e in step 0 has become a. The
        // constants 5 to 9 keep the index from going negative, and as 80 is a multiple of 5, v[0]
        // to v[4] line up with state[0] to state[4] again at the end.
        uint32& b = v[(6 - t % 5) % 5];
        uint32& c = v[(7 - t % 5) % 5];
        uint32& d = v[(8 - t % 5) % 5];
        uint32& e = v[(9 - t % 5) % 5];
        if (t < 20)
            CryptoSHA1::R1(a, b, c, d, e, w[t]);
        else if (t < 40)
            CryptoSHA1::R2(a, b, c, d, e, w[t]);
        else if (t < 60)
            CryptoSHA1::R3(a, b, c, d, e, w[t]);
        else
            CryptoSHA1::R4(a, b, c, d, e, w[t]);
        // Each step operation must also zero the schedule word it consumes. This is why all 80
        // words are expanded before the first step: expansion mixed in with the steps would read
        // words already cleared.
        EXPECT_EQ(w[t], 0u) << "step " << t << " left its schedule word";
    }
    // The block's result is added to the incoming state modulo 2^32, not stored over it; that sum
    // is the chaining value for the next block.
    for (int k = 0; k < 5; ++k)
        state[k] += v[k];
}
} // namespace

TEST(SHA1Test, Fips180Vectors)
{
    struct Vector
    {
        const char* message;
        const char* digest;
    };
    // The last message is 56 bytes long, so the padding byte and the 8-byte length no longer fit
    // its block (56 + 1 + 8 = 65) and a second block is needed.
    const Vector vectors[] = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    };
    for (const Vector& v : vectors)
    {
        const unsigned int length = static_cast<unsigned int>(std::strlen(v.message));
        Digest<20> digest;
        SHA1::Hash(digest, v.message, length);
        EXPECT_EQ(Text(digest), v.digest) << v.message;
        SHA1::Hash(digest, v.message);
        EXPECT_EQ(Text(digest), v.digest) << v.message;

        SHA1 context;
        context.Prepare();
        // One byte per call makes the context gather its blocks from partial input. For the empty
        // message the loop does not run, so Finish directly follows Prepare.
        for (unsigned int i = 0; i < length; ++i)
            context.Process(v.message + i, 1);
        context.Finish(digest);
        EXPECT_EQ(Text(digest), v.digest) << v.message;
    }
}

TEST(SHA1Test, MillionA)
{
    // A million bytes is exactly 15625 blocks of 64, so the padding takes up a block of its own.
    const std::string million(1000000, 'a');
    Digest<20> digest;
    SHA1::Hash(digest, million.data(), static_cast<unsigned int>(million.size()));
    EXPECT_EQ(Text(digest), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
    // Fed in odd pieces so that most calls start and end inside a block.
    SHA1 context;
    // There is no Prepare here, so a newly constructed context has to be ready for input. 1001
    // pieces of 999 bytes leave a single byte for the last call, which the min with the remaining
    // size provides.
    for (std::size_t done = 0; done < million.size(); done += 999)
        context.Process(million.data() + done,
                        static_cast<unsigned int>(std::min<std::size_t>(999, million.size() - done)));
    context.Finish(digest);
    EXPECT_EQ(Text(digest), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

TEST(SHA1Test, CompressionMatchesTheStepOperations)
{
    std::mt19937 random(5);
    for (int round = 0; round < 50; ++round)
    {
        const std::vector<unsigned char> block = QuorvaneTest::RandomBytes(64, 1000 + round);
        unsigned int state[5];
        for (unsigned int& s : state)
            s = static_cast<unsigned int>(random());
        // The copy must be taken before Process runs, because both compressions update their state
        // in place and have to start from the same five words.
        uint32 reference[5] = {state[0], state[1], state[2], state[3], state[4]};
        ReferenceCompress(reference, block.data());
        CryptoSHA1::Process(state, block.data());
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(state[k], reference[k]) << "block " << round << " word " << k;
    }
}

// The processor's SHA instructions and the portable code give the same
// digests: the known vectors, and random data of lengths around the block
// size, whole and in odd pieces, against the portable result.
TEST(SHA1Test, EveryCompressionPathGivesTheSameDigests)
{
    using System_Util::SHA1Path;
    // The destructor also runs when a failed ASSERT leaves the test early, so a forced path does
    // not carry over into tests that run later.
    struct Restore
    {
        ~Restore() { System_Util::SelectSHA1Path(SHA1Path::Best); }
    } restore;
    const std::pair<std::string, const char*> known[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    std::vector<std::vector<unsigned char>> inputs;
    // The lengths sit on both sides of the padding and block limits: 55 bytes is the most that
    // shares a block with its padding (55 + 1 + 8 = 64), and 56 spills into the next one.
    for (std::size_t length : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 1000, 4096, 100003})
        inputs.push_back(QuorvaneTest::RandomBytes(length, static_cast<unsigned int>(length) + 7));
    // The baseline digests have to come from the portable code, so a failed selection ends the
    // test instead of recording results of some other path.
    ASSERT_TRUE(System_Util::SelectSHA1Path(SHA1Path::Portable));
    std::vector<std::string> portable;
    for (const std::vector<unsigned char>& input : inputs)
    {
        Digest<20> digest;
        SHA1::Hash(digest, input.data(), static_cast<unsigned int>(input.size()));
        portable.push_back(Text(digest));
    }
    for (SHA1Path path : {SHA1Path::Portable, SHA1Path::Instructions, SHA1Path::Best})
    {
        // A refused selection skips the round, as its results would say nothing about the path
        // being asked for.
        if (!System_Util::SelectSHA1Path(path))
        {
            std::printf("this processor has no SHA instructions: only the portable path is checked\n");
            continue;
        }
        SCOPED_TRACE(static_cast<int>(path));
        for (const auto& [message, expected] : known)
        {
            Digest<20> digest;
            SHA1::Hash(digest, message.data(), static_cast<unsigned int>(message.size()));
            EXPECT_EQ(Text(digest), expected) << message.size();
        }
        for (std::size_t i = 0; i < inputs.size(); ++i)
        {
            const std::vector<unsigned char>& input = inputs[i];
            SHA1 context;
            context.Prepare();
            // Pieces of 37 bytes do not line up with blocks: the second call completes the first
            // block with 27 bytes and leaves 10 in the next.
            for (std::size_t done = 0; done < input.size(); done += 37)
                context.Process(input.data() + done,
                                static_cast<unsigned int>(std::min<std::size_t>(37, input.size() - done)));
            Digest<20> digest;
            context.Finish(digest);
            EXPECT_EQ(Text(digest), portable[i]) << input.size();
        }
    }
}
