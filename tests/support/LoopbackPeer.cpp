/*
 * Opens, connects, reads and writes TCP sockets on the loopback interface, and runs an epoll
 * server on top of them. The client helpers block and build on each other: an exchange connects,
 * sends with SendAll and reads through ReadExactly, which polls before each recv. TLoopbackPeer
 * opens its listeners first, then starts one TLoop thread per listener; a connection stays with
 * the loop that accepted it and goes from collecting a request to sending one reply to closing.
 * The loops share the owner's reply, answer function, options, stop flag and counter, and the flag
 * must be set before they are destroyed.
 */
#include "tests/support/LoopbackPeer.h"

#include "protocol/Frame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void NoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// How often a serving thread looks at the stop flag.
constexpr int StopCheckMs = 20;

} // namespace

void PrintTo(TLoopback family, std::ostream* os)
{
    *os << (family == TLoopback::IPv4 ? "IPv4" : "IPv6");
}

std::string LoopbackText(TLoopback family)
{
    return family == TLoopback::IPv4 ? "127.0.0.1" : "::1";
}

// On a failure after its creation the socket is closed, and port is written only on success.
// Passing the stored port into another call, with reusePort set on both, puts a second listener on
// the same port.
int ListenOnLoopback(TLoopback family, std::uint16_t& port, bool reusePort, int backlog)
{
    const int domain = family == TLoopback::IPv4 ? AF_INET : AF_INET6;
    const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reusePort) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == TLoopback::IPv4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        *in = LoopbackAddress(port);
        length = sizeof *in;
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(port);
        length = sizeof *in6;
    }
    // getsockname overwrites the address with the bound one, which is how a request for port 0
    // learns the port the kernel picked.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // close may change errno, which Open turns into its message.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    port = ntohs(family == TLoopback::IPv4 ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return fd;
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

sockaddr_in LoopbackAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int ConnectToLoopback(std::uint16_t port, std::uint8_t source)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (source != 1) {
        // The port is picked at connect, so one source address is not limited to one set of free ports.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in from = LoopbackAddress(0);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + source);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    const sockaddr_in address = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    NoDelay(fd);
    return fd;
}

bool WaitReadable(int fd, int limitMs)
{
    // A signal restarts the wait with the full limit. A hang-up or a socket error also makes poll
    // return 1, and the recv that follows reports it.
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, limitMs);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        return rc > 0;
    }
}

