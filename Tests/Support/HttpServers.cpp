// nginx started as a child with folders of its own, and the scripted server.
// Plain POSIX calls throughout: the peers of the code under test must not
// rest on that code.

#include "HttpServers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. Both ways of starting a child pass it on, so
// children inherit the test's environment.
extern char** environ;

namespace QuorvaneTest
{
namespace
{
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A full path, because execve does not search PATH.
const char k_nginx[] = "/usr/sbin/nginx";

// A listening or connected socket on 127.0.0.1.
int LoopbackSocket(int port, bool listening, int& boundPort)
{
    // Close-on-exec keeps the socket out of the programs started here; an inherited listener would
    // hold its port after we close it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int on = 1;
    // Lets a listener bind a port that still has old connections in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr* raw = reinterpret_cast<const sockaddr*>(&address);
    if (listening ? (bind(fd, raw, sizeof(address)) != 0 || listen(fd, 16) != 0)
                  : connect(fd, raw, sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    socklen_t length = sizeof(address);
    // For a listener on port 0 this finds the port the system chose. For a connected socket it
    // gives the local end's port, not the server's.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    return fd;
}

// A child that the system ends when the thread that started it goes, so
// that a test program that dies leaves no server behind. Between fork and
// exec only async-signal-safe calls.
pid_t SpawnTied(const std::vector<std::string>& args, const std::string& output)
{
    // Built before the fork, since allocating memory in the child would not be async-signal-safe.
    // The pointers borrow from args, which must outlive the call.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // If the parent died before prctl took effect, the signal would never come; a changed parent
    // id reveals that case.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
        _exit(127);
    // Returns only on failure, so the line after it ends the child instead of letting it run on as
    // a second copy of the test.
    execve(argv[0], argv.data(), environ);
    _exit(127);
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& output)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in order: descriptor 1 must be open on the output before 2 is made a copy of
    // it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Searches PATH, so callers can give a bare name such as "curl". Errors come back as the
    // return value, not in errno.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool WaitExited(pid_t pid, int& status, bool block)
{
    for (;;)
    {
        const pid_t got = waitpid(pid, &status, block ? 0 : WNOHANG);
        if (got == pid)
            return true;
        // Zero means the child still runs, which happens only without blocking. It is tested first
        // because errno says nothing then. Only an interrupted wait is repeated; other errors give
        // false, just as a running child does.
        if (got == 0 || errno != EINTR)
            return false;
    }
}
} // namespace

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the test brings out errors of text that was still in the buffer.
    return static_cast<bool>(out.flush());
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string, so LogLines can poll before the log
    // exists.
    text << in.rdbuf();
    return text.str();
}

bool RunProgram(const std::vector<std::string>& argv)
{
    const pid_t pid = Spawn(argv, "/dev/null");
    int status = 0;
    // The pid test must come first: waitpid with -1 would wait for any child, such as a running
    // nginx. Death by a signal counts as failure.
    return pid > 0 && WaitExited(pid, status, true) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int UnusedPort()
{
    int port = 0;
    const int fd = LoopbackSocket(0, true, port);
    // The port is free again from here, so the caller only holds a likely candidate. If no socket
    // could be bound, the result is 0.
    if (fd >= 0)
        close(fd);
    return port;
}

// ---------------------------------------------------------------------------
// nginx

Nginx::Nginx() : m_folder("quorvane-nginx")
{
    m_root = m_folder.Path() + "/html";
}

Nginx::~Nginx()
{
    Stop();
}

std::string Nginx::URL(const std::string& path) const
{
    // Scheme and port are those of the latest start attempt, and each attempt may pick another
    // port, so build addresses only after Start has succeeded.
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
}

bool Nginx::Start(const std::string& serverConfig, bool tls)
{
    if (m_folder.Path().empty())
    {
        m_failure = "no temporary folder";
        return false;
    }
    if (access(k_nginx, X_OK) != 0)
    {
        m_failure = "nginx is not installed";
        return false;
    }
    const std::string& prefix = m_folder.Path();
    std::error_code ignored;
    fs::create_directories(m_root, ignored);
    fs::create_directories(prefix + "/temp", ignored);
    // The certificate is made once per folder and used again on a restart. It is self-signed, and
    // -nodes leaves the key without a passphrase, which nobody could type here.
    if (tls && !fs::exists(prefix + "/cert.pem") &&
        !RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", prefix + "/key.pem", "-out",
                     prefix + "/cert.pem"}))
    {
        m_failure = "openssl could not make a certificate";
        return false;
    }
    // Another test may take the free port between our look and nginx's
    // bind: try a few.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        bool portTaken = false;
        if (StartOnce(serverConfig, tls, portTaken))
            return true;
        // Only a port clash is worth another attempt; any other failure would repeat, and
        // m_failure already tells the reason.
        if (!portTaken)
            return false;
    }
    return false;
}

