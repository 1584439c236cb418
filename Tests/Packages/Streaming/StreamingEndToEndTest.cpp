// Streaming end to end against nginx on 127.0.0.1, throttled so that reads
// really wait: an archive whose container is streamed, read file by file
// through the archive library on several threads; make-local and is-local
// of files inside it and of a plain file; background preloading (then read
// with the server gone); pause and resume; shutdown while readers wait; and
// a proxy of our own between streaming and nginx that drops connections
// and corrupts bytes at random.

#include "Packages/Streaming/StoragePriv.h"
#include "Packages/Streaming/StreamingLayerTestSupport.h"
#include "Packages/Streaming/StreamingTestSupport.h"

#include "Quorvane/ErrorStack.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Streaming.h"

#include "Support/FaultLayer.h"
#include "Support/HttpServers.h"
#include "Support/KvaFixtureWriter.h"
#include "Support/TestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
namespace File = Quorvane::File;
namespace Kva = QuorvaneTest::Kva;
using Quorvane::uint32;
using QuorvaneTest::WaitUntil;
using QuorvaneTest::WriteFile;
using namespace StreamingTest;

constexpr int k_files = 24;
/// Files 0 and 1 are this large: the throttled server takes seconds for
/// them (nginx sends the first second's worth of a reply at once).
constexpr size_t k_largeSize = 250000;
constexpr size_t k_plainSize = 300000;

std::string ErrorTexts()
{
    return Quorvane::Debug::ErrorStackAsText(File::GetLastErrorStack());
}

std::string Name(int n)
{
    return "Data\\file" + std::to_string(n) + ".bin";
}

/// The archive (compressed and plain files of many sizes) and a plain file,
/// served by nginx at a limited rate, as remote copies with MD5 blocks.
struct World
{
    Kva::Built archive;
    std::vector<Kva::Bytes> contents;
    std::string plain;
    QuorvaneTest::Nginx nginx;

    bool Start(const std::string& rate)
    {
        Kva::ArchiveSpec spec;
        std::mt19937 random(11);
        for (int n = 0; n < k_files; ++n)
        {
            const size_t size = n < 2 ? k_largeSize : 1 + random() % 30000;
            contents.push_back(Kva::PatternBytes(size, static_cast<uint32>(n)));
            spec.files.push_back(Kva::MakeFile(Name(n), contents.back(),
                                               n % 2 == 0 ? Quorvane::Kavra::KVA_COMPRESSED_SCOMP : 0));
        }
        archive = Kva::Build(spec);
        plain = MakeData(k_plainSize, 3);
        const std::string files = nginx.Root() + "/files";
        fs::create_directories(files);
        WriteRemoteCopy(files, "game.kva", std::string(archive.bytes.begin(), archive.bytes.end()), 4096, 0);
        WriteRemoteCopy(files, "plain.bin", plain, 4096, 0);
        return nginx.Start("keepalive_timeout 0;\nlimit_rate " + rate + ";\n");
    }

    /// The manifest naming both files under Data/ with the server at url.
    std::string Manifest(const std::string& url) const
    {
        return "server=web\nlocation=" + url +
               "\nserverpath=sp\npath=files/\n"
               "transport=t\nmd5size=4096\n"
               "file=game.kva\nsize=" +
               std::to_string(archive.bytes.size()) +
               "\nname=game.kva\npath=sp\ntransportitem=t\n"
               "file=plain.bin\nsize=" +
               std::to_string(plain.size()) + "\nname=plain.bin\npath=sp\ntransportitem=t\nflags=2\n";
    }
};

class ThreadedStreamingEndToEndTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_world = new World();
        ASSERT_TRUE(s_world->Start("64k")) << s_world->nginx.Failure();
    }
    static void TearDownTestSuite()
    {
        delete s_world;
        s_world = nullptr;
    }

    void SetUp() override
    {
        fs::create_directories(m_dir / "Data");
        File::SetLastErrorStack(nullptr);
    }
    void TearDown() override
    {
        if (m_archive != nullptr)
            SFileCloseArchive(m_archive);
        Quorvane::Streaming::ShutdownStreaming();
        System_File::Stacked::PopStreaming();
        File::SetLastErrorStack(nullptr);
    }

    bool Start(const std::string& url)
    {
        WriteFile(m_dir / "Data/game.mfil", s_world->Manifest(url));
        return Quorvane::Streaming::InitializeStreaming((m_dir / "Data/game.mfil").c_str(), nullptr, nullptr,
                                                        nullptr, false, false);
    }
    std::string ArchivePath() const { return m_dir / "Data/game.kva"; }
    bool OpenArchive() { return SFileOpenArchive(ArchivePath().c_str(), 0, 0, &m_archive); }

    /// Reads file n whole through the archive library; true with the bytes.
    bool ReadFile(int n, Kva::Bytes& out)
    {
        HSFILERecord* file = nullptr;
        if (SFileOpenFileEx(m_archive, Name(n).c_str(), 0, &file) != Quorvane::Kavra::k_openedFromArchive)
            return false;
        out.assign(s_world->contents[static_cast<size_t>(n)].size(), 0);
        uint32 read = 0;
        const bool ok =
            SFileReadFile(file, out.data(), static_cast<uint32>(out.size()), &read) && read == out.size();
        SFileCloseFile(file);
        return ok;
    }

    /// Reads every file on threads, n, n + threads, ...; returns how many
    /// read whole; every file read whole must be byte-identical.
    int ReadAll(int threads)
    {
        std::atomic<int> whole{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < threads; ++t)
            readers.emplace_back(
                [&, t]
                {
                    for (int n = t; n < k_files; n += threads)
                    {
                        Kva::Bytes bytes;
                        if (!ReadFile(n, bytes))
                            continue;
                        EXPECT_TRUE(bytes == s_world->contents[static_cast<size_t>(n)]) << Name(n);
                        ++whole;
                    }
                });
        for (std::thread& reader : readers)
            reader.join();
        return whole.load();
    }

    static World* s_world;
    QuorvaneTest::TempDir m_dir;
    HSARCHIVE m_archive = nullptr;
};

World* ThreadedStreamingEndToEndTest::s_world = nullptr;

TEST_F(ThreadedStreamingEndToEndTest, EveryFileOfAStreamedArchiveReadsBack)
{
    ASSERT_TRUE(Start(s_world->nginx.URL("/"))) << ErrorTexts();
    ASSERT_TRUE(OpenArchive()) << ErrorTexts();
    EXPECT_FALSE(fs::exists(ArchivePath())) << "only the part file is on disk";
    EXPECT_EQ(ReadAll(4), k_files) << ErrorTexts();
    // Now local: a second pass needs no download thread.
    Quorvane::Streaming::PauseStreaming();
    EXPECT_EQ(ReadAll(2), k_files);
    Quorvane::Streaming::ResumeStreaming();
}

TEST_F(ThreadedStreamingEndToEndTest, MakeLocalAndIsLocalOfArchiveFilesAndPlainFiles)
{
    ASSERT_TRUE(Start(s_world->nginx.URL("/"))) << ErrorTexts();
    ASSERT_TRUE(OpenArchive()) << ErrorTexts();
    const std::string name = Name(3);
    EXPECT_EQ(SFileFileIsLocal(name.c_str(), 0), 0);
    Quorvane::int64 local = 0;
    Quorvane::int64 total = 0;
    SFileGetIsLocalAmount(name.c_str(), &local, &total);
    EXPECT_EQ(total, static_cast<Quorvane::int64>(s_world->archive.storedSize[3]));
    EXPECT_LT(local, total);

    EXPECT_TRUE(SFileMakeFileLocal(name.c_str(), 1, true)) << ErrorTexts();
    EXPECT_EQ(SFileFileIsLocal(name.c_str(), 0), 1);
    local = total = 0;
    SFileGetIsLocalAmount(name.c_str(), &local, &total);
    EXPECT_EQ(local, total);
    // The archive form has its own key: archive first.
    EXPECT_EQ(SFileFileIsLocal(Name(12).c_str(), ArchivePath().c_str(), 0), 0);
    EXPECT_TRUE(SFileMakeFileLocal(Name(12).c_str(), ArchivePath().c_str(), 0, true));
    EXPECT_EQ(SFileFileIsLocal(Name(12).c_str(), ArchivePath().c_str(), 0), 1);
    EXPECT_EQ(SFileFileIsLocal("Data\\none.bin", 0), 1) << "a file no archive holds";
    EXPECT_FALSE(SFileMakeFileLocal("Data\\none.bin", 0, true));

    // Made remote again, the data is read back from the server.
    EXPECT_TRUE(SFileMakeFileRemote(name.c_str()));
    EXPECT_TRUE(Quorvane::Streaming::ClearStreamingLocalityData());
    EXPECT_EQ(SFileFileIsLocal(name.c_str(), 0), 0);
    Kva::Bytes bytes;
    EXPECT_TRUE(ReadFile(3, bytes));
    EXPECT_TRUE(bytes == s_world->contents[3]);

    // A plain file fetched entire.
    const std::string plain = m_dir / "Data/plain.bin";
    EXPECT_FALSE(Quorvane::Streaming::IsLocal(plain.c_str()));
    EXPECT_TRUE(Quorvane::Streaming::MakeLocal(plain.c_str())) << ErrorTexts();
    EXPECT_EQ(Quorvane::Streaming::IsLocal(plain.c_str(), 0, k_plainSize, nullptr, 0), 1);
}

