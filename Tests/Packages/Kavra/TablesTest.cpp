// The in-memory tables: bit arrays, the bit-packed block and hash tables, and
// the tables of opened archives (plain, compressed, damaged, extended,
// converted), with lookups by locale and platform, attributes and MD5s.
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileTables.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Hash.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;
using System_SFile::BitPacked;
using System_SFile::BLOCKENTRY;
using System_SFile::BlockEntryTable;
using System_SFile::EntryLayout;
using System_SFile::HashEntryTable;

// All fields are written before any is read back. A write that spilled over its range would then
// show up in a neighbouring field or in the gaps.
TEST(TablesTest, BitArraysKeepTheirNeighbours)
{
    BitPacked bits(300, 0xFF);
    struct Field
    {
        uint64 start;
        uint32 length;
        uint64 value;
    };
    // The ranges start off byte boundaries, cross several bytes, span a full 64 bits and include
    // the last bit, 299. The zero values show that a write also clears bits of the 0xFF fill.
    const Field fields[] = {
        {0, 1, 0},   {1, 7, 0x55}, {13, 33, 0x1ABCDEF01ull}, {100, 64, 0x0123456789ABCDEFull},
        {170, 3, 5}, {299, 1, 0}};
    for (const Field& f : fields)
        ASSERT_TRUE(bits.WriteValue(f.start, f.length, f.value)) << f.start;
    for (const Field& f : fields)
        EXPECT_EQ(bits.ReadValue(f.start, f.length), f.value) << f.start;
    // Bits no field covers keep their fill.
    EXPECT_EQ(bits.ReadValue(8, 5), 0x1Fu);
    // Bits 46 to 99 lie between the field that ends at 45 and the one that starts at 100, 54 bits
    // in all.
    EXPECT_EQ(bits.ReadValue(46, 54), (1ull << 54) - 1);
    EXPECT_EQ(bits.ReadValue(173, 126), 0u) << "beyond 64 bits is no value";
    EXPECT_EQ(bits.ReadValue(173, 64), ~0ull);

    unsigned char out[3] = {};
    // The low 20 bits of the value at 100 are 0xBCDEF. They come out lowest byte first: 0xEF,
    // 0xCD, then the remaining four bits as 0x0B.
    EXPECT_TRUE(bits.ReadBits(100, 20, out, sizeof out));
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(out[1], 0xCD);
    EXPECT_EQ(out[2], 0x0B) << "the last partial byte is masked";

    // The catcher must exist before the calls that break the range. 290 + 20 is 310 and 299 + 2 is
    // 301, both beyond the 300 bits.
    AssertCatcher asserts;
    EXPECT_FALSE(bits.ReadBits(290, 20, out, sizeof out));
    EXPECT_TRUE(asserts.Saw("start + length <= num_bits"));
    EXPECT_FALSE(bits.WriteBits(290, 20, out, sizeof out));
    EXPECT_FALSE(bits.WriteValue(299, 2, 0));
}

TEST(TablesTest, Log2Ceiling)
{
    // The result is the number of bits that hold the value: 255 fits in 8 while 256 needs 9, and
    // zero needs none. The packed tables rely on such widths for their columns.
    const std::pair<uint64, uint32> cases[] = {
        {0, 0}, {1, 1}, {2, 2}, {255, 8}, {256, 9}, {1ull << 32, 33}, {(1ull << 32) - 1, 32}, {~0ull, 64}};
    for (auto [value, bits] : cases)
        EXPECT_EQ(System_SFile::log2i_ceiling(value), bits) << value;
}

// Sets only the four members that a block table on disk supplies; the others stay as default
// construction leaves them.
BLOCKENTRY Block(int64 offset, int64 stored, int64 size, uint32 flags)
{
    BLOCKENTRY block;
    block.offset = offset;
    block.storedSize = stored;
    block.fileSize = size;
    block.flags = flags;
    return block;
}

