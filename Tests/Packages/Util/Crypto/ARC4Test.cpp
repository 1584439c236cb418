// ARC4: RFC 6229 keystream vectors, round trips, pieces, and a missing key.

#include "Quorvane/Util/Crypto.h"

#include "Quorvane/Debug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using namespace Quorvane::Util;

namespace
{
// Two hex digits make one byte: "b2" gives 11 * 16 + 2 = 178. The first digit is tested before the
// second, so the loop never reads past the terminator, and a single digit left at the end is
// ignored.
std::vector<unsigned char> FromHex(const char* hex)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        bytes.push_back(static_cast<unsigned char>(xtoi(hex[i]) * 16 + xtoi(hex[i + 1])));
    return bytes;
}

// Enciphering zeros yields the keystream itself.
std::vector<unsigned char> Keystream(const std::vector<unsigned char>& key, std::size_t length)
{
    // A new cipher for each call makes the returned stream start at offset 0. Process works in
    // place, so the zeros are replaced by the keystream.
    ARC4 cipher;
    cipher.Prepare(key.data(), static_cast<unsigned int>(key.size()));
    std::vector<unsigned char> stream(length, 0);
    cipher.Process(stream.data(), static_cast<unsigned int>(stream.size()));
    return stream;
}

// Counts failed assertions while CountAssert is installed; the test that uses it sets it to zero
// first.
std::atomic<int> s_asserts{0};
void CountAssert(const char*, const char*, const char*, unsigned int)
{
    ++s_asserts;
}
} // namespace

TEST(ARC4Test, Rfc6229Keystreams)
{
    struct Case
    {
        const char* key;
        // Position of the 16 expected bytes within the keystream, counted from the first byte
        // after Prepare.
        std::size_t offset;
        const char* stream;
    };
    // Offsets 240 and 256 lie on either side of the first 256 bytes, the size of the cipher's
    // state table; 4080 and 4096 show that the stream stays right over many passes through it.
    const Case cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {"0102030405060708", 240, "9636ebc9841926f4f7d1f362bddf6e18"},
        {"0102030405060708", 4096, "3fb46e2c8f0f068edce8cdcd7dfc5862"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
    };
    for (const Case& k : cases)
    {
        // The stream can't be entered in the middle, so it is produced from the start: offset 4096
        // takes 4112 bytes, of which only the last 16 are compared.
        const std::vector<unsigned char> stream = Keystream(FromHex(k.key), k.offset + 16);
        const std::vector<unsigned char> expect = FromHex(k.stream);
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), stream.begin() + static_cast<long>(k.offset)))
            << k.key << " at " << k.offset;
    }
}

TEST(ARC4Test, ClassicTextVectorsAndRoundTrip)
{
    struct Case
    {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const Case& k : cases)
    {
        // The text is copied without its terminator, because the cipher overwrites its input and
        // the expected bytes cover only the characters.
        std::vector<unsigned char> data(k.plain, k.plain + std::strlen(k.plain));
        ARC4 cipher;
        cipher.Prepare(k.key, static_cast<unsigned int>(std::strlen(k.key)));
        cipher.Process(data.data(), static_cast<unsigned int>(data.size()));
        EXPECT_EQ(data, FromHex(k.cipher)) << k.key;

        // Deciphering is the same operation with the same key, but it needs a cipher at the start
        // of its stream; the first one has already moved on by the length of the text.
        ARC4 decipher;
        decipher.Prepare(k.key, static_cast<unsigned int>(std::strlen(k.key)));
        decipher.Process(data.data(), static_cast<unsigned int>(data.size()));
        EXPECT_EQ(std::string(data.begin(), data.end()), k.plain) << k.key;
    }
}

TEST(ARC4Test, PiecesGiveTheSameStreamAsOneCall)
{
    const std::vector<unsigned char> key = FromHex("0102030405060708090a0b0c0d0e0f10");
    const std::vector<unsigned char> whole = Keystream(key, 1000);
    // 0 and 1000 make one of the two calls empty, and 255, 256 and 257 stop just before, at and
    // just after one pass through the state table.
    const unsigned int splits[] = {0, 1, 255, 256, 257, 511, 999, 1000};
    for (unsigned int split : splits)
    {
        ARC4 cipher;
        cipher.Prepare(key.data(), static_cast<unsigned int>(key.size()));
        std::vector<unsigned char> stream(1000, 0);
        cipher.Process(stream.data(), split);
        // This call must go on from where the previous one stopped. Starting over would repeat the
        // keystream from byte 0 and differ from whole.
        cipher.Process(stream.data() + split, 1000 - split);
        EXPECT_EQ(stream, whole) << split;
    }
}

TEST(ARC4Test, PrepareRestartsTheStream)
{
    const std::vector<unsigned char> key = FromHex("0102030405");
    ARC4 cipher;
    cipher.Prepare(key.data(), 5);
    std::vector<unsigned char> first(32, 0);
    cipher.Process(first.data(), 32);
    // Preparing a used cipher has to reset its position as well as its table; otherwise the next
    // 32 bytes would not repeat the first ones.
    cipher.Prepare(key.data(), 5);
    std::vector<unsigned char> again(32, 0);
    cipher.Process(again.data(), 32);
    EXPECT_EQ(first, again);
}

TEST(ARC4Test, EmptyKeyIsReportedAndLeavesADefinedState)
{
    s_asserts = 0;
    Quorvane::Debug::SetAssertHandler(&CountAssert);
    ARC4 a, b;
    // A key can be missing in two ways: a valid pointer with length 0, or a null pointer with a
    // length of 4. Each must raise one assertion.
    a.Prepare("unused", 0);
    b.Prepare(nullptr, 4);
    // Restored before the ciphers are used, so the count covers only the two Prepare calls.
    Quorvane::Debug::SetAssertHandler(&Quorvane::Debug::DefaultCallback);
    EXPECT_EQ(s_asserts.load(), 2);
    std::vector<unsigned char> sa(64, 0), sb(64, 0);
    a.Process(sa.data(), 64);
    b.Process(sb.data(), 64);
    // Equal streams show that the state left behind depends neither on the pointer or length
    // passed nor on what the two objects held before.
    EXPECT_EQ(sa, sb);
}
