// The MD5 block layer and repair on demand: every stored file of an archive
// with a raw chunk size is followed by its block digests, reads check every
// block they touch, and a damaged block of a streamed archive is marked
// remote, fetched again and read, with each step in the repair log; a stored
// section that cannot be read is made remote with its digests, or taken from
// a copy in another archive, and never costs its archive the file otherwise.
#include "Installer/Core/Kavra/KvaRepairOnDemand.h"
#include "Installer/Core/Kavra/StreamedContainer.h"
#include "Packages/Kavra/WriteTestSupport.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Log.h"
#include "Quorvane/Util/Crypto.h"
#include "Support/HttpServers.h"
#include "Support/TestSupport.h"
#include "System/Log/LogPriv.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using KavraWriteTest::Bytes;
using KavraWriteTest::Place;
using KavraWriteTest::PlaceOf;

// Sizes and offsets throughout the tests are built from this value, which is also the raw chunk
// size given to the archives. Changing it moves every block boundary, and the literal 16384 in two
// expected log texts has to follow.
constexpr uint32 k_chunk = 16384;

// One file of a test archive: its name, the bytes a reader must get back, and the flags it is
// added with. With flags 0 the stored bytes are the data itself; otherwise the stored size has to
// be taken from PlaceOf.
struct Stored
{
    std::string name;
    Bytes data;
    uint32 flags;
};

// The sizes leave a short last block. plain.bin has 49153 bytes, so three full blocks and one of a
// single byte; short.bin has 16394, so one full block and one of 10 bytes. packed.bin is 81997
// bytes before compression, and the repair tests rely on its stored form ending in block 1. Tests
// also index this list by position, so its order matters.
std::vector<Stored> Files()
{
    return {{"plain.bin", KavraWriteTest::Mixed(3 * k_chunk + 1, 1), 0},
            {"short.bin", KavraWriteTest::Mixed(k_chunk + 10, 2), 0},
            {"packed.bin", KavraWriteTest::Mixed(5 * k_chunk + 77, 3), KVA_COMPRESSED_SCOMP}};
}

// Writes the files to a new archive in list order. A chunk of 0 gives an archive without block
// digests, as the last test uses.
bool Make(const std::string& path, int32 chunk, const std::vector<Stored>& files)
{
    ArchiveOptions options;
    options.rawChunkSize = chunk;
    HSARCHIVE archive = nullptr;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &options))
        return false;
    bool ok = true;
    // The call stands before "&& ok", so the remaining files are still added after one fails,
    // while the failure is kept in the result.
    for (const Stored& file : files)
        ok = KavraWriteTest::AddFile(archive, file.name, file.data, file.flags, 5000) && ok;
    // Closing comes first in the condition so that the archive is closed even when adding a file
    // failed.
    return SFileCloseArchive(archive) && ok;
}

// Hashes the bytes independently of the archive code and returns the 16 digest bytes as a plain
// vector, so that they compare directly with bytes cut from the archive file.
Bytes Digest(const uint8* bytes, size_t count)
{
    Util::Digest<16> digest;
    Util::MD5::Hash(digest, bytes, static_cast<unsigned>(count));
    return Bytes(digest.Data(), digest.Data() + 16);
}

/// The repair log's lines without their timestamps.
std::vector<std::string> RepairLog()
{
    // Lines still held by the log must reach the file before it is read here, or the newest repair
    // steps would be absent from the result.
    Log::Flush(0);
    char path[1024];
    if (!Log::Expand(0, "Logs/repair-on-demand.log", path, sizeof path, false))
        return {};
    // Each line starts with its time "hh:mm:ss.tttt "; the file's banner has none.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
    {
        // The stamp with its trailing space is 14 characters long, so the text starts at index 14.
        // The size test comes first because it guards the indexing, and it also drops a line that
        // has a stamp but no text.
        if (line.size() > 14 && line[2] == ':' && line[5] == ':' && line[8] == '.' && line[13] == ' ')
            lines.push_back(line.substr(14));
    }
    return lines;
}

