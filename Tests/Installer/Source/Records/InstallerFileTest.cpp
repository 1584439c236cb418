#include "Records/InstallerFile.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Support/FaultLayer.h"
#include "Support/TestSupport.h"

#include "Quorvane/File.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using QuorvaneTest::FaultLayer;
namespace Op = System_File::Stacked::Op;

class InstallerFileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Ok());
        InstallerLocalization::Get().Clear();
    }

    std::string Path(const std::string& name) const { return m_dir.File(name); }

    void WriteBytes(const std::string& path, const std::string& bytes) const
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    static std::string Text(const std::vector<std::uint8_t>& bytes)
    {
        return std::string(bytes.begin(), bytes.end());
    }

    QuorvaneTest::TempDir m_dir{"installerfile"};
};

TEST_F(InstallerFileTest, CreateWriteOpenReadInScriptOrNativeForm)
{
    const std::string native = Path("a.txt");
    WriteBytes(native, "old contents that are longer");
    {
        InstallerFile file;
        ASSERT_EQ(file.Create(ToScriptPath(native).c_str()).level, 0);
        EXPECT_EQ(file.GetPath(), native);
        EXPECT_EQ(file.Overwrite(5, "hello").level, 0);
        EXPECT_EQ(file.Overwrite(6, " world").level, 0);
    } // the destructor closes
    EXPECT_EQ(Text(QuorvaneTest::ReadFileBytes(native)), "hello world");

    InstallerFile file;
    ASSERT_EQ(file.Open(native.c_str()).level, 0);
    Quorvane::uint32 size = 0;
    EXPECT_EQ(file.GetFileSize(size).level, 0);
    EXPECT_EQ(size, 11u);
    char buffer[6] = {};
    EXPECT_EQ(file.Read(5, buffer).level, 0);
    EXPECT_STREQ(buffer, "hello");
    // A read past the end fails rather than handing back fewer bytes.
    const InstallerStatus past = file.Read(20, buffer);
    EXPECT_EQ(past.level, 3);
    EXPECT_EQ(past.action.kind, InstallerStatus::k_actionRead);
    EXPECT_EQ(file.Close().level, 0);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetPath(), "<unknown>");
    EXPECT_EQ(file.Close().level, 0);
}

