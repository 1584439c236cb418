// Internal interface of the HTTP download: one transfer on a libcurl easy
// handle, shared by the blocking form (URLBlocking.cpp) and the asynchronous
// form on the main run loop (URL_Posix_Async.cpp).
#pragma once

#include "Quorvane/URL.h"

#include <atomic>
#include <condition_variable>
#include <curl/curl.h>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace System_URL
{
using Quorvane::int64;
using Quorvane::uint64;
using Quorvane::URL::DownloadCallback;

/// Most redirects one transfer follows.
constexpr int k_maxRedirects = 16;

/// The request as the callback described it.
struct Request
{
    std::string m_url;
    enum class Method
    {
        Get,
        Head,
        Post,
    } m_method = Method::Get;
    std::string m_body; // with its CR LF
    std::string m_contentType;
    std::string m_ifModifiedSince;
    std::string m_range;  // "bytes=a-b", or empty
    std::string m_cookie; // "name=value", or empty
    unsigned int m_timeoutMilliseconds = 60000;
    bool m_blocking = false;
    /// Redirects only to the same scheme, host and port.
    bool m_keepToOrigin = false;
    /// Neither http nor https: answered as a response that is not HTTP.
    bool m_notHTTP = false;
};

/// Escapes what may not stand in a URL: bytes up to space, above 126, and
/// " < > \ ^ ` { | }. Existing escapes ("%41") and the URL's structure stay.
std::string AddPercentEscapes(const char* text);

/// True when text holds neither CR nor LF (null counts as safe).
bool IsSafeHeaderText(const char* text);

/// Asks the callback for the request, in the documented order, through
/// ShouldBlock. False when the URL or a header text cannot be used.
bool BuildRequest(const char* url, DownloadCallback* callback, Request& request);

/// Resolves location against base; empty when it does not parse or is not
/// an http or https URL.
std::string ResolveRedirect(const std::string& base, const char* location);

/// True when both URLs have the same scheme, host and port.
bool SameOrigin(const std::string& a, const std::string& b);

/// Reads a Content-Length value: digits only, within int64; false otherwise.
bool ParseContentLength(const std::string& text, int64& length);

/// curl_global_init, once per process.
void InitCurl();

/// The whole body of a blocking transfer, growing as it comes. Large bodies
/// live in a mapping of their own, in huge pages where the system has them.
/// Making fresh pages costs about as much as the transfer itself, so when
/// the server announced the length a helper thread makes them while the
/// bytes arrive, never more than a window ahead of what has arrived: a
/// length that was announced but never sent commits no more than that.
class BodyBuffer
{
public:
    BodyBuffer() = default;
    ~BodyBuffer();
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    /// Makes room for at least capacity bytes in all (a hint: false only
    /// when no room at all can be had) and starts making its pages.
    bool Reserve(size_t capacity);
    /// False when the memory runs out.
    bool Append(const char* data, size_t length);
    const char* Data() const { return m_data; }
    size_t Size() const { return m_size; }

private:
    bool Grow(size_t capacity);
    void StartPageMaker();
    void StopPageMaker();
    void MakePages();

    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    // Mapped bodies: the mapping as made (before alignment), and the bytes
    // whose pages are made by Append itself.
    char* m_mapping = nullptr;
    size_t m_mappingSize = 0;
    size_t m_populated = 0;
    bool m_mapped = false;

    // The page maker: it makes pages up to m_arrived + the window.
    std::thread m_pageMaker;
    std::mutex m_pageMutex;
    std::condition_variable m_pageWake;
    std::atomic<size_t> m_arrived{0};
    size_t m_nextPage = 0;    // under m_pageMutex: the next piece to make
    bool m_stopPages = false; // under m_pageMutex
};

/// One transfer: the request, its easy handle and what came back.
class Transfer
{
public:
    Transfer(DownloadCallback* callback, Request request);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    /// Uses easy (not owned) for the transfer and sets every option; false
    /// when libcurl refuses one.
    bool Attach(CURL* easy);
    CURL* Easy() const { return m_easy; }

    /// After one attempt ended with result: true when it answered with a
    /// redirect that is followed; the handle is then set up for the next
    /// attempt.
    bool TakeRedirect(CURLcode result);

    /// The ending of the asynchronous form, for the attempt's result. May
    /// call GetHTTPStatusCode for a reply that is not HTTP.
    DownloadCallback::Status AsyncOutcome(CURLcode result);
    /// The ending of the blocking form: reports the response and hands the
    /// body over. Returns the status to complete with.
    DownloadCallback::Status BlockingOutcome(CURLcode result);

    DownloadCallback* Callback() const { return m_callback; }

private:
    struct Response
    {
        int m_code = 0;
        std::vector<std::pair<std::string, std::string>> m_headers;
        const std::string* Find(const char* name) const;
    };

    static size_t HeaderThunk(char* data, size_t size, size_t count, void* self);
    static size_t WriteThunk(char* data, size_t size, size_t count, void* self);
    static int ProgressThunk(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                             curl_off_t ulNow);

    bool OnHeaderLine(const char* data, size_t length);
    bool OnHeadersEnd();
    bool OnBody(const char* data, size_t length);
    int OnProgress(curl_off_t dlNow, curl_off_t ulNow);

    /// Tells the callback of the final response; -1 to go on, otherwise
    /// the status that ends the transfer.
    int Report();
    bool SetUpAttempt();
    bool IsNotHTTP(CURLcode result) const;

    DownloadCallback* m_callback;
    Request m_request;
    CURL* m_easy = nullptr;
    curl_slist* m_headerList = nullptr;
    char m_errorText[CURL_ERROR_SIZE] = {};

    // The present attempt.
    Response m_response;
    bool m_sawResponse = false; // a status line arrived
    bool m_final = false;       // the final response's headers have ended
    bool m_discardBody = false; // the body of a redirect
    std::string m_redirectTo;
    int m_redirects = 0;

    // Set when a callback ended the transfer on purpose (curl then reports a
    // write error): the status to complete with.
    int m_status = -1;
    // Blocking mode: a response outside 2xx ended the attempt; it is reported
    // when the attempt is over.
    bool m_endedAtHeaders = false;

    // The idle time-out.
    uint64 m_idleNanoseconds;
    uint64 m_lastActivity;
    curl_off_t m_lastDownloaded = 0;
    curl_off_t m_lastUploaded = 0;
    bool m_idleTimedOut = false;

    // Blocking mode: the whole body.
    BodyBuffer m_body;
    bool m_outOfMemory = false;
};
} // namespace System_URL
