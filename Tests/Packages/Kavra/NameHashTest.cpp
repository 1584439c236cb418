// The name hash and the table cipher: golden values that pin the format's
// constants, the path folding, and the cipher's behaviour at its edges.
#include "Packages/Kavra/SFileCrypt.h"

#include "Packages/Kavra/KvaConstantsPriv.h"
#include "Quorvane/Kavra.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using System_KVAEncrypt::Hash;
using System_KVAEncrypt::HashType;

constexpr HashType::HashKind k_kinds[] = {HashType::k_tableOffset, HashType::k_nameCheck1,
                                          HashType::k_nameCheck2, HashType::k_fileKey};

// Every archive written so far depends on these numbers: a change here is a
// change of the format.
TEST(NameHashTest, GeneratedConstantsAreTheFormats)
{
    EXPECT_EQ(k_hashInit1, 0x221C294Bu);
    EXPECT_EQ(k_hashInit2, 0xB9B9A313u);
    EXPECT_EQ(k_hashShift, 4u);
    EXPECT_EQ(k_hashAddend, 0x058D1A64u);
    EXPECT_EQ(k_cipherInit, 0xBB612C94u);
    EXPECT_EQ(k_cipherMultiplier, 0x3E9104FBu);
    EXPECT_EQ(k_cipherAddend, 0x2127D7C9u);
    EXPECT_EQ(k_keyMask, 0x290E2EF8u);
    EXPECT_EQ(k_keyAddend, 0xA374E434u);
    EXPECT_EQ(k_keyRotation, 19u);
    EXPECT_EQ(k_hashTableKey, 0x3A007F74u);
    EXPECT_EQ(k_blockTableKey, 0xBB388EC0u);

    EXPECT_EQ(k_format.m_hashSource[0][0], 0x7DC9FF18u);
    EXPECT_EQ(k_format.m_hashSource[1][255], 0x7D81EF18u);
    EXPECT_EQ(k_format.m_hashSource[2][128], 0xC53CA55Fu);
    EXPECT_EQ(k_format.m_hashSource[3][64], 0xABE40C7Du);
    EXPECT_EQ(k_format.m_hashSource[4][17], 0x17E3CF8Du);
    // A fold of the whole table, so that no single word can change unseen.
    uint64 fold = 0;
    for (const auto& row : k_format.m_hashSource)
        for (uint32 word : row)
            fold = fold * 31 + word;
    EXPECT_EQ(fold, 0xB7858C0ACD0D498Dull);
}

TEST(NameHashTest, GoldenHashesOfEveryKind)
{
    struct Case
    {
        const char* path;
        uint32 expected[4];
    };
    const Case cases[] = {
        {"", {0x221C294Bu, 0x221C294Bu, 0x221C294Bu, 0x221C294Bu}},
        {"a", {0xE69B4BA7u, 0x80070F1Au, 0xEB5811E5u, 0xC63F05B5u}},
        {"(listfile)", {0x4909E3D5u, 0x7F4A8054u, 0x8967D13Cu, 0xF8AA863Du}},
        {"(attributes)", {0xAA840A68u, 0x8D05789Fu, 0xC92D9BC3u, 0x897D89CAu}},
        {"Data\\File.txt", {0x77E516A3u, 0x498DB6DDu, 0xD4FC0D4Eu, 0x6F2000A7u}},
    };
    for (const Case& c : cases)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(Hash(c.path, k_kinds[k]), c.expected[k]) << c.path << " kind " << k;
    EXPECT_EQ(Hash(nullptr, HashType::k_nameCheck1), k_hashInit1);
}

TEST(NameHashTest, CaseAndSeparatorDoNotMatterButHighBytesDo)
{
    const char* spellings[] = {"DATA/file.txt", "data\\FILE.TXT", "Data/File.txt", "dAtA\\fIlE.tXt"};
    for (HashType::HashKind kind : k_kinds)
        for (const char* s : spellings)
            EXPECT_EQ(Hash(s, kind), Hash("Data\\File.txt", kind)) << s;
    EXPECT_EQ(System_SFile::ComputeHashCheck("DATA/file.txt"),
              System_SFile::ComputeHashCheck("data\\FILE.TXT"));
    // Only ASCII letters fold: bytes above 127 and other punctuation are hashed as they are.
    EXPECT_NE(Hash("\xE4", HashType::k_nameCheck1), Hash("\xC4", HashType::k_nameCheck1));
    EXPECT_NE(Hash("a_b", HashType::k_nameCheck1), Hash("a-b", HashType::k_nameCheck1));
    // The length form hashes exactly the bytes given.
    EXPECT_EQ(Hash("data\\file.txt.bak", 13, HashType::k_nameCheck2),
              Hash("DATA/FILE.TXT", HashType::k_nameCheck2));
}

