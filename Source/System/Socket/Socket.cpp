// The socket layer's error model and address helpers: internal error codes,
// the translation of system error numbers, host-name look-up and the random
// order of a host's addresses.

#include "Quorvane/Socket.h"

#include "Quorvane/Debug.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <netdb.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace System_Socket
{
// Process-wide and unsynchronised in meaning (concurrent failures overwrite
// each other), atomic so that they do not race.
std::atomic<int> s_internalError{0};

namespace
{
// A generator of our own: the look-up must not reseed or draw from the C
// library's rand, which the rest of the process may rely on.
std::minstd_rand& Generator()
{
    thread_local std::minstd_rand s_generator(std::random_device{}());
    return s_generator;
}
} // namespace

int rand_range(int low, int high)
{
    QVN_ASSERTM(high > low, "rand_range(%d, %d): empty range", low, high);
    if (high <= low)
        return low;
    std::uniform_int_distribution<int> pick(low, high - 1);
    return pick(Generator());
}

int AddrCmp(const sockaddr_in& a, const sockaddr_in& b)
{
    const Quorvane::uint32 left = ntohl(a.sin_addr.s_addr);
    const Quorvane::uint32 right = ntohl(b.sin_addr.s_addr);
    return left < right ? -1 : (left > right ? 1 : 0);
}

void OrderAddresses(sockaddr_in* addresses, int count)
{
    std::sort(addresses, addresses + count,
              [](const sockaddr_in& a, const sockaddr_in& b) { return AddrCmp(a, b) < 0; });
    for (int i = 0; i + 1 < count; ++i)
        std::swap(addresses[i], addresses[rand_range(i, count)]);
}
} // namespace System_Socket

namespace Quorvane::Socket
{
bool Startup()
{
    return true;
}

bool Shutdown()
{
    return true;
}

int NativeToSocketErr(int native, int operation)
{
    if (native == 0)
        return 0;
    if ((operation == k_OpSend || operation == k_OpReceive) && (native == EWOULDBLOCK || native == EAGAIN))
        return k_ErrWouldBlock;
    if (operation == k_OpConnect && native == EINPROGRESS)
        return k_ErrInProgress;
    return native;
}

int GetLastError(int operation)
{
    return NativeToSocketErr(errno, operation);
}

int GetLastInternalError()
{
    return System_Socket::s_internalError.load(std::memory_order_relaxed);
}

void SetLastInternalError(int code)
{
    System_Socket::s_internalError.store(code, std::memory_order_relaxed);
}

int GetLastExternalError()
{
    return errno;
}

void SetLastExternalError(int code)
{
    errno = code;
}

bool Resolve(const char* host, sockaddr_in* addresses, int* count)
{
    if (addresses == nullptr || count == nullptr || *count <= 0)
        return false;
    char ownName[257];
    if (host == nullptr)
    {
        if (gethostname(ownName, sizeof(ownName) - 1) != 0)
            return false;
        ownName[sizeof(ownName) - 1] = '\0';
        host = ownName;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0)
        return false;

    int taken = 0;
    for (addrinfo* entry = found; entry != nullptr && taken < *count; entry = entry->ai_next)
    {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        sockaddr_in address{};
        address.sin_addr = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        // One entry per address, also when the system lists one several times.
        bool seen = false;
        for (int i = 0; i < taken && !seen; ++i)
            seen = addresses[i].sin_addr.s_addr == address.sin_addr.s_addr;
        if (!seen)
            addresses[taken++] = address;
    }
    freeaddrinfo(found);

    *count = taken;
    if (taken == 0)
        return false;
    System_Socket::OrderAddresses(addresses, taken);
    return true;
}

bool Resolve(const char* host, sockaddr_in& address)
{
    sockaddr_in addresses[64];
    int count = 64;
    if (!Resolve(host, addresses, &count))
        return false;
    address.sin_addr = addresses[0].sin_addr;
    return true;
}
} // namespace Quorvane::Socket
