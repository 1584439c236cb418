// Archive repair: the bad-range tree, the MD5 block check, the settings, and
// repair end to end against a local nginx that serves the good archive (with
// Range requests), then from the cache alone with the server stopped, and
// against servers that ignore the range or serve bad bytes.

#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileCrypt.h"
#include "Packages/Kavra/SFileRepair_Cache.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Lock.h"
#include "Support/HttpServers.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane::Kavra;
using Quorvane::int64;
using Quorvane::uint32;
using Quorvane::uint64;
using Quorvane::uint8;
using Quorvane::Repair::BadDataEntry;
using Quorvane::Repair::FileRepairer;
using Quorvane::Repair::RepairMemoryCache;
using Quorvane::Util::Digest;
using QuorvaneTest::Kva::Bytes;
using QuorvaneTest::Kva::TempDir;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The bad-range tree

TEST(RepairTest, TreeKeepsOneEntryPerOffsetAndWalksInOrder)
{
    // The arguments are the raw offset, the repair offset, the length, the type, the status and a
    // last pointer that is null for a root. The root is an entry itself, so 500 turns up in the
    // walks below without being added.
    BadDataEntry root(500, 0, 10, 0, 0, nullptr);
    // Inserted out of order on purpose: the tree is walked by raw offset.
    for (int64 raw : {300, 900, 100, 700, 400, 1000, 800})
        root.AddEntry(raw, raw, 10, 0, 0);
    // Adding an offset that is already in the tree returns the existing entry instead of a second
    // one. Type and status are overwritten with 2 and 7, while the repair offset 1 and the length
    // 99 passed here are dropped.
    BadDataEntry* again = root.AddEntry(700, 1, 99, 2, 7);
    EXPECT_EQ(again->m_type, 2u);
    EXPECT_EQ(again->m_status, 7u);
    EXPECT_EQ(again->m_length, 10u) << "length and repair offset stay";
    EXPECT_EQ(again->m_repairOffset, 700);

    std::vector<int64> order;
    // GetIter finds the first match at or after the start, and NextMatch steps on from there. The
    // end and the flag must be passed again at each step, with the same values, or the walk
    // changes its range midway.
    for (BadDataEntry* e = root.GetIter(0, 2000, true); e != nullptr; e = e->NextMatch(2000, true))
        order.push_back(e->m_rawOffset);
    EXPECT_EQ(order, (std::vector<int64>{100, 300, 400, 500, 700, 800, 900, 1000}));

    // Entries that are no longer pending are skipped unless any is asked for;
    // an entry exactly at the end is included.
    root.GetIter(400, 400, true)->UpdateEntry(Digest<16>());
    // UpdateEntry takes an entry out of the pending set whatever digest it gets, so after these
    // two calls only 400 and 500 are settled.
    root.GetIter(500, 500, true)->UpdateEntry(Digest<16>());
    order.clear();
    for (BadDataEntry* e = root.GetIter(300, 800, false); e != nullptr; e = e->NextMatch(800, false))
        order.push_back(e->m_rawOffset);
    // The range 300 to 800 holds 300, 400, 500, 700 and 800. The two settled entries drop out, and
    // 800 stays because the end is inclusive.
    EXPECT_EQ(order, (std::vector<int64>{300, 700, 800}));
    // The gap between 400 and 500 holds no entry, so the search gives null even when settled
    // entries are allowed.
    EXPECT_EQ(root.GetIter(401, 499, true), nullptr);

    // Re-marking makes an entry pending again.
    root.AddEntry(400, 0, 10, 0, 0);
    // The lookup asks for pending entries only, so it can find 400 just because the second
    // AddEntry made the settled entry pending again.
    EXPECT_NE(root.GetIter(400, 400, false), nullptr);
}

// Type 0 is an ordinary range: its offset is counted from the given file start, 1000 - 200 = 800,
// and its own repair offset is kept. Types 1, 2 and 3 have no place of their own in the file, so
// each gives a fixed negative number and a repair offset of 0.
TEST(RepairTest, RelativeOffsetsByType)
{
    const struct
    {
        Quorvane::uint32 type;
        int64 relative;
        int64 repair;
    } cases[] = {{0, 1000 - 200, 55}, {1, -2, 0}, {2, -3, 0}, {3, -1, 0}};
    for (const auto& c : cases)
    {
        BadDataEntry entry(1000, 55, 4, c.type, 0, nullptr);
        EXPECT_EQ(entry.GetRelativeOffset(200), c.relative) << c.type;
        EXPECT_EQ(entry.GetRepairOffset(), c.repair) << c.type;
    }
}

// The status passed at construction is handed back only when the new digest equals m_badMD5, here
// 42; a different digest gives 0. The first call already ends the pending state, and the second
// shows that a settled entry can still be updated.
TEST(RepairTest, UpdateEntryReportsTheStatusOfKnownBadBytes)
{
    BadDataEntry entry(0, 0, 4, 0, 42, nullptr);
    Digest<16> bad;
    bad[0] = 9;
    entry.m_badMD5 = bad;
    EXPECT_EQ(entry.UpdateEntry(bad), 42u);
    EXPECT_FALSE(entry.m_pending);
    EXPECT_EQ(entry.UpdateEntry(Digest<16>()), 0u);
}

