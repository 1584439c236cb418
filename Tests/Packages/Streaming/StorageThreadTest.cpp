// The storage thread: chunks handed over with Write wait in the queue, are
// served from it by Read, and reach the part file before their record; flush,
// close and the roll-back of placements; a child killed between any two
// changes of the disk leaves no chunk marked local whose bytes were not
// written.

#include "Packages/Streaming/StorageThreadPriv.h"

#include "Quorvane/File.h"
#include "Quorvane/Process.h"

#include "Support/FaultLayer.h"
#include "Support/HttpServers.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using namespace Quorvane::Streaming::Storage;
using Quorvane::int64;
using Quorvane::uint8;
namespace Op = System_File::Stacked::Op;

constexpr int64 k_size = 100000;
constexpr int32_t k_chunk = 16384;

/// The bytes of the streamed file: every byte tells its offset.
std::vector<uint8> FileBytes()
{
    std::vector<uint8> bytes(static_cast<size_t>(k_size));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8>((i * 7 + i / 251) & 0xff);
    return bytes;
}

int32_t ChunkLength(int64 index)
{
    return static_cast<int32_t>(std::min<int64>(k_chunk, k_size - index * k_chunk));
}

/// Storage started in one mode, and one streamed file's entry with its part
/// file opened and read, as the streaming layer's open does.
class Streamed
{
public:
    explicit Streamed(bool preallocated, const std::string& folder = {})
        : m_preallocated(preallocated), m_folder(folder.empty() ? m_dir.Path() : folder)
    {
        Initialize(preallocated);
        SetChunkSize(k_chunk);
    }
    ~Streamed()
    {
        CloseFile();
        Shutdown();
    }
    Streamed(const Streamed&) = delete;
    Streamed& operator=(const Streamed&) = delete;

    std::string Path() const { return m_folder + "/x.kva"; }
    std::string PartPath() const { return m_preallocated ? Path() : Path() + ".part"; }

    /// Creates the entry (flags as given) and opens and reads its part file.
    bool OpenFile(Quorvane::uint32 flags = 0)
    {
        entry = Open(nullptr, System_File::GetInode(Path()), Path().c_str(), k_size, "v1", flags);
        if (entry == nullptr ||
            !Quorvane::File::Open(PartPath().c_str(),
                                  Quorvane::File::Mode::read | Quorvane::File::Mode::write, part))
            return false;
        Quorvane::File::FileInfo info;
        Quorvane::File::GetFileInfo(PartPath().c_str(), &info);
        return ParsePartFile(nullptr, *entry, part, info.size);
    }
    void CloseFile()
    {
        if (part != nullptr)
            Quorvane::File::Close(part);
        part = nullptr;
    }

    /// Hands chunk index over with the streamed file's bytes.
    bool WriteChunk(int64 index)
    {
        return Write(nullptr, part, entry, m_bytes.data() + index * k_chunk, index * k_chunk,
                     ChunkLength(index), false);
    }
    ChunkState::State StateOf(int64 index)
    {
        Quorvane::Lock::MutexHold hold(StorageMutex().Native());
        return entry->chunks[static_cast<size_t>(index)].state;
    }
    /// Waits until the storage thread has taken every queued write.
    void Drain()
    {
        QuorvaneTest::WaitUntil([] { return QueuedWrites() == 0; });
    }
    std::vector<uint8> PartBytes() const { return QuorvaneTest::ReadFileBytes(PartPath()); }
    const std::vector<uint8>& Bytes() const { return m_bytes; }

    STORAGE_INFO* entry = nullptr;
    Quorvane::File::StreamRecord* part = nullptr;

private:
    QuorvaneTest::TempDir m_dir;
    bool m_preallocated;
    std::string m_folder;
    std::vector<uint8> m_bytes = FileBytes();
};

