// HTTP download against nginx on 127.0.0.1, in both forms: the request as
// the server saw it (method, body, headers from nginx's access log), the
// exact order of the calls into the callback, the status of every ending,
// redirects, the header-injection guard, TLS verification, and opening a URL
// in the user's application.

#include "Quorvane/URL.h"

#include "Support/HttpServers.h"
#include "URLTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace URLTest;
using Quorvane::URL::DownloadURL;
using QuorvaneTest::Nginx;

// Runs DownloadURL in both modes and checks transfers from both ends: a Recorder traces the calls
// into the callback in order, and nginx's access log tells what the server received. NginxFixture
// starts one shared server for the program, and URLNginxTest marks its log before each test so
// that NewLogLines can drop the lines of earlier ones. The result differs by mode: a blocking call
// returns true only for success, an asynchronous one as soon as the transfer is under way, with
// the ending reported to the callback. The last tests run LaunchURL against a script put first in
// PATH.
const std::string k_small = "Small file served by nginx.\n"; // 28 bytes
// The time NginxFixture sets on small.txt, written as nginx sends it in Last-Modified. It has to
// change together with the seconds passed to utimes.
const char k_smallModified[] = "Mon, 01 Jan 2001 00:00:00 GMT";
constexpr long long k_hugeSize = 5LL << 30; // above every 32-bit length

// Makes the same 300000 letters on each call, so tests can compare with a fresh copy. The i / 1000
// term shifts the 26-letter cycle at each thousand: byte 1000 is 'a' + 7001 % 26 = 'h', where the
// plain cycle would give 'g'. A lost or repeated stretch is thus less likely to line up by chance.
std::string DataBlob()
{
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return data;
}

// Locations of the test server beside its files.
const char k_locations[] = R"(
    absolute_redirect off;
    location = /forbidden.txt { deny all; }
    location = /bad { return 400; }
    location = /broken { return 500; }
    location = /redirect { return 302 /files/small.txt; }
    location = /redirect-absolute { return 301 http://127.0.0.1:$server_port/files/small.txt; }
    location = /redirect-chain { return 307 /redirect; }
    location = /redirect-see-other { return 303 /files/small.txt; }
    location = /redirect-ftp { return 302 ftp://127.0.0.1:$server_port/files/small.txt; }
    location = /redirect-file { return 302 file:///etc/hostname; }
    location = /redirect-loop { return 302 /redirect-loop; }
    location = /redirect-post-302 { return 302 /files/small.txt; }
    location = /redirect-post-307 { return 307 /post; }
    location = /redirect-other-origin { return 302 http://localhost:$server_port/files/small.txt; }
    location = /post { proxy_pass http://127.0.0.1:$server_port/posted; }
    location = /posted { return 200 "posted\n"; }
)";

// Starts nginx with the test files (once per test program).
class NginxFixture
{
public:
    // Returns the shared server, or null when it did not start. s_tried is set before the attempt,
    // so a failed start is reported here once and not repeated, and later tests fail on the null
    // in SetUp. The static pointer keeps ownership.
    static Nginx* Get()
    {
        static std::unique_ptr<Nginx> s_nginx;
        static bool s_tried = false;
        if (!s_tried)
        {
            s_tried = true;
            s_nginx = std::make_unique<Nginx>();
            const std::string root = s_nginx->Root();
            fs::create_directories(root + "/files");
            QuorvaneTest::WriteFile(root + "/files/small.txt", k_small);
            QuorvaneTest::WriteFile(root + "/files/data.bin", DataBlob());
            QuorvaneTest::WriteFile(root + "/files/with space.txt", "spaced\n");
            QuorvaneTest::WriteFile(root + "/forbidden.txt", "secret\n");
            // A sparse file: its length costs no disk.
            QuorvaneTest::WriteFile(root + "/files/huge.bin", "");
            fs::resize_file(root + "/files/huge.bin", static_cast<uintmax_t>(k_hugeSize));
            // Left alone, the file would carry the time it was written, and the tests could
            // compare neither Last-Modified with a constant nor pick dates known to lie before and
            // after it.
            timeval times[2] = {{978307200, 0}, {978307200, 0}}; // 2001-01-01 00:00:00 UTC
            utimes((root + "/files/small.txt").c_str(), times);
            if (!s_nginx->Start(k_locations))
                ADD_FAILURE() << "nginx: " << s_nginx->Failure();
        }
        return s_nginx->Port() > 0 && s_nginx->Failure().empty() ? s_nginx.get() : nullptr;
    }
};

// The mode of one run: blocking, or asynchronous on the main loop.
struct Mode
{
    bool m_block;
    const char* m_name;
};
const Mode k_modes[] = {{true, "blocking"}, {false, "asynchronous"}};

// Fixture for tests against the shared server. The log grows from test to test, so line numbers
// are taken relative to m_logLines, and a test states how many lines its own requests make,
// redirects and proxied requests included.
class URLNginxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_nginx = NginxFixture::Get();
        // After a fatal failure in SetUp googletest skips the test body, so the tests can use
        // m_nginx without checking it.
        ASSERT_NE(m_nginx, nullptr);
        // An earlier test's last line may still be on its way: nginx logs a
        // request after its reply has gone.
        m_logLines = m_nginx->MarkLog();
        ASSERT_NE(m_logLines, 0u) << "the server logged no mark";
    }

    // Runs the transfer to its end; the result of DownloadURL.
    bool Fetch(const std::string& path, Recorder& recorder)
    {
        const bool result = DownloadURL(m_nginx->URL(path).c_str(), &recorder);
        // A blocking transfer is over when DownloadURL returns. An asynchronous one has only
        // started, so its end is waited for, but not after a false result: a refused transfer
        // makes no Completed call that could end the wait.
        if (result && !recorder.m_block)
        {
            EXPECT_TRUE(recorder.Wait()) << path;
        }
        return result;
    }

    // The access-log lines this test made: waits for count of them.
    std::vector<std::string> NewLogLines(size_t count)
    {
        // LogLines counts from the start of the log, so the lines before this test are added to
        // the count and then cut off. The min keeps the erase within the vector when fewer lines
        // came than hoped for, which is why callers assert the size before they index.
        std::vector<std::string> lines = m_nginx->LogLines(m_logLines + count);
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(m_logLines, lines.size())));
        return lines;
    }

    // The request line field of a JSON log line ("method":"GET" and so on).
    static std::string Field(const std::string& line, const std::string& name)
    {
        const std::string key = "\"" + name + "\":\"";
        const size_t at = line.find(key);
        // A missing field gives a text of its own, so that it cannot pass for a field logged with
        // an empty value, which is what the tests expect for a header that was not sent.
        if (at == std::string::npos)
            return "<none>";
        const size_t begin = at + key.size();
        size_t end = begin;
        // Steps over a backslash together with the character after it, so an escaped quote does
        // not end the value. The escapes stay in the result, and the tests therefore compare a
        // body with a literal \\r\\n.
        while (end < line.size() && line[end] != '"')
            end += line[end] == '\\' ? 2 : 1;
        return line.substr(begin, end - begin);
    }

    static std::string Expected(bool block, const std::string& response, size_t bodyLength)
    {
        // A blocking transfer hands over the body in one call, traced with its length. An
        // asynchronous one asks Stop after the data and its trace carries no length, so bodyLength
        // plays no part there.
        if (block)
            return RequestCalls() + " " + response + " ReceivedData(" + std::to_string(bodyLength) +
                   ") Completed(0)";
        return RequestCalls() + " " + response + " ReceivedData Stop Completed(0)";
    }

    Nginx* m_nginx = nullptr;
    // The log's length at the start of the test, its mark included, and so the index of the first
    // line the test itself causes.
    size_t m_logLines = 0;
};

