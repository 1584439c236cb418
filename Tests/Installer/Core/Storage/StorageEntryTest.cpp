// Storage entries of streamed files: range queries and reads by chunk state,
// chunk-state changes, references from many threads, the storage thread and
// its queue, completion callbacks, and the download step that fetches queued
// ranges from a file:// source into a partial file.
#include "Installer/Core/Storage/StorageEntry.h"

#include "Packages/Streaming/StreamingTestSupport.h"
#include "Quorvane/Streaming.h"
#include "Support/HttpServers.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Streaming::Storage;
using Quorvane::Streaming::Storage::Range;

// The file spans three chunks: two of 16384 bytes and a last one of 40000 - 32768 = 7232.
// FakeStore::blocks uses the same numbers 0 to 2.
constexpr int64 k_size = 40000;
constexpr uint32 k_chunk = 16384;

/// A store that remembers which blocks it holds and what it was asked.
class FakeStore final : public Quorvane::Storage::BackingStore
{
public:
    // The counter, when given, shows how many stores are alive. It is not owned and must outlive
    // the store.
    explicit FakeStore(std::atomic<int>* live = nullptr) : m_live(live)
    {
        if (m_live != nullptr)
            m_live->fetch_add(1);
    }
    ~FakeStore() override
    {
        if (m_live != nullptr)
            m_live->fetch_sub(1);
    }
    uint32 GetBlockSize() override { return k_chunk; }
    // Succeeds only when each block the span touches is held. The byte 'S' marks data that came
    // from the store, not from a queued buffer.
    bool Read(void* buffer, int64 offset, uint32 length) override
    {
        if (!IsPresent(offset, length))
            return false;
        std::memset(buffer, 'S', length);
        return true;
    }
    bool WriteBlocks(const void*, int64 offset, uint32 length) override
    {
        // The blocks are marked even when failWrites makes the call fail. The loop steps from
        // offset in whole chunks, so offset must be chunk-aligned: 100 with 16384 bytes would mark
        // block 0 and miss block 1.
        writes.emplace_back(offset, length);
        for (int64 at = offset; at < offset + length; at += k_chunk)
            blocks.insert(at / k_chunk);
        return !failWrites;
    }
    bool FlushBitmap() override { return true; }
    bool Write(const void*, int64, uint32) override { return true; }
    void MarkPresent(int64, uint32) override {}
    void Close() override {}
    bool IsPresent(int64 offset, uint32 length) override
    {
        // The last block comes from the last byte, offset + length - 1, so 16384 bytes from 0 need
        // block 0 alone, while the same length from 100 ends at 16483 and needs block 1 too.
        for (int64 block = offset / k_chunk; block <= (offset + length - 1) / k_chunk; ++block)
            if (blocks.count(block) == 0)
                return false;
        return true;
    }
    bool MarkAbsent(int64 offset, uint32 length) override
    {
        absent.emplace_back(offset, length);
        for (int64 block = offset / k_chunk; block <= (offset + length - 1) / k_chunk; ++block)
            blocks.erase(block);
        return true;
    }
    bool Matches(const char*, int64, uint32) override { return true; }

    std::set<int64> blocks;
    std::vector<std::pair<int64, uint32>> writes;
    std::vector<std::pair<int64, uint32>> absent;
    bool failWrites = false;

private:
    std::atomic<int>* m_live;
};

/// Storage running for one test.
class StorageEntryTest : public ::testing::Test
{
protected:
    StorageEntryTest() { Initialize(); }
    // Members are destroyed after this body, so the references in m_held are released once the
    // storage thread has stopped.
    ~StorageEntryTest() override { StopStorageThread(); }

