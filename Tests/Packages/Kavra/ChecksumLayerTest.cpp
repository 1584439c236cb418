// The checksum layer: files under the signature check fail the read that
// completes them when their MD5 differs from the one recorded for them, and
// keep failing on every later open; files that pass are unmarked. Files read
// in place get their CRC-32 and MD5 recorded, whatever the read pattern, once
// they have been read front to back.
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/Kavra.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>
#include <zlib.h>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;
using Quorvane::Util::Digest;

// Reported holds this while it appends, so two callbacks running at once cannot corrupt the
// vector.
std::mutex s_reportedLock;
// The names of failed files, in the order they were reported. The list outlives each test, so
// SetUp clears it, and a test that counts per round clears it again.
std::vector<std::string> s_reported;

// The callback receives a name and no context pointer, which is why the list is at file scope. The
// name is copied into a string, so the pointer need not stay valid after the call.
void Reported(const char* name)
{
    std::lock_guard<std::mutex> hold(s_reportedLock);
    s_reported.emplace_back(name);
}

Digest<16> Md5Of(const Bytes& data)
{
    Digest<16> md5;
    Quorvane::Util::MD5::Hash(md5, data.data(), static_cast<unsigned int>(data.size()));
    return md5;
}

/// Reads the whole file in pieces of the given size (0: one read); false
/// when any read fails.
bool ReadAll(HSFILERecord* file, size_t size, uint32 piece, Bytes* out = nullptr)
{
    // The buffer starts as zeros and keeps them wherever a read delivered nothing, so a caller
    // that needs the content must compare the bytes as well as the return value.
    Bytes data(size);
    uint32 done = 0;
    bool ok = true;
    if (piece == 0)
        piece = static_cast<uint32>(size);
    // A size of 0 never enters the loop and returns true without a read, so a test of an empty
    // file has to call SFileReadFile itself.
    while (ok && done < size)
    {
        uint32 got = 0;
        // The last piece is cut to what is left: 30000 bytes in pieces of 7000 take four full
        // reads and one of 2000.
        ok = SFileReadFile(file, data.data() + done,
                           std::min<uint32>(piece, static_cast<uint32>(size) - done), &got);
        done += got;
        // A read that succeeds with no bytes would otherwise repeat forever. The result stays true
        // in that case, since no read failed.
        if (got == 0)
            break;
    }
    if (out != nullptr)
        *out = data;
    return ok;
}

/// Signature-check tests. The table of expected MD5s lives for the whole
/// process, so every test uses names of its own.
class SignatureCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test's own name becomes the folder part, for example
        // "ModeOffReadsEverything\plain.bin", so digests recorded by one test cannot match the
        // files of another.
        const std::string prefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_plainName = prefix + "\\plain.bin";
        m_packedName = prefix + "\\Packed.bin";
        m_emptyName = prefix + "\\empty.bin";
        m_plain = PatternBytes(5000, 3);
        m_packed = PatternBytes(30000, 4);
        ArchiveSpec spec;
        spec.files = {MakeFile(m_plainName, m_plain), MakeFile(m_packedName, m_packed, KVA_COMPRESSED_SCOMP),
                      MakeFile(m_emptyName, Bytes())};
        m_built = Build(spec);
        // The check is on before a test opens its archive or records a digest. The test of the off
        // mode switches it itself.
        SetSignatureCheckMode(k_md5CheckOn);
        SetSignatureErrorCallback(Reported);
        s_reported.clear();
    }

    void TearDown() override
    {
        Close();
        // Mode and callback apply to the whole process. Leaving them set would put the check and
        // this file's callback into tests that use other fixtures.
        SetSignatureCheckMode(k_md5CheckOff);
        SetSignatureErrorCallback(nullptr);
    }

    void Open(const Bytes& container)
    {
        Close();
        const std::string path = m_dir.Write("check" + std::to_string(m_count++) + ".kva", container);
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, 0, &m_archive));
    }

    void Close()
    {
        if (m_archive != nullptr)
            SFileCloseArchive(m_archive);
        m_archive = nullptr;
    }

    /// Opens the file, reads it all in pieces, closes it: whether every read
    /// succeeded and the bytes read.
    bool ReadFileOnce(const std::string& name, size_t size, uint32 piece = 0, Bytes* out = nullptr)
    {
        HSFILERecord* file = nullptr;
        // The open returns one of several values, so the comparison is with k_openFailed and
        // anything else counts as open. On failure there is no file to close, hence the early
        // return.
        if (SFileOpenFileEx(m_archive, name.c_str(), 0, &file) == k_openFailed)
        {
            ADD_FAILURE() << "cannot open " << name;
            return false;
        }
        // The result is kept until the file is closed, so a failed read does not leave a handle
        // open on the archive.
        const bool ok = ReadAll(file, size, piece, out);
        SFileCloseFile(file);
        return ok;
    }

    TempDir m_dir;
    Built m_built;
    std::string m_plainName;
    std::string m_packedName;
    std::string m_emptyName;
    Bytes m_plain;
    Bytes m_packed;
    HSARCHIVE m_archive = nullptr;
    int m_count = 0;
};

