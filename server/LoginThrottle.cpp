/*
 * Decides whether a login try may go ahead, by counting recent failures and tries in flight for
 * the name at its source, the name overall and the source. Each operation turns the name and
 * address into counter keys and does its work inside one storage update, where the counters arrive
 * in the order of the keys. Begin checks and reserves; the returned try later ends as failed,
 * succeeded or merely released. The one-call forms reserve and end within a single update.
 */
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
    : m_pairRule{limits.MaxFailures, limits.WindowMs, limits.LockoutMs}, m_addressRule{limits.MaxAddressFailures,
                                                                                       limits.AddressWindowMs,
                                                                                       limits.AddressLockoutMs},
      m_nameRule{limits.MaxNameFailures, limits.NameWindowMs, limits.NameLockoutMs}, m_counters(std::move(counters))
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
    // The leading byte keeps kinds apart, so a text that is no address cannot share a key with the
    // raw bytes of a real one.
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
    // Checked before the cut below, which would zero the IPv4 address held in the last four bytes.
    if (std::equal(mappedPrefix, mappedPrefix + 12, bytes)) {
        inet_ntop(AF_INET, bytes + 12, text, sizeof text);
        return text;
    }
    // With `keep` 8, 2001:db8:1:2:3::4 loses its last eight bytes and becomes 2001:db8:1:2::/64.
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

std::vector<TThrottleKey> TLoginThrottle::KeysOf(const std::string& nameKey, const std::string& addressKey) const
{
    // Each rule's keys under a letter of their own, so no two rules share a counter.
    const auto tagged = [](char tag, const std::string& key) {
        std::string text(1, tag);
        text.append(key);
        return text;
    };
    // The order must match TSlot, as RuleOf and EndCounted pick by position. The address comes
    // last because it may be absent, and leaving it out must not shift the others.
    std::vector<TThrottleKey> keys{{tagged('P', PairKey(nameKey, addressKey)), m_pairRule.WindowMs},
                                   {tagged('N', nameKey), m_nameRule.WindowMs}};
    if (!addressKey.empty()) {
        keys.push_back({tagged('A', addressKey), m_addressRule.WindowMs});
    }
    return keys;
}

const TLoginThrottle::TRule& TLoginThrottle::RuleOf(std::size_t slot) const
{
    return slot == PairSlot ? m_pairRule : (slot == NameSlot ? m_nameRule : m_addressRule);
}

bool TLoginThrottle::Admits(TThrottleCounter& counter, const TRule& rule, std::int64_t now)
{
    // Failures stand oldest first, so pruning can stop at the first one still inside the window.
    // One exactly WindowMs old is already dropped.
    while (!counter.Failures.empty() && now - counter.Failures.front() >= rule.WindowMs) {
        counter.Failures.pop_front();
    }
    // A try in flight counts as a failure made now.
    const int counted = static_cast<int>(counter.Failures.size()) + counter.InFlight;
    // With a limit of 5, three failures and one try in flight make 4 and admit another; that one
    // makes 5, and the next is refused.
    if (counted < rule.MaxFailures) {
        return true;
    }
    // At the limit, one try is let through once LockoutMs has passed since the latest failure. It
    // must be the only one in flight, so a burst after the lockout gets a single guess; if that
    // fails, the lockout starts anew.
    return counter.InFlight == 0 && !counter.Failures.empty() && now - counter.Failures.back() >= rule.LockoutMs;
}

bool TLoginThrottle::AdmitsAll(std::vector<TThrottleCounter*>& counters, std::int64_t now) const
{
    bool admits = true;
    for (std::size_t slot = 0; slot < counters.size(); ++slot) {
        // No early exit on a refusal: Admits also prunes, and every counter should get that.
        if (!Admits(*counters[slot], RuleOf(slot), now)) {
            admits = false;
        }
    }
    return admits;
}

void TLoginThrottle::RecordFailure(TThrottleCounter& counter, const TRule& rule, std::int64_t now)
{
    // Appended at the back to keep the time order that Admits relies on. The trimming below leaves
    // at least one entry, even for a limit of 0, so the lockout has a latest failure to count
    // from.
    counter.Failures.push_back(now);
    // Only the latest MaxFailures matter.
    while (static_cast<int>(counter.Failures.size()) > std::max(1, rule.MaxFailures)) {
        counter.Failures.pop_front();
    }
}

