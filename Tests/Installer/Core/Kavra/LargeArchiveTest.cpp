// Large archives of the installer's build: the 68- and 208-byte headers, the
// stored bit-packed tables, the table digests, the user-data placement, the
// container size after a write, and what a failed write leaves behind.
#include "Installer/Core/Kavra/StreamedContainer.h"
#include "Packages/Kavra/KvaConstantsPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/WriteTestSupport.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Crypto.h"
#include "Support/FaultLayer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using KavraWriteTest::Bytes;

// What goes into an archive, kept so that the same bytes can be compared after reading them back.
struct Made
{
    std::string name;
    Bytes data;
    uint32 flags;
};

// Covers compressed and plain storage. The contents depend only on the arguments of Mixed, so a
// later call with the same arguments gives the expected bytes again.
std::vector<Made> SampleFiles()
{
    return {{"text\\readme.txt", KavraWriteTest::Mixed(3000, 1), KVA_COMPRESSED_SCOMP},
            {"data\\plain.bin", KavraWriteTest::Mixed(40000, 2), 0},
            {"data\\big.bin", KavraWriteTest::Mixed(70000, 3), KVA_COMPRESSED_SCOMP}};
}

// A chunk size other than 0 also brings the 208-byte header when large is false, as the cases of
// the round-trip test expect.
ArchiveOptions Options(bool large, int32 chunk, bool compressTables)
{
    ArchiveOptions options;
    options.largeHeader = large;
    options.rawChunkSize = chunk;
    options.compressTables = compressTables;
    return options;
}

bool MakeArchive(const std::string& path, const ArchiveOptions& options, const std::vector<Made>& files)
{
    HSARCHIVE archive = nullptr;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &options))
        return false;
    bool ok = true;
    // The call stands before the && so that the remaining files are still added after one has
    // failed.
    for (const Made& file : files)
        ok = KavraWriteTest::AddFile(archive, file.name, file.data, file.flags) && ok;
    // Closing comes first for the same reason: the archive is closed even when a file could not be
    // added, and both results count.
    return SFileCloseArchive(archive) && ok;
}

/// Opens the archive read-only and compares every file; "" when all match.
std::string CheckFiles(const std::string& path, uint32 openFlags, const std::vector<Made>& files)
{
    HSARCHIVE archive = nullptr;
    // Tests compare with this exact text to tell an archive that is refused from one that opens
    // but has lost its files.
    if (!SFileOpenArchive(path.c_str(), 0, openFlags, &archive))
        return "does not open";
    std::string problem;
    for (const Made& file : files)
    {
        bool ok = false;
        const Bytes got = KavraWriteTest::ReadAll(archive, file.name, &ok);
        // The loop goes on after a mismatch, so the answer names every file that differs and not
        // just the first.
        if (!ok || got != file.data)
            problem += file.name + " differs; ";
    }
    SFileCloseArchive(archive);
    return problem;
}

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    // Truncating matters where a test writes a shorter file over a longer one: an old tail would
    // change the container size.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The whole struct is copied whatever headerSize says, so bytes must reach at least at +
// sizeof(KvaHeader). With a 44-byte header the later fields hold whatever follows it in the file.
KvaHeader HeaderAt(const Bytes& bytes, size_t at = 0)
{
    KvaHeader header{};
    std::memcpy(&header, bytes.data() + at, sizeof header);
    return header;
}

// The extension starts right behind the KvaHeader. Its fields mean something only when headerSize
// is 208.
KvaHeaderExtension ExtensionAt(const Bytes& bytes, size_t at = 0)
{
    KvaHeaderExtension extension{};
    std::memcpy(&extension, bytes.data() + at + sizeof(KvaHeader), sizeof extension);
    return extension;
}