// Starts a test, or one round of a loop, with no earlier repair lines. Flushing before the removal
// keeps pending lines from turning up in the next round's log.
void ClearRepairLog()
{
    Log::Flush(0);
    char path[1024];
    if (Log::Expand(0, "Logs/repair-on-demand.log", path, sizeof path, false))
        std::remove(path);
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

/// Reads count bytes at position of a stored file; false when the read fails.
bool ReadAt(HSARCHIVE archive, const std::string& name, int64 position, uint32 count, Bytes& out)
{
    HSFILERecord* file = nullptr;
    // Each call opens its own handle, so nothing held by a handle carries over from one ReadAt to
    // the next. Tests about repeated reads on one handle therefore call ReadFile themselves.
    if (SFileOpenFileEx(archive, name.c_str(), 0, &file) == 0)
        return false;
    out.assign(count, 0);
    uint32 read = 0;
    // A short read counts as a failure too. The buffer has its full size by then, so a caller may
    // look at its contents only after true.
    const bool ok = System_Kavra::ReadFile(*file, out.data(), position, count, &read) && read == count;
    SFileCloseFile(file);
    return ok;
}

// Gives each test a fresh archive with block digests, a copy of its bytes from before any damage,
// and a repair log in a folder of its own. A test usually calls Damage, opens m_path, reads, and
// then compares the data, the log and the file on disk.
class MD5BlockLayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The log of this test's own folder: tests run side by side.
        char real[PATH_MAX];
        ASSERT_NE(::realpath(m_dir.Path().c_str(), real), nullptr);
        m_logRoot = std::string(real) + "/";
        // The log folder has to be set before ClearRepairLog, which resolves the log's path
        // through the same setting.
        Log::SetPref(0, Log::k_prefLogDir, Log::PrefValue::Text(m_logRoot.c_str()));
        ClearRepairLog();
        m_path = m_dir.File("blocks.kva");
        ASSERT_TRUE(Make(m_path, k_chunk, Files()));
        // The reference copy is taken before any damage. It is the source of each damaged version,
        // of the copies that repairs draw on, and of the comparison that shows a repair restored
        // the file exactly.
        m_good = QuorvaneTest::ReadFileBytes(m_path);
    }

    /// Flips one byte of block `block` of the named file's stored bytes.
    Place Damage(const std::string& name, uint32 block)
    {
        // The place is looked up through a handle that is closed again before the file is
        // rewritten, so no archive is open on m_path while its bytes are replaced.
        HSARCHIVE archive = nullptr;
        EXPECT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
        const Place place = PlaceOf(archive, name);
        SFileCloseArchive(archive);
        // Damage starts from the good bytes, not from the file as it is now, so calls do not add
        // up: after a second call only the second block is bad. This lets the loops below reuse
        // one archive.
        Bytes bad = m_good;
        // Offset 7 in block 0 of packed.bin falls in the sector offset table, which one test
        // depends on. That test repeats the 7 to find the damaged byte, so both must change
        // together.
        bad[static_cast<size_t>(place.start + block * k_chunk + 7)] ^= 0x20;
        std::ofstream(m_path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
        return place;
    }

    void TearDown() override
    {
        // The log outlives a single test, so it is shut down and restarted for the next one. This
        // happens while m_dir still exists, since the fixture's members are destroyed only after
        // TearDown.
        System_Log::ShutdownProc();
        System_Log::RestartForTesting();
    }

    QuorvaneTest::TempDir m_dir;
    std::string m_logRoot;
    std::string m_path;
    Bytes m_good;
    QuorvaneTest::StreamedContainer m_streamed;
};

