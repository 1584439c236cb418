// Make-local of archive files over the installer build's storage: a streamed
// archive whose local copy is a partial file lacks the bytes of one file; a
// make-local fetches exactly that file's stored bytes and block digests from
// the file:// or HTTP source (nginx, slowed down), once each, after which
// the archive library reads the file. Also lookups, container opens, and the
// repair hook that marks container ranges not local.
#include "Installer/Core/Kavra/SFileMakeLocal.h"
#include "Installer/Core/Kavra/KvaRepairOnDemand.h"
#include "Installer/Core/Storage/StorageEntry.h"
#include "Packages/Kavra/WriteTestSupport.h"
#include "Packages/Streaming/StreamingTestSupport.h"
#include "Quorvane/Kavra.h"
#include "Support/HttpServers.h"
#include "Support/PatchArchiveFixture.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using KavraWriteTest::Bytes;
using KavraWriteTest::Place;
namespace Storage = Quorvane::Streaming::Storage;

constexpr uint32 k_chunk = 16384;
constexpr size_t k_fileSize = 40000;

bool MakeArchive(const std::string& path)
{
    ArchiveOptions options;
    options.rawChunkSize = static_cast<int32>(k_chunk);
    HSARCHIVE archive = nullptr;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &options))
        return false;
    bool ok = KavraWriteTest::AddFile(archive, "big.bin", KavraWriteTest::Mixed(k_fileSize, 1), 0);
    ok = KavraWriteTest::AddFile(archive, "other.bin", KavraWriteTest::Mixed(3 * k_chunk + 5, 2), 0) && ok;
    ok = KavraWriteTest::AddFile(archive, "empty.bin", Bytes(), 0) && ok;
    return SFileCloseArchive(archive) && ok;
}

/// A streamed archive: the remote copy behind a source, the local partial
/// copy as the storage entry's store, and the archive opened from it.
class MakeLocalFixture
{
public:
    /// location: the server location that holds "remote/data.kva" ("file://<dir>/" when empty).
    bool SetUp(const std::string& root, const std::string& location)
    {
        std::filesystem::create_directories(root + "/remote");
        m_remote = root + "/remote/data.kva";
        if (!MakeArchive(m_remote))
            return false;
        m_good = QuorvaneTest::ReadFileBytes(m_remote);
        m_local = m_dir / "data.kva";
        std::filesystem::copy_file(m_remote, m_local);
        m_scope = std::make_unique<StreamingTest::ManifestScope>(m_dir.Path());
        if (!m_scope->Parse("server=src\nlocation=" + location +
                            "\nfile=data.kva\nsize=" + std::to_string(m_good.size()) +
                            "\nname=data.kva\npath=sp\nserverpath=sp\npath=remote/\n") ||
            !m_scope->Info().FinalizeManifestItems())
            return false;
        Storage::Initialize();
        Streaming::StartCommandQueues();
        const std::string key = StreamingTest::ManifestScope::Key("data.kva");
        m_entry = Storage::AcquireEntry(key);
        const auto size = static_cast<int64>(m_good.size());
        // The local copy is complete: the store starts with every block present.
        m_entry->SetBackingStore(Quorvane::Storage::OpenPartialFile(nullptr, m_local.c_str(), size, 1), size);
        m_entry->CreateCacheSource(key, size);
        m_entry->CreateHttpSource(key, size);
        return m_entry->store != nullptr && SFileOpenArchive(m_local.c_str(), 0, 0, &m_archive);
    }

    void TearDown()
    {
        if (m_archive != nullptr)
            SFileCloseArchive(m_archive);
        Streaming::StopCommandQueues();
        Storage::ReleaseEntry(m_entry);
        Storage::StopStorageThread();
        m_scope.reset();
    }

    Place PlaceOf(const char* name) const { return KavraWriteTest::PlaceOf(m_archive, name); }

