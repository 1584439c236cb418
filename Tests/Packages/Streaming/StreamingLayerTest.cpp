// The streaming layer and the lifecycle, over a storage of the tests' own
// (StreamingLayerTestSupport.h) and file:// sources named by a manifest on
// disk: start-up and its failures, what the layer answers from the manifest,
// shared opens, waiting and non-waiting reads, pause and resume, shutdown
// while readers wait, and the make-local calls.

#include "Packages/Streaming/StreamingLayerTestSupport.h"
#include "Packages/Streaming/StreamingTestSupport.h"

#include "Quorvane/ErrorStack.h"
#include "Quorvane/Streaming.h"

#include "Support/TestSupport.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace
{
namespace fs = std::filesystem;
namespace File = Quorvane::File;
using namespace StreamingTest;
using QuorvaneTest::WaitUntil;
using QuorvaneTest::WriteFile;

// The chunk size equals the default of MemoryStreaming, so offsets written as multiples of k_chunk
// fall on the storage's chunk edges; change the two together. The size comes to 10 * 16384 + 1000
// = 164840 bytes, which makes 11 chunks, numbered 0 to 10, the last holding only 1000 bytes. That
// short tail is what exercises the clipping at the end of the file.
constexpr int k_chunk = 16384;
constexpr int64 k_size = 10 * k_chunk + 1000;

std::string ErrorTexts()
{
    return Quorvane::Debug::ErrorStackAsText(File::GetLastErrorStack());
}

/// A positional read straight through the stack, keeping the layer's count
/// also when the read fails (the file interface clears it).
bool ReadP(File::StreamRecord* stream, void* buffer, int64 position, int& count, int flags)
{
    System_File::Stacked::FileParms parms(System_File::Stacked::Op::readp);
    parms.file = stream;
    parms.buffer = buffer;
    parms.position = position;
    parms.count = count;
    // The flags go through untouched. The tests pass 0x2 for a read that fails at a missing chunk
    // and 0x4 for one that fills missing chunks with zeros.
    parms.flags = flags;
    const bool ok = System_File::Stacked::Dispatch(&parms);
    count = parms.count;
    return ok;
}

/// A remote folder with data.bin (k_size bytes) and folder/linear.bin, a
/// manifest Data/game.mfil naming them as Data/data.bin, Data/linear.bin
/// (linear order), Data/whole.bin (fetched entire) and Data/sub (a folder),
/// and streaming started from it on the memory storage.
class ThreadedStreamingLayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // All three streamed files take their bytes from this one string, so a test can compare
        // any span it reads with the same span of m_data.
        m_data = MakeData(static_cast<size_t>(k_size), 7);
        fs::create_directories(m_dir / "remote");
        fs::create_directories(m_dir / "Data");
        WriteFile(m_dir / "remote/data.bin", m_data);
        WriteFile(m_dir / "Data/game.mfil", Manifest());
        File::SetLastErrorStack(nullptr);
    }
    void TearDown() override
    {
        // Streaming stops here, before the members are destroyed, because m_storage is registered
        // as the storage and has to exist while the layer shuts down. Shutdown alone leaves the
        // layer on the stack, so PopStreaming follows it.
        Quorvane::Streaming::ShutdownStreaming();
        System_File::Stacked::PopStreaming();
        File::SetLastErrorStack(nullptr);
    }

    std::string Manifest() const
    {
        const std::string size = std::to_string(k_size);
        // The three file entries share the remote name data.bin and differ only in their flags, so
        // fetching rules can be compared over the same bytes. The sizes have to agree with the
        // file that SetUp writes into remote.
        return "server=disk\nlocation=file://" + m_dir.Path() +
               "/\nserverpath=sp\npath=remote/\n"
               "file=data.bin\nsize=" +
               size +
               "\nname=data.bin\npath=sp\n"
               "file=linear.bin\nsize=" +
               size +
               "\nname=data.bin\npath=sp\nflags=1\n"
               "file=whole.bin\nsize=" +
               size +
               "\nname=data.bin\npath=sp\nflags=2\n"
               "file=sub\nsize=0\n";
    }

    bool Start()
    {
        return Quorvane::Streaming::InitializeStreaming(Path("game.mfil").c_str(), nullptr, nullptr, nullptr,
                                                        false, false);
    }
    std::string Path(const std::string& name) const { return m_dir / ("Data/" + name); }

    File::StreamRecord* OpenStreamed(const std::string& name)
    {
        File::StreamRecord* stream = nullptr;
        // ASSERT_TRUE needs a function that returns void, so a failed open is only recorded here.
        // Callers check the result for null before they use it.
        EXPECT_TRUE(File::Open(Path(name).c_str(), File::Mode::read, stream)) << ErrorTexts();
        return stream;
    }

    // Members are destroyed in reverse order: m_storage takes itself out of the layer first, and
    // the folder holding the part files goes last.
    QuorvaneTest::TempDir m_dir;
    std::string m_data;
    MemoryStreaming m_storage;
};

