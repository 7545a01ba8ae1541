// The registered users, kept in one SQLite database file.
//
// Schema (PRAGMA user_version 1):
//   users(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE,
//         hash TEXT NOT NULL, admin INTEGER NOT NULL)
// `name` and `name_key` hold the Windows-1251 bytes of the name as BLOBs (byte-exact); `name_key` is the name with
// A..Z lowered, so names differing only in ASCII case collide. `hash` is a crypto_pwhash_str string. IDs are never
// reused. The journal is WAL with synchronous=FULL: a committed change survives a crash of the process or the
// machine. Every change is one IMMEDIATE transaction that checks its rules first and rolls back on any refusal.
//
// One store per file: opening takes an exclusive lock on the database file itself, on a descriptor held until
// destruction (the system drops it when the process dies), so a second server is refused at start whatever path,
// symbolic link or hard link leads it to the file; a file with more than one hard link is refused, since SQLite
// would give each name a journal of its own. The lock on FILE.lock beside the database, which servers before
// took, is taken too. A store is created only where no file is: an existing file that is empty, not a database,
// fails PRAGMA quick_check or has no users table is refused. Opening also proves that the file can be written, so
// a store that could never take a change is refused at start too.
//
// Thread-safe: one connection, every call under one mutex.
#pragma once

#include "platform/SysUtils.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

// A database failure. Message() is SServerError() (what a client may see); Detail() is SQLite's text for the log.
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

// Tells whether the users changed: equal versions, the same users. It takes in this store's own changes and those
// another process commits to the file (SQLite's data_version).
struct TStoreVersion
{
    std::uint64_t Own = 0;
    std::int64_t File = 0;
    bool operator==(const TStoreVersion&) const = default;
};

struct TStoredUser
{
    std::int32_t ID = 0;
    std::string Name;
    std::string Hash;
    bool Admin = false;
};

inline constexpr int UserStoreSchemaVersion = 1;
inline constexpr int DefaultBusyTimeoutMs = 5000;

// Whether opening a store may create its file.
enum class TStoreCreation
{
    CreateIfMissing, // a server's start
    ExistingOnly,    // a tool that changes a store that must exist
};

class TUserStore
{
public:
    // Opens the database at `path`, or creates it where no file is (a new file gets mode 0600), and brings its
    // schema to the current version. Raises EStoreError, its Detail naming the file and the reason, when the file
    // is missing (ExistingOnly), cannot be opened or written, another store holds it, it has several hard links,
    // it is empty, damaged or no users database, or it has a newer schema.
    explicit TUserStore(const std::string& path, int busyTimeoutMs = DefaultBusyTimeoutMs,
                        TStoreCreation creation = TStoreCreation::CreateIfMissing);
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
    void VisitUsers(const std::function<void(std::int32_t id, std::string_view name, bool admin)>& visit,
                    TStoreVersion* version = nullptr);
    TStoreVersion Version();
    // The user whose name equals `name` with ASCII case ignored.
    std::optional<TStoredUser> FindByName(std::string_view name);
    std::optional<TStoredUser> FindByID(std::int32_t id);

    // Creates the first administrator in an empty store; false (and nothing done) when the store has users.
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

    // Users in the store.
    std::size_t Count();
    // Why the store does not answer now, empty when it does: the database file is no longer where it was opened
    // (removed, renamed or replaced, its folder gone) or cannot be read there, or a query fails.
    std::string Problem();

    // The lock file beside the database at `path`.
    static std::string LockPath(const std::string& path);

    int SchemaVersion();

private:
    class TStatement;
    class TTransaction;

    void Execute(const char* sql);
    void Migrate();
    void RequireAdmin(std::int32_t actorID);
    std::optional<TStoredUser> FindByIDLocked(std::int32_t id);
    int AdminCount();
    int SchemaVersionLocked();

    // Opens (or creates) the file itself and locks it; true when it was created now.
    bool OpenAndLock(const std::string& path, TStoreCreation creation);
    void LockBeside(const std::string& path);
    // Refuses an existing file that SQLite finds damaged or that holds no users table.
    void CheckIntact(const std::string& path);
    std::int64_t FileVersionLocked();

    std::mutex m_mutex;
    std::string m_path;
    std::uint64_t m_device = 0; // of the database file as opened
    std::uint64_t m_inode = 0;
    sqlite3* m_db = nullptr;
    int m_fileFd = -1;           // the database file itself, locked
    int m_lockFd = -1;           // FILE.lock
    std::uint64_t m_changes = 0; // changes committed through this store
};