/// The hex MD5 that md5sum prints for the first length bytes of a file.
std::string Md5sumOfHead(const std::string& path, int length)
{
    // The digest comes from the system's tool, so the library's MD5 is checked against another
    // implementation. The path stands in single quotes and must not contain one itself.
    std::string output;
    if (!QuorvaneTest::RunShell("head -c " + std::to_string(length) + " '" + path + "' | md5sum", &output))
        return "";
    // The 32 hex digits come first on the line and the rest is cut off. The empty text returned on
    // failure can equal no digest.
    return output.substr(0, 32);
}

// Reads exactly 16 bytes. Each gives two lowercase digits with a leading zero, as md5sum prints
// them: 0x0A becomes 0a.
std::string Hex(const uint8* bytes)
{
    std::string text;
    for (int i = 0; i < 16; ++i)
    {
        // Two digits and the terminating zero.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

class LargeArchiveTest : public ::testing::Test
{
protected:
    std::string Path(const std::string& name) const { return m_dir.File(name); }

    QuorvaneTest::TempDir m_dir;
    // Lives as long as the test. Tests steer it through its static members: s_local names the file
    // that counts as streamed, s_good holds the bytes a download brings, and s_marks collects the
    // ranges marked remote as offset and length.
    QuorvaneTest::StreamedContainer m_streamed;
};

TEST_F(LargeArchiveTest, ArchivesRoundTripInEveryHeaderAndTableForm)
{
    struct Case
    {
        bool large;
        int32 chunk;
        bool compressTables;
        uint32 headerSize;
    };
    // The header has 208 bytes as soon as large is set or the chunk size is not 0, and 44
    // otherwise. Compressing the tables does not change its size.
    const Case cases[] = {{false, 0, false, 44}, {false, 0, true, 44},       {true, 0, false, 208},
                          {true, 0, true, 208},  {false, 16384, false, 208}, {true, 16384, true, 208}};
    const std::vector<Made> files = SampleFiles();
    for (const Case& c : cases)
    {
        const std::string label = std::string(c.large ? "large" : "small") + " C=" + std::to_string(c.chunk) +
                                  (c.compressTables ? " compressed" : " plain");
        // The index in the file name comes from the address of c, which works because c is a
        // reference into the array and not a copy.
        const std::string path = Path("round" + std::to_string(&c - cases) + ".kva");
        ASSERT_TRUE(MakeArchive(path, Options(c.large, c.chunk, c.compressTables), files)) << label;
        const Bytes bytes = QuorvaneTest::ReadFileBytes(path);
        const KvaHeader header = HeaderAt(bytes);
        EXPECT_EQ(header.headerSize, c.headerSize) << label;
        EXPECT_EQ(header.version, c.headerSize == 208 ? 3 : 1) << label;
        if (c.headerSize == 208)
        {
            const KvaHeaderExtension extension = ExtensionAt(bytes);
            // The digest covers the first 192 bytes, which is 208 less the 16 bytes of the digest
            // itself.
            EXPECT_EQ(Md5sumOfHead(path, 192), Hex(extension.headerMD5)) << label;
            EXPECT_EQ(extension.rawChunkSize, static_cast<uint32>(c.chunk)) << label;
            // The options ask for no minimum container size, so the file ends where the archive
            // ends.
            EXPECT_EQ(extension.archiveSize64, bytes.size()) << label;
            // The bit-packed tables are stored with every 208-byte header, whether or not the
            // tables are compressed.
            EXPECT_NE(extension.newHashTableOffset, 0u) << label;
            EXPECT_NE(extension.newBlockTableOffset, 0u) << label;
            Util::Digest<16> blockDigest;
            // Hashes the table as it lies in the file, over its stored size, so the same check
            // fits plain and compressed tables without unpacking them.
            Util::MD5::Hash(blockDigest, bytes.data() + BlockTableOffset(header),
                            static_cast<uint32>(extension.blockTableSize));
            EXPECT_EQ(Hex(blockDigest.Data()), Hex(extension.blockTableMD5)) << label;
        }
        // Plain tables, and bit-packed ones (stored ones where the header has them).
        EXPECT_EQ(CheckFiles(path, 0, files), "") << label;
        EXPECT_EQ(CheckFiles(path, SFILE_ARCHIVE_BITPACKED, files), "") << label;
        // A second write of changes keeps the form and the files.
        HSARCHIVE archive = KavraWriteTest::OpenForWriting(path);
        ASSERT_NE(archive, nullptr) << label;
        ASSERT_TRUE(KavraWriteTest::AddFile(archive, "later.bin", KavraWriteTest::Mixed(5000, 9), 0))
            << label;
        ASSERT_TRUE(SFileCloseArchive(archive)) << label;
        std::vector<Made> more = files;
        more.push_back({"later.bin", KavraWriteTest::Mixed(5000, 9), 0});
        // Adding a file must not turn a 44-byte header into the large form or the other way round.
        EXPECT_EQ(HeaderAt(QuorvaneTest::ReadFileBytes(path)).headerSize, c.headerSize) << label;
        EXPECT_EQ(CheckFiles(path, SFILE_ARCHIVE_BITPACKED, more), "") << label;
    }
}

TEST_F(LargeArchiveTest, StoredBitPackedTablesServeWhenThePlainHashTableIsDamaged)
{
    const std::vector<Made> files = SampleFiles();
    const std::string path = Path("packed.kva");
    // The chunk size has to be 0 here. With 16384 the damaged table would fail its digest and the
    // test would no longer compare the two kinds of lookup.
    ASSERT_TRUE(MakeArchive(path, Options(true, 0, false), files));
    Bytes bytes = QuorvaneTest::ReadFileBytes(path);
    // Gives the table's place and its entry count. An entry has 16 bytes, so 16 times the count
    // covers the whole table and nothing behind it.
    const KvaHeader header = HeaderAt(bytes);
    // Without per-block MD5s no digest is checked: the plain hash table reads
    // as garbage and finds nothing, the stored bit-packed tables still do.
    for (uint64 i = 0; i < 16ull * header.hashTableCount; ++i)
        bytes[HashTableOffset(header) + i] ^= 0x5A;
    WriteBytes(path, bytes);
    EXPECT_NE(CheckFiles(path, 0, files), "");
    EXPECT_EQ(CheckFiles(path, SFILE_ARCHIVE_BITPACKED, files), "");
}

TEST_F(LargeArchiveTest, HeaderVersionAndSizeMustGoTogether)
{
    const std::vector<Made> files = SampleFiles();
    const std::string small = Path("small.kva");
    const std::string large = Path("large.kva");
    ASSERT_TRUE(MakeArchive(small, Options(false, 0, false), files));
    ASSERT_TRUE(MakeArchive(large, Options(true, 0, false), files));
    // Each case patches version and size into a copy of the source archive and states whether the
    // result must open with all its files.
    struct Case
    {
        const std::string* source;
        uint16 version;
        uint32 size;
        bool opens;
    };
    // Version 2 with 68 bytes reads as version 1 (the bytes after 44 are the
    // first file's); the 208-byte form needs version 3 or later and all its bytes.
    const Case cases[] = {{&small, 2, 68, true},   {&small, 2, 44, true},  {&small, 2, 50, false},
                          {&small, 0, 44, false},  {&small, 1, 68, false}, {&large, 3, 207, false},
                          {&large, 4, 208, false}, {&large, 3, 208, true}};
    for (const Case& c : cases)
    {
        // Read again for every case, so that no patch carries over into the next one.
        Bytes bytes = QuorvaneTest::ReadFileBytes(*c.source);
        KvaHeader header = HeaderAt(bytes);
        header.version = c.version;
        header.headerSize = c.size;
        // The header digest is not computed anew, so of the patched large headers only the pair
        // 3/208, which changes nothing, still matches it.
        std::memcpy(bytes.data(), &header, sizeof header);
        const std::string path =
            Path("v" + std::to_string(c.version) + "s" + std::to_string(c.size) + ".kva");
        WriteBytes(path, bytes);
        // Version 4 and size 207 change digested bytes: such a header is damaged.
        EXPECT_EQ(CheckFiles(path, SFILE_ARCHIVE_HEADER_AT_START, files) == "", c.opens)
            << c.version << "/" << c.size;
    }
}

TEST_F(LargeArchiveTest, DamagedHeaderIsRereadFromAStreamedContainer)
{
    const std::vector<Made> files = SampleFiles();
    const std::string path = Path("header.kva");
    ASSERT_TRUE(MakeArchive(path, Options(true, 16384, false), files));
    const Bytes good = QuorvaneTest::ReadFileBytes(path);
    Bytes bad = good;
    // Offset 0xC3 is 195, past the 192 digested bytes and so inside the stored digest. One flipped
    // bit there is enough to make the comparison fail.
    bad[0xC3] ^= 0x01;

    // Not streamed: the header is refused and the archive does not open.
    WriteBytes(path, bad);
    EXPECT_EQ(CheckFiles(path, SFILE_ARCHIVE_HEADER_AT_START, files), "does not open");
    // Even the refused open tried to mark a range, which is why the list is cleared before each
    // later step.
    ASSERT_FALSE(QuorvaneTest::StreamedContainer::s_marks.empty());

    // Streamed, and the bytes come back the same: three failed re-reads.
    QuorvaneTest::StreamedContainer::s_marks.clear();
    // s_good is not set yet, so nothing can repair the bytes and each re-read finds the same
    // damage.
    QuorvaneTest::StreamedContainer::s_local = path;
    EXPECT_EQ(CheckFiles(path, SFILE_ARCHIVE_HEADER_AT_START, files), "does not open");

    // Streamed, and the download brings the good header.
    QuorvaneTest::StreamedContainer::s_marks.clear();
    // From here on a marked range can be filled with good bytes.
    QuorvaneTest::StreamedContainer::s_good = good;
    EXPECT_EQ(CheckFiles(path, SFILE_ARCHIVE_HEADER_AT_START, files), "");
    // One mark means that the first re-read already succeeded. It covers the whole header, from 0
    // for 208 bytes.
    ASSERT_EQ(QuorvaneTest::StreamedContainer::s_marks.size(), 1u);
    EXPECT_EQ(QuorvaneTest::StreamedContainer::s_marks[0].first, 0);
    EXPECT_EQ(QuorvaneTest::StreamedContainer::s_marks[0].second, 208);
    // The good bytes went into the file itself and not just into memory.
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(path), good);
}

TEST_F(LargeArchiveTest, DamagedTableIsRereadWhereTheArchiveHasBlockMD5s)
{
    const std::vector<Made> files = SampleFiles();
    const std::string path = Path("table.kva");
    // The chunk size of 16384 gives the archive the block digests that make table damage
    // detectable.
    ASSERT_TRUE(MakeArchive(path, Options(true, 16384, false), files));
    const Bytes good = QuorvaneTest::ReadFileBytes(path);
    const KvaHeader header = HeaderAt(good);
    const KvaHeaderExtension extension = ExtensionAt(good);
    Bytes bad = good;
    // Flips one bit inside the stored block table. The header is untouched, so the damage shows
    // only when the table is checked.
    bad[BlockTableOffset(header) + 5] ^= 0x40;

    // Not streamed: the table fails its digest and the archive holds nothing.
    WriteBytes(path, bad);
    EXPECT_NE(CheckFiles(path, 0, files), "");
    // Streamed: the table's range is marked remote, read again and verified.
    QuorvaneTest::StreamedContainer::s_marks.clear();
    QuorvaneTest::StreamedContainer::s_local = path;
    QuorvaneTest::StreamedContainer::s_good = good;
    EXPECT_EQ(CheckFiles(path, 0, files), "");
    ASSERT_EQ(QuorvaneTest::StreamedContainer::s_marks.size(), 1u);
    // Only the table's stored range is fetched again, not the header or the whole file.
    EXPECT_EQ(QuorvaneTest::StreamedContainer::s_marks[0].first,
              static_cast<int64>(BlockTableOffset(header)));
    EXPECT_EQ(QuorvaneTest::StreamedContainer::s_marks[0].second,
              static_cast<int64>(extension.blockTableSize));
}

// The cases show the header on a multiple of 512: at 512 behind 100 bytes of user data, at 1024
// behind 600. User data is refused with a chunk size of 0 or 256 and accepted with 512.
TEST_F(LargeArchiveTest, UserDataPlacesTheHeaderAfterItsDigests)
{
    struct Case
    {
        uint32 userData;
        int32 chunk;
        int64 headerAt; // -1: the archive cannot be made
        uint32 recorded;
    };
    const Case cases[] = {
        {100, 16384, 512, 100}, {100, 0, -1, 0}, {100, 256, -1, 0}, {600, 512, 1024, 632}, {0, 0, 0, 0}};
    for (const Case& c : cases)
    {
        const std::string label = std::to_string(c.userData) + "/" + std::to_string(c.chunk);
        const std::string path = Path("user" + std::to_string(&c - cases) + ".kva");
        const ArchiveOptions options = Options(false, c.chunk, false);
        HSARCHIVE archive = nullptr;
        const bool made = SFileCreateArchive(path.c_str(), 0, c.userData, &archive, &options);
        // A refusal is an expected result for the cases with -1. There is no archive to close
        // then, so the loop moves on.
        ASSERT_EQ(made, c.headerAt >= 0) << label;
        if (!made)
            continue;
        ASSERT_TRUE(SFileCloseArchive(archive)) << label;
        const Bytes bytes = QuorvaneTest::ReadFileBytes(path);
        ASSERT_GE(bytes.size(), static_cast<size_t>(c.headerAt) + 44) << label;
        EXPECT_EQ(HeaderAt(bytes, static_cast<size_t>(c.headerAt)).magic, k_headerMagic) << label;
        // Without user data there is no such record, and the archive header itself stands at byte
        // 0.
        if (c.userData != 0)
        {
            KvaUserDataHeader record;
            std::memcpy(&record, bytes.data(), sizeof record);
            EXPECT_EQ(record.magic, k_userDataMagic) << label;
            EXPECT_EQ(record.userDataSize, c.recorded) << label;
            // The offset in the record must lead to the very place where the header's magic was
            // found above.
            EXPECT_EQ(record.headerOffset, static_cast<uint32>(c.headerAt)) << label;
        }
    }
}

TEST_F(LargeArchiveTest, ContainerSizeFollowsTheOptionsAndTheOpenFlag)
{
    struct Case
    {
        bool set;
        uint64 minimum;
        uint32 openFlags;
        bool grows; // the container ends at the minimum instead of the archive end
        bool keeps; // the container keeps its size from before the write
    };
    // 1048576 bytes, far more than the one small file added to a newly created archive, so the
    // minimum alone decides where that container ends.
    const uint64 k_minimum = 1 << 20;
    const Case cases[] = {{true, 0, 0, false, false},
                          {true, k_minimum, 0, true, false},
                          {false, k_minimum, 0, false, true},
                          {true, k_minimum, SFILE_ARCHIVE_KEEP_CONTAINER_SIZE, false, true}};
    const std::vector<Made> files = SampleFiles();
    for (const Case& c : cases)
    {
        const std::string label = std::to_string(&c - cases);
        const std::string path = Path("size" + label + ".kva");
        ASSERT_TRUE(MakeArchive(path, Options(true, 0, false), files)) << label;
        const Bytes before = QuorvaneTest::ReadFileBytes(path);
        // Leave bytes after the archive; a write that sets the size cuts them.
        Bytes padded = before;
        // The 3000 bytes stand behind the archive's end and belong to no table or file, so cutting
        // or keeping them cannot harm the contents.
        padded.resize(before.size() + 3000, 0xEE);
        WriteBytes(path, padded);

        HSARCHIVE archive = nullptr;
        // Only the first case, with no open flag and no minimum, goes to the other branch. It
        // reopens the padded file, and the write has to cut the 3000 bytes.
        if (c.openFlags != 0 || !c.set || c.minimum != 0)
        {
            // Options apply to created archives: recreate with them.
            std::remove(path.c_str());
            ArchiveOptions options = Options(true, 0, false);
            options.setContainerSize = c.set;
            options.minimumContainerSize = c.minimum;
            if (c.openFlags == 0)
            {
                ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &options)) << label;
            }
            else
            {
                ASSERT_TRUE(MakeArchive(path, Options(true, 0, false), files)) << label;
                // Padded anew, because the archive was just rebuilt. The new size is the lower
                // bound checked after the write.
                padded = QuorvaneTest::ReadFileBytes(path);
                padded.resize(padded.size() + 3000, 0xEE);
                WriteBytes(path, padded);
                ASSERT_TRUE(
                    SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION | c.openFlags, &archive))
                    << label;
            }
        }
        else
        {
            archive = KavraWriteTest::OpenForWriting(path);
        }
        ASSERT_NE(archive, nullptr) << label;
        ASSERT_TRUE(KavraWriteTest::AddFile(archive, "added.bin", KavraWriteTest::Mixed(1000, 4), 0))
            << label;
        ASSERT_TRUE(SFileCloseArchive(archive)) << label;
        const Bytes after = QuorvaneTest::ReadFileBytes(path);
        // archiveSize64 is the length of the archive alone. The file may be longer, and the checks
        // below compare the two.
        const KvaHeaderExtension extension = ExtensionAt(after);
        if (c.grows)
            EXPECT_EQ(after.size(), k_minimum) << label;
        else if (c.keeps)
            EXPECT_GE(after.size(), extension.archiveSize64) << label;
        else
            EXPECT_EQ(after.size(), extension.archiveSize64) << label;
        if (c.keeps && c.openFlags != 0)
        {
            // The keep flag must not cut the padding. The size is a lower bound, since the archive
            // may grow past the old end.
            EXPECT_GE(after.size(), padded.size()) << label;
        }
        HSARCHIVE reopened = nullptr;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &reopened)) << label;
        bool ok = false;
        // Whatever stands behind the archive, a plain open has to find the added file.
        EXPECT_EQ(KavraWriteTest::ReadAll(reopened, "added.bin", &ok), KavraWriteTest::Mixed(1000, 4))
            << label;
        EXPECT_TRUE(ok) << label;
        SFileCloseArchive(reopened);
    }
}

