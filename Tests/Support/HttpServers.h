// HTTP servers for tests and benchmarks on 127.0.0.1: nginx run as a child
// with a configuration, prefix and folders of its own, and a small scripted
// server of our own for replies that nginx will not give (no HTTP at all,
// stalled or dropped bodies, ignored ranges). Neither depends on GoogleTest,
// so benchmarks can use them too.
#pragma once

#include "Support/TestSupport.h"
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace QuorvaneTest
{
using TempFolder = TempDir;

/// Writes text to path; false on failure.
bool WriteFile(const std::string& path, const std::string& text);
/// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
/// Runs a program with an argument vector (no shell) and waits; true when it
/// exited with 0. Its output goes to /dev/null.
bool RunProgram(const std::vector<std::string>& argv);

/// nginx as a non-daemon child serving Root() on 127.0.0.1:Port(). The
/// child is killed when the thread that started it ends (also when the
/// program dies), so start it on a thread that outlives its use. The server
/// belongs to the process that started it: a forked copy of the object (in
/// a death test's child) never stops it.
class Nginx
{
public:
    Nginx();
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    /// Writes the configuration and starts nginx on a free port; waits until
    /// it accepts connections. serverConfig is added inside the server block
    /// (locations and the like). With tls the server speaks HTTPS with a
    /// self-signed certificate made for the run. The access log has one JSON
    /// line per request with the fields method, uri, type (Content-Type),
    /// cookie, range, ims (If-Modified-Since), status and body. False, with
    /// Failure() telling why, when it does not come up.
    bool Start(const std::string& serverConfig = "", bool tls = false);
    /// Stops nginx and waits for it; the folders stay until destruction.
    void Stop();

    int Port() const { return m_port; }
    /// "http://127.0.0.1:<port>" (https with tls) followed by path.
    std::string URL(const std::string& path) const;
    /// The document root, a folder the caller fills.
    const std::string& Root() const { return m_root; }
    const std::string& Failure() const { return m_failure; }
    /// The lines of the access log once it holds at least count of them
    /// (nginx writes a line after the reply has gone, so a client may see the
    /// reply first); waits up to ten seconds, then returns what is there.
    std::vector<std::string> LogLines(size_t count) const;
    /// Makes a request of its own (with curl) and waits for its access-log
    /// line; returns the number of lines up to and including it, 0 when the
    /// line does not come. Every request answered before the mark has its
    /// line above it, so the lines after the mark belong to what comes next.
    size_t MarkLog();
    /// The byte ranges of the access-log lines from index first on (the first
    /// "bytes=<from>-<to>" of each line), waiting until the log holds at
    /// least count lines, in log order.
    std::vector<std::pair<long long, long long>> ServedRanges(size_t first, size_t count) const;

private:
    bool StartOnce(const std::string& serverConfig, bool tls, bool& portTaken);

    TempFolder m_folder;
    std::string m_root;
    pid_t m_pid = -1;
    pid_t m_owner = -1;
    int m_port = 0;
    int m_marks = 0;
    bool m_tls = false;
    std::string m_failure;
};

/// One connection of the scripted server, handed to its handler.
class ScriptedConnection
{
public:
    ScriptedConnection(int fd, std::string request, int stopFd);

    /// The request's head, request line and headers up to the empty line.
    const std::string& Request() const { return m_request; }
    /// Sends all of text; false when the client has gone.
    bool Send(const std::string& text);
    /// Waits until the client closes the connection or the server stops.
    void Hold();

private:
    int m_fd;
    std::string m_request;
    int m_stopFd;
};

/// A server on 127.0.0.1 that reads each request's head (and body, by its
/// Content-Length) and lets a handler answer; connections are served one
/// after another on the server's own thread and closed after the handler.
class ScriptedServer
{
public:
    using Handler = std::function<void(ScriptedConnection&)>;

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    bool Start(Handler handler);
    /// Ends a Hold in progress, stops accepting and joins the thread.
    void Stop();

    int Port() const { return m_port; }
    std::string URL(const std::string& path) const;
    /// The request heads received so far, in order.
    std::vector<std::string> Requests();

private:
    void Serve();

    Handler m_handler;
    int m_listener = -1;
    int m_stopFd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

/// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
int UnusedPort();
} // namespace QuorvaneTest
