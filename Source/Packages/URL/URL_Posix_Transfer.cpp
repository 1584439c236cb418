// One HTTP transfer on a libcurl easy handle: the request as the callback
// describes it, the parsing of responses (informational and redirect replies
// are passed over, redirects are followed by us so that only http and https
// targets are taken), the idle time-out, and the endings of both forms.

#include "Packages/URL/URLPriv.h"

#include "Quorvane/Time.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace System_URL
{
namespace
{
using Status = DownloadCallback::Status;

constexpr uint64 k_nanosecondsPerMillisecond = 1000000;
// Larger reads cost fewer calls on fast links; asynchronous blocks stay
// moderate so that the run loop gets back control often.
constexpr long k_blockingReadSize = 512 * 1024;
constexpr long k_asyncReadSize = 64 * 1024;
const char k_userAgent[] = "Quorvane";

// Null and the empty string both count as not HTTP, so a scheme that ParsedURL::Get could not read
// is turned down as well.
bool IsHTTPScheme(const char* scheme)
{
    return scheme != nullptr && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
}

// A parsed URL, freed with the object.
class ParsedURL
{
public:
    // curl_url returns null when memory runs out; Set and Get test for that, so the constructor
    // need not report it.
    ParsedURL() : m_handle(curl_url()) {}
    ~ParsedURL() { curl_url_cleanup(m_handle); }
    ParsedURL(const ParsedURL&) = delete;
    ParsedURL& operator=(const ParsedURL&) = delete;

    // On an object that already holds a URL, libcurl resolves a relative url against the held one.
    // ResolveRedirect relies on this by calling Set twice.
    bool Set(const char* url, unsigned int flags)
    {
        return m_handle != nullptr && curl_url_set(m_handle, CURLUPART_URL, url, flags) == CURLUE_OK;
    }

    // Copies the part out so that libcurl's own string can be freed here. A part that is absent
    // and a call that failed both give an empty string.
    std::string Get(CURLUPart part, unsigned int flags = 0) const
    {
        char* text = nullptr;
        if (m_handle == nullptr || curl_url_get(m_handle, part, &text, flags) != CURLUE_OK)
            return std::string();
        std::string result(text);
        curl_free(text);
        return result;
    }

private:
    CURLU* m_handle;
};

// 304 is left out on purpose: it has no target to follow and is reported as NotModified by Report.
bool IsRedirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string Trim(const char* begin, const char* end)
{
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
        --end;
    return std::string(begin, end);
}
} // namespace

// ---------------------------------------------------------------------------
// Request

std::string AddPercentEscapes(const char* text)
{
    static const char k_hex[] = "0123456789ABCDEF";
    std::string result;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
    {
        const unsigned char c = *p;
        // '%' is not in the set, so escapes already in the text stay as they are: "a b%20c"
        // becomes "a%20b%20c", not "a%20b%2520c".
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr)
        {
            // The high four bits give the first digit, the low four the second: byte 0xE9 has 14
            // and 9 and becomes "%E9".
            result += '%';
            result += k_hex[c >> 4];
            result += k_hex[c & 15];
        }
        else
            result += static_cast<char>(c);
    }
    return result;
}

// Null passes, since an absent value puts no text of the caller's into a header.
bool IsSafeHeaderText(const char* text)
{
    return text == nullptr || std::strpbrk(text, "\r\n") == nullptr;
}