    /// A registered entry of k_size bytes with a fake store; the fixture
    /// holds one reference.
    StorageEntry* Make(const std::string& path = "/streamed/file.bin")
    {
        StorageEntry* entry = AcquireEntry(path);
        auto store = std::make_unique<FakeStore>();
        // The raw pointer is taken before the move, which leaves store null. It stays usable for
        // as long as the entry keeps the store.
        m_store = store.get();
        entry->SetBackingStore(std::move(store), k_size);
        // The reference object takes over the reference AcquireEntry gave and adds none, which is
        // why a later test expects References() to fall back to 1.
        m_held.push_back(std::make_unique<EntryReference>(entry));
        return entry;
    }
    void SetStates(StorageEntry* entry, std::vector<uint32> states)
    {
        Lock::MutexHold hold(StorageMutex().Native());
        entry->states = std::move(states);
    }

    FakeStore* m_store = nullptr;
    std::vector<std::unique_ptr<EntryReference>> m_held;
};

struct Piece
{
    int64 position;
    uint32 length;
    int64 chunkStart;
    int32 chunkLength;
    int32 kind;
    bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Piece& p)
{
    return out << "{" << p.position << "," << p.length << "," << p.chunkStart << "," << p.chunkLength << ","
               << p.kind << "}";
}

std::vector<Piece> Pieces(const std::vector<Range>& ranges)
{
    std::vector<Piece> pieces;
    for (const Range& r : ranges)
        pieces.push_back({r.position, r.length, r.chunkStart, r.chunkLength, r.kind});
    return pieces;
}

