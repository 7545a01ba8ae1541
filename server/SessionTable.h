// Live sessions, in memory only (a restart ends them all).
//
// A session is known by two texts: its sign, 128 random bits as 32 lowercase hex characters, which only the
// logged-in client holds and which authorizes its requests; and its public identifier, 8 random hex characters
// of its own, which the sessions list shows and a stop request names. Neither can be derived from the other.
// A sign is looked up through a keyed hash of it (a random key drawn per table, so a client cannot aim at a
// bucket) and compared in full, in constant time, with the one entry found. A session expires when it has been
// idle for `IdleLimitMs` or has lived for `AgeLimitMs`; expired sessions are found from the front of two lists
// kept in order of last use and of login, so no call visits the live ones. A user has at most `MaxPerUser` live
// sessions at once.
//
// The table keeps every live session's record of the sessions list in its wire form too (TEncodedList, by login
// order), so that a sessions list is the shared chunks of those records: listing copies no session.
//
// Thread-safe: every call under one mutex.
#pragma once

#include "server/EncodedList.h"
#include "server/ReplySegments.h"
#include "server/ServerClock.h"
#include "server/SessionStore.h"

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TActiveUser;

// Fills `record`, the row the sessions list shows, from `info`; both the table's kept wire form and a list built
// from any store use it, so that they always agree.
void FillSessionRecord(TActiveUser& record, const TSessionInfo& info);

class TSessionTable : public TSessionStore
{
public:
    // Borrows `clock`, which must outlive the table.
    TSessionTable(TServerClock& clock, TSessionLimits limits = {});
    TSessionTable(const TSessionTable&) = delete;
    TSessionTable& operator=(const TSessionTable&) = delete;

    // A counter that every EndUser advances. A login reads it before it looks the user up and passes it to Open,
    // so a login that raced with a change of that user's password or rights, or its deletion, opens nothing.
    std::uint64_t Epoch() override;

    // Opens a session for `info` (its SessionID and Time are filled in here) and returns its sign; returns an
    // empty text when the user's sessions were ended after `epoch` was read. Raises Exception (STooManySessions)
    // when the user already has MaxPerUser live sessions. `sessionID`, when given, receives the new session's
    // public identifier.
    std::string Open(TSessionInfo info, std::uint64_t epoch, std::string* sessionID = nullptr) override;
    // The live session that `sign` identifies, its idle time restarted; nothing for any other text.
    std::optional<TSessionInfo> Touch(std::string_view sign) override;
    // Ends the session of `sign`, if live.
    void Close(std::string_view sign) override;
    // Ends the session with that public identifier; false when there is none.
    bool Stop(std::string_view sessionID) override;
    // Ends every session of the user and advances the epoch.
    void EndUser(std::int32_t userID) override;
    // Ends everything.
    void Clear() override;
    // The live sessions, by login order.
    std::vector<TSessionInfo> Live() override;
    // Their records as the sessions list sends them (TActiveUser, passwords empty, scrambled), by login order.
    TReplySegments Records();
    std::optional<TReplySegments> KeptRecords() override { return Records(); }
    // How many sessions are live (expired ones are dropped first).
    std::size_t Count() override;
    bool InMemory() const override { return true; }

private:
    struct TEntry;
    using TKey = std::uint64_t;
    using TOrder = std::list<TEntry*>;

    struct TEntry
    {
        std::string Sign;
        TSessionInfo Info;
        std::int64_t OpenedAt = 0;
        std::int64_t LastUsed = 0;
        TKey Key = 0;
        std::int64_t Order = 0;   // its record's key in m_records: logins counted
        TOrder::iterator ByLogin; // position in m_byLogin
        TOrder::iterator ByUse;   // position in m_byUse
        TOrder::iterator ByUser;  // position in its user's list in m_perUser
    };

    TKey KeyOf(std::string_view sign) const;
    void ExpireLocked(std::int64_t now);
    // The live entry with exactly that sign, or null.
    TEntry* FindLocked(std::string_view sign);
    void EraseLocked(TEntry& entry);

    TServerClock& m_clock;
    TSessionLimits m_limits;
    std::mutex m_mutex;
    unsigned char m_hashKey[16] = {};
    std::unordered_map<TKey, TEntry> m_entries;            // by the keyed hash of the sign (unique: drawn again)
    std::unordered_map<std::string, TEntry*> m_byPublicID; // by SessionID
    std::unordered_map<std::int32_t, TOrder> m_perUser;    // live sessions of each user
    TOrder m_byLogin;                                      // oldest login first
    TOrder m_byUse;                                        // least recently used first
    std::uint64_t m_epoch = 0;
    std::map<std::int32_t, std::uint64_t> m_userEndedAt; // the epoch each user's sessions were last ended in
    std::int64_t m_logins = 0;
    TEncodedList m_records;
    TRecordEncoder m_encoder;
};

// `bytes` random bytes from libsodium, as lowercase hex.
std::string RandomHex(std::size_t bytes);
