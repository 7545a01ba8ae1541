// One network loop of the server: an epoll set over the listening sockets, its connections and a wake-up eventfd.
//
// The loop accepts, reads request frames and writes reply frames, all non-blocking, and closes every connection
// that misses its deadline. A complete frame that needs only the sessions in memory (a logout, a sessions list,
// a body that is no packet) is answered on the loop; any other goes to the worker pool, whose result comes back
// through the eventfd. What one connection throws on the loop closes that connection only.
#pragma once

#include "server/Descriptor.h"
#include "server/ServerConfig.h"
#include "server/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class TConnection;

using TSteadyClock = std::chrono::steady_clock;

// What the loops of one server share.
struct TLoopShared
{
    const TServerConfig& Config;
    const TRequestHandler& Handler;
    TWorkerPool& Workers;
    // One log line without the time stamp (the sink adds it).
    std::function<void(const std::string&)> Log;
    std::atomic<std::size_t> OpenConnections{0};
};

class TEventLoop : public TJobOwner
{
public:
    // Watches `listeners` (borrowed; they stay open until every loop has let go of them, see Run).
    TEventLoop(TLoopShared& shared, std::vector<int> listeners);
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;
    ~TEventLoop() override;

    // Serves until a stop is asked and what is left is done or cut off. When the stop comes, the loop lets go
    // of the listeners and counts `released` down.
    void Run(std::latch& released);
    // Thread-safe.
    void RequestStop();
    // Thread-safe: a worker's result for connection `id`.
    void Complete(std::uint64_t id, THandledRequest result) override;

private:
    struct TEntry
    {
        std::unique_ptr<TConnection> Connection;
        std::string RequestClass = "-";
        std::string Outcome;
        bool WithWorker = false; // a worker holds the request; its result ends the connection
    };
    struct TDone
    {
        std::uint64_t ID = 0;
        THandledRequest Result;
    };

    void Wake();
    void Accept(std::size_t listener);
    void OnConnectionEvent(std::uint64_t id, std::uint32_t events);
    void OnWake();
    // A complete request: sessions-only requests are answered here, the rest go to the workers.
    void Dispatch(std::uint64_t id, TEntry& entry);
    // Starts sending a handled request's reply; `registered` when the socket is still in the epoll set.
    void Reply(std::uint64_t id, THandledRequest result, bool registered);
    // Logs the exchange and closes its connection.
    void Finish(std::uint64_t id);
    // Closes connection `id` after it threw `what` on the loop.
    void Abort(std::uint64_t id, const char* what);
    void CheckDeadlines(TSteadyClock::time_point now);
    void PauseAccepting(bool pause);
    void ReleaseListeners();

    TLoopShared& m_shared;
    const TServerConfig& m_config;
    std::vector<int> m_listeners;
    TDescriptor m_epoll;
    TDescriptor m_wake; // eventfd: a worker finished, or a stop was asked

    // Loop thread only.
    std::unordered_map<std::uint64_t, TEntry> m_connections;
    std::uint64_t m_nextID = 0;
    bool m_acceptPaused = false;
    TSteadyClock::time_point m_acceptResume;

    std::atomic<bool> m_stopRequested{false};
    std::mutex m_doneMutex;
    std::deque<TDone> m_done;
};
