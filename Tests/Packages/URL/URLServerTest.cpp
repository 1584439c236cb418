// HTTP download against a scripted server of our own, for what nginx will
// not do: answer without HTTP, stall before or inside the body (the idle
// time-out), drop the connection, trickle a body slower than the time-out
// (which must not end it), ignore a byte range, and send bodies large enough
// for the blocking form's own mapping, announced or not.

#include "Quorvane/URL.h"

#include "Support/HttpServers.h"
#include "URLTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{
using namespace URLTest;
using Quorvane::URL::DownloadURL;
using QuorvaneTest::ScriptedConnection;
using QuorvaneTest::ScriptedServer;

std::string Head(size_t contentLength)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contentLength) +
           "\r\nContent-Type: application/octet-stream\r\n\r\n";
}

struct Mode
{
    bool m_block;
    const char* m_name;
};
const Mode k_modes[] = {{true, "blocking"}, {false, "asynchronous"}};

class ThreadedURLServerTest : public ::testing::Test
{
protected:
    void Serve(ScriptedServer::Handler handler) { ASSERT_TRUE(m_server.Start(std::move(handler))); }

    void Fetch(Recorder& recorder, bool expectedResult)
    {
        EXPECT_EQ(DownloadURL(m_server.URL("/file").c_str(), &recorder), expectedResult);
        EXPECT_TRUE(recorder.Wait());
        EXPECT_EQ(recorder.m_completions.load(), 1);
    }

    ScriptedServer m_server;
};

TEST_F(ThreadedURLServerTest, ReplyThatIsNotHTTP)
{
    Serve([](ScriptedConnection& connection) { connection.Send("SSH-2.0-NotAWebServer\r\n"); });
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        Recorder recorder;
        recorder.m_block = mode.m_block;
        Fetch(recorder, !mode.m_block);
        EXPECT_EQ(recorder.Trace(), RequestCalls() + " GetHTTPStatusCode(-1) Completed(1)");
    }
}

TEST_F(ThreadedURLServerTest, StallsEndAtTheIdleTimeOut)
{
    // One connection stalls before the reply, the next inside the body.
    int connections = 0;
    Serve(
        [&](ScriptedConnection& connection)
        {
            if (connections++ % 2 == 1)
                connection.Send(Head(100) + "0123456789");
            connection.Hold();
        });
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        Recorder beforeReply;
        beforeReply.m_block = mode.m_block;
        beforeReply.m_timeout = 300;
        Fetch(beforeReply, !mode.m_block);
        EXPECT_EQ(beforeReply.Trace(), RequestCalls() + (mode.m_block ? " Completed(8)" : " Completed(1)"));

        Recorder inBody;
        inBody.m_block = mode.m_block;
        inBody.m_timeout = 300;
        Fetch(inBody, !mode.m_block);
        if (mode.m_block)
        {
            // A blocking transfer that failed hands nothing over.
            EXPECT_EQ(inBody.Trace(), RequestCalls() + " Completed(8)");
        }
        else
        {
            EXPECT_EQ(inBody.Trace(), RequestCalls() +
                                          " GetHTTPStatusCode(200) ConnectedOK GetContentLength(100) "
                                          "ReceivedData Stop Completed(1)");
            EXPECT_EQ(inBody.m_body, "0123456789");
        }
    }
}

TEST_F(ThreadedURLServerTest, BodySlowerThanTheTimeOutIsNoIdleness)
{
    // Twenty bytes over about two seconds, against an idle time-out of one
    // and a half: the time-out limits the pauses, not the transfer.
    Serve(
        [](ScriptedConnection& connection)
        {
            connection.Send(Head(20));
            for (int i = 0; i < 20; ++i)
            {
                usleep(100000);
                if (!connection.Send(std::string(1, static_cast<char>('a' + i))))
                    return;
            }
        });
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        Recorder recorder;
        recorder.m_block = mode.m_block;
        recorder.m_timeout = 1500;
        Fetch(recorder, true);
        EXPECT_EQ(recorder.m_status, DownloadCallback::Success);
        EXPECT_EQ(recorder.m_body, "abcdefghijklmnopqrst");
    }
}

