// What one request did, as the request handler saw it: its kind, its outcome, who asked, what it was about.
// The audit trail and the metrics read this one typed record; neither parses reply texts or packets again.
// It never holds a password, a hash or a sign.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class TRequestKind : std::uint8_t
{
    None, // the body was no packet
    Login,
    Logout,
    Sessions,     // a sessions list
    StopSessions, // a sessions list that stops sessions first
    Users,        // a users list
    AddUser,
    ChangeUser,
    DeleteUser,
};
inline constexpr std::size_t RequestKindCount = 9;

enum class TRequestOutcome : std::uint8_t
{
    Ok,
    UnknownName,     // a login for a name nobody has
    WrongPassword,   // a login with the wrong password
    Throttled,       // a login refused without its password checked: too many failures for the name or address
    TooManySessions, // a login of a user at the sessions limit
    TooLong,         // a name, password or computer name over its bound
    Busy,            // a login refused: too many logins waiting
    NoSession,       // the sign names no live session
    AccessDenied,    // the session's user lacks the rights
    Refused,         // a rule of the store refused the change (name taken, last administrator, no such user...)
    VersionMismatch, // the request's version is not the server's
    StoreError,      // the store failed
    ServerError,     // anything else went wrong inside the server
    Malformed,       // the body was no packet
    Abandoned,       // the client closed before the request was served
};
inline constexpr std::size_t RequestOutcomeCount = 15;

// Snake-case names, as the audit trail and the metrics labels show them.
const char* RequestKindName(TRequestKind kind);
const char* RequestOutcomeName(TRequestOutcome outcome);

struct TRequestReport
{
    TRequestKind Kind = TRequestKind::None;
    TRequestOutcome Outcome = TRequestOutcome::Malformed;

    // The user the request acted as (the session's, or the one a login logged in); ID -1 when none.
    std::int32_t ActorID = -1;
    std::string ActorName; // Windows-1251
    // The user the request was about (the one added, changed or deleted; the name a login tried); ID -1 when none.
    std::int32_t TargetID = -1;
    std::string TargetName; // Windows-1251; a change: the name before it
    // A change: what it changed, and the new name and rights.
    bool NameChanged = false;
    bool RightsChanged = false;
    bool PasswordChanged = false;
    std::string NewName;
    bool Admin = false; // an add or change: the rights given
    // The public identifier of the session a login opened or a logout ended; the ones a stop ended.
    std::string Session;
    std::vector<std::string> StoppedSessions;
    std::vector<std::string> NotLiveSessions; // named by a stop but not live

    // Time spent waiting for and inside the store, and whether it failed.
    std::int64_t StoreNs = 0;
    bool StoreFailed = false;
    // A login: how long it waited in the login queue for its password check; -1 when it did not wait there.
    std::int64_t QueueWaitNs = -1;

    // True for the kinds the audit trail records (every login, logout, stop and change of a user).
    bool Audited() const
    {
        return Kind != TRequestKind::None && Kind != TRequestKind::Sessions && Kind != TRequestKind::Users;
    }
};
