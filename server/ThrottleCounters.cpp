/*
 * Keeps throttle counters in a mutex-guarded map that sheds entries with nothing left to count. An
 * update prunes first, then finds or creates its entries and hands the callback pointers to them
 * under the same lock; std::map keeps those valid while further keys are inserted. Entries left
 * empty go again, also when the callback throws.
 */
#include "server/ThrottleCounters.h"

#include <algorithm>

void TMemoryThrottleCounters::PruneLocked(std::int64_t now)
{
    // At most once a window: drop the keys whose failures have all aged out and that have no try in flight.
    if (now - m_lastPrune < m_widestWindow) {
        return;
    }
    m_lastPrune = now;
    std::erase_if(m_counters, [&](const auto& item) {
        const TEntry& entry = item.second;
        // Failures are oldest first, so the last one decides: with a 60000 ms window, a failure at
        // 100000 lets the entry go from 160000 on.
        return entry.Counter.InFlight == 0 &&
               (entry.Counter.Failures.empty() || now - entry.Counter.Failures.back() >= entry.WindowMs);
    });
}

void TMemoryThrottleCounters::Update(const std::vector<TThrottleKey>& keys, const TThrottleUpdate& update)
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::lock_guard lock(m_mutex);
    PruneLocked(now);
    std::vector<TThrottleCounter*> counters;
    counters.reserve(keys.size());
    for (const TThrottleKey& key : keys) {
        TEntry& entry = m_counters[key.Key];
        entry.WindowMs = std::max(entry.WindowMs, key.WindowMs);
        m_widestWindow = std::max(m_widestWindow, key.WindowMs);
        counters.push_back(&entry.Counter);
    }
    const auto forgetEmpty = [&] {
        for (const TThrottleKey& key : keys) {
            const auto it = m_counters.find(key.Key);
            if (it != m_counters.end() && it->second.Counter.InFlight == 0 && it->second.Counter.Failures.empty()) {
                m_counters.erase(it);
            }
        }
    };
    try {
        update(counters, now);
    } catch (...) {
        forgetEmpty();
        throw;
    }
    forgetEmpty();
}

std::size_t TMemoryThrottleCounters::Tracked()
{
    std::lock_guard lock(m_mutex);
    return m_counters.size();
}
