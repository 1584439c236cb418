// "(attributes)" at table load: each column present or absent, the length
// rules (the delta column's two lengths, extra data allowed only with unknown
// flag bits) and files of the wrong size, which leave zero attributes.
#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/Kavra.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;
using System_SFile::BLOCKENTRY;

// Builds small archives in memory, writes them to a temporary folder, opens them through the
// public call and compares the resulting block entries with the attribute data put in. The Blocks
// helper carries each test through that path: it loads the tables, copies the entries and captures
// stderr, where a rejected attribute file leaves its message. One test varies the columns, one the
// length of the data, and one leaves the attributes out. Opened archives stay in a list until
// TearDown closes them.
class AttributesTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (HSARCHIVE archive : m_archives)
            SFileCloseArchive(archive);
    }

    /// Opens the archive and returns its block entries; stderr of the open in *err.
    std::vector<BLOCKENTRY> Blocks(const Built& built, std::string* err = nullptr)
    {
        // The number of archives opened so far makes the name unique, so an archive still open is
        // not overwritten.
        const std::string path = m_dir.Write("a" + std::to_string(m_archives.size()) + ".kva", built.bytes);
        HSARCHIVE archive = nullptr;
        // Started before the open, so that messages from opening and from loading the tables are
        // both caught.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
        m_archives.push_back(archive);
        System_SFile::ArchivePtr record(archive);
        std::vector<BLOCKENTRY> blocks;
        if (record)
        {
            record->InitializeTables();
            for (uint32 i = 0; i < record->GetBlockCount(); ++i)
                blocks.push_back(record->GetBlockEntry(i));
        }
        // Fetched even if the caller passed no err, because googletest allows one stderr capture
        // at a time and the next call would abort.
        const std::string captured = testing::internal::GetCapturedStderr();
        if (err != nullptr)
            *err = captured;
        return blocks;
    }

    TempDir m_dir;
    std::vector<HSARCHIVE> m_archives;
};

// Gives each seed its own run of bytes: seed 0 yields 1 to 16, seed 1 yields 17 to 32. Seed 9 ends
// at 160, so the values used here fit a byte and no digest is all zero.
Util::Digest<16> DigestOf(uint8 seed)
{
    Util::Digest<16> md5;
    for (int i = 0; i < 16; ++i)
        md5.Data()[i] = static_cast<uint8>(seed * 16 + i + 1);
    return md5;
}

// Takes each column alone, two pairs and all four together. A missing column must leave zeros and
// must not shift the columns that follow it.
TEST_F(AttributesTest, ColumnsPresentOrAbsent)
{
    const uint32 all = KVA_ATTRIB_CRC | KVA_ATTRIB_FILETIME | KVA_ATTRIB_MD5 | KVA_ATTRIB_DELTA;
    for (uint32 columns : {KVA_ATTRIB_CRC, KVA_ATTRIB_FILETIME, KVA_ATTRIB_MD5, KVA_ATTRIB_DELTA,
                           KVA_ATTRIB_CRC | KVA_ATTRIB_MD5, KVA_ATTRIB_FILETIME | KVA_ATTRIB_DELTA, all})
    {
        ArchiveSpec spec;
        spec.attributes = columns;
        // Ten files so that the delta column spans two bytes.
        for (uint8 i = 0; i < 10; ++i)
        {
            FileSpec file = MakeFile("file" + std::to_string(i), Bytes(i + 1u, i));
            // The checksums and times are nonzero and differ for each file, so a missing column or
            // a neighbour's value cannot pass as the right one.
            file.crc = 0x10203040u + i;
            file.time = 0x0102030405060708ull * (i + 1);
            file.md5 = DigestOf(i);
            // Marks files 1, 4 and 7.
            file.isDelta = i % 3 == 1;
            spec.files.push_back(file);
        }
        const Built built = Build(spec);
        std::string err;
        const auto blocks = Blocks(built, &err);
        EXPECT_EQ(err.find("Unable to read extra attributes"), std::string::npos) << columns << err;
        ASSERT_EQ(blocks.size(), 12u) << "ten files, the listfile and the attributes";
        for (uint8 i = 0; i < 10; ++i)
        {
            // Goes through blockIndex, since the place of a file in the block table is the
            // builder's choice.
            const BLOCKENTRY& b = blocks[built.blockIndex[i]];
            const bool crc = (columns & KVA_ATTRIB_CRC) != 0;
            const bool time = (columns & KVA_ATTRIB_FILETIME) != 0;
            const bool md5 = (columns & KVA_ATTRIB_MD5) != 0;
            const bool delta = (columns & KVA_ATTRIB_DELTA) != 0;
            EXPECT_EQ(b.crc, crc ? 0x10203040u + i : 0u) << columns << " block " << int(i);
            EXPECT_EQ(b.time, time ? 0x0102030405060708ull * (i + 1) : 0u) << columns << " block " << int(i);
            // Works both ways: the digest must match if the column is present and must differ if
            // it is absent.
            EXPECT_EQ(b.md5 == DigestOf(i), md5) << columns << " block " << int(i);
            EXPECT_EQ(b.isDelta, delta && i % 3 == 1) << columns << " block " << int(i);
            // Loading a digest does not by itself turn this flag on.
            EXPECT_FALSE(b.md5Check);
        }
    }
}

