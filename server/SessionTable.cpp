/*
 * Holds each live session once, in `m_entries`, and threads it through a login list, a last-use
 * list, a per-user list, a public identifier index and its encoded record. Open builds all of
 * these, Touch moves an entry to the back of the last-use list, and EraseLocked takes one entry
 * out of everything. Functions named Locked expect the caller to hold `m_mutex`. A login has to
 * read Epoch before it looks the user up, then pass that value to Open.
 */
#include "server/SessionTable.h"

#include "platform/SysUtils.h"
#include "protocol/UsersUnit.h"
#include "server/ServerMessages.h"
#include "server/SodiumInit.h"

#include <sodium.h>
#include <stdexcept>
#include <vector>

// KeyOf packs the whole digest into one 64-bit key, so the two sizes have to match.
static_assert(sizeof(std::uint64_t) == crypto_shorthash_BYTES);

std::string RandomHex(std::size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    randombytes_buf(random.data(), random.size());
    // One character more than the hex needs, because sodium_bin2hex also writes a terminating
    // zero: 16 bytes take a buffer of 33, cut back to 32 below.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
    hex.resize(bytes * 2);
    // The raw bytes are worth as much as the hex made from them, so they are wiped before the
    // vector frees its memory.
    sodium_memzero(random.data(), random.size());
    return hex;
}

void FillSessionRecord(TActiveUser& record, const TSessionInfo& info)
{
    record.ID = info.UserID;
    record.Name = info.UserName;
    record.Admin = info.Admin;
    record.Session = info.SessionID;
    record.Time = info.Time;
    record.Web = info.Web;
    record.Computer = info.Computer;
}

TSessionTable::TSessionTable(TServerClock& clock, TSessionLimits limits) : m_clock(clock), m_limits(limits)
{
    // libsodium has to be ready before the key below is drawn.
    InitialiseSodium();
    static_assert(sizeof m_hashKey == crypto_shorthash_KEYBYTES);
    crypto_shorthash_keygen(m_hashKey);
}

TSessionTable::TKey TSessionTable::KeyOf(std::string_view sign) const
{
    unsigned char digest[crypto_shorthash_BYTES];
    crypto_shorthash(digest, reinterpret_cast<const unsigned char*>(sign.data()), sign.size(), m_hashKey);
    TKey key = 0;
    for (unsigned char byte : digest) {
        // Eight shifts of 8 bits fill the key exactly, with the first digest byte ending up
        // highest.
        key = (key << 8) | byte;
    }
    return key;
}

std::uint64_t TSessionTable::Epoch()
{
    std::lock_guard lock(m_mutex);
    return m_epoch;
}

std::string TSessionTable::Open(TSessionInfo info, std::uint64_t epoch, std::string* sessionID)
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::lock_guard lock(m_mutex);
    // If a login read epoch 5 and EndUser then made it 6 for this user, 6 > 5 and nothing is
    // opened. A login that reads 6 afterwards passes, and ending another user's sessions does not
    // matter here.
    const auto ended = m_userEndedAt.find(info.UserID);
    if (ended != m_userEndedAt.end() && ended->second > epoch) {
        return {};
    }
    // Done before the count, so that expired sessions do not use up the user's allowance.
    ExpireLocked(now);
    const auto held = m_perUser.find(info.UserID);
    if (held != m_perUser.end() && static_cast<long long>(held->second.size()) >= m_limits.MaxPerUser) {
        throw Exception(STooManySessions());
    }

    // A sign whose keyed hash is taken, or a public identifier in use, is drawn again.
    std::string sign;
    TKey key = 0;
    do {
        sign = RandomHex(SignLength / 2);
        key = KeyOf(sign);
    } while (m_entries.contains(key));
    do {
        info.SessionID = RandomHex(SessionIdLength / 2);
    } while (m_byPublicID.contains(info.SessionID));
    info.Time = m_clock.TimeOfDayMs();

    // Elements of an unordered_map stay where they are when it rehashes, so the pointers stored
    // below hold until EraseLocked erases the entry.
    TEntry& entry = m_entries[key];
    entry.Sign = sign;
    entry.Info = std::move(info);
    entry.OpenedAt = now;
    entry.LastUsed = now;
    entry.Key = key;
    entry.ByLogin = m_byLogin.insert(m_byLogin.end(), &entry);
    entry.ByUse = m_byUse.insert(m_byUse.end(), &entry);
    m_byPublicID.emplace(entry.Info.SessionID, &entry);
    TOrder& ofUser = m_perUser[entry.Info.UserID];
    entry.ByUser = ofUser.insert(ofUser.end(), &entry);
    // Grows with each login, so the records keep the same order as `m_byLogin`.
    entry.Order = ++m_logins;
    TActiveUser record;
    FillSessionRecord(record, entry.Info);
    m_records.Put(entry.Order, m_encoder.Encode(record));
    if (sessionID != nullptr) {
        *sessionID = entry.Info.SessionID;
    }
    return sign;
}

