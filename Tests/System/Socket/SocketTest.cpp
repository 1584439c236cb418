// TCP sockets over loopback: creation and buffer sizes, blocking and
// non-blocking connects, accept, send and receive, readiness waits and their
// time-outs, error translation by name, and the look-up failure of a connect
// by host name.

#include "Quorvane/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace Quorvane::Socket;

// Takes the port in host order; address and port are both stored in network order, as the socket
// calls expect. Value-initialising clears the padding bytes too.
sockaddr_in Loopback(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Asks the system which port a socket was bound to, the only way to learn it after binding to port
// 0. EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value; if the
// query fails, the zeroed address makes the result 0.
unsigned short LocalPort(int sock)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    EXPECT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return ntohs(address.sin_port);
}

// Needs an open descriptor: on failure fcntl returns -1, which has every bit set and would read as
// non-blocking.
bool IsNonblocking(int sock)
{
    return (fcntl(sock, F_GETFL) & O_NONBLOCK) != 0;
}

// Descriptor numbers are reused, so ask before anything else is opened, or a new file under the
// same number would count as the old one.
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// A port nothing listens on: bound a moment ago, then released.
unsigned short ClosedPort()
{
    int sock = -1;
    EXPECT_TRUE(CreateTCPListener(0, sock, true, 1, -1, -1));
    // The port must be read before the close, since CloseSocket sets the variable to -1.
    const unsigned short port = LocalPort(sock);
    CloseSocket(sock);
    return port;
}

int BufferSize(int sock, int option)
{
    int size = 0;
    socklen_t length = sizeof(size);
    EXPECT_EQ(getsockopt(sock, SOL_SOCKET, option, &size, &length), 0);
    return size;
}

// A listener on a free port of every local address, closed at the end.
class SocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, so the tests depend on no fixed number.
        ASSERT_TRUE(CreateTCPListener(0, m_listener, true, 8, -1, -1));
        m_port = LocalPort(m_listener);
    }
    void TearDown() override
    {
        // Iterates by reference because CloseSocket writes -1 back. It also accepts -1, so a test
        // may close an element of the list early and leave it in place.
        for (int& sock : m_extra)
            CloseSocket(sock);
        CloseSocket(m_listener);
    }

    // Waits for the one socket and returns its state.
    Selected::Code Wait(int sock, Quorvane::int64 microseconds)
    {
        // The code starts as None and count goes in as the number of sockets. Select overwrites
        // both, but only the state is handed on, so callers see a time-out as None. Times are in
        // microseconds: 5000000 is five seconds.
        Selected::Code code = Selected::None;
        int count = 1;
        Select(&sock, &code, count, microseconds);
        return code;
    }

    // Accepts the next connection (waiting for it).
    int AcceptOne()
    {
        // The list ends with -1 and Select rewrites it in place, so it is built anew for each
        // call. The wait is needed because the fixture's listener is non-blocking: Accept fails at
        // once when no connection has arrived.
        int read[] = {m_listener, -1};
        EXPECT_TRUE(Select(read, nullptr, 5000000));
        int sock = -1;
        sockaddr_in peer{};
        EXPECT_TRUE(Accept(m_listener, sock, peer));
        EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
        // The list owns the socket from here on; the caller gets a copy of the number. After
        // CloseSocket on the list element, that copy is stale.
        m_extra.push_back(sock);
        return sock;
    }

    int m_listener = -1;
    unsigned short m_port = 0;
    // Sockets to close in TearDown. The order of insertion matters, because tests reach into the
    // list by position: the client is m_extra[0] when it is added before AcceptOne runs, and the
    // accepted socket is then back().
    std::vector<int> m_extra;
};

