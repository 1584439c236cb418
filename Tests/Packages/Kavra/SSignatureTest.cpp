/*
 * Tests RSA signatures appended to byte streams: making them, checking them in one call or piece
 * by piece, and choosing the public key. The suite setup makes three key pairs, one through the
 * openssl command and two with the library's big numbers, and the tests share them read-only. Most
 * tests sign random data, damage or cut the stream, and expect the check to refuse it. Numbers are
 * stored least significant byte first, so data exchanged with openssl has to be reversed. Without
 * a working openssl command every test stops in SetUp.
 */
#include "Quorvane/Kavra.h"
#include "Support/TestSupport.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Util/Crypto.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Quorvane::uint32;
using Quorvane::uint8;
using Bytes = std::vector<uint8>;
namespace K = Quorvane::Kavra;

// That is 2048 bits. A signature block is four marker bytes plus this many, 260 in all, and the
// offsets and cut lengths in the tests follow from it.
constexpr uint32 k_modulusBytes = 256;
// The value is 65537, or 0x010001, padded with a high zero to the four bytes passed as the
// exponent length.
const Bytes k_publicExponent = {0x01, 0x00, 0x01, 0x00};

// ---------------------------------------------------------------- keys made at test time

/// An RSA key pair, every number least significant byte first; the modulus
/// is exactly k_modulusBytes long.
struct KeyPair
{
    Bytes m_modulus;
    // Padded with high zero bytes to k_modulusBytes, because callers pass that length whatever the
    // size of the number.
    Bytes m_private;
    std::string m_pemPath; // set for the key that openssl made
};

/// Little-endian bytes of a big-endian hex text.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Pairs are taken from the end, so an odd digit count leaves a single digit for the last step:
    // "1a2b3" gives b3, a2, 01. The min keeps end from wrapping below zero.
    for (size_t end = hex.size(); end > 0; end -= std::min<size_t>(end, 2))
    {
        const size_t start = end >= 2 ? end - 2 : 0;
        out.push_back(static_cast<uint8>(std::stoul(hex.substr(start, end - start), nullptr, 16)));
    }
    // openssl prints a 00 byte in front of a number whose top bit is set. Left in, it would make
    // the modulus 257 bytes long and SetUp would reject it.
    while (!out.empty() && out.back() == 0)
        out.pop_back();
    return out;
}

/// The hex digits of one field of "openssl pkey -text".
std::string OpensslField(const std::string& text, const std::string& name)
{
    // The newline and the colon tie the match to a whole label at the start of a line; they are
    // also the 2 skipped below. A missing label yields an empty text, hence an empty number.
    const size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos)
        return "";
    std::istringstream lines(text.substr(at + name.size() + 2));
    std::string line;
    std::getline(lines, line); // the rest of the label's line
    std::string hex;
    // The digits stand on indented lines, so the first line without indentation is the next label
    // and ends the field. The colons between bytes are dropped by the digit test.
    while (std::getline(lines, line) && !line.empty() && line[0] == ' ')
    {
        for (char c : line)
        {
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex.push_back(c);
        }
    }
    return hex;
}

Bytes Binary(Quorvane::BigData* value, uint32 size)
{
    // The buffer has a fixed size and starts as zeros, so numbers with fewer bytes still give keys
    // of equal length.
    Bytes out(size);
    Quorvane::BigNum(value).ToBinaryBuffer(out.data(), size);
    return out;
}

/// A key pair of our own, from fixed starting points: two primes p, q with
/// gcd(p - 1, 65537) = 1, d = 65537^-1 mod (p - 1)(q - 1).
KeyPair MakeOwnKey(unsigned seed)
{
    std::mt19937_64 random(seed);
    Quorvane::BigData* values[8];
    for (Quorvane::BigData*& v : values)
        Quorvane::SBigNew(&v);
    // The names are copies of the pointers, so the array still holds all eight for the deletion at
    // the end.
    auto [start, e, p, q, n, phi, t, d] = values;
    Quorvane::SBigFromUnsigned(e, 65537);
    Bytes seedBytes(128);
    for (Quorvane::BigData* prime : {p, q})
    {
        // 128 bytes make a 1024-bit starting point. The generator runs on between the passes, so p
        // and q start from different values.
        for (uint8& b : seedBytes)
            b = static_cast<uint8>(random());
        Quorvane::SBigFromBinary(start, seedBytes.data(), 128);
        EXPECT_TRUE(Quorvane::SBigFindPrime(prime, 1024, *start, *e));
    }
    // The product must come first, because the next two lines lower p and q in place to p - 1 and
    // q - 1. Swapped, n would equal phi.
    Quorvane::SBigMul(n, *p, *q);
    Quorvane::SBigDec(p, *p);
    Quorvane::SBigDec(q, *q);
    Quorvane::SBigMul(phi, *p, *q);
    Quorvane::SBigInvMod(d, *e, *phi);
    // The key takes its bytes here, before the big numbers are deleted.
    KeyPair key{Binary(n, k_modulusBytes), Binary(d, k_modulusBytes), ""};
    for (Quorvane::BigData* v : values)
        Quorvane::SBigDel(v);
    return key;
}

