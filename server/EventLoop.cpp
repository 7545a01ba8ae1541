#include "server/EventLoop.h"

#include "platform/Cp1251.h"
#include "platform/SysUtils.h"
#include "platform/SystemText.h"
#include "protocol/Frame.h"
#include "server/Connection.h"
#include "server/Listeners.h"
#include "server/PasswordHash.h"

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
constexpr milliseconds DescriptorPause{100};
// How often a loop at the connection limit looks whether a connection has ended (on any loop).
constexpr milliseconds LimitRecheck{5};
// Connections accepted per listener and loop turn; the rest wait for the next turn.
constexpr int AcceptsPerTurn = 16;
constexpr int EventBatch = 64;
// Largest request body the loop rebuilds itself (a sessions request with its sign takes about 60 bytes).
constexpr std::size_t LoopParseLimit = 4096;
// A sessions list whose reply was longer than this is built and encoded by a worker from then on.
constexpr std::size_t LoopReplyLimit = 64 * 1024;
// Addresses the refusal summary tells apart; refusals from others are only counted.
constexpr std::size_t SummaryAddresses = 1024;

} // namespace

void TEventSummary::Count(const std::string& source, const std::string& detail)
{
    std::lock_guard lock(m_mutex);
    const auto now = TSteadyClock::now();
    if (m_total == 0 && now - m_last >= m_interval) {
        m_last = now; // the interval this event is summed up in
    }
    ++m_total;
    if (!detail.empty()) {
        m_detail = detail;
    }
    if (!source.empty() && (m_sources.size() < SummaryAddresses || m_sources.count(source) > 0)) {
        ++m_sources[source];
    }
}

TSteadyClock::time_point TEventSummary::SummaryDue()
{
    std::lock_guard lock(m_mutex);
    return m_total > 0 ? m_last + m_interval : TSteadyClock::time_point::max();
}

