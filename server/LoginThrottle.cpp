#include "server/LoginThrottle.h"

#include "server/UserStore.h"

#include <algorithm>
#include <arpa/inet.h>
#include <sodium.h>
#include <utility>

TLoginThrottle::TLoginThrottle(TServerClock& clock, TLoginThrottleLimits limits)
    : m_clock(clock), m_pairs{{limits.MaxFailures, limits.WindowMs, limits.LockoutMs}, {}},
      m_addresses{{limits.MaxAddressFailures, limits.AddressWindowMs, limits.AddressLockoutMs}, {}},
      m_names{{limits.MaxNameFailures, limits.NameWindowMs, limits.NameLockoutMs}, {}}
{
}

std::string TLoginThrottle::NameKey(std::string_view name)
{
    const std::string key = TUserStore::NameKey(name);
    std::string digest(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
    return digest;
}

namespace {

// `kind`, then `count` bytes.
std::string Tagged(char kind, const void* bytes, std::size_t count)
{
    std::string key(1, kind);
    key.append(static_cast<const char*>(bytes), count);
    return key;
}

} // namespace

namespace {

// `address` cut to its first `keep` bytes of IPv6, as text with "/bits"; an IPv4 address (also one mapped into
// IPv6) as it is; text that is no address as it is.
std::string Prefix(const std::string& address, int keep)
{
    unsigned char bytes[16] = {};
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
        return address;
    }
    char text[INET6_ADDRSTRLEN] = {};
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mappedPrefix, mappedPrefix + 12, bytes)) {
        inet_ntop(AF_INET, bytes + 12, text, sizeof text);
        return text;
    }
    std::fill(bytes + keep, bytes + 16, 0);
    inet_ntop(AF_INET6, bytes, text, sizeof text);
    return std::string(text) + "/" + std::to_string(keep * 8);
}

} // namespace

std::string SourceOf(const std::string& address)
{
    return Prefix(address, 8);
}

std::string SourceGroupOf(const std::string& address)
{
    return Prefix(address, 6);
}

std::string TLoginThrottle::AddressKey(std::string_view address)
{
    const std::string text(address);
    unsigned char bytes[16] = {};
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        return Tagged('4', bytes, 4);
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::equal(mappedPrefix, mappedPrefix + 12, bytes)) {
            return Tagged('4', bytes + 12, 4); // an IPv4 peer on a v6 socket
        }
        return Tagged('6', bytes, 8);
    }
    return Tagged('?', text.data(), text.size());
}

std::string TLoginThrottle::PairKey(const std::string& nameKey, const std::string& addressKey)
{
    return nameKey + addressKey; // the name's digest has a fixed length
}

void TLoginThrottle::PruneLocked(std::int64_t now)
{
    // At most once a window: drop the keys whose failures have all aged out and that have no try in flight.
    const std::int64_t window = std::max({m_pairs.Rule.WindowMs, m_addresses.Rule.WindowMs, m_names.Rule.WindowMs});
    if (now - m_lastPrune < window) {
        return;
    }
    m_lastPrune = now;
    for (TTable* table : {&m_pairs, &m_addresses, &m_names}) {
        const std::int64_t ruleWindow = table->Rule.WindowMs;
        std::erase_if(table->Counters, [&](const auto& item) {
            const TCounter& counter = item.second;
            return counter.InFlight == 0 && (counter.Failures.empty() || now - counter.Failures.back() >= ruleWindow);
        });
    }
}

bool TLoginThrottle::AdmitsLocked(TTable& table, const std::string& key, std::int64_t now)
{
    const auto it = table.Counters.find(key);
    if (it == table.Counters.end()) {
        return true;
    }
    const TRule& rule = table.Rule;
    TCounter& counter = it->second;
    while (!counter.Failures.empty() && now - counter.Failures.front() >= rule.WindowMs) {
        counter.Failures.pop_front();
    }
    // A try in flight counts as a failure made now.
    const int counted = static_cast<int>(counter.Failures.size()) + counter.InFlight;
    if (counted < rule.MaxFailures) {
        return true;
    }
    return counter.InFlight == 0 && !counter.Failures.empty() && now - counter.Failures.back() >= rule.LockoutMs;
}

bool TLoginThrottle::AdmitsAllLocked(const std::string& nameKey, const std::string& addressKey, std::int64_t now)
{
    return AdmitsLocked(m_pairs, PairKey(nameKey, addressKey), now) &&
           (addressKey.empty() || AdmitsLocked(m_addresses, addressKey, now)) && AdmitsLocked(m_names, nameKey, now);
}

