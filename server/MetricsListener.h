// The plain-HTTP listener of the metrics and the health check, on its own addresses and its own thread:
//   GET /metrics  the Prometheus text format
//   GET /healthz  200 "ok" while the server serves and its store answers; 503 and the reason otherwise
// Anything else gets 404 (405 for a method other than GET and HEAD). One request per connection, answered with
// "Connection: close". A connection gets a few seconds for its request and its reply, a request at most a few
// KiB, and a few dozen connections are served at once, so a slow scraper holds up nothing but itself.
#pragma once

#include "server/Descriptor.h"
#include "server/Listeners.h"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct TMetricsHandlers
{
    std::function<std::string()> Metrics; // the page of /metrics
    std::function<std::string()> Problem; // why the server is not healthy; empty when it is
};

class TMetricsListener
{
public:
    // Binds every address of `host` at `port` (0: a free one). Raises Exception when it cannot.
    TMetricsListener(const std::string& host, std::uint16_t port, TMetricsHandlers handlers);
    TMetricsListener(const TMetricsListener&) = delete;
    TMetricsListener& operator=(const TMetricsListener&) = delete;
    // Stops, as Stop does.
    ~TMetricsListener();

    void Start();
    // Closes every connection and joins the thread. Idempotent.
    void Stop();

    const std::vector<TListenAddress>& Listening() const { return m_addresses; }
    std::uint16_t Port() const { return m_addresses.empty() ? 0 : m_addresses.front().Port; }

private:
    void Run();

    TMetricsHandlers m_handlers;
    std::vector<TListener> m_listeners;
    std::vector<TListenAddress> m_addresses;
    TDescriptor m_wake; // eventfd: stop
    std::thread m_thread;
};
