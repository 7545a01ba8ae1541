#include "server/EventLoop.h"

#include "platform/SysUtils.h"
#include "server/Connection.h"
#include "server/Listeners.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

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

std::string SystemError(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

} // namespace

TEventLoop::TEventLoop(TLoopShared& shared, std::vector<int> listeners)
    : m_shared(shared), m_config(shared.Config), m_listeners(std::move(listeners)),
      m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (!m_epoll.Valid() || !m_wake.Valid()) {
        throw Exception(SystemError("epoll", errno));
    }
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_listeners[i], &event) != 0) {
            throw Exception(SystemError("epoll", errno));
        }
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = WakeTag;
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_wake.Get(), &wake) != 0) {
        throw Exception(SystemError("epoll", errno));
    }
}

TEventLoop::~TEventLoop() = default;

void TEventLoop::Wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
}

void TEventLoop::RequestStop()
{
    m_stopRequested = true;
    Wake();
}

void TEventLoop::Complete(std::uint64_t id, THandledRequest result)
{
    {
        std::lock_guard lock(m_doneMutex);
        m_done.push_back({id, std::move(result)});
    }
    Wake();
}

void TEventLoop::ReleaseListeners()
{
    for (int fd : m_listeners) {
        ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    m_listeners.clear();
}

void TEventLoop::PauseAccepting(bool pause)
{
    m_acceptPaused = pause;
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        epoll_event event{};
        event.events = pause ? 0u : static_cast<std::uint32_t>(EPOLLIN);
        event.data.u64 = i;
        ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, m_listeners[i], &event);
    }
    if (pause) {
        m_acceptResume = TSteadyClock::now() + AcceptPause;
    }
}

void TEventLoop::Accept(std::size_t listener)
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        TDescriptor fd(::accept4(m_listeners[listener], reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                m_shared.Log(std::string("accept paused: ") + std::strerror(errno));
                PauseAccepting(true);
            }
            return;
        }
        const std::string peerText = AddressText(&peer);
        const std::size_t limit = static_cast<std::size_t>(std::max(1, m_config.MaxConnections));
        if (m_shared.OpenConnections.fetch_add(1) >= limit) {
            --m_shared.OpenConnections;
            m_shared.Log(peerText + " - refused: too many connections 0 ms");
            continue;
        }
        const int on = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        const auto now = TSteadyClock::now();
        const std::uint64_t id = FirstConnectionTag + m_nextID++;
        TEntry entry;
        entry.Connection = std::make_unique<TConnection>(std::move(fd), peerText, now, now + m_config.FrameDeadline,
                                                         m_config.MaxRequestLength);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = id;
        if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, entry.Connection->Fd(), &event) != 0) {
            --m_shared.OpenConnections;
            m_shared.Log(peerText + " - refused: " + std::strerror(errno) + " 0 ms");
            continue; // the entry's destructor closes the socket
        }
        m_connections.emplace(id, std::move(entry));
    }
}

void TEventLoop::OnConnectionEvent(std::uint64_t id, std::uint32_t events)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    TConnection& connection = *it->second.Connection;
    switch (connection.State()) {
    case TConnectionState::ReadingLength:
    case TConnectionState::ReadingBody:
        connection.OnReadable();
        if (connection.State() == TConnectionState::Handling) {
            Dispatch(id, it->second);
            return; // the connection may be gone
        }
        break;
    case TConnectionState::Writing:
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
            connection.OnWritable();
        }
        break;
    case TConnectionState::Handling:
    case TConnectionState::Finished:
        break;
    }
    if (connection.State() == TConnectionState::Finished) {
        Finish(id);
    }
}

void TEventLoop::Dispatch(std::uint64_t id, TEntry& entry)
{
    TConnection& connection = *entry.Connection;
    if (m_config.RequestHook) {
        m_config.RequestHook(connection.Peer());
    }
    std::vector<std::uint8_t> body = connection.TakeBody();
    TJob job{this, id, {}};
    // Small bodies are rebuilt here, so that requests needing neither hashing nor the database skip the hand-over
    // to a worker and back; large ones are rebuilt by the worker, so they never hold up the loop.
    if (body.size() <= LoopParseLimit) {
        TParsedRequest parsed = TRequestHandler::Parse(body.data(), body.size());
        if (TRequestHandler::TouchesOnlySessions(parsed)) {
            THandledRequest result;
            try {
                result = m_shared.Handler.Execute(std::move(parsed));
            } catch (const std::exception& e) {
                result = {};
                result.Outcome = std::string("no reply: ") + e.what();
            }
            Reply(id, std::move(result), true);
            return;
        }
        job.Request = std::move(parsed);
    } else {
        job.Request = std::move(body);
    }
    ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, connection.Fd(), nullptr);
    entry.WithWorker = true;
    m_shared.Workers.Post(std::move(job));
}

