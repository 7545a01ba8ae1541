/*
 * Runs many client connections from a single epoll loop. Each turn of Run ends what is past its
 * deadline, logs due summaries, sleeps until the next event or due time, and hands the events to
 * HandleEvents. A connection's event moves its state machine on, after which Advance logs a
 * finished exchange, renews the epoll mask through Watch, or lets Finish log and close it. Events
 * carry an id instead of a pointer, and each handler looks it up again, so an event for a
 * connection closed earlier in the same batch is ignored.
 */
#include "server/EventLoop.h"

#include "platform/Cp1251.h"
#include "platform/SysUtils.h"
#include "platform/SystemText.h"
#include "server/Connection.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>

using std::chrono::milliseconds;

namespace {

// Ready descriptors beyond this number stay ready and come with a later wait.
constexpr int EventBatch = 64;

// epoll_wait's timeout for a wake-up at `wakeAt`: none for max(), at most a minute.
int WaitTimeout(TSteadyClock::time_point wakeAt, TSteadyClock::time_point now)
{
    if (wakeAt == TSteadyClock::time_point::max()) {
        return -1;
    }
    // Rounded up: 1.2 ms becomes 2, as rounding down would wake the loop just before the deadline
    // and make it spin. A time already past gives 0.
    const auto wait = std::chrono::ceil<milliseconds>(wakeAt - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60 * 1000));
}

} // namespace

// The seed mixes the loop's address with the clock, so two loops made at the same moment still
// differ.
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
    // An eventfd write fails with EAGAIN only when its counter is full, and then it is readable
    // anyway, so the result can be ignored.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
}

void TEventLoop::Run(std::latch& released)
{
    epoll_event events[EventBatch];
    for (;;) {
        const auto now = TSteadyClock::now();
        if (m_stopRequested && !m_stopping) {
            BeginStop(released, now);
        }
        ResumeAcceptingWhenRoom(now);
        // Comes before the wait because it returns the nearest deadline still ahead; summaries are
        // also logged first, since one already due would make the timeout 0.
        const TSteadyClock::time_point deadline = CheckDeadlines(now);
        LogSummaries(now);
        if (StopDone(now)) {
            break;
        }
        const int count = ::epoll_wait(m_epoll.Get(), events, EventBatch, WaitTimeout(NextWake(deadline), now));
        if (count < 0) {
            // A signal is no failure: the turn starts over, with a new time and new deadlines.
            if (errno == EINTR) {
                continue;
            }
            m_shared.Events.Log(TLogLevel::Error, Cp1251ToUtf8(SystemError("epoll_wait", errno)));
            break;
        }
        ++m_turn;
        HandleEvents(events, count);
    }
    EndRun(released);
}

// Each bound counts only while it applies: the accept pause is ignored during a stop, and the
// grace end before one. If all of them are max(), the loop waits without a limit.
TSteadyClock::time_point TEventLoop::NextWake(TSteadyClock::time_point deadline)
{
    TSteadyClock::time_point wakeAt = deadline;
    if (m_acceptPaused && !m_stopping) {
        wakeAt = std::min(wakeAt, m_acceptResume);
    }
    if (m_stopping) {
        wakeAt = std::min(wakeAt, m_graceEnd);
    }
    return std::min(wakeAt, SummariesDue());
}

void TEventLoop::HandleEvents(const epoll_event* events, int count)
{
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
                // An exception ends one connection at most; the loop and the rest of the batch go
                // on.
                Abort(tag, e.what());
            }
        }
    }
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

// Returns false with the connection failed, and the caller must then finish it. A mask of 0 stands
// for not being in the epoll set at all, so entry.Watched also tells whether the next call is an
// add, a change or a removal.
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
    // Once Abandoned is set the socket leaves the set: the hangup would stay ready and wake the
    // loop again and again while the worker runs.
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
    // Removal instead of an empty mask, because epoll reports EPOLLERR and EPOLLHUP even when they
    // are not asked for.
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
        // exchange returns the old value, so a client is counted once even if the event comes
        // again.
        if (entry.Abandoned && !entry.Abandoned->exchange(true)) {
            ++m_shared.ClientsGone; // the client has closed: a login not yet started is dropped
        }
        break;
    case TConnectionState::Writing:
        // Inside TLS a write may be waiting for input, so then an EPOLLIN also has to retry it.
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
    // Logged here, not at the close, so the time logged leaves out the drain. A connection that
    // fails while draining is therefore not logged a second time.
    if (connection.State() == TConnectionState::Draining && !entry.Logged) {
        LogExchange(entry); // the reply is with the client's system
        entry.Reply.Release();
    }
    if (connection.State() == TConnectionState::Finished || !Watch(id, entry)) {
        Finish(id);
    }
}

void TEventLoop::LogExchange(TEntry& entry, bool summed)
{
    TConnection& connection = *entry.Connection;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(TSteadyClock::now() - connection.Started()).count();
    // A failure alone gives "closed: ..."; a failure after the request had its outcome is added
    // behind it, so both stay in the log.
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

void TEventLoop::Finish(std::uint64_t id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    TEntry& entry = it->second;
    // Runs before the logging below, so that the added words reach the log line.
    if (!entry.LoginSign.empty() && !entry.Connection->ReplyWritten()) {
        // Nobody received the sign: nobody could ever log the session out.
        CloseSession(entry.LoginSign);
        entry.Outcome += "; its session was ended";
    }
    if (!entry.Logged && entry.Connection->InTlsHandshake() && !entry.Connection->Failure().empty()) {
        // Floods of broken handshakes must not flood the log: summed up per interval.
        m_shared.TlsFailures.Count(SourceOf(entry.Source.Address()), entry.Connection->Failure());
        // Sets Logged, so the plain log call below is skipped and the exchange is recorded once.
        LogExchange(entry, true);
    }
    if (!entry.Logged) {
        LogExchange(entry);
    }
    Close(it);
}

void TEventLoop::Close(TEntries::iterator it)
{
    // What the entry holds goes with it (see TEntry); closing the socket also takes it out of the epoll set.
    m_connections.erase(it);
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
        // Finish may have thrown before or after it erased the entry, so the id is looked up
        // again.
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
        // The deadline still held here is the request frame's, which may well have passed while a
        // worker is busy; SetReply sets the next one.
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
        // Only collected here: Finish erases from m_connections, which would break the loop over
        // it.
        late.push_back(id);
    }
    for (std::uint64_t id : late) {
        Finish(id);
    }
    return nearest;
}
