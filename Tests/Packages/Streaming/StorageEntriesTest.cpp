// Storage start-up and entries: the storage file found, read, refused or
// deleted at start-up, unique instance names, entries kept or dropped on
// open, the storage file written record by record and whole.

#include "Packages/Streaming/Filestack_StreamingNamesPriv.h"
#include "Packages/Streaming/StorageThreadPriv.h"

#include "Quorvane/File.h"

#include "Support/HttpServers.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using namespace Quorvane::Streaming::Storage;
using Quorvane::int64;
using Quorvane::uint8;

// Gives the text at the head of the error stack. An empty stack and a head without text both come
// back as an empty string, so comparing with "" shows that nothing was reported.
std::string LastError()
{
    const Quorvane::Debug::ErrorStackRecord* head = Quorvane::File::GetLastErrorStack();
    return head == nullptr || head->m_text == nullptr ? std::string() : std::string(head->m_text);
}

bool Exists(const std::string& path)
{
    return Quorvane::File::Exists(path.c_str()) != Quorvane::File::k_kindNone;
}

// Open looks entries up by this key, so a test has to derive it from the same path it passes
// beside it.
std::string Key(const std::string& path)
{
    return System_File::GetInode(path);
}

/// A storage file holding entries for files of 100 000 bytes at the paths.
std::string StorageFileOf(const std::vector<std::string>& paths)
{
    std::vector<uint8> bytes;
    AppendStorageFileHeader(bytes, static_cast<Quorvane::uint32>(paths.size()));
    for (const std::string& path : paths)
    {
        STORAGE_INFO entry;
        entry.path = path;
        entry.version = "v1";
        entry.logicalFileSize = 100000;
        SizeChunkTable(entry);
        AppendStorageEntry(bytes, entry);
    }
    return std::string(bytes.begin(), bytes.end());
}

/// Starts every test with no unique id, storage stopped and an empty error
/// stack, and leaves it so.
class StorageEntriesTest : public ::testing::Test
{
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Shutdown comes first because Initialize refuses to run while storage is still ready from an
    // earlier start. The error stack is cleared last, so that nothing reported by the calls above
    // it reaches the test's own checks.
    static void Reset()
    {
        Shutdown();
        Quorvane::Streaming::SetStreamingUniqueId(nullptr);
        SetChunkSize(k_defaultChunkSize);
        Quorvane::File::SetLastErrorStack(nullptr);
    }
    std::string Path(const std::string& name) const { return m_dir / name; }

    QuorvaneTest::TempDir m_dir;
};

TEST_F(StorageEntriesTest, UniqueInstanceNamesCarryTheIdTheNumberAndTheExtension)
{
    using Quorvane::Streaming::GetPathWithStreamingUniqueId;
    char name[64];
    // Name, id, number and extension are joined by dots, and a part that is not set is left out
    // with its dot. No id is set yet, so the extension follows the name directly.
    GetPathWithStreamingUniqueId(name, sizeof name, "Data/x.kva", "part");
    EXPECT_STREQ(name, "Data/x.kva.part");
    GetPathWithStreamingUniqueId(name, sizeof name, "Data/x.kva", "");
    EXPECT_STREQ(name, "Data/x.kva");
    Quorvane::Streaming::SetStreamingUniqueId("a1");
    GetPathWithStreamingUniqueId(name, sizeof name, "Data/x.kva", "");
    EXPECT_STREQ(name, "Data/x.kva.a1");
    // Two locked instances later, every name keeps the number.
    Quorvane::Streaming::NewUniqueId();
    Quorvane::Streaming::NewUniqueId();
    GetPathWithStreamingUniqueId(name, sizeof name, "Data/x.kva", "part");
    EXPECT_STREQ(name, "Data/x.kva.a1.2.part");
    GetPathWithStreamingUniqueId(name, sizeof name, "D/y", nullptr);
    EXPECT_STREQ(name, "D/y.a1.2");
    // The size counts the terminator: of "Data/x.kva.a1.2.part" a buffer of 10 takes the first 9
    // characters and the closing zero.
    GetPathWithStreamingUniqueId(name, 10, "Data/x.kva", "part");
    EXPECT_STREQ(name, "Data/x.kv");
}