bool Nginx::StartOnce(const std::string& serverConfig, bool tls, bool& portTaken)
{
    const std::string& prefix = m_folder.Path();
    m_port = UnusedPort();
    m_tls = tls;
    std::string config;
    // With neither daemon nor master process, the forked child is itself the server, so m_pid is
    // the process to watch, signal and reap.
    config += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    config += "error_log " + prefix + "/error.log warn;\npid " + prefix + "/nginx.pid;\n";
    config += "events { worker_connections 256; }\n";
    config += "http {\n";
    // Keeps nginx's scratch files in the test's own folder, away from the built-in locations,
    // which may not be writable.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        config += std::string("  ") + kind + "_temp_path " + prefix + "/temp/" + kind + ";\n";
    config += "  types { text/plain txt; application/octet-stream bin; }\n";
    config += "  default_type application/octet-stream;\n";
    config += "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 30;\n";
    // Each request becomes one JSON line. MarkLog searches for the "uri" field exactly as spelled
    // here, and ServedRanges reads the "range" value, so change them together.
    config += "  log_format qvn escape=json '{\"method\":\"$request_method\",\"uri\":\"$request_uri\","
              "\"type\":\"$content_type\",\"cookie\":\"$http_cookie\",\"range\":\"$http_range\","
              "\"ims\":\"$http_if_modified_since\",\"status\":\"$status\",\"body\":\"$request_body\"}';\n";
    config += "  server {\n";
    config += "    listen 127.0.0.1:" + std::to_string(m_port) + (tls ? " ssl" : "") + ";\n";
    if (tls)
        config +=
            "    ssl_certificate " + prefix + "/cert.pem;\n    ssl_certificate_key " + prefix + "/key.pem;\n";
    config += "    root " + m_root + ";\n";
    config += "    access_log " + prefix + "/access.log qvn;\n";
    // A file no newer than the date in If-Modified-Since gets a 304; by default nginx wants the
    // dates to be equal.
    config += "    if_modified_since before;\n";
    // The caller's text lands inside the server block, so it may hold locations and other
    // server-level directives.
    config += serverConfig;
    config += "\n  }\n}\n";
    const std::string configPath = prefix + "/nginx.conf";
    const std::string output = prefix + "/stderr.log";
    if (!WriteFile(configPath, config))
    {
        m_failure = "cannot write " + configPath;
        return false;
    }
    std::error_code ignored;
    // The child appends to its output, so text of an earlier run would otherwise mix into the
    // failure message.
    fs::remove(output, ignored);
    // An old pid file would make the loop below believe that the new process has already bound its
    // port.
    fs::remove(prefix + "/nginx.pid", ignored);

    // Remembered so that a forked copy of the test, whose destructor also runs Stop, does not end
    // the parent's server.
    m_owner = getpid();
    m_pid = SpawnTied({k_nginx, "-p", prefix + "/", "-c", configPath, "-e", prefix + "/error.log"}, output);
    if (m_pid < 0)
    {
        m_failure = "cannot start nginx";
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline)
    {
        int status = 0;
        if (WaitExited(m_pid, status, false))
        {
            // The child is reaped and its pid may be given to another process, so Stop must not
            // signal it.
            m_pid = -1;
            m_failure = "nginx exited: " + ReadFile(output) + ReadFile(prefix + "/error.log");
            // Looks for the end of the system's "Address already in use" message, which tells
            // Start to try another port.
            portTaken = m_failure.find("in use") != std::string::npos;
            return false;
        }
        // nginx writes its pid file after it has bound the port, so a
        // connection after that reaches nginx and not some other listener.
        int port = 0;
        const int probe = fs::exists(prefix + "/nginx.pid") ? LoopbackSocket(m_port, false, port) : -1;
        if (probe >= 0)
        {
            // The probe is a bare TCP connection, with tls too: it proves that the port accepts,
            // not that a handshake works.
            close(probe);
            return true;
        }
        usleep(2000);
    }
    m_failure = "nginx did not come up";
    // The process may still be running here, so it is stopped and reaped before Start returns
    // false.
    Stop();
    return false;
}

