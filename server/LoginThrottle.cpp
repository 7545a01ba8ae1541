#include "server/LoginThrottle.h"

#include "server/UserStore.h"

#include <sodium.h>

TLoginThrottle::TLoginThrottle(TClock& clock, TLoginThrottleLimits limits) : m_clock(clock), m_limits(limits) {}

std::string TLoginThrottle::Key(std::string_view name)
{
    const std::string key = TUserStore::NameKey(name);
    std::string digest(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
    return digest;
}

void TLoginThrottle::PruneLocked(std::int64_t now)
{
    // At most once a window: drop names whose failures have all aged out.
    if (now - m_lastPrune < m_limits.WindowMs)
        return;
    m_lastPrune = now;
    std::erase_if(m_failures, [&](const auto& item) { return now - item.second.back() >= m_limits.WindowMs; });
}

bool TLoginThrottle::Blocked(std::string_view name)
{
    const std::int64_t now = m_clock.MonotonicMs();
    const std::string key = Key(name);
    std::lock_guard lock(m_mutex);
    PruneLocked(now);
    const auto it = m_failures.find(key);
    if (it == m_failures.end())
        return false;
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= m_limits.WindowMs)
        times.pop_front();
    if (times.empty()) {
        m_failures.erase(it);
        return false;
    }
    return static_cast<int>(times.size()) >= m_limits.MaxFailures && now - times.back() < m_limits.LockoutMs;
}

void TLoginThrottle::Failed(std::string_view name)
{
    const std::int64_t now = m_clock.MonotonicMs();
    const std::string key = Key(name);
    std::lock_guard lock(m_mutex);
    auto& times = m_failures[key];
    times.push_back(now);
    // Only the latest MaxFailures matter.
    while (static_cast<int>(times.size()) > m_limits.MaxFailures)
        times.pop_front();
}

void TLoginThrottle::Succeeded(std::string_view name)
{
    const std::string key = Key(name);
    std::lock_guard lock(m_mutex);
    m_failures.erase(key);
}

std::size_t TLoginThrottle::Tracked()
{
    std::lock_guard lock(m_mutex);
    return m_failures.size();
}