/// Holds the storage lock: the storage thread cannot take a command meanwhile.
class HoldStorage
{
public:
    HoldStorage() { Quorvane::Lock::MutexEnter(StorageMutex().Native()); }
    ~HoldStorage() { Release(); }
    HoldStorage(const HoldStorage&) = delete;
    HoldStorage& operator=(const HoldStorage&) = delete;
    void Release()
    {
        if (m_held)
            Quorvane::Lock::MutexLeave(StorageMutex().Native());
        m_held = false;
    }

private:
    bool m_held = true;
};

TEST(ThreadedStorageThreadTest, LastChunkTakesAFullSlotInAChunkTableAndItsBytesWhenPreallocated)
{
    for (const bool preallocated : {false, true})
    {
        SCOPED_TRACE(preallocated ? "preallocated" : "chunk table");
        Streamed file(preallocated);
        ASSERT_TRUE(file.OpenFile());
        ASSERT_TRUE(file.WriteChunk(6));
        ASSERT_TRUE(file.WriteChunk(2));
        file.Drain();
        EXPECT_EQ(file.StateOf(6), ChunkState::k_local);
        EXPECT_EQ(file.StateOf(2), ChunkState::k_local);
        const std::vector<uint8> bytes = file.PartBytes();
        const auto& want = file.Bytes();
        if (!preallocated)
        {
            // Header, 7 records, then the slots in the order the chunks came.
            ASSERT_EQ(bytes.size(), 192u + 2 * 16384);
            EXPECT_TRUE(std::equal(want.begin() + 98304, want.end(), bytes.begin() + 192));
            EXPECT_TRUE(std::equal(want.begin() + 32768, want.begin() + 49152, bytes.begin() + 192 + 16384));
            EXPECT_EQ(file.entry->chunks[6].partOffset, 192);
        }
        else
        {
            ASSERT_EQ(bytes.size(), 100057u);
            EXPECT_TRUE(std::equal(want.begin() + 98304, want.end(), bytes.begin() + 98304));
            EXPECT_EQ(bytes[100000], 0x20 | 0x02);
        }
        // A chunk longer or shorter than the chunk, or not at its start, is
        // refused: storage keeps whole chunks only.
        std::vector<uint8> piece(16384);
        EXPECT_FALSE(Write(nullptr, file.part, file.entry, piece.data(), 16384, 100, false));
        EXPECT_FALSE(Write(nullptr, file.part, file.entry, piece.data(), 98304, 16384, false));
        EXPECT_FALSE(Write(nullptr, file.part, file.entry, piece.data(), 100, 16384, false));
        EXPECT_EQ(file.StateOf(1), ChunkState::k_missing);
    }
}

TEST(ThreadedStorageThreadTest, QueuedChunkIsReadFromTheQueueAndASecondWriteIsDropped)
{
    Streamed file(false);
    ASSERT_TRUE(file.OpenFile());
    {
        HoldStorage hold;
        {
            Quorvane::Lock::MutexHold again(StorageMutex().Native());
            file.entry->chunks[1].state = ChunkState::k_downloading;
        }
        ASSERT_TRUE(file.WriteChunk(1));
        EXPECT_EQ(file.StateOf(1), ChunkState::k_waiting);
        // Other bytes for the same chunk while it waits: dropped.
        std::vector<uint8> other(16384, 0xee);
        EXPECT_TRUE(Write(nullptr, file.part, file.entry, other.data(), 16384, 16384, false));
        EXPECT_EQ(QueuedWrites(), 1u);
        uint8 got[100];
        ASSERT_TRUE(Read(nullptr, file.part, file.entry, got, 16384 + 50, 100));
        EXPECT_TRUE(std::equal(got, got + 100, file.Bytes().begin() + 16384 + 50));
        // Nothing is on disk yet.
        EXPECT_EQ(file.PartBytes().size(), 192u);
        // A missing chunk and a span that crosses into the next chunk are
        // not read.
        EXPECT_FALSE(Read(nullptr, file.part, file.entry, got, 0, 100));
        EXPECT_FALSE(Read(nullptr, file.part, file.entry, got, 32768 - 50, 100));
    }
    file.Drain();
    uint8 got[100];
    ASSERT_TRUE(Read(nullptr, file.part, file.entry, got, 16384 + 50, 100));
    EXPECT_TRUE(std::equal(got, got + 100, file.Bytes().begin() + 16384 + 50));
    const std::vector<uint8> bytes = file.PartBytes();
    ASSERT_EQ(bytes.size(), 192u + 16384);
    EXPECT_TRUE(std::equal(bytes.begin() + 192, bytes.end(), file.Bytes().begin() + 16384));
}

