// The serving end: the store and the session rules behind a request handler, listeners, event loops and a pool
// of workers (see EventLoop.h for how a connection is served).
//
// No client, slow or stalled, and no hash ever holds up a loop. Each exchange writes one log line: time, peer,
// request class, outcome, duration.
#pragma once

#include "server/Listeners.h"
#include "server/Log.h"
#include "server/RequestHandler.h"
#include "server/ServerConfig.h"

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class TAuditLog;
class TEventLoop;
class TMetricsListener;
class TServerEventSink;
class TServerMetrics;
class TPgPool;
class TTicketKeys;
class TTlsServerContext;
class TUserStore;
class TWorkerPool;
struct TLoopShared;
struct TServerServices;

class TServer
{
public:
    // Opens the store (creating the first administrator in an empty one), binds every address of config.Host
    // (and of the metrics listener) and opens the audit trail. Raises Exception (the store's EStoreError among
    // them) when one of them fails.
    explicit TServer(TServerConfig config);
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;
    // Stops, as Stop does.
    ~TServer();

    // Starts the loops, the workers and the metrics listener; the audit trail records the start.
    void Start();
    // Stops accepting, lets the exchanges in flight finish (at most ShutdownGrace), then closes what is left,
    // joins every thread. Idempotent. The store stays open until destruction. The audit trail records the stop
    // with `reason`.
    void Stop(std::string_view reason = "stopped");

    // Opens the audit trail's file again by its name (after logrotate renamed it). Thread-safe.
    void ReopenAuditLog();
    // Reads the shared TLS ticket key's file again (SIGHUP); a file that cannot be used leaves the key as it was.
    void ReloadTicketKey();
    // The metrics listener's addresses (empty when it is off).
    std::vector<TListenAddress> MetricsListening() const;
    std::uint16_t MetricsPort() const;
    // Why /healthz answers 503 now; empty while the server serves and its store answers.
    std::string HealthProblem() const;

    // What was bound at construction; unchanged by Stop.
    const std::vector<TListenAddress>& Listening() const { return m_addresses; }
    std::uint16_t Port() const { return m_addresses.empty() ? 0 : m_addresses.front().Port; }
    // The port of the TLS listeners (0 without them) and the SHA-256 fingerprint of their certificate.
    std::uint16_t TlsPort() const;
    std::string TlsFingerprint() const;
    TServerServices& Services() { return *m_services; }
    // Connections accepted and not yet closed at this moment (for tests).
    std::size_t OpenConnections() const;
    // Logins waiting for a login thread at this moment (for tests).
    std::size_t QueuedLogins() const;
    // Requests so far whose client closed while they were being handled (for tests).
    std::size_t ClientsGone() const;
    // Bytes of unread replies counted against the reply budget at this moment (for tests).
    std::size_t UnreadReplyBytes() const;
    // Connections whose reply waits in memory for its reader (for tests).
    std::size_t UnreadReplies() const;

private:
    void LogLine(TLogLevel level, const std::string& message);
    int WorkerCount() const;

    TServerConfig m_config;
    TServerLog m_log;
    TServerClock& m_clock;
    std::shared_ptr<TPgPool> m_pool; // with a shared store only
    std::unique_ptr<TUserStore> m_store;
    std::unique_ptr<TPasswordHasher> m_hasher;
    std::unique_ptr<TSessionStore> m_sessions;
    std::unique_ptr<TLoginThrottle> m_throttle;
    std::unique_ptr<TServerServices> m_services;
    std::unique_ptr<TRequestHandler> m_handler;
    std::unique_ptr<TServerMetrics> m_metrics;
    std::unique_ptr<TAuditLog> m_audit;
    std::unique_ptr<TServerEventSink> m_events;
    std::unique_ptr<TMetricsListener> m_metricsListener;
    std::atomic<bool> m_serving{false};

    std::unique_ptr<TTicketKeys> m_ticketKeys;
    std::unique_ptr<TTlsServerContext> m_tls;
    std::vector<TListener> m_listeners; // the plain ones first, then the TLS ones
    std::vector<TListenAddress> m_addresses;
    std::unique_ptr<TWorkerPool> m_workers;
    std::unique_ptr<TLoopShared> m_shared;
    std::vector<std::unique_ptr<TEventLoop>> m_loops;
    std::unique_ptr<std::latch> m_released;
    std::vector<std::thread> m_loopThreads;
    std::thread m_dummyMaker;
    bool m_started = false;
    bool m_stopped = false;
};