// GetRange cuts a span at chunk boundaries and gives a record whose kind follows the chunk's
// state: absent gives 2, queued 3, fetching 1, in cache or local 0. It can also change states,
// which the after column checks.
TEST_F(StorageEntryTest, RangesByChunkState)
{
    StorageEntry* entry = Make();
    ASSERT_EQ(entry->ChunkCount(), 3);
    struct Case
    {
        const char* what;
        std::vector<uint32> states;
        // Blocks the store holds before the query. An absent chunk found there is reported as
        // local, but its state becomes 4 only if the span covers it whole: for 32768 bytes from
        // 100, chunk 0 stays 0 and chunk 1 turns 4.
        std::set<int64> stored;
        int64 offset;
        int64 length;
        std::vector<Piece> pieces;
        std::vector<uint32> after;
    };
    // The short last chunk, 7232 bytes. In the third case a span of 40000 from offset 10 is
    // clamped to 39990 bytes, cut as 16374 + 16384 + 7232.
    const int32 last = static_cast<int32>(k_size - 2 * k_chunk);
    const std::vector<Case> cases = {
        {"inside one chunk", {0, 0, 0}, {}, 100, 50, {{100, 50, 0, k_chunk, 2}}, {0, 0, 0}},
        {"ending on a chunk boundary",
         {0, 0, 0},
         {},
         100,
         k_chunk - 100,
         {{100, k_chunk - 100, 0, k_chunk, 2}},
         {0, 0, 0}},
        {"head, whole chunk, short last chunk",
         {0, 1, 0},
         {},
         10,
         k_size,
         {{10, k_chunk - 10, 0, k_chunk, 2},
          {k_chunk, k_chunk, k_chunk, k_chunk, 3},
          {2 * k_chunk, static_cast<uint32>(last), 2 * k_chunk, last, 2}},
         {0, 1, 0}},
        {"fetching, in cache, local",
         {2, 3, 4},
         {},
         0,
         k_size,
         {{0, k_chunk, 0, 0, 1},
          {k_chunk, k_chunk, 0, 0, 0},
          {2 * k_chunk, static_cast<uint32>(last), 0, 0, 0}},
         {2, 3, 4}},
        {"absent chunks the store holds",
         {0, 0, 0},
         {0, 1},
         100,
         2 * k_chunk,
         {{100, k_chunk - 100, 100, k_chunk - 100, 0},
          {k_chunk, k_chunk, k_chunk, k_chunk, 0},
          {2 * k_chunk, 100, 2 * k_chunk, last, 2}},
         {0, 4, 0}},
        {"an unknown state gives no record",
         {7, 0, 0},
         {},
         0,
         2 * k_chunk,
         {{k_chunk, k_chunk, k_chunk, k_chunk, 2}},
         {7, 0, 0}},
        {"clamped to the file", {0, 0, 4}, {}, k_size - 10, 100, {{k_size - 10, 10, 0, 0, 0}}, {0, 0, 4}},
        {"empty span", {0, 0, 0}, {}, 100, 0, {}, {0, 0, 0}},
        {"beyond the file", {0, 0, 0}, {}, k_size, 10, {}, {0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetStates(entry, c.states);
        m_store->blocks = c.stored;
        EXPECT_EQ(Pieces(GetRange(entry, c.offset, c.length, true)), c.pieces);
        EXPECT_EQ(entry->states, c.after);
    }
}

// SetRangeState raises chunks, so fetching turns {4, 1, 0} into {4, 2, 2} and a later queued
// changes nothing; absent is the exception and resets even a chunk touched in part. SetChunkStates
// writes the given state whatever was there.
TEST_F(StorageEntryTest, SetRangeStateRaisesOrResets)
{
    StorageEntry* entry = Make();
    SetStates(entry, {4, 1, 0});
    EXPECT_TRUE(SetRangeState(entry, 0, k_size, ChunkState::k_fetching));
    EXPECT_EQ(entry->states, (std::vector<uint32>{4, 2, 2}));
    EXPECT_TRUE(SetRangeState(entry, 0, k_size, ChunkState::k_queued));
    EXPECT_EQ(entry->states, (std::vector<uint32>{4, 2, 2})) << "never lowered";
    m_store->blocks = {0, 1, 2};
    EXPECT_TRUE(SetRangeState(entry, 100, k_chunk, ChunkState::k_absent));
    EXPECT_EQ(entry->states, (std::vector<uint32>{0, 0, 2}));
    EXPECT_EQ(m_store->blocks, (std::set<int64>{2})) << "the store forgets the span";
    SetChunkStates(entry, k_chunk, 0, ChunkState::k_local);
    EXPECT_EQ(entry->states, (std::vector<uint32>{0, 4, 2})) << "an empty span sets its first chunk";
    SetChunkStates(entry, 0, k_size, ChunkState::k_queued);
    EXPECT_EQ(entry->states, (std::vector<uint32>{1, 1, 1}));
}

// Make attaches no HTTP source, so absent chunks come from the store or not at all. Ten bytes are
// enough to mark the chunk local, unlike in GetRange.
TEST_F(StorageEntryTest, ReadsByChunkState)
{
    StorageEntry* entry = Make();
    char buffer[10];
    // Absent, not stored, no HTTP source.
    EXPECT_FALSE(Read(entry, buffer, 0, sizeof buffer));
    // Absent but stored: read from the store and local from now on.
    m_store->blocks = {0};
    ASSERT_TRUE(Read(entry, buffer, 0, sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'S'));
    EXPECT_EQ(entry->states[0], ChunkState::k_local);
    // Queued: only what the store holds.
    SetStates(entry, {0, 1, 1});
    m_store->blocks = {1};
    EXPECT_TRUE(Read(entry, buffer, k_chunk, sizeof buffer));
    EXPECT_EQ(entry->states[1], ChunkState::k_local);
    EXPECT_FALSE(Read(entry, buffer, 2 * k_chunk, sizeof buffer));
    EXPECT_FALSE(Read(entry, buffer, k_size, 1)) << "beyond the file";
}

// A read of a chunk in state 2 blocks until the state changes. The test plays the downloader: it
// fills the store and marks the chunk local while the reader waits.
TEST_F(StorageEntryTest, ThreadedReadWaitsWhileAChunkIsFetched)
{
    StorageEntry* entry = Make();
    SetStates(entry, {2, 0, 0});
    std::atomic<bool> done{false};
    bool ok = false;
    char buffer[10];
    std::thread reader(
        [&]
        {
            ok = Read(entry, buffer, 5, sizeof buffer);
            done.store(true);
        });
    // Gives the reader time to reach its wait. A slow thread start still passes; the check fails
    // only if Read came back early.
    Process::Sleep(20);
    EXPECT_FALSE(done.load());
    {
        // The block and the state change under one hold, so the reader cannot see a local chunk
        // whose bytes the store does not have yet.
        Lock::MutexHold hold(StorageMutex().Native());
        m_store->blocks = {0};
        entry->states[0] = ChunkState::k_local;
    }
    reader.join();
    EXPECT_TRUE(ok);
}

TEST_F(StorageEntryTest, QueuedLocalWritesAreReadFromTheQueueAndWrittenByTheThread)
{
    StorageEntry* entry = Make();
    entry->CreateCacheSource(entry->InodePath(), k_size);
    // Not freed by the test: the bytes must still be there when the storage thread writes them,
    // after the block below has ended.
    auto* bytes = new uint8[k_chunk];
    std::memset(bytes, 'Q', k_chunk);
    {
        // Holding the mutex keeps the storage thread off the queue.
        Lock::MutexHold hold(StorageMutex().Native());
        ASSERT_TRUE(QueueLocalWrite(entry, bytes, k_chunk, k_chunk));
        EXPECT_EQ(entry->states[1], ChunkState::k_inCache);
        EXPECT_EQ(entry->References(), 2) << "the command holds one";
        char buffer[10];
        // Offset 16484 lies 100 bytes into chunk 1. The store does not hold that block yet, so 'Q'
        // can only have come from the queued buffer.
        ASSERT_TRUE(Read(entry, buffer, k_chunk + 100, sizeof buffer));
        EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'Q'));
    }
    QuorvaneTest::WaitUntil([] { return StorageQueueLength() == 0; });
    // An empty queue does not yet prove the command is finished, so the test also waits for its
    // reference to go before it looks at the state and the writes.
    QuorvaneTest::WaitUntil([entry] { return entry->References() == 1; });
    EXPECT_EQ(entry->states[1], ChunkState::k_local);
    EXPECT_EQ(m_store->writes, (std::vector<std::pair<int64, uint32>>{{k_chunk, k_chunk}}));
}

