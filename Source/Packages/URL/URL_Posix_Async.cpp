// The asynchronous form: transfers on one libcurl multi handle driven by the
// main run loop. libcurl tells which sockets to watch and when to wake it;
// the loop's watches and timer hand those events back. Everything here runs
// on the main loop's thread, so the engine needs no lock.

#include "Packages/URL/URLPriv.h"

#include "Quorvane/RunLoop.h"

#include <map>

namespace System_URL
{
namespace
{
namespace RunLoop = Quorvane::RunLoop;

class Engine
{
public:
    /// The engine of the main loop; only on its thread.
    static Engine& Get()
    {
        // Lives as long as the main loop, to the end of the process.
        static Engine* const s_engine = new Engine(RunLoop::MainLoop());
        return *s_engine;
    }

    void Start(Transfer* transfer)
    {
        if (m_insideCurl > 0)
        {
            // A callback that pumps the loop must not make libcurl re-enter
            // itself: start once libcurl has returned.
            m_loop.Post([this, transfer] { Start(transfer); });
            return;
        }
        CURL* easy = curl_easy_init();
        if (easy == nullptr || !transfer->Attach(easy) ||
            curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer) != CURLE_OK ||
            curl_multi_add_handle(m_multi, easy) != CURLM_OK)
        {
            Finish(transfer, easy, DownloadCallback::Failed);
            return;
        }
    }

private:
    explicit Engine(RunLoop::Loop& loop) : m_loop(loop), m_multi(curl_multi_init())
    {
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Engine::SocketThunk);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Engine::TimerThunk);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    }

    static int SocketThunk(CURL*, curl_socket_t sock, int what, void* self, void*)
    {
        static_cast<Engine*>(self)->WatchSocket(sock, what);
        return 0;
    }

    static int TimerThunk(CURLM*, long milliseconds, void* self)
    {
        static_cast<Engine*>(self)->SetTimer(milliseconds);
        return 0;
    }

    void WatchSocket(curl_socket_t sock, int what)
    {
        auto it = m_watches.find(sock);
        if (what == CURL_POLL_REMOVE)
        {
            if (it != m_watches.end())
            {
                m_loop.RemoveWatch(it->second);
                m_watches.erase(it);
            }
            return;
        }
        const unsigned events = ((what & CURL_POLL_IN) ? RunLoop::k_Readable : 0u) |
                                ((what & CURL_POLL_OUT) ? RunLoop::k_Writable : 0u);
        if (it != m_watches.end())
            m_loop.ChangeWatch(it->second, events);
        else
            m_watches[sock] =
                m_loop.AddWatch(sock, events, [this](int fd, unsigned ready) { OnSocket(fd, ready); });
    }

    void SetTimer(long milliseconds)
    {
        if (m_timer != 0)
            m_loop.CancelTimer(m_timer);
        m_timer = 0;
        if (milliseconds >= 0)
            m_timer = m_loop.AddTimer(static_cast<Quorvane::uint32>(milliseconds),
                                      [this]
                                      {
                                          m_timer = 0;
                                          OnTimeout();
                                      });
    }

    void OnSocket(int fd, unsigned ready)
    {
        if (m_insideCurl > 0)
            return; // level-triggered: seen again once libcurl has returned
        int mask = 0;
        if (ready & RunLoop::k_Readable)
            mask |= CURL_CSELECT_IN;
        if (ready & RunLoop::k_Writable)
            mask |= CURL_CSELECT_OUT;
        if (ready & (RunLoop::k_Error | RunLoop::k_HangUp))
            mask |= CURL_CSELECT_ERR;
        Action(fd, mask);
    }

    void OnTimeout()
    {
        if (m_insideCurl > 0)
        {
            SetTimer(1);
            return;
        }
        Action(CURL_SOCKET_TIMEOUT, 0);
    }

    void Action(curl_socket_t sock, int mask)
    {
        int running = 0;
        ++m_insideCurl;
        curl_multi_socket_action(m_multi, sock, mask, &running);
        --m_insideCurl;
        CollectDone();
    }

    void CollectDone()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left))
        {
            if (message->msg != CURLMSG_DONE)
                continue;
            // The message dies with the handle's removal: copy it first.
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
            curl_multi_remove_handle(m_multi, easy);
            if (transfer->TakeRedirect(result))
            {
                if (curl_multi_add_handle(m_multi, easy) != CURLM_OK)
                    Finish(transfer, easy, DownloadCallback::Failed);
                continue;
            }
            Finish(transfer, easy, transfer->AsyncOutcome(result));
        }
    }

    // Frees the transfer before Completed, which may free the callback or
    // start another transfer.
    void Finish(Transfer* transfer, CURL* easy, DownloadCallback::Status status)
    {
        DownloadCallback* callback = transfer->Callback();
        delete transfer;
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        callback->Completed(status);
    }

    RunLoop::Loop& m_loop;
    CURLM* m_multi;
    RunLoop::TimerID m_timer = 0;
    std::map<curl_socket_t, RunLoop::WatchID> m_watches;
    int m_insideCurl = 0;
};
} // namespace

bool StartAsync(DownloadCallback* callback, Request request)
{
    // Made here, on the caller's thread, so that nothing of the callback is
    // touched on the main thread before the transfer starts there.
    Transfer* transfer = new Transfer(callback, std::move(request));
    RunLoop::MainLoop().Post([transfer] { Engine::Get().Start(transfer); });
    return true;
}
} // namespace System_URL
