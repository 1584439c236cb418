// Reading files: the cursor and short reads, positioning, whole-file loads
// (and their size limits), the failure text, and the accessors.
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;
using Quorvane::Util::Digest;

// Each test gets a fresh archive with three files in a fixed order: plain.bin is index 0,
// Data\packed.bin is 1 and Data\single.bin is 2. Tests use these numbers directly in
// m_built.blockIndex, dataPosition and storedSize, so a new file belongs at the end of the list.
class ReadFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The same 10000 bytes go into packed.bin and single.bin, so one expected buffer serves
        // both layouts: split into sectors, and held as a single one.
        m_compressed = PatternBytes(10000, 4);
        ArchiveSpec spec;
        FileSpec plain = MakeFile("plain.bin", PatternBytes(1000, 1));
        plain.crc = 0x12345678;
        plain.time = 987654321;
        // The digest covers the uncompressed bytes. The accessor tests compute it again from
        // m_plain and compare it with what the archive returns.
        Quorvane::Util::MD5::Hash(plain.md5, plain.data.data(), static_cast<unsigned int>(plain.data.size()));
        spec.files = {
            plain, MakeFile("Data\\packed.bin", m_compressed, KVA_COMPRESSED_SCOMP | k_blockEncrypted),
            MakeFile("Data\\single.bin", m_compressed, KVA_COMPRESSED_SCOMP | KVA_FILE_SINGLESECTOR)};
        // All three attribute kinds are switched on here because the CRC, time and MD5 set on
        // plain.bin are read back through the archive by the accessor tests.
        spec.attributes = KVA_ATTRIB_CRC | KVA_ATTRIB_FILETIME | KVA_ATTRIB_MD5;
        m_plain = plain.data;
        m_built = Build(spec);
        Open();
    }

    void TearDown() override
    {
        if (m_archive != nullptr)
            SFileCloseArchive(m_archive);
    }

    // Writes the current m_built.bytes to read.kva and opens the result, so a test can close the
    // archive, edit the bytes and call this again. A failed ASSERT leaves only this function; the
    // calling test runs on.
    void Open()
    {
        const std::string path = m_dir.Write("read.kva", m_built.bytes);
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, 0, &m_archive));
    }

    // Reports a failed open but does not stop the test, because a function that returns a value
    // cannot use ASSERT. Callers therefore check the pointer for null before they use it.
    HSFILERecord* OpenFile(const char* name, uint32 flags = 0)
    {
        HSFILERecord* file = nullptr;
        EXPECT_NE(SFileOpenFileEx(m_archive, name, flags, &file), k_openFailed) << name;
        return file;
    }

    TempDir m_dir;
    Built m_built;
    Bytes m_plain;
    Bytes m_compressed;
    // Null means there is nothing to close. Tests that close the archive early set it back to
    // null, so that TearDown does not close the same handle again if the reopening fails.
    HSARCHIVE m_archive = nullptr;
};

TEST_F(ReadFileTest, ReadsAdvanceTheCursorAndAShortReadSetsTheEofError)
{
    // The three files take different read paths: stored as is, compressed and encrypted in
    // sectors, and compressed as one sector. The cursor has to behave the same way for all of
    // them.
    for (const char* name : {"plain.bin", "Data\\packed.bin", "Data\\single.bin"})
    {
        SCOPED_TRACE(name);
        HSFILERecord* file = OpenFile(name);
        ASSERT_NE(file, nullptr);
        const Bytes& data = std::string(name) == "plain.bin" ? m_plain : m_compressed;
        const uint32 size = static_cast<uint32>(data.size());
        Bytes got(size);
        uint32 read = 0;
        // Pieces that straddle sector boundaries, in order.
        uint32 at = 0;
        // With 4096-byte sectors and 10000 bytes, the second piece covers 100 to 4100 and the last
        // covers 4101 to 9101, so each crosses a boundary. In the 1000-byte file the pieces shrink
        // to 100, 900, 0 and 0.
        for (uint32 piece : {100u, 4000u, 1u, 5000u})
        {
            piece = std::min(piece, size - at);
            // The error is cleared before each read because the check below must see what this
            // read set. For plain.bin this also shows that asking for 0 bytes at the end succeeds
            // without an end-of-file error.
            SFileSetLastError(SFILE_NO_ERROR);
            ASSERT_TRUE(SFileReadFile(file, got.data() + at, piece, &read));
            EXPECT_EQ(read, piece);
            EXPECT_EQ(SFileGetLastError(), SFILE_NO_ERROR);
            at += read;
        }
        // Method 1 with distance 0 moves nothing and returns the cursor, which makes it the way to
        // ask for the position.
        EXPECT_EQ(SFileSetFilePointer(file, 0, nullptr, 1), at);

        // 100 bytes asked 10 before the end: 10 read, the cursor at the end, error 38.
        EXPECT_EQ(SFileSetFilePointer(file, -10, nullptr, 2), size - 10);
        Bytes tail(100);
        SFileSetLastError(SFILE_NO_ERROR);
        // A short read still returns true. The caller learns of it from the count and the last
        // error, not from the result.
        EXPECT_TRUE(SFileReadFile(file, tail.data(), 100, &read));
        EXPECT_EQ(read, 10u);
        EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 10), Bytes(data.end() - 10, data.end()));
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_HANDLE_EOF);
        EXPECT_EQ(SFileSetFilePointer(file, 0, nullptr, 1), size);

        // From the start again: the whole file.
        EXPECT_EQ(SFileSetFilePointer(file, 0, nullptr, 0), 0u);
        Bytes whole(size);
        EXPECT_TRUE(SFileReadFile(file, whole.data(), size, &read));
        EXPECT_EQ(whole, data);
        SFileCloseFile(file);
    }
}