void TLoginThrottle::Reserve(std::vector<TThrottleCounter*>& counters)
{
    for (TThrottleCounter* counter : counters) {
        ++counter->InFlight;
    }
}

void TLoginThrottle::EndCounted(std::vector<TThrottleCounter*>& counters, bool failed, bool succeeded,
                                std::int64_t now) const
{
    for (std::size_t slot = 0; slot < counters.size(); ++slot) {
        TThrottleCounter& counter = *counters[slot];
        // Held at zero in case the reservation is already gone from the counter.
        counter.InFlight = std::max(0, counter.InFlight - 1);
        // With neither flag set, only the reservation is given back and the failures stay as they
        // are.
        if (failed) {
            RecordFailure(counter, RuleOf(slot), now);
        } else if (succeeded && slot == PairSlot) {
            counter.Failures.clear(); // only the name's failures from this source
        }
    }
}

std::optional<TLoginThrottle::TTry> TLoginThrottle::Begin(std::string_view name, std::string_view address)
{
    std::string nameKey = NameKey(name);
    std::string addressKey = address.empty() ? std::string() : AddressKey(address);
    bool admitted = false;
    // Check and reservation share one update; in two separate ones, two simultaneous logins could
    // both take the last free place.
    m_counters->Update(KeysOf(nameKey, addressKey), [&](std::vector<TThrottleCounter*>& counters, std::int64_t now) {
        admitted = AdmitsAll(counters, now);
        if (admitted) {
            Reserve(counters);
        } else if (counters.size() > AddressSlot) {
            // The source pays for trying while refused, whichever rule refused it.
            RecordFailure(*counters[AddressSlot], m_addressRule, now);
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
        EndCounted(counters, failed, succeeded, now);
    });
}

bool TLoginThrottle::Blocked(std::string_view name, std::string_view address)
{
    const std::string nameKey = NameKey(name);
    const std::string addressKey = address.empty() ? std::string() : AddressKey(address);
    bool blocked = false;
    m_counters->Update(KeysOf(nameKey, addressKey), [&](std::vector<TThrottleCounter*>& counters, std::int64_t now) {
        // Reserves nothing and, unlike a refused Begin, records no failure against the source.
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
        // Balances the decrement in EndCounted: with 2 tries in flight the count goes to 3 and
        // back to 2. Without it, the reservation of another running try would be lost. The rules
        // are not asked here, so the result is recorded even while they would refuse.
        Reserve(counters);
        EndCounted(counters, failed, !failed, now);
    });
}

std::size_t TLoginThrottle::Tracked()
{
    return m_counters->Tracked();
}

// Keeps a plain pointer to the throttle, which must therefore outlive the try.
TLoginThrottle::TTry::TTry(TLoginThrottle& owner, std::string nameKey, std::string addressKey)
    : m_owner(&owner), m_nameKey(std::move(nameKey)), m_addressKey(std::move(addressKey))
{
}

// The source is left without an owner, so its destructor does not release the same reservation
// again.
TLoginThrottle::TTry::TTry(TTry&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_nameKey(std::move(other.m_nameKey)),
      m_addressKey(std::move(other.m_addressKey))
{
}

TLoginThrottle::TTry::~TTry()
{
    if (m_owner != nullptr) {
        // An exception leaving a destructor would end the program.
        try {
            m_owner->End(m_nameKey, m_addressKey, false, false);
        } catch (const std::exception&) {
            // A shared storage that failed: the reservation lapses there by itself.
        }
    }
}

void TLoginThrottle::TTry::Failed()
{
    // The owner is cleared before End runs, so a second call or the destructor does nothing more,
    // even if End throws.
    if (TLoginThrottle* owner = std::exchange(m_owner, nullptr)) {
        owner->End(m_nameKey, m_addressKey, true, false);
    }
}

void TLoginThrottle::TTry::Succeeded()
{
    // Ends the try once, as in Failed; whichever of the two comes first decides the result.
    if (TLoginThrottle* owner = std::exchange(m_owner, nullptr)) {
        owner->End(m_nameKey, m_addressKey, false, true);
    }
}