TEST_F(URLNginxTest, GetDeliversTheBodyWithTheCallsInOrder)
{
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        Recorder small;
        small.m_block = mode.m_block;
        EXPECT_TRUE(Fetch("/files/small.txt", small));
        EXPECT_EQ(small.Trace(),
                  Expected(mode.m_block,
                           "GetHTTPStatusCode(200) ConnectedOK GetContentLength(28) GetLastModified",
                           k_small.size()));
        EXPECT_EQ(small.m_body, k_small);
        EXPECT_EQ(small.m_lastModified, k_smallModified);
        EXPECT_EQ(small.m_completions.load(), 1);
        EXPECT_TRUE(small.m_offMainThread.empty());

        Recorder data;
        data.m_block = mode.m_block;
        EXPECT_TRUE(Fetch("/files/data.bin", data));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 300000 bytes.
        EXPECT_TRUE(data.m_body == DataBlob());
        // Four blocks of 64 KiB hold 262144 bytes, so 300000 bytes need at least five. There may
        // be more, since a block can be smaller, hence the lower bound in place of an exact count.
        if (mode.m_block)
            EXPECT_EQ(data.m_blocks, 1) << "the whole body in one call";
        else
            EXPECT_GE(data.m_blocks, 5) << "blocks of at most 64 KiB";
    }
    const std::vector<std::string> lines = NewLogLines(4);
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& line : lines)
    {
        EXPECT_EQ(Field(line, "method"), "GET");
        EXPECT_EQ(Field(line, "range"), "");
        EXPECT_EQ(Field(line, "cookie"), "");
        EXPECT_EQ(Field(line, "ims"), "");
    }
}

