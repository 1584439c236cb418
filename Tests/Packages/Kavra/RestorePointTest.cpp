// Restore points and crash safety: a child process changes an archive and
// ends at every file-system change along the way, or a write, rename or
// fsync fails; the next opening by path finds the archive as it was, byte for
// byte, or the completed write, and never an archive that does not open.
#include "Packages/Kavra/ArchiveCheckpoint.h"
#include "Packages/Kavra/SFileArchives.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Util/Crypto.h"
#include "Support/FaultLayer.h"
#include "Support/KvaFixtureWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace Quorvane;
using namespace Quorvane::Kavra;
using namespace QuorvaneTest::Kva;
namespace Op = System_File::Stacked::Op;

std::string Digest(const Bytes& bytes)
{
    Quorvane::Util::Digest<16> digest;
    Quorvane::Util::MD5::Hash(digest, bytes.data(), static_cast<unsigned int>(bytes.size()));
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest.Data()[i]);
    return text;
}

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------
// A layer that ends the process right before the nth change of the file
// system (write, end-of-file, fsync, rename, delete): what happened before
// it is on disk, nothing after. With tearing, a write at the nth change puts
// only its first half on disk before the process ends (a write cut short by
// the storage).

std::atomic<int> s_changes{0};
std::atomic<int> s_exitAt{0};
std::atomic<bool> s_tear{false};

bool ExitPass(Quorvane::File::Filesystem* layer, System_File::Stacked::FileParms* parms)
{
    const int op = parms->op;
    if (op == Op::write || op == Op::writep || op == Op::seteof || op == Op::flush || op == Op::move ||
        op == Op::unlink)
    {
        const int n = s_changes.fetch_add(1) + 1;
        if (n == s_exitAt.load())
        {
            if (s_tear.load() && (op == Op::write || op == Op::writep) && parms->count > 1)
            {
                parms->count /= 2;
                System_File::Stacked::Forward(layer, parms);
            }
            _exit(0);
        }
    }
    return System_File::Stacked::Forward(layer, parms);
}

Quorvane::File::Filesystem s_exitTable = {
    &s_exitTable, nullptr,  ExitPass, ExitPass, ExitPass, ExitPass, ExitPass, ExitPass,
    ExitPass,     ExitPass, ExitPass, ExitPass, ExitPass, ExitPass, ExitPass, ExitPass,
    ExitPass,     ExitPass, ExitPass, ExitPass, ExitPass, ExitPass, ExitPass, ExitPass,
    ExitPass,     ExitPass, ExitPass, ExitPass, ExitPass, ExitPass, ExitPass,
};

/// Runs change once through the exit layer, ending nowhere; *changes is how
/// many changes of the file system it made.
template <typename Change> auto RunCounted(const Change& change, int* changes)
{
    s_changes = 0;
    s_exitAt = 0;
    System_File::Stacked::Push(&s_exitTable);
    const auto result = change();
    System_File::Stacked::Pop(&s_exitTable);
    *changes = s_changes.load();
    return result;
}

/// Runs change in a child process that ends right before its nth change of
/// the file system (with tear, after half of that write); succeeds when the
/// child ended there.
template <typename Change> testing::AssertionResult EndChildAt(int n, bool tear, const Change& change)
{
    const pid_t child = fork();
    if (child < 0)
        return testing::AssertionFailure() << "no child process for change " << n;
    if (child == 0)
    {
        s_changes = 0;
        s_exitAt = n;
        s_tear = tear;
        System_File::Stacked::Push(&s_exitTable);
        change();
        _exit(3);
    }
    int status = 0;
    pid_t done = 0;
    for (int wait = 0; wait < 3000 && done == 0; ++wait)
    {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return testing::AssertionFailure() << "the child did not end at change " << n;
    }
    if (done != child || !WIFEXITED(status))
        return testing::AssertionFailure() << "the child did not exit at change " << n;
    if (WEXITSTATUS(status) != 0)
        return testing::AssertionFailure() << "the child did not reach change " << n;
    return testing::AssertionSuccess();
}

/// Ends a child running change right before each of its total changes, then
/// again with each write torn half way (the header's among them);
/// check(context) looks at what each child left.
template <typename Change, typename Check>
void EndAtEveryChange(int total, const Change& change, const Check& check)
{
    for (int run = 0; run < 2 * total; ++run)
    {
        const bool tear = run >= total;
        const int n = run % total + 1;
        const std::string context = (tear ? "torn at change " : "ended at change ") + std::to_string(n);
        SCOPED_TRACE(context);
        ASSERT_TRUE(EndChildAt(n, tear, change));
        check(context);
        if (testing::Test::HasFatalFailure())
            return;
    }
}

