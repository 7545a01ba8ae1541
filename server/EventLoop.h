// One network loop of the server: an epoll set over the listening sockets, its connections and a wake-up eventfd.
// A server runs several loops over the same listening sockets; the kernel wakes one of them per new connection.
//
// A loop accepts, reads request frames and writes reply frames, all non-blocking, and closes every connection
// that misses its deadline. A complete frame that needs only the sessions in memory (a logout, a short sessions
// list, a body that is no packet) is answered on the loop; any other goes to the worker pool, whose result comes
// back through the eventfd. After its reply a connection's input is read and dropped until the client closes or
// the drain limit passes, so a client that sent more than its frame still gets the reply.
//
// Bounds: a loop accepts a few connections per turn, so a flood of connections cannot crowd out the ones being
// served; at `MaxConnections` a new connection takes the place of one, picked at random, that has not sent a whole
// request within `EvictionGrace` or that came at the limit without a byte to read (idle ones cannot hold the cap,
// and a flood of them passes through the listen backlog at once), and when there is none the excess waits in the
// listen backlog; a source (an address, IPv6: its /64) over `MaxConnectionsPerAddress` is refused; replies
// waiting for slow readers may hold `ReplyMemory` bytes in all, and a connection whose reply does not fit is
// closed. Refusals, connections dropped for others, connections ended in their TLS handshake and failed accepts
// are each logged as one summary line per interval, not one line each. What one connection throws on the loop
// closes that connection only.
//
// The loop's parts: Admission.h and EventLoopAdmission.cpp (who gets in, who gives way), ReplyBudget.h (the memory
// of unread replies), EventLoopDispatch.cpp (where a request is served and how its reply starts) and
// EventLoopShutdown.cpp (the stop); EventLoop.cpp runs the turns and follows each connection.
#pragma once

#include "server/Admission.h"
#include "server/Descriptor.h"
#include "server/EventSummary.h"
#include "server/LoginThrottle.h"
#include "server/ReplyBudget.h"
#include "server/ServerConfig.h"
#include "server/ServerEvents.h"
#include "server/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TConnection;
class TTlsServerContext;
struct epoll_event;
struct sockaddr_storage;

// What the loops of one server share.
struct TLoopShared
{
    const TServerConfig& Config;
    const TRequestHandler& Handler;
    TSessionStore& Sessions;
    TWorkerPool& Workers;
    // Where every exchange's end, refusal and log line goes.
    TServerEvents& Events;
    TPeerCounts Peers{Config.MaxConnectionsPerAddress, Config.RefusalLogInterval};
    // Connections without a whole request closed to make room for new ones at the connection limit.
    TEventSummary Dropped{[limit = Config.MaxConnections](std::size_t count) {
                              return "dropped " + std::to_string(count) + " connection" + (count == 1 ? "" : "s") +
                                     " without a whole request to make room at the limit of " + std::to_string(limit) +
                                     " connections";
                          },
                          Config.RefusalLogInterval};
    TEventSummary TlsFailures{[](std::size_t count) {
                                  return "closed " + std::to_string(count) + " connection" + (count == 1 ? "" : "s") +
                                         " within the TLS handshake";
                              },
                              Config.RefusalLogInterval};
    TEventSummary AcceptFailures{[](std::size_t count) {
                                     return "accept failed " + std::to_string(count) + " time" +
                                            (count == 1 ? "" : "s") + ", accepting paused each time";
                                 },
                                 Config.RefusalLogInterval};
    std::atomic<std::size_t> OpenConnections{0}; // places taken, each before its accept: the cap's count
    std::atomic<std::size_t> Connections{0};     // connections accepted and not yet closed
    std::atomic<std::size_t> ClientsGone{0};     // requests whose client closed while they were handled
    std::atomic<std::size_t> DroppedTotal{0};    // connections dropped to make room, so far
    TReplyBudget Replies{Config.ReplyMemory};    // replies not yet taken by their clients
    std::atomic<bool> LargeSessionsList{false};  // the last sessions list was too long to encode on a loop
    // Listeners from this index on serve TLS with this context.
    const TTlsServerContext* Tls = nullptr;
    std::size_t FirstTlsListener = SIZE_MAX;
};

class TEventLoop : public TJobOwner
{
public:
    // Watches `listeners` (borrowed; they stay open until every loop has let go of them, see Run).
    TEventLoop(TLoopShared& shared, std::vector<int> listeners);
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;
    ~TEventLoop() override;