void TEventLoop::Reply(std::uint64_t id, THandledRequest result, bool registered)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    TEntry& entry = it->second;
    entry.WithWorker = false;
    entry.RequestClass = result.RequestClass.empty() ? "-" : result.RequestClass;
    entry.Outcome = std::move(result.Outcome);
    if (result.Frame.empty()) {
        entry.Connection->Fail("no reply");
        Finish(id);
        return;
    }
    entry.Connection->SetReply(std::move(result.Frame), TSteadyClock::now() + m_config.ReplyDeadline);
    if (entry.Connection->State() == TConnectionState::Finished) {
        Finish(id);
        return;
    }
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = id;
    if (::epoll_ctl(m_epoll.Get(), registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, entry.Connection->Fd(), &event) != 0) {
        entry.Connection->Fail(SystemError("epoll", errno));
        Finish(id);
    }
}

void TEventLoop::OnWake()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_wake.Get(), &count, sizeof count);
    std::deque<TDone> done;
    {
        std::lock_guard lock(m_doneMutex);
        done.swap(m_done);
    }
    for (TDone& item : done) {
        try {
            Reply(item.ID, std::move(item.Result), false);
        } catch (const std::exception& e) {
            Abort(item.ID, e.what());
        }
    }
}

void TEventLoop::Finish(std::uint64_t id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    TEntry& entry = it->second;
    TConnection& connection = *entry.Connection;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(TSteadyClock::now() - connection.Started()).count();
    std::string outcome = entry.Outcome;
    if (!connection.Failure().empty()) {
        outcome = outcome.empty() ? "closed: " + connection.Failure()
                                  : outcome + "; reply not delivered: " + connection.Failure();
    }
    const std::string line =
        connection.Peer() + " " + entry.RequestClass + " " + outcome + " " + std::to_string(elapsed) + " ms";
    // Closing the socket (the connection's destructor) also takes it out of the epoll set.
    m_connections.erase(it);
    --m_shared.OpenConnections;
    m_shared.Log(line);
}

void TEventLoop::Abort(std::uint64_t id, const char* what)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    if (it->second.WithWorker) {
        return; // its result comes back and ends the connection
    }
    try {
        it->second.Connection->Fail(std::string("internal error: ") + what);
        Finish(id);
    } catch (const std::exception&) {
        // Not even the log line could be made: close without it.
        if (m_connections.erase(id) > 0) {
            --m_shared.OpenConnections;
        }
    }
}

void TEventLoop::CheckDeadlines(TSteadyClock::time_point now)
{
    std::vector<std::uint64_t> late;
    for (auto& [id, entry] : m_connections) {
        TConnection& connection = *entry.Connection;
        const TConnectionState state = connection.State();
        if (state == TConnectionState::Handling || connection.Deadline() > now) {
            continue;
        }
        if (state == TConnectionState::Writing) {
            connection.Fail("reply not written within " + std::to_string(m_config.ReplyDeadline.count()) + " ms");
        } else {
            connection.Fail("request not complete within " + std::to_string(m_config.FrameDeadline.count()) + " ms");
        }
        late.push_back(id);
    }
    for (std::uint64_t id : late) {
        Finish(id);
    }
}

void TEventLoop::Run(std::latch& released)
{
    bool stopping = false;
    TSteadyClock::time_point graceEnd{};
    epoll_event events[EventBatch];
    for (;;) {
        auto now = TSteadyClock::now();
        if (m_stopRequested && !stopping) {
            stopping = true;
            ReleaseListeners();
            released.count_down();
            graceEnd = now + m_config.ShutdownGrace;
        }
        if (stopping && (m_connections.empty() || now >= graceEnd)) {
            break;
        }
        if (m_acceptPaused && now >= m_acceptResume) {
            PauseAccepting(false);
        }
        CheckDeadlines(now);

        // Sleep until the nearest deadline at most.
        TSteadyClock::time_point wakeAt = TSteadyClock::time_point::max();
        for (const auto& [id, entry] : m_connections) {
            if (entry.Connection->State() != TConnectionState::Handling) {
                wakeAt = std::min(wakeAt, entry.Connection->Deadline());
            }
        }
        if (m_acceptPaused) {
            wakeAt = std::min(wakeAt, m_acceptResume);
        }
        if (stopping) {
            wakeAt = std::min(wakeAt, graceEnd);
        }
        int timeout = -1;
        if (wakeAt != TSteadyClock::time_point::max()) {
            const auto wait = std::chrono::ceil<milliseconds>(wakeAt - now).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60 * 1000));
        }

        const int count = ::epoll_wait(m_epoll.Get(), events, EventBatch, timeout);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            m_shared.Log(SystemError("epoll_wait", errno));
            break;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            try {
                if (tag == WakeTag) {
                    OnWake();
                } else if (tag < m_listeners.size()) {
                    Accept(static_cast<std::size_t>(tag));
                } else if (tag >= FirstConnectionTag) {
                    OnConnectionEvent(tag, events[i].events);
                }
            } catch (const std::exception& e) {
                Abort(tag, e.what());
            }
        }
    }
    if (!stopping) {
        ReleaseListeners();
        released.count_down();
    }

    // Past the grace time: whatever is left is cut off.
    std::vector<std::uint64_t> left;
    for (auto& [id, entry] : m_connections) {
        entry.Connection->Fail("server stopping");
        left.push_back(id);
    }
    for (std::uint64_t id : left) {
        Finish(id);
    }
}
