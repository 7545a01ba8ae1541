#include "server/Server.h"

#include "server/Connection.h"
#include "server/RequestHandler.h"
#include "server/ServerBroker.h"
#include "server/UserStore.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// epoll tags below FirstConnectionTag are the listeners (by index) and the wake-up eventfd.
constexpr std::uint64_t WakeTag = 1u << 20;
constexpr std::uint64_t FirstConnectionTag = WakeTag + 1;
// How long accepting pauses when the process is out of descriptors.
constexpr milliseconds AcceptPause{100};
constexpr int EventBatch = 64;
// Largest request body the loop rebuilds itself (a sessions request with its sign takes about 60 bytes).
constexpr std::size_t LoopParseLimit = 4096;
constexpr int BindAttempts = 10;
constexpr std::size_t GeneratedPasswordLength = 16;

std::string SystemError(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

std::string AddressText(const sockaddr* address)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

void SetPort(sockaddr* address, std::uint16_t port)
{
    if (address->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
}

// Local time with milliseconds: "2026-12-22 05:11:19.123".
std::string Timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const std::size_t used = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    return std::string(text, used) + fraction;
}

// Letters and digits without the look-alikes 0/O, 1/l/I.
std::string RandomPassword()
{
    static constexpr char Alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string password;
    for (std::size_t i = 0; i < GeneratedPasswordLength; ++i)
        password.push_back(Alphabet[randombytes_uniform(sizeof Alphabet - 1)]);
    return password;
}

} // namespace

struct TServer::TDone
{
    std::uint64_t ID = 0;
    THandledRequest Result;
};

TServer::TServer(TServerConfig config)
    : m_config(std::move(config)), m_clock(m_config.Clock ? *m_config.Clock : TSystemClock::Instance())
{
    m_hasher = std::make_unique<TPasswordHasher>(m_config.HashLimits);
    m_store = std::make_unique<TUserStore>(m_config.DbPath);
    m_sessions = std::make_unique<TSessionTable>(m_clock, m_config.Sessions);
    m_throttle = std::make_unique<TLoginThrottle>(m_clock, m_config.Throttle);
    m_services = std::make_unique<TServerServices>(TServerServices{*m_store, *m_sessions, *m_hasher, *m_throttle});
    m_handler = std::make_unique<TRequestHandler>(*m_services);

    if (m_store->Empty()) {
        const bool generated = !m_config.AdminPassword || m_config.AdminPassword->empty();
        std::string password = generated ? RandomPassword() : *m_config.AdminPassword;
        if (m_store->CreateFirstAdmin("Admin", m_hasher->Hash(password))) {
            if (generated)
                LogLine(Timestamp() + " created user Admin with password " + password + " (shown only this once)");
            else
                LogLine(Timestamp() + " created user Admin with the given password");
        }
        sodium_memzero(password.data(), password.size());
    } else if (m_config.AdminPassword) {
        LogLine(Timestamp() + " the given Admin password is ignored: " + m_config.DbPath +
                " already has users (it applies to a new database only; to change a password: kolvane-server --db " +
                m_config.DbPath + " --reset-password NAME)");
    }

    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0) {
        const int error = errno;
        if (m_epoll >= 0)
            ::close(m_epoll);
        if (m_wake >= 0)
            ::close(m_wake);
        throw Exception(SystemError("epoll", error));
    }
    try {
        Bind();
    } catch (...) {
        CloseListeners();
        ::close(m_epoll);
        ::close(m_wake);
        throw;
    }
}

TServer::~TServer()
{
    Stop();
    CloseListeners();
    m_connections.clear();
    ::close(m_epoll);
    ::close(m_wake);
}

void TServer::LogLine(const std::string& line)
{
    if (m_config.Log) {
        m_config.Log(line);
        return;
    }
    std::lock_guard lock(m_logMutex);
    std::cerr << line << '\n' << std::flush;
}

void TServer::Bind()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(m_config.Port);
    const int rc =
        ::getaddrinfo(m_config.Host.empty() ? nullptr : m_config.Host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        throw Exception("cannot resolve " + m_config.Host + ": " + gai_strerror(rc));

    // Every distinct address once, in the resolver's order.
    std::vector<sockaddr_storage> addresses;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        sockaddr_storage address{};
        std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
        const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const sockaddr_storage& other) {
            return std::memcmp(&other, &address, sizeof address) == 0;
        });
        if (!seen)
            addresses.push_back(address);
    }
    ::freeaddrinfo(found);

    for (int attempt = 0;; ++attempt) {
        std::uint16_t port = m_config.Port;
        bool retry = false;
        for (sockaddr_storage address : addresses) {
            auto* sa = reinterpret_cast<sockaddr*>(&address);
            SetPort(sa, port);
            const socklen_t length = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                if (errno == EAFNOSUPPORT)
                    continue; // no such protocol family on this host
                throw Exception(SystemError("socket", errno));
            }
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (sa->sa_family == AF_INET6)
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            if (::bind(fd, sa, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
                const int error = errno;
                ::close(fd);
                if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT)
                    continue; // the address is not configured here
                if (error == EADDRINUSE && m_config.Port == 0 && !m_listeners.empty() && attempt < BindAttempts) {
                    retry = true; // the free port of the first address is taken on another one: start again
                    break;
                }
                throw Exception(SystemError("cannot listen on " + AddressText(sa), error));
            }
            sockaddr_storage bound{};
            socklen_t boundLength = sizeof bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
            const auto* bsa = reinterpret_cast<const sockaddr*>(&bound);
            port = ntohs(bsa->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(bsa)->sin6_port
                                                    : reinterpret_cast<const sockaddr_in*>(bsa)->sin_port);
            m_listeners.push_back(fd);
            m_addresses.push_back({AddressText(bsa), port});
        }
        if (!retry)
            break;
        CloseListeners();
        m_addresses.clear();
    }
    if (m_listeners.empty())
        throw Exception("cannot listen on " + m_config.Host + ": no usable address");

    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listeners[i], &event);
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = WakeTag;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake);
}