TEST(TablesTest, PackedBlocksTakeOnlyTheBitsTheirValuesNeed)
{
    const std::vector<BLOCKENTRY> same = {Block(44, 10, 20, k_blockExists),
                                          Block(1ull << 32, 300, 700, k_blockExists),
                                          Block(0, 0, 0, k_blockExists)};
    BlockEntryTable table(3, 0);
    // Column widths come from the largest value in the whole list, so this must run before any
    // entry is packed. An offset of 2^32 needs 33 bits, 300 needs 9 and 700 needs 10.
    table.InitializeBlockTable(same);
    EXPECT_EQ(table.GetLayout().GetLength(EntryLayout::OFFSET), 33u);
    EXPECT_EQ(table.GetLayout().GetLength(EntryLayout::STORED_SIZE), 9u);
    EXPECT_EQ(table.GetLayout().GetLength(EntryLayout::FILE_SIZE), 10u);
    EXPECT_EQ(table.GetLayout().GetLength(EntryLayout::FLAGS_INDEX), 0u) << "one flag value needs no index";
    EXPECT_EQ(table.GetLayout().GetLength(EntryLayout::MD5_CHECK), 0u);
    BLOCKENTRY out;
    EXPECT_FALSE(table.UnpackEntry(0, out)) << "nothing packed yet";
    for (uint32 i = 0; i < 3; ++i)
        ASSERT_TRUE(table.PackEntry(i, same[i]));
    for (uint32 i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(table.UnpackEntry(i, out));
        EXPECT_EQ(out.offset, same[i].offset);
        EXPECT_EQ(out.storedSize, same[i].storedSize);
        EXPECT_EQ(out.fileSize, same[i].fileSize);
        EXPECT_EQ(out.flags, k_blockExists);
    }
    // Valid indexes are 0 to 2, so 3 is the first one refused.
    EXPECT_FALSE(table.UnpackEntry(3, out));

    // Several flag values get an index; the MD5-check bit only with option 0x200.
    const std::vector<BLOCKENTRY> mixed = {Block(1, 1, 1, k_blockExists),
                                           Block(2, 2, 2, k_blockExists | KVA_COMPRESSED_SCOMP),
                                           Block(3, 3, 3, k_blockExists | k_blockEncrypted)};
    // Three distinct flag values have indexes 0 to 2, which take two bits. The second round adds
    // the MD5-check column and must leave that width unchanged.
    for (uint32 options : {0u, 0x200u})
    {
        BlockEntryTable packed(3, options);
        packed.InitializeBlockTable(mixed);
        EXPECT_EQ(packed.GetUniqueFlags().size(), 3u);
        EXPECT_EQ(packed.GetLayout().GetLength(EntryLayout::FLAGS_INDEX), 2u);
        for (uint32 i = 0; i < 3; ++i)
            ASSERT_TRUE(packed.PackEntry(i, mixed[i]));
        // Without the column the call has nowhere to store the bit, so the value is dropped and
        // reads back as false.
        packed.SetMD5Check(1, true);
        EXPECT_EQ(packed.GetMD5Check(1), options != 0);
        EXPECT_FALSE(packed.GetMD5Check(0));
        for (uint32 i = 0; i < 3; ++i)
        {
            ASSERT_TRUE(packed.UnpackEntry(i, out));
            EXPECT_EQ(out.flags, mixed[i].flags);
            EXPECT_EQ(out.md5Check, options != 0 && i == 1);
        }
        // An entry holds an index into the flag values collected at initialization, so a value
        // that was not in that list cannot be packed.
        EXPECT_FALSE(packed.PackEntry(0, Block(1, 1, 1, 0x1234))) << "a flag value outside the table";
    }
}

TEST(TablesTest, PackedColumnsExistOnlyWhenAskedFor)
{
    const std::vector<BLOCKENTRY> blocks(10, Block(5, 5, 5, k_blockExists));
    Util::Digest<16> md5;
    md5[0] = 0xAB;
    // The first round asks for no optional column, the second for CRC, time, MD5 and delta
    // together.
    for (uint32 options : {0u, 0x80u | 0x40u | 0x100u | 0x1000u})
    {
        BlockEntryTable table(10, options);
        table.InitializeBlockTable(blocks);
        for (uint32 i = 0; i < 10; ++i)
            ASSERT_TRUE(table.PackEntry(i, blocks[i]));
        // Entry 9 is the last of ten, so these writes reach the far end of each column. In the
        // first round they must be harmless and leave nothing behind.
        table.SetCrc(9, 77);
        table.SetTimestamp(9, 88);
        table.SetMD5(9, md5);
        table.SetIsDelta(9, true);
        // Clearing after setting has no effect, so a caller cannot take back a delta mark in a
        // packed table.
        table.SetIsDelta(9, false);
        BLOCKENTRY out;
        ASSERT_TRUE(table.UnpackEntry(9, out));
        const bool kept = options != 0;
        EXPECT_EQ(out.crc, kept ? 77u : 0u);
        EXPECT_EQ(out.time, kept ? 88u : 0u);
        EXPECT_EQ(out.md5, kept ? md5 : Util::Digest<16>{});
        EXPECT_EQ(out.isDelta, kept) << "a packed delta flag is never cleared";
        // The neighbour must stay unmarked, which shows that the delta bit went to entry 9 alone.
        ASSERT_TRUE(table.UnpackEntry(8, out));
        EXPECT_FALSE(out.isDelta);
    }
}

