// The login throttle's counters in the PostgreSQL database that several servers share: a try through one server
// counts on all of them. Each update locks the rows of its keys (in key order, so two updates never wait on each
// other in a circle) and runs by the database's clock. A try in flight is kept as the moment it was reserved and
// lapses after `InFlightLeaseMs`, so the tries of a server that died meanwhile do not count for ever.
#pragma once

#include "server/ThrottleCounters.h"

#include <atomic>
#include <memory>

class TPgPool;

inline constexpr std::int64_t InFlightLeaseMs = 60 * 1000;

class TPgThrottleCounters : public TThrottleCounters
{
public:
    explicit TPgThrottleCounters(std::shared_ptr<TPgPool> pool) : m_pool(std::move(pool)) {}

    void Update(const std::vector<TThrottleKey>& keys, const TThrottleUpdate& update) override;
    std::size_t Tracked() override;

private:
    std::shared_ptr<TPgPool> m_pool;
    std::atomic<std::int64_t> m_widestWindow{0};
    std::atomic<std::int64_t> m_lastPrune{0};
};
