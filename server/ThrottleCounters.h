// Where the login throttle keeps its counters: in memory (one server) or in the database that several servers
// share (PgThrottleCounters.h), so that tries spread over servers count together. The throttle's rules are in
// LoginThrottle; a storage only keeps counters, updates them atomically and forgets those with nothing left.
#pragma once

#include "server/ServerClock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// What one key has to its name: its latest failures (times in ms, oldest first) and its tries in flight.
struct TThrottleCounter
{
    std::deque<std::int64_t> Failures;
    int InFlight = 0;
};

// A counter's key, and the window past which its failures no longer count (after which, with no try in flight,
// the storage may forget it).
struct TThrottleKey
{
    std::string Key;
    std::int64_t WindowMs = 0;
};

using TThrottleUpdate = std::function<void(std::vector<TThrottleCounter*>& counters, std::int64_t now)>;

class TThrottleCounters
{
public:
    virtual ~TThrottleCounters() = default;

    // Runs `update` over the counters of `keys` (in that order; a key not kept yet comes as an empty counter)
    // and the storage's time now, atomically against every other Update of any of the keys; what `update` leaves
    // in them is kept. Raises EStoreError when a shared storage fails (nothing changed then).
    virtual void Update(const std::vector<TThrottleKey>& keys, const TThrottleUpdate& update) = 0;
    // Keys still kept (for tests of the forgetting).
    virtual std::size_t Tracked() = 0;
};

// In memory, by the server's monotonic clock. Thread-safe: every call under one mutex.
class TMemoryThrottleCounters : public TThrottleCounters
{
public:
    // Borrows `clock`, which must outlive the storage.
    explicit TMemoryThrottleCounters(TServerClock& clock) : m_clock(clock) {}

    void Update(const std::vector<TThrottleKey>& keys, const TThrottleUpdate& update) override;
    std::size_t Tracked() override;

private:
    struct TEntry
    {
        TThrottleCounter Counter;
        std::int64_t WindowMs = 0;
    };
    void PruneLocked(std::int64_t now);

    TServerClock& m_clock;
    std::mutex m_mutex;
    std::map<std::string, TEntry> m_counters;
    std::int64_t m_widestWindow = 0;
    std::int64_t m_lastPrune = 0;
};