TEST_F(LargeArchiveTest, FailedWriteOfChangesLeavesAnArchiveThatOpensWhole)
{
    // Every write of the close fails in turn: the old header (restored whole,
    // so its digest still holds) or the new one over complete tables.
    const std::vector<Made> files = SampleFiles();
    const std::string path = Path("fail.kva");
    ASSERT_TRUE(MakeArchive(path, Options(true, 0, true), files));
    // Every round of the loop starts from these bytes, so a half-finished write cannot influence
    // the next one.
    const Bytes original = QuorvaneTest::ReadFileBytes(path);
    const Made added{"added.bin", KavraWriteTest::Mixed(9000, 7), KVA_COMPRESSED_SCOMP};
    std::vector<Made> changed = files;
    changed.push_back(added);
    // Adds one file and closes the archive. The close runs even if the file could not be added,
    // and the result is true only if both worked.
    auto change = [&]()
    {
        HSARCHIVE archive = KavraWriteTest::OpenForWriting(path);
        if (archive == nullptr)
            return false;
        const bool ok = KavraWriteTest::AddFile(archive, added.name, added.data, added.flags);
        return SFileCloseArchive(archive) && ok;
    };
    int calls = 0;
    {
        // A first run without faults counts the writes of the whole change, those of adding the
        // file included. The count is taken while the layer still exists.
        QuorvaneTest::FaultLayer layer;
        ASSERT_TRUE(change());
        calls = layer.Calls(QuorvaneTest::FaultLayer::k_write);
    }
    // Makes sure that the loop below has several different writes to fail.
    ASSERT_GT(calls, 3);
    for (int n = 1; n <= calls; ++n)
    {
        WriteBytes(path, original);
        bool changedOk = false;
        {
            // Lives only in this block, so the checks and the next restore run without injected
            // faults.
            QuorvaneTest::FaultLayer layer;
            layer.FailNth(QuorvaneTest::FaultLayer::k_write, n);
            changedOk = change();
        }
        const bool old = CheckFiles(path, SFILE_ARCHIVE_BITPACKED, files) == "";
        const bool all = CheckFiles(path, SFILE_ARCHIVE_BITPACKED, changed) == "";
        // The files from before the change must be readable whichever write failed, and whether or
        // not the change was reported as done.
        EXPECT_TRUE(old) << "write " << n;
        if (changedOk)
        {
            // The added file is demanded only when the change reported success. After a reported
            // failure it may be there or not.
            EXPECT_TRUE(all) << "write " << n;
        }
        const Bytes now = QuorvaneTest::ReadFileBytes(path);
        // Whether the old header or the new one is in place, its first 192 bytes must fit its own
        // digest. A mix of both would not.
        EXPECT_EQ(Md5sumOfHead(path, 192), Hex(ExtensionAt(now).headerMD5)) << "write " << n;
    }
}