TEST_F(StorageEntriesTest, RequestKeyIsTheMD5OfTheLowerCasedNameInAZeroedBuffer)
{
    Quorvane::Util::Digest<16> upper;
    Quorvane::Util::Digest<16> lower;
    Quorvane::Util::Digest<16> other;
    Quorvane::Streaming::GetHash("Data\\X.KVA", upper);
    Quorvane::Streaming::GetHash("data\\x.kva", lower);
    Quorvane::Streaming::GetHash("data\\y.kva", other);
    char text[33];
    upper.ToAscii(text, sizeof text);
    EXPECT_STREQ(text, "7B212E24172FEB1A9CEBA68997A813E8");
    EXPECT_EQ(upper, lower);
    EXPECT_NE(upper, other);
}

TEST_F(StorageEntriesTest, StartUpWithAStorageFileReadsItRefusesItOrFallsBack)
{
    const std::string good = StorageFileOf({Path("x.kva")});
    const std::string damaged = "damaged storage file";
    // Strict decides what a missing or damaged file leads to. Without it start-up succeeds in
    // combined mode and a damaged file is deleted; with it start-up fails and the damaged file
    // stays. The fields combined and kept describe the state after Initialize, whatever it
    // returned.
    const struct
    {
        const char* name;
        const std::string* bytes; // null: no storage file
        bool strict;
        bool result;
        bool combined;
        bool kept;
        const char* error;
    } cases[] = {
        {"good", &good, false, true, false, true, ""},
        {"good, strict", &good, true, true, false, true, ""},
        {"missing", nullptr, false, true, true, false, ""},
        {"missing, strict", nullptr, true, false, false, false,
         "Storage::Initialize - Bad existing storage file"},
        {"damaged", &damaged, false, true, true, false, ""},
        {"damaged, strict", &damaged, true, false, false, true,
         "Storage::Initialize - Bad existing storage file"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Reset();
        const std::string store = Path("storage");
        // The cases share one folder, and the file kept by "good, strict" would turn "missing"
        // into another good case. Reset has already stopped storage when the file goes.
        std::remove(store.c_str());
        if (c.bytes != nullptr)
            QuorvaneTest::WriteFile(store, *c.bytes);
        EXPECT_EQ(Initialize(store.c_str(), c.strict), c.result);
        // Holds for the failed strict starts too: storage counts as started even when Initialize
        // returns false.
        EXPECT_TRUE(IsStorageReady());
        EXPECT_EQ(IsCombinedStorPartFile(), c.combined);
        EXPECT_EQ(Exists(store), c.kept);
        EXPECT_EQ(LastError(), c.error);
        // The entry for x.kva is known if the storage file was accepted. A strict failure also
        // leaves combined false but has no entries, so both values are needed. Open without a path
        // looks up and creates nothing, so it cannot make the next check pass by itself.
        const bool read = c.result && !c.combined;
        EXPECT_EQ(Open(nullptr, Key(Path("x.kva")), nullptr, 0, nullptr, 0) != nullptr, read);
        EXPECT_EQ(Quorvane::Streaming::IsStreamedFile(Path("x.kva").c_str()), read);
    }
    // A second start, and a path that cannot be made absolute.
    EXPECT_FALSE(Initialize(Path("storage").c_str(), false));
    EXPECT_EQ(LastError(), "Storage::Initialize - s_storageReady said we've been here");
    Reset();
    EXPECT_FALSE(Initialize(nullptr, false));
    EXPECT_EQ(LastError(), "Storage::Initialize - MakeAbsolutePath failed");
    EXPECT_TRUE(IsStorageReady());
}

TEST_F(StorageEntriesTest, BadStorageFileDeletedIsTheCandidateThatWasOpened)
{
    // Another program's storage file under the name as given, another
    // instance's under the first candidate (held open, so locked), and a
    // damaged one under the second candidate.
    const std::string store = Path("storage");
    QuorvaneTest::WriteFile(store, StorageFileOf({Path("x.kva")}));
    QuorvaneTest::WriteFile(store + ".a1", StorageFileOf({Path("y.kva")}));
    QuorvaneTest::WriteFile(store + ".a1.1", "damaged");
    Quorvane::Streaming::SetStreamingUniqueId("a1");
    // Locking is switched on just for this open, and the value returned is put back below. The
    // record has to stay open until Initialize has returned, or the first candidate would no
    // longer be locked.
    const bool locking = System_File::EnableFileLocking(true);
    Quorvane::File::StreamRecord* other = nullptr;
    ASSERT_TRUE(Quorvane::File::Open((store + ".a1").c_str(),
                                     Quorvane::File::Mode::read | Quorvane::File::Mode::write, other));
    System_File::EnableFileLocking(locking);

    EXPECT_TRUE(Initialize(store.c_str(), false));
    Quorvane::File::Close(other);
    EXPECT_TRUE(IsCombinedStorPartFile());
    // Start-up found "storage.a1" locked, moved the number from 0 to 1 and opened "storage.a1.1".
    // That file is damaged, so it is the one deleted, and the two good files must survive.
    EXPECT_EQ(Quorvane::Streaming::GetStreamingUniqueIdNumber(), 1);
    EXPECT_FALSE(Exists(store + ".a1.1"));
    EXPECT_TRUE(Exists(store + ".a1"));
    EXPECT_TRUE(Exists(store));
}

/// Storage-file mode over a storage file that starts without entries.
class StorageFileMode : public StorageEntriesTest
{
protected:
    // The base SetUp runs first because it stops storage. The file written is a bare header with a
    // count of 0, which is valid. Start-up is strict so that an unreadable file fails here and
    // does not slip into combined mode.
    void SetUp() override
    {
        StorageEntriesTest::SetUp();
        QuorvaneTest::WriteFile(Store(), StorageFileOf({}));
        ASSERT_TRUE(Initialize(Store().c_str(), true));
        ASSERT_FALSE(IsCombinedStorPartFile());
    }
    std::string Store() const { return Path("storage"); }
    /// Opens the entry and its part file, hands chunk index over and
    /// flushes, or waits until the storage thread has written it.
    STORAGE_INFO* StoreChunk(const std::string& name, int64 index, char fill, bool flush = true)
    {
        STORAGE_INFO* entry = Open(nullptr, Key(Path(name)), Path(name).c_str(), 100000, "v1", 0);
        Quorvane::File::StreamRecord* part = nullptr;
        EXPECT_TRUE(Quorvane::File::Open((Path(name) + ".part").c_str(),
                                         Quorvane::File::Mode::read | Quorvane::File::Mode::write, part));
        std::vector<uint8> bytes(16384, static_cast<uint8>(fill));
        // The offset is one in the streamed file, not in the part file: index 2 gives 32768. The
        // 16384 bytes make a whole chunk, so index 6, whose chunk has 1696 bytes, does not fit
        // this helper.
        EXPECT_TRUE(Write(nullptr, part, entry, bytes.data(), index * 16384, 16384, false));
        // Flush also rewrites the storage file whole, while the queued path saves a single record.
        // Either way the write must be over before the part record is closed below.
        if (flush)
            EXPECT_TRUE(Flush(nullptr, part, entry));
        else
            QuorvaneTest::WaitUntil([] { return QueuedWrites() == 0; });
        Quorvane::File::Close(part);
        return entry;
    }
    /// Stops storage and starts it again over the same storage file.
    void Restart()
    {
        Shutdown();
        ASSERT_TRUE(Initialize(Store().c_str(), true));
    }
    std::vector<STORAGE_INFO> Stored()
    {
        const std::vector<uint8> bytes = QuorvaneTest::ReadFileBytes(Store());
        std::vector<STORAGE_INFO> entries;
        EXPECT_TRUE(ParseStorageFile(bytes.data(), bytes.size(), entries));
        return entries;
    }
};

TEST_F(StorageFileMode, ChunksAreRecordedInTheStorageFileAndKeptByTheNextRun)
{
    STORAGE_INFO* entry = StoreChunk("x.kva", 2, 'c');
    ASSERT_NE(entry, nullptr);
    // The part file holds chunk data only.
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(Path("x.kva.part")), std::vector<uint8>(16384, 'c'));
    std::vector<STORAGE_INFO> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].path, Path("x.kva"));
    // The slot went to the start of the part file, while fileOffset keeps the chunk's place in the
    // streamed file, 2 * 16384 = 32768. The last chunk holds the rest, 100000 - 6 * 16384 = 1696.
    EXPECT_EQ(stored[0].storageSize, 16384);
    EXPECT_EQ(stored[0].chunks[2].state, ChunkState::k_local);
    EXPECT_EQ(stored[0].chunks[2].fileOffset, 32768);
    EXPECT_EQ(stored[0].chunks[6].size, 1696);

    Restart();
    STORAGE_INFO* again = Open(nullptr, Key(Path("x.kva")), Path("x.kva").c_str(), 100000, "v1", 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->chunks[2].state, ChunkState::k_local);
    Quorvane::File::StreamRecord* part = nullptr;
    ASSERT_TRUE(Quorvane::File::Open(Path("x.kva.part").c_str(), Quorvane::File::Mode::read, part));
    char got[8];
    // Read takes an offset in the streamed file: 32768 + 100 lies 100 bytes into chunk 2, whose
    // slot starts at byte 0 of the part file.
    EXPECT_TRUE(Read(nullptr, part, again, got, 32768 + 100, 8));
    Quorvane::File::Close(part);
    EXPECT_EQ(std::string(got, 8), std::string(8, 'c'));

    // Another version: the entry and its part file are dropped, and the
    // storage file holds the new entry alone.
    Restart();
    STORAGE_INFO* fresh = Open(nullptr, Key(Path("x.kva")), Path("x.kva").c_str(), 100000, "v2", 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->chunks[2].state, ChunkState::k_missing);
    EXPECT_FALSE(Exists(Path("x.kva.part")));
    stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].version, "v2");
}