using TempFolder = QuorvaneTest::TempDir;

// A file that cannot be opened gives an empty result, so callers check the size.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    // The stream is flushed and closed on return, so a shell command started afterwards sees the
    // whole file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The same seed gives the same bytes, so a failing case can be repeated.
Bytes RandomBytes(size_t size, unsigned seed)
{
    std::mt19937_64 random(seed);
    Bytes out(size);
    for (uint8& b : out)
        b = static_cast<uint8>(random());
    return out;
}

Quorvane::Util::Digest<20> Sha1(const Bytes& data)
{
    Quorvane::Util::Digest<20> digest;
    Quorvane::Util::SHA1::Hash(digest, data.data(), static_cast<unsigned int>(data.size()));
    return digest;
}

using QuorvaneTest::AssertRecorder;

// Holds the keys and the folder for the whole suite. They are made once before the first test, and
// the tests only read the keys.
class SSignatureTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_folder = new TempFolder();
        s_openssl = new KeyPair();
        const std::string pem = *s_folder / "key.pem";
        std::string text;
        // The second command runs only if the first succeeded. If either fails, the modulus stays
        // empty and the size check in SetUp reports it for each test.
        if (QuorvaneTest::RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
                                       pem + "' 2>/dev/null",
                                   nullptr) &&
            QuorvaneTest::RunShell("openssl pkey -in '" + pem + "' -text -noout", &text))
        {
            s_openssl->m_modulus = FromHex(OpensslField(text, "modulus"));
            s_openssl->m_private = FromHex(OpensslField(text, "privateExponent"));
            // FromHex strips high zero bytes, so a small exponent can be shorter than the modulus.
            // The signing call reads k_modulusBytes from it and would run past the end without
            // this padding.
            s_openssl->m_private.resize(k_modulusBytes, 0);
            s_openssl->m_pemPath = pem;
        }
        // Different seeds give two unrelated keys, one to sign with and one that must not match.
        s_own = new KeyPair(MakeOwnKey(1));
        s_other = new KeyPair(MakeOwnKey(2));
    }
    static void TearDownTestSuite()
    {
        delete s_other;
        delete s_own;
        delete s_openssl;
        delete s_folder;
    }
    void SetUp() override
    {
        ASSERT_EQ(s_openssl->m_modulus.size(), k_modulusBytes) << "openssl made no key";
        ASSERT_EQ(s_own->m_modulus.size(), k_modulusBytes);
    }

    /// data followed by its signature block made with key.
    static Bytes Signed(const Bytes& data, const KeyPair& key)
    {
        Quorvane::Util::Buffer<0, uint8> block;
        // Signing takes the digest, not the data. EXPECT is used because ASSERT cannot stand in a
        // function that returns a value.
        EXPECT_TRUE(SSignatureGenerate(Sha1(data), key.m_modulus.data(), k_modulusBytes, key.m_private.data(),
                                       k_modulusBytes, k_publicExponent.data(), 4, block));
        Bytes out = data;
        out.insert(out.end(), block.begin(), block.end());
        return out;
    }

    static bool Verify(const Bytes& stream, const KeyPair& key)
    {
        // The stream goes in whole, with no offset for the signature: it is found by counting back
        // from the end. Only the public half of the key is used.
        return SSignatureVerify(stream.data(), static_cast<uint32>(stream.size()), key.m_modulus.data(),
                                k_modulusBytes, k_publicExponent.data(), 4);
    }

    static inline TempFolder* s_folder = nullptr;
    static inline KeyPair* s_openssl = nullptr;
    static inline KeyPair* s_own = nullptr;
    static inline KeyPair* s_other = nullptr;
};

// ---------------------------------------------------------------- the block

