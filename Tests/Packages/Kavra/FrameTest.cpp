// The archive library's frame: the per-thread last error, the archive list
// and its order, archive properties, library switches, reference counts and
// their misuse, and the reference-count race between threads that resolve
// handles and a thread that closes the archive.
#include "Packages/Kavra/KavraStacksPriv.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Packages/Kavra/SFileGlobals.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/String.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;

/// A few small archives on disk for the tests to open.
class FrameTest : public ::testing::Test
{
protected:
    // Builds archive number n on each call, writes it into the fixture's directory and returns its
    // path. The content depends on n alone: for n = 2 it is one file "file2" of 202 pattern bytes.
    // Calling it just to learn the name goes through the same build and write again.
    std::string ArchivePath(int n)
    {
        ArchiveSpec spec;
        spec.files.push_back(MakeFile("file" + std::to_string(n), PatternBytes(200 + n, n)));
        return m_dir.Write("archive" + std::to_string(n) + ".kva", Build(spec).bytes);
    }

    // A failed open is recorded but does not end the test. The handle starts out null, so a
    // failure that stores nothing comes back as null.
    HSARCHIVE OpenArchive(int n, int priority, uint32 flags = 0)
    {
        HSARCHIVE archive = nullptr;
        EXPECT_TRUE(SFileOpenArchive(ArchivePath(n).c_str(), priority, flags, &archive));
        return archive;
    }

    // A missing record and a record without text both become the empty string, so the result can
    // go straight into EXPECT_STREQ.
    static const char* TopErrorText()
    {
        const Quorvane::Debug::ErrorStackRecord* top = Quorvane::File::GetLastErrorStack();
        return top != nullptr && top->m_text != nullptr ? top->m_text : "";
    }

    // Takes a snapshot of the list in its own order. Null asks for the first archive, and each
    // handle is then the cursor for the one after it, so no archive may be closed during the walk.
    static std::vector<HSARCHIVE> ListedArchives()
    {
        std::vector<HSARCHIVE> listed;
        for (HSARCHIVE a = SFileEnumerateArchiveList(nullptr); a != nullptr; a = SFileEnumerateArchiveList(a))
            listed.push_back(a);
        return listed;
    }

    TempDir m_dir;
};

TEST_F(FrameTest, ListIsOrderedByPriorityThenByLatestOpen)
{
    // The list belongs to the library and not to the fixture. The exact comparisons below hold
    // only if no archive is open at the start, hence an assertion that stops the test.
    ASSERT_TRUE(ListedArchives().empty());
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), nullptr);
    const HSARCHIVE low = OpenArchive(1, 1);
    const HSARCHIVE highOld = OpenArchive(2, 5);
    const HSARCHIVE highNew = OpenArchive(3, 5);
    const HSARCHIVE negative = OpenArchive(4, -3);
    // The opens came with priorities 1, 5, 5 and -3. Of the two with 5 the later one goes in
    // front, and -3 sorts behind 1.
    EXPECT_EQ(ListedArchives(), (std::vector<HSARCHIVE>{highNew, highOld, low, negative}));
    // The last archive has no successor, and this null is what ends the loop in ListedArchives.
    EXPECT_EQ(SFileEnumerateArchiveList(negative), nullptr);

    // A name is found ignoring case, in list order, without a reference.
    std::string upper = ArchivePath(2);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char above 127 can have. The directory part is raised as well, so the whole
    // path has to match ignoring case.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(SFileGetArchiveHandle(upper.c_str()), highOld);
    EXPECT_EQ(SFileGetArchiveHandle("no such archive"), nullptr);

    // One close is enough to take the archive off the list. Had the lookup by name above taken a
    // reference, it would still be listed.
    EXPECT_TRUE(SFileCloseArchive(highOld));
    // Closed handles are not in the list: enumeration from one ends, with no error.
    SFileSetLastError(SFILE_NO_ERROR);
    EXPECT_EQ(SFileEnumerateArchiveList(highOld), nullptr);
    EXPECT_EQ(SFileGetLastError(), SFILE_NO_ERROR);
    EXPECT_EQ(ListedArchives(), (std::vector<HSARCHIVE>{highNew, low, negative}));
    // The order differs from the list's on purpose of coverage: the middle entry goes first, then
    // the front one, then the only one left.
    for (HSARCHIVE a : {low, highNew, negative})
        EXPECT_TRUE(SFileCloseArchive(a));
    EXPECT_TRUE(ListedArchives().empty());
}