    /// Makes the span not local and wipes its bytes in the local copy.
    void Forget(int64 start, int64 length) const
    {
        Storage::SetRangeState(m_entry, start, length, Storage::ChunkState::k_absent);
        const int fd = ::open(m_local.c_str(), O_WRONLY);
        const std::string zeros(static_cast<size_t>(length), '\0');
        EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), start), static_cast<ssize_t>(zeros.size()));
        ::close(fd);
    }

    bool IsLocal(int64 start, int64 length) const
    {
        Lock::MutexHold hold(Storage::StorageMutex().Native());
        return m_entry->store->IsPresent(start, static_cast<uint32>(length));
    }

    QuorvaneTest::TempDir m_dir;
    std::string m_remote;
    std::string m_local;
    Bytes m_good;
    std::unique_ptr<StreamingTest::ManifestScope> m_scope;
    Storage::StorageEntry* m_entry = nullptr;
    HSARCHIVE m_archive = nullptr;
};

class ThreadedMakeLocalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_fixture.SetUp(m_fixture.m_dir.Path(), "file://" + m_fixture.m_dir.Path() + "/"));
    }
    void TearDown() override { m_fixture.TearDown(); }

    MakeLocalFixture m_fixture;
};

TEST(MakeLocalSpanTest, TheStoredSpanCountsTheBlockDigests)
{
    EXPECT_EQ(StoredSpan(40000, 16384), 40000 + 3 * 16);
    EXPECT_EQ(StoredSpan(16384, 16384), 16384 + 16);
    EXPECT_EQ(StoredSpan(40000, 0), 40000);
    EXPECT_EQ(StoredSpan(0, 16384), 0);
}

TEST_F(ThreadedMakeLocalTest, AWaitingMakeLocalFetchesTheFileAndItsDigests)
{
    const Place place = m_fixture.PlaceOf("big.bin");
    ASSERT_EQ(place.stored, static_cast<int64>(k_fileSize));
    const int64 span = StoredSpan(place.stored, k_chunk);
    m_fixture.Forget(place.start, span);
    bool ok = false;
    KavraWriteTest::ReadAll(m_fixture.m_archive, "big.bin", &ok);
    EXPECT_FALSE(ok) << "the wiped bytes fail their digests";

    HSFILERecord* file = nullptr;
    ASSERT_NE(SFileOpenFileEx(m_fixture.m_archive, "big.bin", 0, &file), 0);
    EXPECT_TRUE(SFileMakeLocal(file, 0, true));
    SFileCloseFile(file);
    EXPECT_TRUE(m_fixture.IsLocal(place.start, span));
    EXPECT_EQ(KavraWriteTest::ReadAll(m_fixture.m_archive, "big.bin", &ok),
              KavraWriteTest::Mixed(k_fileSize, 1));
    EXPECT_TRUE(ok);
}

TEST_F(ThreadedMakeLocalTest, AMakeLocalThatDoesNotWaitFinishesInTheDownloadThreads)
{
    const Place place = m_fixture.PlaceOf("other.bin");
    const int64 span = StoredSpan(place.stored, k_chunk);
    m_fixture.Forget(place.start, span);
    HSFILERecord* file = nullptr;
    ASSERT_NE(SFileOpenFileEx(m_fixture.m_archive, "other.bin", 0, &file), 0);
    EXPECT_TRUE(SFileMakeLocal(file, 0, false));
    SFileCloseFile(file);
    QuorvaneTest::WaitUntil([&] { return m_fixture.IsLocal(place.start, span); });
    bool ok = false;
    EXPECT_EQ(KavraWriteTest::ReadAll(m_fixture.m_archive, "other.bin", &ok),
              KavraWriteTest::Mixed(3 * k_chunk + 5, 2));
    EXPECT_TRUE(ok);
}