void TServer::CloseListeners()
{
    for (int fd : m_listeners) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
    }
    m_listeners.clear();
}

void TServer::Start()
{
    if (m_started)
        return;
    m_started = true;
    const int workers =
        m_config.Workers > 0 ? m_config.Workers : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    for (int i = 0; i < workers; ++i)
        m_workers.emplace_back([this] { Work(); });
    m_loop = std::thread([this] { Run(); });
}

void TServer::Stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    if (!m_started)
        return;
    m_stopRequested = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    m_loop.join();
    {
        std::lock_guard lock(m_jobMutex);
        m_workersStop = true;
        m_jobs.clear();
    }
    m_jobReady.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
    m_workers.clear();
}

void TServer::Work()
{
    for (;;) {
        TJob job;
        {
            std::unique_lock lock(m_jobMutex);
            m_jobReady.wait(lock, [this] { return m_workersStop || !m_jobs.empty(); });
            if (m_workersStop)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        auto done = std::make_unique<TDone>();
        done->ID = job.ID;
        try {
            done->Result = job.IsParsed ? m_handler->Execute(std::move(job.Parsed), job.Peer)
                                        : m_handler->Handle(job.Body.data(), job.Body.size(), job.Peer);
        } catch (const std::exception& e) {
            // Not even an error reply could be made: the loop closes the connection.
            done->Result = {};
            done->Result.Outcome = std::string("no reply: ") + e.what();
        }
        {
            std::lock_guard lock(m_doneMutex);
            m_done.push_back(std::move(done));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }
}

void TServer::PauseAccepting(bool pause)
{
    m_acceptPaused = pause;
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        epoll_event event{};
        event.events = pause ? 0u : static_cast<std::uint32_t>(EPOLLIN);
        event.data.u64 = i;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listeners[i], &event);
    }
    if (pause)
        m_acceptResume = Clock::now() + AcceptPause;
}

void TServer::Accept(std::size_t listener)
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(m_listeners[listener], reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                LogLine(Timestamp() + " accept paused: " + std::strerror(errno));
                PauseAccepting(true);
            }
            return;
        }
        const std::string peerText = AddressText(reinterpret_cast<const sockaddr*>(&peer));
        if (m_connections.size() >= static_cast<std::size_t>(std::max(1, m_config.MaxConnections))) {
            ::close(fd);
            LogLine(Timestamp() + " " + peerText + " - refused: too many connections 0 ms");
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        const auto now = Clock::now();
        const std::uint64_t id = FirstConnectionTag + m_nextID++;
        TEntry entry;
        entry.Connection =
            std::make_unique<TConnection>(fd, peerText, now, now + m_config.FrameDeadline, m_config.MaxRequestLength);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = id;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            LogLine(Timestamp() + " " + peerText + " - refused: " + std::strerror(errno) + " 0 ms");
            continue; // the entry's destructor closes the socket
        }
        m_connections.emplace(id, std::move(entry));
        m_openConnections = m_connections.size();
    }
}

void TServer::OnConnectionEvent(std::uint64_t id, std::uint32_t events)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    TConnection& connection = *it->second.Connection;
    switch (connection.State()) {
    case TConnectionState::ReadingLength:
    case TConnectionState::ReadingBody:
        connection.OnReadable();
        if (connection.State() == TConnectionState::Handling) {
            Dispatch(id, connection);
            return; // the connection may be gone
        }
        break;
    case TConnectionState::Writing:
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
            connection.OnWritable();
        break;
    case TConnectionState::Handling:
    case TConnectionState::Finished:
        break;
    }
    if (connection.State() == TConnectionState::Finished)
        Finish(id);
}