std::optional<std::string> TEventSummary::TakeSummary(TSteadyClock::time_point now)
{
    std::lock_guard lock(m_mutex);
    if (m_total == 0 || now - m_last < m_interval) {
        return std::nullopt;
    }
    const auto most = std::max_element(m_sources.begin(), m_sources.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string line = m_describe(m_total);
    if (most != m_sources.end()) {
        line += "; most from " + most->first + " (" + std::to_string(most->second) + ")";
    }
    if (!m_detail.empty()) {
        line += "; the latest: " + m_detail;
    }
    m_total = 0;
    m_sources.clear();
    m_detail.clear();
    m_last = now;
    return line;
}

TPeerCounts::TPeerCounts(int limit, std::chrono::milliseconds interval)
    : m_limit(limit < 1 ? 1 : limit),
      m_refused(
          [this](std::size_t count) {
              return "refused " + std::to_string(count) + " connection" + (count == 1 ? "" : "s") + " over " +
                     std::to_string(m_limit) + " from one address";
          },
          interval)
{
}

bool TPeerCounts::Admit(const std::string& address)
{
    const std::string source = SourceOf(address);
    {
        std::lock_guard lock(m_mutex);
        int& open = m_open[source];
        if (open < m_limit) {
            ++open;
            return true;
        }
    }
    m_refused.Count(source);
    return false;
}

void TPeerCounts::Release(const std::string& address)
{
    const std::string source = SourceOf(address);
    std::lock_guard lock(m_mutex);
    const auto it = m_open.find(source);
    if (it != m_open.end() && --it->second <= 0) {
        m_open.erase(it);
    }
}

TSteadyClock::time_point TPeerCounts::SummaryDue()
{
    return m_refused.SummaryDue();
}

std::optional<std::string> TPeerCounts::TakeSummary(TSteadyClock::time_point now)
{
    return m_refused.TakeSummary(now);
}

TEventLoop::TEventLoop(TLoopShared& shared, std::vector<int> listeners)
    : m_shared(shared), m_config(shared.Config), m_listeners(std::move(listeners)),
      m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_random(reinterpret_cast<std::uintptr_t>(this) ^
               static_cast<std::uint64_t>(TSteadyClock::now().time_since_epoch().count()))
{
    if (!m_epoll.Valid() || !m_wake.Valid()) {
        throw Exception(Cp1251ToUtf8(SystemError("epoll", errno)));
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = WakeTag;
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_wake.Get(), &wake) != 0) {
        throw Exception(Cp1251ToUtf8(SystemError("epoll", errno)));
    }
    ResumeAccepting();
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
    if (!m_acceptPaused) {
        for (int fd : m_listeners) {
            ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
        }
    }
    m_listeners.clear();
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

void TEventLoop::Accept(std::size_t listener, bool all)
{
    const std::size_t limit = static_cast<std::size_t>(std::max(1, m_config.MaxConnections));
    for (int taken = 0; all || taken < AcceptsPerTurn; ++taken) {
        // A place is taken before the accept, so the loops together never pass the limit (but for the moment
        // between a new connection's accept and the end of the one it replaces).
        std::optional<std::uint64_t> replaced;
        if (m_shared.OpenConnections.fetch_add(1) >= limit && !all) {
            replaced = PickEvictable(TSteadyClock::now());
            // One that came on probation may have sent its request since: it is served, and another is picked.
            for (int retry = 0; replaced && retry < 3 && HasInput(*replaced); ++retry) {
                OnConnectionEvent(*replaced, EPOLLIN);
                replaced = PickEvictable(TSteadyClock::now());
            }
            if (!replaced) {
                --m_shared.OpenConnections;
                PauseAccepting(TSteadyClock::now() + LimitRecheck); // the rest waits in the listen backlog
                return;
            }
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        TDescriptor fd(::accept4(m_listeners[listener], reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            const int error = errno;
            --m_shared.OpenConnections;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
                continue;
            }
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                m_shared.Events.Refused(TConnectionRefusal::Descriptors);
                m_shared.AcceptFailures.Count({}, Cp1251ToUtf8(SystemErrorText(error))); // one line per interval
                PauseAccepting(TSteadyClock::now() + DescriptorPause);
            }
            return;
        }
        std::string address = HostText(&peer);
        if (!m_shared.Peers.Admit(address)) {
            --m_shared.OpenConnections;
            m_shared.Events.Refused(TConnectionRefusal::PerAddress);
            continue; // closed by the descriptor; counted for the summary line; nobody was replaced for it
        }
        bool probation = false;
        if (replaced) {
            Evict(*replaced);
            // A client sends its request as soon as it is connected; one that has sent nothing by now is the
            // first to give way again, so idle connections queued in the backlog cannot hold up the others there.
            char byte = 0;
            probation = ::recv(fd.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
        }
        const int on = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (m_config.SendBuffer > 0) {
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &m_config.SendBuffer, sizeof m_config.SendBuffer);
        }

        const auto now = TSteadyClock::now();
        const std::uint64_t id = FirstConnectionTag + m_nextID++;
        TEntry entry;
        entry.Address = std::move(address);
        entry.Probation = probation;
        entry.AcceptTurn = m_turn;
        entry.Connection = std::make_unique<TConnection>(std::move(fd), AddressText(&peer), now,
                                                         now + m_config.FrameDeadline, m_config.MaxRequestLength);
        if (m_shared.Tls != nullptr && listener >= m_shared.FirstTlsListener) {
            entry.Connection->UseTls(*m_shared.Tls);
        }
        const auto it = m_connections.emplace(id, std::move(entry)).first;
        ++m_shared.Connections;
        if (!Watch(id, it->second)) {
            it->second.Logged = true; // accepted and closed at once: not an exchange
            Close(it);
        }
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
    m_shared.Dropped.Count(SourceOf(it->second.Address));
    ++m_shared.DroppedTotal;
    it->second.Logged = true; // summed up, not one line each
    Close(it);
}

void TEventLoop::LogSummaries(TSteadyClock::time_point now)
{
    for (TEventSummary* summary : {&m_shared.Dropped, &m_shared.TlsFailures, &m_shared.AcceptFailures}) {
        if (const auto line = summary->TakeSummary(now)) {
            m_shared.Events.Log(TLogLevel::Warning, *line);
        }
    }
    if (const auto line = m_shared.Peers.TakeSummary(now)) {
        m_shared.Events.Log(TLogLevel::Warning, *line);
    }
}

TSteadyClock::time_point TEventLoop::SummariesDue()
{
    return std::min({m_shared.Peers.SummaryDue(), m_shared.Dropped.SummaryDue(), m_shared.TlsFailures.SummaryDue(),
                     m_shared.AcceptFailures.SummaryDue()});
}

bool TEventLoop::Watch(std::uint64_t id, TEntry& entry)
{
    TConnection& connection = *entry.Connection;
    std::uint32_t wanted = 0;
    switch (connection.State()) {
    case TConnectionState::ReadingLength:
    case TConnectionState::ReadingBody:
        // A TLS handshake may wait for the socket to take its bytes.
        wanted = (connection.TlsWaitsToWrite() ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
        break;
    case TConnectionState::Draining:
        wanted = EPOLLIN | EPOLLRDHUP;
        break;
    case TConnectionState::Handling:
        // With a worker: only whether the client gives up is of interest.
        wanted = entry.Abandoned && !entry.Abandoned->load() ? static_cast<std::uint32_t>(EPOLLRDHUP) : 0u;
        break;
    case TConnectionState::Writing:
        wanted = connection.TlsWaitsToRead() ? EPOLLIN : EPOLLOUT;
        break;
    case TConnectionState::Finished:
        wanted = 0;
        break;
    }
    if (wanted == entry.Watched) {
        return true;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = id;
    const int operation = entry.Watched == 0 ? EPOLL_CTL_ADD : (wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
    if (::epoll_ctl(m_epoll.Get(), operation, connection.Fd(), &event) != 0) {
        connection.Fail(Cp1251ToUtf8(SystemError("epoll", errno)));
        return false;
    }
    entry.Watched = wanted;
    return true;
}

void TEventLoop::OnConnectionEvent(std::uint64_t id, std::uint32_t events)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    TEntry& entry = it->second;
    TConnection& connection = *entry.Connection;
    switch (connection.State()) {
    case TConnectionState::ReadingLength:
    case TConnectionState::ReadingBody:
        connection.OnReadable();
        if (connection.State() == TConnectionState::Handling) {
            Dispatch(id, entry);
            return; // the connection may be gone
        }
        break;
    case TConnectionState::Handling:
        if (entry.Abandoned && !entry.Abandoned->exchange(true)) {
            ++m_shared.ClientsGone; // the client has closed: a login not yet started is dropped
        }
        break;
    case TConnectionState::Writing:
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) || connection.TlsWaitsToRead()) {
            connection.OnWritable();
        }
        break;
    case TConnectionState::Draining:
        connection.OnReadable();
        break;
    case TConnectionState::Finished:
        break;
    }
    Advance(id, entry);
}

void TEventLoop::Advance(std::uint64_t id, TEntry& entry)
{
    TConnection& connection = *entry.Connection;
    if (connection.State() == TConnectionState::Draining && !entry.Logged) {
        LogExchange(entry); // the reply is with the client's system
        ReleaseReply(entry);
    }
    if (connection.State() == TConnectionState::Finished || !Watch(id, entry)) {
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
    TJob job;
    job.Owner = this;
    job.ID = id;
    job.Peer = connection.Peer();
    job.Address = entry.Address;
    // Small bodies are rebuilt here, so that requests needing neither hashing nor the database skip the hand-over
    // to a worker and back; large ones are rebuilt by the worker, so they never hold up the loop.
    if (body.size() <= LoopParseLimit) {
        TParsedRequest parsed = TRequestHandler::Parse(body.data(), body.size());
        WipeBytes(body.data(), body.size()); // a login's password, scrambled
        if (m_shared.Sessions.InMemory() && TRequestHandler::TouchesOnlySessions(parsed) &&
            !(parsed.Kind == TRequestKind::Sessions && m_shared.LargeSessionsList.load())) {
            THandledRequest result;
            try {
                result = m_shared.Handler.Execute(std::move(parsed), connection.Peer());
            } catch (const std::exception& e) {
                result = {};
                result.Outcome = std::string("no reply: ") + e.what();
                result.Report.Outcome = TRequestOutcome::ServerError;
            }
            Reply(id, std::move(result));
            return;
        }
        job.Request = std::move(parsed);
    } else {
        job.Request = std::move(body);
    }
    entry.Abandoned = std::make_shared<std::atomic<bool>>(false);
    job.Abandoned = entry.Abandoned;
    entry.WithWorker = true;
    if (!Watch(id, entry)) {
        entry.WithWorker = false;
        Finish(id);
        return;
    }
    m_shared.Workers.Post(std::move(job));
}

void TEventLoop::Reply(std::uint64_t id, THandledRequest result)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    TEntry& entry = it->second;
    TConnection& connection = *entry.Connection;
    entry.WithWorker = false;
    entry.RequestName = result.RequestName;
    entry.Outcome = std::move(result.Outcome);
    entry.LoginSign = std::move(result.LoginSign);
    const TRequestKind kind = result.Report.Kind;
    if (result.Ok && (kind == TRequestKind::Sessions || kind == TRequestKind::StopSessions)) {
        m_shared.LargeSessionsList = result.Frame.size() > LoopReplyLimit; // what a reply encodes of its own
    }
    entry.Report = std::move(result.Report);
    if (entry.Abandoned && entry.Abandoned->load()) {
        connection.Fail("closed by the client before its reply");
        Finish(id);
        return;
    }
    if (result.Frame.empty()) {
        connection.Fail("no reply");
        Finish(id);
        return;
    }
    const std::size_t own = result.Frame.size();
    const std::size_t size = result.Size();
    TReplySegments shared = result.Segments;
    connection.SetReply(std::move(result.Frame), std::move(result.Segments),
                        TSteadyClock::now() + m_config.ReplyDeadline, m_config.DrainLimit);
    if (connection.State() == TConnectionState::Writing) {
        // The client does not read it as fast as it comes: the reply waits in memory, within the common budget.
        // A buffer replies share is counted once, by the first of them.
        std::size_t counted = m_shared.ReplyBytes.fetch_add(own) + own;
        entry.ReplyBytes = own;
        entry.Unread = true;
        ++m_shared.UnreadReplies;
        if (!shared.empty()) {
            counted = m_shared.SharedReplies.Hold(shared, m_shared.ReplyBytes);
            entry.SharedReply = std::move(shared);
        }
        if (counted > m_config.ReplyMemory) {
            m_shared.Events.Refused(TConnectionRefusal::ReplyMemory);
            ReleaseReply(entry);
            connection.Fail("reply of " + std::to_string(size) + " bytes over the memory left for unread replies");
            Finish(id);
            return;
        }
    }
    Advance(id, entry);
}

void TEventLoop::ReleaseReply(TEntry& entry)
{
    m_shared.ReplyBytes -= entry.ReplyBytes;
    entry.ReplyBytes = 0;
    if (entry.Unread) {
        entry.Unread = false;
        --m_shared.UnreadReplies;
    }
    if (!entry.SharedReply.empty()) {
        m_shared.SharedReplies.Release(entry.SharedReply, m_shared.ReplyBytes);
        entry.SharedReply.clear();
    }
}

std::size_t TSharedReplyBuffers::Hold(const TReplySegments& buffers, std::atomic<std::size_t>& bytes)
{
    std::lock_guard lock(m_mutex);
    for (const TSharedBytes& buffer : buffers) {
        if (m_holders[buffer.get()]++ == 0) {
            bytes += buffer->size();
        }
    }
    return bytes.load();
}

void TSharedReplyBuffers::Release(const TReplySegments& buffers, std::atomic<std::size_t>& bytes)
{
    std::lock_guard lock(m_mutex);
    for (const TSharedBytes& buffer : buffers) {
        const auto it = m_holders.find(buffer.get());
        if (it != m_holders.end() && --it->second == 0) {
            m_holders.erase(it);
            bytes -= buffer->size();
        }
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
            Reply(item.ID, std::move(item.Result));
        } catch (const std::exception& e) {
            Abort(item.ID, e.what());
        }
    }
}

void TEventLoop::LogExchange(TEntry& entry, bool summed)
{
    TConnection& connection = *entry.Connection;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(TSteadyClock::now() - connection.Started()).count();
    std::string outcome = entry.Outcome;
    if (!connection.Failure().empty()) {
        outcome = outcome.empty() ? "closed: " + connection.Failure()
                                  : outcome + "; reply not delivered: " + connection.Failure();
    }
    entry.Logged = true;
    m_shared.Events.Exchange({.Peer = connection.Peer(),
                              .RequestName = entry.RequestName,
                              .Outcome = outcome,
                              .ElapsedNs = elapsed,
                              .Report = entry.Report ? &*entry.Report : nullptr,
                              .Delivered = connection.ReplyWritten() && connection.Failure().empty(),
                              .Tls = connection.TlsHandshake(),
                              .Summed = summed});
}

namespace {

// Takes the results of work nobody waits for.
class TNoOwner : public TJobOwner
{
public:
    void Complete(std::uint64_t, THandledRequest) override {}
};

TNoOwner NoOwner;

} // namespace

void TEventLoop::CloseSession(const std::string& sign)
{
    if (m_shared.Sessions.InMemory()) {
        m_shared.Sessions.Close(sign);
        return;
    }
    // Sessions in a database are ended by a worker, as a logout: the loop never waits on the database.
    auto logout = std::make_unique<TLogoutPacket>();
    logout->Sign = sign;
    TJob job;
    job.Owner = &NoOwner;
    job.Request = TParsedRequest(std::move(logout));
    m_shared.Workers.Post(std::move(job));
}

void TEventLoop::Finish(std::uint64_t id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    TEntry& entry = it->second;
    if (!entry.LoginSign.empty() && !entry.Connection->ReplyWritten()) {
        // Nobody received the sign: nobody could ever log the session out.
        CloseSession(entry.LoginSign);
        entry.Outcome += "; its session was ended";
    }
    if (!entry.Logged && entry.Connection->InTlsHandshake() && !entry.Connection->Failure().empty()) {
        // Floods of broken handshakes must not flood the log: summed up per interval.
        m_shared.TlsFailures.Count(SourceOf(entry.Address), entry.Connection->Failure());
        LogExchange(entry, true);
    }
    if (!entry.Logged) {
        LogExchange(entry);
    }
    Close(it);
}

void TEventLoop::Close(TEntries::iterator it)
{
    TEntry& entry = it->second;
    ReleaseReply(entry);
    m_shared.Peers.Release(entry.Address);
    // Closing the socket (the connection's destructor) also takes it out of the epoll set.
    m_connections.erase(it);
    --m_shared.Connections;
    --m_shared.OpenConnections;
}

void TEventLoop::Abort(std::uint64_t id, const char* what)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end() || it->second.WithWorker) {
        return; // a worker's result comes back and ends the connection
    }
    try {
        it->second.Connection->Fail(std::string("internal error: ") + what);
        Finish(id);
    } catch (const std::exception&) {
        // Not even the log line could be made: close without it.
        const auto left = m_connections.find(id);
        if (left != m_connections.end()) {
            Close(left);
        }
    }
}

