/*
 * Counts failed logins per name and per peer address and refuses further tries once either count
 * reaches its limit. Begin checks both counters and reserves a place in each; the TTry it returns
 * ends through EndLocked, which frees the place and records the verdict. Methods ending in Locked
 * expect the caller to hold m_mutex, which is not recursive. Old failures leave in two ways:
 * AdmitsLocked trims the counter it looks at, and PruneLocked drops whole stale counters.
 */
#include "server/LoginThrottle.h"

#include "server/UserStore.h"

#include <algorithm>
#include <arpa/inet.h>
#include <sodium.h>
#include <utility>

TLoginThrottle::TLoginThrottle(TServerClock& clock, TLoginThrottleLimits limits)
    : m_clock(clock), m_nameRule{limits.MaxFailures, limits.WindowMs, limits.LockoutMs},
      m_addressRule{limits.MaxAddressFailures, limits.AddressWindowMs, limits.AddressLockoutMs}
{
}

// The digest has one fixed length whatever the name's, and it is unkeyed, so equal name keys
// always meet in the same counter.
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
    // The leading kind keeps the key spaces apart: without it, a text of eight characters could
    // equal the eight bytes of an IPv6 prefix.
    std::string key(1, kind);
    key.append(static_cast<const char*>(bytes), count);
    return key;
}

} // namespace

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

void TLoginThrottle::PruneLocked(std::int64_t now)
{
    // At most once a window: drop the keys whose failures have all aged out and that have no try in flight.
    const std::int64_t window = std::max(m_nameRule.WindowMs, m_addressRule.WindowMs);
    if (now - m_lastPrune < window) {
        return;
    }
    m_lastPrune = now;
    const auto stale = [&](const TRule& rule) {
        return [&, rule](const auto& item) {
            const TCounter& counter = item.second;
            // A counter with a try in flight must stay, or EndLocked would create a fresh one and
            // take its InFlight to -1. The newest failure speaks for the rest, since it ages out
            // last.
            return counter.InFlight == 0 &&
                   (counter.Failures.empty() || now - counter.Failures.back() >= rule.WindowMs);
        };
    };
    std::erase_if(m_names, stale(m_nameRule));
    std::erase_if(m_addresses, stale(m_addressRule));
}

// Trims the counter, then judges it. With MaxFailures 5, three failures and one try in flight
// count 4, so another try is admitted; four and one count 5, and it is refused.
bool TLoginThrottle::AdmitsLocked(std::map<std::string, TCounter>& counters, const std::string& key, const TRule& rule,
                                  std::int64_t now)
{
    const auto it = counters.find(key);
    if (it == counters.end()) {
        return true;
    }
    TCounter& counter = it->second;
    while (!counter.Failures.empty() && now - counter.Failures.front() >= rule.WindowMs) {
        counter.Failures.pop_front();
    }
    // A try in flight counts as a failure made now.
    const int counted = static_cast<int>(counter.Failures.size()) + counter.InFlight;
    if (counted < rule.MaxFailures) {
        return true;
    }
    // After the lockout, tries get through one at a time: with five failures, the latest 60000 ms
    // old and LockoutMs 60000, the next try is admitted, but its InFlight of 1 holds back the
    // others until it ends. If it fails, the lockout starts anew.
    return counter.InFlight == 0 && !counter.Failures.empty() && now - counter.Failures.back() >= rule.LockoutMs;
}

// Keeps one entry even for a MaxFailures below 1, because AdmitsLocked dates the lockout from the
// newest failure.
void TLoginThrottle::RecordFailure(TCounter& counter, const TRule& rule, std::int64_t now)
{
    counter.Failures.push_back(now);
    // Only the latest MaxFailures matter.
    while (static_cast<int>(counter.Failures.size()) > std::max(1, rule.MaxFailures)) {
        counter.Failures.pop_front();
    }
}

std::optional<TLoginThrottle::TTry> TLoginThrottle::Begin(std::string_view name, std::string_view address)
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::string nameKey = NameKey(name);
    std::string addressKey = address.empty() ? std::string() : AddressKey(address);
    // Held from the checks through the reservations, so two callers cannot both take the last
    // place. Both checks precede either increment, so a refusal leaves nothing reserved.
    std::lock_guard lock(m_mutex);
    PruneLocked(now);
    if (!AdmitsLocked(m_names, nameKey, m_nameRule, now)) {
        return std::nullopt;
    }
    if (!addressKey.empty() && !AdmitsLocked(m_addresses, addressKey, m_addressRule, now)) {
        return std::nullopt;
    }
    ++m_names[nameKey].InFlight;
    if (!addressKey.empty()) {
        ++m_addresses[addressKey].InFlight;
    }
    // The temporary TTry dies while the lock is still held. Moving it into the optional clears its
    // owner, so its destructor neither frees the place nor locks m_mutex again.
    return TTry(*this, std::move(nameKey), std::move(addressKey));
}

// With both flags false it only frees the place. The counters already exist, because a try in
// flight keeps them from being pruned.
void TLoginThrottle::EndLocked(const std::string& nameKey, const std::string& addressKey, bool failed, bool succeeded)
{
    const std::int64_t now = m_clock.MonotonicMs();
    TCounter& name = m_names[nameKey];
    --name.InFlight;
    if (failed) {
        RecordFailure(name, m_nameRule, now);
    } else if (succeeded) {
        name.Failures.clear();
    }
    if (!addressKey.empty()) {
        TCounter& address = m_addresses[addressKey];
        --address.InFlight;
        if (failed) {
            RecordFailure(address, m_addressRule, now);
        }
    }
}

bool TLoginThrottle::Blocked(std::string_view name, std::string_view address)
{
    const std::int64_t now = m_clock.MonotonicMs();
    const std::string nameKey = NameKey(name);
    const std::string addressKey = address.empty() ? std::string() : AddressKey(address);
    std::lock_guard lock(m_mutex);
    PruneLocked(now);
    return !AdmitsLocked(m_names, nameKey, m_nameRule, now) ||
           (!addressKey.empty() && !AdmitsLocked(m_addresses, addressKey, m_addressRule, now));
}

void TLoginThrottle::Failed(std::string_view name, std::string_view address)
{
    WholeTry(name, address, true);
}

void TLoginThrottle::Succeeded(std::string_view name, std::string_view address)
{
    WholeTry(name, address, false);
}

// Makes no admission check, so a failure during a lockout is still recorded and extends it. The
// increments balance the decrements in EndLocked.
void TLoginThrottle::WholeTry(std::string_view name, std::string_view address, bool failed)
{
    const std::string nameKey = NameKey(name);
    const std::string addressKey = address.empty() ? std::string() : AddressKey(address);
    std::lock_guard lock(m_mutex);
    ++m_names[nameKey].InFlight;
    if (!addressKey.empty()) {
        ++m_addresses[addressKey].InFlight;
    }
    EndLocked(nameKey, addressKey, failed, !failed);
}

std::size_t TLoginThrottle::Tracked()
{
    std::lock_guard lock(m_mutex);
    return m_names.size() + m_addresses.size();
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
    // Clearing the owner first turns a second call, and the destructor afterwards, into no-ops.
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