TEST_F(ReadFileTest, PositioningFromTheStartTheCursorAndTheEnd)
{
    HSFILERecord* file = OpenFile("plain.bin");
    ASSERT_NE(file, nullptr);
    // The 77, and the 5 given to the size call further down, are marks: both calls leave the
    // caller's high word as it was, so it cannot be used as an output.
    int32 high = 77;
    EXPECT_EQ(SFileSetFilePointer(file, 500, &high, 0), 500u);
    EXPECT_EQ(high, 77);
    EXPECT_EQ(SFileSetFilePointer(file, 20, nullptr, 1), 520u);
    EXPECT_EQ(SFileSetFilePointer(file, -520, nullptr, 1), 0u);
    // Distances from the end are added to the size: 1000 - 1 gives 999, the last byte, which the
    // one-byte read then confirms.
    EXPECT_EQ(SFileSetFilePointer(file, -1, nullptr, 2), 999u);
    uint8 last = 0;
    uint32 read = 0;
    EXPECT_TRUE(SFileReadFile(file, &last, 1, &read));
    EXPECT_EQ(last, m_plain.back());
    // Before the start: position 0.
    EXPECT_EQ(SFileSetFilePointer(file, -1001, nullptr, 2), 0u);
    // The target was 1000 - 1001 = -1. Asking for the cursor again shows that the clamped 0 was
    // stored and not just returned.
    EXPECT_EQ(SFileSetFilePointer(file, 0, nullptr, 1), 0u);
    // Unknown methods count from the start.
    EXPECT_EQ(SFileSetFilePointer(file, 3, nullptr, 9), 3u);
    EXPECT_EQ(SFileGetFileSize(file), 1000);
    uint32 sizeHigh = 5;
    EXPECT_EQ(SFileGetFileSize(file, &sizeHigh), 1000u);
    EXPECT_EQ(sizeHigh, 5u);
    SFileCloseFile(file);
}

TEST_F(ReadFileTest, LoadingAWholeFileAddsZeroedExtraBytes)
{
    void* buffer = nullptr;
    uint32 size = 0;
    // One extra byte is requested. The reported size leaves it out, so the buffer holds size + 1
    // bytes and buffer[size] is a zero that can end a text.
    ASSERT_TRUE(SFileLoadFile(m_archive, "Data\\packed.bin", &buffer, &size, 1, 0));
    EXPECT_EQ(size, m_compressed.size());
    EXPECT_EQ(Bytes(static_cast<uint8*>(buffer), static_cast<uint8*>(buffer) + size), m_compressed);
    EXPECT_EQ(static_cast<uint8*>(buffer)[size], 0);
    EXPECT_TRUE(SFileUnloadFile(buffer));

    SFileSetLastError(SFILE_NO_ERROR);
    // On entry buffer still holds the pointer just unloaded and size is 10000. The failed load has
    // to reset both, or a caller could go on to use or release memory it no longer owns.
    EXPECT_FALSE(SFileLoadFile(nullptr, "missing.bin", &buffer, &size, 0, 0));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
}

