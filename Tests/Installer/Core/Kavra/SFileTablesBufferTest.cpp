// The stored form of the bit-packed tables: what is saved loads back to the
// same entries and lookups, and a body whose counts or widths do not hold
// together is refused.
#include "Packages/Kavra/SFileTables.h"
#include "Quorvane/Kavra.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{
using namespace System_SFile;
using Quorvane::uint32;
using Quorvane::uint8;

// Five entries chosen to exercise the packed fields: sizes that differ from entry to entry, two
// distinct flag values that alternate, and the MD5-check bit set on entry 3 alone, so a bit that
// lands on a neighbour shows up.
std::vector<BLOCKENTRY> SampleBlocks()
{
    std::vector<BLOCKENTRY> blocks(5);
    for (uint32 i = 0; i < blocks.size(); ++i)
    {
        // The last entry gets an extra 5 << 32, so its offset is 44 + 280000 + 21474836480 =
        // 21475116524. That does not fit in 32 bits, and an offset cut to 32 bits would not
        // compare equal after loading.
        blocks[i].offset = 44 + 70000ll * i + (i == 4 ? (5ll << 32) : 0);
        blocks[i].fileSize = 1000 + 999 * i;
        blocks[i].storedSize = 700 + 13 * i;
        blocks[i].flags = i % 2 == 0 ? 0x80000200u : 0x80000000u;
        blocks[i].md5Check = i == 3;
    }
    return blocks;
}

// Name i belongs to block entry i. Build indexes this array by entry number, so a longer entry
// list needs more names here.
const char* const k_names[] = {"(listfile)", "(attributes)", "data\\one.bin", "Data\\Two.BIN", "three"};

// The two tables travel together because adding and looking up a name in the hash table takes the
// block table as an argument.
struct Tables
{
    std::unique_ptr<BlockEntryTable> blocks;
    std::unique_ptr<HashEntryTable> hashes;
};

// Fills the block table first, then prepares its name checks, then adds the names, since AddEntry
// is handed the block table. Failures are reported with EXPECT, because gtest's ASSERT macros
// cannot be used in a function that returns a value.
Tables Build(const std::vector<BLOCKENTRY>& entries)
{
    Tables t;
    const uint32 count = static_cast<uint32>(entries.size());
    t.blocks = std::make_unique<BlockEntryTable>(count, Quorvane::Kavra::SFILE_ARCHIVE_PACKED_MD5CHECK);
    t.blocks->InitializeBlockTable(entries);
    for (uint32 i = 0; i < count; ++i)
        EXPECT_TRUE(t.blocks->PackEntry(i, entries[i]));
    // The same 64 is passed to the hash table below; keep the two equal when changing either.
    t.blocks->InitializeHashCheckTable(64);
    t.hashes = std::make_unique<HashEntryTable>(count, 64);
    for (uint32 i = 0; i < count; ++i)
        EXPECT_TRUE(t.hashes->AddEntry(k_names[i], i, *t.blocks));
    return t;
}

// Saves into a buffer of exactly the size the table asks for. The call before it offers one byte
// less and must be refused, which pins the reported size as the minimum.
std::vector<uint8> SavedBlocks(const BlockEntryTable& table)
{
    std::vector<uint8> body(table.GetSaveBufferSize());
    EXPECT_FALSE(table.SaveToBuffer(body.data(), static_cast<uint32>(body.size()) - 1));
    EXPECT_TRUE(table.SaveToBuffer(body.data(), static_cast<uint32>(body.size())));
    return body;
}

std::vector<uint8> SavedHashes(const HashEntryTable& table)
{
    std::vector<uint8> body(table.GetSaveBufferSize());
    EXPECT_FALSE(table.SaveToBuffer(body.data(), static_cast<uint32>(body.size()) - 1));
    EXPECT_TRUE(table.SaveToBuffer(body.data(), static_cast<uint32>(body.size())));
    return body;
}

