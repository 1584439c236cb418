// Reads of files stored in an archive through the kavra layer and its sector
// handlers: every stored form, reads at any position and length, and damaged
// tables, sectors and containers.
#include "Packages/Kavra/SectorFixture.h"

#include "Packages/Kavra/IOHandler.h"
#include "Support/FaultLayer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace
{
using namespace KavraTest;
using namespace Quorvane::Kavra;
using System_SFile::BLOCKENTRY;

// Base flag sets for the specs below. Tests OR in encryption, fixed-key or single-unit bits, so a
// case differs from the plain form by exactly the bits it names.
constexpr uint32 k_scomp = k_blockExists | KVA_COMPRESSED_SCOMP;
constexpr uint32 k_pkware = k_blockExists | k_blockCompressPkware;

/// Windows that start and end inside, on and across sector boundaries, at
/// and past the end, plus a fixed set of random ones.
std::vector<std::pair<uint64, uint32>> Windows(uint64 size, uint32 sector)
{
    // Size must be at least 1: the arithmetic is unsigned, so size - 1 would wrap for an empty
    // file. With 4096-byte sectors, the window at sector - 10 starts at 4086 and runs 4116 bytes:
    // the last 10 of sector 0, sector 1 whole and the first 10 of sector 2. The last two windows
    // follow on from each other inside one sector. For files shorter than a sector, several of
    // these lie past the end, which is a valid read too.
    std::vector<std::pair<uint64, uint32>> windows = {
        {0, 1},
        {1, 1},
        {sector - 1, 2},
        {sector, sector},
        {sector - 10, sector + 20},
        {5, 3 * sector},
        {sector + 1, static_cast<uint32>(size)},
        {0, static_cast<uint32>(size)},
        {size - 1, 1},
        {size > 7 ? size - 7 : 0, 100},
        {size, 10},
        {size + 5, 10},
        {sector / 2, 17},
        {sector / 2 + 17, 40},
    };
    // The seed is fixed and the engine's sequence is defined by the standard, so a failing window
    // comes up again on the next run. Taking the remainder directly avoids the library
    // distributions, whose results may differ between implementations.
    std::mt19937 random(7);
    for (int i = 0; i < 40; ++i)
    {
        // The remainder runs from 0 to size + 1, so a start exactly at the end or one byte past it
        // can come up. Position and length are drawn in separate statements to keep the order of
        // the draws fixed.
        const uint64 position = random() % (size + 2);
        // Lengths go from 0 to 3 * sector + 2, which allows empty reads and reads that touch up to
        // five sectors.
        const uint32 length = static_cast<uint32>(random() % (3 * sector + 3));
        windows.emplace_back(position, length);
    }
    return windows;
}

/// Every window read on one handle (so the one-sector buffer is reused
/// between them) gives the bytes of the original.
void ExpectWindows(HSFILERecord* file, const Bytes& data, uint32 sector)
{
    // The order of the windows matters: each read meets whatever the previous one left in the
    // handle's buffer, so stale contents would show as wrong bytes in a later window.
    for (const auto& [position, length] : Windows(data.size(), sector))
    {
        SCOPED_TRACE("window " + std::to_string(position) + " + " + std::to_string(length));
        // Starts false, so success has to be reported by the read itself. This holds for windows
        // past the end as well: running out of file gives a short or empty result, not a failure.
        bool ok = false;
        const Bytes got = ReadAt(file, static_cast<int64>(position), length, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, Slice(data, position, length));
    }
}

// One row of the round-trip table. The rows are filled in by position, so a new field or a changed
// order here means changing each row.
struct RoundTrip
{
    const char* name;
    // An empty list stores the sectors raw even though the flags say compressed.
    std::vector<CompressionAlgorithm> algorithms;
    uint32 flags;
    Checksums checksums;
    // Chooses the sector table with N + 1 entries for N sectors, which has no entry for the end of
    // a checksum table. The row that sets it therefore also asks for no checksums.
    bool oldTable;
    uint32 sectorSize;
    size_t fileSize;
    // Picks random bytes, which do not compress, over mixed data. This reaches the path where a
    // sector marked as compressed is stored at its full size.
    bool random;
    // Where the archive begins inside the container. Fixed-key rows use a nonzero start so that an
    // offset from the archive and an offset from the container differ, and a key made from the
    // wrong one cannot decrypt the file.
    int64 archiveStart;
};

TEST(SectorReadTest, EveryStoredFormReadsBackAtAnyPositionAndLength)
{
    const std::vector<CompressionAlgorithm> zlib = {{k_compressZlib, 0}};
    // The sizes are chosen for the last sector: 4096 * 3 + 2048 gives three full sectors and a
    // half one, 512 * 7 + 3 ends in a sector of 3 bytes, and 512 * 6 ends exactly on a boundary
    // with no short sector. A single-unit file of 10000 bytes is larger than the sector size but
    // is still stored as one piece.
    const std::vector<RoundTrip> cases = {
        {"zlib", zlib, k_scomp, Checksums::asWriter, false, 4096, 4096 * 3 + 2048, false, 0},
        {"zlib best level",
         {{k_compressZlib, k_zlibLevelBest}},
         k_scomp,
         Checksums::all,
         false,
         4096,
         10000,
         false,
         0},
        {"bzip2", {{k_compressBzip2, 0}}, k_scomp, Checksums::all, false, 4096, 4096 * 3 + 5, false, 0},
        {"lzma", {{k_compressLzma, 0}}, k_scomp, Checksums::all, false, 4096, 4096 * 2 + 99, false, 0},
        {"zero runs",
         {{k_compressZeroRun, 0}},
         k_scomp,
         Checksums::asWriter,
         false,
         4096,
         4096 * 3 + 1,
         false,
         0},
        {"zero runs then zlib",
         {{k_compressZeroRunZlib, 0}},
         k_scomp,
         Checksums::asWriter,
         false,
         4096,
         15000,
         false,
         0},
        {"zero runs then bzip2",
         {{k_compressZeroRunBzip2, 0}},
         k_scomp,
         Checksums::asWriter,
         false,
         4096,
         15000,
         false,
         0},
        {"best of several",
         {{k_compressZlib, 0}, {k_compressBzip2, 0}, {k_compressLzma, 0}},
         k_scomp,
         Checksums::all,
         false,
         4096,
         20000,
         false,
         0},
        {"raw sectors (empty list)", {}, k_scomp, Checksums::asWriter, false, 4096, 4096 * 2 + 300, false, 0},
        {"incompressible data stays raw", zlib, k_scomp, Checksums::all, false, 4096, 4096 * 2 + 7, true, 0},
        {"no checksum table", zlib, k_scomp, Checksums::none, false, 4096, 9000, false, 0},
        {"older table of N + 1 entries", zlib, k_scomp, Checksums::none, true, 4096, 9000, false, 0},
        {"encrypted", zlib, k_scomp | k_blockEncrypted, Checksums::all, false, 4096, 4096 * 3 + 17, false, 0},
        {"encrypted raw sectors",
         {},
         k_scomp | k_blockEncrypted,
         Checksums::asWriter,
         false,
         4096,
         9003,
         true,
         0},
        {"encrypted, key fixed by offset and size", zlib, k_scomp | k_blockEncrypted | k_blockFixKey,
         Checksums::all, false, 4096, 12345, false, 1536},
        {"512-byte sectors", zlib, k_scomp, Checksums::all, false, 512, 512 * 7 + 3, false, 0},
        {"last sector full", zlib, k_scomp, Checksums::all, false, 512, 512 * 6, false, 0},
        {"shorter than one sector", zlib, k_scomp, Checksums::all, false, 4096, 1000, false, 0},
        {"one byte", zlib, k_scomp, Checksums::all, false, 4096, 1, false, 0},
        {"single unit", zlib, k_scomp | KVA_FILE_SINGLESECTOR, Checksums::none, false, 4096, 10000, false, 0},
        {"single unit, encrypted",
         {{k_compressBzip2, 0}},
         k_scomp | KVA_FILE_SINGLESECTOR | k_blockEncrypted | k_blockFixKey,
         Checksums::none,
         false,
         4096,
         6000,
         false,
         512},
        {"single unit, stored raw", zlib, k_scomp | KVA_FILE_SINGLESECTOR, Checksums::none, false, 4096, 3000,
         true, 0},
    };
    for (const RoundTrip& test : cases)
    {
        // Names the row in failure output, since the checks below are shared by the whole table.
        SCOPED_TRACE(test.name);
        const Bytes data = test.random ? RandomData(test.fileSize, 3) : MixedData(test.fileSize, 3);
        TestContainer container(test.sectorSize, test.archiveStart);
        // The file goes behind a few bytes of another one.
        container.AddStored(Bytes(100, 0x5A), 100, k_blockExists);
        StoredFileSpec spec;
        spec.sectorSize = test.sectorSize;
        spec.flags = test.flags;
        spec.algorithms = test.algorithms;
        spec.checksums = test.checksums;
        spec.oldTable = test.oldTable;
        // Has to be taken after the filler was added and before this file is: with a fixed key the
        // encoder works this offset into the key, so it must be the place where the file really
        // lands.
        spec.offsetFromArchiveStart = container.NextOffsetFromStart();
        const StoredFile stored = EncodeStoredFile(data, spec);
        const BLOCKENTRY entry = container.Add(stored);
        container.Finish();

        HSFILERecord* file = container.Open(entry);
        ASSERT_NE(file, nullptr);
        // The whole file is read first, on a fresh handle, so this read also has to load the
        // sector table.
        EXPECT_EQ(ReadAt(file, 0, static_cast<uint32>(data.size())), data);
        ExpectWindows(file, data, test.sectorSize);
        // The record's position follows the last read.
        ReadAt(file, 10, 5);
        // The position ends at the start plus the bytes delivered, not the bytes asked for. A
        // 10000-byte file gives 10 + 5 = 15, while the one-byte file delivers nothing and stays at
        // 10. The size test is needed because 1 - 10 wraps in size_t and the minimum would then
        // come out as 5.
        const size_t expected = 10 + std::min<size_t>(5, test.fileSize > 10 ? test.fileSize - 10 : 0);
        EXPECT_EQ(file->Get()->m_position, static_cast<int64>(expected));
        CloseHandle(file);
    }
}

TEST(SectorReadTest, PkwareFilesReadRawAndCodedSectors)
{
    // A known stream of the format and what it decodes to.
    const Bytes stream = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
    const std::string text = "AIAIAIAIAIAIA";
    Bytes data = RandomData(512, 11);
    // The text has 13 characters, so the file is 525 bytes: one full sector of 512 and a last one
    // of 13. The stream for that last sector is 8 bytes, shorter than 13, which is what marks it
    // as coded.
    data.insert(data.end(), text.begin(), text.end());

    // The second round stores the same sectors encrypted, so decryption has to come before the
    // choice between raw and coded data is put to use.
    for (uint32 flags : {k_pkware, k_pkware | k_blockEncrypted})
    {
        SCOPED_TRACE(flags);
        TestContainer container(512);
        StoredFileSpec spec;
        spec.sectorSize = 512;
        spec.flags = flags;
        spec.checksums = Checksums::all;
        // Sector 0 stored raw (its stored length equals its size), sector 1 coded.
        spec.givenSectors = {Bytes(data.begin(), data.begin() + 512), stream};
        const BLOCKENTRY entry = container.Add(EncodeStoredFile(data, spec));
        container.Finish();
        HSFILERecord* file = container.Open(entry);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(ReadAt(file, 0, static_cast<uint32>(data.size())), data);
        ExpectWindows(file, data, 512);
        CloseHandle(file);
    }
}

TEST(SectorReadTest, ChecksumsCatchChangedSectorsAndRepairReadsGoOn)
{
    struct Case
    {
        const char* name;
        std::vector<CompressionAlgorithm> algorithms;
        Checksums checksums;
        // Whether a plain read must fail. It also decides what the repair read is expected to
        // record.
        bool detected;
    };
    const std::vector<Case> cases = {
        {"raw sector with checksum", {}, Checksums::asWriter, true},
        {"zlib sector with checksum", {{k_compressZlib, 0}}, Checksums::all, true},
        {"zero-run sector with checksum", {{k_compressZeroRun, 0}}, Checksums::asWriter, true},
        // Without a checksum a changed raw sector cannot be told from a sound one.
        {"raw sector without checksum", {}, Checksums::none, false},
    };
    const uint32 sector = 4096;
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        // Four sectors: three full ones and one of 100 bytes. The damaged one, sector 1, has
        // intact neighbours on both sides.
        const Bytes data = MixedData(sector * 3 + 100, 5);
        StoredFileSpec spec;
        spec.algorithms = test.algorithms;
        spec.checksums = test.checksums;
        StoredFile stored = EncodeStoredFile(data, spec);
        // Change one byte in the middle of sector 1's stored bytes.
        stored.stored[(stored.table[1] + stored.table[2]) / 2] ^= 0x40;

        TestContainer container(sector);
        const BLOCKENTRY entry = container.Add(stored);
        container.Finish();

        HSFILERecord* plain = container.Open(entry);
        ASSERT_NE(plain, nullptr);
        bool ok = false;
        const Bytes whole = ReadAt(plain, 0, static_cast<uint32>(data.size()), &ok);
        // The undetected case must report success here. The changed byte then shows only in the
        // comparison with the original further down.
        EXPECT_EQ(ok, !test.detected);
        if (test.detected)
        {
            // Reads that do not touch the damaged sector are unaffected.
            EXPECT_EQ(ReadAt(plain, 0, sector), Slice(data, 0, sector));
            EXPECT_EQ(ReadAt(plain, 2 * sector + 5, 50), Slice(data, 2 * sector + 5, 50));
            // Only ten bytes near the start are wanted and the changed byte lies in the middle,
            // yet the read fails: the check covers the whole sector before any part of it is
            // handed out.
            ReadAt(plain, sector + 3, 10, &ok);
            EXPECT_FALSE(ok);
        }
        else
        {
            EXPECT_NE(whole, data);
        }
        CloseHandle(plain);

        // A repair read records the sector and delivers the rest.
        HSFILERecord* repair = container.Open(entry, SFILE_OPEN_REPAIR);
        ASSERT_NE(repair, nullptr);
        const Bytes repaired = ReadAt(repair, 0, static_cast<uint32>(data.size()), &ok);
        EXPECT_TRUE(ok);
        // Asserted rather than expected, because the slices below compare fixed ranges and need
        // the full length. What sector 1 holds after a repair read is deliberately left open.
        ASSERT_EQ(repaired.size(), data.size());
        EXPECT_EQ(Slice(repaired, 0, sector), Slice(data, 0, sector));
        // Takes in sector 2 and the 100-byte tail in one go, so the read must have carried on to
        // the very end.
        EXPECT_EQ(Slice(repaired, 2 * sector, sector + 100), Slice(data, 2 * sector, sector + 100));
        std::vector<uint32> bad;
        repair->Get()->m_errorHandler->GetBadSectorList(bad);
        // The list holds sector indexes. Where nothing was detected it must stay empty, although
        // the data did change.
        EXPECT_EQ(bad, test.detected ? std::vector<uint32>{1} : std::vector<uint32>{});
        CloseHandle(repair);
    }
}

