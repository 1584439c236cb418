// The archive file format: header validation, header versions, and the
// header search through user data, filler, 512-byte steps and the open flags
// 0x08 (header at the start) and 0x20 (last valid header).
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Kavra.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;

// Checks which bytes are accepted as an archive and where the archive is then found to start and
// end. The first tests pass headers from MakeHeader straight to the validation functions, without
// any file. The HeaderSearchTest cases build whole archives, damage, pad or join them, and send
// them through the fixture's Open, which writes them to disk, opens them and returns the start or
// nothing. A successful Open also leaves the user data, the archive end and the block count in the
// fixture's members, where the test reads them before its next Open.
KvaHeader MakeHeader(uint64 hashOffset, uint32 hashCount, uint64 blockOffset, uint32 blockCount,
                     uint64 extendedOffset = 0)
{
    KvaHeader header{};
    header.magic = k_headerMagic;
    header.headerSize = k_headerSizeV1;
    header.version = 1;
    header.sectorShift = 3;
    header.hashTableOffset = static_cast<uint32>(hashOffset);
    header.hashTableOffsetHigh = static_cast<uint16>(hashOffset >> 32);
    header.blockTableOffset = static_cast<uint32>(blockOffset);
    header.blockTableOffsetHigh = static_cast<uint16>(blockOffset >> 32);
    header.hashTableCount = hashCount;
    header.blockTableCount = blockCount;
    header.extendedOffset = extendedOffset;
    return header;
}

TEST(FormatTest, HeaderValidationGivesTheArchiveSizeOrRefuses)
{
    // Hash table of 16 entries at 44 (ends at 300), block table of 2 entries.
    struct Case
    {
        const char* what;
        KvaHeader header;
        // Bytes available from the start of the archive; a table that starts beyond them makes the
        // header invalid.
        int64 room;
        // The size of the archive, or -1 for a header that is refused.
        int64 expected;
    };
    // A sector is 512 bytes shifted left by this value: 15 gives 16 MiB, the largest size accepted
    // here, and 3 gives 4096 bytes.
    KvaHeader shift15 = MakeHeader(44, 16, 300, 2);
    shift15.sectorShift = 15;
    KvaHeader shift16 = MakeHeader(44, 16, 300, 2);
    shift16.sectorShift = 16;
    KvaHeader shift35 = MakeHeader(44, 16, 300, 2);
    shift35.sectorShift = 35; // 35 % 32 = 3
    // Both tables use 16 bytes per entry: 44 + 16 * 16 = 300 and 300 + 2 * 16 = 332. The size
    // follows the end of the block table even when that lies inside the hash table, as in 60 + 32
    // = 92. A block table running past the room is cut to it, 332 to 320. The extended table has 2
    // bytes per block, 332 + 4 = 336, and is not cut: a room of 335 refuses the header.
    const Case cases[] = {
        {"block table right after the hash table", MakeHeader(44, 16, 300, 2), 332, 332},
        {"block table inside the hash table", MakeHeader(44, 16, 60, 2), 332, 92},
        {"gap between the tables", MakeHeader(44, 16, 316, 2), 400, -1},
        {"block table before the hash table", MakeHeader(44, 16, 40, 2), 332, -1},
        {"no hash table offset", MakeHeader(0, 16, 256, 2), 332, -1},
        {"hash table beyond the room", MakeHeader(400, 16, 656, 2), 332, -1},
        {"block table beyond the room", MakeHeader(44, 16, 300, 2), 299, -1},
        {"tables end beyond the room: the archive ends with the room", MakeHeader(44, 16, 300, 2), 320, 320},
        {"extended table right after the block table", MakeHeader(44, 16, 300, 2, 332), 336, 336},
        {"extended table before the block table", MakeHeader(44, 16, 300, 2, 296), 400, -1},
        {"extended table after a gap", MakeHeader(44, 16, 300, 2, 340), 400, -1},
        {"extended table ends beyond the room", MakeHeader(44, 16, 300, 2, 332), 335, -1},
        {"48-bit offsets", MakeHeader(0x100000000ull, 16, 0x100000100ull, 2), 0x100000200ll, 0x100000120ll},
        // 16 x and 2 x this count are 0 in 32-bit arithmetic.
        {"block count whose table sizes wrap 32 bits", MakeHeader(44, 16, 300, 0x80000000u), 1000, -1},
        {"no room at all", MakeHeader(44, 16, 300, 2), 0, -1},
        {"sectors of 16 MiB", shift15, 332, 332},
        {"sectors of 32 MiB", shift16, 332, -1},
        {"shift taken modulo 32", shift35, 332, 332},
    };
    for (const Case& c : cases)
        EXPECT_EQ(System_SFile::ValidateArchiveHeader(c.header, c.room), c.expected) << c.what;
}