TEST(RepairTest, ValidateDataWithMD5s)
{
    // Lays data out as the checker expects it: up to block bytes, then the 16 raw bytes of their
    // MD5, and so on to the end.
    auto blocked = [](const Bytes& data, uint32 block)
    {
        Bytes out;
        for (size_t at = 0; at < data.size(); at += block)
        {
            // The last block may be short, and its digest covers only the bytes that are there.
            // For 10000 bytes the blocks are 4096, 4096 and 1808.
            const size_t n = std::min<size_t>(block, data.size() - at);
            out.insert(out.end(), data.begin() + at, data.begin() + at + n);
            Digest<16> md5;
            Quorvane::Util::MD5::Hash(md5, data.data() + at, static_cast<unsigned>(n));
            out.insert(out.end(), md5.Data(), md5.Data() + 16);
        }
        return out;
    };
    const Bytes data = QuorvaneTest::Kva::PatternBytes(10000, 3);
    const Bytes good = blocked(data, 4096);
    // Three blocks carry three digests: 10000 + 3 * 16 = 10048.
    ASSERT_EQ(good.size(), 10048u);
    Bytes flipped = good;
    // The second block's data starts at 4096 + 16 = 4112 and runs to 8207, so offset 5000 hits
    // data and not a digest.
    flipped[5000] ^= 1;
    // Dropping one byte shortens the last digest, so the final 16 bytes no longer line up with
    // what was hashed.
    Bytes cut(good.begin(), good.end() - 1);
    // Sixteen bytes are the size of a digest alone and leave no room for any data in front of it,
    // which has to count as invalid.
    Bytes tiny(good.begin(), good.begin() + 16);
    const struct
    {
        const char* name;
        const Bytes* bytes;
        uint32 block;
        bool valid;
    } cases[] = {
        {"good", &good, 4096, true},  {"flipped", &flipped, 4096, false}, {"cut", &cut, 4096, false},
        {"tiny", &tiny, 4096, false}, {"no blocks", &flipped, 0, true},
    };
    // A block size of 0 means that the data carries no digests, so even the flipped bytes pass:
    // there is nothing to compare them with.
    for (const auto& c : cases)
        EXPECT_EQ(FileRepairer::ValidateDataWithMD5s(c.bytes->data(), static_cast<uint32>(c.bytes->size()),
                                                     c.block),
                  c.valid)
            << c.name;
}

TEST(RepairTest, SettingsCopyTheHost)
{
    // A null host clears the setting. It then reads back as an empty string, not as null, and
    // repair counts as disabled.
    Quorvane::Repair::SetRepairURL(nullptr);
    EXPECT_STREQ(Quorvane::Repair::GetRepairURL(), "");
    EXPECT_FALSE(Quorvane::Repair::IsRepairEnabled());
    char host[] = "repair.example:8080";
    Quorvane::Repair::SetRepairURL(host);
    // Overwrites the caller's buffer but leaves its terminator, so a setting that had only kept
    // the pointer would now read back as a row of x.
    std::memset(host, 'x', sizeof(host) - 1);
    EXPECT_STREQ(Quorvane::Repair::GetRepairURL(), "repair.example:8080");
    EXPECT_TRUE(Quorvane::Repair::IsRepairEnabled());
    // The host outlives the test that sets it, so it is cleared again to keep repair disabled for
    // the tests that follow.
    Quorvane::Repair::SetRepairURL(nullptr);
}

TEST(RepairTest, IndexRecordNameIsBounded)
{
    // A record is 48 bytes: a 16-byte MD5, a 4-byte data offset, 4 more bytes, a 20-byte name and
    // a 4-byte block size. RepairWorld::Index writes the same layout.
    uint8 wire[48];
    std::memset(wire, 'A', sizeof(wire));
    const auto entry = Quorvane::Repair::HashEntry::FromWire(wire);
    // With every byte set to 'A' the name field has no terminator and is followed at once by the
    // block size. A length of exactly 20 shows that FromWire ends the string itself and does not
    // run on into the next field.
    EXPECT_EQ(std::strlen(entry.m_dataFile), 20u);
    EXPECT_EQ(entry.m_blockSize, 0x41414141u);
}

// ---------------------------------------------------------------------------
// End to end

// Repairs write the repair log: into a private folder, not beside the test
// program.
class ThreadedRepairTest : public ::testing::Test
{
    QuorvaneTest::LogFolder m_logs;
};

// The same name builds the archive, opens the file and goes into the cipher key. If these uses
// differed, the sector table of an encrypted file would decipher to nonsense.
const char k_fileName[] = "data\\big.bin";
constexpr size_t k_fileSize = 40000; // ten 4096-byte sectors, the last one short

Digest<16> Md5(const Bytes& bytes)
{
    Digest<16> md5;
    Quorvane::Util::MD5::Hash(md5, bytes.data(), static_cast<unsigned>(bytes.size()));
    return md5;
}

// Writes the lowest byte first, which is the byte order of the index record. The value 300 in 4
// bytes becomes 2C 01 00 00.
void Append(Bytes& out, uint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8>(value >> (8 * i)));
}

/// A good archive, a copy with two damaged sectors, and the repair server's
/// files for it.
struct RepairWorld
{
    TempDir dir;
    Bytes data;
    Digest<16> md5;
    QuorvaneTest::Kva::Built good;
    Bytes damaged;
    // The number by which the repairer's calls refer to the file; it comes from the archive
    // builder.
    uint32 block = 0;
    // Counted from the start of the archive's bytes, so it can index good.bytes and damaged
    // directly, and it can also serve as the data offset in an index record when the server offers
    // the whole archive.
    uint64 dataPosition = 0;
    uint64 storedSize = 0;
    // Offsets relative to dataPosition: sector s occupies entry s up to entry s + 1. It stays
    // empty for a file stored plain, so only tests with a compressed file may use it.
    std::vector<uint32> sectorTable;
    std::string damagedPath;