TEST_F(FrameTest, PropertiesOfAnOpenArchive)
{
    const HSARCHIVE archive = OpenArchive(1, 7);
    int priority = 0;
    EXPECT_TRUE(SFileGetArchivePriority(archive, &priority));
    EXPECT_EQ(priority, 7);

    // These two setters return nothing, so their effect is checked through the getter here and
    // through the record further down.
    SFileSetArchiveLocale(archive, 0x409);
    SFileSetArchivePlatform(archive, 3);
    EXPECT_EQ(SFileGetArchiveLocale(archive), 0x409);
    // Only the address of this variable matters: it is a distinct pointer value that must come
    // back unchanged.
    int tag = 0;
    SFileSetArchiveRefCon(archive, &tag);
    EXPECT_EQ(SFileGetArchiveRefCon(archive), &tag);

    uint32 flags = 0;
    EXPECT_TRUE(SFileGetChecksumFlags(archive, &flags));
    EXPECT_EQ(flags, KVA_ATTRIB_CRC) << "new archives check CRCs";
    EXPECT_TRUE(SFileSetChecksumFlags(archive, KVA_ATTRIB_CRC | KVA_ATTRIB_MD5));
    {
        // The value 0x2 has a bit outside the two permitted flags, so the call asserts and yet
        // returns true. The catcher is confined to this block so that it covers this one call.
        AssertCatcher asserts;
        EXPECT_TRUE(SFileSetChecksumFlags(archive, 0x2));
        EXPECT_TRUE(asserts.Saw("(flags & ~(KVA_ATTRIB_CRC | KVA_ATTRIB_MD5)) == 0"));
    }
    EXPECT_TRUE(SFileGetChecksumFlags(archive, &flags));
    EXPECT_EQ(flags, 0x2u) << "stored all the same";

    const CompressionAlgorithm list[] = {{k_compressBzip2, 0}, {k_compressZlib, k_zlibLevelBest}};
    SFileSetArchiveCompressionAlgorithms(archive, 2, list);
    {
        // The record pointer holds a reference for as long as it lives. The block ends that hold
        // before the archive is closed below.
        System_SFile::ArchivePtr record(archive);
        ASSERT_EQ(record->m_compression.size(), 2u);
        EXPECT_EQ(record->m_compression[1].m_level, k_zlibLevelBest);
        EXPECT_EQ(record->m_locale.load(), 0x409);
        EXPECT_EQ(record->m_platform.load(), 3);
    }

    // Disabling is counted: two disables and one enable leave a count of 1, although each call
    // returns true. The archive stays disabled from here on, and the queries below still answer.
    EXPECT_TRUE(SFileEnableArchive(archive, false));
    EXPECT_TRUE(SFileEnableArchive(archive, false));
    EXPECT_TRUE(SFileEnableArchive(archive, true));
    EXPECT_EQ(System_SFile::ArchivePtr(archive)->m_disableCount.load(), 1);

    char name[1024];
    // The size includes the terminating null, and cutting the name short is no failure. A size of
    // 1 leaves room for the empty string alone, and a size of 5 gives the first four characters.
    EXPECT_TRUE(SFileGetArchiveName(archive, name, sizeof name));
    EXPECT_EQ(std::string(name), ArchivePath(1));
    EXPECT_TRUE(SFileGetArchiveName(archive, name, 1));
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(SFileGetArchiveName(archive, name, 5));
    EXPECT_EQ(std::string(name), ArchivePath(1).substr(0, 4));

    bool flag = false;
    EXPECT_TRUE(SFileIsArchiveKVA(archive, &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(SFileIsArchiveView(archive, &flag));
    EXPECT_FALSE(flag);
    // Starting from -1 shows that the 0 checked below was really written.
    int64 start = -1;
    EXPECT_TRUE(SFileGetArchiveStartingLocation(archive, &start));
    EXPECT_EQ(start, 0);

    HSFILERecord* container = nullptr;
    ASSERT_TRUE(SFileGetArchiveFileHandle(archive, &container));
    ASSERT_NE(container, nullptr);
    const int64 size = static_cast<int64>(std::filesystem::file_size(ArchivePath(1)));
    EXPECT_EQ(System_Kavra::GetFileSize(*container), size);
    EXPECT_TRUE(SFileCloseArchive(archive));
    // The handle holds its own reference to the container file.
    EXPECT_EQ(System_Kavra::GetFileSize(*container), size);
    // The file handle was given to the caller as an object of its own, so the test deletes it,
    // after its last use.
    delete container;
}

TEST_F(FrameTest, InvalidHandlesFailWithTheirErrorText)
{
    // The handle was valid once and is then closed, so the calls below get a stale value and not a
    // made-up one.
    const HSARCHIVE archive = OpenArchive(1, 0);
    EXPECT_TRUE(SFileCloseArchive(archive));

    // Emptying the error stack first makes sure that the text checked below comes from the next
    // call.
    Quorvane::File::SetLastErrorStack(nullptr);
    int priority = 99;
    EXPECT_FALSE(SFileGetArchivePriority(archive, &priority));
    // A failing getter overwrites the caller's 99 with 0. The text below names GetArchivePtr, the
    // shared lookup, and not the public function that was called.
    EXPECT_EQ(priority, 0);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_HANDLE);
    EXPECT_STREQ(TopErrorText(), "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");

    // Starts as true to show that the call writes false for a bad handle even though it reports
    // success.
    bool isKva = true;
    EXPECT_TRUE(SFileIsArchiveKVA(archive, &isKva)) << "always true";
    EXPECT_FALSE(isKva);
    // These getters have no status to return, so a bad handle reads as 0 or null.
    EXPECT_EQ(SFileGetArchiveLocale(archive), 0);
    EXPECT_EQ(SFileGetArchiveRefCon(archive), nullptr);
    EXPECT_FALSE(SFileCloseArchive(archive));
    // The old content has to go: a failed call leaves an empty string, not the previous name.
    char name[16] = "stale";
    EXPECT_FALSE(SFileGetArchiveName(archive, name, sizeof name));
    EXPECT_STREQ(name, "");

    // A null handle is no error.
    SFileSetLastError(SFILE_NO_ERROR);
    EXPECT_EQ(System_SFile::GetArchivePtr(nullptr, true), nullptr);
    EXPECT_EQ(SFileGetLastError(), SFILE_NO_ERROR);
}

TEST_F(FrameTest, LibrarySwitches)
{
    // Only the two lowest bits reach the default open flags: 0xFF comes out as 0x3, while 0x2
    // passes unchanged.
    EXPECT_TRUE(SFileEnableDirectAccess(0xFF));
    EXPECT_EQ(BuildDefaultOpenFlags(), 0x3u);
    EXPECT_TRUE(SFileEnableDirectAccess(0x2));
    EXPECT_EQ(BuildDefaultOpenFlags(), 0x2u);
    EXPECT_TRUE(SFileEnableDirectAccess(0));

    // The setter takes "enabled" and the query answers "disabled", so the expected values are the
    // reverse of the arguments.
    EXPECT_TRUE(SFileEnableRawRead(false));
    EXPECT_TRUE(System_KVAGlobals::IsRawReadDisabled());
    EXPECT_TRUE(SFileEnableRawRead(true));
    EXPECT_FALSE(System_KVAGlobals::IsRawReadDisabled());
    EXPECT_TRUE(SFileEnableLoadAdditionalAttributes(false));
    EXPECT_TRUE(System_KVAGlobals::AreAdditionalAttributesDisabled());
    EXPECT_TRUE(SFileEnableLoadAdditionalAttributes(true));

    SetReadThreadControlLevel(static_cast<ReadThreadControlLevel>(2));
    EXPECT_EQ(GetReadThreadControlLevel(), 2u);
    SetReadThreadControlLevel(k_readThreadControlNone);

    // The pool is shared by the whole process, so its former maximum is kept and put back after
    // the check.
    const uint32 before = System_KVAGlobals::GetDistributedTaskPool()->GetMaximumTasks();
    SetMaximumDistributedTasks(3);
    EXPECT_EQ(System_KVAGlobals::GetDistributedTaskPool()->GetMaximumTasks(), 3u);
    SetMaximumDistributedTasks(static_cast<int>(before));

    System_SFile::SetRawRead(true);
    EXPECT_TRUE(System_SFile::GetRawReadInfo());
    bool other = true;
    // Joining at once makes the thread's write to the local visible before it is read. The local
    // starts as true, so a false can only come from the thread.
    std::thread([&other] { other = System_SFile::GetRawReadInfo(); }).join();
    EXPECT_FALSE(other) << "the raw-read flag is the calling thread's";
    System_SFile::SetRawRead(false);
}

TEST_F(FrameTest, AnInternalReferenceKeepsAClosedArchiveOpen)
{
    const HSARCHIVE archive = OpenArchive(1, 0);
    // Passing true takes an internal reference, which has to be given back with ReleaseArchivePtr.
    // The close below brings the external count to 0, and this reference alone keeps the record
    // alive.
    System_SFile::ARCHIVEREC* held = System_SFile::GetArchivePtr(archive, true);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(SFileCloseArchive(archive));
    EXPECT_EQ(held->m_externalRefcount.load(), 0);
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), archive) << "still open for its holder";

    {
        // A close too many is refused and does not take the holder's reference.
        AssertCatcher asserts;
        EXPECT_FALSE(SFileCloseArchive(archive));
        EXPECT_TRUE(asserts.Saw("inconsistent refcount"));
    }
    // The count of 1 is the hold taken above. Because the refused close left it alone, the record
    // may still be read here.
    EXPECT_EQ(held->m_internalRefcount.load(), 1);
    // This drops the last reference and frees the record, so the checks after it use the handle
    // and no longer the pointer.
    System_SFile::ReleaseArchivePtr(held);
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), nullptr);
    EXPECT_EQ(System_SFile::GetArchivePtr(archive, false), nullptr);
}