TEST(TablesTest, NameKeyFoldsCaseAndSeparatorAndStopsAt1023Characters)
{
    EXPECT_EQ(HashEntryTable::CalculateHash("A/B"), HashEntryTable::CalculateHash("a\\b"));
    EXPECT_NE(HashEntryTable::CalculateHash("a\\b"), HashEntryTable::CalculateHash("a\\c"));
    EXPECT_EQ(HashEntryTable::CalculateHash(nullptr), HashEntryTable::CalculateHash(""));
    // The two names differ only in character 1024, one past the part that is hashed, so they share
    // a key.
    const std::string longA = std::string(1023, 'x') + "A";
    const std::string longB = std::string(1023, 'x') + "B";
    EXPECT_EQ(HashEntryTable::CalculateHash(longA.c_str()), HashEntryTable::CalculateHash(longB.c_str()));

    // The key is taken over the lower-case fold (the name hash folds to upper case).
    uint32 primary = 2;
    uint32 secondary = 1;
    // hashlittle2 takes the two words as seeds and replaces them with its results. The length 12
    // leaves out the terminator; the primary word becomes the low half of the key and the
    // secondary the high half.
    Util::hashlittle2("dir\\file.txt", 12, &primary, &secondary);
    EXPECT_EQ(HashEntryTable::CalculateHash("DIR/File.TXT"), (uint64{secondary} << 32) | primary);
}

TEST(TablesTest, TaggedHashTableFindsAddedNamesOnly)
{
    const std::vector<BLOCKENTRY> blocks(100, Block(1, 1, 1, k_blockExists));
    BlockEntryTable packed(100, 0);
    packed.InitializeBlockTable(blocks);
    // The block table holds the data that hash lookups are checked against, which is why it is
    // passed to AddEntry and GetEntry. Both sides are set up with the same width of 64.
    packed.InitializeHashCheckTable(64);
    HashEntryTable table(100, 64);
    // 100 blocks give 133 slots and the 2 blocks below give 2, both four thirds of the count
    // rounded down.
    EXPECT_EQ(table.GetSlotCount(), 133u);
    for (uint32 i = 0; i < 100; ++i)
        ASSERT_TRUE(table.AddEntry(("dir\\file" + std::to_string(i)).c_str(), i, packed)) << i;
    for (uint32 i = 0; i < 100; ++i)
        EXPECT_EQ(table.GetEntry(("DIR/FILE" + std::to_string(i)).c_str(), packed), i);
    EXPECT_EQ(table.GetEntry("dir\\file100", packed), -1);
    // The refusal depends on the name alone: block 3 differs from the block 7 that the name
    // already has.
    EXPECT_FALSE(table.AddEntry("dir\\file7", 3, packed)) << "a name that is present";
    EXPECT_FALSE(table.AddEntry("other", 100, packed)) << "a block outside the table";

    // A full table refuses more names and ends every missing lookup.
    const std::vector<BLOCKENTRY> two(2, Block(1, 1, 1, k_blockExists));
    BlockEntryTable small(2, 0);
    small.InitializeBlockTable(two);
    small.InitializeHashCheckTable(64);
    HashEntryTable full(2, 64);
    // Two names fill both slots, so no empty slot is left to stop a search. A missing name must
    // still end with -1 instead of probing forever.
    ASSERT_EQ(full.GetSlotCount(), 2u);
    EXPECT_TRUE(full.AddEntry("one", 0, small));
    EXPECT_TRUE(full.AddEntry("two", 1, small));
    EXPECT_FALSE(full.AddEntry("three", 1, small));
    EXPECT_EQ(full.GetEntry("three", small), -1);
    EXPECT_EQ(full.GetEntry("two", small), 1);

    uint32 width = 64;
    // The table was built with a width of 64, and asking for that same width returns false.
    EXPECT_FALSE(full.UpdateHashKeyWidth(width, small));
}

// ---------------------------------------------------------------------------
// Tables of opened archives

class ArchiveTablesTest : public ::testing::Test
{
protected:
    // GoogleTest runs this even after a failed ASSERT has left the test body early, so the archive
    // does not stay open.
    void TearDown() override { Close(); }