// Returns false for a URL that cannot be parsed and also for header text with a line break. In the
// second case the request is filled in all the same, so the return value decides whether it may be
// sent, not its fields. A scheme other than http or https is no failure here: it only sets
// m_notHTTP, which is why the parser is told to accept schemes unknown to it.
bool BuildRequest(const char* url, DownloadCallback* callback, Request& request)
{
    ParsedURL parsed;
    if (!parsed.Set(AddPercentEscapes(url).c_str(), CURLU_NON_SUPPORT_SCHEME))
        return false;
    request.m_url = parsed.Get(CURLUPART_URL);
    if (request.m_url.empty())
        return false;
    request.m_notHTTP = !IsHTTPScheme(parsed.Get(CURLUPART_SCHEME).c_str());

    bool safe = true;
    request.m_timeoutMilliseconds = callback->GetTimeout();
    if (request.m_timeoutMilliseconds == 0)
        request.m_timeoutMilliseconds = 60000;

    // Post data decides the method before WantData is asked. The added line break is part of the
    // body and counts in its size: "a=1" goes out as 5 bytes.
    if (const char* body = callback->GetPostData())
    {
        request.m_method = Request::Method::Post;
        request.m_body = body;
        request.m_body += "\r\n";
        const char* type = callback->GetPostContentType();
        safe = safe && IsSafeHeaderText(type);
        request.m_contentType = type != nullptr ? type : "text/html";
    }
    else if (!callback->WantData())
        request.m_method = Request::Method::Head;

    if (const char* since = callback->WantIfModifiedSince())
    {
        safe = safe && IsSafeHeaderText(since);
        request.m_ifModifiedSince = since;
    }

    const std::pair<int64, int64> range = callback->GetByteRange();
    if (range.first != -1 || range.second != -1)
    {
        // The longest text is 6 + 20 + 1 + 20 = 47 characters and a terminator, since an int64
        // takes at most 20 with its sign; 64 bytes hold it.
        char text[64];
        std::snprintf(text, sizeof(text), "bytes=%" PRId64 "-%" PRId64, range.first, range.second);
        request.m_range = text;
    }

    const std::pair<const char*, const char*> cookie = callback->GetCookie();
    if (cookie.first != nullptr && cookie.second != nullptr)
    {
        // A line break in either would let the text start a header of its own.
        safe = safe && IsSafeHeaderText(cookie.first) && IsSafeHeaderText(cookie.second);
        request.m_cookie = std::string(cookie.first) + "=" + cookie.second;
    }

    request.m_keepToOrigin = callback->KeepToOrigin();
    request.m_blocking = callback->ShouldBlock();
    return safe;
}

// The base has to be set first, because the location may be relative: base path "/a/b" with
// location "c" gives "/a/c". An empty result means the target cannot be parsed or is not http or
// https, and the caller then does not follow it.
std::string ResolveRedirect(const std::string& base, const char* location)
{
    ParsedURL parsed;
    if (!parsed.Set(base.c_str(), 0) || !parsed.Set(AddPercentEscapes(location).c_str(), 0))
        return std::string();
    if (!IsHTTPScheme(parsed.Get(CURLUPART_SCHEME).c_str()))
        return std::string();
    return parsed.Get(CURLUPART_URL);
}

// Scheme, host and port must all agree. CURLU_DEFAULT_PORT fills in the port a URL leaves out, so
// an http URL with ":80" matches the same one without it. A URL that cannot be parsed, the empty
// string included, matches nothing.
bool SameOrigin(const std::string& a, const std::string& b)
{
    ParsedURL left;
    ParsedURL right;
    if (!left.Set(a.c_str(), 0) || !right.Set(b.c_str(), 0))
        return false;
    return strcasecmp(left.Get(CURLUPART_SCHEME).c_str(), right.Get(CURLUPART_SCHEME).c_str()) == 0 &&
           strcasecmp(left.Get(CURLUPART_HOST).c_str(), right.Get(CURLUPART_HOST).c_str()) == 0 &&
           left.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT) == right.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Takes decimal digits only, with no sign, blank or list, and writes length only on success.
