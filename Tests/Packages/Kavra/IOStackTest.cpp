// Per-file I/O stacks: pushing and hoisting, the stack built for each flag
// word and its sharing, the record preallocation, and opening disk files,
// archive files and the user data on their stacks.
#include "Packages/Kavra/SectorFixture.h"

#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace
{
using namespace KavraTest;
using namespace Quorvane::Kavra;
using namespace System_Kavra;
using System_SFile::BLOCKENTRY;

// ---------------------------------------------------------------------------
// Test layers that log their calls

std::vector<std::string>& Log()
{
    // The layers are plain function pointers without state of their own, so they share this one
    // log. Building it on first use makes it independent of the order in which globals are
    // initialised.
    static std::vector<std::string> s_log;
    return s_log;
}

// The number is a template argument so that each layer gets a distinct function of the plain type
// a slot needs. It returns true without passing the call down, so the operation ends here.
template <int Id> bool Logs(Kvasystem*, KvaParams* params)
{
    Log().push_back(std::to_string(Id) + ":" + std::to_string(static_cast<int>(params->op)));
    return true;
}

template <int Id> bool LogsAndPasses(Kvasystem* layer, KvaParams* params)
{
    // Logging comes before the pass-down, so the entries stand in calling order from the top layer
    // to the bottom. The result is the one from below.
    Log().push_back(std::to_string(Id) + ":" + std::to_string(static_cast<int>(params->op)));
    return PassDown(layer, params);
}

/// Answers open, read and write itself (bottom layer).
Kvasystem s_bottom = {0x1000,  nullptr, Logs<1>, nullptr, Logs<1>, Logs<1>,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
/// Passes read down after logging; everything else is hoisted from below.
Kvasystem s_middle = {0x2000,  nullptr, nullptr, nullptr, LogsAndPasses<2>, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr,          nullptr};
/// Passes write down after logging.
Kvasystem s_top = {0x4000,  nullptr, nullptr, nullptr, nullptr, LogsAndPasses<3>,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
/// A bottom layer whose read passes down: there is nothing below it.
Kvasystem s_leaky = {0x8000,  nullptr, nullptr, nullptr, LogsAndPasses<4>, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr,          nullptr};

// Dispatches one operation on a record that has a stack but no file behind it, so it suits only
// layers that need nothing more than the operation. The stack has to outlive the call, since the
// record just points to it.
bool RunOp(Kvasystem& stack, KvaOp op)
{
    KvaHandleRecord record;
    record.m_stack = &stack;
    KvaParams params;
    params.op = op;
    params.record = &record;
    return Dispatch(&params);
}

// Builds an expected log entry. The format has to stay the same as the one written by Logs and
// LogsAndPasses.
std::string Op(int id, KvaOp op)
{
    return std::to_string(id) + ":" + std::to_string(static_cast<int>(op));
}

TEST(IOStackTest, EmptySlotsAreServedByTheLayersBelowInOrder)
{
    // Works on a copy of the null layer, so that the shared one stays empty. Each push goes on top
    // of the earlier ones, hence the bottom layer comes first.
    Kvasystem stack = s_nullstack;
    Push(stack, s_bottom);
    Push(stack, s_middle);
    Push(stack, s_top);
    // The flags of the pushed layers are joined: 0x1000, 0x2000 and 0x4000 give 0x7000.
    EXPECT_EQ(stack.flag, 0x7000u);

    struct Case
    {
        KvaOp op;
        bool result;
        std::vector<std::string> calls;
    };
    // A read finds no function in the top layer, so the middle one logs 2 and passes it to the
    // bottom, which logs 1. A write logs 3 and goes straight to 1, because the middle layer has no
    // write of its own.
    const std::vector<Case> cases = {
        {KvaOp::read, true, {Op(2, KvaOp::read), Op(1, KvaOp::read)}},
        {KvaOp::write, true, {Op(3, KvaOp::write), Op(1, KvaOp::write)}},
        {KvaOp::open, true, {Op(1, KvaOp::open)}},
        // Nobody implements these: the null layer answers false.
        {KvaOp::reload, false, {}},
        {KvaOp::abandon, false, {}},
        {KvaOp::close, false, {}},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(static_cast<int>(test.op));
        // The log is shared and keeps growing, so it is emptied before each operation.
        Log().clear();
        EXPECT_EQ(RunOp(stack, test.op), test.result);
        EXPECT_EQ(Log(), test.calls);
    }
    ClearStack(stack);
    EXPECT_EQ(stack.next, nullptr);

    // A pass-down below the bottom layer ends at the null layer.
    Kvasystem lone = s_nullstack;
    Push(lone, s_leaky);
    Log().clear();
    // The layer is called once and logs 4, but its pass-down reaches the null layer, whose false
    // becomes the result.
    EXPECT_FALSE(RunOp(lone, KvaOp::read));
    EXPECT_EQ(Log(), std::vector<std::string>{Op(4, KvaOp::read)});
    ClearStack(lone);
}

// Counts the given record as well: a stack with nothing pushed has length 1, and a null pointer
// has length 0.
int ChainLength(const Kvasystem* stack)
{
    int length = 0;
    for (; stack != nullptr; stack = stack->next)
        ++length;
    return length;
}

TEST(IOStackTest, EachFlagWordGetsItsLayersInTheirOrder)
{
    struct Case
    {
        const char* name;
        uint32 word;
        // The flags that the finished stack reports. They can lack bits of the word that bring no
        // layer, and can have bits the word did not ask for.
        uint32 flag;
        /// Records in the chain: the layers pushed plus the null layer.
        int length;
        /// The layer whose open answers at the top.
        const Kvasystem* opener;
    };
    // The lengths follow from the layers. The lock case stacks kavra, checksum, metadata and lock
    // on the null layer, which makes 5. Verify adds the cache to base and itself, which makes 4
    // with the null layer. Of kavra, memory and base only one is pushed, so naming all three still
    // gives 2.
    const std::vector<Case> cases = {
        {"nothing", 0, 0, 1, &s_nullstack},
        {"base", STACK_BASE, STACK_BASE, 2, &s_basestack},
        {"kavra", STACK_KVA, STACK_KVA, 2, &s_kavrastack},
        {"memory", STACK_MEMORY, STACK_MEMORY, 2, &s_memorystack},
        {"kavra wins over memory and base", STACK_KVA | STACK_MEMORY | STACK_BASE, STACK_KVA, 2,
         &s_kavrastack},
        {"memory wins over base", STACK_MEMORY | STACK_BASE, STACK_MEMORY, 2, &s_memorystack},
        {"align and cache key alone", STACK_BASE | STACK_ALIGN | STACK_CACHE, STACK_BASE, 3, &s_basestack},
        {"verify brings the cache", STACK_BASE | STACK_VERIFY, STACK_BASE | STACK_VERIFY | STACK_CACHE, 4,
         &s_cachestack},
        {"lock on top", STACK_KVA | STACK_LOCK | STACK_CHECKSUM | STACK_METADATA,
         STACK_KVA | STACK_LOCK | STACK_CHECKSUM | STACK_METADATA, 5, &s_lockstack},
        {"metadata above checksum", STACK_KVA | STACK_CHECKSUM | STACK_METADATA,
         STACK_KVA | STACK_CHECKSUM | STACK_METADATA, 4, &s_metadatastack},
        {"delta under checksum", STACK_KVA | STACK_DELTA | STACK_CHECKSUM,
         STACK_KVA | STACK_DELTA | STACK_CHECKSUM, 4, &s_checksumstack},
        {"quorvex is only a key", STACK_BASE | STACK_QUORVEX, STACK_BASE, 2, &s_basestack},
    };
    // Collects the stacks to show that no two words share one. This matters for words such as base
    // alone and base with quorvex, which have the same layers but are still kept apart.
    std::set<Kvasystem*> stacks;
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        Kvasystem* stack = FindIOStackManager(static_cast<int>(test.word));
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(stack->flag, test.flag);
        EXPECT_EQ(ChainLength(stack), test.length);
        // Compares function pointers: the top's open slot holds the function of the uppermost
        // layer that has one.
        EXPECT_EQ(stack->open, test.opener->open);
        // Every slot answers: empty ones were hoisted from the null layer.
        for (int op = 0; op < static_cast<int>(KvaOp::count); ++op)
            EXPECT_NE(Slot(*stack, static_cast<KvaOp>(op)), nullptr) << op;
        EXPECT_TRUE(stacks.insert(stack).second) << "one stack per flag word";
    }

    // The base layer has no abandon and the kavra layer no reload: the null
    // layer's false answers.
    Kvasystem* base = FindIOStackManager(STACK_BASE);
    EXPECT_EQ(base->abandon, s_nullstack.abandon);
    EXPECT_EQ(base->read, s_basestack.read);
    Kvasystem* kavra = FindIOStackManager(STACK_KVA);
    EXPECT_EQ(kavra->reload, s_nullstack.reload);
    EXPECT_EQ(kavra->setposition, s_nullstack.setposition);
}

TEST(IOStackTest, KavraAndQuorvexTogetherAreRefused)
{
    // The refusal is an assertion and not a failed call: a stack still comes back for the
    // forbidden pair.
    AssertCapture asserts;
    Kvasystem* stack = FindIOStackManager(static_cast<int>(STACK_KVA | STACK_QUORVEX));
    EXPECT_TRUE(asserts.Saw("! ( ( flags & STACK_KVA ) && ( flags & STACK_QUORVEX ) )"));
    ASSERT_NE(stack, nullptr);
}

TEST(IOStackTest, StacksAreSharedBetweenFilesWithTheSameFlags)
{
    EXPECT_EQ(FindIOStackManager(STACK_BASE | STACK_LOCK), FindIOStackManager(STACK_BASE | STACK_LOCK));
    EXPECT_NE(FindIOStackManager(STACK_BASE | STACK_LOCK), FindIOStackManager(STACK_BASE));

    FileTest::TempDir dir;
    ASSERT_TRUE(FileTest::WriteFile(dir / "a", "first"));
    ASSERT_TRUE(FileTest::WriteFile(dir / "b", "second"));
    HSFILERecord* a = nullptr;
    HSFILERecord* b = nullptr;
    // Without a separate path in the third argument the first one serves as the path to open.
    ASSERT_TRUE(OpenDiskFile((dir / "a").c_str(), 0, nullptr, nullptr, a));
    ASSERT_TRUE(OpenDiskFile((dir / "b").c_str(), 0, nullptr, nullptr, b));
    EXPECT_EQ(a->Get()->m_stack, b->Get()->m_stack);
    // A disk file opened with no options uses the stack of the plain base word, the very one that
    // a direct lookup returns.
    EXPECT_EQ(a->Get()->m_stack, FindIOStackManager(STACK_BASE));
    CloseHandle(a);
    CloseHandle(b);
}

TEST(ThreadedIOStackTest, ThreadsAskingForANewWordAtOnceGetOneStack)
{
    constexpr int k_threads = 8;
    for (uint32 round = 0; round < 16; ++round)
    {
        // Bits no layer looks at make words that were never built before.
        const int word = static_cast<int>(STACK_BASE | (0x100000u << (round % 8)) | (round << 24));
        // Declared inside the round so that the start gate begins at 0 each time.
        std::atomic<int> ready{0};
        std::vector<Kvasystem*> found(k_threads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    // Every thread reports in and then spins until all eight have arrived, so that
                    // the lookups start as close together as possible. Without the gate the first
                    // thread could finish before the others exist.
                    ready.fetch_add(1);
                    while (ready.load() < k_threads)
                    {
                    }
                    // Each thread writes only its own element, and the vector already has its full
                    // size, so no lock is needed.
                    found[t] = FindIOStackManager(word);
                });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (Kvasystem* stack : found)
        {
            EXPECT_EQ(stack, found[0]);
            ASSERT_NE(stack, nullptr);
            // The extra bits add nothing to the reading side: the slot is still served by the base
            // layer.
            EXPECT_EQ(stack->read, s_basestack.read);
        }
        // A lookup made after the race has to find the same stack that the threads agreed on.
        EXPECT_EQ(FindIOStackManager(word), found[0]);
    }
}

// ---------------------------------------------------------------------------
// Disk files

TEST(IOStackTest, DiskFilesReadWriteSizeAndReloadThroughTheBaseLayer)
{
    FileTest::TempDir dir;
    const std::string path = dir / "disk.bin";
    ASSERT_TRUE(FileTest::WriteFile(path, "0123456789"));

    HSFILERecord* file = nullptr;
    // The name shown and the path opened are given separately here, and the record keeps the path,
    // as the next check proves.
    ASSERT_TRUE(OpenDiskFile("shown name", k_diskWrite, path.c_str(), nullptr, file));
    KvaHandleRecord* record = file->Get();
    EXPECT_STREQ(record->m_name, path.c_str());
    // A disk file is not compressed, so both sizes are its length on disk.
    EXPECT_EQ(record->m_blockEntry.fileSize, 10);
    EXPECT_EQ(record->m_blockEntry.storedSize, 10);
    EXPECT_EQ(record->m_refCount.load(), 1);
    EXPECT_EQ(GetFileSize(*file), 10);

    char buffer[16] = {};
    uint32 done = 0;
    // The arguments after the buffer are the offset and the count: four bytes from offset 3 are
    // "3456".
    EXPECT_TRUE(ReadFile(*file, buffer, 3, 4, &done));
    EXPECT_EQ(std::string(buffer, done), "3456");
    // A read that runs past the end succeeds with what is there: ten bytes asked for at offset 8
    // of a ten-byte file give two.
    EXPECT_TRUE(ReadFile(*file, buffer, 8, 10, &done));
    EXPECT_EQ(std::string(buffer, done), "89");
    // Writing at offset 10, the very end, extends the file from 10 to 12 bytes.
    EXPECT_TRUE(WriteFile(*file, "AB", 10, 2, &done));
    EXPECT_EQ(done, 2u);
    EXPECT_TRUE(FlushFile(*file));
    EXPECT_EQ(GetFileSize(*file), 12);
    EXPECT_TRUE(SetFileSize(*file, 4));
    // Reads the file by its path and not through the handle, so the cut to four bytes is seen on
    // disk.
    EXPECT_EQ(FileTest::ReadFile(path), "0123");
    // The base layer cannot abandon anything: the null layer answers.
    EXPECT_FALSE(AbandonFile(*file));

    // A reload reopens the stream: a file replaced behind it is seen anew.
    ASSERT_TRUE(FileTest::WriteFile(dir / "new.bin", "replaced"));
    // A rename gives the path to another file, while a stream that is already open stays with the
    // old one. Only the refresh below, which opens the path again, can see the new content.
    ASSERT_EQ(::rename((dir / "new.bin").c_str(), path.c_str()), 0);
    EXPECT_TRUE(RefreshFile(record));
    EXPECT_TRUE(ReadFile(*file, buffer, 0, 16, &done));
    EXPECT_EQ(std::string(buffer, done), "replaced");
    CloseHandle(file);
}

TEST(IOStackTest, DiskFileOpensThatFailLeaveNothingBehind)
{
    FileTest::TempDir dir;
    const std::string existing = dir / "there";
    ASSERT_TRUE(FileTest::WriteFile(existing, "x"));
    // Starts from a pointer that is neither null nor usable, to prove that a failed open resets
    // it. It must not be dereferenced or closed before that.
    HSFILERecord* file = reinterpret_cast<HSFILERecord*>(1);
    EXPECT_FALSE(OpenDiskFile((dir / "missing").c_str(), 0, nullptr, nullptr, file));
    EXPECT_EQ(file, nullptr);
    // Creating without "always" refuses an existing file.
    EXPECT_FALSE(CreateDiskFile(existing.c_str(), 0, nullptr, nullptr, file));
    // The refused creation must not have emptied the file on its way to failing.
    EXPECT_EQ(FileTest::ReadFile(existing), "x");

    ASSERT_TRUE(CreateDiskFile((dir / "new").c_str(), 0, nullptr, nullptr, file));
    EXPECT_EQ(GetFileSize(*file), 0);
    CloseHandle(file);
    // With "always" the existing file is accepted and emptied: its one byte is gone and the size
    // is 0.
    ASSERT_TRUE(CreateDiskFile(existing.c_str(), k_diskCreateAlways, nullptr, nullptr, file));
    EXPECT_EQ(GetFileSize(*file), 0);
    CloseHandle(file);
}

TEST(IOStackTest, TheLastHandleClosesTheFile)
{
    FileTest::TempDir dir;
    ASSERT_TRUE(FileTest::WriteFile(dir / "f", "content"));
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(OpenDiskFile((dir / "f").c_str(), 0, nullptr, nullptr, file));
    // A bare pointer that holds no reference. It may be used only while at least one of the
    // handles is open.
    KvaHandleRecord* record = file->Get();
    HSFILERecord copy(*file);
    HSFILERecord assigned;
    assigned = copy;
    // The count covers the opened handle, its copy and the assigned one. Closing two of them in
    // different ways then leaves 1.
    EXPECT_EQ(record->m_refCount.load(), 3);
    CloseHandle(file);
    copy.Close();
    EXPECT_EQ(record->m_refCount.load(), 1);
    char buffer[8] = {};
    uint32 done = 0;
    // The handle that is left must still reach the file, although the one that opened it is
    // closed.
    EXPECT_TRUE(ReadFile(assigned, buffer, 0, 7, &done));
    EXPECT_EQ(std::string(buffer, done), "content");
    // An empty handle reads nothing.
    HSFILERecord empty;
    EXPECT_FALSE(ReadFile(empty, buffer, 0, 7, &done));
    EXPECT_EQ(done, 0u);
    // The -1 sets an empty handle apart from an open file of length 0.
    EXPECT_EQ(GetFileSize(empty), -1);
}

// ---------------------------------------------------------------------------
// Archive files

TEST(IOStackTest, ArchiveFilesHoldTheirArchiveWhileOpen)
{
    const Bytes data = MixedData(9000, 1);
    TestContainer container(4096);
    const BLOCKENTRY entry = container.Add(EncodeStoredFile(data, StoredFileSpec{}));
    container.Finish();
    System_SFile::ARCHIVEREC* archive = container.Archive();

    HSFILERecord* file = container.Open(entry, 0, "Data\\file.bin", 7);
    ASSERT_NE(file, nullptr);
    KvaHandleRecord* record = file->Get();
    // One reference belongs to the opened archive and one to the file. Copying the handle does not
    // add a third, because the reference is held by the shared record.
    EXPECT_EQ(archive->m_internalRefcount.load(), 2);
    EXPECT_EQ(record->m_archive, archive);
    EXPECT_EQ(record->m_index, 7u);
    EXPECT_STREQ(record->m_name, "Data\\file.bin");
    // The same address shows that the name lies inside the record's own block and not in a
    // separate allocation.
    EXPECT_EQ(record->m_name, GetPreallocPart(record, k_partName));
    EXPECT_EQ(GetFileSize(*file), 9000);
    HSFILERecord second(*file);
    CloseHandle(file);
    EXPECT_EQ(archive->m_internalRefcount.load(), 2);
    // With the first handle closed, the copy still reads all 9000 bytes, which span three sectors
    // of 4096, the last one holding 808.
    EXPECT_EQ(ReadAt(&second, 0, 9000), data);
    second.Close();
    EXPECT_EQ(archive->m_internalRefcount.load(), 1);

    // The kavra layer does not reload or set positions.
    HSFILERecord* again = container.Open(entry);
    ASSERT_NE(again, nullptr);
    // The kavra layer has no reload of its own, so the false comes from the null layer.
    EXPECT_FALSE(RefreshFile(again->Get()));
    CloseHandle(again);
}

TEST(IOStackTest, EveryLayerAndHandlerGivesItsArchiveReferenceBack)
{
    const Bytes data = MixedData(9000, 1);
    TestContainer container(4096);
    const BLOCKENTRY compressed = container.Add(EncodeStoredFile(data, StoredFileSpec{}));
    BLOCKENTRY metadata = container.AddStored(Bytes(100, 1), 100, k_blockExists | k_blockDeltaMetadata);
    const BLOCKENTRY plain = container.AddStored(Bytes(100, 2), 100, k_blockExists);
    // Some cases below open files for writing, so the archive is finished with write permission.
    container.Finish(SFILE_ARCHIVE_WRITE_PERMISSION);
    System_SFile::ARCHIVEREC* archive = container.Archive();

    struct Case
    {
        const char* name;
        BLOCKENTRY entry;
        uint32 flags;
    };
    // Each case is chosen for the layer or handler in its name. The same entry serves several
    // cases, since the open flags also decide which handler is used.
    const std::vector<Case> cases = {
        {"lock layer", compressed, SFILE_OPEN_LOCKED},
        {"metadata layer", metadata, 0},
        {"sector write handler", compressed, SFILE_OPEN_WRITE},
        {"plain write handler", plain, SFILE_OPEN_WRITE},
        {"in-place handler", plain, SFILE_OPEN_IN_PLACE},
        {"in-place handler with checksums", compressed, SFILE_OPEN_IN_PLACE},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        HSFILERecord* file = container.Open(test.entry, test.flags);
        ASSERT_NE(file, nullptr);
        // The exact number is left open, because layers and handlers may hold references in
        // addition to the record's own.
        EXPECT_GT(archive->m_internalRefcount.load(), 1);
        CloseHandle(file);
        // Checked after each case, so that the first failure names the layer or handler that kept
        // a reference.
        EXPECT_EQ(archive->m_internalRefcount.load(), 1);
    }
}

TEST(IOStackTest, TheSectorTableLivesInTheRecordBlockWhenItFits)
{
    const uint32 sector = 4096;
    TestContainer container(sector);
    StoredFileSpec single;
    single.flags |= KVA_FILE_SINGLESECTOR;
    // Three full sectors and one byte more, 12289 bytes, so that a fourth sector is needed for the
    // last byte.
    const Bytes big = MixedData(sector * 3 + 1, 2);
    const Bytes small = MixedData(1000, 2);
    const BLOCKENTRY singleUnit = container.Add(EncodeStoredFile(big, single));
    const BLOCKENTRY oneSector = container.Add(EncodeStoredFile(small, StoredFileSpec{}));
    const BLOCKENTRY fourSectors = container.Add(EncodeStoredFile(big, StoredFileSpec{}));
    const BLOCKENTRY stored = container.AddStored(Bytes(300, 3), 300, k_blockExists);
    container.Finish();

    struct Case
    {
        const char* name;
        BLOCKENTRY entry;
        uint32 flags;
        // The bytes set aside for the table inside the record's block. It is 0 when the table is
        // allocated elsewhere and when the file needs none.
        size_t tableBytes;
        const Bytes* data;
    };
    const Bytes plainData(300, 3);
    // Table entries take four bytes, and there are two more of them than sectors: (1 + 2) * 4 = 12
    // and (4 + 2) * 4 = 24. The flag against preallocation changes the result only for four
    // sectors, while a table for a single one stays in the block.
    const std::vector<Case> cases = {
        {"single unit", singleUnit, SFILE_OPEN_NO_PREALLOC_TABLE, 12, &big},
        {"one sector", oneSector, SFILE_OPEN_NO_PREALLOC_TABLE, 12, &small},
        {"four sectors, table allocated by the handler", fourSectors, SFILE_OPEN_NO_PREALLOC_TABLE, 0, &big},
        {"four sectors", fourSectors, 0, (4 + 2) * 4, &big},
        {"not compressed", stored, 0, 0, &plainData},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        HSFILERecord* file = container.Open(test.entry, test.flags);
        ASSERT_NE(file, nullptr);
        KvaHandleRecord* record = file->Get();
        EXPECT_EQ(GetPreallocPartSize(record, k_partSectorTable), test.tableBytes);
        // Handler and error handler live in the record's block.
        EXPECT_EQ(static_cast<void*>(record->m_handler), GetPreallocPart(record, k_partHandler));
        EXPECT_EQ(static_cast<void*>(record->m_errorHandler), GetPreallocPart(record, k_partErrorHandler));
        // Reading the whole file shows that the table works wherever it was placed.
        EXPECT_EQ(ReadAt(file, 0, static_cast<uint32>(test.data->size())), *test.data);
        CloseHandle(file);
    }

    HSFILERecord* file = container.Open(fourSectors);
    ASSERT_NE(file, nullptr);
    AssertCapture asserts;
    // The number 5 names no part of the block: the call asserts and returns null, not an address
    // beyond the parts.
    EXPECT_EQ(GetPreallocPart(file->Get(), 5), nullptr);
    EXPECT_TRUE(asserts.Saw("Wrong PreallocPos for GetKvaHandleRecordPreallocPart"));
    CloseHandle(file);
}

TEST(IOStackTest, UserDataOpensOverTheUserDataBlock)
{
    TestContainer container(4096);
    const Bytes userData = MixedData(700, 4);
    // Twelve bytes in front of the user data shift its offset, so that reading from a wrong place
    // would give different bytes.
    container.AddStored(Bytes(12, 0), 12, 0);
    const BLOCKENTRY block = container.AddStored(userData, 700, 0);
    container.Finish();
    System_SFile::ARCHIVEREC* archive = container.Archive();

    Quorvane::File::SetLastErrorStack(nullptr);
    SFileSetLastError(SFILE_NO_ERROR);
    HSFILERecord* file = nullptr;
    // The archive has no user data set yet, so the open fails, leaves the handle null and reports
    // through both the last error and the error stack.
    EXPECT_FALSE(OpenUserDataFile(archive, file));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_IO_ERROR);
    EXPECT_NE(std::string(Quorvane::Debug::ErrorStackAsText(Quorvane::File::GetLastErrorStack()))
                  .find("OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR"),
              std::string::npos);

    // The location is entered by hand, after which the same call succeeds.
    archive->m_userDataOffset = block.offset;
    archive->m_userDataSize = 700;
    ASSERT_TRUE(OpenUserDataFile(archive, file));
    EXPECT_STREQ(file->Get()->m_name, "(user data)");
    EXPECT_EQ(file->Get()->m_index, KvaHandleRecord::k_indexUserData);
    // Reads stop at the end of the user data and not of the container: 1000 bytes asked for give
    // 700, and 100 at offset 650 give the last 50.
    EXPECT_EQ(ReadAt(file, 0, 1000), userData);
    EXPECT_EQ(ReadAt(file, 650, 100), Slice(userData, 650, 100));
    CloseHandle(file);
}

TEST(IOStackTest, TheCompressorStreamHoldsNoArchiveReference)
{
    TestContainer container(4096);
    const BLOCKENTRY entry = container.Add(EncodeStoredFile(MixedData(5000, 1), StoredFileSpec{}));
    container.Finish();
    HSFILERecord* file = nullptr;
    // With CRC or MD5 kept by the archive (the stream then carries the
    // checksum layer) and without.
    for (const uint32 checksums : {container.Archive()->m_checksumFlags, 0u})
    {
        // The list of values was evaluated before the first pass, so changing the field here does
        // not alter what the loop goes through.
        container.Archive()->m_checksumFlags = checksums;
        ASSERT_TRUE(OpenKavraCompression(container.Archive(), entry, 0, file));
        EXPECT_EQ(file->Get()->m_archive, nullptr);
        EXPECT_EQ(file->Get()->m_index, KvaHandleRecord::k_indexCompressor);
        // The count stays at 1 while the stream is open, unlike for an archive file, which raises
        // it to 2. The archive therefore has to outlive the stream by the caller's own care.
        EXPECT_EQ(container.Archive()->m_internalRefcount.load(), 1);
        CloseHandle(file);
    }
}
} // namespace
