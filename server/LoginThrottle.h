// Slows down password guessing for one name.
//
// After `MaxFailures` failed logins for a name (ASCII case ignored) within `WindowMs`, every further login for
// that name is refused for `LockoutMs` after the latest failure, without checking its password. Failures older
// than the window are forgotten; a successful login forgets the name's failures. Names are kept as a hash of their
// key, so a flood of long made-up names costs a fixed amount of memory per name.
//
// Thread-safe: every call under one mutex.
#pragma once

#include "server/ServerClock.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

struct TLoginThrottleLimits
{
    int MaxFailures = 5;
    std::int64_t WindowMs = 10 * 60 * 1000;
    std::int64_t LockoutMs = 60 * 1000;
};

class TLoginThrottle
{
public:
    // Borrows `clock`, which must outlive the throttle.
    TLoginThrottle(TClock& clock, TLoginThrottleLimits limits = {});
    TLoginThrottle(const TLoginThrottle&) = delete;
    TLoginThrottle& operator=(const TLoginThrottle&) = delete;

    // True while logins for `name` are refused.
    bool Blocked(std::string_view name);
    void Failed(std::string_view name);
    void Succeeded(std::string_view name);

    // Names with failures still remembered (for tests of the pruning).
    std::size_t Tracked();

private:
    static std::string Key(std::string_view name);
    void PruneLocked(std::int64_t now);

    TClock& m_clock;
    TLoginThrottleLimits m_limits;
    std::mutex m_mutex;
    std::map<std::string, std::deque<std::int64_t>> m_failures;
    std::int64_t m_lastPrune = 0;
};