TEST_F(ThreadedStreamingEndToEndTest, BackgroundPreloadingMakesEverythingLocal)
{
    ASSERT_TRUE(Start(s_world->nginx.URL("/"))) << ErrorTexts();
    ASSERT_TRUE(OpenArchive()) << ErrorTexts();
    Quorvane::Streaming::SetBGPreloadSleep(0);
    for (int n = 0; n < k_files; ++n)
        EXPECT_TRUE(SFileMakeFileLocal(Name(n).c_str(), 4 + n % 3, false));
    EXPECT_TRUE(SFileStartMakeFileLocal(true));
    WaitUntil(
        [&]
        {
            for (int n = 0; n < k_files; ++n)
                if (SFileFileIsLocal(Name(n).c_str(), 0) != 1)
                    return false;
            return true;
        });
    EXPECT_TRUE(SFileStartMakeFileLocal(false));
    Quorvane::Streaming::SetBGPreloadSleep(100);
    // Every file is read from local storage alone: the server may go.
    Quorvane::Streaming::PauseStreaming();
    EXPECT_EQ(ReadAll(3), k_files);
    Quorvane::Streaming::ResumeStreaming();
}

TEST_F(ThreadedStreamingEndToEndTest, PauseResumeAndShutdownWhileReadersWait)
{
    ASSERT_TRUE(Start(s_world->nginx.URL("/"))) << ErrorTexts();
    ASSERT_TRUE(OpenArchive()) << ErrorTexts();
    Quorvane::Streaming::PauseStreaming();
    std::atomic<int> done{0};
    std::thread reader(
        [&]
        {
            Kva::Bytes bytes;
            EXPECT_TRUE(ReadFile(0, bytes));
            EXPECT_TRUE(bytes == s_world->contents[0]);
            ++done;
        });
    Quorvane::Process::Sleep(200);
    EXPECT_EQ(done.load(), 0) << "paused";
    Quorvane::Streaming::ResumeStreaming();
    reader.join();

    // Readers waiting on the throttled server when streaming shuts down all
    // come back.
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back(
            [&, t]
            {
                for (int n = 1 + t; n < k_files; n += 4)
                {
                    Kva::Bytes bytes;
                    if (ReadFile(n, bytes))
                    {
                        EXPECT_TRUE(bytes == s_world->contents[static_cast<size_t>(n)]);
                    }
                }
                ++done;
            });
    Quorvane::Process::Sleep(100);
    Quorvane::Streaming::ShutdownStreaming();
    for (std::thread& waiting : readers)
        waiting.join();
    EXPECT_EQ(done.load(), 5);
}

/// Relays connections to nginx, one at a time, dropping some part-way and
/// flipping a byte in others.
class FaultyProxy
{
public:
    explicit FaultyProxy(int target) : m_target(target) {}
    ~FaultyProxy() { m_server.Stop(); }