// INT64_MAX has 19 digits, so longer text is refused at once.
bool ParseContentLength(const std::string& text, int64& length)
{
    if (text.empty() || text.size() > 19)
        return false;
    int64 value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        // Tests before multiplying, as signed overflow is undefined. With 922337203685477580 so
        // far, a digit 7 just fits (it gives INT64_MAX), while for 8 the limit drops to
        // 922337203685477579 and the text is refused.
        if (value > (INT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    length = value;
    return true;
}

void InitCurl()
{
    // Concurrent first callers wait here until the one initialisation is done, so none of them
    // goes on to use libcurl half set up.
    static std::once_flag s_once;
    std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---------------------------------------------------------------------------
// Transfer

const std::string* Transfer::Response::Find(const char* name) const
{
    // The first header of that name wins, whatever its case. The pointer leads into m_headers and
    // dies when m_response is replaced or another header is added.
    for (const auto& [key, value] : m_headers)
    {
        if (strcasecmp(key.c_str(), name) == 0)
            return &value;
    }
    return nullptr;
}

// The idle limit is read from m_request, as the parameter has been moved from by then; m_request
// must therefore be declared before m_idleNanoseconds. The cast comes before the multiplication
// because 60000 ms is already 60000000000 ns, too much for 32 bits.
Transfer::Transfer(DownloadCallback* callback, Request request)
    : m_callback(callback), m_request(std::move(request)),
      m_idleNanoseconds(static_cast<uint64>(m_request.m_timeoutMilliseconds) * k_nanosecondsPerMillisecond),
      m_lastActivity(Quorvane::Time::Nanoseconds())
{
}

// The easy handle is not freed here: it belongs to the code that created it, as in Engine::Finish.
Transfer::~Transfer()
{
    curl_slist_free_all(m_headerList);
}

// Sets what holds for every attempt; what changes with a redirect is left to SetUpAttempt. The
// handle keeps pointers to this object and its error buffer, so the transfer must stay at its
// address while the handle runs.
bool Transfer::Attach(CURL* easy)
{
    m_easy = easy;
    // The connection limit takes milliseconds, but the low-speed check takes whole seconds, so
    // that one is rounded up: 1500 gives (1500 + 999) / 1000 = 2.
    const long timeout = static_cast<long>(m_request.m_timeoutMilliseconds);
    // After the first option that fails, the && skips the remaining ones and the result stays
    // false.
    bool ok = true;
    auto set = [&](CURLoption option, auto value)
    { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, m_errorText);
    set(CURLOPT_USERAGENT, k_userAgent);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_BUFFERSIZE, m_request.m_blocking ? k_blockingReadSize : k_asyncReadSize);
    set(CURLOPT_HEADERFUNCTION, &Transfer::HeaderThunk);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::WriteThunk);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::ProgressThunk);
    set(CURLOPT_XFERINFODATA, this);
    // The time-out is one of idleness: for the connection, and for the
    // transfer as measured by the progress function. libcurl's own low-speed
    // check (below 1 byte/s for as long) backs it up and keeps the progress
    // function called about once a second while nothing moves.
    set(CURLOPT_CONNECTTIMEOUT_MS, timeout);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout + 999) / 1000));
    return ok && SetUpAttempt();
}

// Prepares the handle for the first request and again after each redirect, wiping what the last
// response left. m_redirects is not reset, so the limit counts the whole chain. m_redirectTo is
// cleared here, so TakeRedirect must have copied it into the request before.
bool Transfer::SetUpAttempt()
{
    m_response = Response();
    m_sawResponse = false;
    m_final = false;
    m_discardBody = false;
    m_redirectTo.clear();
    m_endedAtHeaders = false;
    m_lastActivity = Quorvane::Time::Nanoseconds();
    m_lastDownloaded = 0;
    m_lastUploaded = 0;

    // libcurl keeps only a pointer to the list. The old one may go now because no attempt is
    // running, and the CURLOPT_HTTPHEADER call below replaces the pointer before the next one,
    // with null if no header is needed.
    curl_slist_free_all(m_headerList);
    m_headerList = nullptr;
    bool ok = true;
    auto header = [&](const std::string& line)
    {
        // On failure curl_slist_append returns null and leaves the old list intact. Storing that
        // null would leak the list, so m_headerList changes only on success.
        curl_slist* list = curl_slist_append(m_headerList, line.c_str());
        ok = ok && list != nullptr;
        if (list != nullptr)
            m_headerList = list;
    };
    auto set = [&](CURLoption option, auto value)
    { ok = ok && curl_easy_setopt(m_easy, option, value) == CURLE_OK; };

    set(CURLOPT_URL, m_request.m_url.c_str());
    switch (m_request.m_method)
    {
    // The handle is reused after redirects, so the method is set even for a plain GET: this undoes
    // the POST of an earlier attempt.
    case Request::Method::Get:
        set(CURLOPT_HTTPGET, 1L);
        break;
    case Request::Method::Head:
        set(CURLOPT_NOBODY, 1L);
        break;
    // libcurl does not copy the POSTFIELDS data: m_body must stay unchanged until the attempt is
    // over. TakeRedirect clears it only between attempts.
    case Request::Method::Post:
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request.m_body.size()));
        set(CURLOPT_POSTFIELDS, m_request.m_body.c_str());
        header("Content-type: " + m_request.m_contentType);
        // The body goes at once, without waiting for "100 Continue".
        header("Expect:");
        break;
    }
    if (!m_request.m_ifModifiedSince.empty())
        header("If-Modified-Since: " + m_request.m_ifModifiedSince);
    if (!m_request.m_range.empty())
        header("Range: " + m_request.m_range);
    if (!m_request.m_cookie.empty())
        header("Cookie: " + m_request.m_cookie);
    set(CURLOPT_HTTPHEADER, m_headerList);
    return ok;
}

