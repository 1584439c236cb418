// The streaming layer over the installer build's storage: a file that the
// manifest names is stored in a partial file at its own path, read through
// the file interface (missing ranges fetched from a file:// source once),
// shared by every open, and written only when writes are enabled.
#include "Installer/Core/Storage/InstallerStreaming.h"
#include "Installer/Core/Kavra/SFileMakeLocal.h"
#include "Installer/Core/Storage/StorageEntry.h"
#include "Packages/Kavra/WriteTestSupport.h"
#include "Packages/Streaming/Filestack_StreamingPriv.h"
#include "Packages/Streaming/StreamingTestSupport.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Streaming.h"
#include "Support/HttpServers.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace
{
using namespace Quorvane;
namespace Storage = Quorvane::Streaming::Storage;

// Four full chunks of 16384 bytes (65536) and a fifth of 4464, so the presence bitmap fits in one
// byte.
constexpr size_t k_size = 70000;

// Sets up one streamed file whose source is a plain file in the same temporary folder. The tests
// open m_path, the local path, which does not exist until the streaming layer makes it.
class ThreadedInstallerStreamingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_data = StreamingTest::MakeData(k_size, 5);
        std::filesystem::create_directories(m_dir / "remote");
        std::filesystem::create_directories(m_dir / "game");
        ASSERT_TRUE(QuorvaneTest::WriteFile(m_dir / "remote/data.bin", m_data));
        // Location, path and name lead to the source, remote/data.bin, while the file entry names
        // the local copy, game/data.bin. The size must be that of the source, because the tests
        // read up to it.
        ASSERT_TRUE(QuorvaneTest::WriteFile(
            m_dir / "manifest.txt",
            "server=disk\nlocation=file://" + m_dir.Path() +
                "/\nfile=game/data.bin\nsize=" + std::to_string(k_size) +
                "\nname=data.bin\nfileversion=3\npath=sp\nserverpath=sp\npath=remote/\n"));
        File::SetLastErrorStack(nullptr);
        ASSERT_TRUE(Streaming::InitializeStreaming((m_dir / "manifest.txt").c_str(), nullptr, nullptr,
                                                   nullptr, false, true))
            << StreamingTest::ManifestScope::StackText();
        m_path = m_dir / "game/data.bin";
    }
    void TearDown() override
    {
        // The switch is not tied to a file or a fixture, so it is turned off here; otherwise a
        // test that enabled writes would change the starting state of the next one.
        Streaming::SetWritesToStreamedFilesEnabled(false);
        // Ends streaming and takes the layer off the stack: later tests see plain files.
        Streaming::ShutdownStreaming();
        System_File::Stacked::PopStreaming();
    }

    QuorvaneTest::TempDir m_dir;
    std::string m_data;
    std::string m_path;
};

TEST_F(ThreadedInstallerStreamingTest, AStreamedFileIsReadThroughItsPartialFile)
{
    File::StreamRecord* first = nullptr;
    File::StreamRecord* second = nullptr;
    // Opened twice on purpose: the shared record is checked here, and the two closes at the end
    // show when the storage entry may go.
    ASSERT_TRUE(File::Open(m_path.c_str(), File::Mode::read, first));
    ASSERT_TRUE(File::Open(m_path.c_str(), File::Mode::read, second));
    EXPECT_EQ(first, second) << "every open shares one record";
    EXPECT_EQ(File::GetFileInfo(first)->size, static_cast<int64>(k_size));

    std::string got(30000, '\0');
    // The count goes both ways: the room in the buffer on the way in, the bytes delivered on the
    // way out.
    int count = static_cast<int>(got.size());
    // Bytes 20000 to 49999 touch chunks 1 (from 16384), 2 (from 32768) and 3 (from 49152). Chunk 0
    // ends at 16383 and is not needed, which the state checks below rely on.
    ASSERT_TRUE(File::Read(first, got.data(), 20000, &count));
    EXPECT_EQ(count, 30000);
    EXPECT_EQ(got, m_data.substr(20000, 30000));

    // The partial file is the streamed file itself: data, bitmap, trailer.
    const std::string onDisk = QuorvaneTest::ReadFile(m_path);
    // 70000 data bytes, one bitmap byte for five chunks, and a trailer of 24 bytes.
    ASSERT_EQ(onDisk.size(), k_size + 1 + 24);
    EXPECT_EQ(onDisk.substr(k_size + 1, 4), "ptv3");
    // Data lies in the partial file at the same offset as in the streamed file, so no translation
    // is needed to compare them.
    EXPECT_EQ(onDisk.substr(20000, 30000), m_data.substr(20000, 30000));
    // Entries are looked up by the inode of the local file, so the file must exist on disk before
    // this call can find one.
    Storage::StorageEntry* entry = Storage::FindEntry(System_File::GetInode(m_path));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->State(0), Storage::ChunkState::k_absent) << "only the chunks the read needed";
    EXPECT_EQ(entry->State(1), Storage::ChunkState::k_local);

    // The record is shared, so the first close must only give up one of two opens. The entry has
    // to survive it, or the second user would lose its storage.
    EXPECT_TRUE(File::Close(first));
    EXPECT_NE(Storage::FindEntry(System_File::GetInode(m_path)), nullptr) << "one open is left";
    EXPECT_TRUE(File::Close(second));
}

