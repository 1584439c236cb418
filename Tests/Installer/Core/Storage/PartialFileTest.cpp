// The partial file: its bytes on disk, what an open makes of each kind of
// file it finds, block writes, blocks that arrive in pieces (also across a
// close and a reopen, and pieces that arrive twice), and the lock file that
// lets one process at a time rewrite bitmap and trailer.
#include "Installer/Core/Storage/PartialFile.h"

#include "Support/HttpServers.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace Quorvane;
using Quorvane::Storage::OpenPartialFile;
using Quorvane::Storage::PartialFile;

// A store of this size takes 40025 bytes on disk: the data, one bitmap byte for the three blocks,
// and the 24-byte trailer.
constexpr int64 k_size = 40000; // three blocks, the last one 7232 bytes
constexpr uint32 k_version = 7;
constexpr uint32 k_block = 16384;

// Repeatable test bytes. The i / 251 term matters: 31 * i repeats every 256 bytes and a block is a
// multiple of 256, so without it all full blocks would be equal and a block stored in the wrong
// place would go unnoticed.
std::string Data(size_t n, int seed)
{
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7 + i / 251) & 0xFF);
    return data;
}

// Builds the trailer by hand, apart from the store's own code, so the tests check the format
// itself. The magic, format, version, 64-bit size and block size take 4 + 4 + 4 + 8 + 4 = 24
// bytes.
std::string Trailer(uint32 version, int64 size, uint32 block, uint32 format = 3)
{
    std::string out("ptv3");
    auto put = [&out](uint64 value, int bytes)
    {
        // Lowest byte first: 40000 is 0x9C40 and becomes 40 9C followed by zeros.
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(format, 4);
    put(version, 4);
    put(static_cast<uint64>(size), 8);
    put(block, 4);
    return out;
}

// Asks for one block at a time and cuts the last request to the end of the data: at 32768 it asks
// for 7232 bytes, not 16384.
std::vector<bool> Present(PartialFile& file, int64 size = k_size)
{
    std::vector<bool> present;
    for (int64 at = 0; at < size; at += k_block)
        present.push_back(file.IsPresent(at, static_cast<uint32>(std::min<int64>(k_block, size - at))));
    return present;
}

class PartialFileTest : public ::testing::Test
{
protected:
    std::string Path() const { return m_dir / "streamed.bin"; }
    // The caller owns the store. Several tests end its scope on purpose, since that is what closes
    // the file and gives up the lock.
    std::unique_ptr<PartialFile> Open(int64 size = k_size, uint32 version = k_version) const
    {
        return OpenPartialFile(nullptr, Path().c_str(), size, version);
    }

    QuorvaneTest::TempDir m_dir;
};

TEST_F(PartialFileTest, GoldenBytesOfAFileWithTwoOfThreeBlocks)
{
    const std::string first = Data(k_block, 1);
    const std::string last = Data(k_size - 2 * k_block, 2);
    {
        // The block around the store closes it before the bytes on disk are read and compared.
        auto file = Open();
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->IsReadOnly());
        EXPECT_EQ(QuorvaneTest::ReadFile(Path()).size(), static_cast<size_t>(k_size + 1 + 24))
            << "a new file has its full size at once";
        ASSERT_TRUE(file->WriteBlocks(first.data(), 0, k_block));
        // The last block is shorter than the block size, which is accepted because it ends exactly
        // where the data ends.
        ASSERT_TRUE(file->WriteBlocks(last.data(), 2 * k_block, static_cast<uint32>(last.size())));
        EXPECT_EQ(Present(*file), (std::vector<bool>{true, false, true}));
    }
    const std::string bytes = QuorvaneTest::ReadFile(Path());
    ASSERT_EQ(bytes.size(), static_cast<size_t>(k_size + 1 + 24));
    EXPECT_EQ(bytes.substr(0, k_block), first);
    // A block that was not written still reads as zeros in the new file.
    EXPECT_EQ(bytes.substr(k_block, k_block), std::string(k_block, '\0'));
    EXPECT_EQ(bytes.substr(2 * k_block, last.size()), last);
    const std::string tail = bytes.substr(k_size);
    // The length is given because the text contains zero bytes, which would otherwise end the
    // string early. The leading 05 is the bitmap, bit 0 for the first block and bit 2 for the
    // third; the last field is 0x4000, or 16384.
    const std::string golden("\x05"
                             "ptv3"
                             "\x03\x00\x00\x00"
                             "\x07\x00\x00\x00"
                             "\x40\x9c\x00\x00\x00\x00\x00\x00"
                             "\x00\x40\x00\x00",
                             25);
    EXPECT_EQ(tail, golden);
    EXPECT_NE(::access((Path() + ".lock").c_str(), F_OK), 0) << "the lock file goes with the store";
}