TEST_F(FrameTest, LockedListForbidsOpeningAndClosing)
{
    const HSARCHIVE archive = OpenArchive(1, 0);
    SFileLockArchiveList();
    {
        // Handles resolve without the lock meanwhile.
        System_SFile::ArchivePtr record(archive);
        // The reference ends with this block. If it lasted until the unlock, that call would
        // report it, as the second half of the test shows.
        EXPECT_TRUE(record);
    }
    AssertCatcher asserts;
    // The open is reported but still carried out: the second archive is closed successfully at the
    // end.
    HSARCHIVE second = OpenArchive(2, 0);
    EXPECT_TRUE(asserts.Saw("Unable to open archives while the archive list is locked."));
    SFileUnlockArchiveList();
    // The single report is the one from the open. An unlock that complained would have made it
    // two.
    EXPECT_TRUE(asserts.Take().size() == 1) << "no archive holds extra references";
    {
        // Holding the record across the unlock provokes the report. The lock is released all the
        // same, which is why one more unlock further down has no lock to match.
        System_SFile::ArchivePtr record(archive);
        SFileLockArchiveList();
        SFileUnlockArchiveList();
        EXPECT_TRUE(asserts.Saw("Unable to unlock the archive list while the archive has references."));
    }
    asserts.Take();
    SFileUnlockArchiveList();
    EXPECT_TRUE(asserts.Saw("Call to UnlockArchiveList without previous call to LockArchiveList."));
    EXPECT_TRUE(SFileCloseArchive(archive));
    EXPECT_TRUE(SFileCloseArchive(second));
}