// Called when an attempt has ended. True means the handle is set up for the next target and must
// be run again, as CollectDone does by adding it back. False means the transfer is over, and the
// outcome methods then give its status.
bool Transfer::TakeRedirect(CURLcode result)
{
    if (result != CURLE_OK || m_redirectTo.empty())
        return false;
    const int code = m_response.m_code;
    ++m_redirects;
    // Browsers turn a POST into a GET at these; 307 and 308 keep the method.
    if (code == 303 || ((code == 301 || code == 302) && m_request.m_method == Request::Method::Post))
    {
        // Only a POST changes; a HEAD that meets a 303 stays a HEAD.
        if (m_request.m_method == Request::Method::Post)
            m_request.m_method = Request::Method::Get;
        m_request.m_body.clear();
    }
    // Must come before m_url is overwritten, since it compares the old URL with the new. The
    // cookie is gone for the rest of the chain, even if a later redirect leads back.
    if (!SameOrigin(m_request.m_url, m_redirectTo))
        m_request.m_cookie.clear();
    m_request.m_url = m_redirectTo;
    if (!SetUpAttempt())
    {
        // Without this status the outcome would be judged by the redirect response, whose own
        // result was CURLE_OK.
        m_status = Status::Failed;
        return false;
    }
    return true;
}

// libcurl expects the full length back and takes another count as an error that ends the transfer;
// 0 is how OnHeaderLine's false gets through to it.
size_t Transfer::HeaderThunk(char* data, size_t size, size_t count, void* self)
{
    const size_t length = size * count;
    return static_cast<Transfer*>(self)->OnHeaderLine(data, length) ? length : 0;
}

size_t Transfer::WriteThunk(char* data, size_t size, size_t count, void* self)
{
    const size_t length = size * count;
    return static_cast<Transfer*>(self)->OnBody(data, length) ? length : 0;
}

int Transfer::ProgressThunk(void* self, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow)
{
    return static_cast<Transfer*>(self)->OnProgress(dlNow, ulNow);
}

bool Transfer::OnHeaderLine(const char* data, size_t length)
{
    m_lastActivity = Quorvane::Time::Nanoseconds();
    if (m_final)
        return true; // trailers of a chunked body
    const char* end = data + length;
    // A status line starts a new response, so headers of an earlier one on the same attempt are
    // dropped. "HTTP/1.1 404 Not Found" gives 404; a line without a space gives 0, which Report
    // turns into Failed.
    if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
    {
        m_response = Response();
        m_sawResponse = true;
        const char* space = static_cast<const char*>(std::memchr(data, ' ', length));
        m_response.m_code = space != nullptr ? std::atoi(space + 1) : 0;
        return true;
    }
    if (Trim(data, end).empty())
        return OnHeadersEnd();
    if (!m_sawResponse)
        return true;
    if ((data[0] == ' ' || data[0] == '\t') && !m_response.m_headers.empty())
    {
        // A folded line continues the value of the header before it.
        m_response.m_headers.back().second += " " + Trim(data, end);
        return true;
    }
    // Split at the first colon only, as values such as URLs and times contain colons themselves. A
    // line without one is ignored.
    const char* colon = static_cast<const char*>(std::memchr(data, ':', length));
    if (colon == nullptr)
        return true;
    m_response.m_headers.emplace_back(Trim(data, colon), Trim(colon + 1, end));
    return true;
}