TEST_F(PartialFileTest, InitializeAdoptsRebuildsOrStartsOver)
{
    const std::string data = Data(k_size, 3);
    struct Case
    {
        const char* what;
        std::string content;
        std::vector<bool> present;
        /// The data region keeps the file's bytes.
        bool keepsData;
    };
    // A file of exactly the data size counts as complete. Otherwise the bitmap is believed only if
    // the trailer fits: 0x02 then means block 1 alone, while the cases with 0x07 claim all three
    // blocks and must still end with none. Where keepsData is false, the data region is simply not
    // compared.
    const std::vector<Case> cases = {
        {"exact size: a complete plain copy", data, {true, true, true}, true},
        {"matching trailer", data + "\x02" + Trailer(k_version, k_size, k_block), {false, true, false}, true},
        {"other file version",
         data + "\x07" + Trailer(k_version + 1, k_size, k_block),
         {false, false, false},
         true},
        {"other data size",
         data.substr(0, 30000) + "\x03" + Trailer(k_version, 30000, k_block),
         {false, false, false},
         false},
        {"other format version",
         data + "\x07" + Trailer(k_version, k_size, k_block, 2),
         {false, false, false},
         true},
        {"block size 0", data + "\x07" + Trailer(k_version, k_size, 0), {false, false, false}, true},
        {"bitmap that does not fill the gap",
         data + "\x07\x07" + Trailer(k_version, k_size, k_block),
         {false, false, false},
         true},
        {"garbage", Data(1000, 9), {false, false, false}, false},
        {"tiny file", "ptv", {false, false, false}, false},
        {"empty file", "", {false, false, false}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Replaces the file left by the previous case, so each open starts from exactly the
        // content listed.
        ASSERT_TRUE(QuorvaneTest::WriteFile(Path(), c.content));
        {
            // Closed at the end of this block, before the file is read back, so the checks below
            // see what the store leaves behind.
            auto file = Open();
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(Present(*file), c.present);
        }
        const std::string bytes = QuorvaneTest::ReadFile(Path());
        // Whatever was found, the result has the full size and a current trailer.
        ASSERT_EQ(bytes.size(), static_cast<size_t>(k_size + 1 + 24));
        EXPECT_EQ(bytes.substr(k_size + 1), Trailer(k_version, k_size, k_block));
        if (c.keepsData)
        {
            EXPECT_EQ(bytes.substr(0, k_size), data);
        }
        const auto bitmap = static_cast<uint8>(bytes[k_size]);
        // Rebuilds the bitmap from the expected states, with block i in bit i: {false, true,
        // false} gives 2.
        uint8 expected = 0;
        for (size_t i = 0; i < c.present.size(); ++i)
            expected = static_cast<uint8>(expected | (c.present[i] ? 1u << i : 0u));
        // Only the low three bits belong to blocks; the five spare bits are left out of the
        // comparison.
        EXPECT_EQ(bitmap & 0x07, expected);
    }
}

TEST_F(PartialFileTest, IsPartialFileLooksAtTheMagicOnly)
{
    struct Case
    {
        std::string content;
        bool partial;
    };
    // The magic is sought 24 bytes before the end, and something must come before it: 24 bytes
    // that start with it do not count, 25 do. The third case has an odd format number and a block
    // size of zero, and is still recognised.
    const std::vector<Case> cases = {
        {"ptv3" + std::string(20, 'x'), false},
        {"a" + std::string("ptv3") + std::string(20, 'x'), true},
        {"a" + Trailer(1, 0, 0, 9), true},
        {std::string(100, 'a'), false},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(QuorvaneTest::WriteFile(Path(), c.content));
        File::StreamRecord* file = nullptr;
        ASSERT_TRUE(File::Open(Path().c_str(), File::Mode::read | File::Mode::mustexist, file));
        EXPECT_EQ(PartialFile::IsPartialFile(file), c.partial) << c.content.size();
        File::Close(file);
    }
}

TEST_F(PartialFileTest, BlockWritesMustBeWholeBlocks)
{
    auto file = Open();
    ASSERT_NE(file, nullptr);
    const std::string bytes = Data(2 * k_block, 4);
    // Taken while the store is open, so that the same reading after the refused writes shows that
    // nothing on disk changed.
    const std::string before = QuorvaneTest::ReadFile(Path());
    EXPECT_FALSE(file->WriteBlocks(bytes.data(), 100, k_block)) << "unaligned offset";
    EXPECT_FALSE(file->WriteBlocks(bytes.data(), 0, k_block + 1)) << "odd length not ending at the end";
    // The offset is aligned, but 32768 + 16384 is 49152, past the 40000 bytes of data; the last
    // block has to be passed with its own length.
    EXPECT_FALSE(file->WriteBlocks(bytes.data(), 2 * k_block, k_block)) << "beyond the data";
    EXPECT_EQ(QuorvaneTest::ReadFile(Path()), before);
    EXPECT_EQ(Present(*file), (std::vector<bool>{false, false, false}));
    char buffer[10];
    EXPECT_FALSE(file->Read(buffer, 0, sizeof buffer)) << "nothing is present";
    ASSERT_TRUE(file->WriteBlocks(bytes.data(), 0, 2 * k_block));
    // Two bytes on both sides of the border between blocks 0 and 1, so both blocks must be
    // present.
    EXPECT_TRUE(file->IsPresent(k_block - 1, 2));
    EXPECT_FALSE(file->IsPresent(2 * k_block - 1, 2)) << "one byte into the absent block";
    // Takes five bytes from each of the two blocks, so a read across a block border is covered.
    ASSERT_TRUE(file->Read(buffer, k_block - 5, sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), bytes.substr(k_block - 5, sizeof buffer));
    // Presence is kept for whole blocks, so marking a single byte absent drops all of block 1.
    EXPECT_TRUE(file->MarkAbsent(k_block + 5, 1));
    EXPECT_EQ(Present(*file), (std::vector<bool>{true, false, false}));
    // 39990 + 11 is 40001, one byte too many.
    EXPECT_FALSE(file->Write(bytes.data(), k_size - 10, 11)) << "a write beyond the data";
}

TEST_F(PartialFileTest, BlocksInPiecesCompleteOnlyWhenCoveredAcrossAReopen)
{
    const std::string data = Data(k_size, 5);
    {
        auto file = Open();
        ASSERT_NE(file, nullptr);
        // A piece of a block is accepted but does not make the block present, not even for the
        // bytes that were written.
        ASSERT_TRUE(file->Write(data.data(), 0, 100));
        EXPECT_FALSE(file->IsPresent(0, 1));
    }
    auto file = Open();
    ASSERT_NE(file, nullptr);
    // Supplies the remaining 16284 bytes of block 0. The block can become complete only if the
    // first 100 bytes were remembered by the store that was closed.
    ASSERT_TRUE(file->Write(data.data() + 100, 100, k_block - 100));
    EXPECT_EQ(Present(*file), (std::vector<bool>{true, false, false}))
        << "the first piece was kept over the close";

    // The same piece twice adds nothing: the block's second half is still missing.
    ASSERT_TRUE(file->Write(data.data() + k_block, k_block, k_block / 2));
    // Adding up lengths would now give 8192 + 8192 = 16384, a full block. Only the bytes actually
    // covered may count, and those are still 8192.
    ASSERT_TRUE(file->Write(data.data() + k_block, k_block, k_block / 2));
    EXPECT_FALSE(file->IsPresent(k_block, 1));
    ASSERT_TRUE(file->Write(data.data() + k_block + 10, k_block + 10, k_block / 2));
    EXPECT_FALSE(file->IsPresent(k_block, 1)) << "10 bytes are still missing";
    ASSERT_TRUE(file->Write(data.data() + k_block + 5, k_block + 5, 10));
    EXPECT_FALSE(file->IsPresent(k_block, 1));
    // A piece that spans the end of block 1 and all of block 2 (the short one).
    ASSERT_TRUE(file->Write(data.data() + k_block, k_block, static_cast<uint32>(k_size - k_block)));
    // One write of 23616 bytes completes both blocks, the one that already had pieces and the one
    // that had none.
    EXPECT_EQ(Present(*file), (std::vector<bool>{true, true, true}));
    std::string back(k_size, '\0');
    ASSERT_TRUE(file->Read(back.data(), 0, k_size));
    EXPECT_EQ(back, data);
}

TEST_F(PartialFileTest, MatchesNamesTheSameFileSizeAndVersion)
{
    auto file = Open();
    ASSERT_NE(file, nullptr);
    std::string upper = Path();
    const size_t name = upper.rfind('/') + 1;
    // Only the file name is turned to upper case and the folders stay as they are, so the match
    // below shows that the case of the name does not matter.
    std::transform(upper.begin() + static_cast<long>(name), upper.end(),
                   upper.begin() + static_cast<long>(name), ::toupper);
    EXPECT_TRUE(file->Matches(Path().c_str(), k_size, k_version));
    EXPECT_TRUE(file->Matches(upper.c_str(), k_size, k_version));
    EXPECT_FALSE(file->Matches(Path().c_str(), k_size + 1, k_version));
    EXPECT_FALSE(file->Matches(Path().c_str(), k_size, k_version + 1));
    EXPECT_FALSE(file->Matches((m_dir / "other.bin").c_str(), k_size, k_version));
}

TEST_F(PartialFileTest, AFolderOfItsOwnIsMade)
{
    // None of the three folders exists yet, so the open has to make them all.
    const std::string path = m_dir / "a/b/c/streamed.bin";
    auto file = OpenPartialFile(nullptr, path.c_str(), k_size, k_version);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(QuorvaneTest::ReadFile(path).size(), static_cast<size_t>(k_size + 25));
}

TEST_F(PartialFileTest, AnotherProcessHoldingTheLockMakesTheFileReadOnly)
{
    const std::string data = Data(k_size, 6);
    // Starts with block 0 marked present, so the parent's view can be told from that of an empty
    // store.
    ASSERT_TRUE(QuorvaneTest::WriteFile(Path(), data + "\x01" + Trailer(k_version, k_size, k_block)));
    // Two pipes keep the processes in step: the child reports on the first that its open is done,
    // and waits on the second until the parent has made its checks.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0)
    {
        auto held = OpenPartialFile(nullptr, Path().c_str(), k_size, k_version);
        // Reports y only when the child's store opened and may write its header, which means that
        // it has the lock.
        const char state = held != nullptr && !held->IsReadOnly() ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        char wait = 0;
        (void)!::read(go[0], &wait, 1);
        // Must be explicit: _exit runs no destructors, so the store would not be closed in the
        // normal way.
        held.reset();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    char state = 0;
    // Blocks until the child has opened the file, so the parent's open is sure to come second.
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    EXPECT_EQ(state, 'y') << "the child holds the lock";
    {
        auto file = Open();
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->IsReadOnly());
        EXPECT_EQ(Present(*file), (std::vector<bool>{true, false, false})) << "the bitmap is used";
        // Read-only concerns the bitmap and trailer, not the data: the write succeeds and the
        // block counts as present in this store.
        ASSERT_TRUE(file->WriteBlocks(data.data() + k_block, k_block, k_block));
        EXPECT_TRUE(file->IsPresent(k_block, k_block));
        EXPECT_FALSE(file->RebuildHeader());
        // Reports success although nothing is written, as the check of the bitmap on disk shows.
        EXPECT_TRUE(file->FlushBitmap());
    }
    // Still the starting value, although the parent wrote block 1: its presence was known only to
    // the parent's store.
    EXPECT_EQ(static_cast<uint8>(QuorvaneTest::ReadFile(Path())[k_size]), 0x01)
        << "a read-only store never writes the bitmap";
    (void)!::write(go[1], "x", 1);
    int status = 0;
    // Waiting for the child to end makes sure that its store is closed before the file is opened
    // again below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
    auto file = Open();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->IsReadOnly()) << "the lock went with the holder";
}