TEST_F(ThreadedInstallerStreamingTest, WritesNeedToBeEnabledAndMakeTheirBytesPresent)
{
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open(m_path.c_str(), File::Mode::read | File::Mode::write, file));
    // Exactly one chunk, written at offset 0, so the write covers chunk 0 completely and no part
    // of it has to come from the source.
    const std::string bytes(16384, 'w');
    // Opening with the write mode is not enough: the same call fails here and succeeds once the
    // switch is on.
    EXPECT_FALSE(File::Write(file, bytes.data(), 0, static_cast<int>(bytes.size())));
    Streaming::SetWritesToStreamedFilesEnabled(true);
    EXPECT_TRUE(File::Write(file, bytes.data(), 0, static_cast<int>(bytes.size())));
    std::string back(16384, '\0');
    int count = static_cast<int>(back.size());
    // The last argument, 2, asks for a read that does not wait, so success shows that the bytes
    // were already there.
    ASSERT_TRUE(File::Read(file, back.data(), 0, &count, 2));
    EXPECT_EQ(back, bytes) << "present without a download";
    File::Close(file);
}

TEST_F(ThreadedInstallerStreamingTest, ReopeningKeepsWhatWasFetched)
{
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open(m_path.c_str(), File::Mode::read, file));
    std::string got(k_size, '\0');
    int count = static_cast<int>(k_size);
    // Reading the whole file brings in all five chunks, which the second half of the test depends
    // on.
    ASSERT_TRUE(File::Read(file, got.data(), 0, &count));
    EXPECT_EQ(got, m_data);
    File::Close(file);
    // Ending streaming and removing the layer makes the next start begin afresh, so the second
    // read has to rely on what is on disk. TearDown repeats the pair for the second start.
    Streaming::ShutdownStreaming();
    System_File::Stacked::PopStreaming();
    // The source goes: what is read now must come from the partial file.
    std::filesystem::remove(m_dir / "remote/data.bin");
    ASSERT_TRUE(Streaming::InitializeStreaming((m_dir / "manifest.txt").c_str(), nullptr, nullptr, nullptr,
                                               false, true));
    ASSERT_TRUE(File::Open(m_path.c_str(), File::Mode::read, file));
    // Set again because the earlier read used it for its result.
    count = static_cast<int>(k_size);
    std::string again(k_size, '\0');
    ASSERT_TRUE(File::Read(file, again.data(), 0, &count));
    EXPECT_EQ(again, m_data);
    File::Close(file);
}
/// The layer under a manifest that names the file but no server.
class ThreadedInstallerStreamingNoServerTest : public ::testing::Test
{
protected:
    /// A positional read straight through the stack; count is the layer's
    /// length out.
    static bool ReadP(File::StreamRecord* stream, std::string& buffer, int flags, int& count)
    {
        // Builds the request by hand instead of calling File::Read, so that the flags and the
        // resulting length can be checked even when the read fails.
        System_File::Stacked::FileParms parms(System_File::Stacked::Op::readp);
        parms.file = stream;
        parms.buffer = buffer.data();
        parms.position = 0;
        parms.count = static_cast<int>(buffer.size());
        parms.flags = flags;
        const bool read = System_File::Stacked::Dispatch(&parms);
        // Copied out whatever the verdict, because a failed read may still have delivered bytes:
        // the last check in the test expects false together with 16384.
        count = parms.count;
        return read;
    }

    // Resuming comes first so that download threads still held by a test are let go before
    // streaming is shut down. The writes switch is reset for the tests that follow.
    void TearDown() override
    {
        Streaming::ResumeStreaming();
        Streaming::SetWritesToStreamedFilesEnabled(false);
        Streaming::ShutdownStreaming();
        System_File::Stacked::PopStreaming();
    }

    QuorvaneTest::TempDir m_dir;
};

