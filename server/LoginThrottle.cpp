#include "server/LoginThrottle.h"

#include "server/UserStore.h"

#include <algorithm>
#include <arpa/inet.h>
#include <sodium.h>
#include <utility>

TLoginThrottle::TLoginThrottle(TServerClock& clock, TLoginThrottleLimits limits)
    : TLoginThrottle(std::make_unique<TMemoryThrottleCounters>(clock), limits)
{
}

TLoginThrottle::TLoginThrottle(std::unique_ptr<TThrottleCounters> counters, TLoginThrottleLimits limits)
    : m_nameRule{limits.MaxFailures, limits.WindowMs, limits.LockoutMs}, m_addressRule{limits.MaxAddressFailures,
                                                                                       limits.AddressWindowMs,
                                                                                       limits.AddressLockoutMs},
      m_counters(std::move(counters))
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

std::vector<TThrottleKey> TLoginThrottle::KeysOf(const std::string& nameKey, const std::string& addressKey) const
{
    std::vector<TThrottleKey> keys{{nameKey, m_nameRule.WindowMs}};
    if (!addressKey.empty()) {
        keys.push_back({addressKey, m_addressRule.WindowMs});
    }
    return keys;
}

bool TLoginThrottle::Admits(TThrottleCounter& counter, const TRule& rule, std::int64_t now)
{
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

bool TLoginThrottle::AdmitsAll(std::vector<TThrottleCounter*>& counters, std::int64_t now) const
{
    // Every counter is examined (each drops its aged-out failures), whichever refuses.
    bool admits = Admits(*counters[0], m_nameRule, now);
    if (counters.size() > 1 && !Admits(*counters[1], m_addressRule, now)) {
        admits = false;
    }
    return admits;
}

void TLoginThrottle::RecordFailure(TThrottleCounter& counter, const TRule& rule, std::int64_t now)
{
    counter.Failures.push_back(now);
    // Only the latest MaxFailures matter.
    while (static_cast<int>(counter.Failures.size()) > std::max(1, rule.MaxFailures)) {
        counter.Failures.pop_front();
    }
}

std::optional<TLoginThrottle::TTry> TLoginThrottle::Begin(std::string_view name, std::string_view address)
{
    std::string nameKey = NameKey(name);
    std::string addressKey = address.empty() ? std::string() : AddressKey(address);
    bool admitted = false;
    m_counters->Update(KeysOf(nameKey, addressKey), [&](std::vector<TThrottleCounter*>& counters, std::int64_t now) {
        admitted = AdmitsAll(counters, now);
        if (admitted) {
            for (TThrottleCounter* counter : counters) {
                ++counter->InFlight;
            }
        }
    });
    if (!admitted) {
        return std::nullopt;
    }
    return TTry(*this, std::move(nameKey), std::move(addressKey));
}

void TLoginThrottle::End(const std::string& nameKey, const std::string& addressKey, bool failed, bool succeeded)
{
    m_counters->Update(KeysOf(nameKey, addressKey), [&](std::vector<TThrottleCounter*>& counters, std::int64_t now) {
        TThrottleCounter& name = *counters[0];
        name.InFlight = std::max(0, name.InFlight - 1);
        if (failed) {
            RecordFailure(name, m_nameRule, now);
        } else if (succeeded) {
            name.Failures.clear();
        }
        if (counters.size() > 1) {
            TThrottleCounter& address = *counters[1];
            address.InFlight = std::max(0, address.InFlight - 1);
            if (failed) {
                RecordFailure(address, m_addressRule, now);
            }
        }
    });
}

bool TLoginThrottle::Blocked(std::string_view name, std::string_view address)
{
    const std::string nameKey = NameKey(name);
    const std::string addressKey = address.empty() ? std::string() : AddressKey(address);
    bool blocked = false;
    m_counters->Update(KeysOf(nameKey, addressKey), [&](std::vector<TThrottleCounter*>& counters, std::int64_t now) {
        blocked = !AdmitsAll(counters, now);
    });
    return blocked;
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
    m_counters->Update(KeysOf(nameKey, addressKey), [&](std::vector<TThrottleCounter*>& counters, std::int64_t now) {
        if (failed) {
            RecordFailure(*counters[0], m_nameRule, now);
        } else {
            counters[0]->Failures.clear();
        }
        if (counters.size() > 1 && failed) {
            RecordFailure(*counters[1], m_addressRule, now);
        }
    });
}

std::size_t TLoginThrottle::Tracked()
{
    return m_counters->Tracked();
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
        try {
            m_owner->End(m_nameKey, m_addressKey, false, false);
        } catch (const std::exception&) {
            // A shared storage that failed: its reservation lapses by itself.
        }
    }
}

void TLoginThrottle::TTry::Failed()
{
    if (TLoginThrottle* owner = std::exchange(m_owner, nullptr)) {
        owner->End(m_nameKey, m_addressKey, true, false);
    }
}

void TLoginThrottle::TTry::Succeeded()
{
    if (TLoginThrottle* owner = std::exchange(m_owner, nullptr)) {
        owner->End(m_nameKey, m_addressKey, false, true);
    }
}