TSteadyClock::time_point TEventLoop::CheckDeadlines(TSteadyClock::time_point now)
{
    TSteadyClock::time_point nearest = TSteadyClock::time_point::max();
    std::vector<std::uint64_t> late;
    for (auto& [id, entry] : m_connections) {
        TConnection& connection = *entry.Connection;
        const TConnectionState state = connection.State();
        if (state == TConnectionState::Handling) {
            continue;
        }
        if (connection.Deadline() > now) {
            nearest = std::min(nearest, connection.Deadline());
            continue;
        }
        if (state == TConnectionState::Writing) {
            connection.Fail("reply not written within " + std::to_string(m_config.ReplyDeadline.count()) + " ms");
        } else if (state == TConnectionState::Draining) {
            connection.Fail("input after the reply not ended within " + std::to_string(m_config.DrainLimit.count()) +
                            " ms");
        } else {
            connection.Fail("request not complete within " + std::to_string(m_config.FrameDeadline.count()) + " ms");
        }
        late.push_back(id);
    }
    for (std::uint64_t id : late) {
        Finish(id);
    }
    return nearest;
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
            // What waits in the listen backlog was sent before the stop: it is served too.
            for (std::size_t i = 0; i < m_listeners.size(); ++i) {
                Accept(i, true);
            }
            ReleaseListeners();
            released.count_down();
            graceEnd = now + m_config.ShutdownGrace;
        }
        if (m_acceptPaused && !stopping && now >= m_acceptResume) {
            if (m_shared.OpenConnections.load() < static_cast<std::size_t>(std::max(1, m_config.MaxConnections)) ||
                PickEvictable(now)) {
                ResumeAccepting();
            } else {
                m_acceptResume = now + LimitRecheck;
            }
        }
        TSteadyClock::time_point wakeAt = CheckDeadlines(now);
        LogSummaries(now);
        if (stopping && (m_connections.empty() || now >= graceEnd)) {
            break;
        }

        // Sleep until the nearest deadline at most.
        if (m_acceptPaused && !stopping) {
            wakeAt = std::min(wakeAt, m_acceptResume);
        }
        if (stopping) {
            wakeAt = std::min(wakeAt, graceEnd);
        }
        wakeAt = std::min(wakeAt, SummariesDue());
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
            m_shared.Events.Log(TLogLevel::Error, Cp1251ToUtf8(SystemError("epoll_wait", errno)));
            break;
        }
        ++m_turn;
        // The connections' events first, then the accepts: what a connection has sent is read before a new one
        // could take its place.
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < count; ++i) {
                const std::uint64_t tag = events[i].data.u64;
                const bool listener = tag < m_listeners.size();
                if (listener != (pass == 1)) {
                    continue;
                }
                try {
                    if (tag == WakeTag) {
                        OnWake();
                    } else if (listener) {
                        if (!m_acceptPaused) {
                            Accept(static_cast<std::size_t>(tag), false);
                        }
                    } else if (tag >= FirstConnectionTag) {
                        OnConnectionEvent(tag, events[i].events);
                    }
                } catch (const std::exception& e) {
                    Abort(tag, e.what());
                }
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