void TServer::Dispatch(std::uint64_t id, TConnection& connection)
{
    TJob job{id, connection.TakeBody(), {}, false, connection.Peer()};
    // Small bodies are rebuilt here, so that requests needing neither hashing nor the database skip the hand-over
    // to a worker and back; large ones are rebuilt by the worker, so they never hold up the loop.
    if (job.Body.size() <= LoopParseLimit) {
        job.Parsed = TRequestHandler::Parse(job.Body.data(), job.Body.size());
        job.IsParsed = true;
        job.Body.clear();
        if (TRequestHandler::TouchesOnlySessions(job.Parsed)) {
            THandledRequest result;
            try {
                result = m_handler->Execute(std::move(job.Parsed));
            } catch (const std::exception& e) {
                result = {};
                result.Outcome = std::string("no reply: ") + e.what();
            }
            Reply(id, std::move(result), true);
            return;
        }
    }
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, connection.Fd(), nullptr);
    {
        std::lock_guard lock(m_jobMutex);
        m_jobs.push_back(std::move(job));
    }
    m_jobReady.notify_one();
}

void TServer::Reply(std::uint64_t id, THandledRequest result, bool registered)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    TEntry& entry = it->second;
    entry.RequestClass = result.RequestClass.empty() ? "-" : result.RequestClass;
    entry.Outcome = std::move(result.Outcome);
    if (result.Frame.empty()) {
        entry.Connection->Fail("no reply");
        Finish(id);
        return;
    }
    entry.Connection->SetReply(std::move(result.Frame), Clock::now() + m_config.ReplyDeadline);
    if (entry.Connection->State() == TConnectionState::Finished) {
        Finish(id);
        return;
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = id;
    if (::epoll_ctl(m_epoll, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, entry.Connection->Fd(), &event) != 0) {
        entry.Connection->Fail(SystemError("epoll", errno));
        Finish(id);
    }
}

void TServer::OnWake()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof count);
    std::deque<std::unique_ptr<TDone>> done;
    {
        std::lock_guard lock(m_doneMutex);
        done.swap(m_done);
    }
    for (auto& item : done)
        Reply(item->ID, std::move(item->Result), false);
}

void TServer::Finish(std::uint64_t id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    TEntry& entry = it->second;
    TConnection& connection = *entry.Connection;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - connection.Started()).count();
    std::string outcome = entry.Outcome;
    if (!connection.Failure().empty())
        outcome = outcome.empty() ? "closed: " + connection.Failure()
                                  : outcome + "; reply not delivered: " + connection.Failure();
    LogLine(Timestamp() + " " + connection.Peer() + " " + entry.RequestClass + " " + outcome + " " +
            std::to_string(elapsed) + " ms");
    // Closing the socket (the connection's destructor) also takes it out of the epoll set.
    m_connections.erase(it);
    m_openConnections = m_connections.size();
}

void TServer::CheckDeadlines(Clock::time_point now)
{
    std::vector<std::uint64_t> late;
    for (auto& [id, entry] : m_connections) {
        TConnection& connection = *entry.Connection;
        const TConnectionState state = connection.State();
        if (state == TConnectionState::Handling || connection.Deadline() > now)
            continue;
        if (state == TConnectionState::Writing)
            connection.Fail("reply not written within " + std::to_string(m_config.ReplyDeadline.count()) + " ms");
        else
            connection.Fail("request not complete within " + std::to_string(m_config.FrameDeadline.count()) + " ms");
        late.push_back(id);
    }
    for (std::uint64_t id : late)
        Finish(id);
}

void TServer::Run()
{
    bool stopping = false;
    Clock::time_point graceEnd{};
    epoll_event events[EventBatch];
    for (;;) {
        auto now = Clock::now();
        if (m_stopRequested && !stopping) {
            stopping = true;
            CloseListeners();
            graceEnd = now + m_config.ShutdownGrace;
        }
        if (stopping && (m_connections.empty() || now >= graceEnd))
            break;
        if (m_acceptPaused && now >= m_acceptResume)
            PauseAccepting(false);
        CheckDeadlines(now);

        // Sleep until the nearest deadline at most.
        Clock::time_point wakeAt = Clock::time_point::max();
        for (const auto& [id, entry] : m_connections) {
            if (entry.Connection->State() != TConnectionState::Handling)
                wakeAt = std::min(wakeAt, entry.Connection->Deadline());
        }
        if (m_acceptPaused)
            wakeAt = std::min(wakeAt, m_acceptResume);
        if (stopping)
            wakeAt = std::min(wakeAt, graceEnd);
        int timeout = -1;
        if (wakeAt != Clock::time_point::max()) {
            const auto wait = std::chrono::ceil<milliseconds>(wakeAt - now).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60 * 1000));
        }

        const int count = ::epoll_wait(m_epoll, events, EventBatch, timeout);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            LogLine(Timestamp() + " " + SystemError("epoll_wait", errno));
            break;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == WakeTag)
                OnWake();
            else if (tag < m_listeners.size())
                Accept(static_cast<std::size_t>(tag));
            else if (tag >= FirstConnectionTag)
                OnConnectionEvent(tag, events[i].events);
        }
    }

    // Past the grace time: whatever is left is cut off.
    std::vector<std::uint64_t> left;
    for (auto& [id, entry] : m_connections) {
        entry.Connection->Fail("server stopping");
        left.push_back(id);
    }
    for (std::uint64_t id : left)
        Finish(id);
}