TEST(ThreadedStorageThreadTest, ReadOfAChunkBeingDownloadedWaitsUntilItIsStored)
{
    Streamed file(false);
    ASSERT_TRUE(file.OpenFile());
    {
        Quorvane::Lock::MutexHold hold(StorageMutex().Native());
        file.entry->chunks[3].state = ChunkState::k_downloading;
    }
    std::atomic<bool> done{false};
    bool read = false;
    uint8 got[64] = {};
    std::thread reader(
        [&]
        {
            read = Read(nullptr, file.part, file.entry, got, 3 * 16384 + 10, 64);
            done = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done);
    ASSERT_TRUE(file.WriteChunk(3));
    reader.join();
    EXPECT_TRUE(read);
    EXPECT_TRUE(std::equal(got, got + 64, file.Bytes().begin() + 3 * 16384 + 10));

    // A download that failed instead ends the wait too, without bytes.
    {
        Quorvane::Lock::MutexHold hold(StorageMutex().Native());
        file.entry->chunks[4].state = ChunkState::k_downloading;
    }
    std::thread failing(
        [&]
        {
            read = Read(nullptr, file.part, file.entry, got, 4 * 16384, 64);
            done = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FetchError(*file.entry, 4 * 16384, 16384, ChunkState::k_missing);
    failing.join();
    EXPECT_FALSE(read);
}

TEST(ThreadedStorageThreadTest, FlushWritesEveryQueuedChunkAndTheThreadDoesNotWriteThemAgain)
{
    Streamed file(false);
    ASSERT_TRUE(file.OpenFile());
    {
        HoldStorage hold;
        for (int64 index : {0, 5, 6})
            ASSERT_TRUE(file.WriteChunk(index));
        EXPECT_EQ(QueuedWrites(), 3u);
        ASSERT_TRUE(Flush(nullptr, file.part, file.entry));
        EXPECT_EQ(QueuedWrites(), 0u);
        for (int64 index : {0, 5, 6})
            EXPECT_EQ(file.StateOf(index), ChunkState::k_local);
        EXPECT_EQ(file.PartBytes().size(), 192u + 3 * 16384);
    }
    // The done commands leave the queue without another write.
    QuorvaneTest::FaultLayer faults;
    file.Drain();
    Quorvane::Process::Sleep(20);
    EXPECT_EQ(faults.Calls(QuorvaneTest::FaultLayer::k_write), 0);
    EXPECT_EQ(file.PartBytes().size(), 192u + 3 * 16384);
    // Closing: Acquire refuses the entry until it is opened again.
    EXPECT_EQ(Acquire(file.entry), nullptr);
    STORAGE_INFO* again =
        Open(nullptr, System_File::GetInode(file.Path()), file.Path().c_str(), k_size, "v1", 0);
    ASSERT_EQ(again, file.entry);
    EXPECT_EQ(Acquire(again), again);
    Release(again);
}

TEST(ThreadedStorageThreadTest, FlushWaitsForTheDownloadsThatHoldTheEntry)
{
    Streamed file(false);
    ASSERT_TRUE(file.OpenFile());
    ASSERT_EQ(Acquire(file.entry), file.entry);
    std::atomic<bool> flushed{false};
    std::thread flusher(
        [&]
        {
            Flush(nullptr, file.part, file.entry);
            flushed = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(flushed);
    // The download that held the entry hands its chunk over and lets go;
    // the flush writes that chunk too before it returns.
    ASSERT_TRUE(file.WriteChunk(2));
    Release(file.entry);
    flusher.join();
    EXPECT_EQ(file.StateOf(2), ChunkState::k_local);
}

TEST(ThreadedStorageThreadTest, CloseCompletesALocalLinearFileAndForgetsUnfinishedChunksOfOthers)
{
    {
        Streamed file(false);
        ASSERT_TRUE(file.OpenFile(k_flagLinear));
        for (int64 index = 0; index < 7; ++index)
            ASSERT_TRUE(file.WriteChunk(index));
        file.Drain();
        QuorvaneTest::FaultLayer faults;
        ASSERT_TRUE(Close(nullptr, file.part, file.entry));
        EXPECT_EQ(faults.Calls(QuorvaneTest::FaultLayer::k_write), 0);
        EXPECT_TRUE(IsFileCompleted(file.entry));
        EXPECT_FALSE(SetRangeAs(*file.entry, 0, 100, ChunkState::k_missing, false));
        EXPECT_EQ(file.StateOf(0), ChunkState::k_local);
    }
    Streamed file(false);
    ASSERT_TRUE(file.OpenFile());
    {
        Quorvane::Lock::MutexHold hold(StorageMutex().Native());
        file.entry->chunks[1].state = ChunkState::k_queued;
        file.entry->chunks[4].state = ChunkState::k_downloading;
    }
    ASSERT_TRUE(file.WriteChunk(3));
    ASSERT_TRUE(Close(nullptr, file.part, file.entry));
    EXPECT_FALSE(IsFileCompleted(file.entry));
    EXPECT_EQ(file.StateOf(1), ChunkState::k_missing);
    EXPECT_EQ(file.StateOf(3), ChunkState::k_local);
    EXPECT_EQ(file.StateOf(4), ChunkState::k_missing);
}

TEST(ThreadedStorageThreadTest, FailingDiskLeavesTheChunkMissingWithoutAPlace)
{
    // The chunk's bytes, or its record, cannot be written.
    for (const int failing : {1, 2})
    {
        SCOPED_TRACE(failing);
        Streamed file(false);
        ASSERT_TRUE(file.OpenFile());
        {
            QuorvaneTest::FaultLayer faults;
            faults.FailNth(QuorvaneTest::FaultLayer::k_write, failing);
            ASSERT_TRUE(file.WriteChunk(2));
            file.Drain();
        }
        EXPECT_EQ(file.StateOf(2), ChunkState::k_missing);
        EXPECT_EQ(file.entry->chunks[2].partOffset, 0);
        EXPECT_EQ(file.entry->storageSize, 192);
        // The next chunk takes the slot that was not recorded.
        ASSERT_TRUE(file.WriteChunk(5));
        file.Drain();
        EXPECT_EQ(file.entry->chunks[5].partOffset, 192);
        STORAGE_INFO again = *file.entry;
        again.partFileParsed = false;
        file.CloseFile();
        Quorvane::File::StreamRecord* part = nullptr;
        ASSERT_TRUE(Quorvane::File::Open(file.PartPath().c_str(),
                                         Quorvane::File::Mode::read | Quorvane::File::Mode::write, part));
        ASSERT_TRUE(ParsePartFile(nullptr, again, part, 192 + 16384));
        Quorvane::File::Close(part);
        EXPECT_EQ(again.chunks[2].state, ChunkState::k_missing);
        EXPECT_EQ(again.chunks[5].state, ChunkState::k_local);
    }
}

TEST(ThreadedStorageThreadTest, RollBackReturnsPlacementsAndForgetsChunksThatHadNoPlace)
{
    Streamed file(false);
    ASSERT_TRUE(file.OpenFile());
    for (int64 index : {1, 4})
        ASSERT_TRUE(file.WriteChunk(index));
    file.Drain();
    {
        // Chunk 4 was committed at its place; chunk 1 was placed since.
        Quorvane::Lock::MutexHold hold(StorageMutex().Native());
        file.entry->chunks[4].savedPartOffset = file.entry->chunks[4].partOffset;
        ASSERT_EQ(file.entry->chunks[1].savedPartOffset, 0);
    }
    ASSERT_TRUE(FinalizeStorageTransaction(nullptr, file.part, file.entry));
    EXPECT_EQ(file.StateOf(1), ChunkState::k_missing);
    EXPECT_EQ(file.entry->chunks[1].partOffset, 0);
    EXPECT_EQ(file.StateOf(4), ChunkState::k_local);
    // Read back, the rolled-back chunk is missing too, not a chunk whose
    // bytes are the part file's header.
    uint8 got[16];
    EXPECT_FALSE(Read(nullptr, file.part, file.entry, got, 16384, 16));
    const std::vector<uint8> bytes = file.PartBytes();
    EXPECT_EQ(std::vector<uint8>(bytes.begin() + 52 + 20, bytes.begin() + 52 + 40),
              std::vector<uint8>(20, 0));

    // A record that cannot be rewritten is reported.
    {
        Quorvane::Lock::MutexHold hold(StorageMutex().Native());
        file.entry->chunks[4].savedPartOffset = 0;
    }
    Quorvane::File::SetLastErrorStack(nullptr);
    {
        QuorvaneTest::FaultLayer faults;
        faults.FailFrom(QuorvaneTest::FaultLayer::k_write, 1);
        EXPECT_FALSE(FinalizeStorageTransaction(nullptr, file.part, file.entry));
    }
    const Quorvane::Debug::ErrorStackRecord* head = Quorvane::File::GetLastErrorStack();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::string(head->m_text),
              "Streaming Error - Storage File transaction failure (" + file.PartPath() + ")");
    EXPECT_EQ(head->m_category, 20);
    Quorvane::File::SetLastErrorStack(nullptr);
}

// ---------------------------------------------------------------------------
// Crash safety

std::atomic<int> s_changes{0};
std::atomic<int> s_killAt{0};

/// Passes everything on; the process is killed right before its nth change
/// of the disk (write, end of file, flush), from whichever thread makes it.
bool KillPass(Quorvane::File::Filesystem* layer, System_File::Stacked::FileParms* parms)
{
    const int op = parms->op;
    if (op == Op::write || op == Op::writep || op == Op::seteof || op == Op::flush)
        if (s_changes.fetch_add(1) + 1 == s_killAt.load())
            ::kill(::getpid(), SIGKILL);
    return System_File::Stacked::Forward(layer, parms);
}

Quorvane::File::Filesystem s_killTable = {
    &s_killTable, nullptr,  KillPass, KillPass, KillPass, KillPass, KillPass, KillPass,
    KillPass,     KillPass, KillPass, KillPass, KillPass, KillPass, KillPass, KillPass,
    KillPass,     KillPass, KillPass, KillPass, KillPass, KillPass, KillPass, KillPass,
    KillPass,     KillPass, KillPass, KillPass, KillPass, KillPass, KillPass,
};

/// One session: opens the file, hands every chunk over in a scattered order
/// (with the storage thread writing while more arrive), flushes. Returns the
/// changes of the disk it made.
int Session(bool preallocated, const std::string& folder)
{
    Streamed file(preallocated, folder);
    if (!file.OpenFile())
        return -1;
    for (int64 index : {3, 0, 6, 1, 5, 2, 4})
        if (!file.WriteChunk(index))
            return -1;
    Flush(nullptr, file.part, file.entry);
    file.CloseFile();
    return s_changes.load();
}

/// Reads the part file left in folder as the next run would, and checks that
/// every chunk it calls local holds the file's bytes. Returns how many are local.
int CheckPartFile(bool preallocated, const std::string& folder)
{
    Streamed file(preallocated, folder);
    EXPECT_TRUE(file.OpenFile());
    if (file.entry == nullptr)
        return -1;
    int local = 0;
    for (int64 index = 0; index < 7; ++index)
    {
        if (file.StateOf(index) != ChunkState::k_local)
            continue;
        ++local;
        std::vector<uint8> got(static_cast<size_t>(ChunkLength(index)));
        EXPECT_TRUE(Read(nullptr, file.part, file.entry, got.data(), index * k_chunk, ChunkLength(index)));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), file.Bytes().begin() + index * k_chunk))
            << "chunk " << index << " is marked local with other bytes";
    }
    return local;
}

// The child side of the crash test: one session in the folder the parent
// names, killed right before the change it names. A child of its own
// program rather than a fork, so that it may start the storage thread
// whatever threads the parent runs.
TEST(ThreadedStorageCrashChild, DISABLED_Session)
{
    const char* folder = std::getenv("QUORVANE_STORAGE_CRASH_FOLDER");
    const char* killAt = std::getenv("QUORVANE_STORAGE_CRASH_AT");
    const char* preallocated = std::getenv("QUORVANE_STORAGE_CRASH_PREALLOCATED");
    if (folder == nullptr || killAt == nullptr || preallocated == nullptr)
        GTEST_SKIP() << "runs only as the child of the crash test";
    s_changes = 0;
    s_killAt = std::atoi(killAt);
    System_File::Stacked::Push(&s_killTable);
    Session(std::strcmp(preallocated, "1") == 0, folder);
    ::_exit(3);
}

/// Runs the child session killed before change n; its wait status, or -1.
int RunKilledSession(bool preallocated, const std::string& folder, int n)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> settings = {
        "GTEST_FILTER=ThreadedStorageCrashChild.DISABLED_Session",
        "GTEST_ALSO_RUN_DISABLED_TESTS=1",
        "QUORVANE_STORAGE_CRASH_FOLDER=" + folder,
        "QUORVANE_STORAGE_CRASH_AT=" + std::to_string(n),
        std::string("QUORVANE_STORAGE_CRASH_PREALLOCATED=") + (preallocated ? "1" : "0"),
    };
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "GTEST_", 6) != 0 &&
            std::strncmp(*variable, "QUORVANE_STORAGE_CRASH", 22) != 0)
            settings.emplace_back(*variable);
    std::vector<char*> env;
    for (std::string& setting : settings)
        env.push_back(setting.data());
    env.push_back(nullptr);
    std::string program = self;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    pid_t done = 0;
    for (int wait = 0; wait < 6000 && done == 0; ++wait)
    {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return status;
}

class ThreadedStorageCrashTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(ThreadedStorageCrashTest, ChildKilledBeforeAnyChangeLeavesNoChunkLocalThatWasNotWritten)
{
    const bool preallocated = GetParam();
    QuorvaneTest::TempDir dir;
    // Count the changes of a whole session.
    s_changes = 0;
    s_killAt = 0;
    System_File::Stacked::Push(&s_killTable);
    const int total = Session(preallocated, dir.Path());
    System_File::Stacked::Pop(&s_killTable);
    ASSERT_GT(total, 7 * 2);
    EXPECT_EQ(CheckPartFile(preallocated, dir.Path()), 7);

    int sawLocal = 0;
    for (int n = 1; n <= total; ++n)
    {
        SCOPED_TRACE("killed before change " + std::to_string(n));
        std::remove((dir.Path() + "/x.kva.part").c_str());
        std::remove((dir.Path() + "/x.kva").c_str());
        if (preallocated)
            QuorvaneTest::WriteFile(dir.Path() + "/x.kva", "");
        const int status = RunKilledSession(preallocated, dir.Path(), n);
        ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child did not reach the change (status " << status << ")";
        const int local = CheckPartFile(preallocated, dir.Path());
        EXPECT_GE(local, 0);
        sawLocal = std::max(sawLocal, local);
    }
    // The kills came while chunks were being stored, not only before.
    EXPECT_GE(sawLocal, 6);
}

INSTANTIATE_TEST_SUITE_P(Forms, ThreadedStorageCrashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param)
                         { return param.param ? "Preallocated" : "ChunkTable"; });
} // namespace