// The system may round or scale a requested buffer size (Linux doubles it), so reading back 16384
// cannot be expected. A reference socket is given 16384 directly through setsockopt, and the two
// sizes as reported are compared. An untouched socket supplies the default send size in the same
// way.
TEST_F(SocketTest, NewSocketSetsOnlyTheBufferSizesAsked)
{
    int fresh = -1;
    ASSERT_TRUE(NewTCPSocket(fresh, -1, -1));
    const int defaultSend = BufferSize(fresh, SO_SNDBUF);
    int reference = -1;
    ASSERT_TRUE(NewTCPSocket(reference, -1, -1));
    const int size = 16384;
    ASSERT_EQ(setsockopt(reference, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);

    int sock = -1;
    ASSERT_TRUE(NewTCPSocket(sock, 0, -1));
    EXPECT_GE(sock, 0);
    EXPECT_EQ(BufferSize(sock, SO_RCVBUF), BufferSize(reference, SO_RCVBUF)) << "0 means 16384";
    EXPECT_EQ(BufferSize(sock, SO_SNDBUF), defaultSend) << "-1 leaves the system's size";
    EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);
    for (int* s : {&fresh, &reference, &sock})
        CloseSocket(*s);
}

TEST_F(SocketTest, BlockingConnectAcceptSendReceive)
{
    int client = -1;
    sockaddr_in address = Loopback(m_port);
    ASSERT_TRUE(ConnectTCP(address, client, -1, -1, true));
    m_extra.push_back(client);
    EXPECT_FALSE(IsNonblocking(client));
    const int server = AcceptOne();
    // Linux does not pass O_NONBLOCK on through accept, so the mode has to be carried over by
    // Accept itself.
    EXPECT_TRUE(IsNonblocking(server)) << "takes the listener's non-blocking mode";

    const std::string message = "hello over loopback";
    EXPECT_EQ(Send(client, message.data(), static_cast<int>(message.size())),
              static_cast<int>(message.size()));
    // Masked with Readable, because an idle connection is normally writable as well and the state
    // may be Both.
    EXPECT_EQ(Wait(server, 5000000) & Selected::Readable, Selected::Readable);
    char buffer[64] = {};
    EXPECT_EQ(Receive(server, buffer, sizeof(buffer)), static_cast<int>(message.size()));
    // The buffer began as zeros and the message has 19 characters, so the rest of the 64 bytes
    // terminates the string.
    EXPECT_EQ(std::string(buffer), message);

    // Nothing more to read: a non-blocking receive says it would block.
    EXPECT_EQ(Receive(server, buffer, sizeof(buffer)), -1);
    // Must follow the failed receive directly, since the answer is worked out from errno, which
    // another call could change.
    EXPECT_EQ(GetLastError(k_OpReceive), k_ErrWouldBlock);

    // The peer closes: the receive sees the end.
    CloseSocket(m_extra[0]);
    // An orderly close counts as readable. Waiting first keeps the non-blocking receive from
    // running before the close arrives, when it would return -1 instead of 0.
    EXPECT_EQ(Wait(server, 5000000) & Selected::Readable, Selected::Readable);
    EXPECT_EQ(Receive(server, buffer, sizeof(buffer)), 0);
}

TEST_F(SocketTest, NonblockingConnectCompletesThroughSelectAndConnectSuccess)
{
    // A marker value: if ConnectTCP recorded an internal error for a connect still in progress,
    // 1234 would be gone.
    SetLastInternalError(1234);
    int client = -1;
    sockaddr_in address = Loopback(m_port);
    const bool connected = ConnectTCP(address, client, -1, -1, false);
    ASSERT_GE(client, 0) << "a connect in progress keeps its socket";
    m_extra.push_back(client);
    EXPECT_TRUE(IsNonblocking(client));
    // A loopback connect may finish at once even in non-blocking mode, so both results are
    // accepted and the error is looked at only when the call reported false.
    if (!connected)
    {
        EXPECT_EQ(GetLastError(k_OpConnect), k_ErrInProgress);
        EXPECT_EQ(GetLastInternalError(), 1234) << "in progress is not an internal error";
    }
    const Selected::Code code = Wait(client, 5000000);
    EXPECT_EQ(code & Selected::Writable, Selected::Writable);
    // ConnectSuccess has three answers: 1 for connected, 0 for not signalled yet, and -1 for
    // failed, which the refused connect below produces. The state passed in counts: with None the
    // same connected socket gives 0.
    EXPECT_EQ(ConnectSuccess(client, code), 1);
    EXPECT_EQ(ConnectSuccess(client, Selected::None), 0) << "not signalled yet";
    AcceptOne();
}