TEST(FormatTest, HeaderSizeMustMatchTheVersion)
{
    struct Case
    {
        uint16 version;
        uint32 size;
        bool valid;
    };
    // Versions 0 and 1 need exactly 32 and 44 bytes. For version 2 both 44 and 48 pass while 40
    // does not, and the unknown version 7 passes with 4096, so larger headers of later versions
    // are not turned away.
    const Case cases[] = {{0, 32, true}, {0, 44, false}, {1, 44, true},  {1, 32, false},
                          {2, 48, true}, {2, 44, true},  {2, 40, false}, {7, 4096, true}};
    for (const Case& c : cases)
    {
        KvaHeader header = MakeHeader(44, 16, 300, 2);
        header.version = c.version;
        header.headerSize = c.size;
        EXPECT_EQ(System_SFile::IsHeaderVersionValid(header), c.valid) << c.version << "/" << c.size;
    }
}

class HeaderSearchTest : public ::testing::Test
{
protected:
    // The seed changes both the name and the content, so two archives built with different seeds
    // can be told apart.
    ArchiveSpec SmallSpec(uint32 seed = 1)
    {
        ArchiveSpec spec;
        spec.files.push_back(MakeFile("file" + std::to_string(seed) + ".txt", PatternBytes(300, seed)));
        return spec;
    }

    /// Opens the bytes as an archive; the archive start on success.
    std::optional<int64> Open(const Bytes& bytes, uint32 flags)
    {
        const std::string path = m_dir.Write("search.kva", bytes);
        // Emptied first, so the record checked after a failure cannot be left over from an earlier
        // Open in the same test.
        Quorvane::File::SetLastErrorStack(nullptr);
        HSARCHIVE archive = nullptr;
        if (!SFileOpenArchive(path.c_str(), 0, flags, &archive))
        {
            // A refusal must leave the handle null, set the error code and put a record with the
            // path on top of the error stack. The members keep the values of the last successful
            // Open.
            EXPECT_EQ(archive, nullptr);
            EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE);
            const Quorvane::Debug::ErrorStackRecord* top = Quorvane::File::GetLastErrorStack();
            EXPECT_TRUE(top != nullptr && top->m_category == k_errorCategory &&
                        ("OpenArchive - SFILE_ERROR_NOT_ARCHIVE - " + path) == top->m_text);
            return std::nullopt;
        }
        int64 start = -1;
        EXPECT_TRUE(SFileGetArchiveStartingLocation(archive, &start));
        {
            // The inner block ends the life of this pointer before the archive is closed. The
            // tables are initialized before the block count is read.
            System_SFile::ArchivePtr record(archive);
            m_userDataOffset = record->m_userDataOffset;
            m_userDataSize = record->m_userDataSize;
            m_archiveEnd = record->m_archiveEnd;
            record->InitializeTables();
            m_blocks = record->GetBlockCount();
        }
        EXPECT_TRUE(SFileCloseArchive(archive));
        return start;
    }

    TempDir m_dir;
    int64 m_userDataOffset = 0;
    uint32 m_userDataSize = 0;
    int64 m_archiveEnd = 0;
    uint32 m_blocks = 0;
};

TEST_F(HeaderSearchTest, FillerIsSteppedOverUnlessTheHeaderMustBeAtTheStart)
{
    ArchiveSpec spec = SmallSpec();
    // Two steps of 512, so the search reaches the header exactly on its third try.
    spec.prefixBytes = 1024;
    const Built built = Build(spec);
    EXPECT_EQ(Open(built.bytes, 0), 1024);
    EXPECT_EQ(m_blocks, 2u) << "the tables are found relative to the archive start";
    EXPECT_EQ(Open(built.bytes, SFILE_ARCHIVE_HEADER_AT_START), std::nullopt);

    // A header that fails validation is stepped over like filler.
    Bytes damaged = built.bytes;
    // A hash table offset of 0 is refused by the validation, so this header has the right magic
    // but must not stop the search at 512.
    KvaHeader bad = MakeHeader(0, 16, 0, 0);
    std::memcpy(&damaged[512], &bad, sizeof bad);
    EXPECT_EQ(Open(damaged, 0), 1024);
}

TEST_F(HeaderSearchTest, UserDataRecordLeadsToTheHeader)
{
    for (uint32 size : {100u, 500u, 1000u})
    {
        ArchiveSpec spec = SmallSpec();
        spec.withUserData = true;
        spec.userData = PatternBytes(size, 7);
        const Built built = Build(spec);
        // The header follows the 12-byte record and the user data, rounded up to 512; 523 is 12 +
        // 511. Sizes of 100 and 500 give 512, the latter because 12 + 500 fits exactly, and 1000
        // gives 1024.
        const int64 expectedStart = (size + 523) & ~511;
        EXPECT_EQ(Open(built.bytes, 0), expectedStart) << size;
        EXPECT_EQ(m_userDataOffset, 12);
        EXPECT_EQ(m_userDataSize, size);
        // The record at the start counts as the start for flag 0x08.
        EXPECT_EQ(Open(built.bytes, SFILE_ARCHIVE_HEADER_AT_START), expectedStart) << size;
    }
}