TEST_F(URLNginxTest, NoDataWantedMakesAHeadRequest)
{
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        Recorder recorder;
        recorder.m_block = mode.m_block;
        // Without data wanted the request is a HEAD. Its reply has the same headers as a GET, so
        // the trace still shows a length of 28 although no body follows.
        recorder.m_wantData = false;
        EXPECT_TRUE(Fetch("/files/small.txt", recorder));
        const std::string response =
            "GetHTTPStatusCode(200) ConnectedOK GetContentLength(28) GetLastModified";
        // The blocking form hands over the (empty) body all the same.
        EXPECT_EQ(recorder.Trace(), RequestCalls() + " " + response +
                                        (mode.m_block ? " ReceivedData(0) Completed(0)" : " Completed(0)"));
        EXPECT_EQ(recorder.m_body, "");
    }
    for (const std::string& line : NewLogLines(2))
        EXPECT_EQ(Field(line, "method"), "HEAD");
}

TEST_F(URLNginxTest, ContentLengthBeyond32Bits)
{
    Recorder recorder;
    recorder.m_block = false;
    // A HEAD request gets the length without moving 5 GiB. Cut to 32 bits, 5368709120 would come
    // out as 1073741824, so a narrow type anywhere on the way would show in the trace.
    recorder.m_wantData = false;
    EXPECT_TRUE(Fetch("/files/huge.bin", recorder));
    EXPECT_NE(recorder.Trace().find("GetContentLength(" + std::to_string(k_hugeSize) + ")"),
              std::string::npos)
        << recorder.Trace();
    EXPECT_EQ(recorder.m_status, DownloadCallback::Success);
}

TEST_F(URLNginxTest, PostSendsTheBodyWithItsContentType)
{
    struct Case
    {
        const char* m_type;
        bool m_wantData;
        const char* m_expectedType;
    };
    const Case cases[] = {
        {nullptr, true, "text/html"},
        {"application/x-www-form-urlencoded", true, "application/x-www-form-urlencoded"},
        // A body makes a POST whatever WantData would say (it is not asked).
        {"text/plain", false, "text/plain"},
    };
    for (const Case& c : cases)
    {
        Recorder recorder;
        recorder.m_post = "name=value&other=1";
        // A null type leaves the choice to the client, which then sends text/html, as the first
        // case expects.
        recorder.m_postType = c.m_type;
        recorder.m_wantData = c.m_wantData;
        EXPECT_TRUE(Fetch("/post", recorder));
        EXPECT_EQ(recorder.Trace(),
                  RequestCalls(true) +
                      " GetHTTPStatusCode(200) ConnectedOK GetContentLength(7) ReceivedData(7) "
                      "Completed(0)");
        EXPECT_EQ(recorder.m_body, "posted\n");
    }
    // Each POST logs twice, for /post and for the proxy's inner request.
    const std::vector<std::string> lines = NewLogLines(6);
    ASSERT_EQ(lines.size(), 6u);
    std::vector<std::string> outer;
    // The inner request to /posted is logged beside the outer one, so lines are picked by uri and
    // not by position. The transfers run one after another, which lets outer[i] be compared with
    // cases[i].
    for (const std::string& line : lines)
    {
        if (Field(line, "uri") == "/post")
            outer.push_back(line);
    }
    ASSERT_EQ(outer.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(Field(outer[i], "method"), "POST");
        EXPECT_EQ(Field(outer[i], "type"), cases[i].m_expectedType);
        EXPECT_EQ(Field(outer[i], "body"), "name=value&other=1\\r\\n") << "the body ends with CR LF";
    }
}

TEST_F(URLNginxTest, ByteRangesAreSentAsGiven)
{
    struct Case
    {
        Quorvane::int64 m_first;
        Quorvane::int64 m_last;
        const char* m_header; // as nginx logged it
    };
    // Only the pair -1, -1 means no range. With one bound at -1 the header is still sent and the
    // number is written out as it is, so 5 and -1 give bytes=5--1.
    const Case cases[] = {
        {2, 5, "bytes=2-5"},
        {-1, -1, ""},
        {5, -1, "bytes=5--1"},
        {-1, 3, "bytes=-1-3"},
    };
    for (const Case& c : cases)
    {
        Recorder recorder;
        recorder.m_range = {c.m_first, c.m_last};
        Fetch("/files/small.txt", recorder);
        // The other cases are judged by the logged header alone, as the reply to such a range is
        // up to the server. Both bounds are inclusive: 2 to 5 are four bytes, the text "all " from
        // "Small".
        if (c.m_first == 2)
        {
            EXPECT_EQ(
                recorder.Trace(),
                Expected(true, "GetHTTPStatusCode(206) ConnectedOK GetContentLength(4) GetLastModified", 4));
            EXPECT_EQ(recorder.m_body, k_small.substr(2, 4));
        }
    }
    const std::vector<std::string> lines = NewLogLines(4);
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(Field(lines[i], "range"), cases[i].m_header);
    EXPECT_EQ(Field(lines[0], "status"), "206");
}