    /// Opens the bytes; the tables are loaded.
    System_SFile::ARCHIVEREC* Open(const Bytes& bytes, uint32 flags = 0)
    {
        // Closes the previous archive first, so a record returned by an earlier call must not be
        // used after the next one.
        Close();
        // The counter gives each call a new file name, so no archive is opened over the bytes of
        // an earlier one.
        const std::string path = m_dir.Write("tables" + std::to_string(++m_count) + ".kva", bytes);
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, flags, &m_archive)) << SFileGetLastError();
        m_record.Set(m_archive);
        if (m_record)
            m_record->InitializeTables();
        // The pointer is borrowed from m_record and is null when the open failed; callers check it
        // before use.
        return m_record.Get();
    }

    void Close()
    {
        // The fixture's own reference goes before the handle is closed. Clearing the handle
        // afterwards makes a second call do nothing, which Open and TearDown depend on.
        m_record.Reset();
        if (m_archive != nullptr)
        {
            EXPECT_TRUE(SFileCloseArchive(m_archive));
        }
        m_archive = nullptr;
    }

    /// The block index of a name in either form of hash table, or -1.
    int64 Lookup(const char* name)
    {
        System_SFile::ARCHIVEREC* record = m_record.Get();
        // The packed hash table answers with a block index directly. The plain one answers with a
        // slot, whose entry then names the block, so the two results must not be mixed up.
        if (record->m_newHashTable != nullptr)
            return record->m_newHashTable->GetEntry(name, *record->m_newBlockTable);
        const int32 slot = System_SFile::SearchHashTable(record, name, true);
        return slot < 0 ? int64{-1} : int64{record->m_hashTable[static_cast<size_t>(slot)].blockIndex};
    }

    // The files become blocks 0, 1 and 2 in this order, and a generated listfile follows as block
    // 3. One is compressed, one plain and one both compressed and encrypted.
    static ArchiveSpec ThreeFiles()
    {
        ArchiveSpec spec;
        spec.files.push_back(MakeFile("Data\\one.txt", PatternBytes(5000, 1), KVA_COMPRESSED_SCOMP));
        spec.files.push_back(MakeFile("Data\\two.bin", PatternBytes(100, 2)));
        spec.files.push_back(
            MakeFile("three", PatternBytes(9000, 3), KVA_COMPRESSED_SCOMP | k_blockEncrypted));
        return spec;
    }

    // Members are destroyed in reverse order, so the directory declared first outlives the record
    // and handle declared after it.
    TempDir m_dir;
    int m_count = 0;
    HSARCHIVE m_archive = nullptr;
    System_SFile::ArchivePtr m_record;
};

TEST_F(ArchiveTablesTest, PlainAndCompressedTablesLoadAlike)
{
    ArchiveSpec spec = ThreeFiles();
    spec.hashTableSize = 256;
    const Built plain = Build(spec);
    spec.compressTables = true;
    const Built compressed = Build(spec);
    // An uncompressed table takes 256 * 16 = 4096 bytes. Were the stored one no smaller, the
    // second round would not test compressed tables at all.
    ASSERT_LT(compressed.hashTableStored, 256u * 16) << "the fixture compressed the hash table";

    std::vector<BLOCKENTRY> expected;
    for (const Built* built : {&plain, &compressed})
    {
        System_SFile::ARCHIVEREC* record = Open(built->bytes);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->m_compressTables, built == &compressed);
        EXPECT_EQ(record->m_hashTable.size(), 256u);
        ASSERT_EQ(record->GetBlockCount(), 4u);
        // Both rounds compare with the table of the plain archive, because compressing the tables
        // must not change what the entries say.
        const std::vector<System_SFile::BLOCKENTRYFILE> disk = ReadBlockTable(plain);
        for (uint32 i = 0; i < 4; ++i)
        {
            const BLOCKENTRY block = record->GetBlockEntry(i);
            EXPECT_EQ(block.offset, static_cast<int64>(disk[i].offset));
            EXPECT_EQ(block.storedSize, disk[i].storedSize);
            EXPECT_EQ(block.fileSize, disk[i].fileSize);
            EXPECT_EQ(block.flags, disk[i].flags);
        }
        // These names differ from the stored ones in case and separator, so the lookups also cover
        // the folding.
        EXPECT_EQ(Lookup("data/ONE.txt"), 0);
        EXPECT_EQ(Lookup("Data\\two.bin"), 1);
        EXPECT_EQ(Lookup("THREE"), 2);
        EXPECT_EQ(Lookup("(listfile)"), 3);
        EXPECT_EQ(Lookup("four"), -1);
        for (const auto& entry : record->m_hashTable)
            EXPECT_EQ(entry.reserved, 0);
    }
}