// Overwrites four bytes in host byte order. memcpy avoids an unaligned access into the byte
// vector; nothing checks the range, so at + 4 must not exceed the body's size.
void Put(std::vector<uint8>& body, size_t at, uint32 value)
{
    std::memcpy(body.data() + at, &value, 4);
}

uint32 Get(const std::vector<uint8>& body, size_t at)
{
    uint32 value;
    std::memcpy(&value, body.data() + at, 4);
    return value;
}

TEST(SFileTablesBufferTest, SavedTablesLoadBackWithTheirEntriesAndNames)
{
    const std::vector<BLOCKENTRY> entries = SampleBlocks();
    const Tables built = Build(entries);
    const std::vector<uint8> blockBody = SavedBlocks(*built.blocks);
    const std::vector<uint8> hashBody = SavedHashes(*built.hashes);
    // Both bodies begin with their own total size in bytes.
    EXPECT_EQ(Get(blockBody, 0), blockBody.size());
    EXPECT_EQ(Get(hashBody, 0), hashBody.size());
    // Integer division: 500 / 75 gives 6 slots for the 5 names.
    EXPECT_EQ(Get(hashBody, 8), 5u * 100 / 75);

    // The same saved bytes are loaded with and without the MD5-check option, so the option affects
    // only how they are read.
    for (const uint32 options : {0u, Quorvane::Kavra::SFILE_ARCHIVE_PACKED_MD5CHECK})
    {
        auto blocks =
            BlockEntryTable::LoadFromBuffer(blockBody.data(), static_cast<uint32>(blockBody.size()), options);
        auto hashes = HashEntryTable::LoadFromBuffer(hashBody.data(), static_cast<uint32>(hashBody.size()));
        ASSERT_TRUE(blocks && hashes) << options;
        for (uint32 i = 0; i < entries.size(); ++i)
        {
            BLOCKENTRY got;
            ASSERT_TRUE(blocks->UnpackEntry(i, got)) << i;
            EXPECT_EQ(got.offset, entries[i].offset) << i;
            EXPECT_EQ(got.fileSize, entries[i].fileSize) << i;
            EXPECT_EQ(got.storedSize, entries[i].storedSize) << i;
            EXPECT_EQ(got.flags, entries[i].flags) << i;
            // Without the option the bit must read as false even for entry 3, where it was saved
            // as set.
            EXPECT_EQ(got.md5Check, options != 0 && entries[i].md5Check) << i;
            EXPECT_EQ(hashes->GetEntry(k_names[i], *blocks), static_cast<Quorvane::int64>(i)) << k_names[i];
        }
        // A name that was never added gives -1, which is why the indexes above are compared as
        // signed 64-bit values.
        EXPECT_EQ(hashes->GetEntry("missing", *blocks), -1);
    }
}

