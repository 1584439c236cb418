// The POSIX layer: open modes, reads and writes at the end of a file,
// permissions, locks, moves and copies (with injected faults), end of file,
// absolute paths, free space and folder walks over links.

#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Support/FaultLayer.h"
#include "System/File/FileTestSupport.h"

#include <climits>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace File = Quorvane::File;
namespace Mode = File::Mode;
using FileTest::ReadFile;
using FileTest::TempDir;
using FileTest::WriteFile;
using QuorvaneTest::FaultLayer;

// Sends the public file calls down to the POSIX layer on real files and compares the outcome with
// what the system itself reports. The fixture fixes the umask and clears the error stack, so
// expected permissions and error texts depend on the running test alone. A FaultLayer placed on
// top can break a copy or a move halfway, because those operations dispatch their own opens,
// reads, writes and closes from the top of the stack. Checks that need another process run in
// InChild, whose int result the parent compares.
mode_t Permissions(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Yields an empty string when there is no record or no text, so a missing error shows as a failed
// comparison and not as a crash.
std::string TopErrorText()
{
    const Quorvane::Debug::ErrorStackRecord* head = File::GetLastErrorStack();
    return head != nullptr && head->m_text != nullptr ? head->m_text : "";
}

using QuorvaneTest::InChild;

class PosixLayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The umask belongs to the whole process, so the old one is kept for TearDown. 022 removes
        // write permission for group and others from new files.
        m_umask = ::umask(022);
        // Records left by an earlier test would otherwise be taken for this test's error.
        File::SetLastErrorStack(nullptr);
    }
    void TearDown() override
    {
        ::umask(m_umask);
        File::SetLastErrorStack(nullptr);
    }

    std::string Path(const std::string& name) const { return m_dir / name; }

    TempDir m_dir;
    mode_t m_umask = 022;
};

// ---------------------------------------------------------------------------
// Open modes

struct OpenCase
{
    const char* what;
    int mode;
    // Whether f holds "old" before the open; if not, it does not exist.
    bool exists;
    bool opens;
    int error;
    // What ReadFile must return afterwards; "<missing>" stands for a file that is not there.
    const char* contentAfter;
};

TEST_F(PosixLayerTest, OpenModes)
{
    const OpenCase cases[] = {
        {"read an existing file", Mode::read | Mode::mustexist, true, true, 0, "old"},
        {"read a missing file", Mode::read | Mode::mustexist, false, false, File::Error::k_cannotOpen,
         "<missing>"},
        {"create new over an existing file", 0x0C03, true, false, File::Error::k_cannotOpen, "old"},
        {"create new", 0x0C03, false, true, 0, ""},
        {"create or empty an existing file", 0x0402, true, true, 0, ""},
        {"read-write, created when missing", 0x0203, false, true, 0, ""},
        {"read-write keeps an existing file", 0x0203, true, true, 0, "old"},
        {"truncate on open", Mode::read | Mode::write | Mode::truncate, true, true, 0, ""},
    };
    for (const OpenCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = Path("f");
        ::unlink(path.c_str());
        if (c.exists)
        {
            ASSERT_TRUE(WriteFile(path, "old"));
        }
        // A successful open does not clear the last error, so a failure in an earlier case would
        // otherwise show up in this one.
        File::SetLastError(0);
        File::StreamRecord* file = nullptr;
        EXPECT_EQ(File::Open(path.c_str(), c.mode, file), c.opens);
        EXPECT_EQ(File::GetLastError(), c.error);
        if (file != nullptr)
        {
            EXPECT_STREQ(file->path, path.c_str());
            EXPECT_EQ(file->mode, c.mode);
            EXPECT_TRUE(File::Close(file));
        }
        EXPECT_EQ(ReadFile(path), c.contentAfter);
    }
}

TEST_F(PosixLayerTest, OpenForAppendWritesAtTheEnd)
{
    ASSERT_TRUE(WriteFile(Path("log"), "one\n"));
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open(Path("log").c_str(), Mode::write | Mode::append, file));
    // This is the sequential form with no SetPos before it, so it is the append mode that places
    // the four bytes after "one\n".
    EXPECT_TRUE(File::Write(file, "two\n", 4));
    EXPECT_TRUE(File::Close(file));
    EXPECT_EQ(ReadFile(Path("log")), "one\ntwo\n");
}