TEST_F(ArchiveTablesTest, OffsetsAreRelativeToTheArchiveStartAndTakeTheExtendedTable)
{
    ArchiveSpec spec = ThreeFiles();
    spec.prefixBytes = 2048;
    spec.withExtendedTable = true;
    // Holds one high part per block. Only block 1 gets one, so block 0 shows that the others are
    // not shifted.
    spec.extendedHigh = {0, 3, 0, 0};
    const Built built = Build(spec);
    System_SFile::ARCHIVEREC* record = Open(built.bytes);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->m_archiveStart, 2048);
    const std::vector<System_SFile::BLOCKENTRYFILE> disk = ReadBlockTable(built);
    EXPECT_EQ(record->GetBlockEntry(0).offset, 2048 + static_cast<int64>(disk[0].offset));
    // The full offset is the archive start plus the low 32 bits from disk plus the high part moved
    // up by 32. For block 1 that adds 2048 and 3 * 2^32; its data is never read, so the place need
    // not exist.
    EXPECT_EQ(record->GetBlockEntry(1).offset, 2048 + static_cast<int64>(disk[1].offset) + (3ll << 32));
    EXPECT_EQ(record->GetBlockEntry(0).offset, static_cast<int64>(built.dataPosition[0]));
}

// Every kind of damage leaves an archive in which nothing is found, with a
// note on standard error, and never an oversized allocation. It is no archive
// without files: its lookups fail with "not an archive", it does not open
// when its tables are loaded at once, and it is never written.
TEST_F(ArchiveTablesTest, DamagedTablesAreRefusedAsNotAnArchive)
{
    struct Case
    {
        const char* what;
        void (*damage)(Built&);
        const char* message;
    };
    // Each row breaks one rule. 2^27 entries of 16 bytes would need 2 GiB, and with four blocks, 0
    // to 3, index 4 is the first that names none. Cutting 16 bytes removes one block entry's
    // worth.
    const Case cases[] = {
        {"hash table size not a power of two", [](Built& b) { b.Header().hashTableCount = 20; },
         "Unable to read archive hash table"},
        {"hash table claiming 2^27 entries in 256 bytes",
         [](Built& b) { b.Header().hashTableCount = 1u << 27; }, "Unable to read archive hash table"},
        {"hash entry naming a block beyond the table",
         [](Built& b)
         {
             auto table = ReadHashTable(b);
             for (auto& e : table)
                 if (e.blockIndex == 1)
                     e.blockIndex = 4;
             WriteHashTable(b, table);
         },
         "Unable to read archive hash table"},
        // Stored bytes that do not match 16 x count are taken as compressed, which they are not.
        {"block table with more entries than stored", [](Built& b) { b.Header().blockTableCount += 1; },
         "Unable to read archive block table"},
        {"block table cut short by the file end", [](Built& b) { b.bytes.resize(b.bytes.size() - 16); },
         "Unable to read archive block table"},
    };
    for (const Case& c : cases)
    {
        ArchiveSpec spec = ThreeFiles();
        // Built anew for each case, since the damage changes it in place and must not carry over.
        Built built = Build(spec);
        c.damage(built);
        testing::internal::CaptureStderr();
        System_SFile::ARCHIVEREC* record = Open(built.bytes);
        const std::string errors = testing::internal::GetCapturedStderr();
        ASSERT_NE(record, nullptr) << c.what;
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.what << ": " << errors;
        EXPECT_EQ(record->GetBlockCount(), 0u) << c.what;
        // One empty entry stays in the hash table, so a lookup still has a slot to look at and
        // ends with -1.
        EXPECT_EQ(record->m_hashTable.size(), 1u) << c.what;
        EXPECT_EQ(Lookup("three"), -1) << c.what;
        EXPECT_EQ(Lookup("Data\\one.txt"), -1) << c.what;
        HSFILERecord* file = nullptr;
        EXPECT_FALSE(SFileOpenFileEx(m_archive, "three", 0, &file)) << c.what;
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE) << c.what;
        Close();

        // The first part opened the archive and loaded its tables later. From here the same bytes
        // are opened again, first with the tables loaded at once and then for writing.
        const std::string path = m_dir.Write("refused.kva", built.bytes);
        HSARCHIVE archive = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_LOAD_TABLES, &archive)) << c.what;
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE) << c.what;
        EXPECT_EQ(archive, nullptr);
        // Without SFILE_ARCHIVE_LOAD_TABLES the open itself succeeds, and the damage is met only
        // when a file is to be created.
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive)) << c.what;
        EXPECT_FALSE(SFileCreateFile(archive, "new.txt", 3, 0, &file)) << c.what;
        SFileCloseArchive(archive);
        // Ends the capture and drops its text. GoogleTest allows one capture of standard error at
        // a time, so the next case could not start its own otherwise.
        testing::internal::GetCapturedStderr();
        // The bytes are compared after the close, because closing is when a changed archive could
        // still be written out.
        EXPECT_EQ(QuorvaneTest::ReadFileBytes(path), built.bytes) << c.what;
        EXPECT_FALSE(std::filesystem::exists(path + ".writeCacheBackup")) << c.what;
    }
}