TEST_F(StorageFileMode, StaleEntriesLeaveNoHoleAndRecordsFollowTheRewrite)
{
    // Created in another order than their keys: the rewrite on flush moves
    // the records, and later single-record saves must follow them.
    StoreChunk("z.kva", 0, 'z');
    StoreChunk("a.kva", 1, 'a');
    // z.kva's record began at byte 8 and moved to 8 + 489 = 497 when a.kva's was put before it.
    // This save covers one record; written at the old place it would overwrite a.kva's.
    StoreChunk("z.kva", 5, 'y', false);
    std::vector<STORAGE_INFO> stored = Stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].path, Path("a.kva"));
    EXPECT_EQ(stored[1].path, Path("z.kva"));
    EXPECT_EQ(stored[1].chunks[0].state, ChunkState::k_local);
    EXPECT_EQ(stored[1].chunks[5].state, ChunkState::k_local);
    EXPECT_EQ(stored[1].storageSize, 2 * 16384);
    EXPECT_EQ(stored[0].chunks[1].state, ChunkState::k_local);

    // a.kva's part file went missing: its entry is dropped at the next open,
    // and the storage file still reads back whole.
    Restart();
    std::remove(Path("a.kva.part").c_str());
    STORAGE_INFO* a = Open(nullptr, Key(Path("a.kva")), Path("a.kva").c_str(), 100000, "v1", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->chunks[1].state, ChunkState::k_missing);
    stored = Stored();
    ASSERT_EQ(stored.size(), 2u);
    // Dropping the old a.kva record moved z.kva to the front, and the new a.kva record was added
    // behind it, so the order here is not that of the keys.
    EXPECT_EQ(stored[0].path, Path("z.kva"));
    EXPECT_EQ(stored[0].chunks[5].state, ChunkState::k_local);
    EXPECT_EQ(stored[1].path, Path("a.kva"));
    // 8 header bytes and two records of 321 + 24 * 7 = 489 bytes give 986. A larger value would
    // mean that the dropped record still took up space.
    EXPECT_EQ(GetCurrentStorageFileSizeFromMap(), static_cast<int64>(8 + 2 * (321 + 24 * 7)));
}