void Nginx::Stop()
{
    if (m_pid < 0 || getpid() != m_owner)
        return;
    // First a polite request with ten seconds to comply, then SIGKILL. The blocking wait after
    // that reaps the child so that no zombie remains.
    kill(m_pid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!WaitExited(m_pid, status, false))
    {
        if (Clock::now() >= deadline)
        {
            kill(m_pid, SIGKILL);
            WaitExited(m_pid, status, true);
            break;
        }
        usleep(2000);
    }
    // Makes a second Stop, such as the destructor's after an explicit one, do nothing.
    m_pid = -1;
}

std::vector<std::string> Nginx::LogLines(size_t count) const
{
    // The log line may be written after the client has its answer, so the whole file is read again
    // until it holds count lines. After ten seconds the lines found so far are returned, so
    // callers must check the size. A count of 0 returns after one reading.
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;)
    {
        lines.clear();
        std::istringstream text(ReadFile(m_folder.Path() + "/access.log"));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        if (lines.size() >= count || Clock::now() >= deadline)
            return lines;
        usleep(2000);
    }
}

std::vector<std::pair<long long, long long>> Nginx::ServedRanges(size_t first, size_t count) const
{
    std::vector<std::pair<long long, long long>> ranges;
    // Here count is the total number of log lines to wait for, including those before first, which
    // is an index into the whole log.
    const std::vector<std::string> lines = LogLines(count);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t i = first; i < lines.size(); ++i)
    {
        const std::string& line = lines[i];
        // A logged "bytes=0-99" gives the pair (0, 99). The search goes on after a match that is
        // no full range, because the URI stands earlier in the line and could contain the same
        // text.
        for (size_t at = line.find("bytes="); at != std::string::npos; at = line.find("bytes=", at + 1))
        {
            const char* from = line.c_str() + at + 6;
            char* dash = nullptr;
            // Skips suffix ranges such as "bytes=-500"; strtoll would read that as a negative
            // number.
            if (!digit(*from))
                continue;
            const long long begin = std::strtoll(from, &dash, 10);
            // Skips open ranges such as "bytes=100-", which have no end to report.
            if (*dash != '-' || !digit(dash[1]))
                continue;
            ranges.emplace_back(begin, std::strtoll(dash + 1, nullptr, 10));
            // One pair per line at most: "bytes=0-1,5-6" yields only (0, 1). Lines without a full
            // range add nothing, so pairs and lines need not match in number.
            break;
        }
    }
    return ranges;
}

size_t Nginx::MarkLog()
{
    // A fresh number for each call keeps an earlier mark from being found instead.
    const std::string mark = "/.log-mark-" + std::to_string(++m_marks);
    // No such file need exist: without -f, curl also succeeds on a 404, and the request is logged
    // all the same. -k accepts the self-signed certificate.
    if (!RunProgram({"curl", "-s", "-k", "-o", "/dev/null", URL(mark)}))
        return 0;
    // The closing quote matters: without it, mark 1 would also match mark 10.
    const std::string field = "\"uri\":\"" + mark + "\"";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    do
    {
        const std::vector<std::string> lines = LogLines(0);
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(field) != std::string::npos)
                return i + 1;
        usleep(2000);
    } while (Clock::now() < deadline);
    return 0;
}

// ---------------------------------------------------------------------------
// Scripted server

ScriptedConnection::ScriptedConnection(int fd, std::string request, int stopFd)
    : m_fd(fd), m_request(std::move(request)), m_stopFd(stopFd)
{
}

