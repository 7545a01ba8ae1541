#include "platform/Sockets.h"

#include "platform/SocketWait.h"
#include "platform/SystemText.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Connects a blocking socket; a connect interrupted by a signal goes on in the background, so wait for it.
bool ConnectBlocking(int fd, const sockaddr* address, socklen_t length, int& error)
{
    if (::connect(fd, address, length) == 0) {
        return true;
    }
    if (errno != EINTR) {
        error = errno;
        return false;
    }
    for (;;) {
        pollfd entry{fd, POLLOUT, 0};
        const int rc = ::poll(&entry, 1, -1);
        if (rc > 0) {
            break;
        }
        if (rc < 0 && errno != EINTR) {
            error = errno;
            return false;
        }
    }
    int soError = 0;
    socklen_t soLength = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0) {
        error = errno;
        return false;
    }
    if (soError != 0) {
        error = soError;
        return false;
    }
    return true;
}

} // namespace

TClientSocket::~TClientSocket()
{
    SetActive(false);
}

void TClientSocket::SetActive(bool active)
{
    if (active) {
        if (m_fd < 0) {
            Connect();
        }
    } else if (m_fd >= 0) {
        m_channel.reset();
        ::close(m_fd);
        m_fd = -1;
    }
}

void TClientSocket::Connect()
{
    if (Host.empty()) {
        throw ESocketError("Connect error: no host given");
    }
    if (Port < 1 || Port > 65535) {
        throw ESocketError(Format("Connect error: port %d is outside 1..65535", static_cast<int>(Port)));
    }

    const std::vector<TSocketAddress> addresses = Resolver ? Resolver(Host, Port) : ResolveHost(Host, Port);

    // Every address the resolver gives is tried in turn ("localhost" may be ::1 and 127.0.0.1, and a server
    // may listen on only one of them); the last failure is reported when none connects.
    int lastError = ECONNREFUSED;
    for (const TSocketAddress& entry : addresses) {
        const int fd = ::socket(entry.Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        if (!ConnectBlocking(fd, reinterpret_cast<const sockaddr*>(&entry.Address), entry.Length, lastError)) {
            ::close(fd);
            continue;
        }
        // Frames are written in few calls and answered at once: no Nagle delay.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_fd = fd;
        return;
    }
    RaiseSocketError("Connect", lastError);
}

std::vector<TSocketAddress> ResolveHost(const std::string& host, std::int32_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = IntToStr(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        const int code = rc == EAI_SYSTEM ? errno : rc;
        throw ESocketError(Format("Lookup error %d, %s", code, LookupErrorText(rc, code).c_str()));
    }
    std::vector<TSocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        TSocketAddress address;
        std::memcpy(&address.Address, entry->ai_addr, entry->ai_addrlen);
        address.Length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

void TClientSocket::StartChannel(std::uint32_t timeoutMs)
{
    if (!m_channel) {
        m_channel = MakeChannel(timeoutMs);
    }
}

std::unique_ptr<TSecureChannel> TClientSocket::MakeChannel(std::uint32_t)
{
    return nullptr;
}

TWinSocketStream::TWinSocketStream(TClientSocket& socket, std::uint32_t timeoutMs)
    : m_socket(socket), m_timeout(timeoutMs)
{
    if (socket.ClientType != TClientType::ctBlocking) {
        throw ESocketError("Socket must be in blocking mode");
    }
    socket.StartChannel(timeoutMs);
}

std::size_t TWinSocketStream::Read(void* buffer, std::size_t count)
{
    return ReadScattered(buffer, count, nullptr, 0);
}

std::size_t TWinSocketStream::ReadScattered(void* first, std::size_t firstCount, void* second, std::size_t secondCount)
{
    const int fd = m_socket.Handle();
    if (fd < 0) {
        RaiseSocketError("Read", ENOTCONN);
    }
    if (TSecureChannel* channel = m_socket.Channel()) {
        // The second buffer takes only what has already come in behind the first.
        std::size_t got = channel->Read(first, firstCount, m_timeout);
        if (got == firstCount && secondCount != 0) {
            got += channel->Read(second, secondCount, 0);
        }
        return got;
    }
    iovec pieces[2] = {{first, firstCount}, {second, secondCount}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = secondCount != 0 ? 2 : 1;
    // The receive is tried first and waited for only when nothing is there yet: in an exchange the reply has
    // usually arrived by the time it is read, and a poll before every receive doubled the system calls.
    const auto deadline = DeadlineAfter(m_timeout);
    for (;;) {
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            RaiseSocketError("Read", errno);
        }
        if (errno != EINTR && !PollUntil(fd, POLLIN, deadline, "Read")) {
            return 0;
        }
    }
}

std::size_t TWinSocketStream::Write(const void* buffer, std::size_t count)
{
    return WriteGathered(buffer, count, nullptr, 0);
}

std::size_t TWinSocketStream::WriteGathered(const void* first, std::size_t firstCount, const void* second,
                                            std::size_t secondCount)
{
    const int fd = m_socket.Handle();
    if (fd < 0) {
        RaiseSocketError("Write", ENOTCONN);
    }
    if (TSecureChannel* channel = m_socket.Channel()) {
        // One write for both pieces: the frame's length and body still leave together.
        std::string joined(static_cast<const char*>(first), firstCount);
        if (secondCount != 0) {
            joined.append(static_cast<const char*>(second), secondCount);
        }
        return channel->Write(joined.data(), joined.size(), m_timeout);
    }
    // Everything goes out within the one time limit, as a blocking send would take it; what was sent when the
    // time runs out is returned. MSG_NOSIGNAL: a closed peer gives EPIPE, never SIGPIPE.
    const auto deadline = DeadlineAfter(m_timeout);
    const std::size_t count = firstCount + secondCount;
    std::size_t sent = 0;
    while (sent < count) {
        iovec pieces[2];
        int used = 0;
        if (sent < firstCount) {
            pieces[used++] = {const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(first)) + sent,
                              firstCount - sent};
        }
        if (secondCount != 0) {
            const std::size_t skip = sent > firstCount ? sent - firstCount : 0;
            pieces[used++] = {const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(second)) + skip,
                              secondCount - skip};
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(used);

        // Sent at once while the socket buffer has room; the wait comes only when it is full.
        const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!PollUntil(fd, POLLOUT, deadline, "Write")) {
                break;
            }
            continue;
        }
        if (sent != 0) {
            break; // part went out; the next call reports the error
        }
        RaiseSocketError("Write", errno);
    }
    return sent;
}

std::int64_t TWinSocketStream::Seek(std::int64_t, TSeekOrigin)
{
    return 0;
}

void TWinSocketStream::SetSize(std::int64_t) {}

bool TWinSocketStream::WaitForData(std::uint32_t timeoutMs)
{
    const int fd = m_socket.Handle();
    if (fd < 0) {
        RaiseSocketError("Read", ENOTCONN);
    }
    if (TSecureChannel* channel = m_socket.Channel()) {
        return channel->WaitForData(timeoutMs);
    }
    return PollUntil(fd, POLLIN, DeadlineAfter(timeoutMs), "Read");
}
