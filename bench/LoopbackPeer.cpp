/*
 * Runs both ends of a blocking TCP exchange over 127.0.0.1. The peer's constructor is already
 * listening when it starts the thread that runs Serve, so a client can connect as soon as the
 * object exists. That thread works on members set before it started, and m_stop tells it to end.
 * Serve and RawExchange move their bytes through the same two loops, ReadExactly and WriteAll, so
 * partial transfers are handled alike on both ends.
 */
#include "bench/LoopbackPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Every wait of the peer is bounded, so a broken client never hangs a run.
constexpr int WaitLimitMs = 5000;

bool WaitReadable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, WaitLimitMs) > 0;
}

bool WriteAll(int fd, const char* data, std::size_t count)
{
    while (count != 0) {
        // MSG_NOSIGNAL turns a connection closed by the other side into an error return instead of
        // a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

void NoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

bool ReadExactly(int fd, void* data, std::size_t count)
{
    auto* to = static_cast<char*>(data);
    while (count != 0) {
        // The limit starts afresh for each chunk, so a slow but steady sender may take longer than
        // WaitLimitMs in total.
        if (!WaitReadable(fd)) {
            return false;
        }
        const ssize_t n = ::recv(fd, to, count, 0);
        if (n <= 0) {
            return false;
        }
        to += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

sockaddr_in LoopbackAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

TLoopbackPeer::TLoopbackPeer(std::string reply) : m_reply(std::move(reply))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel pick a free port; getsockname reads it back below.
    sockaddr_in address = LoopbackAddress(0);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 128) != 0) {
        throw std::runtime_error("loopback peer cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

TLoopbackPeer::~TLoopbackPeer()
{
    // Set before the shutdown, so the woken loop sees it; the join comes before the close, so
    // Serve never polls a closed descriptor.
    m_stop = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
}

void TLoopbackPeer::Serve()
{
    std::vector<char> body;
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        NoDelay(fd);
        unsigned char head[4];
        if (ReadExactly(fd, head, sizeof head)) {
            // Little-endian: bytes 40 01 00 00 in hex give 64 + 256 = 320. A length of 0 reads no
            // body and still gets the reply.
            const std::uint32_t length =
                head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
            body.resize(length);
            if (ReadExactly(fd, body.data(), length)) {
                WriteAll(fd, m_reply.data(), m_reply.size());
            }
        }
        ::close(fd);
    }
}

bool RawExchange(std::uint16_t port, const std::string& request, std::size_t replySize)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_in address = LoopbackAddress(port);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (ok) {
        NoDelay(fd);
        ok = WriteAll(fd, request.data(), request.size());
    }
    // Kept per thread, so repeated exchanges of one size don't allocate again.
    static thread_local std::vector<char> reply;
    reply.resize(replySize);
    ok = ok && ReadExactly(fd, reply.data(), replySize);
    ::close(fd);
    return ok;
}
