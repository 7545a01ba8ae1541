// The server's counters for Prometheus: what the loops and workers report is counted with relaxed atomic
// additions only (no lock, nothing allocated), and Scrape turns the counts, with the gauges read at that moment,
// into the Prometheus text format.
#pragma once

#include "server/RequestReport.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

enum class TConnectionRefusal : std::uint8_t
{
    PerAddress,  // over the connections of one address
    ReplyMemory, // a reply over the memory left for unread replies
    Descriptors, // accepting paused: out of file descriptors
};
inline constexpr std::size_t ConnectionRefusalCount = 3;

enum class TTlsHandshake : std::uint8_t
{
    None, // a plain connection
    Full,
    Resumed,
    Failed,
};

// The gauges, read when scraped (on the scraping thread); any may be empty.
struct TMetricsGauges
{
    std::function<double()> OpenConnections;
    std::function<double()> ReplyMemoryBytes;
    std::function<double()> LoginQueueDepth;
    std::function<double()> LiveSessions;
    std::function<double()> Users;
};

class TServerMetrics
{
public:
    // Upper bounds of the latency buckets, in seconds.
    static constexpr std::array<double, 14> Buckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,    0.25,  0.5,    1,     2.5,  5,     10};

    TServerMetrics() = default;
    TServerMetrics(const TServerMetrics&) = delete;
    TServerMetrics& operator=(const TServerMetrics&) = delete;

    void SetGauges(TMetricsGauges gauges) { m_gauges = std::move(gauges); }

    // A request that was served, `elapsedNs` from accept to its reply's last byte.
    void Request(const TRequestReport& report, std::int64_t elapsedNs);
    void Refused(TConnectionRefusal reason);
    void Handshake(TTlsHandshake handshake);

    // Everything in the Prometheus text format (version 0.0.4).
    std::string Scrape() const;

private:
    struct THistogram
    {
        std::array<std::atomic<std::uint64_t>, Buckets.size() + 1> Counts{}; // the last one: above every bound
        std::atomic<std::uint64_t> SumNs{0};
        void Observe(std::int64_t ns);
    };

    std::array<std::array<std::atomic<std::uint64_t>, RequestOutcomeCount>, RequestKindCount> m_requests{};
    std::array<THistogram, RequestKindCount> m_requestDuration{};
    THistogram m_loginWait;
    THistogram m_storeDuration;
    std::atomic<std::uint64_t> m_storeErrors{0};
    std::array<std::atomic<std::uint64_t>, ConnectionRefusalCount> m_refused{};
    std::array<std::atomic<std::uint64_t>, 3> m_handshakes{}; // full, resumed, failed
    TMetricsGauges m_gauges;
};