    /// compression 0 stores the file plain (no sector table): then nothing is
    /// damaged here, the test damages what it marks.
    explicit RepairWorld(bool encrypted, bool sectorChecksums = true,
                         uint32 compression = KVA_COMPRESSED_SCOMP)
    {
        data = QuorvaneTest::Kva::PatternBytes(k_fileSize, encrypted ? 11 : 12);
        md5 = Md5(data);
        QuorvaneTest::Kva::ArchiveSpec spec;
        uint32 flags = compression;
        // With the second flag the key also depends on where the file lies and how long it is,
        // which is why both are passed to FileKey below.
        if (encrypted)
            flags |= k_blockEncrypted | k_blockFixKey;
        QuorvaneTest::Kva::FileSpec file = QuorvaneTest::Kva::MakeFile(k_fileName, data, flags);
        // This digest ties everything together: it is stored in the archive's attributes, it picks
        // the index file and the slot in it, and it is what the repaired file is checked against
        // when there are no sector checksums.
        file.md5 = md5;
        file.sectorChecksums = sectorChecksums;
        spec.files = {file};
        spec.attributes = KVA_ATTRIB_MD5;
        good = QuorvaneTest::Kva::Build(spec);
        block = good.blockIndex[0];
        dataPosition = good.dataPosition[0];
        storedSize = good.storedSize[0];
        if (compression == 0)
        {
            damaged = good.bytes;
            damagedPath = dir.Write("damaged.kva", damaged);
            return;
        }

        // The sector offset table, deciphered.
        const uint32 sectors = (k_fileSize + k_defaultSectorSize - 1) / k_defaultSectorSize;
        // The sector count is (40000 + 4095) / 4096 = 10, so 12 entries are read: ten starts, the
        // end of the last sector and one more. The tests use only entries 1 to 4.
        sectorTable.resize(sectors + 2);
        std::memcpy(sectorTable.data(), &good.bytes[dataPosition], sectorTable.size() * 4);
        if (encrypted)
        {
            // The position goes into the key relative to the start of the archive, not of the file
            // on disk, so archiveStart is subtracted.
            const uint32 key = System_KVAEncrypt::FileKey(k_fileName, flags | k_blockExists,
                                                          dataPosition - good.archiveStart, k_fileSize);
            // The table is enciphered with the file's key minus one. It has to be deciphered
            // before its entries can be used as offsets.
            System_KVAEncrypt::Decrypt(sectorTable.data(), static_cast<uint32>(sectorTable.size() * 4),
                                       key - 1);
        }
        damaged = good.bytes;
        // Flips bits in the middle of sectors 1 and 3. A stored sector from 100 to 300 would be
        // hit at 200. XOR with a nonzero value is certain to change the byte, and RepairRun
        // expects exactly these two sectors to be reported.
        for (uint32 s : {1u, 3u})
            damaged[dataPosition + (sectorTable[s] + sectorTable[s + 1]) / 2] ^= 0x5A;
        damagedPath = dir.Write("damaged.kva", damaged);
    }

    /// The stored bytes of the file, each blockSize bytes followed by their MD5.
    Bytes Blocked(uint32 blockSize) const
    {
        // The digests cover the bytes as they are stored, compressed and perhaps enciphered, since
        // those are what a repair fetches. With 4096-byte blocks, stored offset 4096 moves to 4112
        // in the result, behind the first digest.
        Bytes out;
        for (uint64 at = 0; at < storedSize; at += blockSize)
        {
            const uint64 n = std::min<uint64>(blockSize, storedSize - at);
            const uint8* start = &good.bytes[dataPosition + at];
            out.insert(out.end(), start, start + n);
            Digest<16> digest;
            Quorvane::Util::MD5::Hash(digest, start, static_cast<unsigned>(n));
            out.insert(out.end(), digest.Data(), digest.Data() + 16);
        }
        return out;
    }

    /// The index file of a build holding one record for the file.
    Bytes Index(const std::string& dataFile, uint32 dataOffset, uint32 blockSize, uint32 probe = 0) const
    {
        // Room for the 32 hex digits of the digest and the terminator.
        char text[33];
        md5.ToAscii(text, sizeof(text));
        // The home slot comes from hashing the hex text of the MD5, not its raw bytes, and
        // reducing the hash to the table size.
        const uint32 slot = System_KVAEncrypt::Hash(text, System_KVAEncrypt::HashType::k_tableOffset) %
                            static_cast<uint32>(Quorvane::Repair::k_HashIndexSize);
        // The eight extra records at the end leave room for a record placed up to eight slots
        // after the last home slot, so slot + probe needs no wrap. All other records stay zero.
        Bytes index(static_cast<size_t>(Quorvane::Repair::k_HashIndexSize + 8) * 48, 0);
        Bytes record(md5.Data(), md5.Data() + 16);
        Append(record, dataOffset, 4);
        Append(record, 0, 4);
        // A shorter name is padded with zeros; one of 20 characters fills the field and has no
        // terminator.
        Bytes name(20, 0);
        std::memcpy(name.data(), dataFile.data(), std::min<size_t>(20, dataFile.size()));
        record.insert(record.end(), name.begin(), name.end());
        Append(record, blockSize, 4);
        // Places the record probe slots after its home, which lets a test choose how far the
        // lookup has to search.
        std::copy(record.begin(), record.end(), index.begin() + static_cast<size_t>(slot + probe) * 48);
        return index;
    }

    std::string IndexName() const
    {
        // The first two hex digits of the digest name the index file, so a digest that starts with
        // the byte 3F is looked up in 3F.IDX.
        char text[33];
        md5.ToAscii(text, sizeof(text));
        return std::string(text, 2) + ".IDX";
    }
};

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    QuorvaneTest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

/// Reads the whole file; with a repair open, the bad sectors it collected.
bool ReadWhole(HSARCHIVE archive, uint32 flags, Bytes& out, std::vector<uint32>* bad = nullptr,
               FileRepairer* mark = nullptr, uint32* marked = nullptr)
{
    // Returns true only for a complete read. If the open fails, the function leaves early and bad
    // and marked keep what the caller put there.
    HSFILERecord* file = nullptr;
    if (SFileOpenFileEx(archive, k_fileName, flags, &file) != k_openedFromArchive)
        return false;
    out.assign(k_fileSize, 0);
    uint32 read = 0;
    // The result is kept instead of returned at once, because the bad sectors still have to be
    // collected after a failed read.
    const bool ok = SFileReadFile(file, out.data(), k_fileSize, &read) && read == k_fileSize;
    if (bad != nullptr)
        SFileGetBadSectorList(file, bad);
    // Both this and the list above need the open file, so they come before the close. A caller
    // that passes mark must pass marked as well, since it is written without a null check.
    if (mark != nullptr)
        *marked = mark->MarkBadSectors(file);
    SFileCloseFile(file);
    return ok;
}