/// The test plays another command whose download of the span's first chunk
/// is in progress (state 2) when a blocking make-local of the span starts,
/// and then either stores that chunk or fails.
TEST_F(ThreadedMakeLocalTest, AWaitingMakeLocalEndsOnlyWhenAChunkAnotherCommandFetchesHasEnded)
{
    const Place place = m_fixture.PlaceOf("big.bin");
    const int64 span = StoredSpan(place.stored, k_chunk);
    const int64 busy = place.start / k_chunk * k_chunk;
    const int64 rest = busy + k_chunk;
    ASSERT_LT(rest, place.start + span);
    for (const bool stored : {true, false})
    {
        SCOPED_TRACE(stored ? "the other download stores the chunk" : "the other download fails");
        m_fixture.Forget(place.start, span);
        Storage::SetChunkStates(m_fixture.m_entry, busy, k_chunk, Storage::ChunkState::k_fetching);
        std::atomic<bool> done{false};
        bool made = false;
        bool localOnReturn = false;
        std::thread waiter(
            [&]
            {
                made = Storage::MakeLocalBlocking(m_fixture.m_entry, place.start, span, 0);
                localOnReturn = m_fixture.IsLocal(place.start, span);
                done.store(true);
            });
        // The chunks that nobody was fetching come from the source meanwhile.
        QuorvaneTest::WaitUntil(
            [&] { return done.load() || m_fixture.IsLocal(rest, place.start + span - rest); });
        Process::Sleep(20);
        EXPECT_FALSE(done.load()) << "returned while a chunk of the span was still being fetched";
        if (stored)
        {
            Bytes bytes(m_fixture.m_good.begin() + busy, m_fixture.m_good.begin() + rest);
            Storage::Write(m_fixture.m_entry, bytes.data(), busy, k_chunk, false);
        }
        else
            Storage::SetChunkStates(m_fixture.m_entry, busy, k_chunk, Storage::ChunkState::k_absent);
        waiter.join();
        EXPECT_EQ(made, stored);
        EXPECT_EQ(localOnReturn, stored);
    }
    EXPECT_EQ(Streaming::GetMakeLocalQueued(0), 0);
}

TEST_F(ThreadedMakeLocalTest, AnEmptyFileAndALocalFileNeedNoDownload)
{
    for (const char* name : {"empty.bin", "big.bin"})
    {
        SCOPED_TRACE(name);
        HSFILERecord* file = nullptr;
        ASSERT_NE(SFileOpenFileEx(m_fixture.m_archive, name, 0, &file), 0);
        // Without a source a download would fail: these need none.
        m_fixture.m_entry->CreateHttpSource("/no/such/key", 1);
        EXPECT_TRUE(SFileMakeLocal(file, 0, true));
        SFileCloseFile(file);
        EXPECT_EQ(Streaming::GetMakeLocalQueued(0), 0);
    }
    EXPECT_FALSE(SFileMakeLocal(nullptr, 0, true));
}

TEST_F(ThreadedMakeLocalTest, TheRepairHookMarksRangesOfAStreamedContainerNotLocal)
{
    const Place place = m_fixture.PlaceOf("big.bin");
    ASSERT_TRUE(m_fixture.IsLocal(place.start, 100));
    HSFILERecord* container = nullptr;
    ASSERT_TRUE(System_Kavra::OpenContainerFile(m_fixture.m_local.c_str(), 0x1005, &container));
    ASSERT_NE(container, nullptr);
    EXPECT_TRUE(KvaRepairOnDemandErrorHandler::MarkBadSection(*container, place.start, 100));
    EXPECT_FALSE(m_fixture.IsLocal(place.start, 100));
    EXPECT_EQ(m_fixture.m_entry->State(place.start / k_chunk), Storage::ChunkState::k_absent);
    SFileCloseFile(container);

    // A container that is not streamed cannot be fetched again.
    const std::string plain = m_fixture.m_dir / "plain.kva";
    std::filesystem::copy_file(m_fixture.m_remote, plain);
    ASSERT_TRUE(System_Kavra::OpenContainerFile(plain.c_str(), 0x1005, &container));
    EXPECT_FALSE(KvaRepairOnDemandErrorHandler::MarkBadSection(*container, 0, 100));
    SFileCloseFile(container);
    EXPECT_FALSE(
        System_Kavra::OpenContainerFile((m_fixture.m_dir / "missing.kva").c_str(), 0x1005, &container));
    EXPECT_EQ(container, nullptr);
}