    bool Start()
    {
        return m_server.Start([this](QuorvaneTest::ScriptedConnection& connection) { Relay(connection); });
    }
    std::string URL(const std::string& path) const { return m_server.URL(path); }
    std::atomic<int> dropped{0};
    std::atomic<int> corrupted{0};

private:
    void Relay(QuorvaneTest::ScriptedConnection& connection)
    {
        int fault = 0;
        size_t at = 0;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            fault = static_cast<int>(m_random() % 4);
            at = 100 + m_random() % 20000;
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_target));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            ::close(upstream);
            return;
        }
        timeval limit{5, 0};
        ::setsockopt(upstream, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The head as received lacks the empty line that ends it.
        const std::string request = connection.Request() + "\r\n";
        if (::send(upstream, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
        {
            ::close(upstream);
            return;
        }
        size_t sent = 0;
        char buffer[8192];
        for (;;)
        {
            const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            std::string piece(buffer, static_cast<size_t>(got));
            if (fault == 1 && sent + piece.size() > at)
            {
                // Dropped part-way.
                ++dropped;
                connection.Send(piece.substr(0, at - sent));
                break;
            }
            if (fault == 2 && sent <= at && at < sent + piece.size())
            {
                piece[at - sent] = static_cast<char>(piece[at - sent] ^ 0x10);
                ++corrupted;
            }
            if (!connection.Send(piece))
                break;
            sent += piece.size();
        }
        ::close(upstream);
    }

    int m_target;
    std::mutex m_mutex;
    std::mt19937 m_random{5};
    QuorvaneTest::ScriptedServer m_server;
};

TEST_F(ThreadedStreamingEndToEndTest, ReadsThroughAFaultyProxyAreExactOrFailCleanly)
{
    FaultyProxy proxy(s_world->nginx.Port());
    ASSERT_TRUE(proxy.Start());
    ASSERT_TRUE(Start(proxy.URL("/"))) << ErrorTexts();
    // The archive's own tables may be what a fault hits: then the open fails
    // cleanly, and a later open asks again.
    bool opened = false;
    for (int attempt = 0; attempt < 20 && !opened; ++attempt)
        opened = OpenArchive();
    ASSERT_TRUE(opened) << ErrorTexts();
    int whole = 0;
    for (int pass = 0; pass < 3; ++pass)
        whole = std::max(whole, ReadAll(2));
    EXPECT_GT(proxy.dropped.load() + proxy.corrupted.load(), 0) << "the proxy did its work";
    EXPECT_GT(whole, 0);
}
} // namespace

namespace
{
/// The launcher build's own storage under a local file:// source.
class ThreadedStreamingStorageTest : public ::testing::Test
{
protected:
    static constexpr int k_chunk = 16384;
    /// Further files copyN.bin, served from the same remote file, linear and
    /// with a version text (so that a later run reads their part files back).
    static constexpr int k_copies = 16;

    void SetUp() override
    {
        m_data = MakeData(8 * k_chunk, 9);
        fs::create_directories(m_dir / "remote");
        fs::create_directories(m_dir / "Data");
        WriteFile(m_dir / "remote/data.bin", m_data);
        const std::string size = std::to_string(m_data.size());
        std::string manifest = "server=disk\nlocation=file://" + m_dir.Path() +
                               "/\nserverpath=sp\npath=remote/\n"
                               "file=data.bin\nsize=" +
                               size +
                               "\nname=data.bin\npath=sp\n"
                               "file=entire.bin\nsize=" +
                               size + "\nname=data.bin\npath=sp\nflags=2\n";
        for (int n = 0; n < k_copies; ++n)
            manifest +=
                "file=" + Copy(n) + "\nsize=" + size + "\nname=data.bin\npath=sp\nflags=1\nfileversion=1\n";
        WriteFile(m_dir / "Data/game.mfil", manifest);
        ASSERT_TRUE(Start()) << ErrorTexts();
    }
    void TearDown() override
    {
        Quorvane::Streaming::SetStreamingFlushMode(true);
        Stop();
        File::SetLastErrorStack(nullptr);
    }

    bool Start()
    {
        return Quorvane::Streaming::InitializeStreaming((m_dir / "Data/game.mfil").c_str(), nullptr, nullptr,
                                                        nullptr, false, false);
    }
    static void Stop()
    {
        Quorvane::Streaming::ShutdownStreaming();
        System_File::Stacked::PopStreaming();
    }

    /// A positional read of exactly count bytes with the layer's flags.
    static bool ReadP(File::StreamRecord* stream, void* buffer, Quorvane::int64 position, int count,
                      int flags)
    {
        int read = count;
        return File::Read(stream, buffer, position, &read, flags) && read == count;
    }

    static std::string Copy(int n) { return "copy" + std::to_string(n) + ".bin"; }