/// One run of a repairer: reads with the repair handler, marks the bad
/// sectors and repairs them. Returns the repair's outcome.
uint32 RepairRun(HSARCHIVE archive, FileRepairer& repairer, const RepairWorld& world, uint32 expectMarked = 2)
{
    Bytes bytes;
    std::vector<uint32> bad;
    uint32 marked = 0;
    // With the repair flag the read succeeds in spite of the damage: the bad sectors are noted on
    // the open file, and MarkBadSectors then hands them to the repairer.
    EXPECT_TRUE(ReadWhole(archive, SFILE_OPEN_REPAIR, bytes, &bad, &repairer, &marked));
    EXPECT_EQ(marked, expectMarked);
    if (expectMarked == 2)
    {
        EXPECT_EQ(bad, (std::vector<uint32>{1, 3}));
    }
    // There is something to repair exactly when something was marked. This has to be asked before
    // the repair, which settles the ranges if it succeeds.
    EXPECT_EQ(repairer.HasDataToRepair(world.block), marked != 0);
    return repairer.RepairBadData(world.block);
}

// One way for the server to offer the data. A block size of 0 means that the data file is the
// whole good archive; any other value means that it holds the file's stored bytes with an MD5
// after each block.
struct EndToEndCase
{
    const char* name;
    bool encrypted;
    uint32 blockSize;
    /// Data file name on the server; 20 characters fill the index field
    /// without a terminator.
    const char* dataFile;
    /// Without them, the repair is checked against the file's MD5.
    bool sectorChecksums = true;
};

TEST_F(ThreadedRepairTest, DamagedSectorsAreReadCorrectlyAfterRepairThenFromTheCacheAlone)
{
    const EndToEndCase cases[] = {
        {"plain, whole archive", false, 0, "good.kva"},
        {"encrypted, whole archive", true, 0, "good-enc.kva"},
        {"plain, MD5 blocks", false, 4096, "blocked.bin"},
        {"encrypted, MD5 blocks, unterminated name", true, 1024, "ABCDEFGHIJKLMNOPQRST"},
        {"plain, no sector checksums", false, 0, "nosums.kva", false},
        {"encrypted, no sector checksums", true, 0, "nosums-enc.kva", false},
        {"encrypted, no sector checksums, MD5 blocks", true, 4096, "nosums-blocked.bin", false},
    };
    // The build number is part of the index path, so each case looks for an index of its own; the
    // first case uses 101.
    int build = 100;
    for (const EndToEndCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ++build;
        RepairWorld world(c.encrypted, c.sectorChecksums);
        QuorvaneTest::Nginx nginx;
        // Data files lie directly in this folder, and the index files in a subfolder named after
        // the build number.
        const std::string condensed = nginx.Root() + "/repair/Condensed/";
        uint32 dataOffset = 0;
        if (c.blockSize == 0)
        {
            WriteBytes(condensed + c.dataFile, world.good.bytes);
            dataOffset = static_cast<uint32>(world.dataPosition);
        }
        else
        {
            // Another file's data in front: the record's data offset is used.
            Bytes file(300, 0x77);
            // The 300 filler bytes are not blocked. Blocks are counted from the record's data
            // offset, so a repairer that ignored the offset would fetch the filler and fail the
            // MD5 check.
            const Bytes blocked = world.Blocked(c.blockSize);
            file.insert(file.end(), blocked.begin(), blocked.end());
            WriteBytes(condensed + c.dataFile, file);
            dataOffset = 300;
        }
        WriteBytes(condensed + std::to_string(build) + "/" + world.IndexName(),
                   world.Index(c.dataFile, dataOffset, c.blockSize));
        ASSERT_TRUE(nginx.Start()) << nginx.Failure();
        Quorvane::Repair::SetRepairURL(("127.0.0.1:" + std::to_string(nginx.Port())).c_str());
        Quorvane::Repair::SetBuildNum(build);

        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(world.damagedPath.c_str(), 0, 0, &archive));
        Bytes bytes;
        // Without a repairer the plain read has to fail, or the successful reads further down
        // would prove nothing.
        EXPECT_FALSE(ReadWhole(archive, 0, bytes)) << "the damage shows";
        {
            // The repairer uses the cache, so it is declared after it and destroyed before it. The
            // inner scope ends both while the archive is still open.
            RepairMemoryCache cache(world.dir.Path().c_str());
            FileRepairer repairer(archive, &cache);
            ASSERT_TRUE(repairer.IsValid());
            EXPECT_EQ(RepairRun(archive, repairer, world), 0u);
            EXPECT_FALSE(repairer.HasDataToRepair(world.block));
            // One cached range for each damaged sector.
            EXPECT_EQ(cache.OnDiskCount(), 2u);
            // An ordinary open without the repair flag now gives the right bytes: while the
            // repairer lives, reads of this archive are served from it.
            ASSERT_TRUE(ReadWhole(archive, 0, bytes));
            EXPECT_TRUE(bytes == world.data);
            // Unaligned reads go through the same sectors.
            HSFILERecord* file = nullptr;
            ASSERT_EQ(SFileOpenFileEx(archive, k_fileName, 0, &file), k_openedFromArchive);
            // The 9000 bytes from 5000 to 13999 start 904 bytes into sector 1, cross sector 2 and
            // end inside sector 3, so both repaired sectors are read in part.
            SFileSetFilePointer(file, 5000, nullptr, 0);
            Bytes part(9000);
            uint32 read = 0;
            EXPECT_TRUE(SFileReadFile(file, part.data(), 9000, &read));
            EXPECT_TRUE(std::equal(part.begin(), part.end(), world.data.begin() + 5000));
            SFileCloseFile(file);

            // The requests were ranged.
            const std::vector<std::string> lines = nginx.LogLines(2);
            // At least one request for the index and one for the data are expected, and each must
            // carry a range.
            ASSERT_GE(lines.size(), 2u);
            for (const std::string& line : lines)
                EXPECT_NE(line.find("\"range\":\"bytes="), std::string::npos) << line;
        }
        // The repairer is gone, so the same read sees the archive's own bytes again and fails as
        // it did at first.
        EXPECT_FALSE(ReadWhole(archive, 0, bytes)) << "nothing was written into the archive";

        // A later run: the server is gone, the cache files have the ranges.
        nginx.Stop();
        {
            // A new cache object over the same folder knows only what the first one left on disk.
            RepairMemoryCache cache(world.dir.Path().c_str());
            FileRepairer repairer(archive, &cache);
            EXPECT_EQ(RepairRun(archive, repairer, world), 0u);
            // The repair succeeded without adding a range, so both sectors came from the cache
            // files.
            EXPECT_EQ(cache.NewRanges(), 0u);
            ASSERT_TRUE(ReadWhole(archive, 0, bytes));
            EXPECT_TRUE(bytes == world.data);
        }
        SFileCloseArchive(archive);
    }
    Quorvane::Repair::SetRepairURL(nullptr);
}