TEST_F(AttributesTest, LengthRules)
{
    struct Case
    {
        const char* label;
        uint32 blocks; // n, counting "(attributes)" itself
        uint32 flags;
        uint32 payload; // bytes after the 8-byte header
        bool accepted;
        uint32 totalSize = 0; // when not 0: the whole file's size instead
    };
    // For three blocks these columns take 3 * 4 + 3 * 16 = 60 bytes, and the header makes it 68.
    const uint32 all4 = KVA_ATTRIB_CRC | KVA_ATTRIB_MD5;
    // Known flags demand an exact length, apart from the two lengths of the delta column. An
    // unknown bit permits extra bytes but not missing ones: with three checksums, 17 bytes pass
    // and 11 fail. Even then the whole file may not exceed 512 * 3 + 8 = 1544 bytes, and the last
    // case has 1545.
    const std::vector<Case> cases = {
        {"crc+md5, n=3: 68 bytes", 3, all4, 60, true},
        {"one byte short", 3, all4, 59, false},
        {"one byte long", 3, all4, 61, false},
        {"extra data with an unknown bit", 3, KVA_ATTRIB_CRC | 0x100, 12 + 5, true},
        {"short data with an unknown bit", 3, KVA_ATTRIB_CRC | 0x100, 11, false},
        {"time only", 3, KVA_ATTRIB_FILETIME, 24, true},
        {"no columns, no data", 3, 0, 0, true},
        {"no columns, extra data", 3, 0, 4, false},
        {"delta, n=9: one byte", 9, KVA_ATTRIB_DELTA, 1, true},
        {"delta, n=9: the long form of 4n", 9, KVA_ATTRIB_DELTA, 36, true},
        {"delta, n=9: two bytes", 9, KVA_ATTRIB_DELTA, 2, false},
        {"delta after crc", 9, KVA_ATTRIB_CRC | KVA_ATTRIB_DELTA, 36 + 1, true},
        {"below the header", 3, 0, 0, false, 7},
        {"beyond 512 n + 8", 3, KVA_ATTRIB_CRC | 0x100, 512 * 3 + 1, false},
    };
    for (const Case& c : cases)
    {
        Bytes data;
        auto put32 = [&](uint32 v)
        {
            const size_t at = data.size();
            data.resize(at + 4);
            std::memcpy(&data[at], &v, 4);
        };
        put32(100);
        put32(c.flags);
        // Falling values, 0xF1, 0xF0 and so on, make neighbouring bytes differ, so a column read
        // at a wrong offset shows up. They wrap around in the long payload.
        for (uint32 i = 0; i < c.payload; ++i)
            data.push_back(static_cast<uint8>(0xF1 - i));
        // Cuts the finished data down to 7 bytes, one short of the header.
        if (c.totalSize != 0)
            data.resize(c.totalSize);

        ArchiveSpec spec;
        // Without the listfile the table holds exactly the files added here, which keeps n under
        // the control of the case.
        spec.listfile = false;
        for (uint32 i = 0; i + 1 < c.blocks; ++i)
            spec.files.push_back(MakeFile("f" + std::to_string(i), Bytes{uint8(i)}));
        // Added last and as an ordinary file, so the builder stores these bytes as given, wrong
        // lengths included.
        spec.files.push_back(MakeFile(k_attributesName, data));
        const Built built = Build(spec);
        std::string err;
        const auto blocks = Blocks(built, &err);
        ASSERT_EQ(blocks.size(), c.blocks) << c.label;
        // A rejected file must put its message at the very start of stderr; for an accepted one it
        // must not appear at all.
        EXPECT_EQ(err.find("Unable to read extra attributes"), c.accepted ? std::string::npos : 0u)
            << c.label << ": " << err;

        // Where each column lies in the payload.
        const uint32 n = c.blocks;
        const uint8* p = data.data() + 8;
        for (uint32 i = 0; i < n; ++i)
        {
            const BLOCKENTRY& b = blocks[i];
            uint32 crc = 0;
            uint64 time = 0;
            bool delta = false;
            if (c.accepted)
            {
                // Works out the expected values from the payload itself. The offset moves past
                // each column present, in the order checksum, time, digest, delta.
                size_t at = 0;
                if ((c.flags & KVA_ATTRIB_CRC) != 0)
                {
                    std::memcpy(&crc, p + 4 * i, 4);
                    at += 4 * n;
                }
                if ((c.flags & KVA_ATTRIB_FILETIME) != 0)
                {
                    std::memcpy(&time, p + at + 8 * i, 8);
                    at += 8 * n;
                }
                if ((c.flags & KVA_ATTRIB_MD5) != 0)
                {
                    EXPECT_EQ(std::memcmp(b.md5.Data(), p + at + 16 * i, 16), 0) << c.label << " block " << i;
                    at += 16 * n;
                }
                // One bit for each block, highest bit first. With the checksums before it, the
                // delta byte for n = 9 lies at 36 and holds 0xCD, which marks blocks 0, 1, 4, 5
                // and 7. Block 8 would need byte 37, beyond the payload, and so counts as no
                // delta.
                const size_t byte = at + i / 8;
                if ((c.flags & KVA_ATTRIB_DELTA) != 0 && byte < c.payload)
                    delta = (p[byte] & (0x80 >> (i % 8))) != 0;
            }
            else
                EXPECT_TRUE(b.md5 == Util::Digest<16>{}) << c.label;
            EXPECT_EQ(b.crc, crc) << c.label << " block " << i;
            EXPECT_EQ(b.time, time) << c.label << " block " << i;
            EXPECT_EQ(b.isDelta, delta) << c.label << " block " << i;
        }
        // Repeats one case with fixed results, so that an error in the bit arithmetic above cannot
        // hide the same error in the loader.
        if (std::string(c.label) == "delta, n=9: one byte")
        {
            // 0xF1: blocks 0 to 3 and 7 are deltas; block 8 lies beyond the byte.
            EXPECT_TRUE(blocks[0].isDelta);
            EXPECT_FALSE(blocks[4].isDelta);
            EXPECT_TRUE(blocks[7].isDelta);
            EXPECT_FALSE(blocks[8].isDelta);
        }
    }
}

// Attributes are optional: leaving them out is no error, gives no message and leaves zero values.
TEST_F(AttributesTest, ArchiveWithoutAttributesOpensQuietly)
{
    ArchiveSpec spec;
    spec.files = {MakeFile("a", Bytes{1, 2, 3})};
    std::string err;
    const auto blocks = Blocks(Build(spec), &err);
    EXPECT_EQ(err.find("Unable to read extra attributes"), std::string::npos) << err;
    // The file itself and the listfile that the builder adds.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].crc, 0u);
}
} // namespace