/// The block format pinned byte for byte: openssl's raw private-key operation
/// on the expected block built here (SHA-1, fill 0xBB, end 0x6B, most
/// significant byte last) gives the signature value; behind the marker
/// "KVSG" it verifies, and the generator makes exactly the same block.
TEST_F(SSignatureTest, BlockMatchesOpensslRawSignature)
{
    const Bytes data = RandomBytes(3000, 4);
    const Quorvane::Util::Digest<20> digest = Sha1(data);
    // Bytes 0 to 19 hold the digest, 20 to 254 the fill and 255 the end byte. As the most
    // significant byte, 0x6B keeps the value below a modulus whose top bit is set, which the raw
    // operation requires.
    Bytes expected(k_modulusBytes, 0xBB);
    expected.back() = 0x6B;
    std::copy(digest.Data(), digest.Data() + 20, expected.begin());

    // openssl reads and writes numbers most significant byte first, so the block is reversed on
    // the way in and the signature on the way out.
    Bytes bigEndian(expected.rbegin(), expected.rend());
    WriteFile(*s_folder / "block", bigEndian);
    // Decrypting without padding is the bare private-key power, block^d mod n, which is what
    // signing the block means.
    ASSERT_TRUE(QuorvaneTest::RunShell("openssl pkeyutl -decrypt -inkey '" + s_openssl->m_pemPath +
                                           "' -pkeyopt rsa_padding_mode:none -in '" + (*s_folder / "block") +
                                           "' -out '" + (*s_folder / "sig") + "'",
                                       nullptr));
    Bytes signature = ReadFile(*s_folder / "sig");
    ASSERT_EQ(signature.size(), k_modulusBytes);
    std::reverse(signature.begin(), signature.end());

    Bytes block = {'K', 'V', 'S', 'G'};
    block.insert(block.end(), signature.begin(), signature.end());
    Bytes stream = data;
    stream.insert(stream.end(), block.begin(), block.end());
    EXPECT_TRUE(Verify(stream, *s_openssl));

    Quorvane::Util::Buffer<0, uint8> generated;
    ASSERT_TRUE(SSignatureGenerate(digest, s_openssl->m_modulus.data(), k_modulusBytes,
                                   s_openssl->m_private.data(), k_modulusBytes, k_publicExponent.data(), 4,
                                   generated));
    // The fill is constant rather than random, so the same digest and key must give the same bytes
    // and a full comparison is possible.
    EXPECT_EQ(Bytes(generated.begin(), generated.end()), block);
}

TEST_F(SSignatureTest, AnyChangedByteFails)
{
    const Bytes stream = Signed(RandomBytes(4000, 5), *s_own);
    ASSERT_TRUE(Verify(stream, *s_own));
    // Every byte of the signature block, and data bytes spread over the whole range.
    std::vector<size_t> positions;
    // The stream is 4260 bytes long, so this covers positions 4000 to 4259, marker included.
    for (size_t i = stream.size() - (k_modulusBytes + 4); i < stream.size(); ++i)
        positions.push_back(i);
    for (size_t i = 0; i < 4000; i += 97)
        positions.push_back(i);
    // The steps of 97 end at 3977, so the last data byte, right before the marker, is added by
    // hand.
    positions.push_back(3999);
    for (size_t at : positions)
    {
        // A fresh copy each time keeps the changes from adding up, so every failure is due to a
        // single flipped bit.
        Bytes changed = stream;
        changed[at] ^= 0x01;
        EXPECT_FALSE(Verify(changed, *s_own)) << "byte " << at;
    }
}

TEST_F(SSignatureTest, ShortOrForeignSignaturesFail)
{
    const Bytes data = RandomBytes(1000, 6);
    // 1000 data bytes and a 260-byte block. Cutting 259 leaves one marker byte behind the data,
    // and cutting 260 leaves the data alone.
    const Bytes stream = Signed(data, *s_own);
    // Truncated anywhere in the block (the window then holds data bytes too).
    for (size_t cut : {1u, 4u, 100u, 259u, 260u})
        EXPECT_FALSE(Verify(Bytes(stream.begin(), stream.end() - static_cast<long>(cut)), *s_own)) << cut;
    // Fewer bytes than one block.
    EXPECT_FALSE(Verify(Bytes(stream.end() - 259, stream.end()), *s_own));
    // An empty vector may hand over a null pointer, here with length 0.
    EXPECT_FALSE(Verify(Bytes(), *s_own));
    // Another key.
    EXPECT_FALSE(Verify(stream, *s_other));
    EXPECT_FALSE(Verify(Signed(data, *s_other), *s_own));
    // Extra bytes behind the block.
    Bytes longer = stream;
    // One more byte moves the last 260 bytes on by one, so the marker is no longer where the check
    // looks for it.
    longer.push_back(0);
    EXPECT_FALSE(Verify(longer, *s_own));
    // An empty signed range is a valid stream of exactly one block.
    EXPECT_TRUE(Verify(Signed(Bytes(), *s_own), *s_own));
}