// Write goes by the chunk's state: a local chunk returns true without touching the store, a queued
// one is written and becomes local, and a failed write puts the chunk back to absent.
TEST_F(StorageEntryTest, DownloadedChunksAreWrittenOnlyWhenNotLocal)
{
    StorageEntry* entry = Make();
    SetStates(entry, {1, 4, 2});
    auto* bytes = new uint8[k_chunk]();
    EXPECT_TRUE(Write(entry, bytes, k_chunk, k_chunk, true)) << "local already";
    EXPECT_TRUE(m_store->writes.empty());
    // The vector frees its own bytes and is passed twice, with false as the last argument, so
    // Write must not take them over.
    std::vector<uint8> more(k_chunk);
    EXPECT_TRUE(Write(entry, more.data(), 0, k_chunk, false));
    EXPECT_EQ(entry->states[0], ChunkState::k_local);
    m_store->failWrites = true;
    EXPECT_FALSE(Write(entry, more.data(), 2 * k_chunk, static_cast<uint32>(k_size - 2 * k_chunk), false));
    EXPECT_EQ(entry->states[2], ChunkState::k_absent);
}

// Without an HTTP source the fetch fails, and the whole range gets the state its last chunk to
// fetch had before: {0, 4, 0} ends as {0, 0, 0}, local chunk 1 included, and {0, 1, 0} as {1, 1,
// 0}. Chunk 2 is outside the range.
TEST_F(StorageEntryTest, FetchingWithoutASourceLeavesTheFailureState)
{
    StorageEntry* entry = Make();
    Range range;
    range.chunkStart = 0;
    range.chunkLength = 2 * k_chunk;
    SetStates(entry, {4, 4, 0});
    EXPECT_TRUE(FetchQueuedRange(entry, range)) << "nothing to fetch: no download";
    SetStates(entry, {0, 4, 0});
    EXPECT_FALSE(FetchQueuedRange(entry, range));
    EXPECT_EQ(entry->states, (std::vector<uint32>{0, 0, 0})) << "never left at 2";
    SetStates(entry, {0, 1, 0});
    EXPECT_FALSE(FetchQueuedRange(entry, range));
    EXPECT_EQ(entry->states, (std::vector<uint32>{1, 1, 0})) << "the last chunk to fetch was queued";
}