    // Serves until a stop is asked and what is left is done or cut off. When the stop comes, the loop accepts
    // what waits in the listen backlog, lets go of the listeners and counts `released` down.
    void Run(std::latch& released);
    // Thread-safe.
    void RequestStop();
    // Thread-safe: a worker's result for connection `id`.
    void Complete(std::uint64_t id, THandledRequest result) override;

private:
    // What a connection holds is given back as its entry goes, in this order: its part of the reply budget, its
    // source's share, its socket, its place in the counts.
    struct TEntry
    {
        TCountLease Place;   // in TLoopShared::OpenConnections, taken before the accept
        TCountLease Counted; // in TLoopShared::Connections
        std::unique_ptr<TConnection> Connection;
        TAddressLease Source;               // its Address(): the peer's address alone
        TReplyLease Reply;                  // while the reply waits for the client to take it
        std::string_view RequestName = "-"; // the request's class, for the log line
        std::string Outcome;
        std::optional<TRequestReport> Report; // once the request was served
        bool WithWorker = false;              // a worker holds the request; its result ends the connection
        bool Logged = false;                  // the exchange's log line is written
        std::uint32_t Watched = 0;            // the events the epoll set watches; 0: not in the set
        // Accepted at the limit before it had sent anything: it may give its place to the next one at once.
        bool Probation = false;
        std::uint64_t AcceptTurn = 0; // the loop turn it was accepted in
        std::string LoginSign;        // of a login's reply: its session ends when the reply is not delivered
        std::shared_ptr<std::atomic<bool>> Abandoned;
    };
    using TEntries = std::unordered_map<std::uint64_t, TEntry>;
    struct TDone
    {
        std::uint64_t ID = 0;
        THandledRequest Result;
    };
    // A place under the connection limit for the next accept, and the connection it is to be taken from.
    struct TPlace
    {
        TCountLease Lease;
        std::optional<std::uint64_t> Replaced;
    };

    // epoll tags below FirstConnectionTag are the listeners (by index) and the wake-up eventfd.
    static constexpr std::uint64_t WakeTag = 1u << 20;
    static constexpr std::uint64_t FirstConnectionTag = WakeTag + 1;

    // EventLoop.cpp: the turns, and each connection's way through its states.
    void Wake();
    // The events of one turn: the connections' first, then the accepts.
    void HandleEvents(const epoll_event* events, int count);
    // The nearest of `deadline`, the end of a pause in accepting, the end of the grace and the next summary.
    TSteadyClock::time_point NextWake(TSteadyClock::time_point deadline);
    void OnConnectionEvent(std::uint64_t id, std::uint32_t events);
    // Makes the epoll set watch what the connection's state waits for; false (the connection failed) on error.
    bool Watch(std::uint64_t id, TEntry& entry);
    // After a read or write: logs a delivered reply, watches the next events, finishes a finished connection.
    void Advance(std::uint64_t id, TEntry& entry);
    // `summed`: counted, its log line left to a summary line.
    void LogExchange(TEntry& entry, bool summed = false);
    // Logs the exchange unless done, ends an undelivered login's session and closes the connection.
    void Finish(std::uint64_t id);
    // Closes without a log line.
    void Close(TEntries::iterator it);
    // Closes connection `id` after it threw `what` on the loop.
    void Abort(std::uint64_t id, const char* what);
    void LogSummaries(TSteadyClock::time_point now);
    TSteadyClock::time_point SummariesDue();
    // Cuts off the connections past their deadlines; returns the nearest deadline left.
    TSteadyClock::time_point CheckDeadlines(TSteadyClock::time_point now);

    // EventLoopAdmission.cpp: who gets in, and who gives way at the limit.
    // Accepts at most a few connections (all that wait, with `all`).
    void Accept(std::size_t listener, bool all);
    // A place for the next accept; nothing, and accepting paused, when the limit leaves none.
    std::optional<TPlace> TakePlace(bool all);
    // After a failed accept: true to go on accepting.
    bool AcceptFailed(int error);
    // Starts serving an accepted connection.
    void Open(std::size_t listener, TDescriptor fd, const sockaddr_storage& peer, TPlace place, TAddressLease source,
              bool probation);
    // A connection to close for a new one at the limit: one without a whole request, older than the grace,
    // picked at random; nothing when there is none.
    std::optional<std::uint64_t> PickEvictable(TSteadyClock::time_point now);
    void Evict(std::uint64_t id);
    // A connection on probation has bytes to read.
    bool HasInput(std::uint64_t id);
    void PauseAccepting(TSteadyClock::time_point until);
    void ResumeAccepting();
    // Ends a pause once there is room (or a connection that would give way).
    void ResumeAcceptingWhenRoom(TSteadyClock::time_point now);

    // EventLoopDispatch.cpp: a complete request is served here or by a worker, and its reply starts.
    void OnWake();
    // A complete request: sessions-only requests are answered here, the rest go to the workers.
    void Dispatch(std::uint64_t id, TEntry& entry);
    // Starts sending a handled request's reply.
    void Reply(std::uint64_t id, THandledRequest result);
    // Ends the session of `sign` without waiting for it.
    void CloseSession(const std::string& sign);

    // EventLoopShutdown.cpp: the stop.
    // Serves what waits in the listen backlog, lets go of the listeners and starts the grace.
    void BeginStop(std::latch& released, TSteadyClock::time_point now);
    bool StopDone(TSteadyClock::time_point now) const;
    // Lets go of the listeners unless done, and cuts off what is left.
    void EndRun(std::latch& released);
    void ReleaseListeners();

    TLoopShared& m_shared;
    const TServerConfig& m_config;
    std::vector<int> m_listeners;
    TDescriptor m_epoll;
    TDescriptor m_wake; // eventfd: a worker finished, or a stop was asked

    // Loop thread only.
    TEntries m_connections;
    std::uint64_t m_nextID = 0;
    std::uint64_t m_random; // state of the victim picks
    std::uint64_t m_turn = 0;
    bool m_acceptPaused = false;
    TSteadyClock::time_point m_acceptResume;
    bool m_stopping = false;
    TSteadyClock::time_point m_graceEnd{};

    std::atomic<bool> m_stopRequested{false};
    std::mutex m_doneMutex;
    std::deque<TDone> m_done;
};