bool ReadExactly(int fd, void* data, std::size_t count, int limitMs)
{
    auto* to = static_cast<char*>(data);
    // The limit applies to each wait, not to the whole read: a peer sending one byte a second can
    // stretch a 100-byte read to about 100 seconds under a limit of 10000 ms. A count of zero
    // succeeds without touching the socket.
    while (count != 0) {
        if (!WaitReadable(fd, limitMs)) {
            return false;
        }
        const ssize_t n = ::recv(fd, to, count, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        to += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const void* data, std::size_t count)
{
    const auto* from = static_cast<const char*>(data);
    while (count != 0) {
        // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; without it
        // SIGPIPE would by default end the process.
        const ssize_t n = ::send(fd, from, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        from += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string Frame(const std::string& body)
{
    return MakeFrame(body);
}

std::string ReadFrame(int fd, int limitMs)
{
    std::string frame(FrameHeaderSize, '\0');
    if (!ReadExactly(fd, frame.data(), FrameHeaderSize, limitMs)) {
        return {};
    }
    const std::int32_t length = DecodeFrameLength(reinterpret_cast<const std::uint8_t*>(frame.data()));
    // The announced length is checked before it sizes the buffer and the second read.
    if (!FrameLengthAccepted(length, LoopbackFrameLimit)) {
        return {};
    }
    frame.resize(FrameHeaderSize + static_cast<std::size_t>(length));
    if (!ReadExactly(fd, frame.data() + FrameHeaderSize, static_cast<std::size_t>(length), limitMs)) {
        return {};
    }
    return frame;
}

bool LoopbackExchange(std::uint16_t port, const std::string& request, std::size_t replySize)
{
    const int fd = ConnectToLoopback(port);
    if (fd < 0) {
        return false;
    }
    // The buffer stays with the thread, so repeated exchanges of one reply size allocate once. Its
    // contents are not returned.
    static thread_local std::string reply;
    reply.resize(replySize);
    const bool ok = SendAll(fd, request.data(), request.size()) && ReadExactly(fd, reply.data(), replySize);
    ::close(fd);
    return ok;
}

std::string LoopbackFrameExchange(std::uint16_t port, const std::string& request, int limitMs)
{
    const int fd = ConnectToLoopback(port);
    if (fd < 0) {
        return {};
    }
    std::string reply;
    if (SendAll(fd, request.data(), request.size())) {
        reply = ReadFrame(fd, limitMs);
    }
    ::close(fd);
    return reply;
}

// One serving thread: its own listener on the shared port, its own epoll set, non-blocking sockets.
class TLoopbackPeer::TLoop
{
public:
    // Takes ownership of the listener. The destructor does not run when a constructor throws, so
    // the failure path has to call Release itself.
    TLoop(TLoopbackPeer& owner, int listener) : m_owner(owner), m_listener(listener)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_listener;
        if (m_epoll < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event) != 0) {
            Release();
            throw std::runtime_error("loopback peer: no epoll set");
        }
    }
    TLoop(const TLoop&) = delete;
    TLoop& operator=(const TLoop&) = delete;
    ~TLoop()
    {
        // The join comes before Release because the thread uses these descriptors until it
        // returns. It returns only once the owner's stop flag is set, so destroying a started loop
        // without the flag would wait for ever.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        Release();
    }

    void Start()
    {
        m_thread = std::thread([this] { Run(); });
    }

private:
    // Out is null while the request is collected and set once there is a reply to send; Replied
    // then marks the wait for the client's close. A connection gets one reply, however many frames
    // it sends.
    struct TConnection
    {
        std::string In;
        std::string Answer;               // the reply made for this request (an answering peer)
        const std::string* Out = nullptr; // what is being sent
        std::size_t Sent = 0;
        bool Replied = false;
    };

    void Release()
    {
        for (std::size_t fd = 0; fd < m_connections.size(); ++fd) {
            if (m_connections[fd]) {
                ::close(static_cast<int>(fd));
            }
        }
        m_connections.clear();
        if (m_epoll >= 0) {
            ::close(m_epoll);
            m_epoll = -1;
        }
        if (m_listener >= 0) {
            ::close(m_listener);
            m_listener = -1;
        }
    }

    // Destroys the TConnection, so a reference to it must not be used after this call. Closing the
    // descriptor also takes it out of the epoll set.
    void Close(int fd)
    {
        ::close(fd);
        m_connections[static_cast<std::size_t>(fd)].reset();
    }

    void Watch(int fd, std::uint32_t events, int op)
    {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, op, fd, &event);
    }

    void Accept()
    {
        // Takes connections until accept4 fails, normally with EAGAIN on an empty queue. This
        // relies on Open making the listener non-blocking: a blocking one would hold the thread
        // here, away from the stop flag.
        for (;;) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            NoDelay(fd);
            // Descriptor 9 needs ten slots. Growing moves the pointers, not the TConnection
            // objects they own.
            if (m_connections.size() <= static_cast<std::size_t>(fd)) {
                m_connections.resize(static_cast<std::size_t>(fd) + 1);
            }
            m_connections[static_cast<std::size_t>(fd)] = std::make_unique<TConnection>();
            Watch(fd, EPOLLIN, EPOLL_CTL_ADD);
            // The request is often in by now: answered without a wait for its event.
            OnEvent(fd);
        }
    }

    // Sends what is left of the reply; true when the connection is done with (closed).
    bool Flush(int fd, TConnection& c)
    {
        while (c.Sent < c.Out->size()) {
            const ssize_t n = ::send(fd, c.Out->data() + c.Sent, c.Out->size() - c.Sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The socket buffer is full, so the loop waits for room and leaves further input
                // unread. Sent keeps the place: with 300 of 1000 bytes gone, the next call goes on
                // from byte 300.
                Watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
                return false;
            }
            if (n <= 0) {
                Close(fd);
                return true;
            }
            c.Sent += static_cast<std::size_t>(n);
        }
        // An empty reply skips the loop and arrives here at once, with no bytes sent.
        c.Replied = true;
        if (!m_owner.m_options.AwaitClientClose) {
            Close(fd);
            return true;
        }
        // Back to input, so that the client's close wakes the loop; EPOLLOUT left on would report
        // the writable socket over and over.
        Watch(fd, EPOLLIN, EPOLL_CTL_MOD);
        return false;
    }

    void OnEvent(int fd)
    {
        // An event of a connection closed earlier in the same batch finds nothing.
        if (static_cast<std::size_t>(fd) >= m_connections.size() || !m_connections[static_cast<std::size_t>(fd)]) {
            return;
        }
        TConnection& c = *m_connections[static_cast<std::size_t>(fd)];
        if (c.Out != nullptr && !c.Replied) {
            Flush(fd, c);
            return;
        }
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (n <= 0) {
                Close(fd);
                return;
            }
            // Bytes that come after the reply are read and dropped: left in the socket, they would
            // keep the level-triggered epoll set firing and hold back the client's close behind
            // them.
            if (!c.Replied) {
                c.In.append(buffer, static_cast<std::size_t>(n));
            }
            // A short read means the socket is empty for now. Whatever comes later, a close
            // included, raises a new event.
            if (static_cast<std::size_t>(n) < sizeof buffer) {
                break;
            }
        }
        if (c.Replied || c.In.size() < FrameHeaderSize) {
            return;
        }
        const std::int32_t length = DecodeFrameLength(reinterpret_cast<const std::uint8_t*>(c.In.data()));
        if (!FrameLengthAccepted(length, LoopbackFrameLimit)) {
            Close(fd);
            return;
        }
        const std::size_t frameSize = FrameHeaderSize + static_cast<std::size_t>(length);
        if (c.In.size() < frameSize) {
            return;
        }
        if (m_owner.m_answer) {
            // Cuts off bytes beyond the first frame, so the function is given exactly one.
            c.In.resize(frameSize);
            // Kept in the connection because Out points to it and the send may span several
            // events. With several threads the function may run concurrently.
            c.Answer = m_owner.m_answer(c.In);
            c.Out = &c.Answer;
        } else {
            c.Out = &m_owner.m_reply;
        }
        // Counted before the send, so a client that has its reply already finds itself in
        // Served().
        ++m_owner.m_served;
        Flush(fd, c);
    }

    void Run()
    {
        epoll_event events[64];
        while (!m_owner.m_stop) {
            // A timeout gives 0 and an error -1; either way no event is handled and the stop flag
            // is read again.
            const int n = ::epoll_wait(m_epoll, events, 64, StopCheckMs);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == m_listener) {
                    Accept();
                } else {
                    OnEvent(events[i].data.fd);
                }
            }
        }
    }

    TLoopbackPeer& m_owner;
    int m_listener = -1;
    int m_epoll = -1;
    std::vector<std::unique_ptr<TConnection>> m_connections; // by descriptor
    std::thread m_thread;
};