TEST_F(PosixLayerTest, TemporaryFileLosesItsNameButStaysUsable)
{
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open(Path("tmp").c_str(), 0x0403 | Mode::temporary, file));
    // The name is gone as soon as the file is open. POSIX keeps the data until the last descriptor
    // is closed, so the write and read below still work.
    EXPECT_FALSE(FileTest::PathExists(Path("tmp")));
    EXPECT_TRUE(File::Write(file, "abc", 0, 3));
    char buffer[4] = {};
    EXPECT_TRUE(File::Read(file, buffer, 0, 3));
    EXPECT_STREQ(buffer, "abc");
    EXPECT_TRUE(File::Close(file));
}

TEST_F(PosixLayerTest, OpeningAFolderFailsAsNotFound)
{
    File::StreamRecord* file = nullptr;
    // POSIX lets a folder be opened for reading, so the layer itself has to refuse it. That is why
    // the error is k_notFound with a "Posix Read" text, not k_cannotOpen.
    EXPECT_FALSE(File::Open(m_dir.Path().c_str(), Mode::read | Mode::mustexist, file));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(File::GetLastError(), File::Error::k_notFound);
    EXPECT_EQ(TopErrorText(), "Posix Read - File not found - " + m_dir.Path());
    EXPECT_EQ(File::GetLastErrorStack()->m_category, 1);
}

TEST_F(PosixLayerTest, OpeningAMissingFileNamesItOnTheErrorStack)
{
    File::StreamRecord* file = nullptr;
    EXPECT_FALSE(File::Open(Path("nope").c_str(), Mode::read | Mode::mustexist, file));
    EXPECT_EQ(TopErrorText(), "Posix Open - " + Path("nope"));
    EXPECT_EQ(File::GetLastErrorStack()->m_code, File::Error::k_cannotOpen);
}

TEST_F(PosixLayerTest, OpenWithoutReadOrWriteIsAMisuse)
{
    // Mode 0 asks for neither reading nor writing. The misuse is reported twice, by an assertion
    // that the recorder collects and by an ordinary failure with its own error.
    FileTest::AssertRecorder asserts;
    File::StreamRecord* file = nullptr;
    EXPECT_FALSE(File::Open(Path("f").c_str(), 0, file));
    EXPECT_EQ(File::GetLastError(), File::Error::k_badArgument);
    EXPECT_EQ(TopErrorText(), "Posix Open - Bad file mode - " + Path("f"));
    EXPECT_EQ(asserts.Expressions(), std::vector<std::string>{"read || write"});
    EXPECT_FALSE(FileTest::PathExists(Path("f")));
}

TEST_F(PosixLayerTest, NewFilesAndFoldersGetTheUsualPermissionsLessTheUmask)
{
    ASSERT_TRUE(File::Create(Path("file").c_str(), 0x0C02));
    ASSERT_TRUE(File::CreateDirectory(Path("folder").c_str(), false));
    ASSERT_TRUE(File::CreateDirectory(Path("a/b/c").c_str(), true));
    // The values are the usual 0666 and 0777 less the umask 022, giving 0644 and 0755.
    // Intermediate folders made by the recursive form get the same permissions as the last one.
    EXPECT_EQ(Permissions(Path("file")), 0644u);
    EXPECT_EQ(Permissions(Path("folder")), 0755u);
    EXPECT_EQ(Permissions(Path("a/b")), 0755u);
    EXPECT_EQ(Permissions(Path("a/b/c")), 0755u);
}

// ---------------------------------------------------------------------------
// Reading and writing

TEST_F(PosixLayerTest, ReadingPastTheEndDeliversWhatThereIs)
{
    ASSERT_TRUE(WriteFile(Path("f"), std::string(100, 'x')));
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open(Path("f").c_str(), Mode::read | Mode::mustexist, file));
    char buffer[100];
    int count = 100;
    // Offset 90 of a 100-byte file leaves 10 bytes, so the request for 100 succeeds with count 10.
    EXPECT_TRUE(File::Read(file, buffer, 90, &count));
    EXPECT_EQ(count, 10);
    EXPECT_EQ(File::GetLastError(), File::Error::k_endOfFile);
    EXPECT_EQ(TopErrorText(), "Posix Read - End of File - " + Path("f"));

    // The sequential by-value form needs every byte.
    ASSERT_TRUE(File::SetPos(file, 96, 0));
    EXPECT_FALSE(File::Read(file, buffer, 10));
    // The offset is set again because the failed read may have moved it. Four bytes remain after
    // 96, exactly what the next read asks for.
    ASSERT_TRUE(File::SetPos(file, 96, 0));
    EXPECT_TRUE(File::Read(file, buffer, 4));
    EXPECT_TRUE(File::Close(file));
}

