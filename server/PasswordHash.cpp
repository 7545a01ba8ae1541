/*
 * Runs libsodium's password hashing under a semaphore, with a mutex for the counters. Hash and
 * Verify hold a TSlot for their whole run; PrepareDummy and VerifyDummy go through them and must
 * not hold one themselves, or a hasher with a single slot would wait for itself. WipeStack stands
 * apart and clears stack memory by recursion.
 */
#include "server/PasswordHash.h"

#include "platform/SysUtils.h"
#include "server/ServerMessages.h"
#include "server/SodiumInit.h"

#include <array>
#include <sodium.h>

TPasswordHashLimits TPasswordHashLimits::Interactive()
{
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

TPasswordHashLimits TPasswordHashLimits::Minimal()
{
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

// Holds one of the hasher's slots for the duration of one hash or verify.
class TPasswordHasher::TSlot
{
public:
    explicit TSlot(TPasswordHasher& owner) : m_owner(owner)
    {
        // Taken before counting, so m_running covers slot holders only, not those waiting.
        m_owner.m_slots.acquire();
        std::lock_guard lock(m_owner.m_peakMutex);
        ++m_owner.m_running;
        if (m_owner.m_running > m_owner.m_peak) {
            m_owner.m_peak = m_owner.m_running;
        }
    }
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    ~TSlot()
    {
        {
            // Counted down before the release: the other way round, the next holder could count
            // itself first and push m_peak over the limit.
            std::lock_guard lock(m_owner.m_peakMutex);
            --m_owner.m_running;
        }
        m_owner.m_slots.release();
    }

private:
    TPasswordHasher& m_owner;
};

// Clamped to 1..64: 0 slots would block every hash, and 64 is the semaphore's declared maximum.
TPasswordHasher::TPasswordHasher(TPasswordHashLimits limits, int maxConcurrent, bool dummyNow)
    : m_limits(limits), m_slots(maxConcurrent < 1 ? 1 : (maxConcurrent > 64 ? 64 : maxConcurrent))
{
    InitialiseSodium();
    if (dummyNow) {
        PrepareDummy();
    }
}

void TPasswordHasher::PrepareDummy()
{
    // Concurrent callers wait for the one making the hash. If that throws, the flag stays unset
    // and the next call tries again.
    std::call_once(m_dummyOnce, [this] {
        if (m_beforeDummy) {
            m_beforeDummy();
        }
        std::array<unsigned char, 32> random{};
        randombytes_buf(random.data(), random.size());
        m_dummyHash = Hash(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
    });
}

std::string TPasswordHasher::Hash(std::string_view password)
{
    std::array<char, crypto_pwhash_STRBYTES> out{};
    TSlot slot(*this);
    {
        std::lock_guard lock(m_peakMutex);
        ++m_hashes;
    }
    if (crypto_pwhash_str(out.data(), password.data(), password.size(), m_limits.OpsLimit, m_limits.MemLimit) != 0) {
        throw Exception(SServerError());
    }
    return std::string(out.data());
}

bool TPasswordHasher::Verify(const std::string& hash, std::string_view password)
{
    TSlot slot(*this);
    {
        std::lock_guard lock(m_peakMutex);
        ++m_verifies;
    }
    // Cost and salt come from the hash string, not m_limits, so older hashes still verify after
    // the limits change.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void TPasswordHasher::VerifyDummy(std::string_view password)
{
    PrepareDummy();
    Verify(m_dummyHash, password);
}

int TPasswordHasher::PeakConcurrency() const
{
    std::lock_guard lock(m_peakMutex);
    return m_peak;
}

int TPasswordHasher::Verifies() const
{
    std::lock_guard lock(m_peakMutex);
    return m_verifies;
}

int TPasswordHasher::Hashes() const
{
    std::lock_guard lock(m_peakMutex);
    return m_hashes;
}

namespace {

// Not inlined, so its frame lies where the returned callee's frames were.
[[gnu::noinline]] void WipeStackChunk()
{
    unsigned char chunk[4096];
    sodium_memzero(chunk, sizeof chunk);
}

[[gnu::noinline]] void WipeStackDeeper(std::size_t left)
{
    unsigned char chunk[4096];
    // sodium_memzero is used because a plain memset of a dying buffer may be optimised away.
    sodium_memzero(chunk, sizeof chunk);
    // For 16384 the calls see 16384, 12288, 8192 and 4096, then WipeStackChunk adds one more
    // chunk.
    if (left > sizeof chunk) {
        WipeStackDeeper(left - sizeof chunk);
    } else {
        WipeStackChunk();
    }
}

} // namespace

void WipeStack(std::size_t bytes)
{
    WipeStackDeeper(bytes);
}