TEST_F(ThreadedStreamingLayerTest, StartsOnceAndAnswersFromTheManifest)
{
    char before[1024];
    ASSERT_TRUE(File::GetWorkingDirectory(before, sizeof before));
    ASSERT_TRUE(Start()) << ErrorTexts();
    EXPECT_TRUE(Quorvane::Streaming::IsStreamingMode());
    char after[1024];
    ASSERT_TRUE(File::GetWorkingDirectory(after, sizeof after));
    EXPECT_STREQ(before, after) << "the working directory is restored";
    // A second start reads nothing: even a manifest that is not there passes.
    EXPECT_TRUE(
        Quorvane::Streaming::InitializeStreaming("nowhere.mfil", nullptr, nullptr, nullptr, false, false));

    // SetUp wrote only game.mfil into Data, so the kind, size and attributes of data.bin can come
    // from nowhere but the manifest.
    EXPECT_EQ(File::Exists(Path("data.bin").c_str()), File::k_kindFile);
    EXPECT_EQ(File::Exists(Path("sub").c_str()), File::k_kindDirectory) << "size 0 is a folder";
    File::FileInfo info;
    ASSERT_TRUE(File::GetFileInfo(Path("data.bin").c_str(), &info));
    EXPECT_EQ(info.size, k_size);
    EXPECT_EQ(info.kind, File::k_kindFile);
    EXPECT_EQ(info.attributes, File::k_attrFile);

    // Local entries beside the manifest's names, in byte order, the
    // manifest's as files.
    WriteFile(Path("local.txt"), "x");
    std::vector<std::pair<std::string, bool>> names;
    // The callback captures nothing and reaches the vector through entry.param. It leaves out
    // game.mfil, a real file in the same folder, and returns true for that entry as well.
    ASSERT_TRUE(File::ProcessDirFast((m_dir / "Data").c_str(), &names,
                                     [](const File::ProcessDirParms& entry)
                                     {
                                         if (std::string(entry.name) != "game.mfil")
                                             static_cast<std::vector<std::pair<std::string, bool>>*>(
                                                 entry.param)
                                                 ->emplace_back(entry.name, entry.isdir);
                                         return true;
                                     },
                                     false));
    // Only local.txt is on disk; the other four names come from the manifest. Merging by bytes
    // puts local.txt after linear.bin and before sub, which a listing that appended one group to
    // the other would not do.
    const std::vector<std::pair<std::string, bool>> expected = {{"data.bin", false},
                                                                {"linear.bin", false},
                                                                {"local.txt", false},
                                                                {"sub", true},
                                                                {"whole.bin", false}};
    EXPECT_EQ(names, expected);

    // Deleting a streamed file succeeds and keeps it.
    File::StreamRecord* stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    // The stream is still open during the delete. Its part file was created by the open, so
    // finding it afterwards shows that the call removed nothing.
    EXPECT_TRUE(File::Delete(Path("data.bin").c_str()));
    EXPECT_TRUE(fs::exists(Path("data.bin.part")));
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(ThreadedStreamingLayerTest, StartFailuresNameTheirStep)
{
    struct Row
    {
        const char* name;
        std::string manifest;
        const char* dataPath;
        bool failStorage;
        bool ok;
        const char* text;
    };
    WriteFile(m_dir / "afile", "x");
    // The last row is a start that succeeds: the bad data path is reported on the error stack, yet
    // the call returns true and streaming runs. Taken from the Data folder, ../afile is the plain
    // file written above.
    const Row rows[] = {
        {"a manifest that is not there", m_dir / "none.mfil", nullptr, false, false,
         "InitializeStreaming - Could not load manifest"},
        {"storage that does not start", Path("game.mfil"), nullptr, true, false,
         "InitializeStreaming - Could not initialize storage"},
        {"a data path that names a file goes on", Path("game.mfil"), "../afile", false, true,
         "InitializeStreaming - Invalid data path specified"},
    };
    char before[1024];
    ASSERT_TRUE(File::GetWorkingDirectory(before, sizeof before));
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        File::SetLastErrorStack(nullptr);
        // This is set for each row, because the storage object is shared by all of them and the
        // third row must start after the second has failed.
        m_storage.failStart = row.failStorage;
        EXPECT_EQ(Quorvane::Streaming::InitializeStreaming(row.manifest.c_str(), nullptr, nullptr,
                                                           row.dataPath, false, false),
                  row.ok);
        EXPECT_NE(ErrorTexts().find(row.text), std::string::npos) << ErrorTexts();
        EXPECT_EQ(Quorvane::Streaming::IsStreamingMode(), row.ok);
        char after[1024];
        ASSERT_TRUE(File::GetWorkingDirectory(after, sizeof after));
        EXPECT_STREQ(before, after);
        if (row.ok)
        {
            EXPECT_EQ(File::Exists(Path("data.bin").c_str()), File::k_kindFile) << "relative to the manifest";
        }
        // Each row is undone completely. A start made while streaming already runs returns true
        // without reading its manifest, so a row after a successful one would test nothing.
        Quorvane::Streaming::ShutdownStreaming();
        System_File::Stacked::PopStreaming();
    }
}