TEST_F(FrameTest, ShutdownKeepsTheGlobalsWhileArchivesAreOpen)
{
    // Sets a base path other than the default, so that the end of the test can tell whether the
    // shutdown forgot it.
    ASSERT_TRUE(SFileSetBasePath(m_dir.Path().c_str()));
    const HSARCHIVE archive = OpenArchive(1, 0);
    {
        AssertCatcher asserts;
        // With an archive still open the shutdown asserts and keeps the globals. Only the second
        // call, made after the close, destroys them.
        SFileShutdown();
        EXPECT_TRUE(asserts.Saw("m_archiveList.empty()"));
    }
    EXPECT_TRUE(System_SFile::ArchivePtr(archive)) << "the archive is still usable";
    EXPECT_TRUE(SFileCloseArchive(archive));
    SFileShutdown();
    // This has to be checked before the next library call, because SFileGetBasePath constructs the
    // globals again.
    EXPECT_FALSE(System_KVAGlobals::GlobalsConstructed());
    // The next use starts afresh with the process directory as base path.
    char base[300];
    EXPECT_TRUE(SFileGetBasePath(base, sizeof base));
    EXPECT_NE(std::string(base), m_dir.Path() + "/");
    EXPECT_TRUE(System_KVAGlobals::GlobalsConstructed());
}