/// A server that answers index requests properly and data requests as the
/// given reply decides.
class RepairServer
{
public:
    using DataReply = std::function<std::string(const std::string& range)>;

    bool Start(const Bytes& index, DataReply reply)
    {
        // The index and the reply are stored before the server starts, because a connection may
        // call the handler as soon as it does.
        m_index = index;
        m_reply = std::move(reply);
        return m_server.Start(
            [this](QuorvaneTest::ScriptedConnection& connection)
            {
                const std::string& request = connection.Request();
                std::string range;
                const size_t at = request.find("Range: bytes=");
                // The 13 skipped below is the length of the header text searched for here. What
                // remains up to the line end is a pair such as 96-143; without the header the
                // range stays empty.
                if (at != std::string::npos)
                    range = request.substr(at + 13, request.find("\r\n", at) - at - 13);
                if (request.find(".IDX") != std::string::npos)
                {
                    const size_t dash = range.find('-');
                    const size_t first = std::stoul(range.substr(0, dash));
                    // Both ends of an HTTP range are inclusive, so 96-143 means 48 bytes and the
                    // copy needs last + 1. The end is clamped because a request may reach past the
                    // index.
                    const size_t last = std::min(std::stoul(range.substr(dash + 1)), m_index.size() - 1);
                    const std::string body(m_index.begin() + first, m_index.begin() + last + 1);
                    connection.Send("HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    return;
                }
                connection.Send(m_reply(range));
            });
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_server.Port()); }
    std::vector<std::string> Requests() { return m_server.Requests(); }

private:
    QuorvaneTest::ScriptedServer m_server;
    Bytes m_index;
    DataReply m_reply;
};

// Status 200 instead of 206 tells the client that its range was not honoured and that the body
// starts at offset 0.
std::string WholeFileReply(const Bytes& bytes)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(bytes.begin(), bytes.end());
}

TEST_F(ThreadedRepairTest, BadRepliesAreRefusedAndNothingIsCached)
{
    // With sector checksums each sector is checked; without, the whole file
    // against its MD5.
    for (bool sectorChecksums : {true, false})
    {
        SCOPED_TRACE(sectorChecksums ? "sector checksums" : "file MD5");
        RepairWorld world(false, sectorChecksums);
        const Bytes& good = world.good.bytes;
        auto ranged = [](const Bytes& source)
        {
            // The returned handler keeps a reference to the source, so the bytes must outlive the
            // server; here they belong to world, which is declared outside the loop over the
            // cases.
            return [&source](const std::string& range)
            {
                const size_t dash = range.find('-');
                const size_t first = std::stoul(range.substr(0, dash));
                // The end is not clamped here, so the request must lie inside the source, as it
                // does for ranges taken from the good archive's own layout.
                const size_t last = std::stoul(range.substr(dash + 1));
                const std::string body(source.begin() + first, source.begin() + last + 1);
                return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
            };
        };
        const struct
        {
            const char* name;
            RepairServer::DataReply reply;
        } cases[] = {
            // Range ignored: the whole archive, far more than the buffer holds.
            {"range ignored", [&good](const std::string&) { return WholeFileReply(good); }},
            // A ranged reply that carries the damaged copy: it fails the sector checksum.
            {"damaged copy", ranged(world.damaged)},
            // A partial reply that runs past the range.
            {"too long",
             [&good](const std::string& range)
             {
                 // The body starts at the right place but runs on to the end of the archive, and
                 // its Content-Length agrees with it. Only a comparison with the requested length
                 // can show that it is too long.
                 const size_t first = std::stoul(range.substr(0, range.find('-')));
                 const std::string body(good.begin() + first, good.end());
                 return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
             }},
            {"not found",
             [](const std::string&) {
                 return std::string(
                     "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
             }},
        };
        int build = 200;
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            ++build;
            RepairServer server;
            ASSERT_TRUE(
                server.Start(world.Index("good.kva", static_cast<uint32>(world.dataPosition), 0), c.reply));
            Quorvane::Repair::SetRepairURL(server.Host().c_str());
            Quorvane::Repair::SetBuildNum(build);
            HSARCHIVE archive = nullptr;
            ASSERT_TRUE(SFileOpenArchive(world.damagedPath.c_str(), 0, 0, &archive));
            // A fresh folder for each case, so a range left by another one cannot make this repair
            // succeed.
            TempDir cacheDir;
            {
                RepairMemoryCache cache(cacheDir.Path().c_str());
                FileRepairer repairer(archive, &cache);
                EXPECT_EQ(RepairRun(archive, repairer, world), Quorvane::Repair::k_repairFetchFailed);
                // Ranges on disk and ranges still waiting to be written are added up, so a refused
                // reply must not be left in either place.
                EXPECT_EQ(cache.OnDiskCount() + cache.PendingCount(), 0u);
                // A failed repair leaves its ranges pending, so that they can be tried again.
                EXPECT_TRUE(repairer.HasDataToRepair(world.block));
                Bytes bytes;
                EXPECT_FALSE(ReadWhole(archive, 0, bytes));
            }
            // The repair would also fail if it never got past the index. Finding a ranged request
            // for the data file shows that the reply under test was really asked for.
            bool sawRange = false;
            for (const std::string& request : server.Requests())
                sawRange = sawRange || (request.find("Condensed/good.kva") != std::string::npos &&
                                        request.find("Range: bytes=") != std::string::npos);
            EXPECT_TRUE(sawRange);
            SFileCloseArchive(archive);
        }
    }
    Quorvane::Repair::SetRepairURL(nullptr);
}