TLoopbackPeer::TLoopbackPeer(std::string reply, TLoopbackPeerOptions options)
    : m_reply(std::move(reply)), m_options(options)
{
    Open();
}

TLoopbackPeer::TLoopbackPeer(TAnswer answer, TLoopbackPeerOptions options)
    : m_answer(std::move(answer)), m_options(options)
{
    Open();
}

void TLoopbackPeer::Open()
{
    // Zero or a negative count gives one thread. SO_REUSEPORT has to be on the first listener too,
    // so it is decided before the loop.
    const int threads = std::max(1, m_options.Threads);
    const bool reusePort = threads > 1;
    for (int i = 0; i < threads; ++i) {
        // The first call turns m_port from 0 into a real port, and later calls bind that same
        // port.
        const int listener = ListenOnLoopback(m_options.Family, m_port, reusePort, 1024);
        if (listener < 0) {
            m_stop = true;
            m_loops.clear();
            throw std::runtime_error(std::string("loopback peer cannot listen: ") + std::strerror(errno));
        }
        ::fcntl(listener, F_SETFL, O_NONBLOCK);
        m_loops.push_back(std::make_unique<TLoop>(*this, listener));
    }
    // Threads start only after the listeners are up, so a listener that fails above leaves no
    // running thread to join.
    for (auto& loop : m_loops) {
        loop->Start();
    }
}

TLoopbackPeer::~TLoopbackPeer()
{
    m_stop = true;
    m_loops.clear();
}