TEST_F(SignatureCheckTest, FileWithAnotherMd5FailsOnEveryOpen)
{
    Open(m_built.bytes);
    // The archive is intact here and the recorded digest is the wrong part: inverting its first
    // byte guarantees a mismatch with the real content.
    Digest<16> wrong = Md5Of(m_packed);
    wrong.Data()[0] ^= 0xFF;
    ASSERT_TRUE(SetFileSignature(m_packedName.c_str(), wrong));
    // For the 30000 bytes these give one read, eight reads of which the eighth completes the file,
    // and one oversized request that ReadAll cuts to the file size.
    for (uint32 piece : {0u, 4096u, 1u << 20})
    {
        SCOPED_TRACE(piece);
        s_reported.clear();
        EXPECT_FALSE(ReadFileOnce(m_packedName, m_packed.size(), piece));
        // One report is expected per open, however many reads it took. The list is cleared at the
        // top of each round, so the count covers this round alone.
        ASSERT_EQ(s_reported.size(), 1u);
        EXPECT_EQ(s_reported[0], m_packedName);
    }
}

TEST_F(SignatureCheckTest, TamperedStoredByteFailsAgainOnTheNextOpen)
{
    Bytes tampered = m_built.bytes;
    tampered[m_built.dataPosition[0] + 100] ^= 0x20;
    Open(tampered);
    // The digest is that of the untouched content, so the changed byte at offset 100 makes the
    // file differ from it.
    ASSERT_TRUE(SetFileSignature(m_plainName.c_str(), Md5Of(m_plain)));
    EXPECT_FALSE(ReadFileOnce(m_plainName, m_plain.size()));
    EXPECT_FALSE(ReadFileOnce(m_plainName, m_plain.size(), 1000));
    EXPECT_EQ(s_reported.size(), 2u);

    // On the same handle, every read after the failure fails too.
    HSFILERecord* file = nullptr;
    ASSERT_NE(SFileOpenFileEx(m_archive, m_plainName.c_str(), 0, &file), k_openFailed);
    EXPECT_FALSE(ReadAll(file, m_plain.size(), 0));
    // The ten bytes read next lie before the changed byte at offset 100. They fail all the same,
    // so the failure sticks to the handle and not to the damaged range.
    SFileSetFilePointer(file, 0, nullptr, 0);
    Bytes head(10);
    EXPECT_FALSE(SFileReadFile(file, head.data(), 10, nullptr));
    SFileCloseFile(file);
}

TEST_F(SignatureCheckTest, SeekingPastTheStartDoesNotSkipTheCheck)
{
    Bytes tampered = m_built.bytes;
    tampered[m_built.dataPosition[0] + 10] ^= 0x01;
    Open(tampered);
    ASSERT_TRUE(SetFileSignature(m_plainName.c_str(), Md5Of(m_plain)));
    HSFILERecord* file = nullptr;
    ASSERT_NE(SFileOpenFileEx(m_archive, m_plainName.c_str(), 0, &file), k_openFailed);
    // Only the file's last bytes are read: the changed byte lies before them.
    SFileSetFilePointer(file, static_cast<int32>(m_plain.size() - 100), nullptr, 0);
    // The read covers bytes 4900 to 4999 while the change is at byte 10. It can only fail if the
    // skipped bytes are also hashed before the read that reaches the end returns.
    Bytes tail(100);
    EXPECT_FALSE(SFileReadFile(file, tail.data(), 100, nullptr));
    SFileCloseFile(file);
    EXPECT_EQ(s_reported.size(), 1u);
}