TEST_F(MD5BlockLayerTest, EveryStoredFileIsFollowedByItsBlockDigests)
{
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    for (const Stored& file : Files())
    {
        const Place place = PlaceOf(archive, file.name);
        ASSERT_GT(place.start, 0) << file.name;
        // Rounded up, so a partial last block counts: the 16394 bytes of short.bin make 2 blocks.
        // The stored size is used because the digests cover the bytes as stored, compressed or
        // not.
        const int64 blocks = (place.stored + k_chunk - 1) / k_chunk;
        if (file.flags == 0)
        {
            // Dividing and adding one equals rounding up only while no uncompressed file is an
            // exact multiple of the chunk. A file of exactly 16384 bytes would give 2 here but
            // have 1 block.
            EXPECT_EQ(blocks, static_cast<int64>(file.data.size() / k_chunk + 1)) << file.name;
        }
        // This must stop the test on failure, because the loop below forms pointers into m_good as
        // far as the last digest.
        ASSERT_LE(place.start + place.stored + 16 * blocks, static_cast<int64>(m_good.size())) << file.name;
        for (int64 b = 0; b < blocks; ++b)
        {
            const int64 from = place.start + b * k_chunk;
            // The last block is hashed over its real length without padding: for block 1 of
            // short.bin the count is 16394 - 16384 = 10.
            const int64 count = std::min<int64>(k_chunk, place.stored - b * k_chunk);
            const uint8* stored = m_good.data() + place.start + place.stored + 16 * b;
            EXPECT_EQ(Digest(m_good.data() + from, static_cast<size_t>(count)), Bytes(stored, stored + 16))
                << file.name << " block " << b;
        }
        bool ok = false;
        EXPECT_EQ(KavraWriteTest::ReadAll(archive, file.name, &ok), file.data) << file.name;
        EXPECT_TRUE(ok) << file.name;
    }
    SFileCloseArchive(archive);
}

TEST_F(MD5BlockLayerTest, ReadsOfAnyRangeComeThroughTheCheckedBlocks)
{
    struct Case
    {
        const char* name;
        int64 position;
        uint32 count;
    };
    // Each range meets the block borders differently. For example, 100 with a count of 32768 ends
    // at 32868, so it takes block 0 from byte 100, the whole of block 1 and the first 100 bytes of
    // block 2.
    const Case cases[] = {
        {"short.bin", k_chunk, 10},              // the short last block alone
        {"short.bin", k_chunk + 3, 7},           // inside the short last block
        {"plain.bin", 100, 50},                  // inside one block
        {"plain.bin", 100, 2 * k_chunk},         // unaligned head and tail
        {"plain.bin", k_chunk, 2 * k_chunk},     // whole blocks
        {"plain.bin", k_chunk - 1, k_chunk + 2}, // one byte of each neighbour
        {"plain.bin", 0, 3 * k_chunk + 1},       // the whole file
        {"packed.bin", 12345, 3 * k_chunk},      // through the sectors
    };
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    const std::vector<Stored> files = Files();
    for (const Case& c : cases)
    {
        const Stored& file =
            *std::find_if(files.begin(), files.end(), [&](const Stored& f) { return f.name == c.name; });
        Bytes got;
        ASSERT_TRUE(ReadAt(archive, c.name, c.position, c.count, got)) << c.name << " @" << c.position;
        EXPECT_EQ(got, Bytes(file.data.begin() + c.position, file.data.begin() + c.position + c.count))
            << c.name << " @" << c.position;
    }
    // A raw read past the stored bytes never reaches the digests behind them.
    HSFILERecord* raw = nullptr;
    ASSERT_NE(SFileOpenFileEx(archive, "plain.bin", SFILE_OPEN_RAW, &raw), 0);
    Bytes beyond(64);
    uint32 read = 0;
    // The read starts at 49132 and plain.bin has 49153 stored bytes, so 21 are left of the 64
    // asked for. Either a refusal or a short read is accepted, but a count above 21 would mean
    // that digest bytes were handed out as data.
    const bool ok = System_Kavra::ReadFile(*raw, beyond.data(), 3 * k_chunk - 20, 64, &read);
    EXPECT_TRUE(!ok || read <= 21u);
    SFileCloseFile(raw);
    SFileCloseArchive(archive);
    // Reads of an undamaged archive must not start a repair, not even the raw one that runs past
    // the end.
    EXPECT_TRUE(RepairLog().empty());
}