TEST_F(ArchiveTablesTest, DamagedCompressedTablesAreRefused)
{
    ArchiveSpec spec = ThreeFiles();
    spec.hashTableSize = 1024;
    spec.compressTables = true;
    const Built good = Build(spec);
    // Makes sure that the table is really stored compressed, so that the flipped byte lies in
    // compressed data.
    ASSERT_LT(good.hashTableStored, 1024u * 16);

    struct Case
    {
        const char* what;
        void (*damage)(Built&);
        const char* message;
    };
    // 2^26 entries would expand to 1 GiB. The stored table is under 16384 bytes, and deflate
    // reaches about 1032 to 1, so some 17 MB is the most it could give.
    const Case cases[] = {
        {"a flipped byte inside the compressed hash table",
         [](Built& b) { b.bytes[b.hashTablePosition + b.hashTableStored / 2] ^= 0x5A; },
         "Unable to read archive hash table"},
        {"a hash table claiming to expand far beyond what zlib can reach",
         [](Built& b) { b.Header().hashTableCount = 1u << 26; }, "Unable to read archive hash table"},
    };
    for (const Case& c : cases)
    {
        // Each case damages its own copy, so the intact archive serves as the start for both.
        Built built = good;
        c.damage(built);
        testing::internal::CaptureStderr();
        System_SFile::ARCHIVEREC* record = Open(built.bytes);
        const std::string errors = testing::internal::GetCapturedStderr();
        ASSERT_NE(record, nullptr) << c.what;
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.what << ": " << errors;
        EXPECT_EQ(Lookup("three"), -1) << c.what;
    }
}

TEST_F(ArchiveTablesTest, LookupsPreferTheArchivesLocaleAndPlatformThenNeutralOnes)
{
    ArchiveSpec spec;
    const struct
    {
        uint16 locale;
        uint8 platform;
    } variants[] = {{0, 0}, {0x409, 0}, {0x407, 0}, {0x409, 2}, {0, 3}};
    // Five entries share one name and differ in locale and platform. They are added in order, so a
    // block index equals the position in variants.
    for (size_t i = 0; i < std::size(variants); ++i)
    {
        FileSpec file = MakeFile("Sound\\hello.wav", PatternBytes(10 + i, 1));
        file.locale = variants[i].locale;
        file.platform = variants[i].platform;
        spec.files.push_back(file);
    }
    const Built built = Build(spec);
    ASSERT_NE(Open(built.bytes), nullptr);
    // loose is the block expected when neutral entries may stand in, strict the one when only an
    // exact match counts; -1 means not found.
    struct Case
    {
        uint16 locale;
        uint8 platform;
        int64 loose;
        int64 strict;
    };
    // The last neutral-or-equal entry along the probe order wins when none matches exactly.
    const Case cases[] = {
        {0, 0, 0, 0},      {0x409, 0, 1, 1}, {0x407, 0, 2, 2},  {0x409, 2, 3, 3},  {0x40C, 0, 0, -1},
        {0x407, 2, 2, -1}, {0, 3, 4, 4},     {0x409, 3, 4, -1}, {0x40C, 9, 0, -1},
    };
    // For 0x409 with platform 3, blocks 0, 1 and 4 each match or are neutral in both parts. None
    // is exact, so the loose search takes the last, 4, and the strict one finds nothing.
    for (const Case& c : cases)
    {
        SFileSetArchiveLocale(m_archive, c.locale);
        SFileSetArchivePlatform(m_archive, c.platform);
        const int32 loose = System_SFile::SearchHashTable(m_record.Get(), "sound/HELLO.wav", true);
        const int32 strict = System_SFile::SearchHashTable(m_record.Get(), "sound/HELLO.wav", false);
        auto block = [&](int32 slot)
        { return slot < 0 ? int64{-1} : int64{m_record->m_hashTable[static_cast<size_t>(slot)].blockIndex}; };
        EXPECT_EQ(block(loose), c.loose) << c.locale << "/" << int(c.platform);
        EXPECT_EQ(block(strict), c.strict) << c.locale << "/" << int(c.platform);
    }
}