TEST_F(SignatureCheckTest, EmptyFileIsCheckedAtItsFirstRead)
{
    Open(m_built.bytes);
    Digest<16> wrong = Md5Of(Bytes());
    wrong.Data()[15] ^= 1;
    ASSERT_TRUE(SetFileSignature(m_emptyName.c_str(), wrong));
    for (int open = 0; open < 2; ++open)
    {
        HSFILERecord* file = nullptr;
        ASSERT_NE(SFileOpenFileEx(m_archive, m_emptyName.c_str(), 0, &file), k_openFailed);
        // There is nothing to deliver, so one byte is requested merely to cause a read, and the
        // digest comparison is what makes it fail. The second round shows that a failed file stays
        // marked.
        uint8 byte = 0;
        EXPECT_FALSE(SFileReadFile(file, &byte, 1, nullptr));
        SFileCloseFile(file);
    }
    EXPECT_EQ(s_reported.size(), 2u);
}

TEST_F(SignatureCheckTest, MatchingFileReadsAndIsUnmarked)
{
    Open(m_built.bytes);
    // Recorded in another case than it is opened in.
    std::string upper = m_packedName;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(SetFileSignature(upper.c_str(), Md5Of(m_packed)));
    System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(m_archive, false);
    // Index 1 is the packed file, the second in the spec. Recording a digest sets this flag on its
    // block entry, and the complete matching read below clears it.
    ASSERT_TRUE(record->GetBlockEntry(m_built.blockIndex[1]).md5Check);

    Bytes got;
    EXPECT_TRUE(ReadFileOnce(m_packedName, m_packed.size(), 7000, &got));
    EXPECT_EQ(got, m_packed);
    EXPECT_TRUE(s_reported.empty());
    EXPECT_FALSE(record->GetBlockEntry(m_built.blockIndex[1]).md5Check);
    EXPECT_TRUE(ReadFileOnce(m_packedName, m_packed.size()));
}

TEST_F(SignatureCheckTest, ModeOffReadsEverything)
{
    Bytes tampered = m_built.bytes;
    tampered[m_built.dataPosition[0]] ^= 0x01;
    Open(tampered);
    ASSERT_TRUE(SetFileSignature(m_plainName.c_str(), Md5Of(m_plain)));
    // The digest is already recorded and the archive already open, so the mode still takes effect
    // after both steps. The changed first byte is then read without a failure or a report.
    SetSignatureCheckMode(k_md5CheckOff);
    EXPECT_TRUE(ReadFileOnce(m_plainName, m_plain.size()));
    // Raw reads never check.
    SetSignatureCheckMode(k_md5CheckOn);
    HSFILERecord* file = nullptr;
    ASSERT_NE(SFileOpenFileEx(m_archive, m_plainName.c_str(), SFILE_OPEN_RAW, &file), k_openFailed);
    EXPECT_TRUE(ReadAll(file, m_plain.size(), 0));
    SFileCloseFile(file);
    EXPECT_TRUE(s_reported.empty());
}

TEST_F(SignatureCheckTest, SetFileSignatureNeedsAnOpenArchiveWithTheFile)
{
    // No archive is open yet, so there is no file to attach the digest to. The next call fails
    // with an archive open because that archive lacks the name, and the last one succeeds.
    EXPECT_FALSE(SetFileSignature("nowhere.bin", Digest<16>()));
    Open(m_built.bytes);
    EXPECT_FALSE(SetFileSignature("nowhere.bin", Digest<16>()));
    EXPECT_TRUE(SetFileSignature(m_plainName.c_str(), Md5Of(m_plain)));
}