/// A signature value of n or more is refused even when it decodes to the
/// expected block (s + n does, as (s + n)^e = s^e mod n).
TEST_F(SSignatureTest, SignatureValueMustBeBelowTheModulus)
{
    Quorvane::BigData* n = nullptr;
    Quorvane::BigData* s = nullptr;
    Quorvane::SBigNew(&n);
    Quorvane::SBigNew(&s);
    Quorvane::SBigFromBinary(n, s_own->m_modulus.data(), k_modulusBytes);
    bool tried = false;
    for (unsigned seed = 0; seed < 200 && !tried; ++seed)
    {
        Bytes stream = Signed(RandomBytes(64, 100 + seed), *s_own);
        // Points at the last 256 bytes of the stream, behind the marker, so writing through it
        // later replaces the signature in place.
        uint8* value = stream.data() + stream.size() - k_modulusBytes;
        Quorvane::SBigFromBinary(s, value, k_modulusBytes);
        Quorvane::SBigAdd(s, *s, *n);
        uint32 bits = 0;
        Quorvane::SBigBitLen(*s, &bits);
        // The sum must still fit in 256 bytes. If n were 0.7 of 2^2048, only signatures below 0.3
        // of it would do, so other data is signed until one fits.
        if (bits > 8 * k_modulusBytes)
            continue;
        tried = true;
        // The untouched stream passes first, so the refusal below can only come from the added n.
        ASSERT_TRUE(Verify(stream, *s_own));
        Quorvane::BigNum(s).ToBinaryBuffer(value, k_modulusBytes);
        EXPECT_FALSE(Verify(stream, *s_own));
    }
    // Without this the test would pass even if no seed gave a usable sum.
    EXPECT_TRUE(tried);
    Quorvane::SBigDel(s);
    Quorvane::SBigDel(n);
}

TEST_F(SSignatureTest, MarkerMustMatch)
{
    Bytes stream = Signed(RandomBytes(500, 7), *s_own);
    // The stream has 760 bytes, so the marker starts at 500, right behind the data.
    const size_t marker = stream.size() - (k_modulusBytes + 4);
    for (size_t i = 0; i < 4; ++i)
    {
        Bytes changed = stream;
        changed[marker + i] = static_cast<uint8>(changed[marker + i] + 1);
        EXPECT_FALSE(Verify(changed, *s_own));
    }
}

// ---------------------------------------------------------------- the stream

/// Feeding in one call, byte by byte, in pieces larger than the window or in
/// random pieces gives the same decision.
TEST_F(SSignatureTest, FeedingInPiecesDecidesAlike)
{
    const Bytes good = Signed(RandomBytes(2000, 8), *s_own);
    Bytes bad = good;
    // Offset 1000 lies in the data, so the block itself stays intact and only the digest differs.
    bad[1000] ^= 0x80;
    std::mt19937 random(3);
    // The cast gives both list elements the same pointer type, which the braced list needs.
    for (const Bytes* stream : {&good, static_cast<const Bytes*>(&bad)})
    {
        const bool expected = stream == &good;
        for (int pattern = 0; pattern < 5; ++pattern)
        {
            SSignatureData* state = nullptr;
            // Only the lengths are needed to begin; the key itself is handed over at the end. Each
            // pattern begins a state of its own.
            ASSERT_TRUE(SSignatureVerifyStream_Begin(&state, k_modulusBytes, 4));
            EXPECT_EQ(SSignatureVerifyStream_GetSignatureLength(state), k_modulusBytes + 4);
            for (size_t at = 0; at < stream->size();)
            {
                size_t piece = 0;
                switch (pattern)
                {
                case 0:
                    piece = stream->size();
                    break;
                case 1:
                    piece = 1;
                    break;
                case 2:
                    piece = 700; // above the window
                    break;
                case 3:
                    piece = 259; // just below it
                    break;
                default:
                    // Gives 1 to 600 bytes. A piece of 0 would keep the loop from advancing.
                    piece = 1 + random() % 600;
                    break;
                }
                // The last piece is cut to what is left; with pieces of 700, the 2260 bytes go in
                // as 700, 700, 700 and 160.
                piece = std::min(piece, stream->size() - at);
                SSignatureVerifyStream_ProvideData(state, stream->data() + at, static_cast<uint32>(piece));
                at += piece;
            }
            EXPECT_EQ(SSignatureVerifyStream_Finish(state, s_own->m_modulus.data(), k_publicExponent.data()),
                      expected)
                << "pattern " << pattern;
        }
    }
}

