// Slows down password guessing while keeping strangers from locking an account's owner out: the penalty falls on
// the source of the failures, not on the account.
//
// Three rules, each "after so many failed logins within a window, refused until a lockout has passed since the
// latest failure":
// - a name from one source (`MaxFailures` within `WindowMs`, then `LockoutMs`): the name's lock holds only for the
//   address that failed, so its owner still gets in from elsewhere;
// - one source, whatever the names (`MaxAddressFailures`, `AddressWindowMs`, `AddressLockoutMs`), so one address
//   cannot try a few passwords on each of many names; every refused try counts here too, so a source that keeps
//   trying while refused stays refused;
// - a name from all sources together (`MaxNameFailures`, `NameWindowMs`, `NameLockoutMs`), a higher threshold
//   that bounds a guesser spread over many addresses.
// A source is an IP address, an IPv6 one by its /64 prefix (the block a single host is usually given). Names are
// compared with ASCII case ignored and kept as a hash of their key, so a flood of long made-up names costs a fixed
// amount of memory per name. Failures older than their window are forgotten; a successful login forgets the
// failures of its name from its source (neither its source's nor its name's across sources).
//
// A login reserves its try with Begin before its password is checked, and the try counts as a failure under every
// rule until it ends: tries in flight at once can never exceed what the limits allow one after another.
//
// The counters live in a TThrottleCounters storage beneath these rules: in memory, or in the database several
// servers share, so that the limits hold for tries spread over all of them.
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

// The source a peer address (text) counts as, shown as text: the address, an IPv6 one cut to its /64
// ("2001:db8:1:2::/64"), an IPv4 peer on an IPv6 socket as its IPv4 address; text that is no address as it is.
std::string SourceOf(const std::string& address);
// The wider block a source belongs to: an IPv6 address's /48 ("2001:db8:1::/48"), which one site is usually given;
// an IPv4 address itself.
std::string SourceGroupOf(const std::string& address);

struct TLoginThrottleLimits
{
    // One name from one source.
    int MaxFailures = 5;
    std::int64_t WindowMs = 10 * 60 * 1000;
    std::int64_t LockoutMs = 60 * 1000;
    // One source, any names; refused tries count too.
    int MaxAddressFailures = 30;
    std::int64_t AddressWindowMs = 10 * 60 * 1000;
    std::int64_t AddressLockoutMs = 60 * 1000;
    // One name, all sources together.
    int MaxNameFailures = 30;
    std::int64_t NameWindowMs = 10 * 60 * 1000;
    std::int64_t NameLockoutMs = 60 * 1000;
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

    // Reserves a try for `name` from `address` (an IP address, as text; empty when unknown). Nothing when a rule
    // refuses it, counting the tries still in flight; the refusal then counts against the address.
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
    // Where each rule's counter stands in the counters of one try.
    enum TSlot : std::size_t
    {
        PairSlot,    // the name from the source
        NameSlot,    // the name from all sources
        AddressSlot, // the source (only when the address is known)
    };

    static std::string NameKey(std::string_view name);
    // The key of a name from a source.
    static std::string PairKey(const std::string& nameKey, const std::string& addressKey);
    // The counters a try of `nameKey` from `addressKey` (empty: none) counts in, by TSlot.
    std::vector<TThrottleKey> KeysOf(const std::string& nameKey, const std::string& addressKey) const;
    const TRule& RuleOf(std::size_t slot) const;
    static bool Admits(TThrottleCounter& counter, const TRule& rule, std::int64_t now);
    // Whether every rule admits one more try; each counter drops its aged-out failures on the way.
    bool AdmitsAll(std::vector<TThrottleCounter*>& counters, std::int64_t now) const;
    static void Reserve(std::vector<TThrottleCounter*>& counters);
    void EndCounted(std::vector<TThrottleCounter*>& counters, bool failed, bool succeeded, std::int64_t now) const;
    void End(const std::string& nameKey, const std::string& addressKey, bool failed, bool succeeded);
    // A try reserved and ended at once (Failed and Succeeded without a TTry).
    void WholeTry(std::string_view name, std::string_view address, bool failed);
    static void RecordFailure(TThrottleCounter& counter, const TRule& rule, std::int64_t now);

    TRule m_pairRule;
    TRule m_addressRule;
    TRule m_nameRule;
    std::unique_ptr<TThrottleCounters> m_counters;
};
