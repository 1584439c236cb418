/*
 * Exercises a writer that gathers text in memory and passes it to a file once 4,096 bytes are
 * waiting, or on closing. Each test drives it through real files in a temporary directory and
 * reads them back, since the pending count alone can't show what reached the disk. The fault layer
 * sits beneath the writer, where it counts write calls or makes one fail.
 */
#include "Records/LineWriter.h"
#include "Engine/SymbolTable.h"
#include "Support/FaultLayer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
using QuorvaneTest::FaultLayer;

class LineWriterTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        InstallerLocalization::Get().Clear();
    }
    std::string Contents(const std::string& path) const
    {
        const auto bytes = QuorvaneTest::ReadFileBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }
    QuorvaneTest::TempDir m_dir{"linewriter"};
};

TEST_F(LineWriterTest, TextReachesTheFileInBlocks)
{
    struct BlockCase
    {
        size_t bytes;
        int writes;
        size_t pending;
    };
    // 10,000 bytes go out in a single write with nothing left pending: text over the limit is
    // neither split into 4,096-byte pieces nor trimmed to a multiple of that size.
    const BlockCase cases[] = {{4095, 0, 4095}, {4096, 1, 0}, {10000, 1, 0}};
    for (const BlockCase& c : cases)
    {
        const std::string path = m_dir.File("block" + std::to_string(c.bytes));
        LineWriter writer;
        ASSERT_EQ(writer.Create(path.c_str()).level, 0);
        // No failure is armed here, so the layer just counts the writes.
        FaultLayer counter;
        EXPECT_EQ(writer.Write(std::string(c.bytes, 'x')).level, 0);
        EXPECT_EQ(counter.Calls(FaultLayer::k_write), c.writes) << c.bytes;
        EXPECT_EQ(writer.Pending(), c.pending) << c.bytes;
        if (c.bytes == 4095)
        {
            EXPECT_EQ(writer.Write("y").level, 0);
            EXPECT_EQ(counter.Calls(FaultLayer::k_write), 1) << "one more byte hands all 4,096 over at once";
        }
        EXPECT_EQ(writer.Close().level, 0);
        // The 4,095 row gained the extra "y" above, hence 4,096 bytes on disk.
        EXPECT_EQ(Contents(path).size(), c.bytes == 4095 ? 4096 : c.bytes);
    }
}

TEST_F(LineWriterTest, LinesWaitUntilTheFileIsOpen)
{
    const std::string path = m_dir.File("later.txt");
    LineWriter writer;
    EXPECT_EQ(writer.WriteLine("first").level, 0);
    EXPECT_EQ(writer.WriteLine("").level, 0);
    EXPECT_EQ(writer.Flush().level, 0);
    // "first" with CR LF is 7 bytes and the empty line is 2, giving 9.
    EXPECT_EQ(writer.Pending(), 9u) << "a flush without a file keeps the text";
    ASSERT_EQ(writer.Create(path.c_str()).level, 0);
    EXPECT_EQ(writer.WriteLine("third").level, 0);
    EXPECT_EQ(writer.Close().level, 0);
    EXPECT_EQ(Contents(path), "first\r\n\r\nthird\r\n");

    LineWriter never;
    EXPECT_EQ(never.WriteLine("kept").level, 0);
    // Closing without ever having had a file succeeds and keeps the text: "kept" plus CR LF is 6
    // bytes.
    EXPECT_EQ(never.Close().level, 0);
    EXPECT_EQ(never.Pending(), 6u);
}

TEST_F(LineWriterTest, OpenForAppendWritesAtTheEnd)
{
    const std::string path = m_dir.File("append.txt");
    {
        LineWriter writer;
        ASSERT_EQ(writer.Create(path.c_str()).level, 0);
        // No explicit close follows; the destructor has to write this line out at the end of the
        // scope, before the file is reopened.
        writer.WriteLine("one");
    }
    LineWriter writer;
    ASSERT_EQ(writer.OpenForAppend(path.c_str()).level, 0);
    writer.WriteLine("two");
    EXPECT_EQ(writer.Close().level, 0);
    EXPECT_EQ(Contents(path), "one\r\ntwo\r\n");

    // The writer was closed above, so the same object can be opened again; appending needs an
    // existing file.
    const InstallerStatus missing = writer.OpenForAppend(m_dir.File("missing").c_str());
    EXPECT_EQ(missing.level, 3);
    EXPECT_EQ(missing.action.kind, InstallerStatus::k_actionOpen);
}

TEST_F(LineWriterTest, AFailedFlushDropsItsBytesAndStillCloses)
{
    const std::string path = m_dir.File("fail.txt");
    LineWriter writer;
    ASSERT_EQ(writer.Create(path.c_str()).level, 0);
    writer.WriteLine("lost");
    FaultLayer faults;
    // Only the first write fails, so a second attempt would succeed and leave "lost" in the file.
    // The empty file below therefore shows that the bytes are dropped, not retried.
    faults.FailNth(FaultLayer::k_write, 1);
    const InstallerStatus status = writer.Close();
    EXPECT_EQ(status.level, 3);
    EXPECT_EQ(status.action.kind, InstallerStatus::k_actionWrite);
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(writer.Pending(), 0u);
    EXPECT_EQ(Contents(path), "");
}
} // namespace