TEST_F(SSignatureTest, UnusableArgumentsFail)
{
    // Starts as a non-null value that must not be used, so the null check below proves that a
    // failed begin clears the pointer.
    SSignatureData* state = reinterpret_cast<SSignatureData*>(&state);
    // The digest alone fills 20 bytes, which leaves no room for the end byte; the last value is
    // one above the allowed maximum.
    for (uint32 k : {0u, 20u, K::k_signatureMaxModulusBytes + 1})
    {
        EXPECT_FALSE(SSignatureVerifyStream_Begin(&state, k, 4)) << k;
        EXPECT_EQ(state, nullptr);
    }
    EXPECT_FALSE(SSignatureVerifyStream_Begin(&state, 256, 0));
    EXPECT_FALSE(SSignatureVerifyStream_Finish(nullptr, s_own->m_modulus.data(), k_publicExponent.data()));
    // Asserts are collected from here on. Taking them also empties the list, so the later check
    // sees only the signing message.
    AssertRecorder recorder;
    EXPECT_FALSE(SSignatureVerifyStream_Begin(nullptr, 256, 4));
    SSignatureVerifyStream_ProvideData(nullptr, k_publicExponent.data(), 4);
    EXPECT_EQ(recorder.Take(), (std::vector<std::string>{"out != nullptr", "state != nullptr"}));

    // A private exponent that does not belong to the modulus.
    Quorvane::Util::Buffer<0, uint8> block;
    // The modulus and the private exponent come from different keys. Signing must report this and
    // leave the output empty, so that no unusable block is handed on.
    EXPECT_FALSE(SSignatureGenerate(Sha1(Bytes{1, 2, 3}), s_own->m_modulus.data(), k_modulusBytes,
                                    s_other->m_private.data(), k_modulusBytes, k_publicExponent.data(), 4,
                                    block));
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"catastrophic signing failure!"});
    EXPECT_EQ(block.Count(), 0u);
}

// ---------------------------------------------------------------- the public key setting

TEST_F(SSignatureTest, PublicKeySetting)
{
    const K::SignaturePublicKey builtin = K::GetSignaturePublicKey();
    ASSERT_EQ(builtin.m_modulus.Count(), 256u);
    ASSERT_EQ(builtin.m_exponent.Count(), 4u);
    EXPECT_EQ(Bytes(builtin.m_exponent.begin(), builtin.m_exponent.end()), k_publicExponent);
    // Byte 0 is the lowest and byte 255 the highest. A product of two odd primes is odd, and a set
    // top bit means the full 2048 bits are used.
    EXPECT_TRUE((builtin.m_modulus[0] & 1) != 0 && builtin.m_modulus[255] >= 0x80)
        << "an odd 2048-bit modulus";

    const Bytes stream = Signed(RandomBytes(300, 9), *s_own);
    // The key is fetched anew on every call, so the same stream is checked against whichever key
    // is set at that moment.
    auto verifyWithSetting = [&]
    {
        const K::SignaturePublicKey key = K::GetSignaturePublicKey();
        return SSignatureVerify(stream.data(), static_cast<uint32>(stream.size()), key.m_modulus.Data(),
                                key.m_modulus.Count(), key.m_exponent.Data(), key.m_exponent.Count());
    };
    // The stream is signed with s_own, so it must fail under the built-in key and pass only while
    // s_own is set.
    EXPECT_FALSE(verifyWithSetting());
    ASSERT_TRUE(
        K::SetSignaturePublicKey(s_own->m_modulus.data(), k_modulusBytes, k_publicExponent.data(), 4));
    EXPECT_TRUE(verifyWithSetting());
    // A 20-byte modulus is too short here as well, and a null modulus is refused whatever its
    // length.
    EXPECT_FALSE(K::SetSignaturePublicKey(s_other->m_modulus.data(), 20, k_publicExponent.data(), 4));
    EXPECT_FALSE(K::SetSignaturePublicKey(nullptr, k_modulusBytes, k_publicExponent.data(), 4));
    EXPECT_TRUE(verifyWithSetting()) << "a refused key changes nothing";
    // The setting lasts beyond a single call, so the built-in key is put back before the test
    // ends.
    K::ResetSignaturePublicKey();
    const K::SignaturePublicKey again = K::GetSignaturePublicKey();
    EXPECT_EQ(std::memcmp(again.m_modulus.Data(), builtin.m_modulus.Data(), 256), 0);
    EXPECT_FALSE(verifyWithSetting());
}
} // namespace
