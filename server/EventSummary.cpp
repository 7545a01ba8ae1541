/*
 * Counts events under one mutex and turns them into at most one line per interval. Counting stamps
 * the start of an interval, the due time is derived from that stamp, and taking the line clears
 * the counts and restarts the interval.
 */
#include "server/EventSummary.h"

#include <algorithm>

namespace {

// Sources a summary tells apart; events from others are only counted.
constexpr std::size_t SummaryAddresses = 1024;

} // namespace

void TEventSummary::Count(const std::string& source, const std::string& detail)
{
    std::lock_guard lock(m_mutex);
    const auto now = TSteadyClock::now();
    // An event soon after a line keeps the old stamp: with a 60 s interval and a line at 100, one
    // at 130 is due at 160, one at 200 at 260.
    if (m_total == 0 && now - m_last >= m_interval) {
        m_last = now; // the interval this event is summed up in
    }
    ++m_total;
    if (!detail.empty()) {
        m_detail = detail;
    }
    // When the table is full, known sources still count.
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