TEST_F(URLNginxTest, IfModifiedSinceGivesNotModifiedWithoutBody)
{
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        Recorder later;
        later.m_block = mode.m_block;
        // The file dates from 2001. A later date gets a 304, which ends with Completed(4) and
        // makes a blocking call return false, although nothing went wrong. The date of 1990 below
        // is older than the file and brings the body.
        later.m_ifModifiedSince = "Sat, 01 Jan 2005 00:00:00 GMT";
        EXPECT_EQ(Fetch("/files/small.txt", later), !mode.m_block);
        EXPECT_EQ(later.Trace(), RequestCalls() + " GetHTTPStatusCode(304) Completed(4)");
        EXPECT_EQ(later.m_body, "");

        Recorder earlier;
        earlier.m_block = mode.m_block;
        earlier.m_ifModifiedSince = "Mon, 01 Jan 1990 00:00:00 GMT";
        EXPECT_TRUE(Fetch("/files/small.txt", earlier));
        EXPECT_EQ(earlier.m_body, k_small);
    }
    const std::vector<std::string> lines = NewLogLines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(Field(lines[0], "ims"), "Sat, 01 Jan 2005 00:00:00 GMT");
    EXPECT_EQ(Field(lines[0], "status"), "304");
}

TEST_F(URLNginxTest, StatusesOutside2xxEndBeforeAnyBody)
{
    struct Case
    {
        const char* m_path;
        int m_code;
        DownloadCallback::Status m_status;
    };
    // The first three codes have a status of their own, while 500 ends as the general Failed.
    // /forbidden.txt does exist on the server, so its 403 comes from the deny rule and not from a
    // missing file.
    const Case cases[] = {
        {"/files/missing.txt", 404, DownloadCallback::NotFound},
        {"/forbidden.txt", 403, DownloadCallback::Forbidden},
        {"/bad", 400, DownloadCallback::BadRequest},
        {"/broken", 500, DownloadCallback::Failed},
    };
    for (const Mode& mode : k_modes)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(mode.m_name) + " " + c.m_path);
            Recorder recorder;
            recorder.m_block = mode.m_block;
            EXPECT_EQ(Fetch(c.m_path, recorder), !mode.m_block) << "blocking: true only for success";
            // After the status code come neither ConnectedOK nor any header call: the transfer
            // ends there, and the server's error page never reaches the callback.
            EXPECT_EQ(recorder.Trace(), RequestCalls() + " GetHTTPStatusCode(" + std::to_string(c.m_code) +
                                            ") Completed(" + std::to_string(static_cast<int>(c.m_status)) +
                                            ")");
            EXPECT_EQ(recorder.m_completions.load(), 1);
        }
    }
}

TEST_F(URLNginxTest, RedirectsToHttpAreFollowedOthersEndTheTransfer)
{
    const char* followed[] = {"/redirect", "/redirect-absolute", "/redirect-chain", "/redirect-see-other"};
    for (const Mode& mode : k_modes)
    {
        for (const char* path : followed)
        {
            SCOPED_TRACE(std::string(mode.m_name) + " " + path);
            Recorder recorder;
            recorder.m_block = mode.m_block;
            EXPECT_TRUE(Fetch(path, recorder));
            // The callback sees only the final response.
            EXPECT_EQ(recorder.Trace(), Expected(mode.m_block,
                                                 "GetHTTPStatusCode(200) ConnectedOK GetContentLength(28) "
                                                 "GetLastModified",
                                                 k_small.size()));
            EXPECT_EQ(recorder.m_body, k_small);
        }
        // Not followed: another scheme, and a loop beyond the limit. The
        // redirect itself is the final response.
        for (const char* path : {"/redirect-ftp", "/redirect-file", "/redirect-loop"})
        {
            SCOPED_TRACE(std::string(mode.m_name) + " " + path);
            Recorder recorder;
            recorder.m_block = mode.m_block;
            // The result is left unchecked because it depends on the mode, false when blocking and
            // true when asynchronous. The trace is the same in both.
            Fetch(path, recorder);
            EXPECT_EQ(recorder.Trace(), RequestCalls() + " GetHTTPStatusCode(302) Completed(1)");
        }
    }
    // The chain went 307 -> 302 -> file; the loop stopped after 16 redirects.
    const std::vector<std::string> lines = m_nginx->LogLines(m_logLines + 2 * (2 + 2 + 3 + 2 + 1 + 1 + 17));
    // The lines waited for above, for each mode: 2 for /redirect, 2 for /redirect-absolute, 3 for
    // /redirect-chain, 2 for /redirect-see-other, 1 each for the ftp and file targets, which cause
    // no second request, and 17 for the loop, its first request and 16 redirects. That makes 28,
    // or 56 for both modes.
    size_t loops = 0;
    for (size_t i = m_logLines; i < lines.size(); ++i)
        loops += Field(lines[i], "uri") == "/redirect-loop" ? 1 : 0;
    EXPECT_EQ(loops, 2u * 17u);
}