TEST_F(PosixLayerTest, WritesInvalidateTheCachedInformation)
{
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open(Path("f").c_str(), 0x0403, file));
    // This first query fills the cached record with size 0. Without the invalidation checked
    // below, the query after the write would still return 0.
    EXPECT_EQ(File::GetFileInfo(file)->size, 0);
    ASSERT_TRUE(File::Write(file, "hello", 0, 5));
    EXPECT_FALSE(file->infovalid);
    EXPECT_EQ(File::GetFileInfo(file)->size, 5);
    EXPECT_STREQ(File::GetFileInfo(file)->name, Path("f").c_str());

    // Origin 0 sets the size to 2; origin 2 then adds 8 to the current end, giving 10. The file
    // offset follows to the new end, and the added bytes read as zeros.
    ASSERT_TRUE(File::SetEOF(file, 2, 0));
    EXPECT_EQ(File::GetFileInfo(file)->size, 2);
    ASSERT_TRUE(File::SetEOF(file, 8, 2));
    EXPECT_EQ(File::GetFileInfo(file)->size, 10);
    Quorvane::int64 position = 0;
    EXPECT_TRUE(File::GetPos(file, position));
    EXPECT_EQ(position, 10);
    EXPECT_TRUE(File::Close(file));
    EXPECT_EQ(ReadFile(Path("f")), std::string("he") + std::string(8, '\0'));
}

TEST_F(PosixLayerTest, ModificationTimeRoundTripsInWholeSeconds)
{
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open(Path("f").c_str(), 0x0403, file));
    // 2001-01-01 00:00:00 UTC and later than 2038, both exact to the second.
    for (const Quorvane::int64 seconds : {31622400LL, 1300000000LL})
    {
        // Times are nanoseconds counted from the start of 2000: 31622400 seconds are 366 days, the
        // length of that leap year. The larger value becomes 1.3e18, which still fits in a signed
        // 64-bit integer.
        const Quorvane::Time::Time when = seconds * 1000000000LL;
        ASSERT_TRUE(File::SetFileModTime(file, when));
        File::FileInfo info;
        ASSERT_TRUE(File::GetFileInfo(Path("f").c_str(), &info));
        EXPECT_EQ(info.time2, when);
        EXPECT_EQ(info.time1, when);
        // A query by path leaves name null, whereas a query through an open handle fills it in.
        EXPECT_EQ(info.name, nullptr);
        EXPECT_EQ(info.attributes, File::k_attrFile);
        EXPECT_TRUE(info.regular);
    }
    EXPECT_TRUE(File::Close(file));
}

TEST_F(PosixLayerTest, AttributesSwitchWritePermission)
{
    ASSERT_TRUE(WriteFile(Path("f"), "x"));
    ::chmod(Path("f").c_str(), 0664);
    // Read-only clears all three write bits, 0664 to 0444. Clearing the attribute gives back the
    // owner's bit alone, so the group's write permission does not return and the result is 0644.
    ASSERT_TRUE(File::SetAttributes(Path("f").c_str(), File::k_attrFile | File::k_attrReadOnly));
    EXPECT_EQ(Permissions(Path("f")), 0444u);
    // Writable again means writable by the owner, not by everyone.
    ASSERT_TRUE(File::SetAttributes(Path("f").c_str(), File::k_attrFile));
    EXPECT_EQ(Permissions(Path("f")), 0644u);
    EXPECT_FALSE(File::SetAttributes(Path("missing").c_str(), File::k_attrFile));
}