TEST_F(ReadFileTest, LoadSizesThatWrapOrPassFourGigabytesAreRefused)
{
    // The block claims nearly 4 GiB: with 32 extra bytes the old sum wrapped
    // to a tiny block that the read then overran.
    SFileCloseArchive(m_archive);
    // The archive is closed before its file is rewritten, and the handle is cleared in case Open
    // fails before it stores a new one.
    m_archive = nullptr;
    std::vector<System_SFile::BLOCKENTRYFILE> blocks = ReadBlockTable(m_built);
    // 0xFFFFFFF0 plus the 0x20 extra bytes is 0x100000010, which cut to 32 bits is only 0x10. A
    // 16-byte buffer would then stand for a file of nearly 4 GiB.
    blocks[m_built.blockIndex[1]].fileSize = 0xFFFFFFF0u;
    WriteBlockTable(m_built, blocks);
    Open();
    // Neither starting value is one a failed load may leave behind, so the null and the 0 checked
    // below must have been written by the call.
    void* buffer = reinterpret_cast<void*>(1);
    uint32 size = 7;
    EXPECT_FALSE(SFileLoadFile(m_archive, "Data\\packed.bin", &buffer, &size, 0x20, 0));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);

    // A disk file of exactly 4 GiB (sparse) is refused before anything is read.
    const std::string big = m_dir.File("big.bin");
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file with ftruncate reserves no data blocks on file systems with sparse files,
    // so the test stays cheap. The size, 4294967296, is one more than a uint32 can hold.
    ASSERT_EQ(::ftruncate(fd, int64{1} << 32), 0);
    ::close(fd);
    SFileSetLastError(SFILE_NO_ERROR);
    EXPECT_FALSE(
        SFileLoadFile(nullptr, big.c_str(), &buffer, &size, 0, SFILE_OPEN_DISK_FIRST | SFILE_OPEN_DISK_ONLY));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_INVALID);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(ReadFileTest, AFailedReadNamesTheArchiveAndTheFile)
{
    // Damage the encrypted file's first sector.
    SFileCloseArchive(m_archive);
    m_archive = nullptr;
    // The stored data starts with the sector table, which for three sectors is far shorter than
    // 200 bytes. The flipped bits therefore land in the contents of sector 0 and the table stays
    // readable.
    m_built.bytes[m_built.dataPosition[1] + 200] ^= 0x55;
    Open();
    HSFILERecord* file = OpenFile("Data\\packed.bin");
    ASSERT_NE(file, nullptr);
    // The stack is emptied first so that the top entry examined below comes from this read and not
    // from an earlier call.
    Quorvane::File::SetLastErrorStack(nullptr);
    Bytes data(5000);
    uint32 read = 99;
    // The 5000 bytes need sectors 0 and 1, but the bad first sector fails the whole request and
    // the count falls from 99 to 0. The error code is the one a short read sets; the false result
    // tells the two apart.
    EXPECT_FALSE(SFileReadFile(file, data.data(), 5000, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_HANDLE_EOF);
    const Quorvane::Debug::ErrorStackRecord* top = Quorvane::File::GetLastErrorStack();
    ASSERT_NE(top, nullptr);
    const std::string expected = "SFileReadFile - " + m_dir.File("read.kva") + " - Data\\packed.bin";
    EXPECT_STREQ(top->m_text, expected.c_str());
    EXPECT_EQ(top->m_code, 0);
    EXPECT_EQ(top->m_category, k_errorCategory);
    SFileCloseFile(file);

    // A repair open reads through and names the bad sector.
    HSFILERecord* repair = OpenFile("Data\\packed.bin", SFILE_OPEN_REPAIR);
    ASSERT_NE(repair, nullptr);
    // With the repair flag the same damage no longer fails the read. The caller has to ask for the
    // bad sector list to learn that some of the data cannot be relied on.
    EXPECT_TRUE(SFileReadFile(repair, data.data(), 5000, &read));
    std::vector<uint32> bad;
    EXPECT_TRUE(SFileGetBadSectorList(repair, &bad));
    EXPECT_EQ(bad, std::vector<uint32>{0});
    SFileCloseFile(repair);
}

TEST_F(ReadFileTest, AccessorsReportTheBlockEntryAndTheRecord)
{
    HSFILERecord* plain = OpenFile("plain.bin");
    // The lookup ignores letter case and accepts either slash, so this finds Data\packed.bin.
    HSFILERecord* packed = OpenFile("DATA/PACKED.BIN");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(packed, nullptr);

    char name[8];
    EXPECT_TRUE(SFileGetFileName(packed, name, sizeof(name)));
    // The name comes back as the caller spelled it when opening. Eight bytes hold seven characters
    // and the terminator, so it is cut after "DATA/PA"; a size of 1 leaves room for the terminator
    // alone.
    EXPECT_STREQ(name, "DATA/PA");
    EXPECT_TRUE(SFileGetActualFileName(plain, name, 1));
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(SFileFileIsCompressed(packed));
    EXPECT_FALSE(SFileFileIsCompressed(plain));
    EXPECT_EQ(SFileGetFileFlags(packed) & (KVA_COMPRESSED_SCOMP | k_blockEncrypted),
              KVA_COMPRESSED_SCOMP | k_blockEncrypted);
    // The one-argument form returns a signed 64-bit size and the form with a high-word pointer a
    // uint32. For a handle without a record, -1 from the first appears as 0xFFFFFFFF from the
    // second.
    EXPECT_EQ(SFileGetFileCompressedSize(packed), static_cast<int64>(m_built.storedSize[1]));
    EXPECT_EQ(SFileGetFileCompressedSize(packed, nullptr), static_cast<uint32>(m_built.storedSize[1]));
    EXPECT_EQ(SFileGetMultiFileApproximateSize(plain), 1000u);
    EXPECT_EQ(SFileGetFileStartingLocation(packed), static_cast<int64>(m_built.dataPosition[1]));
    EXPECT_EQ(SFileGetSectorSize(packed), 4096u);

    EXPECT_EQ(SFileGetFileCrc(plain), 0x12345678u);
    uint64 time = 0;
    EXPECT_TRUE(SFileGetFileTime(plain, &time));
    EXPECT_EQ(time, 987654321u);
    Digest<16> md5;
    EXPECT_TRUE(SFileGetFileMD5(plain, &md5));
    Digest<16> expected;
    Quorvane::Util::MD5::Hash(expected, m_plain.data(), static_cast<unsigned int>(m_plain.size()));
    EXPECT_EQ(md5, expected);
    // A file without attributes.
    EXPECT_FALSE(SFileGetFileMD5(packed, &md5));
    // md5 still held the digest of plain.bin before the failed call, so this shows that failure
    // clears the output. The bad sector list is likewise emptied of its 5.
    EXPECT_EQ(md5, Digest<16>{});
    EXPECT_FALSE(SFileGetFileTime(packed, &time));
    std::vector<uint32> bad = {5};
    EXPECT_FALSE(SFileGetBadSectorList(packed, &bad));
    EXPECT_TRUE(bad.empty());

    // Handles without a record report the neutral values.
    HSFILERecord empty;
    EXPECT_EQ(SFileGetFileSize(&empty), -1);
    EXPECT_EQ(SFileGetFileCompressedSize(&empty), -1);
    EXPECT_EQ(SFileGetFileCompressedSize(&empty, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(SFileGetFileFlags(&empty), 0u);
    EXPECT_EQ(SFileGetFileStartingLocation(&empty), 0);
    uint32 read = 5;
    // The time variable serves only as an 8-byte destination. The read must fail and set the count
    // to 0 even though there is no file behind the handle.
    EXPECT_FALSE(SFileReadFile(&empty, &time, 8, &read));
    EXPECT_EQ(read, 0u);
    SFileCloseFile(plain);
    SFileCloseFile(packed);
    EXPECT_TRUE(SFileCloseFile(nullptr));
}

TEST_F(ReadFileTest, HandleMembersReportTheRecord)
{
    HSFILERecord* plain = OpenFile("plain.bin");
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(plain->GetFileName(), "plain.bin");
    EXPECT_STREQ(plain->GetActualName(), "plain.bin");
    EXPECT_EQ(plain->GetFileSize(), 1000);
    EXPECT_EQ(plain->GetFileCompressedSize(), 1000);
    EXPECT_EQ(plain->GetFileStartingLocation(), static_cast<int64>(m_built.dataPosition[0]));
    EXPECT_EQ(plain->GetFlags(), SFileGetFileFlags(plain));
    EXPECT_EQ(plain->GetFileTime(), 987654321u);
    EXPECT_EQ(plain->GetCrc(), 0x12345678u);
    Digest<16> expected;
    Quorvane::Util::MD5::Hash(expected, m_plain.data(), static_cast<unsigned int>(m_plain.size()));
    EXPECT_EQ(plain->GetMD5(), expected);
    EXPECT_FALSE(plain->GetIsDelta());
    EXPECT_NE(plain->GetOwnerArchive(), nullptr);
    // The logical archive is the very handle the file was opened through. The owner archive is
    // only checked to be present.
    EXPECT_EQ(plain->GetLogicalArchive(), m_archive);
    EXPECT_EQ(plain->GetFileHandle(), nullptr) << "an archive file has no core file of its own";
    EXPECT_NE(plain->GetArchiveFileHandle(), nullptr);

    // Reads at a position; the cursor can be set.
    Bytes got(10);
    uint32 read = 0;
    // Read takes its position as an argument, so no seek is needed first: 990 + 10 ends exactly at
    // the file's 1000 bytes.
    ASSERT_TRUE(plain->Read(got.data(), 990, 10, &read));
    EXPECT_EQ(read, 10u);
    EXPECT_EQ(got, Bytes(m_plain.end() - 10, m_plain.end()));
    plain->SetCursor(995);
    EXPECT_EQ(plain->GetCursor(), 995);
    // SetCursor and SFileReadFile share one cursor. From 995 only 5 of the 10 bytes asked for
    // remain, and the cursor stops at 1000.
    ASSERT_TRUE(SFileReadFile(plain, got.data(), 10, &read));
    EXPECT_EQ(read, 5u);
    EXPECT_EQ(plain->GetCursor(), 1000);
    SFileCloseFile(plain);

    HSFILERecord empty;
    EXPECT_FALSE(empty.Read(got.data(), 0, 1, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(empty.GetFileSize(), -1);
    EXPECT_EQ(empty.GetFileCompressedSize(), -1);
    EXPECT_STREQ(empty.GetFileName(), "");
    EXPECT_EQ(empty.GetOwnerArchive(), nullptr);
    EXPECT_EQ(empty.GetLogicalArchive(), nullptr);
    EXPECT_EQ(empty.GetArchiveFileHandle(), nullptr);
    EXPECT_EQ(empty.GetMD5(), Digest<16>{});
    // A record without a file reports -1 here, which keeps it distinct from a real file positioned
    // at its start.
    EXPECT_EQ(empty.GetCursor(), -1);
    HSFILERecord other;
    EXPECT_FALSE(empty.SetKavraHSFile(other, 0));
}

TEST_F(ReadFileTest, ABoundContainerSuppliesTheStoredBytes)
{
    HSFILERecord* packed = OpenFile("Data\\packed.bin");
    ASSERT_NE(packed, nullptr);
    // The stored form (sector table, enciphered compressed sectors) in memory.
    const size_t at = m_built.dataPosition[1];
    const size_t stored = m_built.storedSize[1];
    Quorvane::Util::Buffer<0, uint8> copy(stored);
    // The copy comes from m_built.bytes, not from the file on disk, and holds the stored form. The
    // bound file still has to decrypt and decompress it.
    std::memcpy(copy.Data(), m_built.bytes.data() + at, stored);
    HSFILERecord* memory = nullptr;
    ASSERT_TRUE(System_Kavra::CreateMemoryFile(memory, &copy));
    ASSERT_TRUE(packed->SetKavraHSFile(*memory, 0));
    SFileCloseFile(memory); // the binding holds its own reference

    // Spoil the bytes in the archive file: reads now come from the copy.
    const int fd = ::open(m_dir.File("read.kva").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const Bytes zeros(stored, 0);
    // Only the range of packed.bin is zeroed. A read that still went to the archive would meet
    // zeros in place of its sector table and could not return the right data.
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(at)), static_cast<ssize_t>(stored));
    ::close(fd);

    Bytes got(m_compressed.size());
    uint32 read = 0;
    ASSERT_TRUE(SFileReadFile(packed, got.data(), static_cast<uint32>(got.size()), &read));
    EXPECT_EQ(read, got.size());
    EXPECT_EQ(got, m_compressed);
    SFileCloseFile(packed);
}
} // namespace