TEST_F(LargeArchiveTest, BlockBeyondFourGiBAddsTheExtendedTable)
{
    const std::string path = Path("sparse.kva");
    const Made far{"far.bin", KavraWriteTest::Mixed(5000, 5), 0};
    HSARCHIVE archive = nullptr;
    const ArchiveOptions options = Options(true, 0, false);
    ASSERT_TRUE(SFileCreateArchive(path.c_str(), 0, 0, &archive, &options));
    {
        // The next file goes 4.5 GiB into a sparse container.
        System_SFile::ArchivePtrLocked record(archive);
        ASSERT_TRUE(record);
        // 9 times 536870912 is 4831838208, past the 4294967296 that 32 bits can address. The ll
        // suffix is needed, because the shift would overflow an int. Moving the cursor saves
        // writing gigabytes of data.
        record->m_writeCursor = (9ll << 29);
    }
    ASSERT_TRUE(KavraWriteTest::AddFile(archive, far.name, far.data, far.flags));
    ASSERT_TRUE(SFileCloseArchive(archive));

    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Only the 208 header bytes are read, since loading the file whole would take over 4.5 GiB of
    // memory.
    uint8 bytes[208];
    ASSERT_EQ(std::fread(bytes, 1, sizeof bytes, file), sizeof bytes);
    std::fclose(file);
    KvaHeader header;
    KvaHeaderExtension extension;
    std::memcpy(&header, bytes, sizeof header);
    std::memcpy(&extension, bytes + sizeof header, sizeof extension);
    EXPECT_NE(header.extendedOffset, 0u);
    EXPECT_GT(extension.archiveSize64, 9ull << 29);
    // Two bytes for each block table entry, for the part of an offset above its low 32 bits. For
    // 4831838208 that part is 1.
    EXPECT_EQ(extension.extendedTableSize, 2ull * header.blockTableCount);
    // The file reads back only if both parts of its offset are put together. Both lookups are
    // tried, since each gets the offset from its own tables.
    EXPECT_EQ(CheckFiles(path, 0, {far}), "");
    EXPECT_EQ(CheckFiles(path, SFILE_ARCHIVE_BITPACKED, {far}), "");
}

TEST(LargeArchiveFormatTest, BitPackedTableKeysArePinned)
{
    // Drawn after the plain tables' keys: archives written before keep theirs.
    EXPECT_EQ(k_newHashTableKey, 4147329714u);
    // Round trips would not notice a changed key, because writing and reading share the constant.
    // Only a comparison with the literal value does.
    EXPECT_EQ(k_newBlockTableKey, 360529485u);
}
} // namespace