TEST_F(ThreadedURLServerTest, DroppedConnections)
{
    // One connection is closed without a reply, the next inside the body.
    int connections = 0;
    Serve(
        [&](ScriptedConnection& connection)
        {
            if (connections++ % 2 == 1)
                connection.Send(Head(1000) + std::string(100, 'x'));
        });
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        Recorder noReply;
        noReply.m_block = mode.m_block;
        Fetch(noReply, !mode.m_block);
        EXPECT_EQ(noReply.Trace(), RequestCalls() + (mode.m_block ? " Completed(8)" : " Completed(1)"));

        Recorder inBody;
        inBody.m_block = mode.m_block;
        Fetch(inBody, !mode.m_block);
        if (mode.m_block)
        {
            EXPECT_EQ(inBody.Trace(), RequestCalls() + " Completed(8)");
        }
        else
        {
            EXPECT_EQ(inBody.Trace(), RequestCalls() +
                                          " GetHTTPStatusCode(200) ConnectedOK GetContentLength(1000) "
                                          "ReceivedData Stop Completed(1)");
            EXPECT_EQ(inBody.m_body, std::string(100, 'x'));
        }
    }
}

TEST_F(ThreadedURLServerTest, ServerThatIgnoresTheRangeAnswersWithTheWholeFile)
{
    const std::string file(100, 'z');
    Serve([&](ScriptedConnection& connection) { connection.Send(Head(file.size()) + file); });
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        Recorder recorder;
        recorder.m_block = mode.m_block;
        recorder.m_range = {10, 19};
        Fetch(recorder, true);
        // The client reports what came: a 200 with all 100 bytes, so that a
        // caller who asked for ten can tell.
        EXPECT_NE(recorder.Trace().find("GetHTTPStatusCode(200) ConnectedOK GetContentLength(100)"),
                  std::string::npos)
            << recorder.Trace();
        EXPECT_EQ(recorder.m_body, file);
    }
    for (const std::string& request : m_server.Requests())
        EXPECT_NE(request.find("\r\nRange: bytes=10-19\r\n"), std::string::npos) << request;
}

TEST_F(ThreadedURLServerTest, InformationalRepliesAndFoldedHeadersAreReadThrough)
{
    Serve(
        [](ScriptedConnection& connection)
        {
            connection.Send("HTTP/1.1 100 Continue\r\n\r\n"
                            "HTTP/1.1 200 OK\r\nLast-Modified: Sat, 01 Jan 2005\r\n 00:00:00 GMT\r\n"
                            "content-length: 4\r\nContent-Length: 4\r\n\r\nbody");
        });
    Recorder recorder;
    recorder.m_post = "data";
    Fetch(recorder, true);
    EXPECT_EQ(recorder.Trace(), RequestCalls(true) + " GetHTTPStatusCode(200) ConnectedOK GetLastModified "
                                                     "GetContentLength(4) ReceivedData(4) Completed(0)")
        << "header names without regard to case, each reported once";
    EXPECT_EQ(recorder.m_lastModified, "Sat, 01 Jan 2005 00:00:00 GMT");
    EXPECT_EQ(recorder.m_body, "body");
}

TEST(ThreadedURLBodyTest, LargeBlockingBodiesArriveWholeWhateverTheServerAnnounced)
{
    // Large enough for a mapping of its own whose pages a helper makes while
    // the bytes arrive (when the length is announced), or that grows as they
    // come (when it is not).
    std::string body(40 * 1024 * 1024 + 12345, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 131) ^ (i >> 13));
    const struct
    {
        const char* name;
        std::string reply;
        int completion;
        bool whole;
    } cases[] = {
        {"announced", Head(body.size()) + body, 0, true},
        {"not announced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, 0, true},
        // A length far beyond what is sent, then the connection drops.
        {"announced but cut short", Head(size_t{1} << 30) + body.substr(0, 5 * 1024 * 1024), 8, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_TRUE(server.Start([&c](ScriptedConnection& connection) { connection.Send(c.reply); }));
        Recorder recorder;
        recorder.m_block = true;
        EXPECT_EQ(DownloadURL(server.URL("/big").c_str(), &recorder), c.completion == 0);
        EXPECT_TRUE(recorder.Wait());
        EXPECT_NE(recorder.Trace().find(" Completed(" + std::to_string(c.completion) + ")"),
                  std::string::npos)
            << recorder.Trace().substr(0, 300);
        if (c.whole)
        {
            EXPECT_EQ(recorder.m_body.size(), body.size());
            EXPECT_TRUE(recorder.m_body == body);
        }
        else
        {
            EXPECT_TRUE(recorder.m_body.empty()) << "a cut body is not delivered";
        }
    }
}
} // namespace