TEST(SectorReadTest, ChecksumRulesOfZeroResultsAndZeroEntries)
{
    const uint32 sector = 512;
    // Raw sectors (empty list): sector 0 all zero, whose Adler-32 started at 0
    // is 0 and is stored as 0xFFFFFFFF; sector 1 has entry 0, "not checked".
    Bytes data = MixedData(sector * 3, 12);
    // Adler-32 normally starts at 1. Started at 0, both of its running sums stay 0 over zero
    // bytes, which gives the one result that clashes with the "not checked" entry.
    std::fill(data.begin(), data.begin() + sector, 0);
    StoredFileSpec spec;
    spec.sectorSize = sector;
    spec.algorithms = {};
    spec.checksums = Checksums::all;
    spec.uncheckedSectors = {1};
    StoredFile stored = EncodeStoredFile(data, spec);
    // Written as a plain 0, this checksum would switch off checking for a sector that does have
    // one.
    EXPECT_EQ(stored.checksums[0], k_sectorChecksumZero);
    EXPECT_EQ(stored.checksums[1], 0u);
    // Sectors 1 and 2 change after their checksums were taken.
    stored.stored[stored.table[1] + 3] ^= 1;
    stored.stored[stored.table[2] + 3] ^= 1;

    TestContainer container(sector);
    const BLOCKENTRY entry = container.Add(stored);
    container.Finish();
    HSFILERecord* file = container.Open(entry);
    ASSERT_NE(file, nullptr);
    // Passes only if the reader turns its own result of 0 into the same replacement value before
    // comparing.
    EXPECT_EQ(ReadAt(file, 0, sector), Slice(data, 0, sector));
    Bytes changed = Slice(data, sector, sector);
    // In a raw sector, stored byte 3 is also byte 3 of the data, so the same bit flips in the
    // expected bytes. The read must deliver the change, since entry 0 turns the check off.
    changed[3] ^= 1;
    EXPECT_EQ(ReadAt(file, sector, sector), changed);
    bool ok = true;
    // Sector 2 got the same kind of change but has a real checksum, so here it must be caught.
    ReadAt(file, 2 * sector, sector, &ok);
    EXPECT_FALSE(ok);
    CloseHandle(file);
}

