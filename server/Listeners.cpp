/*
 * Turns a host and port into listening sockets that share one port. The name is resolved to
 * distinct addresses, then each is bound in turn; with port 0 the system picks the port for the
 * first one and the rest must get the same. Addresses this machine lacks are passed over, while a
 * port conflict either restarts the whole pass or raises an exception. The text helpers format
 * addresses for messages and for callers.
 */
#include "server/Listeners.h"

#include "platform/Cp1251.h"
#include "platform/SysUtils.h"
#include "platform/SystemText.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Counts the repeats after the first pass, so a port 0 request gives up on a conflict in pass 11.
constexpr int BindAttempts = 10;

// Any family but AF_INET6 is treated as IPv4, which holds because Resolve drops all others.
void SetPort(sockaddr* address, std::uint16_t port)
{
    if (address->sa_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
    }
}

std::uint16_t PortOf(const sockaddr* address)
{
    return ntohs(address->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                                : reinterpret_cast<const sockaddr_in*>(address)->sin_port);
}

// Every distinct address of `host` once, in the resolver's order.
std::vector<sockaddr_storage> Resolve(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE makes an empty host, passed as null, resolve to the wildcard addresses; it has no
    // effect when a host is given. AI_NUMERICSERV spares a service name lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        throw Exception("cannot resolve " + host + ": " + gai_strerror(rc));
    }
    std::vector<sockaddr_storage> addresses;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
            continue;
        }
        // Zeroed first, since the comparison below covers the whole storage and the resolver fills
        // only the part its family uses.
        sockaddr_storage address{};
        std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
        const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const sockaddr_storage& other) {
            return std::memcmp(&other, &address, sizeof address) == 0;
        });
        if (!seen) {
            addresses.push_back(address);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

enum class TBindResult
{
    Bound,
    Unavailable, // the address or its family is not configured here
    PortTaken,
};

// Listens on `address`; `error` is errno of a failure the caller reports.
TBindResult ListenOn(sockaddr_storage address, TListener& listener, int& error)
{
    auto* sa = reinterpret_cast<sockaddr*>(&address);
    const socklen_t length = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    TDescriptor fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        // A system without IPv6 fails here already, before bind; the address is skipped like an
        // unconfigured one.
        if (errno == EAFNOSUPPORT) {
            return TBindResult::Unavailable;
        }
        throw Exception(Cp1251ToUtf8(SystemError("socket", errno)));
    }
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (sa->sa_family == AF_INET6) {
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd.Get(), sa, length) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0) {
        // Saved at once, because later calls may overwrite errno.
        error = errno;
        if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT) {
            return TBindResult::Unavailable;
        }
        if (error == EADDRINUSE) {
            return TBindResult::PortTaken;
        }
        throw Exception(Cp1251ToUtf8(SystemError("cannot listen on " + AddressText(&address), error)));
    }
    // Asks the socket for its address, since with port 0 only the system knows the port it chose.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
    listener.Socket = std::move(fd);
    listener.Address = {AddressText(&bound), PortOf(reinterpret_cast<const sockaddr*>(&bound))};
    return TBindResult::Bound;
}

} // namespace

std::string AddressText(const void* sockaddrStorage)
{
    const auto* address = static_cast<const sockaddr*>(sockaddrStorage);
    const std::uint16_t port = PortOf(address);
    // Appended piece by piece: GCC 12 reports a false overlap (-Wrestrict) in the chained operator+ form.
    std::string text;
    if (address->sa_family == AF_INET6) {
        // The brackets keep the address's own colons apart from the one before the port.
        text.append("[").append(HostText(sockaddrStorage)).append("]");
    } else {
        text.append(HostText(sockaddrStorage));
    }
    text.append(":").append(std::to_string(port));
    return text;
}

std::string HostText(const void* sockaddrStorage)
{
    const auto* address = static_cast<const sockaddr*>(sockaddrStorage);
    char host[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, host, sizeof host);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, host, sizeof host);
    }
    return host;
}

std::vector<TListener> BindListeners(const std::string& host, std::uint16_t port)
{
    const std::vector<sockaddr_storage> addresses = Resolve(host, port);
    for (int attempt = 0;; ++attempt) {
        std::vector<TListener> listeners;
        // Stays 0 until the first address is bound, then carries the port it received to the
        // others.
        std::uint16_t chosen = port;
        bool retry = false;
        for (sockaddr_storage address : addresses) {
            SetPort(reinterpret_cast<sockaddr*>(&address), chosen);
            TListener listener;
            int error = 0;
            const TBindResult bound = ListenOn(address, listener, error);
            if (bound == TBindResult::Unavailable) {
                continue;
            }
            if (bound == TBindResult::PortTaken) {
                // A new pass helps only if the port was picked by the system and an earlier
                // address holds it. If the first gets 40001 and 40001 is taken on the second, the
                // next pass asks for a fresh port. A port the caller fixed fails at once.
                if (port == 0 && !listeners.empty() && attempt < BindAttempts) {
                    retry = true; // the free port of the first address is taken on another one: start again
                    break;
                }
                throw Exception(Cp1251ToUtf8(SystemError("cannot listen on " + AddressText(&address), error)));
            }
            chosen = listener.Address.Port;
            listeners.push_back(std::move(listener));
        }
        if (retry) {
            continue;
        }
        // Reached when every address was unavailable.
        if (listeners.empty()) {
            throw Exception("cannot listen on " + host + ": no usable address");
        }
        return listeners;
    }
}