TEST_F(StorageEntriesTest, AChunkSizeChangeAppliesToEntriesCreatedAfterIt)
{
    ASSERT_TRUE(Initialize(false));
    const std::string before = Path("before.kva");
    STORAGE_INFO* old = Open(nullptr, Key(before), before.c_str(), 100000, "v1", 0);
    ASSERT_NE(old, nullptr);
    Quorvane::Streaming::SetStorageChunkSize(8192);
    EXPECT_EQ(Quorvane::Streaming::GetStorageChunkSize(), 8192);
    EXPECT_EQ(GetChunkSize(), 8192);

    // The entry made before the change is found again as it was: its 7 chunks were laid out for
    // 16384 bytes, and the new size must not be applied to them.
    EXPECT_EQ(Open(nullptr, Key(before), before.c_str(), 100000, "v1", 0), old);
    EXPECT_EQ(old->chunksize, k_defaultChunkSize);
    EXPECT_EQ(old->chunks.size(), 7u);
    const std::string after = Path("after.kva");
    STORAGE_INFO* made = Open(nullptr, Key(after), after.c_str(), 100000, "v1", 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->chunksize, 8192);
    ASSERT_EQ(made->chunks.size(), 13u);
    EXPECT_EQ(made->chunks.back().size, 100000 - 12 * 8192);
}

