// The public file interface: the read and write forms and their counts,
// reopening, whole-file loading, information of open files and the per-thread
// last error.

#include "Quorvane/File.h"
#include "Quorvane/Memory.h"
#include "Support/FaultLayer.h"
#include "System/File/FileTestSupport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace
{
namespace File = Quorvane::File;
namespace Mode = File::Mode;
using FileTest::ReadFile;
using FileTest::TempDir;
using FileTest::WriteFile;
using QuorvaneTest::FaultLayer;

// Runs the public file calls on real files in a temporary folder and pins down what callers get
// back: counts, handles, pointers and the last error. A test opens a handle, acts on it, and then
// checks the disk with plain POSIX helpers that bypass the layers. Injected failures come from a
// FaultLayer, whose scope bounds how long its faults apply. The closing test stands outside the
// fixture because it concerns error state across threads, not a particular file.
class FileInterfaceTest : public ::testing::Test
{
protected:
    // A failed open is recorded without ending the test, and the null set here is returned, so
    // callers assert on the handle before they use it. Despite the name, a mode such as 0x0403
    // also creates a missing file.
    File::StreamRecord* OpenExisting(const std::string& name, int mode = Mode::read | Mode::mustexist)
    {
        File::StreamRecord* file = nullptr;
        EXPECT_TRUE(File::Open((m_dir / name).c_str(), mode, file));
        return file;
    }

    TempDir m_dir;
};

TEST_F(FileInterfaceTest, ReadFormsReportWhatArrived)
{
    ASSERT_TRUE(WriteFile(m_dir / "four", "abcd"));
    File::StreamRecord* file = OpenExisting("four");
    ASSERT_NE(file, nullptr);
    char buffer[16] = {};

    // Asking for 10 bytes of a 4-byte file succeeds with count 4 and still records end of file, so
    // the result and the last error have to be read separately.
    int count = 10;
    EXPECT_TRUE(File::Read(file, buffer, 0, &count));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(File::GetLastError(), File::Error::k_endOfFile);
    // The positional by-value form accepts the same short read, although it has no count through
    // which to report it.
    EXPECT_TRUE(File::Read(file, buffer, 0, 10));
    // Sequential: the by-value form wants every byte.
    EXPECT_FALSE(File::Read(file, buffer, 10));
    ASSERT_TRUE(File::SetPos(file, 1, 0));
    count = 2;
    EXPECT_TRUE(File::Read(file, buffer, &count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(buffer, 2), "bc");
    // Origin 2 counts from the end: 4 - 1 is offset 3, which holds 'd'. Origin 0 above counted
    // from the start.
    ASSERT_TRUE(File::SetPos(file, -1, 2));
    EXPECT_TRUE(File::Read(file, buffer, 1));
    EXPECT_EQ(buffer[0], 'd');

    // A failing layer: the count comes back 0 from the plain forms and
    // unchanged from the forms that name a layer.
    {
        FaultLayer layer;
        // Three reads in a row must fail here. FailNth would fail just one of them and let the
        // later ones through.
        layer.FailFrom(FaultLayer::k_read, 1);
        count = 3;
        EXPECT_FALSE(File::Read(file, buffer, 0, &count));
        EXPECT_EQ(count, 0);
        count = 3;
        EXPECT_FALSE(File::Read(file, buffer, &count));
        EXPECT_EQ(count, 0);
        count = 3;
        EXPECT_FALSE(File::Read(System_File::Stacked::GetStack(), file, buffer, 0, &count));
        EXPECT_EQ(count, 3);
        // The layer below the fault layer still reads.
        EXPECT_TRUE(File::Read(System_File::Stacked::GetStack()->next, file, buffer, 0, &count));
        // This 3 is a real count, not a leftover: three bytes from offset 0 fit in the 4-byte
        // file.
        EXPECT_EQ(count, 3);
    }
    EXPECT_TRUE(File::Close(file));
}

TEST_F(FileInterfaceTest, WriteCountsStayOnFailure)
{
    File::StreamRecord* file = OpenExisting("w", 0x0403);
    ASSERT_NE(file, nullptr);
    int count = 5;
    EXPECT_TRUE(File::Write(file, "hello", 0, &count));
    EXPECT_EQ(count, 5);
    count = 3;
    EXPECT_TRUE(File::Write(file, "xyz", &count));
    {
        FaultLayer layer;
        layer.FailNth(FaultLayer::k_write, 1);
        // A failed write keeps the requested 2 in count, where the plain read forms would store 0.
        // The count alone therefore does not tell whether anything was written.
        count = 2;
        EXPECT_FALSE(File::Write(file, "!!", 0, &count));
        EXPECT_EQ(count, 2);
        EXPECT_EQ(File::GetLastError(), FaultLayer::k_injectedError);
    }
    EXPECT_TRUE(File::Write(System_File::Stacked::GetStack(), file, "H", 0, 1));
    EXPECT_TRUE(File::Close(file));
    // Positional writes leave the file's offset alone, so the sequential
    // write landed at the start.
    EXPECT_EQ(ReadFile(m_dir / "w"), "Hyzlo");
}

TEST_F(FileInterfaceTest, FailedOpenLeavesTheHandleAlone)
{
    // An invalid but non-null marker, compared and not dereferenced. Starting from null could not
    // tell an untouched handle from one that was cleared.
    File::StreamRecord* file = reinterpret_cast<File::StreamRecord*>(0x10);
    FaultLayer layer;
    layer.FailNth(FaultLayer::k_open, 1);
    EXPECT_FALSE(File::Open((m_dir / "x").c_str(), 0x0403, file));
    EXPECT_EQ(file, reinterpret_cast<File::StreamRecord*>(0x10));
    // The mode creates missing files, so the absence of x shows that the failing layer ended the
    // call before the POSIX layer acted.
    EXPECT_FALSE(FileTest::PathExists(m_dir / "x"));
}

TEST_F(FileInterfaceTest, ReopenNeverCreatesOrEmptiesTheFile)
{
    // Each mode would create, empty or delete the file if opened again as it is.
    for (const int mode : {0x0403, 0x0C03, 0x0203 | Mode::truncate, 0x0403 | Mode::temporary})
    {
        // The unlink below is needed because 0x0C03 refuses an existing file, and the round before
        // leaves f behind.
        SCOPED_TRACE(mode);
        ::unlink((m_dir / "f").c_str());
        File::StreamRecord* file = nullptr;
        ASSERT_TRUE(File::Open((m_dir / "f").c_str(), mode, file));
        ASSERT_TRUE(File::Write(file, "kept", 0, 4));
        // A temporary file loses its name at open, so there is no path left to open again. The
        // failed reopen nulls the handle, unlike a failed Open, which leaves it alone.
        if ((mode & Mode::temporary) != 0)
        {
            EXPECT_FALSE(File::Reopen(file));
            EXPECT_EQ(file, nullptr);
            EXPECT_FALSE(FileTest::PathExists(m_dir / "f"));
            continue;
        }
        ASSERT_TRUE(File::Reopen(file));
        ASSERT_NE(file, nullptr);
        // Zero filling supplies the terminator that the four bytes read do not bring with them.
        char buffer[8] = {};
        EXPECT_TRUE(File::Read(file, buffer, 0, 4));
        EXPECT_STREQ(buffer, "kept");
        EXPECT_TRUE(File::Close(file));
    }

    // A file that went away is not made again.
    File::StreamRecord* file = OpenExisting("f", 0x0403);
    ASSERT_NE(file, nullptr);
    ::unlink((m_dir / "f").c_str());
    EXPECT_FALSE(File::Reopen(file));
    EXPECT_EQ(file, nullptr);
    EXPECT_FALSE(FileTest::PathExists(m_dir / "f"));
}

TEST_F(FileInterfaceTest, LoadFileHandsBackTheDataOrNothing)
{
    ASSERT_TRUE(WriteFile(m_dir / "data", "payload"));
    void* data = nullptr;
    unsigned int size = 0;
    ASSERT_TRUE(System_File::LoadFile((m_dir / "data").c_str(), &data, &size, 0));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 7u);
    // Comparing as a C string requires a zero byte after the data, which the reported size of 7
    // does not include.
    EXPECT_STREQ(static_cast<const char*>(data), "payload");
    EXPECT_TRUE(System_File::UnloadFile(data));

    ASSERT_TRUE(WriteFile(m_dir / "empty", ""));
    for (const std::string name : {"empty", "missing"})
    {
        // Starting from a non-null marker proves that the call itself stores the null. An empty
        // file counts as a failure just as a missing one does.
        data = reinterpret_cast<void*>(0x1);
        EXPECT_FALSE(System_File::LoadFile((m_dir / name).c_str(), &data, &size, 0)) << name;
        EXPECT_EQ(data, nullptr) << name;
    }

    // A read that fails, or a file shorter than its stated size, hands back
    // no pointer at all.
    for (const bool shorter : {false, true})
    {
        FaultLayer layer;
        // OverstateSize adds to the real size, so the 7-byte file claims 12 bytes and reading runs
        // dry 5 bytes early.
        if (shorter)
            layer.OverstateSize(5);
        else
            layer.FailNth(FaultLayer::k_read, 1);
        data = reinterpret_cast<void*>(0x1);
        EXPECT_FALSE(System_File::LoadFile((m_dir / "data").c_str(), &data, &size, 0));
        EXPECT_EQ(data, nullptr);
    }

    // Short reads are carried on until the whole file is there.
    FaultLayer layer;
    // With at most 3 bytes per read, the 7 bytes need three reads: 3, 3 and 1.
    layer.LimitReads(3);
    ASSERT_TRUE(System_File::LoadFile((m_dir / "data").c_str(), &data, &size, 0));
    EXPECT_STREQ(static_cast<const char*>(data), "payload");
    System_File::UnloadFile(data);
}

TEST_F(FileInterfaceTest, InformationOfAnOpenFile)
{
    ASSERT_TRUE(WriteFile(m_dir / "f", "12345"));
    File::StreamRecord* file = OpenExisting("f");
    ASSERT_NE(file, nullptr);
    File::FileInfo info;
    ASSERT_TRUE(File::GetFileInfo(file, &info));
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.kind, File::k_kindFile);
    EXPECT_STREQ(info.name, file->path);
    // The one-argument form points into the open file's own record, so the caller does not own the
    // result.
    EXPECT_EQ(File::GetFileInfo(file), &file->info);

    // A layer that answers in the call's own record still gives a lasting answer.
    {
        FaultLayer layer;
        layer.OverstateSize(10);
        const File::FileInfo* shown = File::GetFileInfo(file);
        // The layer adds 10 to the real 5. The record inside the handle keeps 5, so the answer has
        // to live somewhere else.
        EXPECT_EQ(shown->size, 15);
        EXPECT_EQ(file->info.size, 5);
    }
    {
        FaultLayer layer;
        layer.FailNth(FaultLayer::Only(System_File::Stacked::Op::getfileinfo), 1);
        const File::FileInfo* empty = File::GetFileInfo(file);
        // Even on failure the pointer is usable. Callers recognise the failure by size -1 and
        // k_kindNone, not by null.
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->size, -1);
        EXPECT_EQ(empty->kind, File::k_kindNone);
    }
    EXPECT_TRUE(File::Close(file));
}

