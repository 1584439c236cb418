// TCP sockets on Linux: socket, connect, accept and listen calls, sends
// without SIGPIPE, and readiness waits with ppoll(2) (no limit on descriptor
// numbers, microsecond time-outs), reported as select(2) would report them.

#include "Quorvane/Socket.h"

#include "Quorvane/Time.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace System_Socket
{
// Creates, connects, accepts and polls TCP descriptors, reporting failure on two channels: errno
// keeps the system's reason, and the shared s_internalError names the step that failed. Connecting
// and listening both start from NewTCPSocket, and a step that fails after it closes the socket
// before returning. A non-blocking connect usually returns false while still under way; the caller
// then waits with a Select and passes the resulting code to ConnectSuccess. Every wait runs
// through PollFor, whose poll bits are translated to select's meaning before a caller sees them.
// Success does not reset the internal code, so it means something only after a failure.
extern std::atomic<int> s_internalError;
} // namespace System_Socket

namespace Quorvane::Socket
{
namespace
{
constexpr int k_defaultBufferSize = 16384;

// Leaves errno alone, so the system's own reason can still be read next to the internal code.
void SetError(int code)
{
    System_Socket::s_internalError.store(code, std::memory_order_relaxed);
}

// A size of -1 keeps the system's default and 0 asks for k_defaultBufferSize; other values are
// passed on as given.
void ApplyBufferSize(int sock, int option, int size)
{
    if (size == -1)
        return;
    if (size == 0)
        size = k_defaultBufferSize;
    int current = 0;
    socklen_t length = sizeof(current);
    if (getsockopt(sock, SOL_SOCKET, option, &current, &length) == 0 && current == size)
        return;
    // A size the system refuses leaves the socket as it was; it still works.
    setsockopt(sock, SOL_SOCKET, option, &size, sizeof(size));
}

bool SetNonblockingFlag(int sock, bool on)
{
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0)
        return false;
    // Only O_NONBLOCK changes and the other status flags are carried over; when the mode is
    // already right, the second fcntl is skipped.
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(sock, F_SETFL, wanted) == 0;
}

// ppoll with a time-out in microseconds (negative: none), resumed with the
// time that is left when a signal interrupts it. The ready count, or -1.
int PollFor(std::vector<pollfd>& fds, int64 timeoutMicroseconds)
{
    // Taken once, before the loop, so that repeated signals cannot stretch the wait beyond the
    // requested time.
    const uint64 start = Time::Nanoseconds();
    for (;;)
    {
        timespec wait{};
        timespec* waitPointer = nullptr;
        if (timeoutMicroseconds >= 0)
        {
            const uint64 total = static_cast<uint64>(timeoutMicroseconds) * 1000;
            const uint64 spent = Time::Nanoseconds() - start;
            // The subtraction is unsigned, so an overrun must become 0 rather than wrap to a huge
            // wait. With a time-out of 1500000 and a signal after 0.4 s, 1100000000 ns are left,
            // giving tv_sec 1 and tv_nsec 100000000.
            const uint64 left = spent >= total ? 0 : total - spent;
            wait.tv_sec = static_cast<time_t>(left / 1000000000);
            wait.tv_nsec = static_cast<long>(left % 1000000000);
            waitPointer = &wait;
        }
        const int ready = ppoll(fds.data(), fds.size(), waitPointer, nullptr);
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

// What select(2) would report for a descriptor with these poll results.
bool ReadableAsSelect(short revents)
{
    // A hang-up counts as readable because a read would return at once with end of file.
    return (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool WritableAsSelect(short revents)
{
    // POLLHUP alone does not count as writable, whereas POLLERR counts in both directions, so a
    // failed connect wakes a caller waiting for either.
    return (revents & (POLLOUT | POLLERR)) != 0;
}

// select fails as a whole for a descriptor that is not open.
bool AnyInvalid(const std::vector<pollfd>& fds)
{
    for (const pollfd& entry : fds)
    {
        // ppoll does not fail for a closed descriptor: it flags the entry and counts it as ready.
        // Callers therefore need this check even after a positive result, and errno has to be set
        // by hand.
        if (entry.revents & POLLNVAL)
        {
            errno = EBADF;
            return true;
        }
    }
    return false;
}

enum class ConnectResult
{
    Connected,
    InProgress,
    Failed, // the socket has been closed
};

// Shared by the ConnectTCP overloads. It takes the descriptor by value, so closing it on failure
// resets only the local copy and the caller's variable keeps a stale number.
ConnectResult Connect(int sock, sockaddr_in& address)
{
    if (connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return ConnectResult::Connected;
    if (errno == EINTR)
    {
        // The connection goes on in the background after a signal: wait for
        // it as connect itself would have.
        std::vector<pollfd> fds{pollfd{sock, POLLOUT, 0}};
        if (PollFor(fds, -1) > 0)
        {
            int pending = 0;
            socklen_t length = sizeof(pending);
            if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &length) == 0)
            {
                if (pending == 0)
                    return ConnectResult::Connected;
                // SO_ERROR delivers the failure as a value; storing it in errno lets the check
                // below treat it like a direct failure of connect.
                errno = pending;
            }
        }
    }
    if (GetLastError(k_OpConnect) == k_ErrInProgress)
        return ConnectResult::InProgress;
    CloseSocket(sock);
    SetError(k_ErrConnect);
    return ConnectResult::Failed;
}
} // namespace

bool NewTCPSocket(int& sock, int receiveBuffer, int sendBuffer)
{
    // SOCK_CLOEXEC sets the flag as the socket is created, leaving no moment in which another
    // thread's fork and exec could inherit the descriptor.
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0)
    {
        sock = -1;
        SetError(k_ErrCreateSocket);
        return false;
    }
    ApplyBufferSize(sock, SO_RCVBUF, receiveBuffer);
    ApplyBufferSize(sock, SO_SNDBUF, sendBuffer);
    return true;
}

bool SetBlocking(int sock)
{
    if (SetNonblockingFlag(sock, false))
        return true;
    SetError(k_ErrSetBlocking);
    return false;
}

bool SetNonblocking(int sock)
{
    if (SetNonblockingFlag(sock, true))
        return true;
    SetError(k_ErrSetNonblocking);
    return false;
}

bool CloseSocket(int& sock, bool)
{
    if (sock == -1)
        return true;
    // Clean-up must not hide the error that led to it: callers close first and expect errno to
    // still describe the failed call.
    const int saved = errno;
    SetNonblockingFlag(sock, false);
    close(sock);
    // Makes a second close through the same variable a no-op instead of closing a number the
    // system may have reused.
    sock = -1;
    errno = saved;
    return true;
}

// False covers two cases: a connect still in progress, with the socket open, and a failure, with
// the socket closed. GetLastError(k_OpConnect) returns k_ErrInProgress for the first; after the
// second the caller must not close the number again.
bool ConnectTCP(int sock, sockaddr_in& address)
{
    return Connect(sock, address) == ConnectResult::Connected;
}

// The address must already hold its port in network byte order; the family is filled in here.
// After a false return, sock tells the outcomes apart: a valid descriptor means the connect is
// still in progress, -1 means it failed.
bool ConnectTCP(sockaddr_in& address, int& sock, int receiveBuffer, int sendBuffer, bool blocking)
{
    address.sin_family = AF_INET;
    if (!NewTCPSocket(sock, receiveBuffer, sendBuffer))
        return false;
    if (!(blocking ? SetBlocking(sock) : SetNonblocking(sock)))
    {
        CloseSocket(sock);
        return false;
    }
    switch (Connect(sock, address))
    {
    case ConnectResult::Connected:
        return true;
    case ConnectResult::InProgress:
        return false;
    case ConnectResult::Failed:
        break;
    }
    // Connect has already closed the descriptor, so it is only forgotten here; another close could
    // hit a reused number.
    sock = -1;
    return false;
}

bool ConnectTCP(const char* host, unsigned short port, int& sock, int receiveBuffer, int sendBuffer,
                bool blocking)
{
    sockaddr_in address{};
    if (!Resolve(host, address))
    {
        // No socket was made here: the caller's variable may hold a
        // descriptor of its own, which must stay open.
        sock = -1;
        SetError(k_ErrResolve);
        return false;
    }
    address.sin_port = htons(port);
    return ConnectTCP(address, sock, receiveBuffer, sendBuffer, blocking);
}

// Returns 0 while the wait has reported nothing, 1 once connected, and -1 on failure with the
// reason in errno. Reading SO_ERROR also clears it, so a failure must be acted on the first time
// it is returned.
int ConnectSuccess(int sock, Selected::Code code)
{
    if ((code & Selected::Both) == 0)
        return 0;
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        pending = errno;
    if (pending == 0)
        return 1;
    errno = pending;
    return -1;
}

bool Accept(int listener, int& sock, sockaddr_in& peer)
{
    // BSD systems hand the listener's non-blocking mode on to the new
    // socket; callers rely on that, so it is done here explicitly.
    const int listenerFlags = fcntl(listener, F_GETFL);
    const int flags = SOCK_CLOEXEC | (listenerFlags >= 0 && (listenerFlags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    socklen_t length = sizeof(peer);
    int accepted;
    do
        accepted = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, flags);
    while (accepted < 0 && errno == EINTR);
    // A non-blocking listener with no connection waiting also ends here, with EAGAIN or
    // EWOULDBLOCK in errno.
    if (accepted < 0)
    {
        sock = -1;
        SetError(k_ErrAccept);
        return false;
    }
    // No socket option keeps this system from raising SIGPIPE; Send asks
    // for that on every call instead.
    sock = accepted;
    return true;
}

// The order matters: buffer sizes are set before listen so that accepted sockets inherit them, and
// address reuse before bind, which is where it takes effect. Port 0 lets the system choose a free
// port.
bool CreateTCPListener(unsigned short port, int& sock, bool reuseAddress, int backlog, int receiveBuffer,
                       int sendBuffer)
{
    if (!NewTCPSocket(sock, receiveBuffer, sendBuffer))
        return false;
    const int on = 1;
    if (reuseAddress && setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
    {
        CloseSocket(sock);
        SetError(k_ErrReuseAddress);
        return false;
    }
    if (!SetNonblocking(sock))
    {
        // SetNonblocking has already recorded its internal code, so none is set here.
        CloseSocket(sock);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        CloseSocket(sock);
        SetError(k_ErrBind);
        return false;
    }
    if (listen(sock, backlog) != 0)
    {
        CloseSocket(sock);
        SetError(k_ErrListen);
        return false;
    }
    return true;
}

// May send fewer bytes than asked, leaving the caller to send the rest. Retrying after EINTR
// repeats no data, since a call interrupted after a partial transfer returns the count instead of
// failing.
int Send(int sock, const void* data, int length)
{
    if (length < 0)
    {
        errno = EINVAL;
        return -1;
    }
    ssize_t sent;
    do
        sent = send(sock, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return static_cast<int>(sent);
}

// For a non-zero length, 0 means that the peer has ended its side of the stream; -1 leaves the
// reason in errno.
int Receive(int sock, void* data, int length)
{
    if (length < 0)
    {
        errno = EINVAL;
        return -1;
    }
    ssize_t received;
    do
        received = recv(sock, data, static_cast<size_t>(length), 0);
    while (received < 0 && errno == EINTR);
    return static_cast<int>(received);
}

// On entry count is the number of sockets, on return the number of ready directions: one socket
// ready both ways and one only writable give 3. Since writability is always polled, a connected
// socket with room in its send buffer ends the wait at once.
bool Select(int* socks, Selected::Code* codes, int& count, int64 timeoutMicroseconds)
{
    const int n = count;
    std::vector<pollfd> fds;
    fds.reserve(n > 0 ? static_cast<size_t>(n) : 0);
    for (int i = 0; i < n; ++i)
        fds.push_back(pollfd{socks[i], POLLIN | POLLOUT, 0});
    const int ready = PollFor(fds, timeoutMicroseconds);
    count = 0;
    if (ready < 0 || AnyInvalid(fds))
    {
        for (int i = 0; i < n; ++i)
            codes[i] = Selected::None;
        return false;
    }
    for (int i = 0; i < n; ++i)
    {
        int code = Selected::None;
        if (WritableAsSelect(fds[i].revents))
            code |= Selected::Writable;
        if (ReadableAsSelect(fds[i].revents))
            code |= Selected::Readable;
        codes[i] = static_cast<Selected::Code>(code);
        count += (code & Selected::Readable ? 1 : 0) + (code & Selected::Writable ? 1 : 0);
    }
    return count > 0;
}

// Both lists end with -1, and either may be null. They are rewritten in place to hold only the
// ready sockets, so the caller must refill them before each call; a time-out or failure leaves
// them empty.
bool Select(int* readSocks, int* writeSocks, int64 timeoutMicroseconds)
{
    std::vector<pollfd> fds;
    size_t readCount = 0;
    for (int* list : {readSocks, writeSocks})
    {
        for (int i = 0; list != nullptr && list[i] != -1; ++i)
            fds.push_back(pollfd{list[i], static_cast<short>(list == readSocks ? POLLIN : POLLOUT), 0});
        if (list == readSocks)
            readCount = fds.size();
    }
    const int ready = PollFor(fds, timeoutMicroseconds);
    const bool failed = ready < 0 || AnyInvalid(fds);

    bool any = false;
    // Runs on across both lists in the order in which fds was filled; positions below readCount
    // belong to the read list.
    size_t index = 0;
    for (int* list : {readSocks, writeSocks})
    {
        if (list == nullptr)
            continue;
        int kept = 0;
        for (int i = 0; list[i] != -1; ++i, ++index)
        {
            const short revents = fds[index].revents;
            const bool isReady =
                !failed && (index < readCount ? ReadableAsSelect(revents) : WritableAsSelect(revents));
            // kept never passes i, so compacting cannot overwrite an entry that has not been
            // examined yet.
            if (isReady)
                list[kept++] = list[i];
        }
        list[kept] = -1;
        any = any || kept > 0;
    }
    return any;
}

bool SelectMultiple(fd_set& readSet, fd_set& writeSet, int64 timeoutMicroseconds, int count, ...)
{
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    std::vector<pollfd> fds;
    bool tooLarge = false;
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; ++i)
    {
        const int sock = va_arg(args, int);
        if (sock == -1)
            continue;
        // FD_SET on a number outside 0 to FD_SETSIZE - 1 would write beyond the set, so such a
        // descriptor rejects the whole call, though only after va_end has run.
        if (sock < 0 || sock >= FD_SETSIZE)
            tooLarge = true;
        fds.push_back(pollfd{sock, POLLIN | POLLOUT, 0});
    }
    va_end(args);
    if (tooLarge)
    {
        errno = EINVAL;
        return false;
    }
    // With nothing to watch, the call returns at once instead of sleeping for the time-out.
    if (fds.empty())
        return false;
    const int ready = PollFor(fds, timeoutMicroseconds);
    if (ready <= 0 || AnyInvalid(fds))
        return false;
    for (const pollfd& entry : fds)
    {
        if (ReadableAsSelect(entry.revents))
            FD_SET(entry.fd, &readSet);
        if (WritableAsSelect(entry.revents))
            FD_SET(entry.fd, &writeSet);
    }
    return true;
}
} // namespace Quorvane::Socket
