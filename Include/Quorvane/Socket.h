// A thin layer over IPv4 TCP sockets: creating sockets with chosen buffer
// sizes, blocking and non-blocking mode, connecting by address or by host
// name (choosing among the host's addresses at random), listening, accepting,
// sending and receiving, waiting for readiness, and closing.
//
// A socket is the system's descriptor; -1 stands for no socket. Failures
// return false (or -1) and leave an internal error code (k_Err*) in a
// process-wide value; the system's own error number stays in errno. The
// internal code is set by the failing operation and never cleared by a
// success. Errors are compared by name (EINPROGRESS, EWOULDBLOCK), never by
// number, since the numbers differ between systems.
//
// Sockets are made close-on-exec. Writing to a socket whose peer has gone
// raises SIGPIPE on this system unless the write says otherwise: send through
// Send, which never raises it.
#pragma once

#include "Quorvane/Types.h"

#include <netinet/in.h>
#include <sys/select.h>

namespace Quorvane::Socket
{
// Internal error codes.
constexpr int k_ErrCreateSocket = 8000;   ///< a TCP socket cannot be created
constexpr int k_ErrSetNonblocking = 8001; ///< non-blocking mode cannot be set
constexpr int k_ErrSetBlocking = 8002;    ///< blocking mode cannot be set
constexpr int k_ErrNoSigPipe = 8003;      ///< an accepted socket cannot be kept from raising SIGPIPE
constexpr int k_ErrResolve = 8004;        ///< a host name does not resolve
constexpr int k_ErrReuseAddress = 8005;   ///< address reuse cannot be set on a listener
constexpr int k_ErrAccept = 8006;         ///< accept fails
constexpr int k_ErrBind = 8007;           ///< bind fails
constexpr int k_ErrListen = 8008;         ///< listen fails
constexpr int k_ErrConnect = 8009;        ///< connect fails outright

// Operations for error translation.
constexpr int k_OpConnect = 7000;
constexpr int k_OpSend = 7001;
constexpr int k_OpReceive = 7002;

// Translated error codes.
constexpr int k_ErrInProgress = 9000; ///< a non-blocking connect goes on
constexpr int k_ErrWouldBlock = 9001; ///< a non-blocking transfer would have to wait

/// Readiness of one socket after a select.
struct Selected
{
    enum Code
    {
        None = 0,
        Readable = 1,
        Writable = 2,
        Both = 3,
    };
};

/// Nothing to do on this system; true.
bool Startup();
bool Shutdown();

/// Makes a TCP socket. For each buffer size other than -1 (0 means 16384)
/// the socket's size is set when it differs from the present one. Failure:
/// sock = -1, k_ErrCreateSocket, false.
bool NewTCPSocket(int& sock, int receiveBuffer, int sendBuffer);

/// Clears or sets the descriptor's non-blocking flag. Failure:
/// k_ErrSetBlocking or k_ErrSetNonblocking, false.
bool SetBlocking(int sock);
bool SetNonblocking(int sock);

/// Closes the socket (switched back to blocking mode first) and sets sock to
/// -1; -1 is closed at once. errno is kept as it was. True. The bool is
/// unused.
bool CloseSocket(int& sock, bool unused = false);

/// Connects sock to address. True when connected. A non-blocking connect
/// that goes on returns false with the socket open and no internal error:
/// wait until it is writable and ask ConnectSuccess. Any other failure closes
/// the socket (the caller must not use its copy of the handle), sets
/// k_ErrConnect and returns false.
bool ConnectTCP(int sock, sockaddr_in& address);
/// Makes a socket (NewTCPSocket) in the chosen mode and connects it to
/// address (its family is set to AF_INET). On a failure other than a connect
/// in progress the socket is closed and sock is -1.
bool ConnectTCP(sockaddr_in& address, int& sock, int receiveBuffer, int sendBuffer, bool blocking);
/// The form above with the first address of Resolve(host) and the port
/// (host byte order). When the host does not resolve: sock = -1 (whatever
/// descriptor the variable held is left alone), k_ErrResolve, false.
bool ConnectTCP(const char* host, unsigned short port, int& sock, int receiveBuffer, int sendBuffer,
                bool blocking);

/// After a wait on a connecting socket: 0 when code is None (not signalled
/// yet); otherwise 1 when the connection was made, or -1 with errno set to
/// the reason it failed.
int ConnectSuccess(int sock, Selected::Code code);

/// Accepts a connection on listener; the new socket takes the listener's
/// blocking mode (a non-blocking listener gives non-blocking sockets). peer
/// receives the remote address. Failure: k_ErrAccept, false.
bool Accept(int listener, int& sock, sockaddr_in& peer);

/// A non-blocking listener on port (0: any free port) of every local
/// address. Each failing step closes the socket (sock = -1) and sets its
/// code: k_ErrCreateSocket, k_ErrReuseAddress, k_ErrSetNonblocking,
/// k_ErrBind, k_ErrListen.
bool CreateTCPListener(unsigned short port, int& sock, bool reuseAddress, int backlog, int receiveBuffer,
                       int sendBuffer);

/// Sends up to length bytes without ever raising SIGPIPE; the number sent,
/// or -1 with errno set (GetLastError(k_OpSend) tells k_ErrWouldBlock).
int Send(int sock, const void* data, int length);
/// Receives up to length bytes: the number received, 0 when the peer has
/// closed, or -1 with errno set (GetLastError(k_OpReceive) tells
/// k_ErrWouldBlock).
int Receive(int sock, void* data, int length);

/// Looks host up (null: this machine's name) and writes up to *count IPv4
/// addresses (address part only; family and port 0) into addresses, in a
/// random order, so that clients spread over a host's addresses. *count
/// becomes the number written. False when the name does not resolve or has
/// no IPv4 address. Safe on any thread.
bool Resolve(const char* host, sockaddr_in* addresses, int* count);
/// Resolves host and copies the first address's IPv4 address into address
/// (only the address part is written).
bool Resolve(const char* host, sockaddr_in& address);

/// Waits at most timeoutMicroseconds (negative: without limit) until one of
/// the count sockets is readable or writable. codes[i] receives the state of
/// socks[i]; count becomes the number of ready states (a socket both readable
/// and writable counts twice; 0 on failure). True when that is above 0.
bool Select(int* socks, Selected::Code* codes, int& count, int64 timeoutMicroseconds);
/// Waits until a socket of readSocks is readable or one of writeSocks is
/// writable. Each list ends with -1; either may be null. On return each list
/// holds, in place and in its order, the sockets that are ready, then -1.
/// True when any socket is ready.
bool Select(int* readSocks, int* writeSocks, int64 timeoutMicroseconds);
/// Clears both sets and waits for the given sockets (-1 entries skipped) to
/// be readable or writable, then leaves the ready ones in the sets. False at
/// once without a socket, and for a descriptor too large for an fd_set.
bool SelectMultiple(fd_set& readSet, fd_set& writeSet, int64 timeoutMicroseconds, int count, ...);

/// NativeToSocketErr(errno, operation).
int GetLastError(int operation);
/// Translates a system error number for an operation: EWOULDBLOCK (EAGAIN)
/// of k_OpSend or k_OpReceive becomes k_ErrWouldBlock, EINPROGRESS of
/// k_OpConnect becomes k_ErrInProgress; everything else stays as it is.
int NativeToSocketErr(int native, int operation);

int GetLastInternalError();
void SetLastInternalError(int code);
int GetLastExternalError();
void SetLastExternalError(int code);
} // namespace Quorvane::Socket

namespace System_Socket
{
/// A random number from low up to, not including, high (high > low).
int rand_range(int low, int high);
/// Compares the IPv4 addresses as unsigned numbers in host byte order:
/// -1, 0 or 1.
int AddrCmp(const sockaddr_in& a, const sockaddr_in& b);
/// Sorts the addresses by AddrCmp, then shuffles them: the order Resolve
/// gives.
void OrderAddresses(sockaddr_in* addresses, int count);
} // namespace System_Socket