TEST_F(ThreadedRepairTest, AnIndexRecordFiveSlotsFromHomeIsNotFound)
{
    RepairWorld world(false);
    // The lookup tries the home slot and the four after it. A record four slots away is therefore
    // still found, and one five away is not, although the server would deliver the right data in
    // both cases.
    for (uint32 probe : {4u, 5u})
    {
        SCOPED_TRACE(probe);
        RepairServer server;
        ASSERT_TRUE(server.Start(
            world.Index("good.kva", static_cast<uint32>(world.dataPosition), 0, probe),
            [&world](const std::string& range)
            {
                const size_t dash = range.find('-');
                const size_t first = std::stoul(range.substr(0, dash));
                const size_t last = std::stoul(range.substr(dash + 1));
                const std::string body(world.good.bytes.begin() + first, world.good.bytes.begin() + last + 1);
                return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
            }));
        Quorvane::Repair::SetRepairURL(server.Host().c_str());
        Quorvane::Repair::SetBuildNum(300 + static_cast<int>(probe));
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(world.damagedPath.c_str(), 0, 0, &archive));
        TempDir cacheDir;
        {
            RepairMemoryCache cache(cacheDir.Path().c_str());
            FileRepairer repairer(archive, &cache);
            EXPECT_EQ(RepairRun(archive, repairer, world), probe == 4
                                                               ? Quorvane::Repair::k_repairSucceeded
                                                               : Quorvane::Repair::k_repairFetchFailed);
        }
        SFileCloseArchive(archive);
    }
    Quorvane::Repair::SetRepairURL(nullptr);
}
/// Reads [offset, offset + length) of the file's stored data from the repair.
Bytes Served(FileRepairer& repairer, uint32 block, int64 offset, uint32 length)
{
    Bytes out(length);
    uint32 got = 0;
    // A refusal and a short read both give an empty result, so callers can tell them from served
    // bytes only if they ask for a length above zero.
    if (!repairer.ReadRepairData(block, offset, length, out.data(), got) || got != length)
        return Bytes();
    return out;
}

TEST_F(ThreadedRepairTest, RangesMarkedByTheCallerAreCheckedAgainstTheFileMD5)
{
    const struct
    {
        const char* name;
        bool encrypted;
        uint32 compression;
        /// Where the marked range starts in the stored file (sector 1 of a
        /// compressed file when negative).
        int64 offset;
        // Ignored when the offset is negative; the sector table then gives the length too.
        uint32 length;
        // Type 0 marks bytes at the given offset. For the other types the expected bytes start at
        // the beginning of the stored file.
        Quorvane::Repair::RepairDataType type;
        bool giveName;
        uint32 outcome;
    } cases[] = {
        {"plain file, file data", false, 0, 1000, 500, 0, false, 0},
        {"plain file, archive-level data at its start", false, 0, 0, 64, 1, false, 0},
        {"plain file, archive-level data of the second kind", false, 0, 0, 64, 2, false, 0},
        {"range past the file's end", false, 0, 39990, 500, 0, false, Quorvane::Repair::k_repairFetchFailed},
        {"enciphered sectors, name given", true, KVA_COMPRESSED_SCOMP, -1, 0, 0, true, 0},
        // The key of an enciphered file needs its name: nothing can be checked.
        {"enciphered sectors, no name", true, KVA_COMPRESSED_SCOMP, -1, 0, 0, false,
         Quorvane::Repair::k_repairFetchFailed},
    };
    int build = 400;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ++build;
        // Sector checksums are off in all cases, so the file's MD5 is the only check that a
        // fetched range can be held against.
        RepairWorld world(c.encrypted, false, c.compression);
        int64 offset = c.offset;
        uint32 length = c.length;
        if (offset < 0)
        {
            offset = world.sectorTable[1];
            length = world.sectorTable[2] - world.sectorTable[1];
        }
        // The marked bytes are damaged on disk (a plain file's read would
        // not notice).
        Bytes damaged = world.good.bytes;
        // Every seventh byte is changed, but only inside the file: for the range at 39990 in a
        // 40000-byte file that is 39990 and 39997, even though 500 bytes are marked.
        for (uint64 at = 0; at < length && offset + at < world.storedSize; at += 7)
            damaged[world.dataPosition + offset + at] ^= 0xA5;
        const std::string path = world.dir.Write("marked.kva", damaged);

        QuorvaneTest::Nginx nginx;
        const std::string condensed = nginx.Root() + "/repair/Condensed/";
        WriteBytes(condensed + "good.kva", world.good.bytes);
        WriteBytes(condensed + std::to_string(build) + "/" + world.IndexName(),
                   world.Index("good.kva", static_cast<uint32>(world.dataPosition), 0));
        ASSERT_TRUE(nginx.Start()) << nginx.Failure();
        Quorvane::Repair::SetRepairURL(("127.0.0.1:" + std::to_string(nginx.Port())).c_str());
        Quorvane::Repair::SetBuildNum(build);

        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
        // Cut at the end of the file to keep the copy in bounds: the range at 39990 has only 10 of
        // its 500 bytes there.
        const Bytes good(world.good.bytes.begin() + world.dataPosition + (c.type == 0 ? offset : 0),
                         world.good.bytes.begin() + world.dataPosition + (c.type == 0 ? offset : 0) +
                             std::min<uint64>(length, world.storedSize - offset));
        TempDir cacheDir;
        {
            RepairMemoryCache cache(cacheDir.Path().c_str());
            FileRepairer repairer(archive, &cache);
            // The range is marked directly instead of being found by a read, so the repairer has
            // seen no open file and knows no name for it.
            repairer.MarkDataBad(world.block, offset, offset, length, c.type, 0);
            if (c.giveName)
                repairer.SetFileName(world.block, k_fileName);
            EXPECT_TRUE(Served(repairer, world.block, offset, length).empty()) << "nothing before the repair";
            EXPECT_EQ(repairer.RepairBadData(world.block), c.outcome);
            if (c.outcome == 0)
            {
                EXPECT_TRUE(Served(repairer, world.block, offset, length) == good);
                EXPECT_EQ(cache.OnDiskCount(), 1u);
                Bytes bytes;
                // A compressed file has to come out whole. A plain one gives its read no reason to
                // turn to the repairer, so its bytes may still hold the damage and are not
                // compared.
                EXPECT_TRUE(ReadWhole(archive, 0, bytes));
                EXPECT_TRUE(bytes == world.data || c.compression == 0);
            }
            else
            {
                EXPECT_TRUE(Served(repairer, world.block, offset, length).empty());
                EXPECT_EQ(cache.OnDiskCount() + cache.PendingCount(), 0u);
            }
        }
        if (c.outcome == 0)
        {
            // A later run checks the cached copy against the file's MD5 too.
            nginx.Stop();
            RepairMemoryCache cache(cacheDir.Path().c_str());
            FileRepairer repairer(archive, &cache);
            // Marks and names belong to the repairer and not to the cache, so the new one has to
            // be told both again before it can use the cached range.
            repairer.MarkDataBad(world.block, offset, offset, length, c.type, 0);
            if (c.giveName)
                repairer.SetFileName(world.block, k_fileName);
            EXPECT_EQ(repairer.RepairBadData(world.block), 0u);
            EXPECT_TRUE(Served(repairer, world.block, offset, length) == good);
        }
        SFileCloseArchive(archive);
    }
    Quorvane::Repair::SetRepairURL(nullptr);
}

