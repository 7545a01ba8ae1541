// The registered users and the rules of every change to them, over one of two database engines: an SQLite file
// (SqliteStore.h, the embedded default, one server) or a PostgreSQL database that several servers share
// (PgStore.h).
//
// Rules, the same on both: a name is unique by its key (the name with ASCII A..Z lowered, byte-exact otherwise);
// IDs are never reused; every change is asked for by an existing administrator and is one transaction, serialised
// with every other change, that checks its rules first and, on any refusal, rolls back and leaves nothing changed;
// the last administrator can be neither deleted nor demoted.
//
// Thread-safe.
#pragma once

#include "platform/SysUtils.h"
#include "server/StoreEngine.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A database failure. Message() is SServerError() (what a client may see); Detail() is the engine's text for the
// log.
class EStoreError : public Exception
{
public:
    explicit EStoreError(std::string detail);
    const std::string& Detail() const noexcept { return m_detail; }

private:
    std::string m_detail;
};

// What the users list shows of a user (no hash).
struct TListedUser
{
    std::int32_t ID = 0;
    std::string Name;
    bool Admin = false;
};

inline constexpr int UserStoreSchemaVersion = 1;
inline constexpr int DefaultBusyTimeoutMs = 5000;
// How many of its own latest changes a store remembers the user of.
inline constexpr std::size_t StoreChangeLogLength = 4096;

// What changed since a version: with Known, the users of IDs are the only ones that may differ (an ID may come
// more than once); without, anything may have.
struct TStoreChanges
{
    TStoreVersion Now;
    bool Known = false;
    std::vector<std::int32_t> IDs;
};

// Whether opening an SQLite store may create its file.
enum class TStoreCreation
{
    CreateIfMissing, // a server's start
    ExistingOnly,    // a tool that changes a store that must exist
};

class TUserStore
{
public:
    // The SQLite store in the file at `path` (see SqliteStore.h for what opening checks and refuses).
    explicit TUserStore(const std::string& path, int busyTimeoutMs = DefaultBusyTimeoutMs,
                        TStoreCreation creation = TStoreCreation::CreateIfMissing);
    explicit TUserStore(std::unique_ptr<TStoreEngine> engine);
    TUserStore(const TUserStore&) = delete;
    TUserStore& operator=(const TUserStore&) = delete;
    ~TUserStore();

    // The name with ASCII A..Z lowered; the key that makes names unique.
    static std::string NameKey(std::string_view name);

    bool Empty();
    // Every user, by ascending ID.
    std::vector<TStoredUser> Users();
    // Every user as the users list shows them, by ascending ID, and the version they were read at.
    std::vector<TListedUser> ListUsers(TStoreVersion* version = nullptr);
    // The same rows handed one by one to `visit` (the name's bytes valid during the call only), without a copy.
    void VisitUsers(const TUserVisitor& visit, TStoreVersion* version = nullptr);
    TStoreVersion Version();
    // The version now and the users changed since `since` (a version this store gave). Known only when every
    // change since came through this store and it still remembers them all.
    TStoreChanges ChangesSince(const TStoreVersion& since);
    // The user whose name equals `name` with ASCII case ignored.
    std::optional<TStoredUser> FindByName(std::string_view name);
    std::optional<TStoredUser> FindByID(std::int32_t id);

    // Creates the first administrator in an empty store; false (and nothing done) when the store has users. Of
    // several servers starting at once on one empty store, exactly one creates it.
    bool CreateFirstAdmin(std::string_view name, const std::string& hash);

    // The changes an administrator makes. `actorID` is the user asking: unless it names an existing
    // administrator, SAccessDenied. Each refusal raises Exception with its message and changes nothing.
    //
    // Add: SUserNameMissing, SPasswordMissing (empty hash), SUserExists. Returns the new ID.
    std::int32_t Add(std::int32_t actorID, std::string_view name, const std::string& hash, bool admin);
    // Change: SUserNotFound, SUserNameMissing, SUserExists (another user has the name), SLastAdminRights.
    // An empty `hash` keeps the stored one. Returns true when the password or the rights changed.
    bool Change(std::int32_t actorID, std::int32_t id, std::string_view name, const std::string& hash, bool admin);
    // Delete: SUserNotFound, SLastAdminDelete.
    void Delete(std::int32_t actorID, std::int32_t id);

    // Gives the user named `name` (ASCII case ignored) a new password hash, whoever asks: for the server's own
    // command line. Returns the user's ID; raises Exception (SUserNotFound) when there is no such user.
    std::int32_t ResetPassword(std::string_view name, const std::string& hash);

    // Copies every user of this store (IDs and hashes as they are) into `target`, which must have no users
    // (Exception otherwise, nothing copied); IDs ever given out here stay taken there. Returns how many.
    std::size_t CopyTo(TUserStore& target);

    // The lock file beside an SQLite database at `path`.
    static std::string LockPath(const std::string& path);

    // Users in the store.
    std::size_t Count();
    int SchemaVersion();
    // Why the store does not answer now, empty when it does (what the engine finds: for a file, that it is no
    // longer where it was opened or cannot be read there; for a shared database, that it cannot be reached), or a
    // query fails.
    std::string Problem();
    // True when the database answers now.
    bool Answers() { return Problem().empty(); }
    std::string Describe() const;
    TStoreEngine& Engine() { return *m_engine; }

private:
    static void RequireAdmin(TStoreTransaction& tx, std::int32_t actorID);
    // RequireAdmin, then the user `id` an administrator changes: that user as it stands, or a refusal when none.
    static TStoredUser UserToChange(TStoreTransaction& tx, std::int32_t actorID, std::int32_t id);
    // Runs a change and counts it once committed; `user` (filled in by `work`, or given) names the user it changed,
    // null: it may have touched any.
    void Change(const std::function<void(TStoreTransaction&)>& work, const std::int32_t* user = nullptr);

    std::unique_ptr<TStoreEngine> m_engine;
    std::atomic<std::uint64_t> m_changes{0}; // changes committed through this store; changed under m_logMutex
    std::mutex m_logMutex;
    std::deque<std::int32_t> m_changed; // the user of each of the latest changes, oldest first
    bool m_exclusiveWriter = false;     // the engine lets one writer commit at a time (SQLite)
    bool m_writing = false;             // such a change is being made
    std::int64_t m_writingShared = 0;   // the shared version it began at
};