TEST_F(StorageEntryTest, RegistryLookupsAndTheLastRelease)
{
    std::atomic<int> live{0};
    StorageEntry* entry = AcquireEntry("/a/b");
    ASSERT_NE(entry, nullptr);
    entry->SetBackingStore(std::make_unique<FakeStore>(&live), 10);
    EXPECT_EQ(FindEntry("/a/b"), entry);
    EXPECT_EQ(AcquireEntry("/a/b"), entry);
    // AcquireEntry was called twice and FindEntry once, so 2 shows that a lookup takes no
    // reference.
    EXPECT_EQ(entry->References(), 2);
    ReleaseEntry(entry);
    EXPECT_EQ(live.load(), 1);
    ReleaseEntry(entry);
    EXPECT_EQ(live.load(), 0) << "the last release destroys the store";
    EXPECT_EQ(FindEntry("/a/b"), nullptr);
    ReleaseEntry(nullptr);
}

TEST(StorageEntryLifecycleTest, StoppingClosesEntriesThatAreStillHeld)
{
    StopStorageThread(); // before Initialize: nothing
    EXPECT_EQ(AcquireEntry("/x"), nullptr);
    ASSERT_TRUE(Initialize());
    std::atomic<int> live{0};
    StorageEntry* held = AcquireEntry("/x");
    held->SetBackingStore(std::make_unique<FakeStore>(&live), 10);
    // Static so that the hook's lambda can use it without a capture. It keeps its value if the
    // test is repeated, hence the reset.
    static std::atomic<int> s_closed{0};
    s_closed.store(0);
    SetCloseRecordsHook([] { s_closed.fetch_add(1); });
    StopStorageThread();
    // Cleared so that the StopStorageThread in a later fixture's destructor does not run this
    // test's hook.
    SetCloseRecordsHook(nullptr);
    EXPECT_EQ(s_closed.load(), 1) << "the layer's records are closed first";
    EXPECT_FALSE(IsInitialized());
    EXPECT_EQ(live.load(), 1) << "still held";
    ReleaseEntry(held);
    EXPECT_EQ(live.load(), 0) << "the last release after the stop destroys it";
}

class ThreadedStorageEntryTest : public StorageEntryTest
{
};

// Whenever the last holder of a path releases it, the entry is destroyed and the next AcquireEntry
// starts one with no store. Adding t to the index puts threads 0, 3 and 6 on the same path in the
// same round.
TEST_F(ThreadedStorageEntryTest, ManyThreadsAcquireAndReleaseTheSameEntries)
{
    std::atomic<int> live{0};
    std::atomic<int> made{0};
    constexpr int threads = 8;
    constexpr int rounds = 4000;
    const std::vector<std::string> paths = {"/s/a", "/s/b", "/s/c"};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                for (int i = 0; i < rounds; ++i)
                {
                    const std::string& path = paths[static_cast<size_t>(i + t) % paths.size()];
                    StorageEntry* entry = AcquireEntry(path);
                    ASSERT_NE(entry, nullptr);
                    {
                        Lock::MutexHold hold(StorageMutex().Native());
                        // The check and the attach share one hold, otherwise two threads could
                        // both see a null store and each attach one.
                        if (entry->store == nullptr)
                        {
                            entry->SetBackingStore(std::make_unique<FakeStore>(&live), k_size);
                            made.fetch_add(1);
                        }
                    }
                    if (i % 3 == 0)
                        SetRangeState(entry, 0, k_chunk, ChunkState::k_queued);
                    if (i % 5 == 0)
                    {
                        // FindEntry adds no reference; the result is usable because this thread
                        // still holds entry for the same path, which keeps it registered.
                        StorageEntry* again = FindEntry(path);
                        AddReference(again);
                        ReleaseEntry(again);
                    }
                    ReleaseEntry(entry);
                }
            });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_GT(made.load(), 0);
    EXPECT_EQ(live.load(), 0) << "every entry destroyed exactly once";
    for (const std::string& path : paths)
        EXPECT_EQ(FindEntry(path), nullptr);
}