// Runs at the blank line after each header block and sorts the response: informational, a redirect
// to follow, or final. False makes libcurl end the transfer.
bool Transfer::OnHeadersEnd()
{
    if (!m_sawResponse)
        return true;
    const int code = m_response.m_code;
    if (code >= 100 && code < 200)
    {
        // "100 Continue" and the like: the real response follows.
        m_sawResponse = false;
        m_response = Response();
        return true;
    }
    // When the limit is reached, the redirect response itself becomes the final one and ends as
    // Failed.
    if (IsRedirect(code) && m_redirects < k_maxRedirects)
    {
        const std::string* location = m_response.Find("Location");
        if (location != nullptr)
        {
            m_redirectTo = ResolveRedirect(m_request.m_url, location->c_str());
            // A target refused here or by ResolveRedirect leaves m_redirectTo empty, and the
            // response falls through to be treated as final.
            if (m_request.m_keepToOrigin && !SameOrigin(m_request.m_url, m_redirectTo))
                m_redirectTo.clear();
            if (!m_redirectTo.empty())
            {
                // The redirect's body is read and dropped rather than cut off: ending the transfer
                // here would give an error result, and TakeRedirect follows only after CURLE_OK.
                m_discardBody = true;
                return true;
            }
        }
    }

    m_final = true;
    if (m_request.m_blocking)
    {
        if (code < 200 || code > 299)
        {
            // No body is needed: the response is reported when the attempt
            // is over.
            m_endedAtHeaders = true;
            return false;
        }
        // The announced length only helps to get memory early; Append grows the buffer whenever
        // more is needed, so a failed Reserve does not end the transfer. A HEAD response may state
        // a length although no body follows.
        int64 length = 0;
        const std::string* value = m_response.Find("Content-Length");
        if (m_request.m_method != Request::Method::Head && value != nullptr &&
            ParseContentLength(*value, length) && length > 0 && static_cast<uint64>(length) <= SIZE_MAX)
            m_body.Reserve(static_cast<size_t>(length));
        return true;
    }
    // In the asynchronous form the callback hears of the response now, before the first block of
    // the body. A blocking transfer does this in BlockingOutcome.
    const int status = Report();
    if (status >= 0)
    {
        m_status = status;
        return false;
    }
    return true;
}

bool Transfer::OnBody(const char* data, size_t length)
{
    m_lastActivity = Quorvane::Time::Nanoseconds();
    if (m_discardBody || !m_final || length == 0)
        return true;
    if (m_request.m_blocking)
    {
        m_outOfMemory = !m_body.Append(data, length);
        return !m_outOfMemory;
    }
    // Blocks are at most the read size, far below INT_MAX.
    const bool accepted = m_callback->ReceivedData(data, static_cast<int>(length));
    // Stop is asked after each block, refused ones included, and its answer outranks the refusal.
    // A status of 0 or more ends the transfer; a negative one means nothing is decided yet.
    const bool stop = m_callback->Stop();
    if (stop)
        m_status = Status::Stopped;
    else if (!accepted)
        m_status = Status::DataRefused;
    return m_status < 0;
}