TEST(ThreadedFrameTest, LastErrorIsKeptPerThread)
{
    SFileSetLastError(SFILE_ERROR_BAD_PATHNAME);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [t, &wrong]
            {
                // A new thread starts without an error, although the main thread has already set
                // one.
                if (SFileGetLastError() != SFILE_NO_ERROR)
                    ++wrong;
                // Threads 0 and 2 use one code, 1 and 3 the other, so a value shared between
                // threads would show up as a mismatch.
                const ErrorCode mine = t % 2 == 0 ? SFILE_ERROR_FILE_NOT_FOUND : SFILE_ERROR_NOT_ARCHIVE;
                for (int i = 0; i < 1000; ++i)
                {
                    SFileSetLastError(mine);
                    // Gives other threads a chance to store their code between this thread's write
                    // and its read.
                    std::this_thread::yield();
                    if (SFileGetLastError() != mine)
                        ++wrong;
                }
            });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_BAD_PATHNAME);
}

// Several threads resolve and release handles while the main thread opens
// and closes the archives behind them. A resolver's release is often the
// last reference; deciding that under the archive lock is what keeps every
// other resolver from reviving a record that is being freed (ASan and TSan
// see it otherwise).
TEST(ThreadedFrameTest, ResolversRaceTheClosingThread)
{
    TempDir dir;
    ArchiveSpec spec;
    spec.files.push_back(MakeFile("file", PatternBytes(100, 1)));
    const std::string path = dir.Write("race.kva", Build(spec).bytes);

    constexpr int k_slots = 4;
    // All slots start as null. Round 5 overwrites slot 1, which holds the handle from round 1, so
    // the resolvers meet both the current handle and up to three closed ones.
    std::atomic<HSARCHIVE> published[k_slots] = {};
    std::atomic<bool> stop{false};
    std::atomic<long> resolved{0};
    std::vector<std::thread> resolvers;
    for (int t = 0; t < 4; ++t)
    {
        resolvers.emplace_back(
            [&, t]
            {
                // Each thread starts at a slot of its own: thread 2 visits 2, 3, 0, 1. The type is
                // unsigned so that a long run wraps around without undefined behaviour.
                unsigned n = static_cast<unsigned>(t);
                while (!stop.load())
                {
                    const HSARCHIVE handle = published[n++ % k_slots].load();
                    if (handle == nullptr)
                        continue;
                    // Every third pass takes the locked path. As 3 and 4 share no factor, each
                    // slot is reached by both paths in turn.
                    if (n % 3 == 0)
                    {
                        // The locked form is used for the branch that writes to the record. The
                        // address stored is just a value, which nothing in this test reads back.
                        System_SFile::ArchivePtrLocked record(handle);
                        if (record)
                        {
                            record->m_refCon = &record;
                            ++resolved;
                        }
                    }
                    else if (System_SFile::ARCHIVEREC* record = System_SFile::GetArchivePtr(handle, true))
                    {
                        // Touch the record, then drop what may be its last reference.
                        if (record->m_name[0] != '\0')
                            ++resolved;
                        // After this call the record may be gone, so it has to be the last use of
                        // the pointer.
                        System_SFile::ReleaseArchivePtr(record);
                    }
                }
            });
    }

    // Racing releases report "Potential race condition" on standard error:
    // the expected noise of this test (not captured, so that a sanitizer's
    // report stays visible).
    for (int round = 0; round < 300; ++round)
    {
        HSARCHIVE archive = nullptr;
        // Leaves the loop instead of the test: the resolvers still have to be stopped and joined,
        // since destroying a running std::thread ends the process.
        if (!SFileOpenArchive(path.c_str(), 0, 0, &archive))
        {
            ADD_FAILURE() << "open failed in round " << round;
            break;
        }
        // Publishing before the close gives the resolvers a moment in which the handle is valid.
        published[round % k_slots].store(archive);
        std::this_thread::yield();
        EXPECT_TRUE(SFileCloseArchive(archive));
        // The handle stays published after the close: resolving a closed
        // handle must fail cleanly, not touch freed memory.
    }
    // Without this the resolvers would loop for ever and the joins would not return.
    stop.store(true);
    for (auto& t : resolvers)
        t.join();
    EXPECT_EQ(SFileEnumerateArchiveList(nullptr), nullptr) << "every archive was freed";
    // Guards against an empty pass, in which no resolver ever caught an archive while it was open.
    EXPECT_GT(resolved.load(), 0);
}
} // namespace
