// The storage forms on disk: golden bytes of the storage file, the
// chunk-table part file and the preallocated part file, written and read
// back; damaged storage files refused; part files that do not describe
// their entry rebuilt empty.

#include "Packages/Streaming/StoragePriv.h"

#include "Quorvane/File.h"

#include "Support/FaultLayer.h"
#include "Support/HttpServers.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
using namespace Quorvane::Streaming::Storage;
using Quorvane::uint8;

// Turns pairs of hex digits into bytes. Spaces may stand between pairs to mark off fields but must
// not split one, and a single digit left at the end is ignored. "01 a086" gives 01, a0, 86.
std::vector<uint8> Hex(const std::string& text)
{
    std::vector<uint8> bytes;
    for (size_t at = 0; at + 1 < text.size();)
    {
        if (text[at] == ' ')
        {
            ++at;
            continue;
        }
        bytes.push_back(static_cast<uint8>(std::stoi(text.substr(at, 2), nullptr, 16)));
        at += 2;
    }
    return bytes;
}

std::vector<uint8> Zeros(size_t n)
{
    return std::vector<uint8>(n, 0);
}

std::vector<uint8> Cat(std::initializer_list<std::vector<uint8>> parts)
{
    std::vector<uint8> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

/// A 100 000-byte file of 7 chunks of 16 384 bytes, version "v1.2", linear.
STORAGE_INFO MakeEntry()
{
    STORAGE_INFO entry;
    entry.path = "D/x.kva";
    entry.version = "v1.2";
    entry.flags = k_flagLinear;
    entry.logicalFileSize = 100000;
    entry.chunksize = 16384;
    SizeChunkTable(entry);
    return entry;
}

// "v1.2" in a 32-byte text field.
const std::vector<uint8> k_versionField = Cat({Hex("76312e32"), Zeros(28)});

TEST(StorageFilesTest, StorageFileEntryHasItsGoldenBytesAndReadsBack)
{
    STORAGE_INFO entry = MakeEntry();
    entry.completed = true;
    entry.storageSize = 32768;
    for (size_t i = 0; i < entry.chunks.size(); ++i)
        entry.chunks[i] = {ChunkState::k_missing, static_cast<Quorvane::int64>(i) * 16384, 0, 0, 16384};
    entry.chunks[6].size = 1696;
    entry.chunks[2] = {ChunkState::k_local, 32768, 16384, 16384, 16384};
    entry.chunks[3].state = ChunkState::k_downloading;
    entry.chunks[4].state = ChunkState::k_waiting;
    std::vector<uint8> file;
    AppendStorageFileHeader(file, 1);
    AppendStorageEntry(file, entry);

    ASSERT_EQ(file.size(), 8u + 321 + 24 * 7);
    // The 321 bytes of an entry header are path 260, version 32, flags 4, completed 1, file size
    // 8, storage size 8, chunk size 4 and chunk count 4. Numbers are little-endian: a0 86 01 is
    // 100000. The fields are packed without padding, so the file size starts at the odd offset
    // 297.
    const std::vector<uint8> head =
        Cat({Hex("02000000 01000000"), Hex("442f782e6b7661"), Zeros(253), k_versionField,
             Hex("01000000 01 a086010000000000 0080000000000000"), Hex("00400000 07000000")});
    EXPECT_EQ(std::vector<uint8>(file.begin(), file.begin() + 329), head);
    // Chunk records of 24 bytes start at 329, so chunk 2 lies at 329 + 48. It holds state in 4
    // bytes, file offset in 8, part offset in 8 and size in 4. The last 4 bytes of the file are
    // therefore chunk 6's size, 0x06a0 = 1696.
    EXPECT_EQ(std::vector<uint8>(file.begin() + 329 + 48, file.begin() + 329 + 72),
              Hex("03000000 0080000000000000 0040000000000000 00400000"));
    EXPECT_EQ(std::vector<uint8>(file.end() - 4, file.end()), Hex("a0060000"));

    std::vector<STORAGE_INFO> read;
    ASSERT_TRUE(ParseStorageFile(file.data(), file.size(), read));
    ASSERT_EQ(read.size(), 1u);
    const STORAGE_INFO& back = read[0];
    EXPECT_EQ(back.path, "D/x.kva");
    EXPECT_EQ(back.version, "v1.2");
    EXPECT_TRUE(back.completed);
    EXPECT_EQ(back.flags, k_flagLinear);
    EXPECT_EQ(back.storageSize, 32768);
    EXPECT_EQ(back.recordOffset, 8);
    ASSERT_EQ(back.chunks.size(), 7u);
    EXPECT_EQ(back.chunks[2].state, ChunkState::k_local);
    // The states of a transfer under way do not outlive the run that had it: downloading and
    // waiting both read back as missing, so those chunks count as not yet fetched.
    EXPECT_EQ(back.chunks[3].state, ChunkState::k_missing);
    EXPECT_EQ(back.chunks[4].state, ChunkState::k_missing);
    EXPECT_EQ(back.chunks[2].fileOffset, 32768);
    EXPECT_EQ(back.chunks[2].savedPartOffset, 16384);
    EXPECT_EQ(back.chunks[6].size, 1696);
}

TEST(StorageFilesTest, TwoEntriesGetTheirRecordOffsetsAndOverlongTextsAreCut)
{
    STORAGE_INFO first = MakeEntry();
    // 40 characters go into a 32-byte field here, and 300 into a 260-byte one below. The writer
    // keeps room for a terminator, so 31 and 259 come back.
    first.version = std::string(40, 'v');
    STORAGE_INFO second = MakeEntry();
    second.path = std::string(300, 'p');
    second.logicalFileSize = 0;
    SizeChunkTable(second);
    std::vector<uint8> file;
    AppendStorageFileHeader(file, 2);
    AppendStorageEntry(file, first);
    AppendStorageEntry(file, second);

    std::vector<STORAGE_INFO> read;
    ASSERT_TRUE(ParseStorageFile(file.data(), file.size(), read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].version, std::string(31, 'v'));
    EXPECT_EQ(read[1].recordOffset, 8 + 321 + 24 * 7);
    EXPECT_EQ(read[1].path, std::string(259, 'p'));
    EXPECT_TRUE(read[1].chunks.empty());
}

TEST(StorageFilesTest, DamagedStorageFilesAreRefusedWithoutEntries)
{
    STORAGE_INFO entry = MakeEntry();
    std::vector<uint8> good;
    AppendStorageFileHeader(good, 1);
    AppendStorageEntry(good, entry);
    // Overwrites in place and keeps the length, so a patched case is refused for its value and not
    // for being short.
    auto patched = [&good](size_t at, const std::vector<uint8>& bytes)
    {
        std::vector<uint8> file = good;
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        return file;
    };
    // Unterminated texts fill their whole fields.
    std::vector<uint8> unterminated = good;
    // Covers 260 path bytes and 32 version bytes without a zero among them. The reader has to stop
    // at the end of each field: 260 and 32 characters come back, and the path does not run on into
    // the version.
    std::fill(unterminated.begin() + 8, unterminated.begin() + 8 + 292, 'a');
    std::vector<STORAGE_INFO> read;
    ASSERT_TRUE(ParseStorageFile(unterminated.data(), unterminated.size(), read));
    EXPECT_EQ(read[0].path.size(), 260u);
    EXPECT_EQ(read[0].version.size(), 32u);

    // Inside an entry the file size is at 297, the chunk size at 313 and the chunk count at 317.
    // With 16384-byte chunks the count must be 7, so 8 is refused. The huge case sets size 2^63 -
    // 1, chunk size 1 and count 2^32 - 1: the low 32 bits of that size equal the count, so a
    // comparison cut to 32 bits would let it through.
    const struct
    {
        const char* name;
        std::vector<uint8> bytes;
    } cases[] = {
        {"empty", {}},
        {"shorter than the header", Hex("02000000 010000")},
        {"count with no entry", Hex("02000000 01000000")},
        {"entry header cut short", std::vector<uint8>(good.begin(), good.begin() + 8 + 320)},
        {"last chunk record cut short", std::vector<uint8>(good.begin(), good.end() - 1)},
        {"chunk size 0", patched(8 + 313, Hex("00000000"))},
        {"negative chunk size", patched(8 + 313, Hex("ffffffff"))},
        {"negative file size", patched(8 + 297, Hex("ffffffffffffffff"))},
        {"chunk count not fitting the size", patched(8 + 317, Hex("08000000"))},
        {"huge chunk count", patched(8 + 297, Hex("ffffffffffffff7f 0000000000000000 01000000 ffffffff"))},
        {"more entries counted than present", patched(4, Hex("02000000"))},
        {"bytes after the last entry", Cat({good, Hex("00")})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // One entry is put in beforehand, so that an empty result shows that a refused file clears
        // the output and leaves no half-read entries.
        read.assign(1, STORAGE_INFO{});
        EXPECT_FALSE(ParseStorageFile(c.bytes.data(), c.bytes.size(), read));
        EXPECT_TRUE(read.empty());
    }
}

TEST(StorageFilesTest, PartHeaderAndTrailerHaveTheirGoldenBytes)
{
    const STORAGE_INFO entry = MakeEntry();
    uint8 header[k_partHeaderSize];
    // Form, version text, flags, file size and chunk size take 4 + 32 + 4 + 8 + 4 = 52 bytes. The
    // trailer below has the same fields behind a 4-byte tag, 56 bytes in all.
    EncodePartHeader(HeaderOf(entry, k_partFileVersion), header);
    EXPECT_EQ(std::vector<uint8>(header, header + sizeof header),
              Cat({Hex("02000000"), k_versionField, Hex("01000000 a086010000000000 00400000")}));
    const PartFileHeader back = DecodePartHeader(header);
    EXPECT_EQ(back.versionText, "v1.2");
    EXPECT_EQ(back.logicalFileSize, 100000);
    EXPECT_EQ(back.chunkSize, 16384);

    uint8 trailer[k_partTrailerSize];
    EncodePartTrailer(HeaderOf(entry, k_partFileVersionV3), trailer);
    EXPECT_EQ(std::vector<uint8>(trailer, trailer + sizeof trailer),
              Cat({Hex("70747633 03000000"), k_versionField, Hex("01000000 a086010000000000 00400000")}));
    PartFileHeader read;
    EXPECT_TRUE(DecodePartTrailer(trailer, read));
    EXPECT_EQ(read.version, 3u);
    // One wrong tag byte is enough for the trailer not to be recognised. Preallocated mode relies
    // on this to tell a part file from other content.
    trailer[0] = 'q';
    EXPECT_FALSE(DecodePartTrailer(trailer, read));
}

/// A part file in a private folder, opened for reading and writing, with
/// storage started in combined mode (preallocated when asked) meanwhile.
class PartFile
{
public:
    // m_path is built from m_dir, which works because m_dir is declared before it. The file itself
    // is not made here but by the first Open.
    explicit PartFile(bool preallocated = false) : m_path(m_dir / "x.kva.part") { Initialize(preallocated); }
    ~PartFile()
    {
        Close();
        Shutdown();
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // At most one record is open at a time. The call closes the one before it, so a pointer from
    // an earlier Open must not be used after this, nor after Parse, Bytes or SetBytes.
    Quorvane::File::StreamRecord* Open()
    {
        Close();
        EXPECT_TRUE(Quorvane::File::Open(m_path.c_str(),
                                         Quorvane::File::Mode::read | Quorvane::File::Mode::write, m_record));
        return m_record;
    }
    void Close()
    {
        if (m_record != nullptr)
            Quorvane::File::Close(m_record);
        m_record = nullptr;
    }
    std::vector<uint8> Bytes()
    {
        Close();
        return QuorvaneTest::ReadFileBytes(m_path);
    }
    /// Opens the part file and reads it for entry in the current mode.
    bool Parse(STORAGE_INFO& entry)
    {
        // Opening comes first because it creates a missing file. Asking for the size before that
        // would give -1 on the first call and not the 0 of an empty file.
        Quorvane::File::StreamRecord* part = Open();
        return ParsePartFile(nullptr, entry, part, Size());
    }
    /// The part file's size on disk.
    Quorvane::int64 Size()
    {
        Quorvane::File::FileInfo info;
        return Quorvane::File::GetFileInfo(m_path.c_str(), &info) ? info.size : -1;
    }
    void SetBytes(const std::vector<uint8>& bytes)
    {
        Close();
        QuorvaneTest::WriteFile(m_path, std::string(bytes.begin(), bytes.end()));
    }

private:
    QuorvaneTest::TempDir m_dir;
    std::string m_path;
    Quorvane::File::StreamRecord* m_record = nullptr;
};

/// Places chunk index at the end of a chunk-table part file, as the storage
/// thread does, and records it.
void StoreChunk(STORAGE_INFO& entry, Quorvane::File::StreamRecord* part, size_t index, char fill)
{
    const std::string slot(static_cast<size_t>(entry.chunksize), fill);
    // Even the last chunk takes a whole slot of 16384 bytes, so slots stay at equal steps. The
    // slot starts at storageSize, the end of the file so far, and is written before its record, so
    // the table does not point at data that is not there. A failed assertion leaves this helper,
    // not the calling test.
    ASSERT_TRUE(Quorvane::File::Write(part, slot.data(), entry.storageSize, entry.chunksize));
    entry.chunks[index].state = ChunkState::k_local;
    // Has to be taken before storageSize moves on, or the record would name the end of the slot
    // and not its start.
    entry.chunks[index].partOffset = entry.storageSize;
    entry.storageSize += entry.chunksize;
    ASSERT_TRUE(SaveChunkInformation(nullptr, entry, part, static_cast<Quorvane::int64>(index)));
}

TEST(StorageFilesTest, ChunkTablePartFileIsMadeFilledAndReadBack)
{
    PartFile file;
    STORAGE_INFO entry = MakeEntry();
    ASSERT_TRUE(file.Parse(entry));
    EXPECT_TRUE(entry.fresh);
    EXPECT_EQ(entry.storageSize, 52 + 140);
    // Chunk 6 is stored before chunk 1 so that slot order and chunk order differ. Chunk 6 gets the
    // slot at 192, chunk 1 the one at 192 + 16384 = 16576 = 0x40c0. Their table records stay in
    // chunk order, at 52 + 6 * 20 and 52 + 20.
    StoreChunk(entry, file.Open(), 6, 'z');
    StoreChunk(entry, file.Open(), 1, 'a');

    const std::vector<uint8> bytes = file.Bytes();
    ASSERT_EQ(bytes.size(), 192u + 2 * 16384);
    EXPECT_EQ(std::vector<uint8>(bytes.begin() + 52 + 20, bytes.begin() + 52 + 40),
              Hex("03000000 c040000000000000 0000000000000000"));
    EXPECT_EQ(std::vector<uint8>(bytes.begin() + 52 + 120, bytes.begin() + 52 + 140),
              Hex("03000000 c000000000000000 0000000000000000"));
    EXPECT_EQ(bytes[192], 'z');
    EXPECT_EQ(bytes[192 + 16384], 'a');

    STORAGE_INFO again = MakeEntry();
    ASSERT_TRUE(file.Parse(again));
    EXPECT_FALSE(again.fresh);
    EXPECT_EQ(again.storageSize, 192 + 2 * 16384);
    for (size_t i = 0; i < again.chunks.size(); ++i)
    {
        SCOPED_TRACE(i);
        const bool local = i == 1 || i == 6;
        EXPECT_EQ(again.chunks[i].state, local ? ChunkState::k_local : ChunkState::k_missing);
    }
    EXPECT_EQ(again.chunks[1].partOffset, 192 + 16384);
}

TEST(StorageFilesTest, ChunkTablePartFileNotDescribingItsEntryIsRebuiltOrCutBack)
{
    PartFile file;
    STORAGE_INFO written = MakeEntry();
    ASSERT_TRUE(file.Parse(written));
    StoreChunk(written, file.Open(), 0, 'a');
    const std::vector<uint8> good = file.Bytes();
    auto patched = [&good](size_t at, const std::vector<uint8>& bytes)
    {
        std::vector<uint8> out = good;
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        return out;
    };
    // The first chunk's record pointing at another place, in a file that has
    // one more (unrecorded) slot after the recorded one.
    const size_t tableEnd = good.size() - 16384;
    auto pointedAt = [&good](size_t offset)
    {
        std::vector<uint8> out = Cat({good, Zeros(16384)});
        for (int i = 0; i < 8; ++i)
            out[56 + static_cast<size_t>(i)] = static_cast<uint8>(offset >> (8 * i));
        return out;
    };

    // The first slot starts at 192, behind the header and 7 records of 20 bytes. With one recorded
    // chunk that is the valid offset: 65536 is beyond the file, 16 is inside the header, 16576
    // names the unrecorded slot and 193 is no slot start. Kept files end at 16576 bytes, rebuilt
    // ones at 192. An unrecorded slot at the end is cut off and is no reason to rebuild.
    const struct
    {
        const char* name;
        std::vector<uint8> bytes;
        bool kept;
        size_t size;
    } cases[] = {
        {"intact", good, true, good.size()},
        {"an unrecorded slot after the last one", Cat({good, Zeros(16384)}), true, good.size()},
        {"shorter than a header", Zeros(51), false, 192},
        {"another version text", patched(4, Hex("76322e30")), false, 192},
        {"another size", patched(40, Hex("a1860100")), false, 192},
        {"another chunk size", patched(48, Hex("00200000")), false, 192},
        {"another form", patched(0, Hex("03000000")), false, 192},
        {"table cut short", std::vector<uint8>(good.begin(), good.begin() + 100), false, 192},
        {"recorded slot missing", std::vector<uint8>(good.begin(), good.end() - 1), false, 192},
        {"slot beyond the file", patched(56, Hex("0000010000000000")), false, 192},
        {"slot over the header", patched(56, Hex("1000000000000000")), false, 192},
        {"slot past the recorded ones", pointedAt(tableEnd + 16384), false, 192},
        {"slot between two slots", pointedAt(tableEnd + 1), false, 192},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        file.SetBytes(c.bytes);
        STORAGE_INFO entry = MakeEntry();
        ASSERT_TRUE(file.Parse(entry));
        EXPECT_EQ(entry.chunks[0].state, c.kept ? ChunkState::k_local : ChunkState::k_missing);
        EXPECT_EQ(entry.fresh, !c.kept);
        EXPECT_EQ(entry.storageSize, static_cast<Quorvane::int64>(c.size));
        EXPECT_EQ(file.Bytes().size(), c.size);
    }
}

TEST(StorageFilesTest, PreallocatedPartFileIsMadeFilledAndReadBack)
{
    PartFile file(true);
    STORAGE_INFO entry = MakeEntry();
    ASSERT_TRUE(file.Parse(entry));
    // 100000 bytes of data, 1 bitmap byte for the 7 chunks and the 56-byte trailer.
    EXPECT_EQ(entry.storageSize, 100057);
    entry.chunks[0].state = ChunkState::k_local;
    entry.chunks[6].state = ChunkState::k_local;
    ASSERT_TRUE(SaveChunkInformationV3(nullptr, entry, file.Open(), 0));
    ASSERT_TRUE(SaveChunkInformationV3(nullptr, entry, file.Open(), 6));
    // A chunk that goes back to missing must lose its bit, while chunk 0's bit, the highest one,
    // stays set: the byte reads 0x80 below.
    entry.chunks[6].state = ChunkState::k_missing;
    ASSERT_TRUE(SaveChunkInformationV3(nullptr, entry, file.Open(), 6));

    const std::vector<uint8> bytes = file.Bytes();
    ASSERT_EQ(bytes.size(), 100057u);
    EXPECT_EQ(bytes[100000], 0x80);
    EXPECT_EQ(std::vector<uint8>(bytes.begin() + 100001, bytes.begin() + 100009), Hex("70747633 03000000"));

    // The changes hit the trailer, which starts at 100001: the form at +4, the version text at +8
    // and the chunk size at +52. The tag stays intact, so the file is still known as a part file
    // and is rebuilt, with Parse returning true.
    const struct
    {
        const char* name;
        size_t at;
        std::vector<uint8> bytes;
        bool kept;
    } cases[] = {
        {"intact", 0, {}, true},
        {"another form", 100005, Hex("02"), false},
        {"another version text", 100009, Hex("77"), false},
        {"another chunk size", 100053, Hex("00200000"), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8> changed = bytes;
        std::copy(c.bytes.begin(), c.bytes.end(), changed.begin() + static_cast<std::ptrdiff_t>(c.at));
        file.SetBytes(changed);
        STORAGE_INFO again = MakeEntry();
        ASSERT_TRUE(file.Parse(again));
        EXPECT_EQ(again.chunks[0].state, c.kept ? ChunkState::k_local : ChunkState::k_missing);
        EXPECT_EQ(again.chunks[0].partOffset, 0);
        EXPECT_EQ(again.chunks[6].state, ChunkState::k_missing);
        EXPECT_EQ(again.chunks[6].size, 1696);
        // A rebuild has to clear the bitmap on disk as well, or the next open would take the old
        // data as local.
        EXPECT_EQ(file.Bytes()[100000], c.kept ? 0x80 : 0);
    }
    // A file of another length that ends in a trailer of this form is
    // rebuilt at the preallocated length.
    file.SetBytes(Cat({Hex("00"), bytes}));
    STORAGE_INFO longer = MakeEntry();
    ASSERT_TRUE(file.Parse(longer));
    EXPECT_TRUE(longer.fresh);
    EXPECT_EQ(file.Bytes().size(), 100057u);
}

TEST(StorageFilesTest, PreallocatedModeLeavesAFileThatIsNoPartFileAlone)
{
    // The part file is the streamed file itself: what lay there before
    // streaming, of whatever length, is never rewritten.
    PartFile file(true);
    std::vector<uint8> written;
    {
        STORAGE_INFO entry = MakeEntry();
        ASSERT_TRUE(file.Parse(entry));
        written = file.Bytes();
    }
    std::vector<uint8> wrongTag = written;
    wrongTag[100001] = 'q';
    // These are refused whatever their length. 100000 is the size of the finished file and 100057
    // that of a part file, so a fitting length proves nothing and the tag decides.
    const struct
    {
        const char* name;
        std::vector<uint8> bytes;
    } cases[] = {
        {"a short text file", Hex("68656c6c6f0a")},
        {"the streamed file's own size", Zeros(100000)},
        {"the preallocated size without a trailer", Zeros(100057)},
        {"a trailer with another tag", wrongTag},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        file.SetBytes(c.bytes);
        STORAGE_INFO entry = MakeEntry();
        EXPECT_FALSE(file.Parse(entry));
        EXPECT_EQ(file.Bytes(), c.bytes);
    }
    // An empty file is the one the streaming layer has just made.
    file.SetBytes({});
    STORAGE_INFO entry = MakeEntry();
    ASSERT_TRUE(file.Parse(entry));
    EXPECT_EQ(file.Bytes(), written);
}

TEST(StorageFilesTest, PreallocatedRebuildCutShortAtAnyStepIsRebuiltAgain)
{
    // A rebuild of a longer file of this form, ended after each of its
    // changes: the file is always empty or ends in a trailer of this form,
    // so the next open rebuilds it instead of refusing it, and never reads
    // chunks from a bitmap that was not cleared.
    PartFile file(true);
    STORAGE_INFO entry = MakeEntry();
    ASSERT_TRUE(file.Parse(entry));
    std::vector<uint8> full = file.Bytes();
    full[100000] = 0xff;
    // The same form for a file 16 bytes longer: its tail holds the old bitmap.
    STORAGE_INFO other = MakeEntry();
    // 100016 bytes still make 7 chunks, so the bitmap is again one byte, now at 100016, and the
    // old file has 100016 + 1 + 56 = 100073 bytes. All bits of that byte are set, so reading it by
    // mistake would show local chunks.
    other.logicalFileSize = 100016;
    SizeChunkTable(other);
    uint8 trailer[k_partTrailerSize];
    EncodePartTrailer(HeaderOf(other, k_partFileVersionV3), trailer);
    std::vector<uint8> old = Cat({std::vector<uint8>(full.begin(), full.begin() + 100000), Zeros(16),
                                  Hex("ff"), std::vector<uint8>(trailer, trailer + sizeof trailer)});
    for (int stop = 1; stop <= 4; ++stop)
    {
        SCOPED_TRACE(stop);
        file.SetBytes(old);
        {
            QuorvaneTest::FaultLayer faults;
            // Writes and changes of the file's end both count, as those are the steps that alter
            // the file. A larger stop lets more of them through before the failure.
            faults.FailFrom(QuorvaneTest::FaultLayer::k_write |
                                QuorvaneTest::FaultLayer::Only(System_File::Stacked::Op::seteof),
                            stop);
            STORAGE_INFO cut = MakeEntry();
            EXPECT_FALSE(file.Parse(cut));
        }
        // The fault layer has left its scope, so this rebuild can run to its end. Whatever state
        // the cut left behind, Parse must return true and no chunk may come back as local.
        STORAGE_INFO again = MakeEntry();
        ASSERT_TRUE(file.Parse(again));
        for (const CHUNK_INFO& chunk : again.chunks)
            EXPECT_EQ(chunk.state, ChunkState::k_missing);
        EXPECT_EQ(file.Bytes().size(), 100057u);
    }
}
} // namespace