TEST_F(PartialFileTest, OnlyOneOpenInAProcessHoldsTheLock)
{
    // Both stores must be alive at the same time; the second finds the lock taken even though its
    // owner is the same process.
    auto first = Open();
    auto second = Open();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(first->IsReadOnly());
    EXPECT_TRUE(second->IsReadOnly()) << "the lock is asked for by each open";
}

// Adds nothing to the fixture; it gives the threaded test a suite name of its own.
class ThreadedPartialFileTest : public PartialFileTest
{
};

TEST_F(ThreadedPartialFileTest, WritesOfPiecesFromManyThreads)
{
    // 131195 bytes make nine blocks, the last one of 123 bytes, so the bitmap needs a second byte.
    constexpr int64 size = 8 * k_block + 123;
    const std::string data = Data(size, 8);
    auto file = Open(size);
    ASSERT_NE(file, nullptr);
    constexpr int threads = 8;
    // Does not divide the block size, so some pieces cross a border: the one at 16000 ends in
    // block 1.
    constexpr uint32 piece = 1000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                // The threads take turns: thread 0 writes at 0, 8000 and 16000, thread 1 at 1000,
                // 9000 and 17000. One block is therefore completed by several threads, and no
                // piece is written twice.
                for (int64 at = t * piece; at < size; at += threads * piece)
                {
                    // The last piece starts at 131000 and is cut to 195 bytes.
                    const auto length = static_cast<uint32>(std::min<int64>(piece, size - at));
                    EXPECT_TRUE(file->Write(data.data() + at, at, length));
                    // The answer is not checked, since other threads may still owe parts of the
                    // same block; the call is there to run beside the writes.
                    file->IsPresent(at, length);
                }
            });
    for (std::thread& worker : workers)
        worker.join();
    // After the joins all pieces are in, so one question over the whole file must find all nine
    // blocks complete.
    EXPECT_TRUE(file->IsPresent(0, static_cast<uint32>(size)));
    std::string back(size, '\0');
    ASSERT_TRUE(file->Read(back.data(), 0, static_cast<uint32>(size)));
    EXPECT_EQ(back, data);
}
} // namespace