TEST_F(ThreadedInstallerStreamingNoServerTest, ABlockingReadThatNeedsDownloadsFailsAtOnce)
{
    std::filesystem::create_directories(m_dir / "game");
    // With no server or location in the manifest, a missing chunk has nowhere to come from. The
    // file itself is still known, with its size and version, so it can be opened and written.
    ASSERT_TRUE(
        QuorvaneTest::WriteFile(m_dir / "manifest.txt", "file=game/data.bin\nsize=" + std::to_string(k_size) +
                                                            "\nname=data.bin\nfileversion=3\n"));
    File::SetLastErrorStack(nullptr);
    ASSERT_TRUE(Streaming::InitializeStreaming((m_dir / "manifest.txt").c_str(), nullptr, nullptr, nullptr,
                                               false, true))
        << StreamingTest::ManifestScope::StackText();
    const std::string path = m_dir / "game/data.bin";
    File::StreamRecord* file = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::Mode::read | File::Mode::write, file));
    Storage::StorageEntry* entry = Storage::FindEntry(System_File::GetInode(path));
    ASSERT_NE(entry, nullptr);
    // The lock is taken for each look because the reader thread below works on the same entry
    // while this thread polls it.
    auto state = [entry](int64 chunk)
    {
        Lock::CapabilityHold<Lock::RMutex> hold(Storage::StorageMutex());
        return entry->State(chunk);
    };
    Streaming::SetWritesToStreamedFilesEnabled(true);
    const std::string local(16384, 'w');
    // Fills chunk 0 locally and leaves the others absent, which gives the test one span that can
    // be read and one that cannot.
    ASSERT_TRUE(File::Write(file, local.data(), 0, static_cast<int>(local.size())));

    // Held download threads: a read that queued a download would wait for ever.
    Streaming::PauseStreaming();
    std::string back(16384, '\0');
    int count = static_cast<int>(back.size());
    EXPECT_TRUE(File::Read(file, back.data(), 0, &count)) << "a local span needs no server";
    EXPECT_EQ(count, 16384);
    EXPECT_EQ(back, local);

    // Covers chunks 0 to 2, or 49152 bytes: the first is local, the other two would need a
    // download.
    std::string span(3 * 16384, 'x');
    // Only this flag is shared while the reader runs. The two plain variables after it are written
    // by the reader and looked at after the join, so they need no protection.
    std::atomic<bool> done{false};
    bool read = true;
    int got = -1;
    // Runs in its own thread so that a read that blocks shows up as a failed expectation and does
    // not hang the test.
    std::thread reader(
        [&]
        {
            read = ReadP(file, span, 0, got);
            done = true;
        });
    // Stops on either outcome: the read returned, or chunk 1 left the absent state, which means
    // that a download was queued.
    QuorvaneTest::WaitUntil([&] { return done.load() || state(1) != Storage::ChunkState::k_absent; });
    EXPECT_TRUE(done.load()) << "the read queued a download instead of failing";
    // Must come before the join: a reader that did queue a download would otherwise wait for
    // threads that are still held.
    Streaming::ResumeStreaming();
    reader.join();
    EXPECT_FALSE(read);
    // The blocking read is all or nothing: chunk 0 was local, yet no bytes are reported. The
    // states below show that it left no request behind either.
    EXPECT_EQ(got, 0);
    EXPECT_EQ(state(1), Storage::ChunkState::k_absent);
    EXPECT_EQ(state(2), Storage::ChunkState::k_absent);

    // A read that does not wait still delivers what is there.
    EXPECT_FALSE(ReadP(file, span, 2, got));
    // The same span without waiting yields the local first chunk and stops at the absent one, so
    // the call still returns false.
    EXPECT_EQ(got, 16384);
    EXPECT_EQ(span.substr(0, 16384), local);
    File::Close(file);
}

// ---------------------------------------------------------------------------
// End to end: a streamed archive read through the archive library from a
// slowed nginx

class CountingCallback final : public Storage::CompletionCallback
{
public:
    // Atomic because the test thread polls it while the completion may come from another thread.
    // It is a counter and not a flag, so a second completion would be seen.
    std::atomic<int> completed{0};

protected:
    void OnComplete() override { completed.fetch_add(1); }
};

// Builds a real archive in the root of a local nginx and streams it to the game folder. The
// server, the archive and the manifest have to be ready, in that order, before streaming starts.
class ThreadedInstallerStreamingNginxTest : public ::testing::Test
{
protected:
    static constexpr Quorvane::uint32 k_chunk = 16384;