TEST_F(ArchiveTablesTest, ClearTablesLeavesOneEmptyEntry)
{
    System_SFile::ARCHIVEREC* record = Open(Build(ThreeFiles()).bytes);
    ASSERT_NE(record, nullptr);
    // The second argument becomes the hash table size. Both header counts change along with the
    // tables, so header and memory keep agreeing.
    System_SFile::ClearTables(record, 1);
    EXPECT_EQ(record->m_header.hashTableCount, 1u);
    EXPECT_EQ(record->m_header.blockTableCount, 0u);
    EXPECT_EQ(record->GetBlockCount(), 0u);
    EXPECT_EQ(Lookup("three"), -1);
    // An empty name must not match the empty entry that is left.
    EXPECT_EQ(Lookup(""), -1);
}

TEST_F(ArchiveTablesTest, BitPackedTablesGiveTheSameBlocksAndFindListedNamesOnly)
{
    ArchiveSpec spec = ThreeFiles();
    FileSpec hidden = MakeFile("hidden.dat", PatternBytes(64, 9));
    // The file gets its hash entry but no line in the listfile, which is what separates the plain
    // lookup from the packed one below.
    hidden.unlisted = true;
    spec.files.push_back(hidden);
    spec.attributes = KVA_ATTRIB_CRC;
    for (size_t i = 0; i < spec.files.size(); ++i)
        spec.files[i].crc = 1000 + static_cast<uint32>(i);
    const Built built = Build(spec);

    System_SFile::ARCHIVEREC* plain = Open(built.bytes);
    ASSERT_NE(plain, nullptr);
    // The entries are copied out because the next Open closes this archive and its record.
    std::vector<BLOCKENTRY> expected;
    for (uint32 i = 0; i < plain->GetBlockCount(); ++i)
        expected.push_back(plain->GetBlockEntry(i));
    // Four files, the listfile as block 4 and the attributes as block 5.
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_EQ(Lookup("hidden.dat"), 3);

    System_SFile::ARCHIVEREC* packed = Open(built.bytes, SFILE_ARCHIVE_BITPACKED | SFILE_ARCHIVE_PACKED_CRC);
    ASSERT_NE(packed, nullptr);
    ASSERT_NE(packed->m_newBlockTable, nullptr);
    ASSERT_NE(packed->m_newHashTable, nullptr);
    // The packed tables replace the plain ones instead of standing beside them, so code must check
    // which form is present, as Lookup does.
    EXPECT_TRUE(packed->m_blockTable.empty());
    EXPECT_TRUE(packed->m_hashTable.empty());
    for (uint32 i = 0; i < expected.size(); ++i)
    {
        const BLOCKENTRY block = packed->GetBlockEntry(i);
        EXPECT_EQ(block.offset, expected[i].offset) << i;
        EXPECT_EQ(block.storedSize, expected[i].storedSize) << i;
        EXPECT_EQ(block.fileSize, expected[i].fileSize) << i;
        EXPECT_EQ(block.flags, expected[i].flags) << i;
        EXPECT_EQ(block.crc, expected[i].crc) << i;
    }
    EXPECT_EQ(Lookup("DATA/one.txt"), 0);
    EXPECT_EQ(Lookup("three"), 2);
    EXPECT_EQ(Lookup("(listfile)"), 4);
    EXPECT_EQ(Lookup("(attributes)"), 5);
    EXPECT_EQ(Lookup("hidden.dat"), -1) << "a name missing from the listfile is not found";

    // Without the CRC option the packed table keeps no CRC column; with write
    // permission the tables stay plain.
    System_SFile::ARCHIVEREC* noColumn = Open(built.bytes, SFILE_ARCHIVE_BITPACKED);
    ASSERT_NE(noColumn, nullptr);
    EXPECT_EQ(noColumn->GetBlockEntry(0).crc, 0u);
    System_SFile::ARCHIVEREC* writable =
        Open(built.bytes, SFILE_ARCHIVE_BITPACKED | SFILE_ARCHIVE_WRITE_PERMISSION);
    // Opening this archive closed the one before it, so noColumn is no longer valid here.
    ASSERT_NE(writable, nullptr);
    EXPECT_EQ(writable->m_newBlockTable, nullptr);
    // The plain table carries the CRC although no option asked for it; the column options matter
    // only to packed tables.
    EXPECT_EQ(writable->GetBlockEntry(0).crc, 1000u);
}