TEST_F(PosixLayerTest, ReadOnlyMeansItCannotBeOpenedForWriting)
{
    ASSERT_TRUE(WriteFile(Path("ro"), "x"));
    ASSERT_TRUE(WriteFile(Path("rw"), "x"));
    ::chmod(Path("ro").c_str(), 0444);
    ::chmod(Path("rw").c_str(), 0666);
    ::chmod(m_dir.Path().c_str(), 0777);
    // 0444 denies writing to everybody, while 0666 and 0777 grant it to everybody. The expected
    // answers therefore hold for any ordinary user; root would pass the permission check even on
    // the 0444 file.
    const std::string ro = Path("ro");
    const std::string rw = Path("rw");
    const std::string dir = m_dir.Path();
    const int status = InChild(
        [&]
        {
            // Each wrong answer adds its own bit, so the status tells which checks failed: 10
            // would mean the writable file (2) and the missing one (8).
            int failures = 0;
            failures += File::IsReadOnly(ro.c_str()) ? 0 : 1;
            failures += File::IsReadOnly(rw.c_str()) ? 2 : 0;
            failures += File::IsReadOnly(dir.c_str()) ? 4 : 0;
            failures += File::IsReadOnly((dir + "/missing").c_str()) ? 8 : 0;
            return failures;
        },
        true);
    EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------------------
// Locks

TEST_F(PosixLayerTest, WriteLockKeepsOtherOpensOut)
{
    ASSERT_TRUE(WriteFile(Path("locked"), "x"));
    // The setting outlives the test, so the old value is kept and put back at the end.
    const bool previous = System_File::EnableFileLocking(true);
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open(Path("locked").c_str(), 0x0003, file));
    const std::string path = Path("locked");
    // Returns 0 when the child could open the file and the child's last error otherwise, so one
    // comparison covers both outcomes.
    auto openInChild = [&](int mode)
    {
        return InChild(
            [&]
            {
                File::StreamRecord* other = nullptr;
                if (!File::Open(path.c_str(), mode, other))
                    return File::GetLastError();
                File::Close(other);
                return 0;
            });
    };
    // While the first handle is open, another 0x0003 open is refused, but 0x0007 and a plain read
    // get through. The lock does not shut out all modes.
    EXPECT_EQ(openInChild(0x0003), File::Error::k_cannotOpen);
    EXPECT_EQ(openInChild(0x0007), 0);
    EXPECT_EQ(openInChild(Mode::read | Mode::mustexist), 0);
    // The lock belongs to this open, so another open in this process is kept out too.
    File::StreamRecord* second = nullptr;
    EXPECT_FALSE(File::Open(path.c_str(), 0x0003, second));
    EXPECT_EQ(File::GetLastError(), File::Error::k_cannotOpen);
    // The text for a lock conflict carries no path, unlike the one for a missing file.
    EXPECT_EQ(TopErrorText(), "Posix Open");
    EXPECT_TRUE(File::Close(file));
    // Closing the handle gives up the lock, so the same open that failed before now succeeds.
    EXPECT_EQ(openInChild(0x0003), 0);

    // With locking switched off, two 0x0003 opens of the same file can exist side by side.
    System_File::EnableFileLocking(false);
    ASSERT_TRUE(File::Open(path.c_str(), 0x0003, file));
    EXPECT_EQ(openInChild(0x0003), 0);
    EXPECT_TRUE(File::Close(file));
    System_File::EnableFileLocking(previous);
}

// ---------------------------------------------------------------------------
// Move and copy

TEST_F(PosixLayerTest, MoveNeverReplaces)
{
    ASSERT_TRUE(WriteFile(Path("a"), "A"));
    ASSERT_TRUE(WriteFile(Path("b"), "B"));
    // A plain POSIX rename would silently replace b, so the layer has to refuse an existing
    // destination itself. Both files must keep their contents.
    EXPECT_FALSE(File::Move(Path("a").c_str(), Path("b").c_str()));
    EXPECT_EQ(File::GetLastError(), File::Error::k_badArgument);
    EXPECT_EQ(ReadFile(Path("a")), "A");
    EXPECT_EQ(ReadFile(Path("b")), "B");

    EXPECT_TRUE(File::Move(Path("a").c_str(), Path("c").c_str()));
    EXPECT_FALSE(FileTest::PathExists(Path("a")));
    EXPECT_EQ(ReadFile(Path("c")), "A");
    EXPECT_FALSE(File::Move(Path("a").c_str(), Path("d").c_str()));
}