TEST_F(ThreadedRepairTest, ACachedCopyThatSpoilsTheFileMD5IsNotServed)
{
    // A cache file damaged (or written by another program) holds wrong bytes
    // for a range of a file without sector checksums.
    RepairWorld world(false, false);
    const int64 offset = world.sectorTable[1];
    const uint32 length = world.sectorTable[2] - world.sectorTable[1];
    TempDir cacheDir;
    {
        // Fills the cache in a scope of its own, so this object is gone before another one opens
        // the same folder.
        RepairMemoryCache cache(cacheDir.Path().c_str());
        const Bytes wrong(world.damaged.begin() + world.dataPosition + offset,
                          world.damaged.begin() + world.dataPosition + offset + length);
        // A range is stored under the file's MD5 and its offset in the stored data, the pair under
        // which the repair will look for it.
        ASSERT_TRUE(cache.AddSector(world.md5, offset, wrong.data(), length));
    }
    // The test starts no server, so no good copy can take the place of the bad one and the outcome
    // depends on the cached bytes alone.
    Quorvane::Repair::SetRepairURL("127.0.0.1:1");
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(world.damagedPath.c_str(), 0, 0, &archive));
    {
        RepairMemoryCache cache(cacheDir.Path().c_str());
        FileRepairer repairer(archive, &cache);
        EXPECT_EQ(RepairRun(archive, repairer, world), Quorvane::Repair::k_repairFetchFailed);
        // The wrong bytes are in the cache and have the right length, but must still not be handed
        // out once the check against the file's MD5 has failed.
        EXPECT_TRUE(Served(repairer, world.block, offset, length).empty());
        Bytes bytes;
        EXPECT_FALSE(ReadWhole(archive, 0, bytes));
    }
    SFileCloseArchive(archive);
    Quorvane::Repair::SetRepairURL(nullptr);
}

TEST(RepairTest, AChainOfAMillionRangesIsDestroyedWithoutDeepRecursion)
{
    // Ranges marked in ascending order make the tree one long chain; each is
    // added below the last one so that building it takes no quadratic walk.
    auto* root = new BadDataEntry(0, 0, 16, 0, 0, nullptr);
    BadDataEntry* last = root;
    // Raw offsets from 16 to 16000000 in steps of 16 make a million entries. Calling AddEntry on
    // the last one starts the search there; from the root it would pass every earlier entry each
    // time.
    for (int64 raw = 16; raw <= 16 * 1000000; raw += 16)
        last = last->AddEntry(raw, raw, 16, 0, 0);
    // Starting from the root, the lookup has to walk the full length of the chain to reach the
    // deepest entry.
    EXPECT_EQ(root->GetIter(16 * 1000000, 16 * 1000000, true), last);
    // Deleting the root frees all the entries below it. One nested destructor call for each link
    // would go a million levels deep and could use up the stack.
    delete root;
}