const std::string k_newData(20000, 'n');

/// What one change session did.
struct Outcome
{
    bool added1 = false;
    bool deleted = false;
    bool added2 = false;
    bool closed = false;
};

bool AddFile(HSARCHIVE archive, const char* name, const std::string& data, Quorvane::uint32 flags)
{
    HSFILERecord* file = nullptr;
    if (!SFileCreateFile(archive, name, static_cast<Quorvane::uint32>(data.size()), flags, &file))
        return false;
    bool ok = SFileWriteFile(file, data.data(), static_cast<Quorvane::uint32>(data.size()));
    ok = SFileFlushFile(file) && ok;
    SFileCloseFile(file);
    return ok;
}

/// Opens the archive for writing, adds a file, deletes one, adds another, closes.
Outcome ChangeArchive(const std::string& path)
{
    Outcome outcome;
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive))
        return outcome;
    SFileSetChecksumFlags(archive, 0);
    outcome.added1 = AddFile(archive, "new1.bin", k_newData, KVA_COMPRESSED_SCOMP);
    outcome.deleted = SFileDeleteFile(archive, "one.txt", 0) == k_deletedFromArchive;
    outcome.added2 = AddFile(archive, "new2.txt", "second", 0);
    outcome.closed = SFileCloseArchive(archive);
    return outcome;
}

struct Fixture
{
    const char* name;
    bool specialFiles;
};

class RestorePointTest : public ::testing::TestWithParam<Fixture>
{
protected:
    void SetUp() override
    {
        ArchiveSpec spec;
        spec.files.push_back(MakeFile("one.txt", PatternBytes(9000, 1), KVA_COMPRESSED_SCOMP));
        spec.files.push_back(MakeFile("two.txt", PatternBytes(700, 2)));
        spec.listfile = GetParam().specialFiles;
        spec.attributes = GetParam().specialFiles ? KVA_ATTRIB_CRC : 0;
        if (GetParam().specialFiles)
        {
            spec.files[0].crc = 0x1234;
            spec.files[1].crc = 0x5678;
        }
        m_built = Build(spec);
        m_original = m_built.bytes;
        m_path = m_dir.File("archive.kva");
        WriteBytes(m_path, m_original);
    }

    /// The archive must open by path; it is either the original, byte for
    /// byte, or carries exactly the changes that succeeded.
    void ExpectOriginalOrChanged(const Outcome& outcome, const std::string& context)
    {
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive)) << context;
        EXPECT_FALSE(std::filesystem::exists(m_path + ".writeCacheBackup")) << context;
        const Bytes now = QuorvaneTest::ReadFileBytes(m_path);
        if (Digest(now) != Digest(m_original))
        {
            EXPECT_TRUE(outcome.closed) << context << ": changed although the close did not complete";
            const Bytes one = PatternBytes(9000, 1);
            const Bytes two = PatternBytes(700, 2);
            EXPECT_EQ(LoadText(archive, "two.txt"), std::string(two.begin(), two.end())) << context;
            EXPECT_EQ(LoadText(archive, "one.txt"),
                      outcome.deleted ? "<missing>" : std::string(one.begin(), one.end()))
                << context;
            if (outcome.added1)
            {
                EXPECT_EQ(LoadText(archive, "new1.bin"), k_newData) << context;
            }
            if (outcome.added2)
            {
                EXPECT_EQ(LoadText(archive, "new2.txt"), "second") << context;
            }
        }
        EXPECT_TRUE(SFileCloseArchive(archive));
        WriteBytes(m_path, m_original);
        std::filesystem::remove(m_path + ".writeCacheBackup");
    }

    TempDir m_dir;
    Built m_built;
    Bytes m_original;
    std::string m_path;
};

TEST_P(RestorePointTest, ProcessEndingAtAnyChangeLeavesTheOldOrTheNewArchive)
{
    // Count the changes of a complete session.
    int total = 0;
    const Outcome full = RunCounted([this] { return ChangeArchive(m_path); }, &total);
    ASSERT_TRUE(full.added1 && full.deleted && full.added2 && full.closed);
    ASSERT_GT(total, 5);
    Outcome completed = full;
    ExpectOriginalOrChanged(completed, "complete session");

    // Ended before its close returned: the changes count only as a completed write.
    EndAtEveryChange(
        total, [this] { ChangeArchive(m_path); },
        [&](const std::string& context) { ExpectOriginalOrChanged(completed, context); });
}

