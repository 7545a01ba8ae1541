// Who gets in: a place under the connection limit is taken before each accept (at the limit, from a connection
// that gives way), the peer's source must be within its share, and a flood waits in the listen backlog.
#include "platform/Cp1251.h"
#include "platform/SysUtils.h"
#include "platform/SystemText.h"
#include "server/Connection.h"
#include "server/EventLoop.h"
#include "server/Listeners.h"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

using std::chrono::milliseconds;

namespace {

// How long accepting pauses when the process is out of descriptors.
constexpr milliseconds DescriptorPause{100};
// How often a loop at the connection limit looks whether a connection has ended (on any loop).
constexpr milliseconds LimitRecheck{5};
// Connections accepted per listener and loop turn; the rest wait for the next turn.
constexpr int AcceptsPerTurn = 16;

std::size_t ConnectionLimit(const TServerConfig& config)
{
    return static_cast<std::size_t>(std::max(1, config.MaxConnections));
}

} // namespace

void TEventLoop::Accept(std::size_t listener, bool all)
{
    for (int taken = 0; all || taken < AcceptsPerTurn; ++taken) {
        std::optional<TPlace> place = TakePlace(all);
        if (!place) {
            return;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        TDescriptor fd(::accept4(m_listeners[listener], reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            if (AcceptFailed(errno)) {
                continue;
            }
            return;
        }
        TAddressLease source = m_shared.Peers.Admit(HostText(&peer));
        if (!source) {
            m_shared.Events.Refused(TConnectionRefusal::PerAddress);
            continue; // closed by the descriptor; counted for the summary line; nobody was replaced for it
        }
        bool probation = false;
        if (place->Replaced) {
            Evict(*place->Replaced);
            // A client sends its request as soon as it is connected; one that has sent nothing by now is the
            // first to give way again, so idle connections queued in the backlog cannot hold up the others there.
            char byte = 0;
            probation = ::recv(fd.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
        }
        Open(listener, std::move(fd), peer, std::move(*place), std::move(source), probation);
    }
}

std::optional<TEventLoop::TPlace> TEventLoop::TakePlace(bool all)
{
    // A place is taken before the accept, so the loops together never pass the limit (but for the moment
    // between a new connection's accept and the end of the one it replaces).
    TPlace place{TCountLease(m_shared.OpenConnections), std::nullopt};
    if (place.Lease.Before() < ConnectionLimit(m_config) || all) {
        return place;
    }
    place.Replaced = PickEvictable(TSteadyClock::now());
    // One that came on probation may have sent its request since: it is served, and another is picked.
    for (int retry = 0; place.Replaced && retry < 3 && HasInput(*place.Replaced); ++retry) {
        OnConnectionEvent(*place.Replaced, EPOLLIN);
        place.Replaced = PickEvictable(TSteadyClock::now());
    }
    if (!place.Replaced) {
        PauseAccepting(TSteadyClock::now() + LimitRecheck); // the rest waits in the listen backlog
        return std::nullopt;
    }
    return place;
}

bool TEventLoop::AcceptFailed(int error)
{
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
        return true;
    }
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        m_shared.Events.Refused(TConnectionRefusal::Descriptors);
        m_shared.AcceptFailures.Count({}, Cp1251ToUtf8(SystemErrorText(error))); // one line per interval
        PauseAccepting(TSteadyClock::now() + DescriptorPause);
    }
    return false;
}

void TEventLoop::Open(std::size_t listener, TDescriptor fd, const sockaddr_storage& peer, TPlace place,
                      TAddressLease source, bool probation)
{
    const int on = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (m_config.SendBuffer > 0) {
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &m_config.SendBuffer, sizeof m_config.SendBuffer);
    }

    const auto now = TSteadyClock::now();
    const std::uint64_t id = FirstConnectionTag + m_nextID++;
    TEntry entry;
    entry.Place = std::move(place.Lease);
    entry.Source = std::move(source);
    entry.Probation = probation;
    entry.AcceptTurn = m_turn;
    entry.Connection = std::make_unique<TConnection>(std::move(fd), AddressText(&peer), now,
                                                     now + m_config.FrameDeadline, m_config.MaxRequestLength);
    if (m_shared.Tls != nullptr && listener >= m_shared.FirstTlsListener) {
        entry.Connection->UseTls(*m_shared.Tls);
    }
    entry.Counted = TCountLease(m_shared.Connections);
    const auto it = m_connections.emplace(id, std::move(entry)).first;
    if (!Watch(id, it->second)) {
        it->second.Logged = true; // accepted and closed at once: not an exchange
        Close(it);
    }
}

std::optional<std::uint64_t> TEventLoop::PickEvictable(TSteadyClock::time_point now)
{
    // Reservoir sampling: each candidate is equally likely, in one pass.
    std::optional<std::uint64_t> picked;
    std::uint64_t seen = 0;
    for (const auto& [id, entry] : m_connections) {
        const TConnection& connection = *entry.Connection;
        // One accepted in this turn has not had its events looked at yet.
        if (!connection.Unfinished() || entry.AcceptTurn == m_turn ||
            (!entry.Probation && now - connection.Started() < m_config.EvictionGrace)) {
            continue;
        }
        ++seen;
        m_random = m_random * 6364136223846793005ULL + 1442695040888963407ULL;
        if ((m_random >> 33) % seen == 0) {
            picked = id;
        }
    }
    return picked;
}

bool TEventLoop::HasInput(std::uint64_t id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end() || !it->second.Probation) {
        return false;
    }
    char byte = 0;
    return ::recv(it->second.Connection->Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void TEventLoop::Evict(std::uint64_t id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    m_shared.Dropped.Count(SourceOf(it->second.Source.Address()));
    ++m_shared.DroppedTotal;
    it->second.Logged = true; // summed up, not one line each
    Close(it);
}

void TEventLoop::PauseAccepting(TSteadyClock::time_point until)
{
    if (!m_acceptPaused) {
        for (int fd : m_listeners) {
            ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
        }
    }
    m_acceptPaused = true;
    m_acceptResume = until;
}

void TEventLoop::ResumeAccepting()
{
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        epoll_event event{};
        // Every loop watches the same listeners; the kernel wakes one of the loops waiting for each connection.
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        event.data.u64 = i;
        if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_listeners[i], &event) != 0) {
            throw Exception(Cp1251ToUtf8(SystemError("epoll", errno)));
        }
    }
    m_acceptPaused = false;
}

void TEventLoop::ResumeAcceptingWhenRoom(TSteadyClock::time_point now)
{
    if (!m_acceptPaused || m_stopping || now < m_acceptResume) {
        return;
    }
    if (m_shared.OpenConnections.load() < ConnectionLimit(m_config) || PickEvictable(now)) {
        ResumeAccepting();
    } else {
        m_acceptResume = now + LimitRecheck;
    }
}
