#include "tests/support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// Polls in short slices so that the destructor's stop flag is seen promptly.
constexpr int SliceMs = 10;

} // namespace

int ListenOnLoopback(TLoopback family, std::uint16_t& port)
{
    const int domain = family == TLoopback::IPv4 ? AF_INET : AF_INET6;
    const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == TLoopback::IPv4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(family == TLoopback::IPv4 ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return fd;
}

void PrintTo(TLoopback family, std::ostream* os)
{
    *os << (family == TLoopback::IPv4 ? "IPv4" : "IPv6");
}

bool LoopbackAvailable(TLoopback family)
{
    std::uint16_t port = 0;
    const int fd = ListenOnLoopback(family, port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

std::string Frame(const std::string& body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    return frame + body;
}

TScriptedPeer::TScriptedPeer(TLoopback family) : m_family(family)
{
    m_listen = ListenOnLoopback(family, m_port);
    if (m_listen < 0) {
        throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(errno));
    }
}

TScriptedPeer::~TScriptedPeer()
{
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    ::close(m_listen);
}

std::string TScriptedPeer::Address() const
{
    return m_family == TLoopback::IPv4 ? "127.0.0.1" : "::1";
}

TScriptedPeer& TScriptedPeer::ReadFrame()
{
    m_steps.push_back({TStep::TKind::ReadFrame, {}, 0, {}});
    return *this;
}

TScriptedPeer& TScriptedPeer::ReadBytes(std::size_t count)
{
    m_steps.push_back({TStep::TKind::ReadBytes, {}, count, {}});
    return *this;
}

TScriptedPeer& TScriptedPeer::Send(std::string bytes)
{
    m_steps.push_back({TStep::TKind::Send, std::move(bytes), 0, {}});
    return *this;
}

TScriptedPeer& TScriptedPeer::Pause(int ms)
{
    m_steps.push_back({TStep::TKind::Pause, {}, static_cast<std::size_t>(ms), {}});
    return *this;
}

TScriptedPeer& TScriptedPeer::WaitUntil(std::function<bool()> condition)
{
    m_steps.push_back({TStep::TKind::WaitUntil, {}, 0, std::move(condition)});
    return *this;
}

TScriptedPeer& TScriptedPeer::Close()
{
    m_steps.push_back({TStep::TKind::Close, {}, 0, {}});
    return *this;
}

TScriptedPeer& TScriptedPeer::Reset()
{
    m_steps.push_back({TStep::TKind::Reset, {}, 0, {}});
    return *this;
}

void TScriptedPeer::Start()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_done = false;
    m_clientClosed = false;
    m_thread = std::thread([this] { Run(); });
}

bool TScriptedPeer::Finish(int timeoutMs)
{
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_done && TClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!m_done) {
        Fail("script still running at Finish");
        return false;
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error.empty();
}

std::string TScriptedPeer::Error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

std::string TScriptedPeer::Request() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_request;
}

bool TScriptedPeer::HasPendingConnection() const
{
    pollfd entry{m_listen, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

void TScriptedPeer::Fail(const std::string& why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_error.empty()) {
        m_error = why;
    }
}

bool TScriptedPeer::WaitReadable(int fd, int limitMs)
{
    const auto deadline = TClock::now() + std::chrono::milliseconds(limitMs);
    while (!m_stop) {
        pollfd entry{fd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, SliceMs);
        if (rc > 0) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return false;
        }
        if (TClock::now() >= deadline) {
            return false;
        }
    }
    return false;
}

void TScriptedPeer::Run()
{
    int fd = -1;
    if (WaitReadable(m_listen, StepLimitMs)) {
        fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) {
        Fail("no connection accepted");
        m_done = true;
        return;
    }
    ++m_accepted;
    bool open = true;
    for (const TStep& step : m_steps) {
        if (step.Kind == TStep::TKind::Close) {
            ::close(fd);
            open = false;
            break;
        }
        if (step.Kind == TStep::TKind::Reset) {
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::close(fd);
            open = false;
            break;
        }
        if (!RunStep(fd, step)) {
            break;
        }
    }
    if (open) {
        Drain(fd);
        ::close(fd);
    }
    m_steps.clear();
    m_done = true;
}

bool TScriptedPeer::RunStep(int fd, const TStep& step)
{
    switch (step.Kind) {
    case TStep::TKind::ReadFrame: {
        std::string head;
        if (!ReadExactly(fd, 4, head)) {
            return false;
        }
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) {
            length = (length << 8) | static_cast<std::uint8_t>(head[static_cast<std::size_t>(i)]);
        }
        if (length > 16u * 1024 * 1024) {
            Fail("request frame announces " + std::to_string(length) + " bytes");
            return false;
        }
        std::string body;
        const bool ok = ReadExactly(fd, length, body);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_request += head + body;
        return ok;
    }
    case TStep::TKind::ReadBytes: {
        std::string bytes;
        const bool ok = ReadExactly(fd, step.Count, bytes);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_request += bytes;
        return ok;
    }
    case TStep::TKind::Send: {
        std::size_t sent = 0;
        while (sent < step.Bytes.size()) {
            const ssize_t n = ::send(fd, step.Bytes.data() + sent, step.Bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Fail(std::string("send failed: ") + std::strerror(errno));
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    case TStep::TKind::Pause:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.Count));
        return true;
    case TStep::TKind::WaitUntil: {
        const auto deadline = TClock::now() + std::chrono::milliseconds(StepLimitMs);
        while (!step.Condition()) {
            if (m_stop || TClock::now() >= deadline) {
                Fail("condition not reached");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    case TStep::TKind::Close:
    case TStep::TKind::Reset:
        break;
    }
    return true;
}

bool TScriptedPeer::ReadExactly(int fd, std::size_t count, std::string& into)
{
    char buffer[4096];
    while (into.size() < count) {
        if (!WaitReadable(fd, StepLimitMs)) {
            Fail("timed out reading from the client");
            return false;
        }
        const std::size_t want = std::min(sizeof buffer, count - into.size());
        const ssize_t n = ::recv(fd, buffer, want, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            m_clientClosed = true;
            Fail("client closed after " + std::to_string(into.size()) + " of " + std::to_string(count) + " bytes");
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void TScriptedPeer::Drain(int fd)
{
    char buffer[4096];
    while (WaitReadable(fd, StepLimitMs)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            m_clientClosed = true;
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_request.append(buffer, static_cast<std::size_t>(n));
    }
}

bool LocalhostResolvesTo(TLoopback family)
{
    addrinfo hints{};
    hints.ai_family = family == TLoopback::IPv4 ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", "1", &hints, &found) != 0) {
        return false;
    }
    ::freeaddrinfo(found);
    return true;
}