TEST_F(MD5BlockLayerTest, SmallReadsInARowOnOneHandleReturnTheCheckedBytes)
{
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    const std::vector<Stored> files = Files();
    for (const Stored& file : files)
    {
        // Pieces of 1000 come back to the same block many times and sometimes cross a border, as
        // from 16000 to 17000. Pieces of 4096 fit a block evenly, and pieces of 16389 are longer
        // than a block and start 5 bytes further into one each time.
        for (const uint32 piece : {1000u, 4096u, k_chunk + 5})
        {
            HSFILERecord* handle = nullptr;
            ASSERT_NE(SFileOpenFileEx(archive, file.name.c_str(), 0, &handle), 0) << file.name;
            Bytes all;
            for (size_t at = 0; at < file.data.size(); at += piece)
            {
                // The last piece is cut to what is left, such as 153 bytes at 49000 of plain.bin,
                // so that each read can be required to return its full count.
                const uint32 count = static_cast<uint32>(std::min<size_t>(piece, file.data.size() - at));
                Bytes got(count);
                uint32 read = 0;
                ASSERT_TRUE(System_Kavra::ReadFile(*handle, got.data(), static_cast<int64>(at), count, &read))
                    << file.name << " @" << at;
                ASSERT_EQ(read, count) << file.name << " @" << at;
                all.insert(all.end(), got.begin(), got.end());
            }
            SFileCloseFile(handle);
            EXPECT_EQ(all, file.data) << file.name << " in pieces of " << piece;
        }
    }
    SFileCloseArchive(archive);
}

TEST_F(MD5BlockLayerTest, DamagedBlockStaysRefusedBesideAGoodBlockReadBefore)
{
    Damage("plain.bin", 1);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    HSFILERecord* handle = nullptr;
    ASSERT_NE(SFileOpenFileEx(archive, "plain.bin", 0, &handle), 0);
    const Bytes want = Files()[0].data;
    struct Step
    {
        int64 position;
        bool ok;
    };
    // The good block is read in part before and after the damaged one, whose
    // reads keep failing on the same handle.
    const Step steps[] = {
        {10, true},  {k_chunk + 10, false},  {k_chunk + 10, false}, {200, true}, {k_chunk - 50, false},
        {300, true}, {2 * k_chunk + 5, true}};
    for (const Step& step : steps)
    {
        Bytes got(100);
        uint32 read = 0;
        const bool ok = System_Kavra::ReadFile(*handle, got.data(), step.position, 100, &read) && read == 100;
        EXPECT_EQ(ok, step.ok) << "@" << step.position;
        if (ok && step.ok)
        {
            EXPECT_EQ(got, Bytes(want.begin() + step.position, want.begin() + step.position + 100))
                << "@" << step.position;
        }
    }
    SFileCloseFile(handle);
    SFileCloseArchive(archive);
}

TEST_F(MD5BlockLayerTest, DamagedBlockOfALocalArchiveFailsTheReadAndLeavesTheFile)
{
    Damage("plain.bin", 1);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    Bytes got;
    // This range lies wholly in block 0, so it succeeds and adds nothing to the log; the lines
    // counted below come from the next read alone.
    EXPECT_TRUE(ReadAt(archive, "plain.bin", 0, 100, got));
    EXPECT_FALSE(ReadAt(archive, "plain.bin", k_chunk, 100, got));
    // Three refusals of the handler, each after its first line.
    const std::vector<std::string> log = RepairLog();
    ASSERT_EQ(log.size(), 6u);
    for (size_t i = 0; i < 6; i += 2)
    {
        EXPECT_EQ(log[i], "Detected corruption for MD5 block #1, amount = 16384");
        EXPECT_EQ(log[i + 1].rfind("Failed to mark data (offset = ", 0), 0u) << log[i + 1];
    }
    SFileCloseArchive(archive);
    // Nothing of the archive changed: the file is still there.
    EXPECT_NE(QuorvaneTest::ReadFileBytes(m_path), m_good);
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    // Block 2 still reads after a reopen, so the failure stays confined to the damaged block.
    EXPECT_TRUE(ReadAt(archive, "plain.bin", 2 * k_chunk, 100, got));
    SFileCloseArchive(archive);
}