    QuorvaneTest::TempDir m_dir;
    std::string m_data;
};

TEST_F(ThreadedStreamingStorageTest, AFirstOpenBuildsItsChunkTableWhileOthersQueryIt)
{
    // The first open of a file in a run puts its entry in the storage map and
    // then takes the chunk table, the part file's size and the flags from the
    // part file: rebuilt empty in the first run, read back in the second.
    // Another thread asking how much of each (linear) file is local reads
    // them meanwhile. Run under ThreadSanitizer, this shows whether they are
    // handed over under the storage lock.
    std::vector<std::string> paths;
    for (int n = 0; n < k_copies; ++n)
        paths.push_back(m_dir / ("Data/" + Copy(n)));
    const auto size = static_cast<uint32>(m_data.size());
    for (int run = 0; run < 2; ++run)
    {
        if (run == 1)
        {
            Stop();
            ASSERT_TRUE(Start()) << ErrorTexts();
        }
        std::atomic<bool> stop{false};
        std::atomic<int> odd{0};
        std::thread reader(
            [&]
            {
                while (!stop.load())
                    for (const std::string& path : paths)
                    {
                        const uint32 local =
                            Quorvane::Streaming::GetIsLocalAmount(path.c_str(), 0, size, nullptr);
                        // Unknown (all of it) before the first open, then
                        // nothing or the first chunk, read in the first run.
                        if (local != 0 && local != k_chunk && local != size)
                            odd.fetch_add(1);
                    }
            });
        for (const std::string& path : paths)
        {
            File::StreamRecord* stream = nullptr;
            EXPECT_TRUE(File::Open(path.c_str(), File::Mode::read, stream)) << ErrorTexts();
            if (stream == nullptr)
                continue;
            if (run == 0)
            {
                std::string chunk(k_chunk, '\0');
                EXPECT_TRUE(ReadP(stream, chunk.data(), 0, k_chunk, 0)) << ErrorTexts();
                EXPECT_EQ(chunk, m_data.substr(0, k_chunk));
            }
            EXPECT_TRUE(File::Close(stream));
        }
        stop.store(true);
        reader.join();
        EXPECT_EQ(odd.load(), 0) << "run " << run;
        // The second run read the first chunk back from each part file.
        for (const std::string& path : paths)
            EXPECT_EQ(Quorvane::Streaming::GetIsLocalAmount(path.c_str(), 0, size, nullptr),
                      static_cast<uint32>(k_chunk))
                << path << ", run " << run;
    }
}

TEST_F(ThreadedStreamingStorageTest, AFetchMarksOnlyTheChunksItFetches)
{
    // In entire order every request for one chunk also asks for every other
    // missing chunk, one command each: each command must mark and fetch its
    // own chunk only, or the others stay "being downloaded" for ever.
    const std::string path = m_dir / "Data/entire.bin";
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::Mode::read, stream)) << ErrorTexts();
    EXPECT_TRUE(Quorvane::Streaming::MakeLocalBlocking(stream, 3 * k_chunk, k_chunk, 0, nullptr));
    WaitUntil([&] { return Quorvane::Streaming::IsLocal(path.c_str(), 0, 8 * k_chunk, nullptr, 0) == 1; });
    std::string all(m_data.size(), '\0');
    EXPECT_TRUE(ReadP(stream, all.data(), 0, static_cast<int>(all.size()), 0x2));
    EXPECT_EQ(all, m_data);
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(ThreadedStreamingStorageTest, AFailedDownloadPutsBackOnlyWhatItMarked)
{
    const std::string path = m_dir / "Data/data.bin";
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::Mode::read, stream)) << ErrorTexts();
    std::string chunk(k_chunk, '\0');
    ASSERT_TRUE(ReadP(stream, chunk.data(), 2 * k_chunk, k_chunk, 0)) << ErrorTexts();
    EXPECT_EQ(chunk, m_data.substr(2 * k_chunk, k_chunk));

    // A read of chunks 1 to 3 fetches them as one run, the local chunk 2
    // among them; the server is gone, so the fetch fails.
    fs::remove(m_dir / "remote/data.bin");
    std::string span(3 * k_chunk, '\0');
    EXPECT_FALSE(ReadP(stream, span.data(), k_chunk, 3 * k_chunk, 0));
    // Chunk 2 is still local (read without waiting, missing bytes failing),
    // and chunks 1 and 3 are missing, not stuck being downloaded.
    EXPECT_TRUE(ReadP(stream, chunk.data(), 2 * k_chunk, k_chunk, 0x2));
    EXPECT_EQ(chunk, m_data.substr(2 * k_chunk, k_chunk));
    EXPECT_EQ(Quorvane::Streaming::IsLocal(path.c_str(), k_chunk, k_chunk, nullptr, 0), 0);
    EXPECT_EQ(Quorvane::Streaming::IsLocal(path.c_str(), 3 * k_chunk, k_chunk, nullptr, 0), 0);

    // With the server back, the same read completes.
    WriteFile(m_dir / "remote/data.bin", m_data);
    ASSERT_TRUE(ReadP(stream, span.data(), k_chunk, 3 * k_chunk, 0)) << ErrorTexts();
    EXPECT_EQ(span, m_data.substr(k_chunk, 3 * k_chunk));
    EXPECT_TRUE(File::Close(stream));
}
TEST_F(ThreadedStreamingStorageTest, ClosesFlushThroughTheStackOnlyInFlushMode)
{
    const std::string path = m_dir / "Data/data.bin";
    QuorvaneTest::FaultLayer top;
    const struct
    {
        bool flush;
        int flushes;
    } cases[] = {{true, 1}, {false, 0}, {true, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.flush);
        Quorvane::Streaming::SetStreamingFlushMode(c.flush);
        EXPECT_EQ(Quorvane::Streaming::GetStreamingFlushMode(), c.flush);
        File::StreamRecord* first = nullptr;
        File::StreamRecord* second = nullptr;
        ASSERT_TRUE(File::Open(path.c_str(), File::Mode::read, first)) << ErrorTexts();
        ASSERT_TRUE(File::Open(path.c_str(), File::Mode::read, second)) << ErrorTexts();
        const int before = top.Calls(QuorvaneTest::FaultLayer::k_fsync);
        EXPECT_TRUE(File::Close(first));
        EXPECT_TRUE(File::Close(second));
        // Each close of the shared record flushes from the top of the stack.
        EXPECT_EQ(top.Calls(QuorvaneTest::FaultLayer::k_fsync) - before, 2 * c.flushes);
    }
}