// ---------------------------------------------------------------------------
// Completion callbacks and queued ranges

class CountingCallback final : public CompletionCallback
{
public:
    std::atomic<int> completed{0};

protected:
    void OnComplete() override { completed.fetch_add(1); }
};

// A callback starts with a count of one held by its creator. Two AddRange calls make it 3,
// RangeDone returns what is left, 2, 1, 0, and OnComplete runs at 0.
TEST(CompletionCallbackTest, CompletesOnceWhenTheLastRangeIsDone)
{
    CountingCallback callback;
    callback.AddRange();
    callback.AddRange();
    EXPECT_EQ(callback.RangeDone(), 2);
    EXPECT_EQ(callback.RangeDone(), 1);
    EXPECT_EQ(callback.completed.load(), 0);
    EXPECT_EQ(callback.RangeDone(), 0);
    EXPECT_EQ(callback.completed.load(), 1);
    EXPECT_TRUE(callback.success.load());
}

/// Storage, the command queues and a manifest naming a file:// copy of the
/// data, with an entry backed by a real partial file.
class ThreadedStorageFetchTest : public ::testing::Test
{
protected:
    ThreadedStorageFetchTest() : m_data(StreamingTest::MakeData(k_size, 3)), m_scope(m_dir.Path())
    {
        std::filesystem::create_directories(m_dir / "remote");
        QuorvaneTest::WriteFile(m_dir / "remote/data.bin", m_data);
        EXPECT_TRUE(m_scope.Parse("server=disk\nlocation=file://" + m_dir.Path() +
                                  "/\nfile=data.bin\nsize=" + std::to_string(k_size) +
                                  "\nname=data.bin\npath=sp\nserverpath=sp\npath=remote/\n"));
        EXPECT_TRUE(m_scope.Info().FinalizeManifestItems());
        Initialize();
        Streaming::StartCommandQueues();
        m_inode = StreamingTest::ManifestScope::Key("data.bin");
        m_entry = AcquireEntry(m_inode);
        m_entry->SetBackingStore(
            Quorvane::Storage::OpenPartialFile(nullptr, (m_dir / "local/data.bin").c_str(), k_size, 1),
            k_size);
        m_entry->CreateCacheSource(m_inode, k_size);
        m_entry->CreateHttpSource(m_inode, k_size);
    }
    ~ThreadedStorageFetchTest() override
    {
        // The queues stop first, so no download step is still using the entry when its reference
        // goes; the storage thread stops last, the reverse of the start order.
        Streaming::StopCommandQueues();
        ReleaseEntry(m_entry);
        StopStorageThread();
    }

    // Reads the store directly, past the chunk states. A failed read gives an empty string, which
    // cannot equal the expected data.
    std::string Local(int64 offset, uint32 length)
    {
        std::string bytes(length, '\0');
        Lock::MutexHold hold(StorageMutex().Native());
        return m_entry->store->Read(bytes.data(), offset, length) ? bytes : std::string();
    }

    QuorvaneTest::TempDir m_dir;
    std::string m_data;
    StreamingTest::ManifestScope m_scope;
    std::string m_inode;
    StorageEntry* m_entry = nullptr;
};

TEST_F(ThreadedStorageFetchTest, QueuedRangesBecomeLocalAndTheCallbackCompletesOnce)
{
    CountingCallback callback;
    for (int64 chunk = 0; chunk < 3; ++chunk)
    {
        Range range;
        range.position = chunk * k_chunk;
        range.chunkStart = chunk * k_chunk;
        range.chunkLength = static_cast<int32>(std::min<int64>(k_chunk, k_size - chunk * k_chunk));
        range.kind = Range::k_missing;
        ASSERT_TRUE(AddRangeToQueue(m_entry, 0, range, &callback));
    }
    // Gives up the count the callback started with. Until then it cannot complete, even if the
    // first ranges are finished while later ones are still being added.
    callback.RangeDone();
    QuorvaneTest::WaitUntil([&] { return callback.completed.load() == 1; });
    EXPECT_TRUE(callback.success.load());
    EXPECT_EQ(m_entry->states, (std::vector<uint32>{4, 4, 4}));
    EXPECT_EQ(Local(0, static_cast<uint32>(k_size)), m_data);
    Process::Sleep(20);
    EXPECT_EQ(callback.completed.load(), 1);
}