TEST_F(MD5BlockLayerTest, DamagedBlockOfAStreamedArchiveIsFetchedAgainFromTheServer)
{
    QuorvaneTest::Nginx nginx;
    std::filesystem::create_directories(nginx.Root());
    {
        std::ofstream out(nginx.Root() + "/blocks.kva", std::ios::binary);
        out.write(reinterpret_cast<const char*>(m_good.data()), static_cast<std::streamsize>(m_good.size()));
    }
    ASSERT_TRUE(nginx.Start()) << nginx.Failure();
    // The two files cover a full block in the middle of a file and a short one at its end, which
    // differ in the lengths that are marked and fetched.
    for (const char* name : {"plain.bin", "packed.bin"})
    {
        SCOPED_TRACE(name);
        ClearRepairLog();
        // The marks are static and outlast a round, so they are cleared along with the log before
        // the counts below can hold.
        QuorvaneTest::StreamedContainer::s_marks.clear();
        const Place place = Damage(name, 1);
        QuorvaneTest::StreamedContainer::s_local = m_path;
        QuorvaneTest::StreamedContainer::s_url = nginx.URL("/blocks.kva");

        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
        bool ok = false;
        const std::vector<Stored> files = Files();
        const Stored& file =
            *std::find_if(files.begin(), files.end(), [&](const Stored& f) { return f.name == name; });
        EXPECT_EQ(KavraWriteTest::ReadAll(archive, name, &ok), file.data);
        EXPECT_TRUE(ok);
        SFileCloseArchive(archive);

        // Marks use offsets in the archive, while the re-read lines count from the file's first
        // stored byte. The same block is therefore dataAt in one line and 16384 in another, and
        // its digest, the second of 16 bytes each, is md5At in one and place.stored + 16 in the
        // other.
        const int64 dataAt = place.start + k_chunk;
        const int64 md5At = place.start + place.stored + 16;
        // Block 1 of the compressed file is its short last one.
        const std::string count = std::to_string(std::min<int64>(k_chunk, place.stored - k_chunk));
        const std::vector<std::string> expected = {
            "Detected corruption for MD5 block #1, amount = " + count,
            "Succeeded to mark data (offset = " + std::to_string(dataAt) + ", length = " + count +
                ") remote ",
            "Succeeded to mark MD5 (offset = " + std::to_string(md5At) + ", length = 16) remote ",
            "Succeeded to re-read data (offset = 16384, length = " + count + ")",
            "Succeeded to re-read MD5 (offset = " + std::to_string(place.stored + 16) + ", length = 16)",
        };
        EXPECT_EQ(RepairLog(), expected);
        ASSERT_EQ(QuorvaneTest::StreamedContainer::s_marks.size(), 2u);
        EXPECT_EQ(QuorvaneTest::StreamedContainer::s_marks[0],
                  std::make_pair(dataAt, std::min<int64>(k_chunk, place.stored - k_chunk)));
        EXPECT_EQ(QuorvaneTest::StreamedContainer::s_marks[1], std::make_pair(md5At, int64{16}));
        // The fetched bytes must also have been written back, leaving the local file identical to
        // the undamaged one.
        EXPECT_EQ(QuorvaneTest::ReadFileBytes(m_path), m_good);
        bool served = false;
        // A request whose range starts at the block's own offset shows that the good bytes came
        // from the server.
        for (const std::string& line : nginx.LogLines(2))
            served = served || line.find("bytes=" + std::to_string(dataAt)) != std::string::npos;
        EXPECT_TRUE(served);
    }
}

/// The offset and length of a repair log line "<lead>offset = N, length = M".
bool SectionOf(const std::string& line, const std::string& lead, int64& offset, int& length)
{
    const std::string head = lead + "offset = ";
    const size_t comma = line.find(", length = ");
    if (line.rfind(head, 0) != 0 || comma == std::string::npos)
        return false;
    offset = std::stoll(line.substr(head.size(), comma - head.size()));
    length = std::stoi(line.substr(comma + 11));
    return true;
}