TEST_F(ThreadedStreamingLayerTest, WaitingReadsFetchAndReturnTheBytes)
{
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(File::GetFileInfo(stream)->size, k_size) << "the streamed file's size, not the part file's";
    std::string read(static_cast<size_t>(k_size), '\0');
    // Odd spans across chunk boundaries, then the rest, then past the end.
    int count = 30000;
    // Bytes 5000 to 34999 touch chunks 0, 1 and 2, in pieces of 11384, 16384 and 2232 bytes. The
    // whole-file read that follows therefore meets local and missing chunks in one call.
    ASSERT_TRUE(File::Read(stream, read.data() + 5000, 5000, &count));
    EXPECT_EQ(count, 30000);
    count = static_cast<int>(k_size);
    ASSERT_TRUE(File::Read(stream, read.data(), 0, &count)) << ErrorTexts();
    EXPECT_EQ(count, k_size);
    EXPECT_TRUE(read == m_data);
    char tail[100];
    count = 100;
    // The position is 164830, so only 10 of the 100 bytes asked for exist. The read still
    // succeeds, and the count is the only sign that it came up short.
    EXPECT_TRUE(File::Read(stream, tail, k_size - 10, &count));
    EXPECT_EQ(count, 10) << "short only at the end";

    // A read of local chunks asks for nothing.
    const auto file = m_storage.FileOf(Path("data.bin"));
    // Bytes 100 to 1099 lie in chunk 0, which is local by now. The counter rises with each call of
    // Fetch, even one that finds nothing to do, so an unchanged value means no command reached the
    // storage.
    const int fetches = file->fetches.load();
    count = 1000;
    EXPECT_TRUE(File::Read(stream, read.data(), 100, &count));
    EXPECT_EQ(file->fetches.load(), fetches);

    // A sequential read of a streamed file is refused.
    char byte = 0;
    EXPECT_FALSE(File::Read(stream, &byte, 1));
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(ThreadedStreamingLayerTest, ReadsThatDoNotWait)
{
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    const auto file = m_storage.FileOf(Path("data.bin"));
    // Chunks 0 and 2 become local and chunk 1 stays missing, which leaves a hole in the middle of
    // the three-chunk span. Preload does not go through Fetch, so the check for zero fetches at
    // the end still holds.
    file->Preload(0, m_data);
    file->Preload(2, m_data);
    const int span = 3 * k_chunk;

    // The buffer starts filled with q, so the zeros expected for chunk 1 further down must have
    // been written by the read itself.
    std::string read(span, 'q');
    int count = span;
    EXPECT_FALSE(ReadP(stream, read.data(), 0, count, 0x2)) << "a missing chunk fails the read";
    EXPECT_EQ(count, k_chunk) << "the bytes before it";
    EXPECT_EQ(read.substr(0, k_chunk), m_data.substr(0, k_chunk));

    count = span;
    // With 0x4 the count is the full 49152 bytes, hole included, so a caller cannot tell from it
    // which bytes were real.
    EXPECT_TRUE(ReadP(stream, read.data(), 0, count, 0x4));
    EXPECT_EQ(count, span);
    EXPECT_EQ(read.substr(k_chunk, k_chunk), std::string(k_chunk, '\0')) << "missing bytes read as zeros";
    EXPECT_EQ(read.substr(2 * k_chunk), m_data.substr(2 * k_chunk, k_chunk));
    EXPECT_EQ(file->fetches.load(), 0) << "nothing was fetched";
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(ThreadedStreamingLayerTest, AReadCopiesOnlyItsOwnSpan)
{
    // In linear order a read also fetches every missing chunk before it;
    // those chunks must not be copied into the caller's buffer.
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* stream = OpenStreamed("linear.bin");
    ASSERT_NE(stream, nullptr);
    std::string buffer(3000 + 64, '#');
    int count = 3000;
    // The span starts at 5 * 16384 + 100 = 82020 and ends at 85020, inside chunk 5. Chunks 0 to 4
    // are fetched only because of the linear order, and the 64 guard bytes after the span would
    // show a copy that ran too far.
    ASSERT_TRUE(File::Read(stream, buffer.data(), 5 * k_chunk + 100, &count)) << ErrorTexts();
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(buffer.substr(0, 3000), m_data.substr(5 * k_chunk + 100, 3000));
    EXPECT_EQ(buffer.substr(3000), std::string(64, '#')) << "nothing past the asked span";
    const auto file = m_storage.FileOf(Path("linear.bin"));
    for (int64 chunk = 0; chunk <= 5; ++chunk)
        EXPECT_EQ(file->State(chunk), MemoryFile::k_local) << "chunk " << chunk << " was fetched with it";
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(ThreadedStreamingLayerTest, OpensShareOneRecordUntilTheLastClose)
{
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* first = OpenStreamed("data.bin");
    File::StreamRecord* second = OpenStreamed("data.bin");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    const auto file = m_storage.FileOf(Path("data.bin"));

    // A fetch queued for the file in the background survives the first
    // close and a flush: another open still wants it.
    Quorvane::Streaming::PauseStreaming();
    // The pause keeps this fetch in queue 3 until the flush and the first close have run. Without
    // it chunk 0 could become local earlier, and the test would say nothing about queued work.
    ASSERT_TRUE(Quorvane::Streaming::MakeLocal(first, 0, k_chunk, 3, nullptr));
    EXPECT_TRUE(File::Flush(first));
    EXPECT_TRUE(File::Close(first));
    // The storage raises closesRun only when its open count falls to zero, so the first of two
    // closes leaves it at 0.
    EXPECT_EQ(m_storage.closesRun.load(), 0);
    Quorvane::Streaming::ResumeStreaming();
    WaitUntil([&] { return file->State(0) == MemoryFile::k_local; });

    EXPECT_TRUE(File::Close(second));
    EXPECT_EQ(m_storage.closesRun.load(), 1);
}

TEST_F(ThreadedStreamingLayerTest, TheLastCloseCancelsQueuedFetches)
{
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    const auto file = m_storage.FileOf(Path("data.bin"));
    Quorvane::Streaming::PauseStreaming();
    ASSERT_TRUE(Quorvane::Streaming::MakeLocal(stream, 0, 2 * k_chunk, 3, nullptr));
    EXPECT_EQ(file->State(0), MemoryFile::k_queued);
    EXPECT_TRUE(File::Close(stream));
    // The last close cancels the file's queued fetches, and that returns their chunks to missing.
    // A chunk left as queued would look as if a fetch were still on its way.
    EXPECT_EQ(file->State(0), MemoryFile::k_missing) << "back to missing";
    Quorvane::Streaming::ResumeStreaming();
    // The queue has to be empty before the fetches are checked, since a command that outlived the
    // close would run only after the resume.
    WaitUntil([] { return Quorvane::Streaming::GetMakeLocalQueued(3) == 0; });
    EXPECT_EQ(file->fetches.load(), 0);
}

TEST_F(ThreadedStreamingLayerTest, ACompleteLocalCopyIsAPlainFile)
{
    WriteFile(Path("data.bin"), m_data);
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    // The copy on disk has exactly the size the manifest states, so the open stays with the plain
    // file. The storage makes a MemoryFile only in its own Open, which explains why none is found.
    EXPECT_EQ(stream->streaming, nullptr);
    EXPECT_EQ(m_storage.FileOf(Path("data.bin")), nullptr);
    EXPECT_TRUE(File::Close(stream));

    // Any other size: streamed.
    WriteFile(Path("data.bin"), "short");
    stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    EXPECT_NE(stream->streaming, nullptr);
    // A write without the storage flag goes to the part file below.
    ASSERT_TRUE(File::Write(stream, "abc", 2, 3));
    EXPECT_EQ(QuorvaneTest::ReadFile(Path("data.bin.part")).substr(2, 3), "abc");
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(ThreadedStreamingLayerTest, PauseHoldsTheThreadsAndResumeLetsThemGo)
{
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    const auto file = m_storage.FileOf(Path("data.bin"));
    // Two pauses are followed by a single resume, and the reader must still finish: pauses do not
    // add up.
    Quorvane::Streaming::PauseStreaming();
    Quorvane::Streaming::PauseStreaming();
    std::atomic<bool> done{false};
    std::string read(k_chunk, '\0');
    std::thread reader(
        [&]
        {
            int count = k_chunk;
            EXPECT_TRUE(File::Read(stream, read.data(), 0, &count));
            done = true;
        });
    // The sleep gives a command that ignored the pause time to show itself. It can only catch such
    // a command, so a slow machine does not make the test fail.
    Quorvane::Process::Sleep(200);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(file->fetches.load(), 0) << "no command slips past the pause";
    Quorvane::Streaming::ResumeStreaming();
    // Joining comes before the comparison, because the reader thread writes into the shared
    // string.
    reader.join();
    EXPECT_TRUE(read == m_data.substr(0, k_chunk));
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(ThreadedStreamingLayerTest, ShutdownReleasesWaitingReaders)
{
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    Quorvane::Streaming::PauseStreaming();
    constexpr int k_readers = 4;
    std::atomic<int> returned{0};
    std::vector<std::thread> readers;
    for (int n = 0; n < k_readers; ++n)
        readers.emplace_back(
            [&, n]
            {
                std::string read(k_chunk, '\0');
                int count = k_chunk;
                // Each reader takes a chunk of its own, so four separate requests wait in queue 0.
                // The index n is captured by value because the loop goes on changing it while the
                // threads start.
                EXPECT_FALSE(File::Read(stream, read.data(), n * k_chunk, &count));
                EXPECT_EQ(count, 0);
                ++returned;
            });
    // Shutdown may come only once all four requests are queued. A reader that started later would
    // not be a waiting reader, and the release would go untested.
    WaitUntil([] { return Quorvane::Streaming::GetMakeLocalQueued(0) == k_readers; });
    Quorvane::Streaming::ShutdownStreaming();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(returned.load(), k_readers);
    // The layer stays and the record still closes.
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(ThreadedStreamingLayerTest, FailedDownloadsFailTheReadCleanly)
{
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    const auto file = m_storage.FileOf(Path("data.bin"));
    // The replacement fails without touching the buffer. It is set while no fetch runs for this
    // file, which matters because Fetch reads the member outside its lock.
    file->fetcher = [](int64, int32, void*) { return false; };
    std::string read(k_chunk, '\0');
    int count = k_chunk;
    EXPECT_FALSE(File::Read(stream, read.data(), 0, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(file->State(0), MemoryFile::k_missing) << "a failed fetch leaves the chunk missing";
    file->fetcher = nullptr;
    count = k_chunk;
    EXPECT_TRUE(File::Read(stream, read.data(), 0, &count)) << "a later read asks again";
    EXPECT_TRUE(File::Close(stream));
}

// ---------------------------------------------------------------------------
// Make-local

TEST_F(ThreadedStreamingLayerTest, MakeLocalRemembersItsKeys)
{
    using namespace Quorvane::Streaming;
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    const auto file = m_storage.FileOf(Path("data.bin"));
    const std::string path = Path("data.bin");

    // The checks in this test show the answers of this call: 0 for not local, 1 for local, 2 for
    // queued and -1 for a path that streaming does not know.
    EXPECT_EQ(IsLocal(path.c_str(), 0, k_chunk, "k", 0), 0);
    // Background preloading is off: queue 5 waits.
    EXPECT_TRUE(MakeLocal(stream, 0, 2 * k_chunk, 5, "key"));
    // The queue counts chunks, not calls: one request over two chunks gives 2.
    EXPECT_EQ(GetMakeLocalQueued(5), 2);
    EXPECT_TRUE(MakeLocal(stream, 0, 2 * k_chunk, 5, "KEY")) << "same key (case ignored) and option";
    EXPECT_EQ(GetMakeLocalQueued(5), 2) << "nothing queued twice";
    EXPECT_EQ(IsLocal(path.c_str(), 0, 2 * k_chunk, nullptr, 0), 2) << "queued";
    // A lower option number is more urgent. Option 1 is served without background preloading, so
    // the chunks arrive although the same span was already waiting in queue 5.
    EXPECT_TRUE(MakeLocal(stream, 0, 2 * k_chunk, 1, "key")) << "a more urgent option queues again";
    WaitUntil([&] { return IsLocal(path.c_str(), 0, 2 * k_chunk, nullptr, 0) == 1; });
    // Three chunks are asked about and two are local, so the amount is 2 * 16384 = 32768 bytes.
    EXPECT_EQ(GetIsLocalAmount(path.c_str(), 0, 3 * k_chunk, nullptr), 2u * k_chunk);

    // Local spans are remembered: made remote, the key still answers local.
    EXPECT_TRUE(MakeLocal(stream, 0, k_chunk, 2, "done"));
    EXPECT_TRUE(MakeRemote(stream, 0, k_chunk));
    EXPECT_EQ(file->State(0), MemoryFile::k_missing);
    EXPECT_EQ(IsLocal(path.c_str(), 0, k_chunk, "done", 0), 1);
    EXPECT_EQ(IsLocal(path.c_str(), 0, k_chunk, nullptr, 0), 0);
    EXPECT_TRUE(ClearStreamingLocalityData());
    EXPECT_EQ(IsLocal(path.c_str(), 0, k_chunk, "done", 0), 0);
    EXPECT_EQ(IsLocal((m_dir / "unknown").c_str(), 0, 10, nullptr, 0), -1);

    // Reset cancels what queue 5 still holds.
    EXPECT_TRUE(ResetMakeLocal(5));
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(ThreadedStreamingLayerTest, ABlockingMakeLocalWaitsForAChunkAnEarlierRequestIsDownloading)
{
    using namespace Quorvane::Streaming;
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    const auto file = m_storage.FileOf(Path("data.bin"));
    // The test plays the earlier request whose download of chunk 1 is in
    // progress; chunk 2 is fetched by the blocking call's own command.
    file->SetState(1, MemoryFile::k_downloading);
    std::atomic<bool> done{false};
    bool made = false;
    int stateOnReturn = -1;
    std::thread waiter(
        [&]
        {
            made = MakeLocalBlocking(stream, k_chunk, 2 * k_chunk, 0, nullptr);
            stateOnReturn = file->State(1);
            done.store(true);
        });
    // The wait also ends when the call has returned, so that a return that came too early is
    // reported by the check below instead of by a wait that runs out.
    WaitUntil([&] { return done.load() || file->State(2) == MemoryFile::k_local; });
    Quorvane::Process::Sleep(20);
    EXPECT_FALSE(done.load()) << "returned while chunk 1 was still being downloaded";
    // This write finishes the download the test was playing: it marks chunk 1 local and wakes
    // whoever waits for a change in the file.
    EXPECT_TRUE(file->Write(stream, m_data.data() + k_chunk, k_chunk, k_chunk));
    waiter.join();
    EXPECT_TRUE(made);
    // The state was taken by the waiter right after its call returned. Looking at it here would
    // prove nothing, because the write has made the chunk local in any case.
    EXPECT_EQ(stateOnReturn, MemoryFile::k_local);
    EXPECT_EQ(file->remoteReads.load(), 1) << "chunk 1 is not fetched a second time";
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(ThreadedStreamingLayerTest, BlockingAndBackgroundMakeLocal)
{
    using namespace Quorvane::Streaming;
    ASSERT_TRUE(Start()) << ErrorTexts();
    File::StreamRecord* stream = OpenStreamed("data.bin");
    ASSERT_NE(stream, nullptr);
    const auto file = m_storage.FileOf(Path("data.bin"));
    // The second number is a length: three chunks from chunk 1 are chunks 1 to 3. Chunk 0 is never
    // asked for in this test, so the final read starts at k_chunk.
    EXPECT_TRUE(MakeLocalBlocking(stream, k_chunk, 3 * k_chunk, 2, nullptr));
    for (int64 chunk = 1; chunk <= 3; ++chunk)
        EXPECT_EQ(file->State(chunk), MemoryFile::k_local);

    // Background preloading takes queue 4 once it is switched on.
    SetBGPreloadSleep(0);
    // From chunk 4 the length of 6 * 16384 + 1000 bytes reaches exactly to the end of the file,
    // short last chunk included.
    EXPECT_TRUE(MakeLocal(stream, 4 * k_chunk, 6 * k_chunk + 1000, 4, nullptr));
    Quorvane::Process::Sleep(150);
    EXPECT_EQ(file->State(4), MemoryFile::k_queued);
    StartMakeLocal(true, false);
    // Only the last chunk is watched. The 0x2 read below covers the others, as it fails if any
    // chunk from 1 onwards is still missing.
    WaitUntil([&] { return file->State(file->Chunks() - 1) == MemoryFile::k_local; });
    // Neither setting belongs to a stream, so both are set again here and do not stay as this test
    // needed them.
    StartMakeLocal(false, false);
    SetBGPreloadSleep(100);
    std::string read(static_cast<size_t>(k_size - k_chunk), '\0');
    int count = static_cast<int>(k_size - k_chunk);
    const int fetches = file->fetches.load();
    ASSERT_TRUE(File::Read(stream, read.data(), k_chunk, &count, 0x2)) << "everything asked for is local now";
    EXPECT_TRUE(read == m_data.substr(k_chunk));
    EXPECT_EQ(file->fetches.load(), fetches);
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(ThreadedStreamingLayerTest, WholeFilesAreMadeLocalInBoundedReads)
{
    using namespace Quorvane::Streaming;
    ASSERT_TRUE(Start()) << ErrorTexts();
    // The forms that take only a path serve files the manifest marks with flags=2. For data.bin
    // both answer false, although the file is streamed.
    EXPECT_FALSE(IsLocal(Path("data.bin").c_str())) << "not a file fetched entire";
    EXPECT_FALSE(MakeLocal(Path("data.bin").c_str()));
    EXPECT_FALSE(IsLocal(Path("whole.bin").c_str()));
    EXPECT_TRUE(MakeLocal(Path("whole.bin").c_str())) << ErrorTexts();
    const auto file = m_storage.FileOf(Path("whole.bin"));
    ASSERT_NE(file, nullptr);
    for (int64 chunk = 0; chunk < file->Chunks(); ++chunk)
        EXPECT_EQ(file->State(chunk), MemoryFile::k_local);
    // Complete below: true without opening.
    WriteFile(Path("whole.bin"), m_data);
    EXPECT_TRUE(IsLocal(Path("whole.bin").c_str()));
}
} // namespace