TEST_F(InstallerFileTest, OpenStatesAndClosedCalls)
{
    const std::string first = Path("first");
    const std::string second = Path("second");
    WriteBytes(first, "1");
    WriteBytes(second, "2");
    InstallerFile file;
    const InstallerStatus missing = file.Open(Path("missing").c_str());
    EXPECT_EQ(missing.level, 3);
    EXPECT_EQ(missing.message,
              "<CouldntOpenFile" + Path("missing") + "> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_EQ(missing.action.kind, InstallerStatus::k_actionOpen);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_NE(access(Path("missing").c_str(), F_OK), 0) << "Open creates nothing";

    ASSERT_EQ(file.Open(first.c_str()).level, 0);
    const InstallerStatus twice = file.Open(second.c_str());
    EXPECT_EQ(twice.level, 3);
    EXPECT_EQ(twice.message,
              "<File" + second + "AlreadyOpenedAs" + first + "> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_EQ(twice.action.kind, InstallerStatus::k_actionDefaultError);
    EXPECT_EQ(file.GetPath(), first);

    InstallerFile closed;
    char byte = 0;
    Quorvane::uint32 size = 0;
    struct ClosedCase
    {
        const char* operation;
        std::function<InstallerStatus()> call;
        int kind;
    };
    const ClosedCase cases[] = {
        {"Read", [&] { return closed.Read(1, &byte); }, InstallerStatus::k_actionOpen},
        {"Overwrite", [&] { return closed.Overwrite(1, &byte); }, InstallerStatus::k_actionOpen},
        {"GetFileSize", [&] { return closed.GetFileSize(size); }, InstallerStatus::k_actionOpen},
        {"Resize", [&] { return closed.Resize(1); }, InstallerStatus::k_actionOpen},
        {"SetFinderFlags", [&] { return closed.SetFinderFlags(1); }, InstallerStatus::k_actionOpen},
        {"SetTypeAndCreator", [&] { return closed.SetTypeAndCreator(1, 2); }, InstallerStatus::k_actionWrite},
    };
    for (const ClosedCase& c : cases)
    {
        const InstallerStatus status = c.call();
        EXPECT_EQ(status.level, 3) << c.operation;
        EXPECT_EQ(status.message,
                  std::string("<CouldntOpenFile> <ContactTechSupport> (InstallerFile::") + c.operation + ")");
        EXPECT_EQ(status.action.kind, c.kind) << c.operation;
    }
}

TEST_F(InstallerFileTest, SizesAtTheFourGibibyteLimit)
{
    struct SizeCase
    {
        Quorvane::int64 bytes;
        int level;
    };
    for (const SizeCase c : {SizeCase{4294967295ll, 0}, SizeCase{4294967296ll, 2}})
    {
        const std::string path = Path("sparse" + std::to_string(c.bytes));
        WriteBytes(path, "");
        ASSERT_EQ(truncate(path.c_str(), c.bytes), 0);
        InstallerFile file;
        ASSERT_EQ(file.Open(path.c_str()).level, 0);
        Quorvane::uint32 size = 0;
        const InstallerStatus status = file.GetFileSize(size);
        EXPECT_EQ(status.level, c.level) << c.bytes;
        EXPECT_EQ(size, 0xFFFFFFFFu) << c.bytes;
        EXPECT_EQ(status.action.kind, InstallerStatus::k_actionNone);
        if (c.level == 2)
        {
            EXPECT_EQ(status.message,
                      "<File" + path + "IsOver4GB> <ContactTechSupport> (InstallerFile::GetFileSize)");
            file.Close();
            // The whole file cannot be had: ReadFileContents fails instead of
            // handing back a cut file.
            ByteBuffer buffer;
            const InstallerStatus read = ReadFileContents(path.c_str(), buffer);
            EXPECT_EQ(read.level, 3);
            EXPECT_EQ(buffer.size, 0u);
            EXPECT_EQ(buffer.data, nullptr);
        }
        unlink(path.c_str());
    }
}

TEST_F(InstallerFileTest, FileLayerFailuresGiveTheirMessageAndAction)
{
    const std::string path = Path("f.bin");
    const std::string root = "/";
    struct FaultCase
    {
        const char* name;
        FaultLayer::Ops ops;
        std::function<InstallerStatus(InstallerFile&)> call;
        std::string message;
        int kind;
        std::string detail;
    };
    char buffer[4] = {};
    const FaultCase cases[] = {
        {"read", FaultLayer::k_read, [&](InstallerFile& f) { return f.Read(4, buffer); },
         "<MediaError105Reading" + path + "onDisk" + root + "> <ContactTechSupport> (InstallerFile::Read)",
         InstallerStatus::k_actionRead, path},
        {"write", FaultLayer::k_write, [&](InstallerFile& f) { return f.Overwrite(4, "data"); },
         "<ErrorWriting" + path + "> <ContactTechSupport> (InstallerFile::Overwrite)",
         InstallerStatus::k_actionWrite, ""},
        {"set size", FaultLayer::Only(Op::seteof), [](InstallerFile& f) { return f.Resize(100); },
         "<Error105Creating" + path + "With100Bytes> <ContactTechSupport> (InstallerFile::Resize)",
         InstallerStatus::k_actionResize, "0"},
        {"close", FaultLayer::Only(Op::close), [](InstallerFile& f) { return f.Close(); },
         "<Error105Closing" + path + "> <ContactTechSupport> (InstallerFile::Close)",
         InstallerStatus::k_actionDefaultError, ""},
    };
    for (const FaultCase& c : cases)
    {
        WriteBytes(path, "1234");
        InstallerFile file;
        ASSERT_EQ(file.Open(path.c_str()).level, 0) << c.name;
        FaultLayer faults;
        // The archive library tries a failed read once more: fail both.
        faults.FailFrom(c.ops, 1);
        const InstallerStatus status = c.call(file);
        EXPECT_GE(faults.Failures(), 1) << c.name;
        EXPECT_EQ(status.level, 3) << c.name;
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_EQ(status.action.kind, c.kind) << c.name;
        EXPECT_EQ(std::string(status.action.detail.c_str()), c.detail) << c.name;
        faults.Heal();
        file.Close();
        EXPECT_FALSE(file.IsOpen()) << c.name;
    }

    // Both opens fail: the file stays closed.
    FaultLayer faults;
    faults.FailFrom(FaultLayer::k_open, 1);
    InstallerFile file;
    const InstallerStatus status = file.Open(path.c_str());
    EXPECT_EQ(status.message, "<CouldntOpenFile" + path + "> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_EQ(status.action.kind, InstallerStatus::k_actionOpen);
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(InstallerFileTest, ReadOnlyOpenWhenWritingIsRefused)
{
    const std::string path = Path("ro");
    WriteBytes(path, "keep");
    InstallerFile file;
    {
        FaultLayer faults;
        faults.FailNth(FaultLayer::k_open, 1); // the read-write attempt
        ASSERT_EQ(file.Open(path.c_str()).level, 0);
    }
    const InstallerStatus status = file.Overwrite(4, "lost");
    EXPECT_EQ(status.level, 3);
    EXPECT_EQ(status.message, "<ErrorWriting" + path + "> <ContactTechSupport> (InstallerFile::Overwrite)");
    file.Close();
    EXPECT_EQ(Text(QuorvaneTest::ReadFileBytes(path)), "keep");
}

TEST_F(InstallerFileTest, CreateNewRefusesWhatStandsAtThePath)
{
    const std::string target = Path("target");
    WriteBytes(target, "precious");
    const std::string link = Path("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    for (const std::string& path : {target, link})
    {
        InstallerFile file;
        const InstallerStatus status = file.CreateNew(path.c_str());
        EXPECT_EQ(status.level, 3) << path;
        EXPECT_EQ(status.message,
                  "<CouldntCreateFile" + path + "> <ContactTechSupport> (InstallerFile::CreateNew)");
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(Text(QuorvaneTest::ReadFileBytes(target)), "precious");

    InstallerFile file;
    ASSERT_EQ(file.CreateNew(Path("fresh").c_str()).level, 0);
    EXPECT_EQ(file.Overwrite(3, "new").level, 0);
    file.Close();
    EXPECT_EQ(Text(QuorvaneTest::ReadFileBytes(Path("fresh"))), "new");
}

TEST_F(InstallerFileTest, ReadFileContents)
{
    const std::string path = Path("whole");
    WriteBytes(path, "whole file");
    ByteBuffer buffer;
    EXPECT_EQ(ReadFileContents(path.c_str(), buffer).level, 0);
    ASSERT_EQ(buffer.size, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data.get()), buffer.size), "whole file");

    WriteBytes(path, "");
    EXPECT_EQ(ReadFileContents(path.c_str(), buffer).level, 0);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.data, nullptr);

    buffer.Resize(3);
    const InstallerStatus missing = ReadFileContents(Path("missing").c_str(), buffer);
    EXPECT_EQ(missing.level, 3);
    EXPECT_EQ(buffer.size, 3u) << "a failed open leaves the buffer alone";

    WriteBytes(path, "abcd");
    FaultLayer faults;
    faults.FailFrom(FaultLayer::k_read, 1);
    EXPECT_EQ(ReadFileContents(path.c_str(), buffer).action.kind, InstallerStatus::k_actionRead);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.data, nullptr);
}

// ---------------------------------------------------------------------------
// Finder information and resource forks in the AppleDouble sidecar.

std::vector<std::uint8_t> SidecarHeader(Quorvane::uint32 forkLength)
{
    std::vector<std::uint8_t> b = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00};
    b.resize(24, 0);
    const std::uint8_t entries[] = {0x00, 0x02,                                 // two entries
                                    0,    0,    0, 9, 0, 0, 0, 50, 0, 0, 0, 32, // Finder information
                                    0,    0,    0, 2, 0, 0, 0, 82};             // resource fork...
    b.insert(b.end(), std::begin(entries), std::end(entries));
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(static_cast<std::uint8_t>(forkLength >> shift)); // ...and its length
    return b;
}

TEST_F(InstallerFileTest, FinderInformationGoesToTheSidecar)
{
    const std::string path = Path("app");
    WriteBytes(path, "data");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    InstallerFile file;
    ASSERT_EQ(file.Open(path.c_str()).level, 0);
    EXPECT_EQ(file.SetTypeAndCreator(0x4150504C, 0x3F3F3F3F).level, 0); // 'APPL', '????'
    EXPECT_EQ(file.SetFinderFlags(0x2400).level, 0);
    file.Close();

    std::vector<std::uint8_t> golden = SidecarHeader(0);
    const std::uint8_t finder[] = {'A', 'P', 'P', 'L', '?', '?', '?', '?', 0x24, 0x00};
    golden.insert(golden.end(), std::begin(finder), std::end(finder));
    golden.resize(82, 0);
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(Path("._app")), golden);
    EXPECT_EQ(Text(QuorvaneTest::ReadFileBytes(path)), "data");
    struct stat info
    {
    };
    ASSERT_EQ(stat(Path("._app").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "the sidecar takes the data file's mode";
}

TEST_F(InstallerFileTest, ResourceForkRoundTrip)
{
    const std::string path = Path("res");
    WriteBytes(path, "data fork");
    std::string fork(1 << 20, '\0');
    for (size_t i = 0; i < fork.size(); ++i)
        fork[i] = static_cast<char>((i * 131) ^ (i >> 9));
    {
        InstallerFile file;
        ASSERT_EQ(file.OpenRF(ToScriptPath(path).c_str()).level, 0);
        EXPECT_EQ(file.GetPath(), path);
        EXPECT_EQ(file.Overwrite(1000, fork.data()).level, 0);
        EXPECT_EQ(file.Overwrite(static_cast<Quorvane::uint32>(fork.size() - 1000), fork.data() + 1000).level,
                  0);
        EXPECT_EQ(file.SetFinderFlags(0x0100).level, 0);
        EXPECT_EQ(file.Close().level, 0);
    }
    std::vector<std::uint8_t> golden = SidecarHeader(1 << 20);
    golden.resize(82, 0);
    golden[58] = 0x01;
    golden.insert(golden.end(), fork.begin(), fork.end());
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(Path("._res")), golden);

    InstallerFile file;
    ASSERT_EQ(file.OpenRF(path.c_str()).level, 0);
    Quorvane::uint32 size = 0;
    EXPECT_EQ(file.GetFileSize(size).level, 0);
    EXPECT_EQ(size, 1u << 20);
    std::string back(fork.size(), '\0');
    EXPECT_EQ(file.Read(size, back.data()).level, 0);
    EXPECT_TRUE(back == fork);
    EXPECT_EQ(file.Resize(10).level, 0);
    file.Close();
    EXPECT_EQ(QuorvaneTest::ReadFileBytes(Path("._res")).size(), 92u);
    EXPECT_EQ(Text(QuorvaneTest::ReadFileBytes(path)), "data fork");
}

TEST_F(InstallerFileTest, PlantedSidecarsAreRefused)
{
    const std::string path = Path("game");
    WriteBytes(path, "data");
    const std::string victim = Path("victim");
    WriteBytes(victim, "not to be touched");
    ASSERT_EQ(symlink(victim.c_str(), Path("._game").c_str()), 0);

    InstallerFile file;
    ASSERT_EQ(file.Open(path.c_str()).level, 0);
    const InstallerStatus flags = file.SetFinderFlags(1);
    EXPECT_EQ(flags.level, 3);
    EXPECT_NE(flags.message.find("(InstallerFile::SetFinderFlags)"), std::string::npos) << flags.message;
    const InstallerStatus type = file.SetTypeAndCreator(1, 2);
    EXPECT_EQ(type.level, 2) << "type and creator failures are warnings";
    file.Close();

    EXPECT_EQ(Quorvane::File::Exists((path + Quorvane::File::k_resourceForkSuffix).c_str()),
              Quorvane::File::k_kindNone)
        << "a link planted at the sidecar is no fork";
    const InstallerStatus fork = file.OpenRF(path.c_str());
    EXPECT_EQ(fork.level, 3);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(Text(QuorvaneTest::ReadFileBytes(victim)), "not to be touched");

    // A FIFO there must not hold the open up either.
    unlink(Path("._game").c_str());
    ASSERT_EQ(mkfifo(Path("._game").c_str(), 0600), 0);
    EXPECT_EQ(file.OpenRF(path.c_str()).level, 3);

    // A damaged sidecar is reported, not trusted.
    unlink(Path("._game").c_str());
    std::vector<std::uint8_t> damaged = SidecarHeader(0x7FFFFFFF);
    damaged.resize(82, 0);
    WriteBytes(Path("._game"), std::string(damaged.begin(), damaged.end()));
    EXPECT_EQ(file.OpenRF(path.c_str()).level, 3);
}
} // namespace