void TLoginThrottle::RecordFailure(TCounter& counter, const TRule& rule, std::int64_t now)
{
    counter.Failures.push_back(now);
    // Only the latest MaxFailures matter.
    while (static_cast<int>(counter.Failures.size()) > std::max(1, rule.MaxFailures)) {
        counter.Failures.pop_front();
    }
}

void TLoginThrottle::ReserveLocked(const std::string& nameKey, const std::string& addressKey)
{
    ++m_pairs.Counters[PairKey(nameKey, addressKey)].InFlight;
    if (!addressKey.empty()) {
        ++m_addresses.Counters[addressKey].InFlight;
    }
    ++m_names.Counters[nameKey].InFlight;
}

std::optional<TLoginThrottle::TTry> TLoginThrottle::Begin(std::string_view name, std::string_view address)
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::string nameKey = NameKey(name);
    std::string addressKey = address.empty() ? std::string() : AddressKey(address);
    std::lock_guard lock(m_mutex);
    PruneLocked(now);
    if (!AdmitsAllLocked(nameKey, addressKey, now)) {
        // The source pays for trying while refused, whichever rule refused it.
        if (!addressKey.empty()) {
            RecordFailure(m_addresses.Counters[addressKey], m_addresses.Rule, now);
        }
        return std::nullopt;
    }
    ReserveLocked(nameKey, addressKey);
    return TTry(*this, std::move(nameKey), std::move(addressKey));
}

void TLoginThrottle::EndLocked(const std::string& nameKey, const std::string& addressKey, bool failed, bool succeeded)
{
    const std::int64_t now = m_clock.MonotonicMs();
    TCounter& pair = m_pairs.Counters[PairKey(nameKey, addressKey)];
    --pair.InFlight;
    if (failed) {
        RecordFailure(pair, m_pairs.Rule, now);
    } else if (succeeded) {
        pair.Failures.clear();
    }
    if (!addressKey.empty()) {
        TCounter& source = m_addresses.Counters[addressKey];
        --source.InFlight;
        if (failed) {
            RecordFailure(source, m_addresses.Rule, now);
        }
    }
    TCounter& everywhere = m_names.Counters[nameKey];
    --everywhere.InFlight;
    if (failed) {
        RecordFailure(everywhere, m_names.Rule, now);
    }
}

bool TLoginThrottle::Blocked(std::string_view name, std::string_view address)
{
    const std::int64_t now = m_clock.MonotonicMs();
    const std::string nameKey = NameKey(name);
    const std::string addressKey = address.empty() ? std::string() : AddressKey(address);
    std::lock_guard lock(m_mutex);
    PruneLocked(now);
    return !AdmitsAllLocked(nameKey, addressKey, now);
}

void TLoginThrottle::Failed(std::string_view name, std::string_view address)
{
    WholeTry(name, address, true);
}

void TLoginThrottle::Succeeded(std::string_view name, std::string_view address)
{
    WholeTry(name, address, false);
}

void TLoginThrottle::WholeTry(std::string_view name, std::string_view address, bool failed)
{
    const std::string nameKey = NameKey(name);
    const std::string addressKey = address.empty() ? std::string() : AddressKey(address);
    std::lock_guard lock(m_mutex);
    ReserveLocked(nameKey, addressKey);
    EndLocked(nameKey, addressKey, failed, !failed);
}

std::size_t TLoginThrottle::Tracked()
{
    std::lock_guard lock(m_mutex);
    return m_pairs.Counters.size() + m_addresses.Counters.size() + m_names.Counters.size();
}

TLoginThrottle::TTry::TTry(TLoginThrottle& owner, std::string nameKey, std::string addressKey)
    : m_owner(&owner), m_nameKey(std::move(nameKey)), m_addressKey(std::move(addressKey))
{
}

TLoginThrottle::TTry::TTry(TTry&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_nameKey(std::move(other.m_nameKey)),
      m_addressKey(std::move(other.m_addressKey))
{
}

TLoginThrottle::TTry::~TTry()
{
    if (m_owner != nullptr) {
        std::lock_guard lock(m_owner->m_mutex);
        m_owner->EndLocked(m_nameKey, m_addressKey, false, false);
    }
}

void TLoginThrottle::TTry::Failed()
{
    if (TLoginThrottle* owner = std::exchange(m_owner, nullptr)) {
        std::lock_guard lock(owner->m_mutex);
        owner->EndLocked(m_nameKey, m_addressKey, true, false);
    }
}

void TLoginThrottle::TTry::Succeeded()
{
    if (TLoginThrottle* owner = std::exchange(m_owner, nullptr)) {
        std::lock_guard lock(owner->m_mutex);
        owner->EndLocked(m_nameKey, m_addressKey, false, true);
    }
}
