// The verify layer: blocks written to a verified disk file are read back and
// compared at flush; a block changed on the disk (or that cannot be read
// back) fails the flush until it is written again or cut off; writes must be
// block-aligned and whole unless they reach the end.
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/Kvastack_Verify.h"
#include "Support/FaultLayer.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;
using System_Kavra::VerifyData;

constexpr uint32 k_block = 0x100000;

TEST(VerifyChecksumTableTest, RemembersFindsAndForgetsBlocks)
{
    VerifyData::ChecksumTable table;
    for (uint64 block : {0u, 31u, 32u, 100u})
        table.SetChecksum(block, static_cast<uint32>(block) + 7);
    // Groups grow by doubling: block 100 lies in group 3 of 4.
    EXPECT_EQ(table.GroupCount(), 4u);
    uint64 block = 1;
    ASSERT_TRUE(table.FindKnownChecksum(block));
    EXPECT_EQ(block, 31u);
    EXPECT_EQ(table.GetChecksum(31), 38u);
    block = 33;
    ASSERT_TRUE(table.FindKnownChecksum(block));
    EXPECT_EQ(block, 100u);

    table.ForgetChecksum(31);
    table.ForgetAllChecksumsAtOrBeyond(32);
    EXPECT_EQ(table.GroupCount(), 2u);
    block = 1;
    EXPECT_FALSE(table.FindKnownChecksum(block));
    block = 0;
    ASSERT_TRUE(table.FindKnownChecksum(block));
    EXPECT_EQ(block, 0u);
    // Forgetting from inside a group keeps the blocks before it.
    table.SetChecksum(5, 1);
    table.SetChecksum(6, 2);
    table.ForgetAllChecksumsAtOrBeyond(6);
    block = 1;
    ASSERT_TRUE(table.FindKnownChecksum(block));
    EXPECT_EQ(block, 5u);
    block = 6;
    EXPECT_FALSE(table.FindKnownChecksum(block));
}

class VerifyLayerTest : public ::testing::Test
{
protected:
    void SetUp() override { m_path = m_dir.Write("verified.bin", PatternBytes(3 * k_block, 1)); }

    /// Overwrites bytes of the file behind the library's back.
    void Scribble(int64 position, const Bytes& bytes)
    {
        ASSERT_TRUE(QuorvaneTest::WriteFileBytesAt(m_path, position, bytes));
    }

    TempDir m_dir;
    std::string m_path;
};

TEST_F(VerifyLayerTest, FlushFailsWhileAWrittenBlockDiffersOnDisk)
{
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(
        System_Kavra::OpenDiskFile(m_path.c_str(), k_diskWrite | k_diskVerify, nullptr, nullptr, file));
    // Whole blocks pass the cache and reach the verify layer at once.
    const Bytes data = PatternBytes(2 * k_block, 2);
    uint32 written = 0;
    ASSERT_TRUE(System_Kavra::WriteFile(*file, data.data(), 0, static_cast<uint32>(data.size()), &written));
    Scribble(k_block + 77, {0x55});
    EXPECT_FALSE(System_Kavra::FlushFile(*file));
    // Block 0 was verified and forgotten; block 1 still fails.
    EXPECT_FALSE(System_Kavra::FlushFile(*file));
    // Written again, it verifies.
    ASSERT_TRUE(System_Kavra::WriteFile(*file, data.data() + k_block, k_block, k_block, &written));
    EXPECT_TRUE(System_Kavra::FlushFile(*file));

    // A truncation inside block 1 forgets block 1 and everything later.
    ASSERT_TRUE(System_Kavra::WriteFile(*file, data.data(), 0, static_cast<uint32>(data.size()), &written));
    Scribble(k_block + 10, {0x55});
    ASSERT_TRUE(System_Kavra::SetFileSize(*file, k_block + 5));
    EXPECT_EQ(System_Kavra::GetFileSize(*file), k_block + 5);
    EXPECT_TRUE(System_Kavra::FlushFile(*file));
    delete file;
}

TEST_F(VerifyLayerTest, FlushFailsWhenABlockCannotBeReadBack)
{
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(
        System_Kavra::OpenDiskFile(m_path.c_str(), k_diskWrite | k_diskVerify, nullptr, nullptr, file));
    const Bytes data = PatternBytes(k_block, 3);
    uint32 written = 0;
    ASSERT_TRUE(System_Kavra::WriteFile(*file, data.data(), 0, k_block, &written));
    {
        QuorvaneTest::FaultLayer faults;
        faults.FailNth(QuorvaneTest::FaultLayer::k_read, 1);
        EXPECT_FALSE(System_Kavra::FlushFile(*file));
    }
    EXPECT_TRUE(System_Kavra::FlushFile(*file));
    delete file;
}

TEST_F(VerifyLayerTest, WritesMustBeAlignedAndWholeUnlessTheyReachTheEnd)
{
    // The verify layer alone over the base layer (files opened by the library
    // always get the cache above it).
    Kvasystem head = System_Kavra::s_nullstack;
    head.next = nullptr;
    System_Kavra::Push(head, System_Kavra::s_basestack);
    System_Kavra::Push(head, System_Kavra::s_verifystack);
    KvaHandleRecord* record = System_Kavra::GetPrealloc();
    record->m_stack = &head;
    System_Kavra::KvaParams open;
    open.op = System_Kavra::KvaOp::open;
    open.record = record;
    open.name = m_path.c_str();
    open.flags = 0x207; // the core's read-write mode of an existing file
    ASSERT_TRUE(System_Kavra::Dispatch(&open));
    {
        HSFILERecord file(record);
        const Bytes data = PatternBytes(k_block + 10, 4);
        uint32 written = 0;
        const struct
        {
            int64 position;
            uint32 size;
            bool ok;
        } cases[] = {
            {10, 100, false},                  // not on a block boundary
            {0, 100, false},                   // short, and not reaching the end
            {k_block, k_block + 10, false},    // not whole, and not reaching the end
            {0, k_block, true},                // one whole block
            {2 * k_block, 10, false},          // short of the end (3 blocks)
            {2 * k_block, k_block + 10, true}, // reaches past the end
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.position);
            SCOPED_TRACE(c.size);
            EXPECT_EQ(System_Kavra::WriteFile(file, data.data(), c.position, c.size, &written), c.ok);
        }
        EXPECT_EQ(System_Kavra::GetFileSize(file), 3 * k_block + 10);
        EXPECT_TRUE(System_Kavra::FlushFile(file));
    }
    System_Kavra::ClearStack(head);
    // Nothing of the refused writes reached the file.
    const Bytes original = PatternBytes(3 * k_block, 1);
    const int fd = ::open(m_path.c_str(), O_RDONLY);
    Bytes head10(110);
    ASSERT_EQ(::pread(fd, head10.data(), head10.size(), k_block), 110);
    ::close(fd);
    EXPECT_TRUE(std::equal(head10.begin(), head10.end(), original.begin() + k_block));
}
} // namespace
