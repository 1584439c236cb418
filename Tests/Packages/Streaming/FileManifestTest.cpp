// Manifest reading: one small manifest per row of a table (the items it
// makes, or the exact text of the failure), both versions and the hand-over
// from version 2 to version 1, finalising, nested manifests with their depth
// and size caps, and what a manifest may not name: files outside the data
// folder, file:// sources when it was downloaded.

#include "Packages/Streaming/FileManifest.h"
#include "Packages/Streaming/SourceManifest.h"
#include "Packages/Streaming/Transport.h"
#include "Quorvane/Streaming.h"

#include "Packages/Streaming/StreamingTestSupport.h"
#include "Support/HttpServers.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace
{
namespace fs = std::filesystem;
using namespace Quorvane::Streaming;
using QuorvaneTest::WriteFile;
using StreamingTest::ManifestScope;

using Check = std::function<void(ManifestScope&)>;

struct ParseRow
{
    const char* name;
    const char* text;
    bool ok;
    /// The newest error text after the parse; "" for none. A row whose text
    /// ends in "*" matches by that beginning.
    const char* error;
    Check check;
};

void ExpectError(const char* expected)
{
    const std::string actual = ManifestScope::LastError();
    const std::string wanted = expected;
    if (!wanted.empty() && wanted.back() == '*')
    {
        EXPECT_EQ(actual.substr(0, wanted.size() - 1), wanted.substr(0, wanted.size() - 1));
    }
    else
    {
        EXPECT_EQ(actual, wanted);
    }
}

void RunRows(const std::vector<ParseRow>& rows)
{
    for (const ParseRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        QuorvaneTest::TempDir dir;
        ManifestScope scope(dir.Path());
        EXPECT_EQ(scope.Parse(row.text), row.ok);
        ExpectError(row.error);
        if (row.check)
            row.check(scope);
    }
}

const char k_tagFailed[] = "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed";

TEST(FileManifestTest, Version2Lines)
{
    RunRows({
        {"blanks around tag, = and value", " file = Data/a.kva \n size=1024\n", true, "",
         [](ManifestScope& s)
         {
             const auto* item = s.File("Data/a.kva");
             ASSERT_NE(item, nullptr);
             EXPECT_EQ(item->m_id, "Data/a.kva");
             EXPECT_EQ(item->size, 1024);
             EXPECT_EQ(item->localPath, System_File::GetLocalPath("Data/a.kva"));
         }},
        {"every file field",
         "file=a.kva\r\nname=remote.kva\r\nsize=5000000000\r\nfileversion=7\r\nflags=3\r\npath=p\r\n"
         "transportitem=t\r\nvalidserver=s1\r\nvalidserver=s2\r\n",
         true, "",
         [](ManifestScope& s)
         {
             const auto* item = s.File("a.kva");
             ASSERT_NE(item, nullptr);
             EXPECT_EQ(item->name, "remote.kva");
             EXPECT_EQ(item->size, 5000000000LL);
             EXPECT_EQ(item->fileversion, "7");
             EXPECT_EQ(item->flags, 3u);
             EXPECT_EQ(item->path, "p");
             EXPECT_EQ(item->transportitem, "t");
             EXPECT_EQ(item->validserver, (std::vector<std::string>{"s1", "s2"}));
         }},
        {"empty lines between lines", "file=a\n\n\r\nsize=1\n", true, "",
         [](ManifestScope& s) { EXPECT_EQ(s.File("a")->size, 1); }},
        {"tags without regard to case", "FILE=a\nSIZE=2\nSERVER=s\nLOCATION=http://h/\nMAXRETRY=3\n", true,
         "",
         [](ManifestScope& s)
         {
             EXPECT_EQ(s.File("a")->size, 2);
             EXPECT_EQ(s.Info().GetServerItem("s")->location, "http://h/");
             EXPECT_EQ(s.Info().GetServerItem("s")->maxretry, 3);
         }},
        {"version 2 is stored and parsing goes on", "version=2\nparameter=p\nvalue=v\n", true, "",
         [](ManifestScope& s)
         {
             EXPECT_EQ(s.Info().GetVersion(), 2);
             EXPECT_EQ(s.Info().GetParameter("p"), "v");
         }},
        {"version 1 hands the rest to the direct reader", "version=1\na.kva;9;v3;2\n", true, "",
         [](ManifestScope& s)
         {
             const auto* item = s.File("a.kva");
             ASSERT_NE(item, nullptr);
             EXPECT_EQ(item->size, 9);
             EXPECT_EQ(item->fileversion, "v3");
             EXPECT_EQ(item->flags, 2u);
             EXPECT_EQ(item->path, k_version1BasePath);
             EXPECT_EQ(item->transportitem, "a.kva");
         }},
        {"a text starting with a line break", "\nfile=a\n", false, k_tagFailed, nullptr},
        {"a line without =", "file=a\nsize=3\njunk\n", false, k_tagFailed, nullptr},
        {"a tag that only begins with version", "versionx=1\n", false, k_tagFailed, nullptr},
        {"an unknown base tag", "folder=a\n", false, k_tagFailed, nullptr},
        {"a tag of another item", "server=s\nsize=3\n", false, k_tagFailed, nullptr},
        {"last line with = and no break", "file=a\nsize=3", false,
         "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed", nullptr},
        {"last line with = and a break", "file=a\nsize=3\n", true, "", nullptr},
        {"last line without = and no break passes the splitter", "file=a\nsize=3\njunk", false, k_tagFailed,
         nullptr},
        {"only the text after the last = is the value", "server=s\nlocation=http://h/?a=b=c\n", true, "",
         [](ManifestScope& s) { EXPECT_EQ(s.Info().GetServerItem("s")->location, "c"); }},
        {"a second server line replaces the first with a fresh one",
         "server=s\nmaxretry=9\ncandeactivate=1\ntimeslotid=x\nserver=s\n", true, "",
         [](ManifestScope& s)
         {
             const auto* server = s.Info().GetServerItem("s");
             EXPECT_EQ(server->maxretry, 5);
             EXPECT_EQ(server->candeactivate, 0);
             EXPECT_TRUE(server->timeslotid.empty());
             ASSERT_EQ(server->usageSlots.size(), 1u);
             EXPECT_EQ(server->usageSlots[0].usage, 100);
         }},
        {"items of every kind",
         "serverpath=sp\npath=data/\ntransport=t\nmd5size=4096\nsplitsize=65536\ntimeslot=ts\n"
         "starttime=8:30\nendtime=17:00\nusage=50\nparameter=bgpreloadsleep\nvalue=250\n",
         true, "",
         [](ManifestScope& s)
         {
             const auto* transport = s.Info().GetTransportItemById("t");
             ASSERT_NE(transport, nullptr);
             EXPECT_EQ(transport->md5size, 4096);
             EXPECT_EQ(transport->splitsize, 65536);
             EXPECT_EQ(GetBGPreloadSleep(), 250u);
         }},
        {"hostile numbers are held to their range",
         "file=a\nsize=99999999999999999999999\nflags=-1\n"
         "server=s\nmaxretry=99999999999\n",
         true, "",
         [](ManifestScope& s)
         {
             EXPECT_EQ(s.File("a")->size, INT64_MAX);
             EXPECT_EQ(s.Info().GetServerItem("s")->maxretry, INT32_MAX);
         }},
        {"a file line without a path", "file=\n", false, k_tagFailed, nullptr},
    });
}

TEST(FileManifestTest, Version1Lines)
{
    RunRows({
        {"a folder line makes the folder with its parents", "version=1\nData/x.kva;0;1;0\n", true, "",
         [](ManifestScope& s)
         {
             EXPECT_TRUE(fs::is_directory("Data/x.kva"));
             const auto* item = s.File("Data/x.kva");
             ASSERT_NE(item, nullptr);
             EXPECT_EQ(item->size, 0);
             EXPECT_EQ(item->fileversion, "1");
             EXPECT_EQ(item->flags, 0u);
         }},
        {"runs of ; are one separator; a third field at the end is not taken", "version=1\na.kva;9;;2\n",
         true, "",
         [](ManifestScope& s)
         {
             EXPECT_EQ(s.File("a.kva")->size, 9);
             EXPECT_EQ(s.File("a.kva")->fileversion, "");
             EXPECT_EQ(s.File("a.kva")->flags, 0u);
         }},
        {"name and size only", "version=1\na;1;v\n", true, "",
         [](ManifestScope& s)
         {
             EXPECT_EQ(s.File("a")->size, 1);
             EXPECT_EQ(s.File("a")->fileversion, "");
         }},
        {"fields after the fourth are ignored", "version=1\na;1;v;4;junk;more\n", true, "",
         [](ManifestScope& s) { EXPECT_EQ(s.File("a")->flags, 4u); }},
        {"a source line names the server and the base path", "version=1\nsource=http://host:8080/data/sub/\n",
         true, "",
         [](ManifestScope& s)
         {
             const auto* server = s.Info().GetServerItem("http://host:8080/");
             ASSERT_NE(server, nullptr);
             EXPECT_EQ(server->location, "http://host:8080/");
         }},
        {"a file:// source", "version=1\nsource=file:///srv/data/\nfile.kva;5;\n", true, "",
         [](ManifestScope& s)
         {
             EXPECT_NE(s.Info().GetServerItem("file:///"), nullptr);
             EXPECT_TRUE(s.Info().FinalizeManifestItems());
             EXPECT_EQ(s.File("file.kva")->path, "srv/data/");
         }},
        {"a source that does not split is ignored", "version=1\nsource=ftp://host/x\nsource=http://nohost\n",
         true, "", [](ManifestScope& s) { EXPECT_EQ(s.Info().GetServerItem("ftp://host/"), nullptr); }},
        {"tags match by their beginning", "version=1\nsourcefoo=http://h/p/\nbgpreloadsleepX=7\n", true, "",
         [](ManifestScope& s)
         {
             EXPECT_NE(s.Info().GetServerItem("http://h/"), nullptr);
             EXPECT_EQ(GetBGPreloadSleep(), 7u);
         }},
        {"another version fails without a text of its own", "version=1\nversion=2\n", false, "", nullptr},
        {"a last line with = and no break is split", "version=1\nbgpreloadsleep=9", true, "",
         [](ManifestScope&) { EXPECT_EQ(GetBGPreloadSleep(), 9u); }},
        {"a missing source manifest", "version=1\nsourcemanifest=missing.txt\n", false,
         "FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed", nullptr},
        {"a missing transport manifest", "version=1\ntransportmanifest=missing.txt\n", false,
         "FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed", nullptr},
        {"without a source the base path is undefined", "version=1\na;5;\n", true, "",
         [](ManifestScope& s) { EXPECT_FALSE(s.Info().FinalizeManifestItems()); }},
    });
}

TEST(FileManifestTest, Version1Splitters)
{
    struct Row
    {
        const char* text;
        bool ok;
        const char* server;
        const char* path;
    };
    const Row rows[] = {
        {"http://host/data/", true, "http://host/", "data/"},
        {"HTTP://host//data/x/", true, "HTTP://host/", "data/x/"},
        {"file:///srv/data/", true, "file:///", "srv/data/"},
        {"http://host", false, "", ""},
        {"https://host/data/", false, "", ""},
        {"", false, "", ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.text);
        std::string text = row.text;
        std::string server;
        std::string path;
        EXPECT_EQ(FileManifest::SplitServerItem(text.data(), server, path), row.ok);
        EXPECT_EQ(server, row.server);
        EXPECT_EQ(path, row.path);
    }

    struct TransportRow
    {
        const char* text;
        const char* name;
        int md5size;
        int splitsize;
        std::vector<std::string> servers;
    };
    const TransportRow transports[] = {
        {"a.kva;65536;1048576", "a.kva", 65536, 0, {}},
        {"a.kva;65536;1048576;", "a.kva", 65536, 1048576, {}},
        {"a.kva;;65536;;1048576;x;s1;s2", "a.kva", 65536, 1048576, {"s1", "s2"}},
        {"a.kva;65536;1048576;x;s1", "a.kva", 65536, 1048576, {"s1"}},
        {"a.kva", "", 0, 0, {}},
    };
    for (const TransportRow& row : transports)
    {
        SCOPED_TRACE(row.text);
        Transport::TRANSPORT_ITEM item;
        Transport::SplitItem(row.text, item);
        EXPECT_EQ(item.name, row.name);
        EXPECT_EQ(item.md5size, row.md5size);
        EXPECT_EQ(item.splitsize, row.splitsize);
        EXPECT_EQ(item.servers, row.servers);
    }
}

/// A folder of manifest files, read with it as the base folder.
class ManifestFilesTest : public ::testing::Test
{
protected:
    ManifestFilesTest() : m_scope(m_dir.Path()) {}

    void Write(const std::string& name, const std::string& text)
    {
        ASSERT_TRUE(WriteFile(m_dir / name, text));
    }

    QuorvaneTest::TempDir m_dir;
    ManifestScope m_scope;
};

TEST_F(ManifestFilesTest, FinalisingResolvesReferences)
{
    Write("m.mfil", "version=2\n"
                    "file=Data/a.kva\nsize=100\npath=sp\ntransportitem=t\n"
                    "file=Data/folder\nsize=0\n"
                    "serverpath=sp\npath=game/data/\n"
                    "transport=t\nmd5size=4096\nsplitsize=16384\n"
                    "server=s\nlocation=http://h/\ntimeslotid=day\n"
                    "timeslot=day\nstarttime=8:00\nendtime=17:00\nusage=50\n");
    fs::create_directories(m_dir / "Data");
    ASSERT_TRUE(ManifestInfo::Initialize("m.mfil")) << ManifestScope::LastError();
    const auto* file = m_scope.File("Data/a.kva");
    EXPECT_EQ(file->path, "game/data/");
    EXPECT_EQ(file->transport, m_scope.Info().GetTransportItemById("t"));
    EXPECT_EQ(m_scope.Info().GetTransportItem(ManifestScope::Key("Data/a.kva")), file->transport);
    EXPECT_TRUE(fs::is_directory(m_dir / "Data/folder"));
    EXPECT_EQ(m_scope.Info().GetServerItem("s")->usageSlots.size(), 3u);
}

TEST_F(ManifestFilesTest, UnresolvedReferencesFailFinalisingWithTheItemsStored)
{
    struct Row
    {
        const char* name;
        const char* text;
        const char* error;
    };
    const Row rows[] = {
        {"a time slot that does not exist", "server=s\ntimeslotid=none\n", ""},
        {"a server path that does not exist", "file=a\nsize=1\npath=none\n", ""},
        {"a transport that does not exist (version 2)", "version=2\nfile=a\nsize=1\ntransportitem=none\n",
         ""},
        {"a file without a size", "file=a\nname=x\n",
         "ManifestInfo::FinalizeManifestItems - File a has no size"},
        {"a negative size", "file=a\nsize=-4\n", "ManifestInfo::FinalizeManifestItems - File a has no size"},
        {"a split size that is not a multiple of the md5 size",
         "transport=t\nmd5size=4096\nsplitsize=10000\n",
         "ManifestInfo::FinalizeManifestItems - Transport t: split size 10000 is not a multiple of md5 size "
         "4096"},
        {"a negative md5 size", "transport=t\nmd5size=-1\n",
         "ManifestInfo::FinalizeManifestItems - Transport t: md5 size -1 is negative"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ManifestInfo::Shutdown();
        Quorvane::File::SetLastErrorStack(nullptr);
        Write("m.mfil", row.text);
        EXPECT_FALSE(ManifestInfo::Initialize("m.mfil"));
        EXPECT_EQ(ManifestScope::LastError(), row.error);
    }
    // The items stay stored.
    EXPECT_NE(m_scope.Info().GetTransportItemById("t"), nullptr);

    // Version 1 accepts a file without its transport item.
    ManifestInfo::Shutdown();
    Write("v1.mfil", "version=1\nsource=http://h/data/\na.kva;10;\n");
    EXPECT_TRUE(ManifestInfo::Initialize("v1.mfil"));
    EXPECT_EQ(m_scope.File("a.kva")->transport, nullptr);
}

TEST_F(ManifestFilesTest, Version1CompanionManifests)
{
    Write("files.txt", "version=1\nsourcemanifest=source.txt\ntransportmanifest=transport.txt\n"
                       "a.kva;70000;3;1\nb.kva;10;\n");
    Write("source.txt", "version=1\nsource=http://cdn/base/\nalt;http://cdn/alternative/\n");
    Write("transport.txt", "version=1\na.kva;4096;16384;x;cdn\n");
    ASSERT_TRUE(ManifestInfo::Initialize("files.txt")) << ManifestScope::LastError();
    const auto* a = m_scope.File("a.kva");
    EXPECT_EQ(a->path, "base/");
    ASSERT_NE(a->transport, nullptr);
    EXPECT_EQ(a->transport->md5size, 4096);
    EXPECT_EQ(a->transport->splitsize, 16384);
    EXPECT_EQ(m_scope.File("b.kva")->transport, nullptr);
    EXPECT_NE(m_scope.Info().GetServerItem("http://cdn/"), nullptr);
    m_scope.Info().UpdateFilePath(ManifestScope::Key("b.kva"), "alt");
    EXPECT_EQ(m_scope.File("b.kva")->path, "alt");

    // A version other than 1 in a companion fails it.
    Write("source.txt", "version=3\n");
    ManifestInfo::Shutdown();
    EXPECT_FALSE(ManifestInfo::Initialize("files.txt"));
    EXPECT_NE(ManifestScope::StackText().find(
                  "FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed"),
              std::string::npos);
}

TEST_F(ManifestFilesTest, NestedManifests)
{
    // Version 2: the named manifest adds its items and reading goes on; one
    // that cannot be read is passed over.
    Write("top.mfil", "file=a\nsize=1\nmanifest=sub/inner.mfil\nmanifest=missing.mfil\nfile=b\nsize=2\n");
    fs::create_directories(m_dir / "sub");
    Write("sub/inner.mfil", "file=c\nsize=3\n");
    ASSERT_TRUE(ManifestInfo::Initialize("top.mfil")) << ManifestScope::LastError();
    EXPECT_EQ(m_scope.File("a")->size, 1);
    EXPECT_EQ(m_scope.File("b")->size, 2);
    EXPECT_EQ(m_scope.File("c")->size, 3) << "paths are relative to the base folder";

    // Version 1: the named manifest takes the place of the rest.
    ManifestInfo::Shutdown();
    Write("v1.mfil", "version=1\nx;1;\nmanifest=v1b.mfil\ny;2;\n");
    Write("v1b.mfil", "version=1\nz;3;\n");
    EXPECT_TRUE(m_scope.Info().ReadDirectFile("v1.mfil"));
    EXPECT_NE(m_scope.Find("x"), nullptr);
    EXPECT_NE(m_scope.Find("z"), nullptr);
    EXPECT_EQ(m_scope.Find("y"), nullptr);
}

TEST_F(ManifestFilesTest, NestingIsCappedAtEightLevels)
{
    // A manifest that names itself, in both versions, ends at the cap.
    Write("self2.mfil", "file=a\nsize=1\nmanifest=self2.mfil\n");
    Write("self1.mfil", "version=1\nmanifest=self1.mfil\n");
    for (const char* name : {"self2.mfil", "self1.mfil"})
    {
        SCOPED_TRACE(name);
        Quorvane::File::SetLastErrorStack(nullptr);
        EXPECT_FALSE(ManifestInfo::Initialize(name));
        EXPECT_NE(ManifestScope::StackText().find("Manifests nested deeper than 8"), std::string::npos)
            << ManifestScope::StackText();
    }

    // A chain of eight manifests is read; one more is refused.
    for (int level = 1; level <= 9; ++level)
        Write("chain" + std::to_string(level) + ".mfil",
              "file=f" + std::to_string(level) + "\nsize=1\n" +
                  (level < 9 ? "manifest=chain" + std::to_string(level + 1) + ".mfil\n" : ""));
    ManifestInfo::Shutdown();
    EXPECT_FALSE(ManifestInfo::Initialize("chain1.mfil"));
    ManifestInfo::Shutdown();
    Write("chain8.mfil", "file=f8\nsize=1\n");
    EXPECT_TRUE(ManifestInfo::Initialize("chain1.mfil")) << ManifestScope::LastError();
    EXPECT_NE(m_scope.Find("f8"), nullptr);
}

TEST_F(ManifestFilesTest, TextsAboveSixteenMiBAreRefused)
{
    const std::string line = "parameter=p\nvalue=v\n";
    std::string big;
    while (big.size() <= k_maxManifestSize)
        big += line;
    Write("big.mfil", big);
    Write("fits.mfil", big.substr(0, k_maxManifestSize - k_maxManifestSize % line.size()));
    EXPECT_TRUE(m_scope.Info().ReadDirectFile("fits.mfil"));
    EXPECT_FALSE(m_scope.Info().ReadDirectFile("big.mfil"));
    EXPECT_EQ(
        ManifestScope::LastError().rfind("ManifestInfo::ReadDirectFile - Manifest larger than 16 MiB - ", 0),
        0u);

    // Named by another manifest, the refusal fails the whole read.
    Write("top.mfil", "manifest=big.mfil\nfile=a\nsize=1\n");
    EXPECT_FALSE(m_scope.Info().ReadDirectFile("top.mfil"));
    EXPECT_EQ(m_scope.Find("a"), nullptr);
}

TEST_F(ManifestFilesTest, FilesMustLieInsideTheDataFolder)
{
    struct Row
    {
        const char* name;
        std::string text;
        bool ok;
    };
    const std::string outside = fs::path(m_dir.Path()).parent_path().string() + "/outside.kva";
    const Row rows[] = {
        {"relative, inside", "file=Data/a.kva\nsize=1\n", true},
        {"dot-dot that stays inside", "file=Data/../b.kva\nsize=1\n", true},
        {"absolute, inside", "file=" + m_dir.File("c.kva") + "\nsize=1\n", true},
        {"dot-dot out of the folder", "file=../outside.kva\nsize=1\n", false},
        {"absolute, outside", "file=/etc/passwd\nsize=1\n", false},
        {"a sibling folder sharing the prefix", "file=" + m_dir.Path() + "x/evil.kva\nsize=1\n", false},
        {"version 1, dot-dot", "version=1\n../outside.kva;1;\n", false},
        {"version 1 folder line outside", "version=1\n../made-outside;0;\n", false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ManifestInfo::Shutdown();
        Quorvane::File::SetLastErrorStack(nullptr);
        EXPECT_EQ(m_scope.Parse(row.text), row.ok);
        if (!row.ok)
        {
            EXPECT_NE(ManifestScope::LastError().find("File outside the data folder - "), std::string::npos)
                << ManifestScope::LastError();
        }
    }
    EXPECT_FALSE(fs::exists(fs::path(m_dir.Path()).parent_path() / "made-outside"));

    // A nested manifest's refusal fails the read that named it.
    Write("evil.mfil", "file=/etc/passwd\nsize=1\n");
    ManifestInfo::Shutdown();
    EXPECT_FALSE(m_scope.Parse("manifest=evil.mfil\nfile=a\nsize=1\n"));
    EXPECT_EQ(m_scope.Find("a"), nullptr);
}

TEST_F(ManifestFilesTest, QueriesOverTheFiles)
{
    fs::create_directories(m_dir / "Data");
    ASSERT_TRUE(m_scope.Parse("file=Data/b.kva\nsize=5\nname=b.kva\npath=sp\nflags=2\n"
                              "file=Data/a.kva\nsize=7\nname=a.kva\npath=sp\n"
                              "file=Data/sub\nsize=0\n"
                              "file=top.kva\nsize=1\nname=top\npath=sp\n"
                              "serverpath=sp\npath=files/\n"));
    ASSERT_TRUE(m_scope.Info().FinalizeManifestItems());
    EXPECT_EQ(m_scope.Info().GetFileList("Data"), (std::vector<std::string>{"a.kva", "b.kva"}));
    EXPECT_EQ(m_scope.Info().GetFileList("data/"), (std::vector<std::string>{"a.kva", "b.kva"}));
    EXPECT_EQ(m_scope.Info().GetFileListWithPath().size(), 3u);
    EXPECT_EQ(m_scope.Info().GetFileItemById("DATA/A.KVA"), m_scope.File("Data/a.kva"));

    struct Seen
    {
        std::vector<std::string> remote;
        int stopAfter;
    };
    auto collect = [](const ManifestInfo::IterateItem& item, void* param)
    {
        auto* seen = static_cast<Seen*>(param);
        seen->remote.push_back(item.remotePath);
        return static_cast<int>(seen->remote.size()) != seen->stopAfter;
    };
    Seen all{{}, -1};
    EXPECT_TRUE(m_scope.Info().IterateAll(collect, &all));
    EXPECT_EQ(all.remote, (std::vector<std::string>{"files/a.kva", "files/b.kva", "files/top"}));
    Seen one{{}, 1};
    EXPECT_FALSE(m_scope.Info().IterateAll(collect, &one));
    EXPECT_EQ(one.remote.size(), 1u);

    m_scope.Info().RemoveFileInfo(ManifestScope::Key("Data/a.kva"));
    m_scope.Info().RemoveFileInfo("no such key");
    EXPECT_EQ(m_scope.Find("Data/a.kva"), nullptr);
    EXPECT_EQ(m_scope.Info().GetFileList("Data"), (std::vector<std::string>{"b.kva"}));
}

TEST(FileManifestTest, BackgroundPreloadDelay)
{
    QuorvaneTest::TempDir dir;
    ManifestScope scope(dir.Path());
    EXPECT_EQ(GetBGPreloadSleep(), 100u);
    scope.Info().SetParameter("bgpreloadsleep", -5);
    EXPECT_EQ(GetBGPreloadSleep(), 0u);
    struct Row
    {
        unsigned int x;
        unsigned int stored;
    };
    for (const Row& row : {Row{100000, 250}, Row{10, 1000}, Row{25000001, 1}, Row{0, 1}})
    {
        FileManifest::SetDefaultBgPreloadSleep(row.x);
        EXPECT_EQ(FileManifest::GetBGPreloadSleep(), row.stored) << row.x;
    }
}

// ---------------------------------------------------------------------------
// Downloaded manifests

class ManifestDownloadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_nginx = new QuorvaneTest::Nginx();
        // Started first: the manifests name its port.
        ASSERT_TRUE(s_nginx->Start()) << s_nginx->Failure();
        const std::string root = s_nginx->Root();
        fs::create_directories(root + "/m");
        WriteFile(root + "/m/top.mfil", "file=a\nsize=1\nmanifest=" + URL("/m/inner.mfil") + "\n");
        WriteFile(root + "/m/inner.mfil", "file=b\nsize=2\nserver=s\nlocation=" + URL("/") + "\n");
        WriteFile(root + "/m/filesource.mfil", "server=s\nlocation=file:///etc/\n");
        WriteFile(root + "/m/v1filesource.mfil", "version=1\nsource=file:///etc/\n");
        WriteFile(root + "/m/part.mfil", "file=partial\nsize=9\n");
        WriteFile(root + "/m/big.mfil", "");
        fs::resize_file(root + "/m/big.mfil", k_maxManifestSize + 1);
    }
    static void TearDownTestSuite()
    {
        delete s_nginx;
        s_nginx = nullptr;
    }
    static std::string URL(const std::string& path) { return s_nginx->URL(path); }

    ManifestDownloadTest() : m_scope(m_dir.Path()) {}

    QuorvaneTest::TempDir m_dir;
    ManifestScope m_scope;
    static QuorvaneTest::Nginx* s_nginx;
};
QuorvaneTest::Nginx* ManifestDownloadTest::s_nginx = nullptr;

TEST_F(ManifestDownloadTest, ManifestsOverHttp)
{
    ASSERT_TRUE(ManifestInfo::Initialize(URL("/m/top.mfil").c_str())) << ManifestScope::LastError();
    EXPECT_EQ(m_scope.File("a")->size, 1);
    EXPECT_EQ(m_scope.File("b")->size, 2);

    const std::string missing = URL("/m/missing.mfil");
    EXPECT_FALSE(m_scope.Info().ReadIndirectFile(missing.c_str()));
    EXPECT_EQ(ManifestScope::LastError(), "FileManifest::ReadIndirectFile - DownloadURL failed - " + missing);
    EXPECT_EQ(ManifestScope::LastErrorCode(), Quorvane::URL::DownloadCallback::NotFound);

    const std::string nowhere = "http://127.0.0.1:" + std::to_string(QuorvaneTest::UnusedPort()) + "/x";
    Quorvane::File::SetLastErrorStack(nullptr);
    EXPECT_FALSE(SourceManifest::ReadIndirectFile(nowhere.c_str()));
    EXPECT_EQ(ManifestScope::LastError(),
              "SourceManifest::ReadIndirectFile - DownloadURL failed - " + nowhere);
}

TEST_F(ManifestDownloadTest, DownloadedManifestsMayNotNameFileSources)
{
    const std::string local = m_dir / "local.mfil";
    WriteFile(local, "server=s\nlocation=file:///srv/\n");
    EXPECT_TRUE(m_scope.Info().ReadDirectFile(local.c_str()));

    for (const char* path : {"/m/filesource.mfil", "/m/v1filesource.mfil"})
    {
        SCOPED_TRACE(path);
        ManifestInfo::Shutdown();
        Quorvane::File::SetLastErrorStack(nullptr);
        EXPECT_FALSE(ManifestInfo::Initialize(URL(path).c_str()));
        EXPECT_NE(ManifestScope::LastError().find("file:// source in a downloaded manifest - file:///"),
                  std::string::npos)
            << ManifestScope::LastError();
    }

    // A local manifest named by a downloaded one is read under the same rule.
    WriteFile(s_nginx->Root() + "/m/names-local.mfil", "manifest=" + local + "\nfile=z\nsize=1\n");
    ManifestInfo::Shutdown();
    EXPECT_FALSE(ManifestInfo::Initialize(URL("/m/names-local.mfil").c_str()));
    EXPECT_EQ(m_scope.Find("z"), nullptr);
}

TEST_F(ManifestDownloadTest, DownloadedTextsAboveSixteenMiBAreRefused)
{
    EXPECT_FALSE(m_scope.Info().ReadIndirectFile(URL("/m/big.mfil").c_str()));
    EXPECT_EQ(ManifestScope::LastError(),
              "ManifestInfo::ReadIndirectFile - Manifest larger than 16 MiB - " + URL("/m/big.mfil"));
}

TEST_F(ManifestDownloadTest, PartialManifestFromAChosenServer)
{
    EXPECT_TRUE(m_scope.Parse("server=s\nlocation=" + URL("/m/") + "\nmanifest_partial=part.mfil\n"));
    EXPECT_EQ(m_scope.File("partial")->size, 9);

    // A file:// server (from a local manifest) serves it from disk.
    WriteFile(m_dir / "part2.mfil", "file=partial2\nsize=4\n");
    EXPECT_TRUE(
        m_scope.Parse("server=s\nlocation=file://" + m_dir.Path() + "/\nmanifest_partial=part2.mfil\n"));
    EXPECT_EQ(m_scope.File("partial2")->size, 4);

    const char failed[] = "ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed";
    struct Row
    {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
        {"no server at all", "manifest_partial=part.mfil\n"},
        {"the partial manifest is missing", "server=s\nlocation=" + URL("/m/") + "\nmanifest_partial=none\n"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ManifestInfo::Shutdown();
        Quorvane::File::SetLastErrorStack(nullptr);
        EXPECT_FALSE(m_scope.Parse(row.text));
        EXPECT_EQ(ManifestScope::LastError(), failed);
        EXPECT_EQ(ManifestScope::LastErrorCode(), 20);
    }

    // The only server has been switched off.
    ManifestInfo::Shutdown();
    ASSERT_TRUE(m_scope.Parse("file=f\nsize=1\nserver=s\ncandeactivate=1\nlocation=" + URL("/m/") + "\n"));
    m_scope.Info().DeactivateServer(URL("/m/x"), ManifestScope::Key("f"));
    EXPECT_FALSE(m_scope.Parse("manifest_partial=part.mfil\n"));
    EXPECT_EQ(ManifestScope::LastError(), failed);
}
} // namespace