// A callback that keeps its transfers on their first origin.
class OriginKeeper : public Recorder
{
public:
    bool KeepToOrigin() override { return true; }
};

TEST_F(URLNginxTest, KeepToOriginFollowsOnlyRedirectsWithinTheOrigin)
{
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        OriginKeeper within;
        within.m_block = mode.m_block;
        EXPECT_TRUE(Fetch("/redirect-absolute", within));
        EXPECT_EQ(within.m_body, k_small);

        // 127.0.0.1 to localhost: the same server, another host.
        OriginKeeper elsewhere;
        // The target has the same scheme and port, so the host name alone makes it another origin.
        // The redirect is then the final response, and its 302 ends in Completed(1) without a
        // body.
        elsewhere.m_block = mode.m_block;
        Fetch("/redirect-other-origin", elsewhere);
        EXPECT_EQ(elsewhere.Trace(), RequestCalls() + " GetHTTPStatusCode(302) Completed(1)");
        EXPECT_EQ(elsewhere.m_body, "");
    }
}

TEST_F(URLNginxTest, PostRedirectsKeepOrDropTheBodyByCode)
{
    Recorder seeOther;
    seeOther.m_post = "form=1";
    EXPECT_TRUE(Fetch("/redirect-post-302", seeOther));
    EXPECT_EQ(seeOther.m_body, k_small) << "302 turns the POST into a GET";

    Recorder temporary;
    // /redirect-post-307 points at /post, which passes the request on to /posted. The reply
    // "posted" shows that the transfer got there, and the log below shows that method and body
    // came along.
    temporary.m_post = "form=2";
    EXPECT_TRUE(Fetch("/redirect-post-307", temporary));
    EXPECT_EQ(temporary.m_body, "posted\n");

    // Five lines: the 302 and the GET of small.txt after it, then the 307, /post and the inner
    // request to /posted.
    const std::vector<std::string> lines = NewLogLines(5);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(Field(lines[0], "method"), "POST");
    EXPECT_EQ(Field(lines[1], "uri"), "/files/small.txt");
    EXPECT_EQ(Field(lines[1], "method"), "GET");
    EXPECT_EQ(Field(lines[1], "body"), "");
    EXPECT_EQ(Field(lines[2], "uri"), "/redirect-post-307");
    // Then /post and the proxy's inner request, in either order.
    const std::string& post = Field(lines[3], "uri") == "/post" ? lines[3] : lines[4];
    // The choice above falls back to lines[4] when lines[3] is not /post, so this check is what
    // proves that the line is the right one.
    EXPECT_EQ(Field(post, "uri"), "/post");
    EXPECT_EQ(Field(post, "method"), "POST") << "307 keeps the method";
    EXPECT_EQ(Field(post, "body"), "form=2\\r\\n");
}

TEST_F(URLNginxTest, CookieIsSentOnlyWithNameAndValue)
{
    // A pair with a null on either side stands for no cookie. The request then goes out without
    // the header instead of failing.
    const std::pair<const char*, const char*> cookies[] = {
        {"session", "abc123"},
        {"session", nullptr},
        {nullptr, "abc123"},
    };
    for (const auto& cookie : cookies)
    {
        Recorder recorder;
        recorder.m_cookie = cookie;
        EXPECT_TRUE(Fetch("/files/small.txt", recorder));
    }
    const std::vector<std::string> lines = NewLogLines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Field(lines[0], "cookie"), "session=abc123");
    EXPECT_EQ(Field(lines[1], "cookie"), "");
    EXPECT_EQ(Field(lines[2], "cookie"), "");
}

TEST_F(URLNginxTest, HeaderTextsWithLineBreaksAreRefused)
{
    struct Case
    {
        const char* m_what;
        std::pair<const char*, const char*> m_cookie;
        const char* m_ifModifiedSince;
        const char* m_postType;
    };
    // CR LF, LF alone and CR alone each count as a line break. Passed on, such a text would end
    // its header early and the rest would be read as a header of its own.
    const Case cases[] = {
        {"cookie value", {"session", "abc\r\nX-Injected: 1"}, nullptr, nullptr},
        {"cookie name", {"a\nX-Injected: 1\n", "v"}, nullptr, nullptr},
        {"cookie value, CR alone", {"session", "abc\rX-Injected: 1"}, nullptr, nullptr},
        {"If-Modified-Since", {nullptr, nullptr}, "Sat, 01 Jan 2005 00:00:00 GMT\r\nX-Injected: 1", nullptr},
        {"content type", {nullptr, nullptr}, nullptr, "text/plain\r\nX-Injected: 1"},
    };
    for (const Mode& mode : k_modes)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(mode.m_name) + " " + c.m_what);
            Recorder recorder;
            recorder.m_block = mode.m_block;
            recorder.m_cookie = c.m_cookie;
            recorder.m_ifModifiedSince = c.m_ifModifiedSince;
            recorder.m_postType = c.m_postType;
            // The content type is asked for only when there is a body to post, so without one the
            // bad text would never be looked at.
            if (c.m_postType != nullptr)
                recorder.m_post = "x";
            EXPECT_FALSE(Fetch("/files/small.txt", recorder));
            // The callback is asked for its request values, the bad text is found, and nothing
            // follows. The result is false in both modes, so a caller must not wait for a
            // Completed call after a false result.
            EXPECT_EQ(recorder.Trace(), RequestCalls(c.m_postType != nullptr)) << "no Completed";
        }
    }
    // Gives the main loop one turn without waiting, so that a call queued in spite of the refusal
    // would come out in this test and not in a later one.
    Quorvane::RunLoop::MainLoop().RunOnce(0);
}