TEST_F(HeaderSearchTest, UserDataCanBeOpenedAndRead)
{
    ArchiveSpec spec = SmallSpec();
    spec.withUserData = true;
    spec.userData = PatternBytes(700, 3);
    const std::string path = m_dir.Write("user.kva", Build(spec).bytes);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenArchiveUserData(archive, &file));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(System_Kavra::GetFileSize(*file), 700);
    Bytes read(700);
    uint32 got = 0;
    EXPECT_TRUE(System_Kavra::ReadFile(*file, read.data(), 0, 700, &got));
    EXPECT_EQ(got, 700u);
    EXPECT_EQ(read, spec.userData);
    // The caller owns this record; it is deleted while the archive is still open.
    delete file;
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(HeaderSearchTest, DamagedUserDataRecordIsNotFollowed)
{
    ArchiveSpec spec = SmallSpec();
    spec.withUserData = true;
    spec.userData = PatternBytes(100, 7);
    // An offset of 0 would lead back to the record itself, and 100 and 513 are no multiples of
    // 512. The 100 bytes of user data place the real header at 512, where the stepwise search
    // finds it, but then no user data is remembered. With the header required at the start there
    // is no such second chance.
    for (uint32 offset : {0u, 100u, 513u})
    {
        Built built = Build(spec);
        KvaUserDataHeader record;
        std::memcpy(&record, built.bytes.data(), sizeof record);
        record.headerOffset = offset;
        std::memcpy(built.bytes.data(), &record, sizeof record);
        // The search steps on in units of 512 and still finds the header.
        EXPECT_EQ(Open(built.bytes, 0), 512) << offset;
        EXPECT_EQ(m_userDataSize, 0u) << offset;
        EXPECT_EQ(Open(built.bytes, SFILE_ARCHIVE_HEADER_AT_START), std::nullopt) << offset;
    }
}

TEST_F(HeaderSearchTest, LastValidHeaderIsChosenWithFlag0x20)
{
    const Built first = Build(SmallSpec(1));
    const Built second = Build(SmallSpec(2));
    // Makes sure that the resize below pads the first archive and does not cut it. The second one
    // then starts at 4096, a multiple of 512, where the search looks.
    ASSERT_LT(first.bytes.size(), 4096u);
    Bytes both = first.bytes;
    both.resize(4096, 0);
    both.insert(both.end(), second.bytes.begin(), second.bytes.end());
    EXPECT_EQ(Open(both, 0), 0);
    EXPECT_EQ(Open(both, SFILE_ARCHIVE_LAST_HEADER), 4096);
    // A single header is also the last one.
    EXPECT_EQ(Open(first.bytes, SFILE_ARCHIVE_LAST_HEADER), 0);
    // With 0x08 as well, only the start counts.
    EXPECT_EQ(Open(both, SFILE_ARCHIVE_LAST_HEADER | SFILE_ARCHIVE_HEADER_AT_START), 0);
}

TEST_F(HeaderSearchTest, HeaderVersionsOpenAsTheirSizeAllows)
{
    struct Case
    {
        uint16 version;
        uint32 writtenSize;
        uint32 claimedSize;
        bool opens;
    };
    const Case cases[] = {
        {0, 32, 32, true}, {0, 32, 44, false}, {1, 44, 44, true}, {1, 44, 32, false}, {2, 48, 48, true},
    };
    for (const Case& c : cases)
    {
        ArchiveSpec spec = SmallSpec();
        spec.version = c.version;
        spec.headerSize = c.writtenSize;
        Built built = Build(spec);
        // Changes only the size written in the header; the layout keeps the size it was built
        // with. The flag passed to Open keeps the search from going on to a later position.
        built.Header().headerSize = c.claimedSize;
        const std::optional<int64> start = Open(built.bytes, SFILE_ARCHIVE_HEADER_AT_START);
        EXPECT_EQ(start.has_value(), c.opens) << c.version << "/" << c.claimedSize;
        if (start)
        {
            EXPECT_EQ(m_blocks, 2u) << c.version;
        }
    }
}

TEST_F(HeaderSearchTest, TooSmallOrEmptyFilesAreNoArchives)
{
    const Built built = Build(SmallSpec());
    EXPECT_EQ(Open(Bytes(), 0), std::nullopt);
    // 43 bytes are one less than a version 1 header takes. The 9000 pattern bytes below are long
    // enough for many steps but hold no header.
    EXPECT_EQ(Open(Bytes(built.bytes.begin(), built.bytes.begin() + 43), 0), std::nullopt);
    EXPECT_EQ(Open(PatternBytes(9000, 5), 0), std::nullopt);
}

TEST_F(HeaderSearchTest, ArchiveEndsAtTheFileEndWhenTheTablesRunOver)
{
    Built built = Build(SmallSpec());
    ASSERT_GT(built.bytes.size(), 8u);
    // The last 8 bytes are half a table entry. The archive still opens, and its end moves back to
    // the end of the file, which equals the file size because the archive starts at 0.
    built.bytes.erase(built.bytes.end() - 8, built.bytes.end());
    const size_t cut = built.bytes.size();
    EXPECT_EQ(Open(built.bytes, 0), 0);
    EXPECT_EQ(m_archiveEnd, static_cast<int64>(cut));
}
} // namespace