TEST_F(ThreadedStorageFetchTest, AReadWaitsForItsRangesAndFindsTheBytes)
{
    // Bytes 100 to 30099 touch chunks 0 and 1, giving pieces of 16284 and 13716 bytes.
    const std::vector<Range> ranges = GetRange(m_entry, 100, 30000, true);
    ASSERT_EQ(ranges.size(), 2u);
    ASSERT_TRUE(
        Streaming::MakeLocalAndWait(TargetOf(m_entry), ranges.data(), static_cast<int32>(ranges.size())));
    std::string read(30000, '\0');
    int64 at = 100;
    // Asked for again because the first records still describe the chunks as absent. The pieces
    // follow each other without gaps.
    for (const Range& range : GetRange(m_entry, 100, 30000, true))
    {
        EXPECT_EQ(range.kind, Range::k_local);
        ASSERT_TRUE(Read(m_entry, read.data() + (at - 100), at, range.length));
        at += range.length;
    }
    EXPECT_EQ(read, m_data.substr(100, 30000));
    EXPECT_EQ(m_entry->states[2], ChunkState::k_absent) << "only what the read needed";
}

TEST_F(ThreadedStorageFetchTest, ASpanWithALocalMiddleChunkWritesOnlyTheOthers)
{
    std::string middle = m_data.substr(k_chunk, k_chunk);
    {
        Lock::MutexHold hold(StorageMutex().Native());
        ASSERT_TRUE(m_entry->store->WriteBlocks(middle.data(), k_chunk, k_chunk));
        m_entry->states[1] = ChunkState::k_local;
    }
    Range range;
    range.chunkStart = 0;
    range.chunkLength = static_cast<int32>(k_size);
    ASSERT_TRUE(FetchQueuedRange(m_entry, range));
    EXPECT_EQ(m_entry->states, (std::vector<uint32>{4, 4, 4}));
    EXPECT_EQ(Local(0, static_cast<uint32>(k_size)), m_data);
}

TEST_F(ThreadedStorageFetchTest, AReadOfAnAbsentChunkGoesToTheSource)
{
    char buffer[100];
    // Offset 20000 lies in chunk 1. With an HTTP source attached, the absent chunk's bytes come
    // from there.
    ASSERT_TRUE(Read(m_entry, buffer, 20000, sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), m_data.substr(20000, sizeof buffer));
    EXPECT_EQ(m_entry->states[1], ChunkState::k_absent) << "a direct read stores nothing";
}

TEST_F(ThreadedStorageFetchTest, CancelledRangesClearTheCallbacksSuccess)
{
    // Paused before the range is queued, so it cannot be downloaded before ResetMakeLocal cancels
    // it.
    Streaming::PauseStreaming();
    FileCompletionCallback callback;
    Range range;
    range.chunkStart = 0;
    range.chunkLength = static_cast<int32>(k_chunk);
    range.kind = Range::k_missing;
    ASSERT_TRUE(AddRangeToQueue(m_entry, 5, range, &callback));
    EXPECT_EQ(m_entry->states[0], ChunkState::k_queued);
    Streaming::ResetMakeLocal(5);
    EXPECT_EQ(m_entry->states[0], ChunkState::k_absent);
    Streaming::ResumeStreaming();
    Streaming::SetBackgroundPreloading(true);
    Streaming::WakeDownloadThreads(false);
    // Drops the starting count, without which Wait would not return. Waiting also keeps the local
    // callback alive until the cancelled range is done with it.
    callback.RangeDone();
    callback.Wait();
    Streaming::SetBackgroundPreloading(false);
    EXPECT_FALSE(callback.success.load());
}
} // namespace