TEST_F(URLNginxTest, RefusedBlockAndStopEndTheTransfer)
{
    const std::string response =
        "GetHTTPStatusCode(200) ConnectedOK GetContentLength(300000) GetLastModified";
    {
        Recorder refuse;
        // Blocks are counted from 0, so this refuses the first. In blocking mode that is the whole
        // body of 300000 bytes, and the refusal makes the call return false with status 5.
        refuse.m_refuseBlock = 0;
        EXPECT_FALSE(Fetch("/files/data.bin", refuse));
        EXPECT_EQ(refuse.Trace(), RequestCalls() + " " + response + " ReceivedData(300000) Completed(5)");
    }
    {
        Recorder refuse;
        refuse.m_block = false;
        refuse.m_refuseBlock = 0;
        // True although the transfer ends in status 5: the refusal comes after DownloadURL has
        // returned. Stop is asked even after a refused block.
        EXPECT_TRUE(Fetch("/files/data.bin", refuse));
        EXPECT_EQ(refuse.Trace(), RequestCalls() + " " + response + " ReceivedData Stop Completed(5)");
        EXPECT_EQ(refuse.m_body, "") << "the refused block counts as not delivered";
    }
    {
        Recorder stop;
        stop.m_block = false;
        stop.m_stopAfterBlock = 0;
        stop.m_refuseBlock = 0; // Stop wins over the refusal
        EXPECT_TRUE(Fetch("/files/data.bin", stop));
        EXPECT_EQ(stop.Trace(), RequestCalls() + " " + response + " ReceivedData Stop Completed(9)");
        EXPECT_EQ(stop.m_blocks, 1);
    }
    {
        Recorder stop;
        stop.m_block = false;
        // Stops after block 1, the second. Since the size of a block is not fixed, the test checks
        // that two blocks came and that the bytes received are the beginning of the file.
        stop.m_stopAfterBlock = 1;
        EXPECT_TRUE(Fetch("/files/data.bin", stop));
        EXPECT_EQ(stop.m_status, DownloadCallback::Stopped);
        EXPECT_EQ(stop.m_blocks, 2);
        EXPECT_EQ(stop.m_body, DataBlob().substr(0, stop.m_body.size()));
    }
    {
        // Blocking transfers never ask Stop.
        Recorder blocking;
        blocking.m_stopAfterBlock = 0;
        EXPECT_TRUE(Fetch("/files/data.bin", blocking));
        EXPECT_EQ(blocking.Trace(), RequestCalls() + " " + response + " ReceivedData(300000) Completed(0)");
    }
}

TEST_F(URLNginxTest, NoServerOnThePort)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(QuorvaneTest::UnusedPort()) + "/x";
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        Recorder recorder;
        recorder.m_block = mode.m_block;
        // Fetch is not used because it builds its URL from nginx's port. No response arrives, so
        // the trace has no status call, and the same failure is status 8 when blocking and 1 when
        // asynchronous.
        EXPECT_EQ(DownloadURL(url.c_str(), &recorder), !mode.m_block);
        if (!mode.m_block)
        {
            EXPECT_TRUE(recorder.Wait());
        }
        EXPECT_EQ(recorder.Trace(), RequestCalls() + (mode.m_block ? " Completed(8)" : " Completed(1)"));
    }
}

TEST_F(URLNginxTest, OtherSchemesGiveAResponseThatIsNotHTTP)
{
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        Recorder recorder;
        recorder.m_block = mode.m_block;
        // A file URL takes the path of a reply without an HTTP status: the code is -1 and the
        // transfer fails, before any byte can be handed over.
        EXPECT_EQ(DownloadURL("file:///etc/hostname", &recorder), !mode.m_block);
        if (!mode.m_block)
        {
            EXPECT_TRUE(recorder.Wait());
        }
        EXPECT_EQ(recorder.Trace(), RequestCalls() + " GetHTTPStatusCode(-1) Completed(1)");
        EXPECT_EQ(recorder.m_body, "") << "the file is not read";
    }
}