/// One kind of damage to a file of four sectors (three full, one short) of
/// mixed data with a checksum on every sector.
struct Damage
{
    const char* name;
    // The three hooks run at different stages: this one on the encoded file before it is added,
    // the next on the block entry after adding, the last on the container's bytes before it is
    // finished. A hook left empty is skipped.
    std::function<void(StoredFile&)> stored;
    std::function<void(BLOCKENTRY&)> entry;
    std::function<void(Bytes&)> container;
    /// With the repair handler the read goes on and records these sectors.
    std::vector<uint32> repairedBad;
};

// Changes one sector table entry in both places it lives: the decoded table and its four bytes at
// the front of the stored data. They must stay in step because some cases set one entry and then
// compute the next from file.table. The index is not checked and must be within the table.
void SetEntry(StoredFile& file, size_t index, uint32 value)
{
    file.table[index] = value;
    std::memcpy(file.stored.data() + index * 4, &value, 4);
}

TEST(SectorReadTest, DamagedTablesSectorsAndContainersFailTheReadCleanly)
{
    const uint32 sector = 4096;
    const Bytes data = MixedData(sector * 3 + 500, 9);
    // Four sectors give a table of six entries: 0 to 3 are the sector starts, 4 is the end of the
    // last sector and the start of the checksum table, 5 is the end of that table. Expanded, the
    // checksums take 4 * 4 = 16 bytes, so a stored span of 20 is one word too many. A file size of
    // 0xFFFFFFFF needs 1048576 sectors and thus over 4 MiB of table, far beyond what is stored. An
    // empty last field means that no repair read is made.
    const std::vector<Damage> cases = {
        {"offsets that do not increase", [](StoredFile& f) { SetEntry(f, 2, f.table[1]); }, {}, {}, {}},
        {"an offset below the one before", [](StoredFile& f) { SetEntry(f, 1, 3); }, {}, {}, {}},
        {"an offset past the stored size",
         [](StoredFile& f) { SetEntry(f, 4, static_cast<uint32>(f.stored.size()) + 1); },
         {},
         {},
         {}},
        {"the largest offset", [](StoredFile& f) { SetEntry(f, 3, 0xFFFFFFF0u); }, {}, {}, {}},
        {"a file size that needs a table beyond the stored data",
         {},
         [](BLOCKENTRY& e) { e.fileSize = 0xFFFFFFFFll; },
         {},
         {}},
        {"a stored size smaller than the table", {}, [](BLOCKENTRY& e) { e.storedSize = 8; }, {}, {}},
        {"a negative stored size", {}, [](BLOCKENTRY& e) { e.storedSize = -1; }, {}, {}},
        {"a checksum table larger than one word per sector",
         [](StoredFile& f) { SetEntry(f, 5, f.table[4] + 4 * 4 + 4); },
         {},
         {},
         {}},
        {"a checksum table ending before it starts",
         [](StoredFile& f) { SetEntry(f, 5, f.table[4] - 1); },
         {},
         {},
         {}},
        {"a checksum table that does not expand",
         [](StoredFile& f)
         {
             // Overwrites the whole stored checksum table, including the leading mask byte that
             // names its compression.
             for (uint32 i = f.table[4]; i < f.table[5]; ++i)
                 f.stored[i] = 0xFF;
         },
         {},
         {},
         {}},
        {"a checksum table that expands to the wrong size",
         // The zero-run size word (big-endian, after the mask byte) one word short.
         [](StoredFile& f) { f.stored[f.table[4] + 4] = 12; },
         {},
         {},
         {}},
        {"a sector stored longer than its size",
         [](StoredFile& f)
         {
             // Leaves sector 0 just 8 stored bytes. This has to come first, since the next line
             // measures from the new entry 1.
             SetEntry(f, 1, f.table[0] + 8);
             // Puts at least sector + 1 = 4097 bytes between entries 1 and 2, one more than a
             // sector may take. The maximum keeps entry 2 where it was if it already lies further
             // on. Entries 3 and 4 are untouched, so sector 3 stays readable.
             SetEntry(f, 2, std::max(f.table[2], f.table[1] + sector + 1));
         },
         // Sector 0 is cut short, sector 1 too long, sector 2 starts inside sector 1.
         {},
         {},
         {0, 1, 2}},
        {"a sector of garbage",
         [](StoredFile& f)
         {
             // Starts one past the first byte, so the mask still names a real method and the
             // damage is met in the compressed data behind it.
             for (uint32 i = f.table[2] + 1; i < f.table[3]; ++i)
                 f.stored[i] = static_cast<uint8>(i * 7);
         },
         {},
         {},
         {2}},
        {"an unknown compression mask", [](StoredFile& f) { f.stored[f.table[0]] = 0x40; }, {}, {}, {0}},
        {"stored data beyond the end of the container",
         {},
         {},
         [](Bytes& c) { c.erase(c.end() - 10, c.end()); },
         {}},
        {"a data offset beyond the container", {}, [](BLOCKENTRY& e) { e.offset = 1ll << 40; }, {}, {}},
        {"a negative data offset", {}, [](BLOCKENTRY& e) { e.offset = -4096; }, {}, {}},
    };
    for (const Damage& test : cases)
    {
        SCOPED_TRACE(test.name);
        StoredFileSpec spec;
        spec.checksums = Checksums::all;
        StoredFile stored = EncodeStoredFile(data, spec);
        // The hooks index entries up to 5 without checking, so the layout is confirmed before any
        // of them runs.
        ASSERT_EQ(stored.table.size(), 6u);
        if (test.stored)
            test.stored(stored);
        TestContainer container(sector);
        // Not const, because the entry hook edits this copy. The changed entry is what gets
        // opened.
        BLOCKENTRY entry = container.Add(stored);
        if (test.entry)
            test.entry(entry);
        if (test.container)
            test.container(container.Bytes_());
        container.Finish();

        HSFILERecord* file = container.Open(entry);
        // Opening must succeed even with a negative offset or size in the entry: the damage is to
        // be reported by the read.
        ASSERT_NE(file, nullptr);
        // The second round repeats the reads on the same handle. A table or sector rejected once
        // must not be taken as loaded and good the next time.
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            bool ok = true;
            ReadAt(file, 0, static_cast<uint32>(data.size()), &ok);
            EXPECT_FALSE(ok);
            ReadAt(file, sector + 5, 100, &ok);
            // A read inside sector 1 must fail if that sector is listed as bad, or if the list is
            // empty, which stands for damage that spoils the file as a whole. For the cases that
            // list only sector 0 or only sector 2 the result is not checked here.
            if (std::find(test.repairedBad.begin(), test.repairedBad.end(), 1u) != test.repairedBad.end() ||
                test.repairedBad.empty())
            {
                EXPECT_FALSE(ok);
            }
        }
        CloseHandle(file);

        // Repair covers single bad sectors. Cases without a list are not tried with it.
        if (!test.repairedBad.empty())
        {
            HSFILERecord* repair = container.Open(entry, SFILE_OPEN_REPAIR);
            ASSERT_NE(repair, nullptr);
            bool ok = false;
            const Bytes got = ReadAt(repair, 0, static_cast<uint32>(data.size()), &ok);
            EXPECT_TRUE(ok);
            ASSERT_EQ(got.size(), data.size());
            std::vector<uint32> bad;
            repair->Get()->m_errorHandler->GetBadSectorList(bad);
            EXPECT_EQ(bad, test.repairedBad);
            // The sectors that were not named bad are intact.
            for (uint32 s = 0; s < 4; ++s)
            {
                // Sector 3 holds only 500 bytes, but both buffers have the same length, so the two
                // slices cover the same range.
                if (std::find(bad.begin(), bad.end(), s) == bad.end())
                {
                    EXPECT_EQ(Slice(got, s * sector, sector), Slice(data, s * sector, sector))
                        << "sector " << s;
                }
            }
            CloseHandle(repair);
        }
    }
}