TEST_F(ArchiveTablesTest, ListfileNamingAFileTwiceKeepsThePlainHashTable)
{
    ArchiveSpec spec = ThreeFiles();
    // Turns off the generated listfile, so that the hand-made one, with "three" in two spellings,
    // takes its place as block 3.
    spec.listfile = false;
    spec.files.push_back(
        MakeFile("(listfile)", Bytes{'t', 'h', 'r', 'e', 'e', '\r', '\n', 'T', 'H', 'R', 'E', 'E', '\n'}));
    System_SFile::ARCHIVEREC* record = Open(Build(spec).bytes, SFILE_ARCHIVE_BITPACKED);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->m_newBlockTable, nullptr);
    // Both spellings fold to one key, and AddEntry refuses a name that is present. The packed hash
    // table is given up for that, while the packed block table stays in use.
    EXPECT_EQ(record->m_newHashTable, nullptr);
    EXPECT_EQ(Lookup("Data\\one.txt"), 0) << "the plain hash table still finds every name";
    EXPECT_EQ(record->GetBlockEntry(2).fileSize, 9000);
}

TEST_F(ArchiveTablesTest, AttributesFillTheBlocksOrAreIgnoredWhenTheirSizeIsWrong)
{
    ArchiveSpec spec = ThreeFiles();
    spec.attributes = KVA_ATTRIB_CRC | KVA_ATTRIB_FILETIME | KVA_ATTRIB_MD5 | KVA_ATTRIB_DELTA;
    // Each value depends on the index, so a column read with a shift of one block would be
    // noticed.
    for (size_t i = 0; i < spec.files.size(); ++i)
    {
        spec.files[i].crc = 0xC0 + static_cast<uint32>(i);
        spec.files[i].time = 0x7000 + i;
        spec.files[i].md5[0] = static_cast<unsigned char>(0x10 + i);
        spec.files[i].isDelta = i == 2;
    }
    Built built = Build(spec);
    System_SFile::ARCHIVEREC* record = Open(built.bytes);
    ASSERT_NE(record, nullptr);
    for (uint32 i = 0; i < 3; ++i)
    {
        const BLOCKENTRY block = record->GetBlockEntry(i);
        EXPECT_EQ(block.crc, 0xC0 + i);
        EXPECT_EQ(block.time, 0x7000 + i);
        EXPECT_EQ(block.md5[0], 0x10 + i);
        EXPECT_EQ(block.isDelta, i == 2);
        EXPECT_FALSE(block.md5Check);
    }

    // The MD5 map gives each digest's first block.
    Util::Digest<16> wanted;
    wanted[0] = 0x11;
    // Digest byte 0 is 0x10 plus the index, so 0x11 belongs to block 1. A digest that no block has
    // gives 0xFFFFFFFF.
    EXPECT_EQ(System_SFile::SearchMD5MapTable(record, wanted), 1u);
    wanted[0] = 0x99;
    EXPECT_EQ(System_SFile::SearchMD5MapTable(record, wanted), 0xFFFFFFFFu);

    // Flags claiming a column that is not there: the file is ignored.
    const size_t attributesBlock = 4;
    // The attributes follow three files and the listfile, which makes them block 4. The table on
    // disk gives an offset from the archive start, so that start is added.
    const std::vector<System_SFile::BLOCKENTRYFILE> disk = ReadBlockTable(built);
    const uint64 at = built.archiveStart + disk[attributesBlock].offset;
    uint32 flags = KVA_ATTRIB_CRC | KVA_ATTRIB_MD5;
    // The flags word sits four bytes into the attributes. The new value names two columns while
    // the file was built with four, so its length no longer fits its flags.
    std::memcpy(&built.bytes[at + 4], &flags, 4);
    testing::internal::CaptureStderr();
    record = Open(built.bytes);
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_NE(record, nullptr);
    EXPECT_NE(errors.find("Unable to read extra attributes"), std::string::npos) << errors;
    // The attributes are dropped as a whole: the CRC column, though still named by the flags, is
    // not taken over either.
    EXPECT_EQ(record->GetBlockEntry(0).crc, 0u);
    EXPECT_EQ(Lookup("three"), 2) << "the archive itself is fine";
}
} // namespace