TEST_F(ThreadedStreamingStorageTest, AStreamedRecordIsKnownUntilStorageStops)
{
    const std::string path = m_dir / "Data/data.bin";
    File::StreamRecord* streamed = nullptr;
    File::StreamRecord* plain = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::Mode::read, streamed)) << ErrorTexts();
    ASSERT_TRUE(File::Open((m_dir / "Data/game.mfil").c_str(), File::Mode::read, plain));
    EXPECT_TRUE(Quorvane::Streaming::IsStreamedFile(streamed));
    EXPECT_FALSE(Quorvane::Streaming::IsStreamedFile(plain));
    EXPECT_FALSE(Quorvane::Streaming::IsStreamedFile(static_cast<const File::StreamRecord*>(nullptr)));
    // The record outlives storage's entries: it no longer names one.
    Quorvane::Streaming::ShutdownStreaming();
    EXPECT_FALSE(Quorvane::Streaming::IsStreamedFile(streamed));
    EXPECT_TRUE(File::Close(streamed));
    EXPECT_TRUE(File::Close(plain));
}

TEST_F(ThreadedStreamingStorageTest, ExtendPartFileSizeSetsTheEndThroughTheStack)
{
    const std::string path = m_dir / "Data/data.bin";
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::Mode::read, stream)) << ErrorTexts();
    const std::string part = path + ".part";
    // An empty chunk table for the file's 8 chunks.
    EXPECT_EQ(fs::file_size(part), 52u + 8 * 20);
    {
        QuorvaneTest::FaultLayer top;
        EXPECT_TRUE(Quorvane::Streaming::Storage::ExtendPartFileSize(stream, 3 * k_chunk));
        EXPECT_EQ(top.Calls(QuorvaneTest::FaultLayer::Only(System_File::Stacked::Op::seteof)), 1);
        EXPECT_EQ(fs::file_size(part), 3u * k_chunk);
        EXPECT_TRUE(Quorvane::Streaming::Storage::ExtendPartFileSize(stream, 52 + 8 * 20));
        EXPECT_EQ(fs::file_size(part), 52u + 8 * 20);
        top.FailNth(QuorvaneTest::FaultLayer::Only(System_File::Stacked::Op::seteof), 1);
        EXPECT_FALSE(Quorvane::Streaming::Storage::ExtendPartFileSize(stream, 3 * k_chunk));
        EXPECT_EQ(fs::file_size(part), 52u + 8 * 20);
    }
    EXPECT_TRUE(File::Close(stream));
}
} // namespace