TEST_F(URLNginxTest, UnusableURLsAreRefusedWithoutAnyCall)
{
    for (const char* url : {"", "http://", "no scheme here", "http://[::1/x"})
    {
        Recorder recorder;
        EXPECT_FALSE(DownloadURL(url, &recorder)) << url;
        // The trace is empty, without even the calls that gather the request: the URL is examined
        // before the callback is asked for anything.
        EXPECT_EQ(recorder.Trace(), "") << url;
    }
    Recorder recorder;
    EXPECT_FALSE(DownloadURL(nullptr, &recorder));
    EXPECT_FALSE(DownloadURL(m_nginx->URL("/files/small.txt").c_str(), nullptr));
}

TEST_F(URLNginxTest, CharactersThatMayNotStandInAURLAreEscaped)
{
    for (const Mode& mode : k_modes)
    {
        Recorder recorder;
        recorder.m_block = mode.m_block;
        EXPECT_TRUE(Fetch("/files/with space.txt", recorder));
        EXPECT_EQ(recorder.m_body, "spaced\n");

        // An escape that is there already is kept, not escaped again.
        Recorder escaped;
        escaped.m_block = mode.m_block;
        // Escaping the percent sign again would ask for with%2520space.txt, a name the server does
        // not have.
        EXPECT_TRUE(Fetch("/files/with%20space.txt", escaped));
        EXPECT_EQ(escaped.m_body, "spaced\n");
    }
}

// ---------------------------------------------------------------------------
// With other threads

class ThreadedURLNginxTest : public URLNginxTest
{
};

TEST_F(ThreadedURLNginxTest, AsynchronousTransferFromAnotherThreadCallsBackOnTheMainThread)
{
    Recorder recorder;
    recorder.m_block = false;
    bool result = false;
    const std::string url = m_nginx->URL("/files/data.bin");
    // result is a plain bool written by the other thread, which is sound because it is read only
    // after the join. The starting thread is gone by then, so the transfer cannot depend on it,
    // and the calls arrive while this thread waits below.
    std::thread caller([&] { result = DownloadURL(url.c_str(), &recorder); });
    caller.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(recorder.Wait());
    EXPECT_EQ(recorder.m_status, DownloadCallback::Success);
    EXPECT_TRUE(recorder.m_body == DataBlob());
    // The message is evaluated only when the check fails, and then the list has an entry, so
    // front() is not called on an empty one.
    EXPECT_TRUE(recorder.m_offMainThread.empty()) << recorder.m_offMainThread.front();
}

TEST_F(ThreadedURLNginxTest, BlockingTransfersOnSeveralThreadsAtOnce)
{
    constexpr int k_threads = 4;
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<std::thread> threads;
    const std::string url = m_nginx->URL("/files/data.bin");
    for (int i = 0; i < k_threads; ++i)
        recorders.push_back(std::make_unique<Recorder>());
    // The threads start only after the vector is filled, as growing it while they index it would
    // be a data race. The index is captured by value because i changes, and then goes away, while
    // they run.
    for (int i = 0; i < k_threads; ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                // Two in a row on each thread: the second reuses the thread's handle.
                for (int round = 0; round < 2; ++round)
                {
                    Recorder& recorder = *recorders[i];
                    // A Recorder collects the body and the completions across transfers. Clearing
                    // the body leaves just the second round in it, while the completions add up to
                    // 2 for each thread.
                    recorder.m_body.clear();
                    EXPECT_TRUE(DownloadURL(url.c_str(), &recorder));
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const auto& recorder : recorders)
    {
        EXPECT_TRUE(recorder->m_body == DataBlob());
        EXPECT_EQ(recorder->m_completions.load(), 2);
    }
}

TEST_F(ThreadedURLNginxTest, CookieIsNotSentOnToAnotherOrigin)
{
    // The name "localhost" is another host than 127.0.0.1, though the same
    // server answers (libcurl looks names up on threads of its own).
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        // The indices below are counted from here. The round before has waited for its four lines,
        // so none of them can arrive late and shift the count.
        const size_t before = m_nginx->LogLines(0).size();
        Recorder other;
        other.m_block = mode.m_block;
        other.m_cookie = {"session", "abc123"};
        EXPECT_TRUE(Fetch("/redirect-other-origin", other));
        EXPECT_EQ(other.m_body, k_small);

        // Within one origin the cookie goes along.
        Recorder same;
        same.m_block = mode.m_block;
        same.m_cookie = {"session", "abc123"};
        EXPECT_TRUE(Fetch("/redirect", same));

        const std::vector<std::string> lines = m_nginx->LogLines(before + 4);
        ASSERT_EQ(lines.size(), before + 4);
        EXPECT_EQ(Field(lines[before], "cookie"), "session=abc123");
        EXPECT_EQ(Field(lines[before + 1], "cookie"), "") << "sent to localhost";
        EXPECT_EQ(Field(lines[before + 2], "cookie"), "session=abc123");
        EXPECT_EQ(Field(lines[before + 3], "cookie"), "session=abc123");
    }
}