/// Recording of CRC-32 and MD5 for files read in place.
class ChecksumRecordingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_data = PatternBytes(40000, 9);
        ArchiveSpec spec;
        spec.files = {MakeFile("packed.bin", m_data, KVA_COMPRESSED_SCOMP), MakeFile("empty.bin", Bytes())};
        m_built = Build(spec);
        const std::string path = m_dir.Write("record.kva", m_built.bytes);
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, 0, &m_archive));
        // The flags are set before any file is opened, and both are requested because the tests
        // look at the CRC-32 and the MD5.
        ASSERT_TRUE(SFileSetChecksumFlags(m_archive, KVA_ATTRIB_CRC | KVA_ATTRIB_MD5));
    }

    void TearDown() override { SFileCloseArchive(m_archive); }

    // This returns null when the open fails, because an ASSERT is not possible in a function with
    // a return value. Callers must test the pointer before using it.
    HSFILERecord* OpenInPlace(const char* name)
    {
        HSFILERecord* file = nullptr;
        EXPECT_NE(SFileOpenFileEx(m_archive, name, SFILE_OPEN_IN_PLACE, &file), k_openFailed);
        return file;
    }

    /// Forgets what earlier reads recorded for the packed file.
    System_SFile::ARCHIVEREC* ClearRecorded()
    {
        // Recorded values stay in the archive's block entry after the file is closed. Without
        // clearing them, a later round could pass on the values of an earlier one.
        System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(m_archive, false);
        record->SetCrc(m_built.blockIndex[0], 0);
        record->SetMD5(m_built.blockIndex[0], Digest<16>());
        return record;
    }

    TempDir m_dir;
    Built m_built;
    Bytes m_data;
    HSARCHIVE m_archive = nullptr;
};

TEST_F(ChecksumRecordingTest, FrontToBackReadsRecordTheSameValuesHoweverSplit)
{
    const uint32 crc = static_cast<uint32>(crc32(0, m_data.data(), static_cast<uInt>(m_data.size())));
    const Digest<16> md5 = Md5Of(m_data);
    // For 40000 bytes these give one whole read, 40000 single bytes, 120 reads of 333 followed by
    // one of 40, and one request cut down to the file size.
    for (uint32 piece : {0u, 1u, 333u, 65536u})
    {
        SCOPED_TRACE(piece);
        ClearRecorded();
        HSFILERecord* file = OpenInPlace("packed.bin");
        ASSERT_NE(file, nullptr);
        // Every piece is read twice: bytes fed already change nothing.
        Bytes buffer(m_data.size());
        uint32 done = 0;
        const uint32 step = piece == 0 ? static_cast<uint32>(m_data.size()) : piece;
        while (done < m_data.size())
        {
            const uint32 count = std::min<uint32>(step, static_cast<uint32>(m_data.size()) - done);
            uint32 got = 0;
            // The position is passed explicitly, so the second call reads the same range again.
            // The offset moves on once per pair, by the count the second call returned.
            ASSERT_TRUE(System_Kavra::ReadFile(*file, buffer.data() + done, done, count, &got));
            ASSERT_TRUE(System_Kavra::ReadFile(*file, buffer.data() + done, done, count, &got));
            done += got;
        }
        // The values are read while the file is still open, so they are recorded by the read that
        // reaches the end and not by the close.
        EXPECT_EQ(SFileGetFileCrc(file), crc);
        Digest<16> recorded;
        EXPECT_TRUE(SFileGetFileMD5(file, &recorded));
        EXPECT_EQ(recorded, md5);
        SFileCloseFile(file);
        // The archive's block entry has them too.
        System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(m_archive, false);
        // The file is closed by now, so these values come from the archive's record and not from
        // the handle.
        EXPECT_EQ(record->GetBlockEntry(m_built.blockIndex[0]).crc, crc);
        EXPECT_EQ(record->GetBlockEntry(m_built.blockIndex[0]).md5, md5);
    }
}

TEST_F(ChecksumRecordingTest, ReadsFromTheMiddleRecordNothing)
{
    ClearRecorded();
    HSFILERecord* file = OpenInPlace("packed.bin");
    ASSERT_NE(file, nullptr);
    Bytes buffer(m_data.size());
    uint32 got = 0;
    // Starting at offset 1 delivers 39999 bytes and leaves out the first. Unlike the signature
    // check, recording does not fetch skipped bytes, so the CRC keeps its cleared value of 0.
    ASSERT_TRUE(
        System_Kavra::ReadFile(*file, buffer.data(), 1, static_cast<uint32>(m_data.size() - 1), &got));
    EXPECT_EQ(SFileGetFileCrc(file), 0u);
    SFileCloseFile(file);
    // An empty file never feeds a byte.
    file = OpenInPlace("empty.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(System_Kavra::ReadFile(*file, buffer.data(), 0, 10, &got));
    EXPECT_EQ(SFileGetFileCrc(file), 0u);
    SFileCloseFile(file);
}
} // namespace