TEST(SFileTablesBufferTest, BodiesThatDoNotHoldTogetherAreRefused)
{
    const Tables built = Build(SampleBlocks());
    const std::vector<uint8> blockBody = SavedBlocks(*built.blocks);
    const std::vector<uint8> hashBody = SavedHashes(*built.hashes);
    using Damage = std::function<void(std::vector<uint8>&)>;
    // One way to spoil a saved body. The flag picks both the body to copy and the loader that must
    // refuse it, and the text names the case when the expectation fails.
    struct Case
    {
        const char* what;
        bool hashTable;
        Damage damage;
    };
    // Offsets are byte positions in the saved head. The last words touched are at 0x48 for blocks
    // and 0x1C for hashes, ending at bytes 76 and 32, so the resizes to 75 and 31 cut one byte
    // short of that. A count of 0x40000000 four-byte flag values comes to 2^32 bytes, which is 0
    // in 32-bit arithmetic.
    const Case cases[] = {
        {"block: total beyond the buffer", false, [](auto& b) { Put(b, 0x00, Get(b, 0x00) + 1); }},
        {"block: more entries than the packed bytes", false,
         [](auto& b) { Put(b, 0x04, Get(b, 0x04) * 64); }},
        {"block: entry count near 2^32", false, [](auto& b) { Put(b, 0x04, 0xFFFFFFF0u); }},
        {"block: bits per entry off its fields", false, [](auto& b) { Put(b, 0x0C, Get(b, 0x0C) + 1); }},
        {"block: field starts out of order", false, [](auto& b) { Put(b, 0x14, Get(b, 0x14) + 3); }},
        {"block: offset wider than 63 bits", false,
         [](auto& b)
         {
             Put(b, 0x24, 200);
             Put(b, 0x0C, Get(b, 0x0C) + 200 - Get(b, 0x24));
         }},
        {"block: MD5-check field of two bits", false, [](auto& b) { Put(b, 0x34, 2); }},
        {"block: name checks not at bit 0", false, [](auto& b) { Put(b, 0x3C, 4); }},
        {"block: name checks wider than a key leaves", false,
         [](auto& b)
         {
             Put(b, 0x38, 60);
             Put(b, 0x40, 60);
         }},
        {"block: name-check bytes off their count", false, [](auto& b) { Put(b, 0x44, Get(b, 0x44) - 1); }},
        {"block: no flag values", false, [](auto& b) { Put(b, 0x48, 0); }},
        {"block: more flag values than the body", false, [](auto& b) { Put(b, 0x48, 0x40000000u); }},
        {"block: shorter than its head", false, [](auto& b) { b.resize(75); }},
        {"hash: total beyond the buffer", true, [](auto& b) { Put(b, 0x00, Get(b, 0x00) + 1); }},
        {"hash: slot count not count x 100 / 75", true, [](auto& b) { Put(b, 0x08, Get(b, 0x08) + 1); }},
        {"hash: entry count near 2^32", true, [](auto& b) { Put(b, 0x04, 0xFFFFFFFFu); }},
        {"hash: key narrower than its tag", true, [](auto& b) { Put(b, 0x0C, 8); }},
        {"hash: key wider than 64 bits", true, [](auto& b) { Put(b, 0x0C, 65); }},
        {"hash: index width off the entry count", true, [](auto& b) { Put(b, 0x18, Get(b, 0x18) + 1); }},
        {"hash: extra index bits", true, [](auto& b) { Put(b, 0x14, 1); }},
        {"hash: index bytes off the slots", true, [](auto& b) { Put(b, 0x1C, Get(b, 0x1C) + 1); }},
        {"hash: shorter than its head", true, [](auto& b) { b.resize(31); }},
    };
    for (const Case& c : cases)
    {
        // A fresh copy for each case, so damage does not add up from one case to the next.
        std::vector<uint8> body = c.hashTable ? hashBody : blockBody;
        c.damage(body);
        // Taken after the damage, because some cases shrink the body.
        const uint32 size = static_cast<uint32>(body.size());
        if (c.hashTable)
            EXPECT_EQ(HashEntryTable::LoadFromBuffer(body.data(), size), nullptr) << c.what;
        else
            EXPECT_EQ(BlockEntryTable::LoadFromBuffer(body.data(), size, 0), nullptr) << c.what;
    }
    // The MD5-check bit may be missing only where the reader does not use it
    // (it is written in place, over the next entry's bits otherwise).
    const std::vector<BLOCKENTRY> entries = SampleBlocks();
    // Built by hand because Build always asks for the MD5-check bit. Entry 3 still has md5Check
    // set, and packing it must succeed all the same.
    BlockEntryTable plain(static_cast<uint32>(entries.size()), 0);
    plain.InitializeBlockTable(entries);
    for (uint32 i = 0; i < entries.size(); ++i)
        ASSERT_TRUE(plain.PackEntry(i, entries[i]));
    plain.InitializeHashCheckTable(64);
    const std::vector<uint8> narrow = SavedBlocks(plain);
    EXPECT_NE(BlockEntryTable::LoadFromBuffer(narrow.data(), static_cast<uint32>(narrow.size()), 0), nullptr);
    EXPECT_EQ(BlockEntryTable::LoadFromBuffer(narrow.data(), static_cast<uint32>(narrow.size()),
                                              Quorvane::Kavra::SFILE_ARCHIVE_PACKED_MD5CHECK),
              nullptr);
}
} // namespace