TEST_F(StorageEntriesTest, CombinedModeEntriesAreSharedCountedAndNamedAfterTheirPartFile)
{
    ASSERT_TRUE(Initialize(false));
    const std::string path = Path("x.kva");
    STORAGE_INFO* entry = Open(nullptr, Key(path), path.c_str(), 100000, "v1", k_flagLinear);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->chunks.size(), 7u);
    EXPECT_EQ(Open(nullptr, Key(path), path.c_str(), 100000, "v1", 0), entry);
    // Without a path the key alone decides: a known one returns the shared entry, an unknown one
    // gives null instead of a new entry.
    EXPECT_EQ(Open(nullptr, Key(path), nullptr, 0, nullptr, 0), entry);
    EXPECT_EQ(Open(nullptr, Key(Path("y.kva")), nullptr, 0, nullptr, 0), nullptr);
    EXPECT_FALSE(CheckFileIsLocal(entry));

    char name[1024];
    std::snprintf(name, sizeof name, "%s", path.c_str());
    Quorvane::Streaming::GetActualPathWithStreaming(name, sizeof name);
    EXPECT_EQ(std::string(name), path + ".part");
    std::snprintf(name, sizeof name, "%s", Path("y.kva").c_str());
    Quorvane::Streaming::GetActualPathWithStreaming(name, sizeof name);
    EXPECT_EQ(std::string(name), Path("y.kva"));

    EXPECT_EQ(Acquire(entry), entry);
    EXPECT_EQ(Acquire(nullptr), nullptr);
    {
        Quorvane::Lock::MutexHold hold(StorageMutex().Native());
        // One reference, although Open has returned the entry three times: Acquire counts and Open
        // does not. The count is shared state and is read under the storage mutex.
        EXPECT_EQ(entry->refCount, 1);
    }
    Release(entry);
    EXPECT_TRUE(DeleteInformation(entry));
    EXPECT_FALSE(Quorvane::Streaming::IsStreamedFile(path.c_str()));
    Shutdown();
    EXPECT_EQ(Open(nullptr, Key(path), path.c_str(), 100000, "v1", 0), nullptr);
    EXPECT_FALSE(Quorvane::Streaming::IsStreamedFile(path.c_str()));
}
} // namespace
