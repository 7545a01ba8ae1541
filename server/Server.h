// The serving end: listeners, one epoll loop and a pool of workers.
//
// The loop thread accepts, reads request frames and writes reply frames, all non-blocking, and closes every
// connection that misses its deadline. A complete frame that needs only the sessions in memory (a logout, a
// sessions list, a body that is no packet) is answered on the loop; any other goes to a worker, which runs the
// request handler (password hashing and the database) and hands the reply back through an eventfd, so no client,
// slow or stalled, and no hash ever holds up the loop. Each exchange writes one log line: time, peer, request
// class, outcome, duration.
#pragma once

#include "server/RequestHandler.h"
#include "server/ServerConfig.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class TConnection;
class TUserStore;
struct TServerServices;

struct TListenAddress
{
    std::string Text; // "127.0.0.1:8890", "[::1]:8890"
    std::uint16_t Port = 0;
};

class TServer
{
public:
    // Opens the store (creating the first administrator in an empty one) and binds every address of
    // config.Host. Raises Exception (the store's EStoreError among them) when either fails.
    explicit TServer(TServerConfig config);
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;
    // Stops, as Stop does.
    ~TServer();

    // Starts the loop and the workers.
    void Start();
    // Stops accepting, lets the exchanges in flight finish (at most ShutdownGrace), then closes what is left,
    // joins every thread. Idempotent. The store stays open until destruction.
    void Stop();

    // What was bound at construction; unchanged by Stop.
    const std::vector<TListenAddress>& Listening() const { return m_addresses; }
    std::uint16_t Port() const { return m_addresses.empty() ? 0 : m_addresses.front().Port; }
    TServerServices& Services() { return *m_services; }
    // Connections open at this moment (for tests).
    std::size_t OpenConnections() const { return m_openConnections.load(); }

private:
    struct TJob
    {
        std::uint64_t ID;
        std::vector<std::uint8_t> Body; // when the loop did not rebuild the packet
        TParsedRequest Parsed;          // when it did
        bool IsParsed = false;
        std::string Peer; // the client's address, for the login throttle
    };
    struct TDone;

    void Bind();
    void Run();
    void Work();
    void Accept(std::size_t listener);
    void OnConnectionEvent(std::uint64_t id, std::uint32_t events);
    void OnWake();
    // A complete request: sessions-only requests are answered here, the rest go to the workers.
    void Dispatch(std::uint64_t id, TConnection& connection);
    // Starts sending a handled request's reply; `registered` when the socket is still in the epoll set.
    void Reply(std::uint64_t id, THandledRequest result, bool registered);
    // Logs the exchange and closes its connection.
    void Finish(std::uint64_t id);
    void CheckDeadlines(std::chrono::steady_clock::time_point now);
    void PauseAccepting(bool pause);
    void CloseListeners();
    void LogLine(const std::string& line);

    TServerConfig m_config;
    TClock& m_clock;
    std::unique_ptr<TUserStore> m_store;
    std::unique_ptr<TPasswordHasher> m_hasher;
    std::unique_ptr<TSessionTable> m_sessions;
    std::unique_ptr<TLoginThrottle> m_throttle;
    std::unique_ptr<TServerServices> m_services;
    std::unique_ptr<TRequestHandler> m_handler;
    std::mutex m_logMutex;

    std::vector<int> m_listeners;
    std::vector<TListenAddress> m_addresses;
    int m_epoll = -1;
    int m_wake = -1; // eventfd: a worker finished, or a stop was asked

    // Loop thread only.
    struct TEntry
    {
        std::unique_ptr<TConnection> Connection;
        std::string RequestClass = "-";
        std::string Outcome;
    };
    std::unordered_map<std::uint64_t, TEntry> m_connections;
    std::uint64_t m_nextID = 0;
    bool m_acceptPaused = false;
    std::chrono::steady_clock::time_point m_acceptResume;

    std::thread m_loop;
    std::vector<std::thread> m_workers;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<std::size_t> m_openConnections{0};
    bool m_started = false;
    bool m_stopped = false;

    std::mutex m_jobMutex;
    std::condition_variable m_jobReady;
    std::deque<TJob> m_jobs;
    bool m_workersStop = false;

    std::mutex m_doneMutex;
    std::deque<std::unique_ptr<TDone>> m_done;
};