    void SetUp() override
    {
        // The limit slows each response, so the preload and the two readers can be under way at
        // the same time and may want the same bytes.
        ASSERT_TRUE(m_nginx.Start("limit_rate 512k;\n")) << m_nginx.Failure();
        std::filesystem::create_directories(m_nginx.Root() + "/remote");
        std::filesystem::create_directories(m_dir / "game");
        const std::string remote = m_nginx.Root() + "/remote/data.kva";
        Kavra::ArchiveOptions options;
        options.rawChunkSize = static_cast<int32>(k_chunk);
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileCreateArchive(remote.c_str(), 0, 0, &archive, &options));
        for (size_t n = 0; n < m_files.size(); ++n)
            ASSERT_TRUE(KavraWriteTest::AddFile(archive, "file" + std::to_string(n) + ".bin", m_files[n], 0));
        // The archive must be closed before its size is taken: the manifest has to give the length
        // of the finished file, tables included.
        ASSERT_TRUE(SFileCloseArchive(archive));
        const auto size = std::filesystem::file_size(remote);
        ASSERT_TRUE(QuorvaneTest::WriteFile(m_dir / "manifest.txt",
                                            "server=web\nlocation=" + m_nginx.URL("/") +
                                                "\nfile=game/data.kva\nsize=" + std::to_string(size) +
                                                "\nname=data.kva\nfileversion=1\npath=sp\nserverpath=sp\n"
                                                "path=remote/\n"));
        File::SetLastErrorStack(nullptr);
        ASSERT_TRUE(Streaming::InitializeStreaming((m_dir / "manifest.txt").c_str(), nullptr, nullptr,
                                                   nullptr, false, true))
            << StreamingTest::ManifestScope::StackText();
    }
    void TearDown() override
    {
        Streaming::ShutdownStreaming();
        System_File::Stacked::PopStreaming();
    }

    /// The byte ranges nginx served after the mark, sorted.
    std::vector<std::pair<long long, long long>> Served(size_t mark)
    {
        auto ranges = m_nginx.ServedRanges(mark, mark + 1);
        // Sorted by first byte, so an overlap shows between neighbours and the test can find it in
        // one pass.
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    }

    // Stays alive until after TearDown, so streaming ends while the server can still answer.
    QuorvaneTest::Nginx m_nginx;
    QuorvaneTest::TempDir m_dir;
    // Three shapes of content: 40000 bytes make three chunks with a short last one, 70001 make
    // five, and 5 bytes are far less than one chunk.
    std::vector<KavraWriteTest::Bytes> m_files = {
        KavraWriteTest::Mixed(40000, 1), KavraWriteTest::Mixed(70001, 2), KavraWriteTest::Mixed(5, 3)};
};

TEST_F(ThreadedInstallerStreamingNginxTest, AnArchiveIsReadWithEveryRangeFetchedOnce)
{
    // Taken before the archive is opened, so the requests for its header and tables count as well.
    const size_t mark = m_nginx.MarkLog();
    ASSERT_GT(mark, 0u);
    const std::string local = m_dir / "game/data.kva";
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(local.c_str(), 0, 0, &archive)) << "header and tables come on demand";
    Storage::StorageEntry* entry = Storage::FindEntry(System_File::GetInode(local));
    ASSERT_NE(entry, nullptr);

    // A preload of the second file beside two readers of every file.
    HSFILERecord* second = nullptr;
    ASSERT_NE(SFileOpenFileEx(archive, "file1.bin", 0, &second), 0);
    // Lives on the stack while the preload holds its address, so the wait further down must see
    // the completion before the test returns.
    CountingCallback preload;
    // The range is given in bytes of the archive and not of the file inside it: where the file's
    // data starts, and how much room it takes as stored.
    ASSERT_TRUE(Storage::MakeLocal(entry, SFileGetFileStartingLocation(second),
                                   Kavra::StoredSpan(SFileGetFileCompressedSize(second), k_chunk), 4,
                                   &preload));
    Streaming::StartMakeLocal(true, false);
    // The preload was given plain offsets, so it can go on after the file handle is closed.
    SFileCloseFile(second);
    std::atomic<int> good{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 2; ++reader)
        readers.emplace_back(
            [&]
            {
                for (size_t n = 0; n < m_files.size(); ++n)
                {
                    // A file counts only if the content matches and the read reported success. Two
                    // readers with three files each make the six expected below.
                    bool ok = false;
                    if (KavraWriteTest::ReadAll(archive, "file" + std::to_string(n) + ".bin", &ok) ==
                            m_files[n] &&
                        ok)
                        good.fetch_add(1);
                }
            });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(good.load(), 6);
    QuorvaneTest::WaitUntil([&] { return preload.completed.load() == 1; });
    // Leaves a moment for a wrong second completion to arrive; without it the exact count would be
    // checked too early to notice one.
    Process::Sleep(50);
    EXPECT_EQ(preload.completed.load(), 1) << "exactly once";
    EXPECT_TRUE(preload.success.load());
    Streaming::StartMakeLocal(false, false);
    SFileCloseArchive(archive);

    const auto served = Served(mark);
    // Without this check the loop below would pass with nothing to compare.
    ASSERT_FALSE(served.empty());
    for (size_t i = 1; i < served.size(); ++i)
        EXPECT_GT(served[i].first, served[i - 1].second) << "bytes " << served[i].first << " came twice";
}
} // namespace
