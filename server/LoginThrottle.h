// Slows down password guessing, for one name and from one address.
//
// After `MaxFailures` failed logins for a name (ASCII case ignored) within `WindowMs`, every further login for
// that name is refused for `LockoutMs` after the latest failure, without checking its password. Beside it the same
// rule holds for the peer address with its own limits (`MaxAddressFailures` within `AddressWindowMs`, then
// `AddressLockoutMs`), so one address cannot try a few passwords on each of many names. An IPv6 address counts by
// its /64 prefix, the block a single host is usually given. Failures older than the window are forgotten; a
// successful login forgets the name's failures (not the address's). Names are kept as a hash of their key, so a
// flood of long made-up names costs a fixed amount of memory per name.
//
// A login reserves its try with Begin before its password is checked, and the try counts as a failure until it
// ends: tries in flight at once can never exceed what the limits allow one after another.
//
// The counters live in a TThrottleCounters storage: in memory, or in the database several servers share, so that
// the limits hold for tries spread over all of them.
//
// Thread-safe (the storage makes each update atomic).
#pragma once

#include "server/ServerClock.h"
#include "server/ThrottleCounters.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TLoginThrottleLimits
{
    int MaxFailures = 5;
    std::int64_t WindowMs = 10 * 60 * 1000;
    std::int64_t LockoutMs = 60 * 1000;
    int MaxAddressFailures = 30;
    std::int64_t AddressWindowMs = 10 * 60 * 1000;
    std::int64_t AddressLockoutMs = 60 * 1000;
};

class TLoginThrottle
{
public:
    // One reserved try. End it with Failed or Succeeded; destroyed without either (the password was never
    // judged), it only gives its place back.
    class TTry
    {
    public:
        TTry(TTry&& other) noexcept;
        TTry& operator=(TTry&&) = delete;
        TTry(const TTry&) = delete;
        ~TTry();

        void Failed();
        void Succeeded();

    private:
        friend class TLoginThrottle;
        TTry(TLoginThrottle& owner, std::string nameKey, std::string addressKey);

        TLoginThrottle* m_owner;
        std::string m_nameKey;
        std::string m_addressKey; // empty: no address
    };

    // Counters in memory. Borrows `clock`, which must outlive the throttle.
    TLoginThrottle(TServerClock& clock, TLoginThrottleLimits limits = {});
    TLoginThrottle(std::unique_ptr<TThrottleCounters> counters, TLoginThrottleLimits limits = {});
    TLoginThrottle(const TLoginThrottle&) = delete;
    TLoginThrottle& operator=(const TLoginThrottle&) = delete;

    // Reserves a try for `name` from `address` (an IP address, as text; empty when unknown). Nothing when the name
    // or the address is locked out, counting the tries still in flight.
    std::optional<TTry> Begin(std::string_view name, std::string_view address = {});

    // True while Begin would refuse.
    bool Blocked(std::string_view name, std::string_view address = {});
    // A whole try at once, as Begin followed by the try's Failed or Succeeded.
    void Failed(std::string_view name, std::string_view address = {});
    void Succeeded(std::string_view name, std::string_view address = {});

    // Names and addresses still remembered (for tests of the pruning).
    std::size_t Tracked();

    // The key an address counts under: the address's bytes, an IPv6 one cut to its /64 prefix; for text that is
    // no IP address, the text itself.
    static std::string AddressKey(std::string_view address);

private:
    struct TRule
    {
        int MaxFailures;
        std::int64_t WindowMs;
        std::int64_t LockoutMs;
    };

    static std::string NameKey(std::string_view name);
    // The counters a try of `nameKey` from `addressKey` (empty: none) counts in.
    std::vector<TThrottleKey> KeysOf(const std::string& nameKey, const std::string& addressKey) const;
    static bool Admits(TThrottleCounter& counter, const TRule& rule, std::int64_t now);
    // Whether every counter of a try admits one more, each by its rule.
    bool AdmitsAll(std::vector<TThrottleCounter*>& counters, std::int64_t now) const;
    void End(const std::string& nameKey, const std::string& addressKey, bool failed, bool succeeded);
    // A try reserved and ended at once (Failed and Succeeded without a TTry).
    void WholeTry(std::string_view name, std::string_view address, bool failed);
    static void RecordFailure(TThrottleCounter& counter, const TRule& rule, std::int64_t now);

    TRule m_nameRule;
    TRule m_addressRule;
    std::unique_ptr<TThrottleCounters> m_counters;
};