TEST_F(SocketTest, RefusedConnectsCloseTheirSocket)
{
    const unsigned short closed = ClosedPort();

    int sock = -1;
    sockaddr_in address = Loopback(closed);
    EXPECT_FALSE(ConnectTCP(address, sock, -1, -1, true));
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(GetLastInternalError(), k_ErrConnect);
    // The reason has to survive the clean-up inside ConnectTCP, which has already closed the
    // socket by now. This relies on CloseSocket leaving errno alone.
    EXPECT_EQ(errno, ECONNREFUSED);

    // Non-blocking, the refusal comes through the wait.
    address = Loopback(closed);
    const bool connected = ConnectTCP(address, sock, -1, -1, false);
    EXPECT_FALSE(connected);
    // The refusal may also come straight from the connect call, which leaves no socket to wait
    // for; then this part is skipped.
    if (sock >= 0)
    {
        const Selected::Code code = Wait(sock, 5000000);
        // Only some signal is required, not a particular one, since a failed connect can show up
        // as readable, writable or both.
        EXPECT_NE(code, Selected::None);
        EXPECT_EQ(ConnectSuccess(sock, code), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        CloseSocket(sock);
    }
}

// AcceptOne does more than tidy up: it proves that the connection reached this fixture's listener,
// and from 127.0.0.1.
TEST_F(SocketTest, ConnectByHostName)
{
    int sock = -1;
    ASSERT_TRUE(ConnectTCP("localhost", m_port, sock, -1, -1, true));
    m_extra.push_back(sock);
    AcceptOne();
}

// The look-up fails before any socket exists, so the variable still holds what the caller put
// there. The call must overwrite it with -1 without closing it. A pipe end plays the caller's
// descriptor. The top-level name "invalid" is reserved and never resolves.
TEST_F(SocketTest, FailedLookUpLeavesTheCallersDescriptorAlone)
{
    int unrelated[2];
    ASSERT_EQ(pipe(unrelated), 0);
    SetLastInternalError(0);
    int sock = unrelated[0]; // the variable held a descriptor of the caller's
    EXPECT_FALSE(ConnectTCP("no-such-host.invalid", m_port, sock, -1, -1, true));
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(GetLastInternalError(), k_ErrResolve);
    EXPECT_TRUE(IsOpen(unrelated[0])) << "a descriptor the call did not create must stay open";
    close(unrelated[0]);
    close(unrelated[1]);
}

TEST_F(SocketTest, SendToAGonePeerFailsWithoutSigpipe)
{
    int client = -1;
    sockaddr_in address = Loopback(m_port);
    ASSERT_TRUE(ConnectTCP(address, client, -1, -1, true));
    m_extra.push_back(client);
    // AcceptOne has just appended the accepted socket, so back() below is the server side. Closing
    // it through the list sets the element to -1, and TearDown does not close the number twice.
    int server = AcceptOne();
    CloseSocket(m_extra.back());

    // The first send may still be taken; the reset that answers it makes the
    // next one fail. A SIGPIPE would end the test program here.
    std::vector<char> block(65536, 'x');
    int result = 0;
    // The pause gives the reset time to arrive, and 100 rounds bound the test if no send fails. A
    // failed send ends the loop without the pause, so errno is still the one set by Send.
    for (int i = 0; i < 100 && result >= 0; ++i)
    {
        result = Send(client, block.data(), static_cast<int>(block.size()));
        if (result >= 0)
            usleep(1000);
    }
    EXPECT_EQ(result, -1);
    // Which of the two appears depends on whether the reset is reported by this send or the
    // connection is already known to be broken.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    (void)server;
}

TEST_F(SocketTest, CloseSocketKeepsErrnoAndTakesMinusOne)
{
    int none = -1;
    // EDOM and ERANGE are mathematical errors that closing a socket does not produce, so any
    // change to errno shows.
    errno = EDOM;
    EXPECT_TRUE(CloseSocket(none));
    EXPECT_EQ(errno, EDOM);

    int sock = -1;
    ASSERT_TRUE(NewTCPSocket(sock, -1, -1));
    // Keeps the number, because CloseSocket overwrites the variable and the descriptor could no
    // longer be checked.
    const int fd = sock;
    errno = ERANGE;
    EXPECT_TRUE(CloseSocket(sock));
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_FALSE(IsOpen(fd));
}

TEST_F(SocketTest, BlockingModeSwitches)
{
    int sock = -1;
    ASSERT_TRUE(NewTCPSocket(sock, -1, -1));
    EXPECT_TRUE(SetNonblocking(sock));
    EXPECT_TRUE(IsNonblocking(sock));
    EXPECT_TRUE(SetBlocking(sock));
    EXPECT_FALSE(IsNonblocking(sock));
    CloseSocket(sock);

    // After the close sock is -1, so both calls must fail, each with an internal error of its own.
    EXPECT_FALSE(SetNonblocking(sock));
    EXPECT_EQ(GetLastInternalError(), k_ErrSetNonblocking);
    EXPECT_FALSE(SetBlocking(sock));
    EXPECT_EQ(GetLastInternalError(), k_ErrSetBlocking);
}

TEST_F(SocketTest, ListenerOnATakenPortFailsAtBind)
{
    // The odd starting values here and for accepted below show that a failing call writes -1
    // itself rather than leaving the variable as it was.
    int second = 12345;
    EXPECT_FALSE(CreateTCPListener(m_port, second, false, 1, -1, -1));
    EXPECT_EQ(second, -1);
    EXPECT_EQ(GetLastInternalError(), k_ErrBind);

    int accepted = 7;
    sockaddr_in peer{};
    EXPECT_FALSE(Accept(m_listener, accepted, peer)) << "no connection is waiting";
    EXPECT_EQ(GetLastInternalError(), k_ErrAccept);
    EXPECT_EQ(accepted, -1);
}

TEST_F(SocketTest, SelectTimesOutWhenNothingIsReady)
{
    // An empty read list and no write list: only the time-out ends it.
    int empty[] = {-1};
    EXPECT_FALSE(Select(empty, nullptr, 20000));
    EXPECT_EQ(empty[0], -1);

    // The listener with no connection waiting is neither readable nor
    // (being a listener) writable.
    int sock = m_listener;
    // Starts as Both, so None at the end must have been written by Select; a time-out clears the
    // states as well as the count.
    Selected::Code code = Selected::Both;
    int count = 1;
    EXPECT_FALSE(Select(&sock, &code, count, 20000));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(code, Selected::None);
}

TEST_F(SocketTest, SelectListsAreCompactedToTheReadySockets)
{
    int client = -1;
    sockaddr_in address = Loopback(m_port);
    ASSERT_TRUE(ConnectTCP(address, client, -1, -1, true));
    m_extra.push_back(client);
    const int server = AcceptOne();

    int idle = -1;
    ASSERT_TRUE(CreateTCPListener(0, idle, true, 1, -1, -1));
    m_extra.push_back(idle);

    ASSERT_EQ(Send(client, "ping", 4), 4);
    // Readable: the server side (data waiting), not the idle listener.
    int read[] = {idle, server, -1};
    int write[] = {idle, client, -1};
    ASSERT_TRUE(Select(read, write, 5000000));
    EXPECT_EQ(read[0], server);
    EXPECT_EQ(read[1], -1);
    EXPECT_EQ(write[0], client);
    EXPECT_EQ(write[1], -1);

    // The counted form: two sockets both writable, one also readable.
    int socks[] = {client, server};
    Selected::Code codes[2];
    int count = 2;
    ASSERT_TRUE(Select(socks, codes, count, 5000000));
    EXPECT_EQ(codes[0], Selected::Writable);
    EXPECT_EQ(codes[1], Selected::Both);
    // On return count is the number of signalled states, not of sockets: one for the client
    // (writable) and two for the server (readable and writable).
    EXPECT_EQ(count, 3);

    fd_set readSet;
    fd_set writeSet;
    // The number after the time-out says how many descriptors follow. A -1 among them is skipped,
    // but a call with nothing else fails.
    EXPECT_TRUE(SelectMultiple(readSet, writeSet, 5000000, 3, client, -1, server));
    EXPECT_TRUE(FD_ISSET(server, &readSet));
    EXPECT_FALSE(FD_ISSET(client, &readSet));
    EXPECT_TRUE(FD_ISSET(client, &writeSet));
    EXPECT_FALSE(SelectMultiple(readSet, writeSet, 0, 2, -1, -1)) << "no socket at all";
    // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set, so such a number
    // must be refused before it is used.
    EXPECT_FALSE(SelectMultiple(readSet, writeSet, 0, 1, FD_SETSIZE + 5)) << "too large for an fd_set";
}

TEST(SocketErrorTest, TranslationComparesErrorsByName)
{
    struct Case
    {
        int native;
        int operation;
        int expected;
    };
    // The operation decides the translation. EINPROGRESS changes only for a connect, and
    // EWOULDBLOCK for a send or receive but not for a connect; other numbers pass through.
    const Case cases[] = {
        {0, k_OpConnect, 0},
        {EINPROGRESS, k_OpConnect, k_ErrInProgress},
        {EINPROGRESS, k_OpSend, EINPROGRESS},
        {EWOULDBLOCK, k_OpSend, k_ErrWouldBlock},
        {EAGAIN, k_OpReceive, k_ErrWouldBlock},
        {EWOULDBLOCK, k_OpConnect, EWOULDBLOCK},
        {ECONNREFUSED, k_OpConnect, ECONNREFUSED},
        // The other system's numbers for "would block" and "in progress"
        // mean something else here and must pass unchanged.
        {35, k_OpSend, 35},
        {36, k_OpConnect, 36},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NativeToSocketErr(c.native, c.operation), c.expected) << c.native << " / " << c.operation;

    errno = EINPROGRESS;
    EXPECT_EQ(GetLastError(k_OpConnect), k_ErrInProgress);
    SetLastExternalError(EPIPE);
    EXPECT_EQ(GetLastExternalError(), EPIPE);
}

TEST(SocketAddressTest, ResolveLocalhost)
{
    sockaddr_in address{};
    // A marker that shows whether the single-address form touches the port.
    address.sin_port = htons(99);
    ASSERT_TRUE(Resolve("localhost", address));
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(address.sin_port), 99) << "only the address part is written";

    // Left uninitialised, so the zero family and port checked below must have been written by
    // Resolve. This differs from the single-address form, which keeps the port.
    sockaddr_in many[4];
    // Goes in as the room in the array and comes back as the number of addresses found.
    int count = 4;
    ASSERT_TRUE(Resolve("127.0.0.1", many, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(many[0].sin_family, 0);
    EXPECT_EQ(many[0].sin_port, 0);

    count = 4;
    EXPECT_FALSE(Resolve("no-such-host.invalid", many, &count));
}

TEST(SocketAddressTest, AddrCmpComparesInHostOrder)
{
    auto make = [](const char* text)
    {
        sockaddr_in address{};
        inet_pton(AF_INET, text, &address.sin_addr);
        return address;
    };
    EXPECT_EQ(System_Socket::AddrCmp(make("10.0.0.1"), make("10.0.0.2")), -1);
    EXPECT_EQ(System_Socket::AddrCmp(make("10.0.0.2"), make("9.255.255.255")), 1)
        << "not byte-wise on the wire";
    EXPECT_EQ(System_Socket::AddrCmp(make("200.0.0.1"), make("10.0.0.1")), 1) << "unsigned";
    EXPECT_EQ(System_Socket::AddrCmp(make("1.2.3.4"), make("1.2.3.4")), 0);
}

TEST(SocketAddressTest, AddressOrderIsARandomPermutationWithoutTouchingRand)
{
    const char* texts[] = {"10.0.0.3", "10.0.0.1", "10.0.0.2"};
    std::set<std::vector<Quorvane::uint32>> orders;
    std::srand(77);
    // The first value after seeding with 77. The same seed is set again, so rand() must return
    // this value after all the shuffles; a single hidden call to it would move the sequence on.
    const int expectedRand = std::rand();
    std::srand(77);
    for (int run = 0; run < 200; ++run)
    {
        sockaddr_in addresses[3] = {};
        for (int i = 0; i < 3; ++i)
            inet_pton(AF_INET, texts[i], &addresses[i].sin_addr);
        System_Socket::OrderAddresses(addresses, 3);
        std::vector<Quorvane::uint32> order;
        for (const sockaddr_in& address : addresses)
            order.push_back(ntohl(address.sin_addr.s_addr) & 0xFF);
        std::vector<Quorvane::uint32> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<Quorvane::uint32>{1, 2, 3})) << "a permutation";
        orders.insert(order);
    }
    // Three addresses have 3! = 6 orders. With a uniform shuffle, the chance of missing a given
    // one in 200 runs is (5/6)^200, about 1.5e-16, so the test does not fail by bad luck in
    // practice.
    EXPECT_EQ(orders.size(), 6u) << "every order of three comes up in 200 runs";
    EXPECT_EQ(std::rand(), expectedRand) << "the C library's generator was left alone";

    for (int i = 0; i < 100; ++i)
    {
        // The upper bound is excluded: the results are 5, 6 or 7.
        const int value = System_Socket::rand_range(5, 8);
        EXPECT_GE(value, 5);
        EXPECT_LT(value, 8);
    }
}

