// Events of one kind summed up as one log line per interval, with the source that caused most of them: refusals,
// connections dropped at the limit, broken TLS handshakes, failed accepts. Floods of them cannot flood the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

using TSteadyClock = std::chrono::steady_clock;

// Thread-safe.
class TEventSummary
{
public:
    // `describe` gives the line's start for a count of events; the interval starts with the first event after a
    // quiet interval.
    TEventSummary(std::function<std::string(std::size_t count)> describe, std::chrono::milliseconds interval)
        : m_describe(std::move(describe)), m_interval(interval)
    {
    }

    // One event from `source` (shown as given; empty: none), `detail` the latest one's particulars.
    void Count(const std::string& source, const std::string& detail = {});
    // The line for the events since the last one, when `interval` has passed since then.
    std::optional<std::string> TakeSummary(TSteadyClock::time_point now);
    // When the next line is due; max() when nothing was counted.
    TSteadyClock::time_point SummaryDue();

private:
    std::function<std::string(std::size_t)> m_describe;
    std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::size_t> m_sources; // a bounded number of them
    std::size_t m_total = 0;
    std::string m_detail;
    TSteadyClock::time_point m_last{};
};