TEST(SectorReadTest, AWrongKeyOrAMovedFixedKeyFileDoesNotRead)
{
    const Bytes data = MixedData(9000, 4);
    StoredFileSpec spec;
    // With the fixed-key bit the offset is part of the key, so the 4096 filler bytes put in front
    // of the file are enough to make its key wrong.
    spec.flags = k_scomp | k_blockEncrypted | k_blockFixKey;
    spec.checksums = Checksums::all;
    // Keyed for offset 0 from the archive start but stored at 4096.
    spec.offsetFromArchiveStart = 0;
    TestContainer container(4096);
    container.AddStored(Bytes(4096, 1), 4096, k_blockExists);
    const BLOCKENTRY moved = container.Add(EncodeStoredFile(data, spec));
    // Keyed by another name.
    spec.flags = k_scomp | k_blockEncrypted;
    spec.name = "other.bin";
    // Without the fixed-key bit the offset plays no part. This file and the next are encoded alike
    // at different places, and only the name given on opening decides whether they read.
    const BLOCKENTRY renamed = container.Add(EncodeStoredFile(data, spec));
    const BLOCKENTRY right = container.Add(EncodeStoredFile(data, spec));
    container.Finish();

    for (const BLOCKENTRY& entry : {moved, renamed})
    {
        HSFILERecord* file = container.Open(entry, 0, "Data\\file.bin");
        ASSERT_NE(file, nullptr);
        bool ok = true;
        ReadAt(file, 0, 9000, &ok);
        // A wrong key has to end in a failed read, not in a success that delivers garbage.
        EXPECT_FALSE(ok);
        CloseHandle(file);
    }
    // The key comes from the base name only.
    HSFILERecord* file = container.Open(right, 0, "Some/Folder\\other.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAt(file, 0, 9000), data);
    CloseHandle(file);
}

TEST(SectorReadTest, AFailedTableLoadIsTriedAgainOnTheNextRead)
{
    const Bytes data = MixedData(4096 * 2 + 10, 2);
    const StoredFile stored = EncodeStoredFile(data, StoredFileSpec{});
    TestContainer container(4096);
    const BLOCKENTRY entry = container.Add(stored);
    // The table on disk is damaged first ...
    const uint32 good = stored.table[1];
    // Copying entry 0 over entry 1 gives sector 0 a length of zero, and offsets that do not
    // increase make the table load fail.
    const uint32 bad = stored.table[0];
    // Entry 1 is the second 4-byte word of the table, hence the file's offset plus 4.
    std::memcpy(container.Bytes_().data() + entry.offset + 4, &bad, 4);
    container.Finish();
    HSFILERecord* file = container.Open(entry);
    ASSERT_NE(file, nullptr);
    bool ok = true;
    ReadAt(file, 0, 100, &ok);
    EXPECT_FALSE(ok);
    // ... and mended behind the open file's back.
    std::memcpy(container.Bytes_().data() + entry.offset + 4, &good, 4);
    // The container was already finished, so the edit in memory has to be written out again before
    // the open handle can see it.
    container.Rewrite();
    // Uses the handle that failed before. It passes only if the failed load left nothing behind
    // that counts as a loaded table.
    EXPECT_EQ(ReadAt(file, 0, static_cast<uint32>(data.size())), data);
    CloseHandle(file);
}

TEST(SectorReadTest, AFailedContainerReadFailsOnlyThatRead)
{
    const Bytes data = MixedData(4096 * 3, 6);
    TestContainer container(4096);
    const BLOCKENTRY entry = container.Add(EncodeStoredFile(data, StoredFileSpec{}));
    container.Finish();
    HSFILERecord* file = container.Open(entry);
    ASSERT_NE(file, nullptr);
    {
        // Lives in its own block so that fault injection has ended before the handle is closed.
        QuorvaneTest::FaultLayer faults;
        // The sector table load fails, then a later sector read.
        faults.FailNth(QuorvaneTest::FaultLayer::k_read, 1);
        bool ok = true;
        ReadAt(file, 0, 4096, &ok);
        EXPECT_FALSE(ok);
        // Works without healing first, because the fault hits one call and is then used up. The
        // table load is simply done again.
        EXPECT_EQ(ReadAt(file, 0, 4096), Slice(data, 0, 4096));
        // The table is loaded by now, so the next container read is the one that fetches sectors 1
        // and 2.
        faults.FailNth(QuorvaneTest::FaultLayer::k_read, 1);
        ReadAt(file, 4096, 8192, &ok);
        EXPECT_FALSE(ok);
        faults.Heal();
        EXPECT_EQ(ReadAt(file, 4096, 8192), Slice(data, 4096, 8192));
    }
    CloseHandle(file);
}

TEST(SectorReadTest, AlignedRunsGoDownInOneReadAndSmallReadsShareOneSector)
{
    const uint32 sector = 4096;
    const Bytes data = MixedData(sector * 4, 8);
    TestContainer container(sector);
    const BLOCKENTRY entry = container.Add(EncodeStoredFile(data, StoredFileSpec{}));
    container.Finish();
    HSFILERecord* file = container.Open(entry);
    ASSERT_NE(file, nullptr);
    // Load the tables first.
    EXPECT_EQ(ReadAt(file, 0, 1), Slice(data, 0, 1));

    // No fault is set. The layer serves purely to count container reads, and each check compares a
    // difference from a count taken just before.
    QuorvaneTest::FaultLayer counter;
    const int before = counter.Calls(QuorvaneTest::FaultLayer::k_read);
    EXPECT_EQ(ReadAt(file, 0, sector * 4), data);
    // Four sectors must arrive in one container read. Fetching them one at a time would return the
    // same bytes but raise this count.
    EXPECT_EQ(counter.Calls(QuorvaneTest::FaultLayer::k_read) - before, 1);

    const int small = counter.Calls(QuorvaneTest::FaultLayer::k_read);
    // Starts at 4103 and steps by 100 while the end stays below 8192, which makes 40 reads, the
    // last at 8003. None of them leaves sector 1.
    for (uint32 at = sector + 7; at + 100 < 2 * sector; at += 100)
        EXPECT_EQ(ReadAt(file, at, 100), Slice(data, at, 100));
    // The first small read fetches sector 1 and the other 39 are served from the buffer.
    EXPECT_EQ(counter.Calls(QuorvaneTest::FaultLayer::k_read) - small, 1);
    CloseHandle(file);
}

TEST(SectorReadTest, RawOpensReadTheStoredBytesUpToTheStoredSize)
{
    const Bytes data = MixedData(10000, 1);
    StoredFileSpec spec;
    // Compressed and encrypted, so a raw open that undid either step would return something other
    // than the stored bytes.
    spec.flags = k_scomp | k_blockEncrypted;
    const StoredFile stored = EncodeStoredFile(data, spec);
    TestContainer container(4096);
    const BLOCKENTRY entry = container.Add(stored);
    // Puts known bytes directly behind the file, so a read that ran past the stored size would
    // bring in 0x77 instead of stopping.
    container.AddStored(Bytes(50, 0x77), 50, k_blockExists);
    container.Finish();
    HSFILERecord* file = container.Open(entry, SFILE_OPEN_RAW);
    ASSERT_NE(file, nullptr);
    // Asks for more than is stored and gets the stored bytes exactly, sector table included.
    EXPECT_EQ(ReadAt(file, 0, 20000), stored.stored);
    // Starts 3 bytes before the end of the stored data and asks for 10, so 3 come back.
    EXPECT_EQ(ReadAt(file, static_cast<int64>(stored.stored.size()) - 3, 10),
              Slice(stored.stored, stored.stored.size() - 3, 10));
    CloseHandle(file);
}

TEST(SectorReadTest, ReadsAtOrPastTheEndAndEmptyFilesTouchNothing)
{
    const Bytes data = MixedData(5000, 1);
    TestContainer container(4096);
    const BLOCKENTRY entry = container.Add(EncodeStoredFile(data, StoredFileSpec{}));
    const BLOCKENTRY empty = container.AddStored({}, 0, k_scomp);
    container.Finish();
    HSFILERecord* file = container.Open(entry);
    ASSERT_NE(file, nullptr);
    // Created after the file is open, so the count starts with the reads themselves.
    QuorvaneTest::FaultLayer counter;
    // The end itself, one past it, and a position that does not fit in 32 bits and would turn into
    // 0 if it were cut down.
    for (int64 position : {int64{5000}, int64{5001}, int64{1} << 40})
    {
        bool ok = false;
        EXPECT_TRUE(ReadAt(file, position, 100, &ok).empty());
        EXPECT_TRUE(ok);
    }
    bool ok = true;
    // A negative position is an error, unlike one past the end, which succeeds with no bytes.
    ReadAt(file, -1, 100, &ok);
    EXPECT_FALSE(ok);
    // Not even the sector table may be loaded: the position has to be judged against the file size
    // before the container is touched.
    EXPECT_EQ(counter.Calls(QuorvaneTest::FaultLayer::k_read), 0);
    CloseHandle(file);

    HSFILERecord* nothing = container.Open(empty);
    ASSERT_NE(nothing, nullptr);
    // The flag is still false from the negative read above, so the success checked next has to
    // come from this call.
    EXPECT_TRUE(ReadAt(nothing, 0, 100, &ok).empty());
    EXPECT_TRUE(ok);
    CloseHandle(nothing);
}

TEST(SectorReadTest, AnArchiveWithoutSectorSizeReadsNothing)
{
    const Bytes data = MixedData(5000, 1);
    // Only the archive says 0. The file itself is encoded in the normal way, so the failure comes
    // from having no sector size to turn a position into a sector. Opening still works.
    TestContainer container(0);
    const BLOCKENTRY entry = container.Add(EncodeStoredFile(data, StoredFileSpec{}));
    container.Finish();
    HSFILERecord* file = container.Open(entry);
    ASSERT_NE(file, nullptr);
    bool ok = true;
    ReadAt(file, 0, 100, &ok);
    EXPECT_FALSE(ok);
    CloseHandle(file);
}
} // namespace