// Being called is no sign of progress, as libcurl also calls while nothing moves; only changed
// byte counts, header lines and body blocks renew m_lastActivity.
int Transfer::OnProgress(curl_off_t dlNow, curl_off_t ulNow)
{
    const uint64 now = Quorvane::Time::Nanoseconds();
    if (dlNow != m_lastDownloaded || ulNow != m_lastUploaded)
    {
        m_lastDownloaded = dlNow;
        m_lastUploaded = ulNow;
        m_lastActivity = now;
        return 0;
    }
    if (now - m_lastActivity > m_idleNanoseconds)
    {
        // The nonzero return makes libcurl abort. With no status set before, that ends as Failed
        // in the asynchronous form and RequestFailed in the blocking one.
        m_idleTimedOut = true;
        return 1;
    }
    return 0;
}

// Returns -1 when the body is wanted, otherwise the status to end with. The callback gets the code
// first, then ConnectedOK, then the header values, in the order the server sent them.
int Transfer::Report()
{
    const int code = m_response.m_code;
    m_callback->GetHTTPStatusCode(code);
    if (code >= 200 && code <= 299)
    {
        m_callback->ConnectedOK();
        bool lastModified = false;
        bool contentLength = false;
        for (const auto& [name, value] : m_response.m_headers)
        {
            if (!lastModified && strcasecmp(name.c_str(), "Last-Modified") == 0)
            {
                lastModified = true;
                m_callback->GetLastModified(value.c_str());
            }
            else if (!contentLength && strcasecmp(name.c_str(), "Content-Length") == 0)
            {
                // Set even if the value does not parse, so a repeated header is not tried in its
                // place.
                contentLength = true;
                int64 length;
                if (ParseContentLength(value, length))
                    m_callback->GetContentLength(length);
            }
        }
        return -1;
    }
    switch (code)
    {
    case 400:
        return Status::BadRequest;
    case 403:
        return Status::Forbidden;
    case 404:
        return Status::NotFound;
    case 304:
        return Status::NotModified;
    default:
        return Status::Failed;
    }
}

bool Transfer::IsNotHTTP(CURLcode result) const
{
    // libcurl refuses an answer without a status line as HTTP/0.9, and one
    // whose status line is garbled as a weird reply.
    return !m_sawResponse && (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_WEIRD_SERVER_REPLY);
}

// A status set by our own code comes first: ending the transfer from a callback makes libcurl
// return an error that would otherwise pass for a plain failure.
DownloadCallback::Status Transfer::AsyncOutcome(CURLcode result)
{
    if (m_status >= 0)
        return static_cast<Status>(m_status);
    if (result == CURLE_OK && m_final)
        return Status::Success;
    if (IsNotHTTP(result))
        m_callback->GetHTTPStatusCode(-1);
    return Status::Failed;
}

DownloadCallback::Status Transfer::BlockingOutcome(CURLcode result)
{
    if (m_status >= 0)
        return static_cast<Status>(m_status);
    if (m_outOfMemory)
        return Status::Failed;
    // Ending at the headers makes libcurl report an error although the response is complete, so
    // m_endedAtHeaders counts regardless of result.
    if (m_endedAtHeaders || (result == CURLE_OK && m_final))
    {
        const int status = Report();
        if (status >= 0)
            return static_cast<Status>(status);
        // The whole body in one call; one beyond INT_MAX bytes goes in as
        // few pieces as the length parameter allows.
        static const char k_empty[1] = {0};
        // With no buffer allocated, the callback still gets a valid pointer along with the length
        // 0.
        const char* body = m_body.Data() != nullptr ? m_body.Data() : k_empty;
        size_t offset = 0;
        do
        {
            // The loop tests at its end, so an empty body still brings one call. A body of
            // 3221225472 bytes goes in as 2147483647 and then 1073741825.
            const size_t piece = std::min(m_body.Size() - offset, static_cast<size_t>(INT_MAX));
            if (!m_callback->ReceivedData(body + offset, static_cast<int>(piece)))
                return Status::DataRefused;
            offset += piece;
        } while (offset < m_body.Size());
        return Status::Success;
    }
    if (IsNotHTTP(result))
    {
        m_callback->GetHTTPStatusCode(-1);
        return Status::Failed;
    }
    return Status::RequestFailed;
}
} // namespace System_URL