// A blocking pair on two threads moves a large block in both directions
// through partial sends and receives.
TEST(ThreadedSocketTest, BlockingTransferBetweenThreads)
{
    int listener = -1;
    ASSERT_TRUE(CreateTCPListener(0, listener, true, 1, -1, -1));
    const unsigned short port = LocalPort(listener);
    // The server thread may reach Accept before the client connects; a non-blocking listener would
    // make it fail there instead of waiting.
    ASSERT_TRUE(SetBlocking(listener));

    std::vector<char> payload(4 * 1024 * 1024);
    // i * 7 alone repeats every 256 bytes. Adding the number of the 4096-byte block makes
    // neighbouring blocks differ, so a lost or swapped block changes the data.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + (i >> 12));

    std::vector<char> echoed;
    std::thread server(
        [&]
        {
            int sock = -1;
            sockaddr_in peer{};
            ASSERT_TRUE(Accept(listener, sock, peer));
            EXPECT_FALSE(IsNonblocking(sock)) << "a blocking listener gives blocking sockets";
            std::vector<char> buffer(65536);
            size_t total = 0;
            // The client never signals an end, so the server counts bytes and stops at the
            // payload's size. Its close is then what ends the reader's loop.
            while (total < payload.size())
            {
                const int n = Receive(sock, buffer.data(), static_cast<int>(buffer.size()));
                ASSERT_GT(n, 0);
                for (int sent = 0; sent < n;)
                {
                    const int m = Send(sock, buffer.data() + sent, n - sent);
                    ASSERT_GT(m, 0);
                    sent += m;
                }
                total += static_cast<size_t>(n);
            }
            CloseSocket(sock);
        });

    int client = -1;
    ASSERT_TRUE(ConnectTCP("127.0.0.1", port, client, 65536, 65536, true));
    // Reading must run beside the sending. The server echoes each piece before it takes the next,
    // so with nobody draining the echo the buffers would fill, the server would block in Send, and
    // then the client would too.
    std::thread reader(
        [&]
        {
            std::vector<char> buffer(65536);
            for (;;)
            {
                const int n = Receive(client, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0)
                    break;
                echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + n);
            }
        });
    for (size_t sent = 0; sent < payload.size();)
    {
        const int n = Send(client, payload.data() + sent, static_cast<int>(payload.size() - sent));
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    // The server's close gives the reader its end of stream, so both joins return. The client may
    // be closed and echoed read only after the reader is done, as that thread uses both by
    // reference.
    server.join();
    reader.join();
    CloseSocket(client);
    CloseSocket(listener);
    EXPECT_TRUE(echoed == payload);
}
} // namespace
