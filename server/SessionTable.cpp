#include "server/SessionTable.h"

#include <algorithm>
#include <sodium.h>
#include <stdexcept>
#include <vector>

std::string RandomHex(std::size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    randombytes_buf(random.data(), random.size());
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
    hex.resize(bytes * 2);
    sodium_memzero(random.data(), random.size());
    return hex;
}

TSessionTable::TSessionTable(TClock& clock, TSessionLimits limits) : m_clock(clock), m_limits(limits)
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

std::uint64_t TSessionTable::Epoch()
{
    std::lock_guard lock(m_mutex);
    return m_epoch;
}

std::string TSessionTable::Open(TSessionInfo info, std::uint64_t epoch)
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::lock_guard lock(m_mutex);
    const auto ended = m_userEndedAt.find(info.UserID);
    if (ended != m_userEndedAt.end() && ended->second > epoch)
        return {};
    ExpireLocked(now);

    TEntry entry;
    entry.Sign = RandomHex(SignLength / 2);
    do {
        info.SessionID = RandomHex(SessionIdLength / 2);
    } while (std::any_of(m_entries.begin(), m_entries.end(),
                         [&](const TEntry& e) { return e.Info.SessionID == info.SessionID; }));
    info.Time = m_clock.TimeOfDayMs();
    entry.Info = std::move(info);
    entry.OpenedAt = now;
    entry.LastUsed = now;
    m_entries.push_back(std::move(entry));
    return m_entries.back().Sign;
}

void TSessionTable::ExpireLocked(std::int64_t now)
{
    std::erase_if(m_entries, [&](const TEntry& e) {
        return now - e.LastUsed >= m_limits.IdleLimitMs || now - e.OpenedAt >= m_limits.AgeLimitMs;
    });
}

std::size_t TSessionTable::FindLocked(std::string_view sign) const
{
    std::size_t found = m_entries.size();
    // The length of a sign is no secret; its bytes are compared without an early exit, and every entry is visited.
    if (sign.size() != SignLength)
        return found;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (sodium_memcmp(m_entries[i].Sign.data(), sign.data(), SignLength) == 0)
            found = i;
    }
    return found;
}

std::optional<TSessionInfo> TSessionTable::Touch(std::string_view sign)
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::lock_guard lock(m_mutex);
    ExpireLocked(now);
    const std::size_t index = FindLocked(sign);
    if (index == m_entries.size())
        return std::nullopt;
    m_entries[index].LastUsed = now;
    return m_entries[index].Info;
}

void TSessionTable::Close(std::string_view sign)
{
    std::lock_guard lock(m_mutex);
    const std::size_t index = FindLocked(sign);
    if (index != m_entries.size())
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
}

bool TSessionTable::Stop(std::string_view sessionID)
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::lock_guard lock(m_mutex);
    ExpireLocked(now);
    const auto count = std::erase_if(m_entries, [&](const TEntry& e) { return e.Info.SessionID == sessionID; });
    return count != 0;
}

void TSessionTable::EndUser(std::int32_t userID)
{
    std::lock_guard lock(m_mutex);
    m_userEndedAt[userID] = ++m_epoch;
    std::erase_if(m_entries, [&](const TEntry& e) { return e.Info.UserID == userID; });
}

void TSessionTable::Clear()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

std::vector<TSessionInfo> TSessionTable::Live()
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::lock_guard lock(m_mutex);
    ExpireLocked(now);
    std::vector<TSessionInfo> live;
    live.reserve(m_entries.size());
    for (const TEntry& e : m_entries)
        live.push_back(e.Info);
    return live;
}
