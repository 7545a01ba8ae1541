// Password hashes: libsodium's crypto_pwhash_str (Argon2id), encoded as its ASCII "$argon2id$..." string.
//
// Hashing and verifying each take the configured memory, so at most `maxConcurrent` of them run at once and a
// burst of logins queues here instead of exhausting memory. A verify against a dummy hash, made once with the
// same limits, gives an unknown user name the same cost as a wrong password.
#pragma once

#include "platform/Wipe.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

struct TPasswordHashLimits
{
    unsigned long long OpsLimit;
    std::size_t MemLimit;

    // Argon2id interactive limits, the server's default.
    static TPasswordHashLimits Interactive();
    // The cheapest limits libsodium allows; for tests only.
    static TPasswordHashLimits Minimal();
};

inline constexpr int MaxConcurrentHashes = 4;

// Overwrites the next `bytes` of the calling thread's stack below the caller, where a callee that just returned
// kept its buffers (a parser's read buffer that held a password).
void WipeStack(std::size_t bytes = 16384);

class TPasswordHasher
{
public:
    // Initialises libsodium and, with `dummyNow`, makes the dummy hash; raises Exception when either fails.
    // Without `dummyNow` the dummy hash is made by PrepareDummy or the first VerifyDummy.
    explicit TPasswordHasher(TPasswordHashLimits limits, int maxConcurrent = MaxConcurrentHashes, bool dummyNow = true);
    TPasswordHasher(const TPasswordHasher&) = delete;
    TPasswordHasher& operator=(const TPasswordHasher&) = delete;

    // A new salted hash of `password`; raises Exception (SServerError) when libsodium runs out of memory.
    std::string Hash(std::string_view password);
    // True when `password` matches `hash`. A malformed hash never matches.
    bool Verify(const std::string& hash, std::string_view password);
    // Spends the cost of one Verify (against the dummy hash): for names that have no user. Waits for the dummy
    // hash when it is still being made, or makes it.
    void VerifyDummy(std::string_view password);
    // Makes the dummy hash unless it is made already (a server does so on a thread of its own at start, so it
    // listens before the hash is ready). Raises Exception (SServerError) when libsodium runs out of memory.
    void PrepareDummy();
    // Called once, on the thread that makes the dummy hash, before it does; call before any of the above (for
    // tests: a hook that waits holds every unknown-name check until it returns).
    void SetBeforeDummy(std::function<void()> hook) { m_beforeDummy = std::move(hook); }

    // Most hashes and verifies that were running at the same moment (for tests of the limit).
    int PeakConcurrency() const;
    // Passwords checked so far, dummy checks included (for tests of the login throttle).
    int Verifies() const;
    // Hashes made so far, the dummy hash included (for tests that nothing is hashed).
    int Hashes() const;

private:
    class TSlot;

    TPasswordHashLimits m_limits;
    std::counting_semaphore<64> m_slots;
    std::once_flag m_dummyOnce;
    std::function<void()> m_beforeDummy;
    std::string m_dummyHash;
    mutable std::mutex m_peakMutex;
    int m_running = 0;
    int m_peak = 0;
    int m_verifies = 0;
    int m_hashes = 0;
};