TEST_F(PosixLayerTest, MoveAcrossFileSystemsCopiesAndKeepsTheSourceOnFailure)
{
    struct stat here
    {
    };
    struct stat there
    {
    };
    // A rename cannot cross file systems, so the copying path runs only when the two folders are
    // on different devices. Otherwise the test is skipped.
    if (::stat(m_dir.Path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // A writable array is required, because mkdtemp replaces the X characters in place with the
    // name it chose.
    char pattern[] = "/dev/shm/qvn-move-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string other = pattern;
    ASSERT_TRUE(WriteFile(Path("a"), "payload"));
    {
        FaultLayer layer;
        // The first write belongs to the copy that stands in for the rename. Its failure must
        // remove the partial destination and leave the source, which is then the only complete
        // file.
        layer.FailNth(FaultLayer::k_write, 1);
        EXPECT_FALSE(File::Move(Path("a").c_str(), (other + "/a").c_str()));
        // Confirms that the move really went through the copy operation, so the injected fault hit
        // the intended path.
        EXPECT_GE(layer.Calls(FaultLayer::Only(System_File::Stacked::Op::copy)), 1);
    }
    EXPECT_EQ(ReadFile(Path("a")), "payload");
    EXPECT_FALSE(FileTest::PathExists(other + "/a"));

    EXPECT_TRUE(File::Move(Path("a").c_str(), (other + "/a").c_str()));
    EXPECT_FALSE(FileTest::PathExists(Path("a")));
    EXPECT_EQ(ReadFile(other + "/a"), "payload");
    ::unlink((other + "/a").c_str());
    ::rmdir(other.c_str());
}

TEST_F(PosixLayerTest, CopyWithoutOverwriteLeavesAnExistingFileAlone)
{
    ASSERT_TRUE(WriteFile(Path("src"), "new"));
    ASSERT_TRUE(WriteFile(Path("dst"), "old"));
    // The existing destination is reported as k_cannotOpen. A missing source below gives
    // k_notFound instead, and leaves no empty destination behind.
    EXPECT_FALSE(File::Copy(Path("src").c_str(), Path("dst").c_str(), false));
    EXPECT_EQ(File::GetLastError(), File::Error::k_cannotOpen);
    EXPECT_EQ(ReadFile(Path("dst")), "old");
    EXPECT_FALSE(File::Copy(Path("missing").c_str(), Path("other").c_str(), false));
    EXPECT_EQ(File::GetLastError(), File::Error::k_notFound);
    EXPECT_FALSE(FileTest::PathExists(Path("other")));
}

TEST_F(PosixLayerTest, CopyMovesLargeFilesInPieces)
{
    // The extra 3 bytes keep the size off any round piece size, so the last piece is a short one.
    std::string content(10 * 1024 * 1024 + 3, '\0');
    // The factor 7 varies the bytes within a block, and i / 4096 shifts the pattern from one block
    // to the next: byte 0 holds 0 and byte 4096 holds 1. Neighbouring blocks that changed places
    // would be noticed.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 4096);
    ASSERT_TRUE(WriteFile(Path("src"), content));
    ASSERT_TRUE(WriteFile(Path("dst"), "old and longer than nothing"));
    EXPECT_TRUE(File::Copy(Path("src").c_str(), Path("dst").c_str(), true));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 10 MiB strings.
    EXPECT_TRUE(ReadFile(Path("dst")) == content);
    // The listing would reveal a helper file left beside the destination.
    EXPECT_EQ(FileTest::ListFolder(m_dir.Path()), (std::vector<std::string>{"dst", "src"}));
}

struct CopyFault
{
    const char* what;
    FaultLayer::Ops ops;
    // Which matching call fails, counted from 1. The destination takes 2 for open because the
    // source is opened first.
    int n;
};

TEST_F(PosixLayerTest, FailedCopyKeepsTheOldDestinationAndLeavesNothingBehind)
{
    const std::string content(3 * 1024 * 1024, 'n');
    ASSERT_TRUE(WriteFile(Path("src"), content));
    const CopyFault faults[] = {
        {"first read", FaultLayer::k_read, 1},
        {"first write", FaultLayer::k_write, 1},
        {"open of the destination", FaultLayer::k_open, 2},
        {"close of the destination", FaultLayer::Only(System_File::Stacked::Op::close), 2},
    };
    for (const CopyFault& fault : faults)
    {
        SCOPED_TRACE(fault.what);
        // Written afresh for each fault, so that a destination damaged in one round does not spoil
        // the next.
        ASSERT_TRUE(WriteFile(Path("dst"), "old"));
        {
            FaultLayer layer;
            layer.FailNth(fault.ops, fault.n);
            EXPECT_FALSE(File::Copy(Path("src").c_str(), Path("dst").c_str(), true));
            // Exactly one injected failure shows that the copy broke at the intended place and not
            // for some other reason.
            EXPECT_EQ(layer.Failures(), 1);
        }
        // The old text can survive a fault at any of these stages only if the destination is not
        // emptied before the new data is complete.
        EXPECT_EQ(ReadFile(Path("dst")), "old");
        EXPECT_EQ(FileTest::ListFolder(m_dir.Path()), (std::vector<std::string>{"dst", "src"}));
    }
    // Without overwrite a failed copy removes the partial destination.
    {
        FaultLayer layer;
        layer.FailNth(FaultLayer::k_write, 1);
        EXPECT_FALSE(File::Copy(Path("src").c_str(), Path("fresh").c_str(), false));
    }
    EXPECT_FALSE(FileTest::PathExists(Path("fresh")));
}

TEST_F(PosixLayerTest, CopyOfASourceShorterThanItsSizeFails)
{
    ASSERT_TRUE(WriteFile(Path("src"), "only this"));
    ASSERT_TRUE(WriteFile(Path("dst"), "old"));
    FaultLayer layer;
    // The 9-byte source claims 1009 bytes. Running out of data must count as a failure, or a
    // truncated copy would pass as complete; both overwrite settings are checked.
    layer.OverstateSize(1000);
    EXPECT_FALSE(File::Copy(Path("src").c_str(), Path("dst").c_str(), true));
    EXPECT_EQ(ReadFile(Path("dst")), "old");
    EXPECT_FALSE(File::Copy(Path("src").c_str(), Path("fresh").c_str(), false));
    EXPECT_EQ(FileTest::ListFolder(m_dir.Path()), (std::vector<std::string>{"dst", "src"}));
}

// The replacement keeps the destination's permissions, not the new file's.
TEST_F(PosixLayerTest, CopyOverAFileKeepsItsMode)
{
    // 0444 is the telling case: an ordinary user could not open such a destination for writing,
    // yet the copy must succeed and leave it read-only.
    for (const mode_t mode : {mode_t{0755}, mode_t{0600}, mode_t{0444}})
    {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(WriteFile(Path("src"), "new"));
        ::chmod(Path("src").c_str(), 0644);
        ::unlink(Path("dst").c_str());
        ASSERT_TRUE(WriteFile(Path("dst"), "old"));
        ASSERT_EQ(::chmod(Path("dst").c_str(), mode), 0);
        EXPECT_TRUE(File::Copy(Path("src").c_str(), Path("dst").c_str(), true));
        EXPECT_EQ(ReadFile(Path("dst")), "new");
        struct stat info;
        ASSERT_EQ(::stat(Path("dst").c_str(), &info), 0);
        // The mask drops the file type bits from st_mode and keeps the permission and special
        // bits, which are what chmod set.
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
}

TEST_F(PosixLayerTest, CopyCarriesOnThroughShortReads)
{
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += std::to_string(i) + ",";
    ASSERT_TRUE(WriteFile(Path("src"), content));
    FaultLayer layer;
    layer.LimitReads(7);
    EXPECT_TRUE(File::Copy(Path("src").c_str(), Path("dst").c_str(), false));
    EXPECT_EQ(ReadFile(Path("dst")), content);
    // The content is 3890 bytes long, and 3890 / 7 rounds down to 555. Reads of at most 7 bytes
    // need at least 556 calls, so the comparison is strict.
    EXPECT_GT(layer.Calls(FaultLayer::k_read), static_cast<int>(content.size() / 7));
}

TEST_F(PosixLayerTest, FlushReportsAFailedSync)
{
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open(Path("f").c_str(), 0x0403, file));
    ASSERT_TRUE(File::Write(file, "data", 4));
    EXPECT_TRUE(File::Flush(file));
    {
        FaultLayer layer;
        // Only the first sync fails. The second flush in this scope succeeds, so a failed flush
        // leaves the handle usable.
        layer.FailNth(FaultLayer::k_fsync, 1);
        EXPECT_FALSE(File::Flush(file));
        EXPECT_EQ(File::GetLastError(), FaultLayer::k_injectedError);
        EXPECT_TRUE(File::Flush(file));
    }
    EXPECT_TRUE(File::SetCacheMode(file, Mode::nocache));
    // The cache choice is recorded in the handle's mode, next to the bits it was opened with.
    EXPECT_NE(file->mode & Mode::nocache, 0);
    EXPECT_TRUE(File::SetCacheMode(file, 0));
    EXPECT_TRUE(File::Close(file));
}

TEST_F(PosixLayerTest, MoveReportsAFailedRename)
{
    ASSERT_TRUE(WriteFile(Path("a"), "A"));
    {
        FaultLayer layer;
        layer.FailNth(FaultLayer::k_rename, 1);
        EXPECT_FALSE(File::Move(Path("a").c_str(), Path("b").c_str()));
        // The fault is used up by the first move, which must have left a in place, or this second
        // attempt would have nothing to move.
        EXPECT_TRUE(File::Move(Path("a").c_str(), Path("b").c_str()));
    }
    EXPECT_EQ(ReadFile(Path("b")), "A");
}

// ---------------------------------------------------------------------------
// Paths, working directory and free space

class WorkingDirectory
{
public:
    // Saves the current folder with plain getcwd and then enters the new one through the call
    // under test. A failure is only recorded here, because a constructor cannot return early with
    // ASSERT.
    explicit WorkingDirectory(const std::string& path)
    {
        char buffer[PATH_MAX];
        m_saved = ::getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "/";
        EXPECT_TRUE(File::SetWorkingDirectory(path.c_str()));
    }
    // Goes back with plain chdir, so the restoration does not depend on the layers. As a local of
    // the test it is destroyed before the fixture's folder, so the process has left that folder
    // before its removal.
    ~WorkingDirectory()
    {
        if (::chdir(m_saved.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << m_saved;
    }

private:
    std::string m_saved;
};

TEST_F(PosixLayerTest, MakeAbsolutePathCleansTheText)
{
    // The temporary folder may itself be reached through a link, while getcwd reports the resolved
    // path. Expected values are therefore built from the resolved form.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(m_dir.Path().c_str(), real), nullptr);
    const std::string cwd = real;
    WorkingDirectory inside(cwd);
    // In "/a/b/c/../../d/" the two ".." drop c and b, and the closing slash stays, giving "/a/d/".
    // A ".." at the root or at the very end is kept as it is. A double slash shrinks to one inside
    // a path but not at its start.
    const struct
    {
        const char* path;
        std::string expected;
    } cases[] = {
        {"a/./b/../c", cwd + "/a/c"},
        {"//x/y", "//x/y"},
        {"/x/./y", "/x/y"},
        {"/a/b/../../c", "/c"},
        {"/a/b/c/../../d/", "/a/d/"},
        {"/../x", "/../x"},
        {"/a/..", "/a/.."},
        {"/a/.", "/a/"},
        {"/a//b", "/a/b"},
        {"\\a\\b\\..\\c", "/a/c"},
        {"", cwd + "/"},
        {".", cwd + "/"},
    };
    for (const auto& c : cases)
    {
        char out[PATH_MAX];
        EXPECT_TRUE(File::MakeAbsolutePath(c.path, out, sizeof(out), false)) << c.path;
        EXPECT_EQ(out, c.expected) << c.path;
    }
    // "/a/long/path" needs 13 bytes with its terminator, so 8 must lead to a failure and not to a
    // shortened path.
    char small[8];
    EXPECT_FALSE(File::MakeAbsolutePath("/a/long/path", small, sizeof(small), false));
    EXPECT_EQ(System_File::GetLocalPath("x\\y"), cwd + "/x/y");

    char buffer[PATH_MAX];
    EXPECT_TRUE(File::GetWorkingDirectory(buffer, sizeof(buffer)));
    EXPECT_EQ(buffer, cwd);
}

TEST_F(PosixLayerTest, MakeAbsolutePathResolvesLinksOfExistingPrefixes)
{
    char real[PATH_MAX];
    ASSERT_NE(::realpath(m_dir.Path().c_str(), real), nullptr);
    ASSERT_TRUE(File::CreateDirectory(Path("target/sub").c_str(), true));
    ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
    char out[PATH_MAX];
    // The last argument asks for links to be resolved. link becomes target and sub exists below
    // it; missing does not exist, so it is appended unchanged.
    ASSERT_TRUE(File::MakeAbsolutePath((m_dir.Path() + "/link/sub/missing").c_str(), out, sizeof(out), true));
    EXPECT_EQ(out, std::string(real) + "/target/sub/missing");
}

TEST_F(PosixLayerTest, RootCharsAndAbsolutePaths)
{
    EXPECT_EQ(File::GetRootChars("/a"), 1);
    // A backslash counts as a root character just like a slash. A null path is answered with 0
    // characters.
    EXPECT_EQ(File::GetRootChars("\\a"), 1);
    EXPECT_EQ(File::GetRootChars("a"), 0);
    EXPECT_EQ(File::GetRootChars(nullptr), 0);
    // The mounted-volumes folder is the installer build's alone.
    EXPECT_EQ(File::GetRootChars("/Volumes/Disk/Data"), 1);
    EXPECT_TRUE(File::IsAbsolutePath("\\a"));
    EXPECT_FALSE(File::IsAbsolutePath("a/b"));
    EXPECT_FALSE(File::IsAbsolutePath(nullptr));
}

TEST_F(PosixLayerTest, FreeSpaceOfAMissingPathIsThatOfItsFolder)
{
    const Quorvane::uint64 folder = File::GetFreeSpace(m_dir.Path().c_str());
    EXPECT_GT(folder, 0u);
    // Neither "not" nor "yet" exists, so the call has to climb several levels until it reaches the
    // temporary folder.
    const Quorvane::uint64 missing = File::GetFreeSpace(Path("not/yet/there.bin").c_str());
    EXPECT_GT(missing, 0u);
    // Other processes write meanwhile; the two readings are of the same volume.
    EXPECT_LT(missing > folder ? missing - folder : folder - missing, 1ull << 30);
    EXPECT_EQ(File::GetFreeSpace(""), 0u);
    // A relative name with no folder part offers no existing parent to fall back on, so the answer
    // is 0, as for an empty path.
    EXPECT_EQ(File::GetFreeSpace("relative-and-missing"), 0u);
}

// ---------------------------------------------------------------------------
// Folder walks

struct Entry
{
    std::string name;
    bool isdir;
    bool islink;
    // Orders by name alone, so the set holds one entry per name and a second report of the same
    // name is dropped.
    bool operator<(const Entry& other) const { return name < other.name; }
    // Compares all three fields, so comparing two sets checks the flags as well as the names.
    bool operator==(const Entry& other) const = default;
};

// The set travels to the callback as the untyped param, since the lambda captures nothing.
// Returning true keeps the walk going, so every reported entry is collected.
std::set<Entry> Walk(const std::string& path, bool linksAsFiles)
{
    std::set<Entry> entries;
    File::ProcessDirFast(
        path.c_str(), &entries,
        [](const File::ProcessDirParms& entry)
        {
            static_cast<std::set<Entry>*>(entry.param)->insert({entry.name, entry.isdir, entry.islink});
            return true;
        },
        linksAsFiles);
    return entries;
}

TEST_F(PosixLayerTest, WalkReportsLinksWithoutFollowingThemIntoFolders)
{
    ASSERT_TRUE(WriteFile(Path("file"), "x"));
    ASSERT_TRUE(File::CreateDirectory(Path("folder").c_str(), false));
    ASSERT_EQ(::symlink("file", Path("to-file").c_str()), 0);
    ASSERT_EQ(::symlink("folder", Path("to-folder").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);

    // The dangling link and the pipe are left out here. With links taken as files the dangling one
    // appears too, while the pipe is missing from both walks. The link to a folder has isdir
    // false, which keeps walkers from descending into it.
    const std::set<Entry> resolved = {{"file", false, false},
                                      {"folder", true, false},
                                      {"to-file", false, true},
                                      {"to-folder", false, true}};
    EXPECT_EQ(Walk(m_dir.Path(), false), resolved);
    const std::set<Entry> asFiles = {{"file", false, false},
                                     {"folder", true, false},
                                     {"to-file", false, true},
                                     {"to-folder", false, true},
                                     {"dangling", false, true}};
    EXPECT_EQ(Walk(m_dir.Path(), true), asFiles);
}

// A walker that descends into every folder entry.
int CountTree(const std::string& folder, int depth)
{
    // The limit turns an endless descent into a hugely negative total, so the test fails with a
    // number instead of exhausting the call stack.
    if (depth > 64)
        return -1000000;
    struct Context
    {
        std::string folder;
        int depth;
        int count;
    } context{folder, depth, 0};
    File::ProcessDirFast(
        folder.c_str(), &context,
        [](const File::ProcessDirParms& entry)
        {
            auto* c = static_cast<Context*>(entry.param);
            // Links and files count as well as folders, but only entries with isdir set are
            // entered. The subtotal of each one is added to its parent's.
            ++c->count;
            if (entry.isdir)
                c->count += CountTree(c->folder + "/" + entry.name, c->depth + 1);
            return true;
        },
        false);
    return context.count;
}

TEST_F(PosixLayerTest, LinkCycleCannotMakeAWalkLoop)
{
    ASSERT_TRUE(File::CreateDirectory(Path("a/b").c_str(), true));
    ASSERT_EQ(::symlink("..", Path("a/b/up").c_str()), 0);
    ASSERT_EQ(::symlink(m_dir.Path().c_str(), Path("a/root").c_str()), 0);
    // The four are a, a/b, a/root and a/b/up. Following either link would lead back to a folder
    // already on the way down, and the count would not end.
    EXPECT_EQ(CountTree(m_dir.Path(), 0), 4);
}

TEST_F(PosixLayerTest, WalkStopsWhenTheCallbackSaysSo)
{
    for (const char* name : {"1", "2", "3"})
        ASSERT_TRUE(WriteFile(Path(name), name));
    int calls = 0;
    // The callback returns true at the first entry (1 < 2) and false at the second (2 < 2), so the
    // third file is not visited. A stopped walk returns false.
    EXPECT_FALSE(File::ProcessDirFast(
        m_dir.Path().c_str(), &calls,
        [](const File::ProcessDirParms& entry) { return ++*static_cast<int*>(entry.param) < 2; }, true));
    EXPECT_EQ(calls, 2);
    // A missing folder also returns false, here with k_badArgument as the last error.
    EXPECT_FALSE(File::ProcessDirFast(
        Path("missing").c_str(), &calls, [](const File::ProcessDirParms&) { return true; }, true));
    EXPECT_EQ(File::GetLastError(), File::Error::k_badArgument);
}
} // namespace