bool ScriptedConnection::Send(const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size())
    {
        // The system may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error, where SIGPIPE would end the test program.
        const ssize_t n = send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void ScriptedConnection::Hold()
{
    for (;;)
    {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        // Stop is looked at first, so a client that keeps sending cannot delay the shutdown.
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents != 0)
        {
            char buffer[4096];
            // What the client sends is read and dropped; otherwise poll would report it again at
            // once and the loop would spin.
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0 && !(n < 0 && errno == EINTR))
                return; // the client has gone
        }
    }
}

ScriptedServer::ScriptedServer() = default;

ScriptedServer::~ScriptedServer()
{
    Stop();
}

bool ScriptedServer::Start(Handler handler)
{
    m_handler = std::move(handler);
    m_listener = LoopbackSocket(0, true, m_port);
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    // Whichever descriptor did open stays in its member, and Stop closes it even though no thread
    // was started.
    if (m_listener < 0 || m_stopFd < 0)
        return false;
    // The thread starts last, so it finds the handler and both descriptors in place without a
    // lock.
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void ScriptedServer::Stop()
{
    if (m_thread.joinable())
    {
        const uint64_t one = 1;
        // Nobody reads this value back, so the descriptor stays readable and wakes Hold inside a
        // handler as well as the loops in Serve.
        [[maybe_unused]] ssize_t n = write(m_stopFd, &one, sizeof(one));
        // Joined before the descriptors are closed, because the thread polls them until it ends. A
        // handler that waits on something other than Hold delays this.
        m_thread.join();
    }
    if (m_listener >= 0)
        close(m_listener);
    if (m_stopFd >= 0)
        close(m_stopFd);
    m_listener = -1;
    m_stopFd = -1;
}

std::string ScriptedServer::URL(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> ScriptedServer::Requests()
{
    // The server thread may be adding a request, so the caller gets a copy made under the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void ScriptedServer::Serve()
{
    for (;;)
    {
        // Connections are served one at a time on this thread: while a handler runs, further
        // clients wait in the listen queue.
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;

        // The head, then as much body as Content-Length announces.
        std::string data;
        size_t headEnd = std::string::npos;
        size_t wanted = 0;
        bool stopped = false;
        for (;;)
        {
            // The 4 is the blank line's "\r\n\r\n". With a head of 60 bytes and a body of 5,
            // reading ends at 69 bytes.
            if (headEnd != std::string::npos && data.size() >= headEnd + 4 + wanted)
                break;
            pollfd wait[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            if (poll(wait, 2, -1) < 0 && errno == EINTR)
                continue;
            if (wait[1].revents != 0)
            {
                stopped = true;
                break;
            }
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            // A client that closes early ends the reading. A complete head is still handled, even
            // with a short body; an incomplete one is dropped.
            if (n <= 0)
                break;
            data.append(buffer, static_cast<size_t>(n));
            // Searches all data so far, since the end of the head may be split between two reads.
            if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos)
            {
                std::string head = data.substr(0, headEnd);
                // Header names ignore case, so a lowered copy is searched; the request handed on
                // keeps its spelling.
                for (char& c : head)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const size_t at = head.find("\r\ncontent-length:");
                // 17 is the length of "\r\ncontent-length:", and strtoul skips the space after it.
                // The leading line break keeps longer names that end the same way from matching.
                if (at != std::string::npos)
                    wanted = std::strtoul(head.c_str() + at + 17, nullptr, 10);
            }
        }
        if (!stopped && headEnd != std::string::npos)
        {
            // Keeps the line break of the last header, so every line of the head ends alike; the
            // body is left out.
            std::string head = data.substr(0, headEnd + 2);
            {
                // Recorded before the handler answers, so a client that has its reply finds its
                // request in Requests(). The lock is released before the handler, which may block
                // for long.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(head);
            }
            ScriptedConnection connection(fd, head, m_stopFd);
            m_handler(connection);
        }
        // Each connection carries one request; closing it here also ends a reply that announced no
        // length.
        close(fd);
        if (stopped)
            return;
    }
}
} // namespace QuorvaneTest
