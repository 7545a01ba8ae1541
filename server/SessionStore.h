// Where the live sessions are kept: in the server's memory (SessionTable.h, one server) or in the database that
// several servers share (PgSessions.h). Both keep the same rules: a sign that only its client holds, a public
// identifier for the sessions list, expiry after idling or by age, at most `MaxPerUser` live sessions per user,
// and no session opened by a login that raced with the end of its user's sessions.
#pragma once

#include "server/ReplySegments.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TSessionLimits
{
    std::int64_t IdleLimitMs = 30 * 60 * 1000;
    std::int64_t AgeLimitMs = 10 * 60 * 60 * 1000;
    int MaxPerUser = 64;
};

inline constexpr std::size_t SignLength = 32; // hex characters of a sign (128 bits)
// Short enough to fit the sessions column; unique among live sessions (drawn again on a clash).
inline constexpr std::size_t SessionIdLength = 8; // hex characters of a public identifier (32 bits)

// What the sessions list shows of a session, and who it belongs to.
struct TSessionInfo
{
    std::string SessionID; // public identifier
    std::int32_t UserID = 0;
    std::string UserName;  // as the login request sent it
    bool Admin = false;    // the user's rights at login; a change of rights ends the session
    std::string Computer;  // as sent
    bool Web = false;      // as sent
    std::int32_t Time = 0; // login time, milliseconds since local midnight
};

// Thread-safe, both kinds.
class TSessionStore
{
public:
    virtual ~TSessionStore() = default;

    // A counter that every EndUser advances. A login reads it before it looks the user up and passes it to Open,
    // so a login that raced with a change of that user's password or rights, or its deletion, opens nothing.
    virtual std::uint64_t Epoch() = 0;
    // Opens a session for `info` (its SessionID and Time are filled in here) and returns its sign; returns an
    // empty text when the user's sessions were ended after `epoch` was read. Raises Exception (STooManySessions)
    // when the user already has MaxPerUser live sessions. `sessionID`, when given, receives the new session's
    // public identifier.
    virtual std::string Open(TSessionInfo info, std::uint64_t epoch, std::string* sessionID = nullptr) = 0;
    // The live session that `sign` identifies, its idle time restarted; nothing for any other text.
    virtual std::optional<TSessionInfo> Touch(std::string_view sign) = 0;
    // Ends the session of `sign`, if live.
    virtual void Close(std::string_view sign) = 0;
    // Ends the session of `sign` (a logout), returning it when Touch would have found it: Touch then Close, in one
    // step where a store can.
    virtual std::optional<TSessionInfo> End(std::string_view sign)
    {
        std::optional<TSessionInfo> info = Touch(sign);
        Close(sign);
        return info;
    }
    // Ends the session with that public identifier; false when there is none.
    virtual bool Stop(std::string_view sessionID) = 0;
    // Touch, then, when the session was found, its Live list into `live` (a refresh of the sessions list): in one
    // step where a store can.
    virtual std::optional<TSessionInfo> TouchAndList(std::string_view sign, std::vector<TSessionInfo>& live)
    {
        std::optional<TSessionInfo> info = Touch(sign);
        if (info) {
            live = Live();
        }
        return info;
    }
    // Ends every session of the user and advances the epoch.
    virtual void EndUser(std::int32_t userID) = 0;
    // Ends everything.
    virtual void Clear() = 0;
    // The live sessions, by login order.
    virtual std::vector<TSessionInfo> Live() = 0;
    // How many sessions are live (expired ones are dropped first).
    virtual std::size_t Count() = 0;
    // True when the sessions are in this process's memory, so that no call waits on anything.
    virtual bool InMemory() const = 0;
    // The live sessions' records as the sessions list sends them, shared with the replies that send them; only a
    // store that keeps them in their wire form has them (the in-memory one).
    virtual std::optional<TReplySegments> KeptRecords() { return std::nullopt; }
};