TEST_P(RestorePointTest, ProcessEndingAtAnyChangeOfAnInPlaceRewriteLeavesAnArchiveThatOpens)
{
    // The rewrite changes stored bytes before the saved tail, where the
    // point's sample of its container lies: the point must still be known
    // as this archive's and be applied.
    const Bytes one = PatternBytes(9000, 1);
    const Bytes two = PatternBytes(700, 2);
    const Bytes rewritten(700, 'r');
    auto rewrite = [this, &rewritten]
    {
        HSARCHIVE archive = nullptr;
        if (!SFileOpenArchive(m_path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive))
            return false;
        SFileSetChecksumFlags(archive, 0);
        HSFILERecord* file = nullptr;
        bool ok = SFileOpenFileEx(archive, "two.txt", SFILE_OPEN_IN_PLACE, &file) != 0 &&
                  SFileWriteFile(file, rewritten.data(), static_cast<Quorvane::uint32>(rewritten.size()));
        SFileCloseFile(file);
        return SFileCloseArchive(archive) && ok;
    };
    int total = 0;
    ASSERT_TRUE(RunCounted(rewrite, &total));
    WriteBytes(m_path, m_original);
    const auto check = [&](const std::string&)
    {
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
        EXPECT_FALSE(std::filesystem::exists(m_path + ".writeCacheBackup"));
        EXPECT_EQ(LoadText(archive, "one.txt"), std::string(one.begin(), one.end()));
        const std::string now = LoadText(archive, "two.txt");
        EXPECT_TRUE(now == std::string(two.begin(), two.end()) ||
                    now == std::string(rewritten.begin(), rewritten.end()))
            << now.substr(0, 20);
        EXPECT_TRUE(SFileCloseArchive(archive));
        WriteBytes(m_path, m_original);
    };
    EndAtEveryChange(total, rewrite, check);
}

TEST_P(RestorePointTest, FailedWriteRenameOrFsyncLeavesTheOldOrTheNewArchive)
{
    struct Kind
    {
        const char* name;
        QuorvaneTest::FaultLayer::Ops ops;
    };
    for (const Kind& kind : {Kind{"write", QuorvaneTest::FaultLayer::k_write},
                             Kind{"rename", QuorvaneTest::FaultLayer::k_rename},
                             Kind{"fsync", QuorvaneTest::FaultLayer::k_fsync}})
    {
        int calls = 0;
        {
            QuorvaneTest::FaultLayer layer;
            ChangeArchive(m_path);
            calls = layer.Calls(kind.ops);
        }
        ExpectOriginalOrChanged(Outcome{true, true, true, true}, kind.name);
        for (int n = 1; n <= calls; ++n)
        {
            Outcome outcome;
            {
                QuorvaneTest::FaultLayer layer;
                layer.FailNth(kind.ops, n);
                outcome = ChangeArchive(m_path);
            }
            ExpectOriginalOrChanged(outcome, std::string(kind.name) + " " + std::to_string(n));
        }
    }
}

TEST_P(RestorePointTest, TailCoversTheSpecialFilesAndBothTables)
{
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive));
    SFileSetChecksumFlags(archive, 0);
    ASSERT_TRUE(SFileDeleteFile(archive, "two.txt", 0));
    const Bytes point = QuorvaneTest::ReadFileBytes(m_path + ".writeCacheBackup");
    ASSERT_GE(point.size(), 24u);
    Quorvane::int64 tailOffset = 0;
    Quorvane::uint32 tailLength = 0;
    std::memcpy(&tailOffset, point.data() + 12, 8);
    std::memcpy(&tailLength, point.data() + 20, 4);
    EXPECT_LE(static_cast<Quorvane::uint64>(tailOffset), m_built.hashTablePosition);
    EXPECT_LE(static_cast<Quorvane::uint64>(tailOffset), m_built.blockTablePosition);
    // The stored files before the tail are never copied.
    EXPECT_GE(static_cast<Quorvane::uint64>(tailOffset), m_built.dataPosition[1] + m_built.storedSize[1]);
    EXPECT_EQ(tailOffset + tailLength, static_cast<Quorvane::int64>(m_original.size()));
    EXPECT_EQ(point.size(), 24u + 44u + tailLength + 64u);

    // Abandoned: the point stays and the next opening puts everything back.
    SFileAbandonOpenArchive(archive);
    ASSERT_TRUE(std::filesystem::exists(m_path + ".writeCacheBackup"));
    ExpectOriginalOrChanged(Outcome{}, "abandoned");
}

INSTANTIATE_TEST_SUITE_P(Archives, RestorePointTest,
                         ::testing::Values(Fixture{"SpecialFiles", true}, Fixture{"NoSpecialFiles", false}),
                         [](const ::testing::TestParamInfo<Fixture>& param) { return param.param.name; });

class RestorePointOwnershipTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ArchiveSpec spec;
        spec.files.push_back(MakeFile("one.txt", PatternBytes(9000, 1), KVA_COMPRESSED_SCOMP));
        m_original = Build(spec).bytes;
        m_path = m_dir.File("archive.kva");
        WriteBytes(m_path, m_original);
        m_point = m_path + ".writeCacheBackup";
    }

    /// Leaves the point of an abandoned change of the archive.
    void LeavePoint()
    {
        HSARCHIVE archive = nullptr;
        ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &archive));
        SFileSetChecksumFlags(archive, 0);
        ASSERT_TRUE(AddFile(archive, "added.bin", k_newData, 0));
        SFileAbandonOpenArchive(archive);
        ASSERT_TRUE(std::filesystem::exists(m_point));
    }

    TempDir m_dir;
    Bytes m_original;
    std::string m_path;
    std::string m_point;
};

TEST_F(RestorePointOwnershipTest, PointOfAnotherFileAtThePathIsDiscardedUnapplied)
{
    LeavePoint();
    // Another archive takes the path.
    ArchiveSpec spec;
    spec.files.push_back(MakeFile("other.txt", PatternBytes(20000, 9)));
    const Bytes other = Build(spec).bytes;
    WriteBytes(m_path, other);
    HSARCHIVE archive = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &archive));
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(m_path), other);
    EXPECT_FALSE(std::filesystem::exists(m_point));
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(RestorePointOwnershipTest, DamagedPointIsDiscardedUnapplied)
{
    LeavePoint();
    Bytes point = QuorvaneTest::ReadFileBytes(m_point);
    point[point.size() / 2] ^= 0x40;
    WriteBytes(m_point, point);
    const Bytes before = QuorvaneTest::ReadFileBytes(m_path);
    HSARCHIVE archive = nullptr;
    SFileOpenArchive(m_path.c_str(), 0, 0, &archive);
    if (archive != nullptr)
        SFileCloseArchive(archive);
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(m_path), before);
    EXPECT_FALSE(std::filesystem::exists(m_point));
}

TEST_F(RestorePointOwnershipTest, PointInUseIsNotAppliedByASecondOpening)
{
    HSARCHIVE writer = nullptr;
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, SFILE_ARCHIVE_WRITE_PERMISSION, &writer));
    SFileSetChecksumFlags(writer, 0);
    ASSERT_TRUE(AddFile(writer, "added.bin", k_newData, KVA_COMPRESSED_SCOMP));
    ASSERT_TRUE(std::filesystem::exists(m_point));

    // The second opening finds no header (the write is in progress) but
    // leaves the point alone.
    HSARCHIVE reader = nullptr;
    EXPECT_FALSE(SFileOpenArchive(m_path.c_str(), 1, 0, &reader));
    EXPECT_TRUE(std::filesystem::exists(m_point));

    ASSERT_TRUE(SFileCloseArchive(writer));
    EXPECT_FALSE(std::filesystem::exists(m_point));
    ASSERT_TRUE(SFileOpenArchive(m_path.c_str(), 0, 0, &reader));
    EXPECT_EQ(LoadText(reader, "added.bin"), k_newData);
    EXPECT_TRUE(SFileCloseArchive(reader));
}

TEST_F(RestorePointOwnershipTest, CreationEndedAtAnyChangeLeavesNoArchiveOrACompleteOne)
{
    const std::string path = m_dir.File("created.kva");
    auto create = [&path]
    {
        HSARCHIVE archive = nullptr;
        if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr))
            return false;
        SFileSetChecksumFlags(archive, 0);
        const bool added = AddFile(archive, "data.bin", k_newData, KVA_COMPRESSED_SCOMP);
        return SFileCloseArchive(archive) && added;
    };
    int total = 0;
    ASSERT_TRUE(RunCounted(create, &total));
    ASSERT_TRUE(std::filesystem::exists(path));
    auto clear = [&path]
    {
        for (const char* suffix : {"", ".creating", ".writeCacheBackup", ".creating.writeCacheBackup"})
            std::filesystem::remove(path + suffix);
    };
    clear();
    const auto check = [&](const std::string&)
    {
        if (std::filesystem::exists(path))
        {
            // Only a complete archive ever has the path.
            HSARCHIVE archive = nullptr;
            ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
            EXPECT_EQ(LoadText(archive, "data.bin"), k_newData);
            EXPECT_TRUE(SFileCloseArchive(archive));
        }
        else
        {
            HSARCHIVE archive = nullptr;
            EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
        }
        EXPECT_FALSE(std::filesystem::exists(path + ".writeCacheBackup"));
        clear();
    };
    EndAtEveryChange(total, create, check);
}
} // namespace
