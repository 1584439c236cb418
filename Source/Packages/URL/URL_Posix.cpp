// The download entry point and the callback's defaults, the blocking form of
// a transfer, opening a URL in the user's application, and the cache switch.

#include "Quorvane/URL.h"

#include "Packages/URL/URLPriv.h"
#include "Quorvane/RunLoop.h"

#include <atomic>
#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace System_URL
{
/// Hands the transfer to the main run loop (URL_Posix_Async.cpp).
bool StartAsync(DownloadCallback* callback, Request request);

namespace
{
// Each thread keeps one easy handle for its blocking transfers, so that
// connections to the same server are used again. A blocking transfer started
// from inside another one's callback gets a handle of its own.
struct BlockingHandle
{
    CURL* m_easy = nullptr;
    bool m_busy = false;

    ~BlockingHandle()
    {
        if (m_easy != nullptr)
            curl_easy_cleanup(m_easy);
    }
};

thread_local BlockingHandle t_blocking;

bool RunBlocking(DownloadCallback* callback, Request request)
{
    CURL* easy;
    const bool shared = !t_blocking.m_busy;
    if (shared)
    {
        if (t_blocking.m_easy == nullptr)
            t_blocking.m_easy = curl_easy_init();
        easy = t_blocking.m_easy;
        if (easy != nullptr)
            curl_easy_reset(easy);
    }
    else
        easy = curl_easy_init();
    if (easy == nullptr)
        return false;
    auto release = [&]
    {
        if (shared)
            t_blocking.m_busy = false;
        else
            curl_easy_cleanup(easy);
    };
    if (shared)
        t_blocking.m_busy = true;

    DownloadCallback::Status status;
    {
        Transfer transfer(callback, std::move(request));
        if (!transfer.Attach(easy))
        {
            release();
            return false;
        }
        for (;;)
        {
            const CURLcode result = curl_easy_perform(easy);
            if (!transfer.TakeRedirect(result))
            {
                status = transfer.BlockingOutcome(result);
                break;
            }
        }
    }
    // The handle is free again before Completed, which may start a transfer.
    release();
    callback->Completed(status);
    return status == DownloadCallback::Success;
}
} // namespace
} // namespace System_URL

namespace Quorvane::URL
{
DownloadCallback::~DownloadCallback() = default;

const char* DownloadCallback::WantIfModifiedSince()
{
    return nullptr;
}

bool DownloadCallback::WantData()
{
    return true;
}

void DownloadCallback::GetLastModified(const char*) {}

void DownloadCallback::GetContentLength(int64) {}

void DownloadCallback::ConnectedOK() {}

void DownloadCallback::GetHTTPStatusCode(int) {}

unsigned int DownloadCallback::GetTimeout()
{
    return 60000;
}

std::pair<int64, int64> DownloadCallback::GetByteRange()
{
    return {-1, -1};
}

bool DownloadCallback::Stop()
{
    return false;
}

bool DownloadCallback::ShouldBlock()
{
    return false;
}

const char* DownloadCallback::GetPostData()
{
    return nullptr;
}

const char* DownloadCallback::GetPostContentType()
{
    return nullptr;
}

std::pair<const char*, const char*> DownloadCallback::GetCookie()
{
    return {nullptr, nullptr};
}

bool DownloadCallback::KeepToOrigin()
{
    return false;
}

bool DownloadURL(const char* url, DownloadCallback* callback)
{
    if (url == nullptr || callback == nullptr)
        return false;
    System_URL::InitCurl();
    System_URL::Request request;
    if (!System_URL::BuildRequest(url, callback, request))
        return false;
    if (request.m_notHTTP)
    {
        // Another scheme (file:, ftp: ...) gives no HTTP response.
        if (request.m_blocking)
        {
            callback->GetHTTPStatusCode(-1);
            callback->Completed(DownloadCallback::Failed);
            return false;
        }
        RunLoop::MainLoop().Post(
            [callback]
            {
                callback->GetHTTPStatusCode(-1);
                callback->Completed(DownloadCallback::Failed);
            });
        return true;
    }
    if (request.m_blocking)
        return System_URL::RunBlocking(callback, std::move(request));
    return System_URL::StartAsync(callback, std::move(request));
}

bool LaunchURL(const char* url)
{
    if (url == nullptr || url[0] == '\0' || url[0] == '-')
        return false;
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(url), nullptr};
    pid_t child;
    if (posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void DisableCache()
{
    // No transfer of this module stores a response, so there is no cache to
    // replace; the first call records the wish and later ones do nothing.
    static std::atomic<bool> s_disabled{false};
    s_disabled.exchange(true);
}
} // namespace Quorvane::URL