TEST_F(ThreadedMakeLocalTest, LookupsReportTheArchiveTheNameIsIn)
{
    HSARCHIVE found = nullptr;
    EXPECT_EQ(SFileLookupFile(nullptr, "big.bin", Util::Digest<16>{}, 0, &found), k_lookupInArchive);
    EXPECT_EQ(found, m_fixture.m_archive);
    EXPECT_EQ(SFileLookupFile(m_fixture.m_archive, "missing.bin", Util::Digest<16>{}, 0, &found),
              k_lookupNotFound);
    EXPECT_EQ(found, nullptr);
}

/// The same against nginx, slowed down so that downloads overlap the
/// requests that wait for them.
class ThreadedMakeLocalNginxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_nginx.Start("limit_rate 256k;\n")) << m_nginx.Failure();
        ASSERT_TRUE(m_fixture.SetUp(m_nginx.Root(), m_nginx.URL("/")));
    }
    void TearDown() override { m_fixture.TearDown(); }

    /// The byte ranges nginx served after the log mark.
    std::vector<std::pair<long long, long long>> Served(size_t mark, size_t count)
    {
        return m_nginx.ServedRanges(mark, mark + count);
    }

    QuorvaneTest::Nginx m_nginx;
    MakeLocalFixture m_fixture;
};

class CountingCallback final : public Storage::CompletionCallback
{
public:
    std::atomic<int> completed{0};

protected:
    void OnComplete() override { completed.fetch_add(1); }
};

TEST_F(ThreadedMakeLocalNginxTest, AStreamedArchiveIsReadAfterEachRangeWasFetchedOnce)
{
    const Place big = m_fixture.PlaceOf("big.bin");
    const Place other = m_fixture.PlaceOf("other.bin");
    const int64 bigSpan = StoredSpan(big.stored, k_chunk);
    const int64 otherSpan = StoredSpan(other.stored, k_chunk);
    m_fixture.Forget(big.start, bigSpan);
    m_fixture.Forget(other.start, otherSpan);
    const size_t mark = m_nginx.MarkLog();
    ASSERT_GT(mark, 0u);

    // Two readers of one file and a preload of the other, at once.
    std::vector<std::thread> readers;
    std::atomic<int> made{0};
    for (int n = 0; n < 2; ++n)
        readers.emplace_back(
            [&]
            {
                HSFILERecord* file = nullptr;
                // Local when it returns, also where the other reader's
                // download of a chunk was still in progress.
                if (SFileOpenFileEx(m_fixture.m_archive, "big.bin", 0, &file) != 0 &&
                    SFileMakeLocal(file, 0, true) && m_fixture.IsLocal(big.start, bigSpan))
                    made.fetch_add(1);
                SFileCloseFile(file);
            });
    CountingCallback preload;
    ASSERT_TRUE(Storage::MakeLocal(m_fixture.m_entry, other.start, otherSpan, 1, &preload));
    for (std::thread& reader : readers)
        reader.join();
    QuorvaneTest::WaitUntil([&] { return preload.completed.load() == 1; });
    EXPECT_EQ(made.load(), 2);
    EXPECT_TRUE(preload.success.load());
    Process::Sleep(50);
    EXPECT_EQ(preload.completed.load(), 1) << "exactly once";

    bool ok = false;
    EXPECT_EQ(KavraWriteTest::ReadAll(m_fixture.m_archive, "big.bin", &ok),
              KavraWriteTest::Mixed(k_fileSize, 1));
    EXPECT_TRUE(ok);
    EXPECT_EQ(KavraWriteTest::ReadAll(m_fixture.m_archive, "other.bin", &ok),
              KavraWriteTest::Mixed(3 * k_chunk + 5, 2));
    EXPECT_TRUE(ok);

    // Every chunk of the two spans came once: the ranges served are whole
    // chunks that never overlap.
    const int64 firstChunk = big.start / k_chunk;
    const int64 lastChunk = (other.start + otherSpan - 1) / k_chunk;
    auto served = Served(mark, static_cast<size_t>(lastChunk - firstChunk + 1));
    std::sort(served.begin(), served.end());
    ASSERT_FALSE(served.empty());
    for (size_t i = 1; i < served.size(); ++i)
        EXPECT_GT(served[i].first, served[i - 1].second) << "bytes " << served[i].first << " came twice";
    for (const auto& [first, last] : served)
        EXPECT_EQ(first % k_chunk, 0) << "whole chunks only";
}
// ---------------------------------------------------------------------------
// The chain of base files of a delta file