TEST_F(MD5BlockLayerTest, UnreadableSectionOfAStreamedArchiveIsMadeRemoteWithItsDigestsAndReadAgain)
{
    // The storage refuses the block repairs' marks, so the stored run (or the
    // sector offset table, in block 0) cannot be read and the section repair
    // takes over: it marks the section and the file's whole digest table.
    for (uint32 block : {0u, 1u})
    {
        SCOPED_TRACE("block " + std::to_string(block));
        ClearRepairLog();
        QuorvaneTest::StreamedContainer::s_marks.clear();
        const Place place = Damage("packed.bin", block);
        QuorvaneTest::StreamedContainer::s_local = m_path;
        QuorvaneTest::StreamedContainer::s_good = m_good;
        // Three refusals use up the three tries of the block repair, which gives the first six log
        // lines. The fourth mark, made by the section repair, is the first to be accepted.
        QuorvaneTest::StreamedContainer::s_refusals = 3;

        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
        bool ok = false;
        EXPECT_EQ(KavraWriteTest::ReadAll(archive, "packed.bin", &ok), Files()[2].data);
        EXPECT_TRUE(ok);
        SFileCloseArchive(archive);

        const std::vector<std::string> log = RepairLog();
        ASSERT_EQ(log.size(), 9u) << Joined(log);
        const int64 count = std::min<int64>(k_chunk, place.stored - block * k_chunk);
        for (size_t i = 0; i < 6; i += 2)
        {
            EXPECT_EQ(log[i], "Detected corruption for MD5 block #" + std::to_string(block) +
                                  ", amount = " + std::to_string(count));
            EXPECT_EQ(log[i + 1],
                      "Failed to mark data (offset = " + std::to_string(place.start + block * k_chunk) +
                          ", length = " + std::to_string(count) + ") remote ");
        }
        int64 offset = -1;
        int length = 0;
        ASSERT_TRUE(SectionOf(log[6], "Detected corruption of packed.bin in section: ", offset, length))
            << log[6];
        // Offsets count from the file's first stored byte; the section holds the damaged byte.
        const int64 damaged = block * k_chunk + 7;
        EXPECT_LE(offset, damaged);
        EXPECT_GT(offset + length, damaged);
        EXPECT_LE(offset + length, place.stored);
        if (block == 0)
        {
            EXPECT_EQ(offset, 0) << "the sector offset table";
        }
        const std::string section =
            "offset = " + std::to_string(offset) + ", length = " + std::to_string(length);
        EXPECT_EQ(log[7], "Successfully made remote the section: " + section);
        EXPECT_EQ(log[8], "Successfully re-read the bad section: " + section);
        const auto& marks = QuorvaneTest::StreamedContainer::s_marks;
        // Refused marks are recorded as well: entries 0 to 2 are the block repair's, 3 is the
        // section and 4 the digest table.
        ASSERT_EQ(marks.size(), 5u);
        EXPECT_EQ(marks[3], std::make_pair(place.start + offset, int64{length}));
        // The whole table is marked, not just one digest: two blocks give 2 * 16 = 32 bytes
        // directly behind the stored data.
        const int64 digests = (place.stored + k_chunk - 1) / k_chunk * 16;
        EXPECT_EQ(marks[4], std::make_pair(place.start + place.stored, digests));
        EXPECT_EQ(QuorvaneTest::ReadFileBytes(m_path), m_good);
    }
}