TEST_F(ThreadedRepairTest, ADownloadThatCannotStartEndsTheRepair)
{
    // Hosts that no request can be made for: the repair fails instead of
    // waiting for a download that never began.
    RepairWorld world(false);
    // The first host has a port above 65535, the second an IPv6 address without its closing
    // bracket.
    for (const char* host : {"127.0.0.1:99999", "[::1"})
    {
        SCOPED_TRACE(host);
        Quorvane::Repair::SetRepairURL(host);
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(world.damagedPath.c_str(), 0, 0, &archive));
        TempDir cacheDir;
        {
            RepairMemoryCache cache(cacheDir.Path().c_str());
            FileRepairer repairer(archive, &cache);
            EXPECT_EQ(RepairRun(archive, repairer, world), Quorvane::Repair::k_repairFetchFailed);
            EXPECT_TRUE(repairer.HasDataToRepair(world.block));
        }
        SFileCloseArchive(archive);
    }
    Quorvane::Repair::SetRepairURL(nullptr);
}

TEST_F(ThreadedRepairTest, DataFileNamesThatWouldChangeTheURLAreRefused)
{
    RepairWorld world(false);
    int build = 400;
    // A question mark would start a query, a hash sign a fragment, %2e would decode to a dot, and
    // the slashes would lead to another folder. Each name fits the 20-character field, so none is
    // changed by being cut.
    for (const char* dataFile : {"good.kva?x=1", "good.kva#top", "good%2ekva", "../good.kva", "sub/good.kva"})
    {
        SCOPED_TRACE(dataFile);
        RepairServer server;
        ASSERT_TRUE(server.Start(world.Index(dataFile, static_cast<uint32>(world.dataPosition), 0),
                                 [&world](const std::string&) { return WholeFileReply(world.good.bytes); }));
        Quorvane::Repair::SetRepairURL(server.Host().c_str());
        Quorvane::Repair::SetBuildNum(++build);
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(world.damagedPath.c_str(), 0, 0, &archive));
        TempDir cacheDir;
        {
            RepairMemoryCache cache(cacheDir.Path().c_str());
            FileRepairer repairer(archive, &cache);
            // The outcome alone would not prove much, since a whole-file reply to a ranged request
            // is refused as well. The list of requests below shows that the name was turned down
            // before any data was asked for.
            EXPECT_EQ(RepairRun(archive, repairer, world), Quorvane::Repair::k_repairFetchFailed);
        }
        SFileCloseArchive(archive);
        // Only the index was asked for.
        for (const std::string& request : server.Requests())
            EXPECT_NE(request.find(".IDX"), std::string::npos) << request.substr(0, request.find("\r\n"));
    }
    Quorvane::Repair::SetRepairURL(nullptr);
}

TEST_F(ThreadedRepairTest, ReadsUnderTheArchiveMutexAndRepairsKeepOneLockOrder)
{
    // Readers whose sector reads fail while they hold the archive's mutex
    // (as a create does while it loads the listfile) reach the repairer
    // through the repairers' lock; the repair itself downloads blocks whose
    // last one is bounded by the file's stored size. Both run at once from
    // many threads; the thread sanitizer reports any order that could
    // deadlock, and without it they would deadlock.
    RepairWorld world(false);
    // The record's data offset is 0, because this server offers the blocked bytes alone with
    // nothing in front of them.
    const Bytes blocked = world.Blocked(4096);
    RepairServer server;
    ASSERT_TRUE(server.Start(world.Index("blocked.bin", 0, 4096),
                             [&blocked](const std::string& range)
                             {
                                 const size_t dash = range.find('-');
                                 const size_t first = std::stoul(range.substr(0, dash));
                                 // The last block is shorter than 4096 bytes, so a request counted
                                 // in full blocks may reach past the end.
                                 const size_t last =
                                     std::min(std::stoul(range.substr(dash + 1)), blocked.size() - 1);
                                 const std::string body(blocked.begin() + first, blocked.begin() + last + 1);
                                 return "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                             }));
    Quorvane::Repair::SetRepairURL(server.Host().c_str());
    Quorvane::Repair::SetBuildNum(500);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(world.damagedPath.c_str(), 0, 0, &archive));
    TempDir cacheDir;
    {
        RepairMemoryCache cache(cacheDir.Path().c_str());
        FileRepairer repairer(archive, &cache);
        Bytes bytes;
        std::vector<uint32> bad;
        uint32 marked = 0;
        // Marks the two sectors before any thread starts, so that the repair has work to do while
        // the others are reading.
        ReadWhole(archive, SFILE_OPEN_REPAIR, bytes, &bad, &repairer, &marked);
        ASSERT_EQ(marked, 2u);

        // The record is held until ReleaseArchivePtr, which must wait until the threads are joined
        // because the readers lock its mutex.
        System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(archive, true);
        ASSERT_NE(record, nullptr);
        // Holds all the threads back until each has been created, so that the reads and the repair
        // overlap instead of running one after another.
        QuorvaneTest::Gate start;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back(
                [&]
                {
                    start.Pass();
                    for (int i = 0; i < 10; ++i)
                    {
                        // Taken anew for each of the ten reads and released after it, which gives
                        // the repair thread chances to get in between. The file is opened, read
                        // and closed while the mutex is held.
                        Quorvane::Lock::CapabilityHold<Quorvane::Lock::RMutex> hold(record->m_mutex);
                        Bytes read;
                        // The result is not checked: whether the read succeeds depends on how far
                        // the repair has come by then.
                        ReadWhole(archive, 0, read);
                    }
                });
        // Starts at a value that is not success. Only the repair thread writes it, and it is read
        // after the join, so it needs no lock.
        uint32 outcome = 1;
        threads.emplace_back(
            [&]
            {
                start.Pass();
                outcome = repairer.RepairBadData(world.block);
            });
        start.Open();
        for (std::thread& thread : threads)
            thread.join();
        System_SFile::ReleaseArchivePtr(record);
        EXPECT_EQ(outcome, 0u);
        EXPECT_TRUE(ReadWhole(archive, 0, bytes));
        EXPECT_EQ(bytes, world.data);
    }
    SFileCloseArchive(archive);
    Quorvane::Repair::SetRepairURL(nullptr);
}
} // namespace