/// Archives on disk (not streamed: their files are local as they are), with
/// delta files over a plain base.
class MakeLocalDeltaTest : public ::testing::Test
{
protected:
    ~MakeLocalDeltaTest() override
    {
        for (HSARCHIVE archive : m_archives)
            SFileCloseArchive(archive);
    }

    void Open(const std::string& name, const QuorvaneTest::Kva::Built& built, int priority)
    {
        const std::string path = m_dir / name;
        ASSERT_TRUE(QuorvaneTest::WriteFile(path, std::string(built.bytes.begin(), built.bytes.end())));
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), priority, 0, &archive));
        m_archives.push_back(archive);
    }
    void OpenBase(const Bytes& data)
    {
        QuorvaneTest::Kva::ArchiveSpec spec;
        spec.files = {QuorvaneTest::Kva::BaseFile(k_name, data)};
        spec.attributes = KVA_ATTRIB_MD5;
        Open("base.kva", QuorvaneTest::Kva::Build(spec), 1);
    }
    void OpenDelta(const Bytes& source, const Bytes& target, int priority)
    {
        const QuorvaneTest::Kva::DeltaFile delta = QuorvaneTest::Kva::MakeDelta(
            k_name, source, target, QuorvaneTest::Kva::PatchForm::chunkedBSDP, 0);
        ASSERT_FALSE(delta.patch.empty());
        Open("delta" + std::to_string(priority) + ".kva",
             QuorvaneTest::Kva::BuildWithDeltas(QuorvaneTest::Kva::ArchiveSpec(), {delta}), priority);
    }
    /// SFileMakeLocal of the newest copy of the name, waiting.
    static bool MakeNewestLocal()
    {
        HSFILERecord* file = nullptr;
        if (SFileOpenFile(k_name, &file) == k_openFailed)
            return false;
        const bool ok = SFileMakeLocal(file, 0, true);
        SFileCloseFile(file);
        return ok;
    }
    static Bytes Edit(Bytes data, uint8 seed)
    {
        for (size_t at = 100; at < data.size(); at += 997)
            data[at] = static_cast<uint8>(data[at] ^ seed);
        return data;
    }

    static constexpr const char* k_name = "data\\f.bin";
    QuorvaneTest::TempDir m_dir;
    std::vector<HSARCHIVE> m_archives;
};

TEST_F(MakeLocalDeltaTest, TheChainIsFollowedToItsPlainBase)
{
    const Bytes v0 = QuorvaneTest::Kva::PatternBytes(6000, 1);
    const Bytes v1 = Edit(v0, 3);
    const Bytes v2 = Edit(v1, 5);
    OpenBase(v0);
    OpenDelta(v0, v1, 2);
    OpenDelta(v1, v2, 3);
    EXPECT_TRUE(MakeNewestLocal());
}

TEST_F(MakeLocalDeltaTest, AChainThatComesBackRoundOrHasNoBaseFails)
{
    const Bytes a = QuorvaneTest::Kva::PatternBytes(6000, 7);
    const Bytes b = Edit(a, 9);
    OpenDelta(a, b, 2);
    EXPECT_FALSE(MakeNewestLocal()) << "no base";
    // Each the other's base: the chain must end, and fail.
    OpenDelta(b, a, 3);
    EXPECT_FALSE(MakeNewestLocal());
}
} // namespace