namespace
{
bool Collect(const Quorvane::File::ProcessDirParms& entry)
{
    static_cast<std::vector<std::string>*>(entry.param)->push_back(entry.name);
    return true;
}

TEST_F(InstallerFileTest, SidecarsTravelWithTheirFile)
{
    const std::string path = Path("doc");
    WriteBytes(path, "data");
    {
        InstallerFile file;
        ASSERT_EQ(file.OpenRF(path.c_str()).level, 0);
        ASSERT_EQ(file.Overwrite(4, "fork").level, 0);
    }
    const auto fork = [](const std::string& file)
    { return Quorvane::File::Exists((file + Quorvane::File::k_resourceForkSuffix).c_str()); };
    EXPECT_EQ(fork(path), Quorvane::File::k_kindFile);
    WriteBytes(Path("._orphan"), "no file beside it");
    EXPECT_EQ(fork(Path("orphan")), Quorvane::File::k_kindNone) << "a sidecar without its file is no fork";
    WriteBytes(Path("plain"), "no sidecar");
    EXPECT_EQ(fork(Path("plain")), Quorvane::File::k_kindNone);
    WriteBytes(Path("moved"), "old");
    WriteBytes(Path("._moved"), "stale sidecar of the old file");

    std::vector<std::string> names;
    ASSERT_TRUE(Quorvane::File::ProcessDir(m_dir.Path().c_str(), &names, Collect, true));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"._orphan", "doc", "moved", "plain"}))
        << "a file's sidecar is not listed";

    ASSERT_EQ(unlink(Path("moved").c_str()), 0);
    ASSERT_TRUE(Quorvane::File::Move(path.c_str(), Path("moved").c_str()));
    EXPECT_NE(access(Path("._doc").c_str(), F_OK), 0);
    EXPECT_EQ(fork(path), Quorvane::File::k_kindNone);
    EXPECT_EQ(fork(Path("moved")), Quorvane::File::k_kindFile);
    InstallerFile moved;
    ASSERT_EQ(moved.OpenRF(Path("moved").c_str()).level, 0);
    char back[5] = {};
    EXPECT_EQ(moved.Read(4, back).level, 0);
    EXPECT_STREQ(back, "fork") << "the moved file keeps its own fork, not the stale one";
    moved.Close();

    ASSERT_TRUE(Quorvane::File::Delete(Path("moved").c_str()));
    EXPECT_NE(access(Path("._moved").c_str(), F_OK), 0);
    EXPECT_EQ(fork(Path("moved")), Quorvane::File::k_kindNone);
    EXPECT_EQ(access(Path("._orphan").c_str(), F_OK), 0);
}
} // namespace