TEST(URLTlsTest, CertificatesAreVerified)
{
    Nginx nginx;
    fs::create_directories(nginx.Root());
    QuorvaneTest::WriteFile(nginx.Root() + "/index.txt", "over tls\n");
    ASSERT_TRUE(nginx.Start("", true)) << nginx.Failure();
    const std::string url = nginx.URL("/index.txt");
    // Over plain http there would be no certificate to refuse, so the test makes sure of the
    // scheme first.
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    for (const Mode& mode : k_modes)
    {
        SCOPED_TRACE(mode.m_name);
        Recorder recorder;
        recorder.m_block = mode.m_block;
        // The server is running and has the file, so the certificate is what stops the transfer.
        // It ends as a failed connection does, with status 8 or 1 and no status call.
        EXPECT_EQ(DownloadURL(url.c_str(), &recorder), !mode.m_block);
        if (!mode.m_block)
        {
            EXPECT_TRUE(recorder.Wait());
        }
        // A self-signed certificate is refused before any request is made.
        EXPECT_EQ(recorder.Trace(), RequestCalls() + (mode.m_block ? " Completed(8)" : " Completed(1)"));
        EXPECT_EQ(recorder.m_body, "");
    }
}

// ---------------------------------------------------------------------------
// Opening a URL in the user's application

class URLLaunchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Path().empty());
        m_record = m_folder.Path() + "/record";
        const std::string opener = m_folder.Path() + "/bin/xdg-open";
        fs::create_directories(m_folder.Path() + "/bin");
        // Writes the count and each argument on a line of its own.
        QuorvaneTest::WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$QVN_LAUNCH_RECORD\"\n"
                                        "exit \"${QVN_LAUNCH_EXIT:-0}\"\n");
        // Without the execute bit the script could not be run as a program.
        chmod(opener.c_str(), 0755);
        const char* path = std::getenv("PATH");
        m_savedPath = path != nullptr ? path : "";
        // The folder goes in front so that this xdg-open is found before an installed one. The
        // rest of PATH stays, and the variable reaches the script through the inherited
        // environment.
        setenv("PATH", (m_folder.Path() + "/bin:" + m_savedPath).c_str(), 1);
        setenv("QVN_LAUNCH_RECORD", m_record.c_str(), 1);
        unsetenv("QVN_LAUNCH_EXIT");
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so changes left here would reach the tests
        // that follow, above all the useless PATH that the last test sets.
        setenv("PATH", m_savedPath.c_str(), 1);
        unsetenv("QVN_LAUNCH_RECORD");
        unsetenv("QVN_LAUNCH_EXIT");
    }

    QuorvaneTest::TempFolder m_folder{"quorvane-launch"};
    std::string m_record;
    std::string m_savedPath;
};

TEST_F(URLLaunchTest, OpenerGetsTheTextUnchangedAsOneArgument)
{
    const std::string marker = m_folder.Path() + "/pwned";
    // The text holds a space, quotes, a pipe and two forms of command substitution. A shell would
    // split it or run touch, and the marker file would then exist.
    const std::string url =
        "http://example.invalid/a b?x=1&y=$(touch " + marker + ");`touch " + marker + "`|'\"";
    EXPECT_TRUE(Quorvane::URL::LaunchURL(url.c_str()));
    // The record is read straight after the call, so this relies on LaunchURL returning only once
    // the opener has finished. The leading 1 is the argument count, which shows that the space did
    // not split the text.
    EXPECT_EQ(QuorvaneTest::ReadFile(m_record), "1\n" + url + "\n");
    EXPECT_FALSE(fs::exists(marker)) << "no shell saw the text";
}

TEST_F(URLLaunchTest, FailuresOfTheOpenerAndUnusableTexts)
{
    // The script ends with this code, and a code other than 0 has to come back as false.
    setenv("QVN_LAUNCH_EXIT", "3", 1);
    EXPECT_FALSE(Quorvane::URL::LaunchURL("http://example.invalid/"));
    unsetenv("QVN_LAUNCH_EXIT");

    // The run above has written a record. It is removed so that the file's absence further down
    // proves that none of the three unusable texts started the opener.
    fs::remove(m_record);
    EXPECT_FALSE(Quorvane::URL::LaunchURL(nullptr));
    EXPECT_FALSE(Quorvane::URL::LaunchURL(""));
    EXPECT_FALSE(Quorvane::URL::LaunchURL("--version")) << "would read as an option";
    EXPECT_FALSE(fs::exists(m_record)) << "the opener was not run";

    // With a PATH that names only a folder that does not exist, no opener can be found, and the
    // call has to report this as a failure too.
    setenv("PATH", (m_folder.Path() + "/nothing-here").c_str(), 1);
    EXPECT_FALSE(Quorvane::URL::LaunchURL("http://example.invalid/"));
}
} // namespace
