// The transport: the mapping of data ranges onto MD5 blocks and pieces, the
// MD5 check, and reads of remote copies made by the test, from nginx on
// 127.0.0.1 (unsplit and split, across piece boundaries, a corrupted block,
// failing and switched-off servers, the cookie's hosts, redirects), from a
// scripted server (short and range-ignoring replies) and from file://
// sources named by a local manifest.

#include "Packages/Streaming/Transport.h"

#include "Quorvane/RunLoop.h"
#include "Quorvane/Streaming.h"

#include "Packages/Streaming/StreamingTestSupport.h"
#include "Support/HttpServers.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace
{
namespace fs = std::filesystem;
using namespace Quorvane::Streaming;
using Manifests::TransportInfo;
using Manifests::TransportItem;
using Quorvane::int64;
using StreamingTest::ManifestScope;
using Transport::URL_INFO;

// Checks ranged reads of remote copies from the arithmetic upwards. The first tests call the steps
// alone: GetByteRanges widens a data range to whole MD5 blocks in remote offsets, GetSplitFileURL
// cuts the widened range into one request for each piece, and MD5_Data verifies what came and
// strips the digests. The later ones send whole reads through Transport::Read, compare the bytes
// with the source data, and take failures from the last-error stack. That stack, the cookie, the
// blocking switch and the parsed manifest outlive a single read, so tests clear or restore them
// around their checks.
TEST(TransportTest, ByteRangesCoverWholeBlocks)
{
    // In the remote copy each block of md5size data bytes is followed by its 32-digit MD5 text, so
    // data in block n moves up by 32 * n. In the first row 70000 lies in block 1, which starts at
    // 65536 + 32 = 65568. The file's last byte, 99999, moves to 100031, and the block's own text
    // adds 32 more, which gives 100063. The skip is 70000 - 65536 = 4464.
    struct Row
    {
        const char* name;
        int md5size;
        int64 fileSize;
        int64 offset;
        int64 count;
        int64 remoteFirst;
        int64 remoteLast;
        int64 skip;
    };
    const Row rows[] = {
        {"the second block, short, to the end of the file", 65536, 100000, 70000, 1000, 65568, 100063, 4464},
        {"the first byte", 4096, 10000, 0, 1, 0, 4096 + 31, 0},
        {"a range across two blocks", 4096, 100000, 4000, 200, 0, 2 * 4096 + 63, 4000},
        {"a block's last byte", 4096, 100000, 8191, 1, 4096 + 32, 8191 + 64, 4095},
        {"a size one less than a multiple of the block", 4096, 3 * 4096 - 1, 8200, 4000, 2 * 4096 + 64,
         3 * 4096 - 2 + 96, 8},
        {"a range reaching past the end stops at the last block", 4096, 5000, 4000, 9000, 0, 4999 + 64, 4000},
        {"no MD5 blocks", 0, 5000, 100, 9000, 100, 4999, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // GetByteRanges rewrites both bounds in place, so they are set afresh for each row. They
        // are inclusive, hence the - 1. The result is the number of data bytes at the start of the
        // first block that the caller did not ask for.
        int64 first = row.offset;
        int64 last = row.offset + row.count - 1;
        EXPECT_EQ(Transport::GetByteRanges(first, last, row.md5size, row.fileSize), row.skip);
        EXPECT_EQ(first, row.remoteFirst);
        EXPECT_EQ(last, row.remoteLast);
    }
}

TEST(TransportTest, SplitRequestsEndAtTheirPiecesAndCountTheirOwnBlocks)
{
    // The example of a small file: one request for piece 0.
    std::vector<URL_INFO> requests;
    Transport::GetSplitFileURL("http://h/a.kva", 65568, 100063, 4464, 1048576, 65536, 1000, requests);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "http://h/a.kva.0");
    EXPECT_EQ(requests[0].first, 65568);
    EXPECT_EQ(requests[0].last, 100063);
    EXPECT_EQ(requests[0].count, 1000);

    // m = 4096, s = 16384: pieces of 16512 remote bytes. Every request but
    // the last ends at the piece's end, and the counts add up to the read.
    struct Row
    {
        const char* name;
        int64 offset;
        int count;
        // The data bytes each request adds to the caller's buffer, digests and skipped bytes left
        // out. For 40000 bytes from 10000, piece 0 gives 16384 - 10000 = 6384, pieces 1 and 2 give
        // 16384 each, and piece 3 the last 848.
        std::vector<int> counts;
    };
    const Row rows[] = {
        {"across one boundary", 16000, 1000, {384, 616}},
        {"across three boundaries", 10000, 40000, {6384, 16384, 16384, 848}},
        {"one whole piece", 16384, 16384, {16384}},
        {"from a piece's start to the next one's", 16384, 16385, {16384, 1}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        int64 first = row.offset;
        int64 last = row.offset + row.count - 1;
        const int64 skip = Transport::GetByteRanges(first, last, 4096, 1 << 20);
        requests.clear();
        Transport::GetSplitFileURL("u", first, last, skip, 16384, 4096, row.count, requests);
        ASSERT_EQ(requests.size(), row.counts.size());
        for (size_t i = 0; i < requests.size(); ++i)
        {
            EXPECT_EQ(requests[i].count, row.counts[i]) << i;
            // A piece is four blocks of 4096 + 32 bytes, so the widened first offset divided by
            // 16512 is the number of the first piece. Data offset 16384 becomes 4 * 4128 = 16512
            // and falls in piece 1.
            EXPECT_EQ(requests[i].url, "u." + std::to_string(first / 16512 + static_cast<int64>(i)));
            // Offsets in a request count from the start of its own piece, so a read that runs on
            // from the piece before begins at 0.
            if (i > 0)
            {
                EXPECT_EQ(requests[i].first, 0);
            }
            if (i + 1 < requests.size())
            {
                EXPECT_EQ(requests[i].last, 16511) << i;
            }
        }
    }
}

TEST(TransportTest, MD5BlocksAreCheckedAndRemoved)
{
    const std::string data = StreamingTest::MakeData(10000);
    const std::string remote = StreamingTest::WithMD5Blocks(data, 4096);
    std::string corrupt = remote;
    // This is byte 10 of the second block's data, as 4096 + 32 steps over the first block and its
    // digest. The length stays the same, so only the digest comparison can notice.
    corrupt[4096 + 32 + 10] ^= 1;
    std::string badText = remote;
    badText[4096 + 5] = badText[4096 + 5] == '0' ? '1' : '0';
    struct Row
    {
        const char* name;
        std::string received;
        bool ok;
    };
    // The 10000 bytes make two full blocks and one of 1808. An empty reply has to fail instead of
    // passing as zero good blocks. In the last row 32 bytes follow a good block: a digest with no
    // data in front of it, which is refused too.
    const Row rows[] = {
        {"three blocks, the last short", remote, true},
        {"one changed data byte", corrupt, false},
        {"one changed MD5 digit", badText, false},
        {"nothing received", "", false},
        {"a last fragment of an MD5 text only", remote + std::string(20, 'a'), false},
        {"a last fragment of exactly one MD5 text", remote.substr(0, 4096 + 32) + remote.substr(4096, 32),
         false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::string out;
        EXPECT_EQ(Transport::MD5_Data(out, row.received, 4096, 0, 0), row.ok);
        if (row.ok)
        {
            EXPECT_EQ(out, data);
        }
    }
}

/// nginx serving remote copies of one data file in every layout.
class TransportNginxTest : public ::testing::Test
{
protected:
    // Leaves a short tail in each layout with blocks or pieces: 2545 bytes after 36 blocks of 4096
    // or 9 pieces of 16384, and a single byte after 15 pieces of 10000.
    static constexpr size_t k_size = 150001;

    // Runs once for a suite, not for each test. The derived fixture inherits it and googletest
    // calls it again for that suite, so TearDownTestSuite has to free the statics in between, or
    // the first server and data would leak.
    static void SetUpTestSuite()
    {
        s_data = new std::string(StreamingTest::MakeData(k_size, 7));
        s_nginx = new QuorvaneTest::Nginx();
        const std::string root = s_nginx->Root();
        fs::create_directories(root);
        StreamingTest::WriteRemoteCopy(root, "plain.bin", *s_data, 0, 0);
        StreamingTest::WriteRemoteCopy(root, "blocked.bin", *s_data, 4096, 0);
        StreamingTest::WriteRemoteCopy(root, "split.bin", *s_data, 4096, 16384);
        StreamingTest::WriteRemoteCopy(root, "plainsplit.bin", *s_data, 0, 10000);
        std::string corrupt = StreamingTest::WithMD5Blocks(*s_data, 4096);
        // Five blocks of 4128 remote bytes come before this one, and + 100 lands in its data, at
        // data offset 5 * 4096 + 100 = 20580. The stored digest is still that of the unchanged
        // block.
        corrupt[5 * (4096 + 32) + 100] ^= 0x40;
        QuorvaneTest::WriteFile(root + "/corrupt.bin", corrupt);
        ASSERT_TRUE(
            s_nginx->Start("absolute_redirect off;\n"
                           "location /moved/ { return 302 http://localhost:$server_port/plain.bin; }\n"
                           "location /same/ { return 302 /plain.bin; }\n"))
            << s_nginx->Failure();
    }
    static void TearDownTestSuite()
    {
        delete s_nginx;
        delete s_data;
        s_nginx = nullptr;
        s_data = nullptr;
    }

    TransportNginxTest() : m_scope(m_dir.Path())
    {
        // The manifests name the server, so it may receive the cookie.
        EXPECT_TRUE(m_scope.Parse("server=local\nlocation=" + s_nginx->URL("/") + "\n"));
    }

    // The item is borrowed: the TransportInfo holds only the pointer, so a layout has to outlive
    // the reads made with it. Null stands for a plain copy without digests or pieces.
    static TransportInfo Info(const std::string& path, const TransportItem* item, int retries = 2)
    {
        TransportInfo info;
        info.transport = item;
        info.uncPath = s_nginx->URL(path);
        info.retryLimit = retries;
        return info;
    }

    static TransportItem Layout(int md5size, int splitsize)
    {
        TransportItem item;
        item.md5size = md5size;
        item.splitsize = splitsize;
        return item;
    }

    /// Reads and compares with the data; false when the read failed.
    static bool ReadAndCompare(const TransportInfo& info, int64 offset, int count)
    {
        std::string buffer(static_cast<size_t>(count), '\0');
        if (!Transport::Read(info, buffer.data(), k_size, offset, count))
            return false;
        // A mismatch is recorded as a test failure here, yet the function still returns true. Its
        // result tells only whether the read itself succeeded.
        EXPECT_EQ(buffer, s_data->substr(static_cast<size_t>(offset), static_cast<size_t>(count)))
            << info.uncPath << " at " << offset << ", " << count << " bytes";
        return true;
    }

    // Declared before m_scope because members are built in order of declaration and m_scope's
    // constructor takes this folder's path.
    QuorvaneTest::TempDir m_dir;
    ManifestScope m_scope;
    static QuorvaneTest::Nginx* s_nginx;
    static std::string* s_data;
};
QuorvaneTest::Nginx* TransportNginxTest::s_nginx = nullptr;
std::string* TransportNginxTest::s_data = nullptr;

TEST_F(TransportNginxTest, EveryLayoutReadsTheExactBytes)
{
    const TransportItem blocked = Layout(4096, 0);
    const TransportItem split = Layout(4096, 16384);
    const TransportItem plainSplit = Layout(0, 10000);
    const TransportItem splitOff = Layout(4096, -1);
    const struct
    {
        const char* path;
        const TransportItem* item;
    } layouts[] = {
        {"/plain.bin", nullptr},          {"/blocked.bin", &blocked},  {"/split.bin", &split},
        {"/plainsplit.bin", &plainSplit}, {"/blocked.bin", &splitOff},
    };
    // The ranges sit on the edges of the layouts: 2 bytes from 4095 cross a block, 2 bytes from
    // 16383 cross a piece, 40000 bytes from 10000 are exactly pieces 1 to 4 of the plain split
    // copy, and the byte at 150000 is the only one in that copy's piece 15.
    const struct
    {
        int64 offset;
        int count;
    } ranges[] = {
        {0, 1},         {0, 4096},     {4095, 2},         {16383, 2},      {16000, 1000},
        {10000, 40000}, {70000, 1000}, {k_size - 10, 10}, {k_size - 1, 1}, {0, static_cast<int>(k_size)},
        {32768, 16384},
    };
    for (const auto& layout : layouts)
        for (const auto& range : ranges)
            EXPECT_TRUE(ReadAndCompare(Info(layout.path, layout.item), range.offset, range.count))
                << layout.path << " " << range.offset << " " << range.count << ": "
                << ManifestScope::LastError() << " code " << ManifestScope::LastErrorCode();
}

TEST_F(TransportNginxTest, ACorruptedBlockFailsTheCheck)
{
    const TransportItem blocked = Layout(4096, 0);
    // The damaged block holds data bytes 20480 to 24575. This read stops just before it and the
    // next starts just after it, so both succeed: only the blocks a read touches are checked.
    EXPECT_TRUE(ReadAndCompare(Info("/corrupt.bin", &blocked), 0, 5 * 4096));
    EXPECT_TRUE(ReadAndCompare(Info("/corrupt.bin", &blocked), 6 * 4096, 4096));
    // The changed byte is at 20580, which the 2-byte reads from 20480 and 20479 do not include.
    // They fail all the same, because a block is checked whole before any part of it counts as
    // good.
    for (const int64 offset : {int64{5 * 4096}, int64{5 * 4096 - 1}, int64{0}})
    {
        Quorvane::File::SetLastErrorStack(nullptr);
        std::string buffer(6 * 4096, '\0');
        EXPECT_FALSE(Transport::Read(Info("/corrupt.bin", &blocked), buffer.data(), k_size, offset,
                                     offset == 0 ? 6 * 4096 : 2))
            << offset;
        EXPECT_EQ(ManifestScope::LastError(), "MD5 check failed - " + s_nginx->URL("/corrupt.bin"));
        EXPECT_EQ(ManifestScope::LastErrorCategory(), k_httpErrorCategory);
    }
}

TEST_F(TransportNginxTest, FailuresNameTheirReason)
{
    struct Row
    {
        const char* name;
        TransportInfo info;
        const char* reason;
        int code;
    };
    const Row rows[] = {
        {"missing, blocking", Info("/missing.bin", nullptr), "DownloadURL failed with no error",
         Quorvane::URL::DownloadCallback::NotFound},
        {"no attempts", Info("/plain.bin", nullptr, 0), "Unknown error", 0},
        {"a missing piece", Info("/plain.bin", nullptr), "DownloadURL failed with no error",
         Quorvane::URL::DownloadCallback::NotFound},
        {"a redirect to another host", Info("/moved/x", nullptr), "DownloadURL failed with no error", 1},
    };
    const TransportItem pieces = Layout(4096, 16384);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Quorvane::File::SetLastErrorStack(nullptr);
        TransportInfo info = row.info;
        // Read as a split copy, /plain.bin turns into a request for /plain.bin.0, which does not
        // exist. The expected message still ends in the path without a piece number.
        if (std::string(row.name) == "a missing piece")
            info.transport = &pieces;
        std::string buffer(100, '\0');
        EXPECT_FALSE(Transport::Read(info, buffer.data(), k_size, 10, 100));
        EXPECT_EQ(ManifestScope::LastError(), std::string(row.reason) + " - " + info.uncPath);
        EXPECT_EQ(ManifestScope::LastErrorCode(), row.code);
        EXPECT_EQ(ManifestScope::LastErrorCategory(), k_httpErrorCategory);
    }
    // A redirect within the host is followed.
    EXPECT_TRUE(ReadAndCompare(Info("/same/x", nullptr), 10, 100));

    // Schemes outside the table fail without a text.
    Quorvane::File::SetLastErrorStack(nullptr);
    for (const char* url : {"https://127.0.0.1/plain.bin", "ftp://127.0.0.1/plain.bin", "", "plain.bin"})
    {
        TransportInfo info;
        info.uncPath = url;
        char byte;
        EXPECT_FALSE(Transport::Read(info, &byte, k_size, 0, 1)) << url;
    }
    EXPECT_EQ(ManifestScope::LastError(), "");
}

TEST_F(TransportNginxTest, TheCookieGoesOnlyToTheManifestsServers)
{
    SetTransportCookie("session", "s3cr3t");
    const size_t before = s_nginx->LogLines(0).size();
    EXPECT_TRUE(ReadAndCompare(Info("/plain.bin", nullptr), 0, 10));
    TransportInfo otherHost = Info("/plain.bin", nullptr);
    otherHost.uncPath = "http://localhost:" + std::to_string(s_nginx->Port()) + "/plain.bin";
    EXPECT_TRUE(ReadAndCompare(otherHost, 0, 10));
    SetTransportCookie(nullptr, "");
    EXPECT_TRUE(ReadAndCompare(Info("/plain.bin", nullptr), 0, 10));
    SetTransportCookie("", nullptr);

    const std::vector<std::string> lines = s_nginx->LogLines(before + 3);
    ASSERT_EQ(lines.size(), before + 3);
    EXPECT_NE(lines[before].find("\"cookie\":\"session=s3cr3t\""), std::string::npos) << lines[before];
    EXPECT_NE(lines[before + 1].find("\"cookie\":\"\""), std::string::npos) << lines[before + 1];
    EXPECT_NE(lines[before + 2].find("\"cookie\":\"\""), std::string::npos) << lines[before + 2];
}

TEST_F(TransportNginxTest, AFailingServerIsSwitchedOff)
{
    // The download step's part: read from a drawn server, switch it off on
    // failure where the manifest allows, draw again.
    ManifestInfo::Shutdown();
    // The fixture's constructor has already parsed a manifest with a server of its own, so
    // Shutdown comes before this one. The file is f.bin to the client and plain.bin on the
    // servers: the key is made from the first name, the URLs end in the second.
    ASSERT_TRUE(m_scope.Parse("file=f.bin\nsize=" + std::to_string(k_size) +
                              "\nname=plain.bin\npath=sp\nserverpath=sp\npath=\n"
                              "server=broken\nlocation=" +
                              s_nginx->URL("/gone/") +
                              "\ncandeactivate=1\nmaxretry=1\n"
                              "server=working\nlocation=" +
                              s_nginx->URL("/") + "\n"));
    ASSERT_TRUE(m_scope.Info().FinalizeManifestItems());
    const std::string key = ManifestScope::Key("f.bin");
    std::string url;
    // GetRemotePath may name either server, so this draws until the broken one comes up. The loop
    // ends only if that server takes part in the draw.
    while ((url = m_scope.Info().GetRemotePath(key)).find("/gone/") == std::string::npos)
    {
    }
    TransportInfo info{nullptr, url, m_scope.Info().GetServerItemMaxRetry(url, key)};
    EXPECT_EQ(info.retryLimit, 1);
    char buffer[16];
    EXPECT_FALSE(Transport::Read(info, buffer, k_size, 0, 16));
    m_scope.Info().DeactivateServer(url, key);
    for (int i = 0; i < 10; ++i)
    {
        info.uncPath = m_scope.Info().GetRemotePath(key);
        EXPECT_EQ(info.uncPath, s_nginx->URL("/plain.bin"));
        EXPECT_TRUE(ReadAndCompare(info, i * 1000, 16));
    }
}

TEST_F(TransportNginxTest, FileSourcesOfALocalManifest)
{
    fs::create_directories(m_dir / "remote");
    QuorvaneTest::WriteFile(m_dir / "remote/data.bin", *s_data);
    ManifestInfo::Shutdown();
    ASSERT_TRUE(m_scope.Parse("server=disk\nlocation=file://" + m_dir.Path() +
                              "/\nfile=data.bin\nsize=" + std::to_string(k_size) +
                              "\nname=data.bin\npath=sp\nserverpath=sp\npath=remote/\n"));
    ASSERT_TRUE(m_scope.Info().FinalizeManifestItems());
    TransportInfo info;
    info.uncPath = m_scope.Info().GetRemotePath(ManifestScope::Key("data.bin"));
    EXPECT_EQ(info.uncPath, "file://" + m_dir.Path() + "/remote/data.bin");
    EXPECT_TRUE(ReadAndCompare(info, 1234, 50000));
    info.uncPath = "FILE://" + m_dir.Path() + "/remote/data.bin";
    EXPECT_TRUE(ReadAndCompare(info, 0, 10));
    char buffer[20];
    // Only 10 of the 20 bytes exist. The read fails as a whole instead of returning a short
    // result.
    EXPECT_FALSE(Transport::Read(info, buffer, k_size, k_size - 10, 20)) << "past the end";
    info.uncPath = "file://" + m_dir.Path() + "/remote/missing.bin";
    EXPECT_FALSE(Transport::Read(info, buffer, k_size, 0, 20));
}

/// The same server, for the reads of several threads.
class ThreadedTransportNginxTest : public TransportNginxTest
{
};

TEST_F(ThreadedTransportNginxTest, ReadsOnTwoThreadsAndOnTheRunLoop)
{
    // Two download threads at once, each with its own buffer; then the same
    // reads handed to the main run loop, which this thread pumps.
    const TransportItem split = Layout(4096, 16384);
    for (const bool block : {true, false})
    {
        SCOPED_TRACE(block ? "blocking" : "on the run loop");
        SetTransportBlockDownload(block);
        std::atomic<int> running{2};
        std::atomic<int> failures{0};
        auto reader = [&](int seed)
        {
            for (int i = 0; i < 8; ++i)
            {
                // The largest offset is 2 * 7919 + 7 * 10007 = 85887, so 30000 bytes from there
                // stay within the file. With 16384 data bytes to a piece, each read needs at least
                // two pieces.
                const int64 offset = (seed * 7919 + i * 10007) % (k_size - 30000);
                std::string buffer(30000, '\0');
                if (!Transport::Read(Info("/split.bin", &split), buffer.data(), k_size, offset, 30000) ||
                    buffer != s_data->substr(static_cast<size_t>(offset), 30000))
                    failures.fetch_add(1);
            }
            running.fetch_sub(1);
        };
        std::thread first(reader, 1);
        std::thread second(reader, 2);
        // The loop has to be pumped before the joins. In the second round the readers wait for
        // work that runs on this loop, so joining first would leave both sides waiting for each
        // other.
        while (running.load() > 0)
            Quorvane::RunLoop::MainLoop().RunOnce(10);
        first.join();
        second.join();
        EXPECT_EQ(failures.load(), 0);
    }

    // On the run loop a missing file is reported as not found.
    Quorvane::File::SetLastErrorStack(nullptr);
    std::atomic<bool> done{false};
    std::string error;
    std::thread missing(
        [&]
        {
            char buffer[10];
            EXPECT_FALSE(Transport::Read(Info("/missing.bin", nullptr), buffer, k_size, 0, 10));
            error = ManifestScope::LastError();
            done = true;
        });
    while (!done.load())
        Quorvane::RunLoop::MainLoop().RunOnce(10);
    missing.join();
    // The switch outlives this test, so blocking mode is put back for the ones after it. The text
    // checked below belongs to the run loop: a blocking read of a missing file says only that
    // DownloadURL failed with no error.
    SetTransportBlockDownload(true);
    EXPECT_EQ(error, "DownloadURL failed - File not found - " + s_nginx->URL("/missing.bin"));
}

TEST(TransportScriptedTest, RepliesThatDoNotMatchTheRange)
{
    const std::string data = StreamingTest::MakeData(1000, 3);
    QuorvaneTest::ScriptedServer server;
    ASSERT_TRUE(server.Start(
        [&](QuorvaneTest::ScriptedConnection& connection)
        {
            const std::string& request = connection.Request();
            // Neither reply looks at the range asked for: /short sends 10 bytes as a 206, and
            // other paths get the whole 1000 bytes as a 200.
            if (request.find("GET /short") == 0)
                connection.Send("HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\n" +
                                data.substr(0, 10));
            else
                connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + data);
        }));
    struct Row
    {
        const char* name;
        const char* path;
        int64 offset;
        bool ok;
        const char* reason;
    };
    // A 200 carries the file from byte 0. For offset 0 its first 100 bytes are the range itself,
    // but for offset 500 they would be the wrong bytes, so that read has to fail instead of
    // handing them over.
    const Row rows[] = {
        {"fewer bytes than the range", "/short", 0, false, "Downloaded smaller than expected"},
        {"the whole file for a range from its start is cut to the range", "/whole", 0, true, ""},
        {"the whole file for a range further in is refused", "/whole", 500, false,
         "DownloadURL failed with no error"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Quorvane::File::SetLastErrorStack(nullptr);
        TransportInfo info;
        info.uncPath = server.URL(row.path);
        info.retryLimit = 2;
        std::string buffer(100, '\0');
        EXPECT_EQ(Transport::Read(info, buffer.data(), 1000, row.offset, 100), row.ok);
        if (row.ok)
        {
            EXPECT_EQ(buffer, data.substr(static_cast<size_t>(row.offset), 100));
        }
        else
        {
            EXPECT_EQ(ManifestScope::LastError(), std::string(row.reason) + " - " + info.uncPath);
        }
    }
}
} // namespace