TEST_F(MD5BlockLayerTest, UnreadableSectionOfALocalArchiveFailsTheReadAndStaysInItsArchive)
{
    // Opened for writing, so that nothing but the repair itself keeps the
    // file from being deleted.
    Damage("packed.bin", 1);
    const Bytes damaged = QuorvaneTest::ReadFileBytes(m_path);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive));
    // Starts as true so that the check below passes only if ReadAll itself reports the failure.
    bool ok = true;
    KavraWriteTest::ReadAll(archive, "packed.bin", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(SFileFileExists(archive, "packed.bin", 0, nullptr), k_lookupInArchive);
    EXPECT_TRUE(SFileCloseArchive(archive));

    // The library may try the read more than once: each try ends alike, and
    // none deletes anything.
    const std::vector<std::string> log = RepairLog();
    ASSERT_GE(log.size(), 9u) << Joined(log);
    // One try writes nine lines: three block refusals of two lines each, then the section found,
    // the failed attempt to make it remote and the failed re-open. No other open archive holds a
    // copy here, so the re-open has nothing to turn to.
    ASSERT_EQ(log.size() % 9, 0u) << Joined(log);
    for (size_t i = 0; i < log.size(); i += 9)
    {
        EXPECT_EQ(log[i + 6].rfind("Detected corruption of packed.bin in section: offset = ", 0), 0u)
            << log[i + 6];
        EXPECT_EQ(log[i + 7].rfind("Failed to make remote the section: offset = ", 0), 0u) << log[i + 7];
        EXPECT_EQ(log[i + 8], "Failed to re-open packed.bin");
    }
    // Compared after the writable archive was closed, so changes saved on closing would show up as
    // well.
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(m_path), damaged);
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    EXPECT_EQ(SFileFileExists(archive, "packed.bin", 0, nullptr), k_lookupInArchive);
    bool read = false;
    EXPECT_EQ(KavraWriteTest::ReadAll(archive, "short.bin", &read), Files()[1].data);
    SFileCloseArchive(archive);
}

TEST_F(MD5BlockLayerTest, UnreadableSectionOfALocalArchiveIsTakenFromACopyInAnotherArchive)
{
    const std::string copy = m_dir.File("copy.kva");
    // The copy is written from the good bytes and lies under another path, so the damage done next
    // to m_path does not touch it.
    std::ofstream(copy, std::ios::binary)
        .write(reinterpret_cast<const char*>(m_good.data()), static_cast<std::streamsize>(m_good.size()));
    Damage("packed.bin", 1);
    HSARCHIVE good = nullptr;
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(copy.c_str(), 0, 0, &good));
    // Write permission is needed because this repair ends by deleting the damaged file from its
    // archive. The copy is already open at this point, as the read below has to find it.
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 1, SFILE_ARCHIVE_WRITE_PERMISSION, &archive));
    bool ok = false;
    EXPECT_EQ(KavraWriteTest::ReadAll(archive, "packed.bin", &ok), Files()[2].data);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(SFileCloseArchive(archive));
    SFileCloseArchive(good);

    const std::vector<std::string> log = RepairLog();
    ASSERT_EQ(log.size(), 10u) << Joined(log);
    int64 offset = -1;
    int length = 0;
    ASSERT_TRUE(SectionOf(log[7], "Failed to make remote the section: ", offset, length)) << log[7];
    EXPECT_EQ(log[8], "Successfully deleted packed.bin");
    EXPECT_EQ(log[9], "Successfully re-read packed.bin offset=" + std::to_string(offset) +
                          ", amount=" + std::to_string(length));
    // Only once the good bytes were in hand did the damaged copy go.
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    EXPECT_EQ(SFileFileExists(archive, "packed.bin", 0, nullptr), k_lookupNotFound);
    bool read = false;
    EXPECT_EQ(KavraWriteTest::ReadAll(archive, "plain.bin", &read), Files()[0].data);
    SFileCloseArchive(archive);
}

TEST_F(MD5BlockLayerTest, ArchivesWithoutBlockDigestsStoreFilesBackToBack)
{
    const std::string path = m_dir.File("plain.kva");
    ASSERT_TRUE(Make(path, 0, Files()));
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    const Place first = PlaceOf(archive, "plain.bin");
    const Place second = PlaceOf(archive, "short.bin");
    // With digests, the four blocks of plain.bin would put 4 * 16 = 64 bytes between the two
    // files. Equality holds only without them, and only because short.bin is added directly after
    // plain.bin.
    EXPECT_EQ(second.start, first.start + first.stored);
    for (const Stored& file : Files())
    {
        bool ok = false;
        EXPECT_EQ(KavraWriteTest::ReadAll(archive, file.name, &ok), file.data) << file.name;
    }
    SFileCloseArchive(archive);
}
} // namespace