TEST(NameHashTest, NameCheckHoldsBothKinds)
{
    const uint64 check = System_SFile::ComputeHashCheck("Data\\File.txt");
    EXPECT_EQ(static_cast<uint32>(check), 0x498DB6DDu);
    EXPECT_EQ(static_cast<uint32>(check >> 32), 0xD4FC0D4Eu);
}

TEST(NameHashTest, CipherGoldenValues)
{
    unsigned char counting[16];
    for (int i = 0; i < 16; ++i)
        counting[i] = static_cast<unsigned char>(i);
    System_KVAEncrypt::Encrypt(counting, sizeof counting, 0x12345678u);
    const unsigned char expectedCounting[16] = {0x93, 0x0E, 0x78, 0x6E, 0xFA, 0x46, 0xA0, 0xEC,
                                                0x45, 0x8C, 0x84, 0xFD, 0xA1, 0x84, 0xB9, 0xFF};
    EXPECT_EQ(std::memcmp(counting, expectedCounting, 16), 0);

    unsigned char zeros[16] = {};
    System_KVAEncrypt::Encrypt(zeros, sizeof zeros, k_hashTableKey);
    const unsigned char expectedZeros[16] = {0x36, 0x8D, 0x3B, 0x65, 0x35, 0x6A, 0xD5, 0xF2,
                                             0x60, 0xB9, 0xE3, 0x76, 0x03, 0x4A, 0x68, 0x58};
    EXPECT_EQ(std::memcmp(zeros, expectedZeros, 16), 0);
}

TEST(NameHashTest, CipherRoundTripsWholeWordsAndLeavesTheTail)
{
    std::mt19937 random(7);
    for (uint32 length : {0u, 1u, 3u, 4u, 7u, 64u, 4099u})
    {
        // One guard byte keeps data() valid for the empty buffer.
        std::vector<unsigned char> plain(length + 1);
        for (auto& b : plain)
            b = static_cast<unsigned char>(random());
        std::vector<unsigned char> data = plain;
        System_KVAEncrypt::Encrypt(data.data(), length, 0xDEADBEEFu);
        const uint32 whole = length / 4 * 4;
        if (whole != 0)
        {
            EXPECT_NE(std::memcmp(data.data(), plain.data(), whole), 0) << length;
        }
        EXPECT_EQ(std::memcmp(data.data() + whole, plain.data() + whole, length + 1 - whole), 0) << length;
        System_KVAEncrypt::Decrypt(data.data(), length, 0xDEADBEEFu);
        EXPECT_EQ(data, plain) << length;
    }

    // Deciphering 7 bytes changes the first word only.
    unsigned char seven[7] = {1, 2, 3, 4, 5, 6, 7};
    System_KVAEncrypt::Decrypt(seven, 7, 99);
    EXPECT_NE(std::memcmp(seven, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(std::memcmp(seven + 4, "\x05\x06\x07", 3), 0);

    // The key and the running state both reach every word: one flipped bit
    // of the plain text changes every later word of the cipher text.
    std::vector<unsigned char> a(32, 0), b(32, 0);
    b[0] = 1;
    System_KVAEncrypt::Encrypt(a.data(), 32, 5);
    System_KVAEncrypt::Encrypt(b.data(), 32, 5);
    for (int word = 1; word < 8; ++word)
        EXPECT_NE(std::memcmp(a.data() + 4 * word, b.data() + 4 * word, 4), 0) << word;
    std::vector<unsigned char> c(32, 0);
    System_KVAEncrypt::Encrypt(c.data(), 32, 6);
    EXPECT_NE(std::memcmp(a.data(), c.data(), 4), 0);
}

TEST(NameHashTest, FileKeyUsesTheBaseNameAndTheOptionalAdjustment)
{
    using System_KVAEncrypt::FileKey;
    const uint32 plain = Hash("file.bin", HashType::k_fileKey);
    EXPECT_EQ(FileKey("dir\\sub/file.bin", k_blockEncrypted, 0x1000, 77), plain);
    EXPECT_EQ(FileKey("file.bin", k_blockEncrypted, 0x1000, 77), plain);
    EXPECT_EQ(FileKey("dir\\", k_blockEncrypted, 0, 0), Hash("", HashType::k_fileKey));
    EXPECT_EQ(FileKey("x\\file.bin", k_blockEncrypted | k_blockFixKey, 0x1000, 77), (plain + 0x1000u) ^ 77u);
    // Moving an adjusted file changes its key.
    EXPECT_NE(FileKey("file.bin", k_blockFixKey, 0x1000, 77), FileKey("file.bin", k_blockFixKey, 0x2000, 77));
}
} // namespace