// The stored list positions let the entry be unlinked without a search. They are valid only while
// the entry is in all three lists.
void TSessionTable::EraseLocked(TEntry& entry)
{
    m_byLogin.erase(entry.ByLogin);
    m_byUse.erase(entry.ByUse);
    m_byPublicID.erase(entry.Info.SessionID);
    const auto ofUser = m_perUser.find(entry.Info.UserID);
    if (ofUser != m_perUser.end()) {
        ofUser->second.erase(entry.ByUser);
        // EndUser's loop ends when this list is gone, so an empty one must not stay behind.
        if (ofUser->second.empty()) {
            m_perUser.erase(ofUser);
        }
    }
    m_records.Erase(entry.Order);
    m_entries.erase(entry.Key); // last: `entry` dies here
}

void TSessionTable::ExpireLocked(std::int64_t now)
{
    // Both lists are in time order, so the expired sessions are at their fronts.
    while (!m_byUse.empty() && now - m_byUse.front()->LastUsed >= m_limits.IdleLimitMs) {
        // Reaching the limit is enough: with the default, a session idle for exactly 1,800,000 ms
        // goes.
        EraseLocked(*m_byUse.front());
    }
    while (!m_byLogin.empty() && now - m_byLogin.front()->OpenedAt >= m_limits.AgeLimitMs) {
        EraseLocked(*m_byLogin.front());
    }
}

TSessionTable::TEntry* TSessionTable::FindLocked(std::string_view sign)
{
    // The length of a sign is no secret; the bytes of the one candidate are compared without an early exit.
    if (sign.size() != SignLength) {
        return nullptr;
    }
    const auto it = m_entries.find(KeyOf(sign));
    if (it == m_entries.end() || sodium_memcmp(it->second.Sign.data(), sign.data(), SignLength) != 0) {
        return nullptr;
    }
    return &it->second;
}

std::optional<TSessionInfo> TSessionTable::Touch(std::string_view sign)
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::lock_guard lock(m_mutex);
    ExpireLocked(now);
    TEntry* entry = FindLocked(sign);
    if (entry == nullptr) {
        return std::nullopt;
    }
    entry->LastUsed = now;
    // splice relinks the same node, so `ByUse` stays valid, and the list keeps the order that
    // ExpireLocked relies on.
    m_byUse.splice(m_byUse.end(), m_byUse, entry->ByUse);
    return entry->Info;
}

void TSessionTable::Close(std::string_view sign)
{
    std::lock_guard lock(m_mutex);
    if (TEntry* entry = FindLocked(sign)) {
        EraseLocked(*entry);
    }
}

bool TSessionTable::Stop(std::string_view sessionID)
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::lock_guard lock(m_mutex);
    ExpireLocked(now);
    const auto it = m_byPublicID.find(std::string(sessionID));
    if (it == m_byPublicID.end()) {
        return false;
    }
    EraseLocked(*it->second);
    return true;
}

void TSessionTable::EndUser(std::int32_t userID)
{
    std::lock_guard lock(m_mutex);
    // Recorded even when the user has no live session, since a login may be between its Epoch and
    // Open calls.
    m_userEndedAt[userID] = ++m_epoch;
    // Only that user's sessions are visited; erasing the last one drops the user's list itself.
    for (;;) {
        // Looked up afresh on each turn, because EraseLocked may just have removed the list.
        const auto ofUser = m_perUser.find(userID);
        if (ofUser == m_perUser.end()) {
            return;
        }
        EraseLocked(*ofUser->second.front());
    }
}

void TSessionTable::Clear()
{
    std::lock_guard lock(m_mutex);
    // The epoch, the ended-at marks and the login counter are left alone, so numbering goes on
    // from where it was.
    m_byLogin.clear();
    m_byUse.clear();
    m_byPublicID.clear();
    m_perUser.clear();
    m_entries.clear();
    m_records.Clear();
}

std::vector<TSessionInfo> TSessionTable::Live()
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::lock_guard lock(m_mutex);
    ExpireLocked(now);
    std::vector<TSessionInfo> live;
    live.reserve(m_byLogin.size());
    for (const TEntry* entry : m_byLogin) {
        live.push_back(entry->Info);
    }
    return live;
}

TReplySegments TSessionTable::Records()
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::lock_guard lock(m_mutex);
    ExpireLocked(now);
    return m_records.Segments();
}

std::size_t TSessionTable::Count()
{
    const std::int64_t now = m_clock.MonotonicMs();
    std::lock_guard lock(m_mutex);
    ExpireLocked(now);
    return m_byLogin.size();
}
