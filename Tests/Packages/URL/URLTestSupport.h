// A recording download callback for the URL tests: it answers the request
// questions from its fields and writes every call it receives, in order,
// into a list that the tests compare with the order they expect.
#pragma once

#include "Quorvane/RunLoop.h"
#include "Quorvane/Thread.h"
#include "Quorvane/URL.h"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace URLTest
{
using Quorvane::int64;
using Quorvane::URL::DownloadCallback;

class Recorder : public DownloadCallback
{
public:
    // The answers.
    unsigned int m_timeout = 60000;
    const char* m_post = nullptr;
    const char* m_postType = nullptr;
    bool m_wantData = true;
    const char* m_ifModifiedSince = nullptr;
    std::pair<int64, int64> m_range{-1, -1};
    std::pair<const char*, const char*> m_cookie{nullptr, nullptr};
    bool m_block = true;
    int m_refuseBlock = -1;    // ReceivedData refuses the block of this index
    int m_stopAfterBlock = -1; // Stop answers true after the block of this index

    // What came.
    std::vector<std::string> m_calls;
    std::string m_body;
    std::string m_lastModified;
    int m_blocks = 0;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_completions{0};
    Status m_status = Failed;
    // Names of calls that came on another thread than the main thread.
    std::vector<std::string> m_offMainThread;

    /// The calls as one text, the calls separated by spaces, with each run
    /// of "ReceivedData Stop" pairs of the asynchronous form shown once.
    std::string Trace() const
    {
        std::string text;
        for (size_t i = 0; i < m_calls.size(); ++i)
        {
            const bool repeatedBlock = i >= 2 && m_calls[i] == "ReceivedData" &&
                                       m_calls[i - 2] == "ReceivedData" && i + 1 < m_calls.size() &&
                                       m_calls[i + 1] == "Stop" && m_calls[i - 1] == "Stop";
            if (repeatedBlock)
            {
                ++i;
                continue;
            }
            if (!text.empty())
                text += ' ';
            text += m_calls[i];
        }
        return text;
    }

    const char* WantIfModifiedSince() override { return Note("WantIfModifiedSince"), m_ifModifiedSince; }
    bool WantData() override { return Note("WantData"), m_wantData; }
    void GetLastModified(const char* value) override
    {
        Note("GetLastModified");
        m_lastModified = value;
    }
    void GetContentLength(int64 length) override { Note("GetContentLength(" + std::to_string(length) + ")"); }
    void ConnectedOK() override { Note("ConnectedOK"); }
    void GetHTTPStatusCode(int code) override { Note("GetHTTPStatusCode(" + std::to_string(code) + ")"); }
    unsigned int GetTimeout() override { return Note("GetTimeout"), m_timeout; }
    std::pair<int64, int64> GetByteRange() override { return Note("GetByteRange"), m_range; }
    bool Stop() override { return Note("Stop"), m_blocks - 1 == m_stopAfterBlock; }
    bool ShouldBlock() override
    {
        Note("ShouldBlock");
        m_requestDone = true;
        return m_block;
    }
    const char* GetPostData() override { return Note("GetPostData"), m_post; }
    const char* GetPostContentType() override { return Note("GetPostContentType"), m_postType; }
    std::pair<const char*, const char*> GetCookie() override { return Note("GetCookie"), m_cookie; }
    bool ReceivedData(const void* data, int length) override
    {
        Note(m_block ? "ReceivedData(" + std::to_string(length) + ")" : std::string("ReceivedData"));
        const bool accept = m_blocks++ != m_refuseBlock;
        if (accept)
            m_body.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return accept;
    }
    void Completed(Status status) override
    {
        Note("Completed(" + std::to_string(static_cast<int>(status)) + ")");
        m_status = status;
        m_completions.fetch_add(1);
        m_done = true;
    }

    /// Pumps the main loop until Completed came (at most a minute).
    bool Wait()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!m_done.load() && std::chrono::steady_clock::now() < deadline)
            Quorvane::RunLoop::MainLoop().RunOnce(100);
        return m_done.load();
    }

private:
    void Note(const std::string& name)
    {
        m_calls.push_back(name);
        // The request questions may come on the caller's thread; the rest of
        // an asynchronous transfer must come on the main thread.
        if (m_requestDone && !Quorvane::Thread::IsMainThread())
            m_offMainThread.push_back(name);
    }

    bool m_requestDone = false;
};

/// The request questions in their order, as Trace shows them.
inline std::string RequestCalls(bool post = false)
{
    return std::string("GetTimeout GetPostData ") + (post ? "GetPostContentType" : "WantData") +
           " WantIfModifiedSince GetByteRange GetCookie ShouldBlock";
}
} // namespace URLTest