TEST_F(FileInterfaceTest, ExistsAndKinds)
{
    ASSERT_TRUE(WriteFile(m_dir / "f", "x"));
    EXPECT_EQ(File::Exists(nullptr), File::k_kindNone);
    EXPECT_EQ(File::Exists((m_dir / "f").c_str()), File::k_kindFile);
    EXPECT_EQ(File::Exists(m_dir.Path().c_str()), File::k_kindDirectory);
    EXPECT_EQ(File::Exists((m_dir / "nope").c_str()), File::k_kindNone);
    EXPECT_TRUE(File::IsFile((m_dir / "f").c_str()));
    EXPECT_FALSE(File::IsFile(m_dir.Path().c_str()));
    EXPECT_TRUE(File::IsDirectory(m_dir.Path().c_str()));
    EXPECT_FALSE(File::IsDirectory((m_dir / "f").c_str()));
}

TEST(ThreadedFileError, LastErrorsBelongToTheirThread)
{
    TempDir dir;
    File::SetLastError(42);
    File::SetLastExternalError(7);
    int other = -1;
    int otherExternal = -1;
    std::thread(
        [&]
        {
            other = File::GetLastError();
            otherExternal = File::GetLastExternalError();
            // Setting 5 here must not reach the main thread, which still expects 42 after the
            // join.
            File::SetLastError(5);
        })
        .join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(otherExternal, 0);
    EXPECT_EQ(File::GetLastError(), 42);
    EXPECT_EQ(File::GetLastExternalError(), 7);
    EXPECT_EQ(System_File::GetFileError()->lastError, 42);
    // Success does not clear the last error.
    EXPECT_EQ(File::Exists(dir.Path().c_str()), File::k_kindDirectory);
    EXPECT_EQ(File::GetLastError(), 42);
}
} // namespace