namespace
{
TEST(ThreadedSectorReadTest, ThreadsReadFilesOfOneContainerAtOnce)
{
    const uint32 sector = 4096;
    TestContainer container(sector);
    std::vector<Bytes> datas;
    std::vector<BLOCKENTRY> entries;
    for (unsigned i = 0; i < 4; ++i)
    {
        // Sizes run from 20480 to 20780 bytes and each file has its own seed, so bytes taken from
        // the wrong file show up as a mismatch.
        datas.push_back(MixedData(sector * 5 + 100 * i, i));
        StoredFileSpec spec;
        spec.checksums = Checksums::all;
        // Files 1 and 3 are encrypted, so threads decrypt and read plain files side by side.
        if (i % 2 == 1)
            spec.flags |= k_blockEncrypted;
        entries.push_back(container.Add(EncodeStoredFile(datas.back(), spec)));
    }
    container.Finish();

    constexpr int k_threads = 8;
    std::vector<std::thread> threads;
    // One counter per thread: each writes only its own element, which needs no lock. The vectors
    // of data and entries are filled before the threads start and are only read afterwards.
    std::vector<int> mismatches(k_threads, 0);
    for (int t = 0; t < k_threads; ++t)
    {
        // The thread number is captured by value because the loop variable changes while the
        // thread runs. The rest is captured by reference and outlives the threads, which are
        // joined below.
        threads.emplace_back(
            [&, t]
            {
                std::mt19937 random(static_cast<unsigned>(t));
                for (int round = 0; round < 20; ++round)
                {
                    // Threads t and t + 4 pick the same file in the same round, so one file is
                    // open in two handles at once, while neighbouring threads are on different
                    // files.
                    const size_t which = (t + round) % entries.size();
                    // Each thread has its own handle; the container is shared.
                    HSFILERecord* file = container.Open(entries[which]);
                    // A failed open counts as a mismatch and the round is skipped, as there is no
                    // handle to read or close.
                    if (file == nullptr)
                    {
                        ++mismatches[t];
                        continue;
                    }
                    const Bytes& data = datas[which];
                    for (int read = 0; read < 10; ++read)
                    {
                        // The start is always inside the file, but with lengths up to 8191 a read
                        // may run over the end, where it must be cut just as the slice is.
                        const uint64 position = random() % data.size();
                        const uint32 length = static_cast<uint32>(random() % (2 * sector));
                        if (ReadAt(file, static_cast<int64>(position), length) !=
                            Slice(data, position, length))
                            ++mismatches[t];
                    }
                    CloseHandle(file);
                }
            });
    }
    // The counters may be looked at only once the threads have finished writing them.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < k_threads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
} // namespace
