#include "server/UserStore.h"

#include "server/ServerMessages.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

EStoreError::EStoreError(std::string detail) : Exception(SServerError()), m_detail(std::move(detail)) {}

namespace {

[[noreturn]] void Fail(sqlite3* db, const char* what)
{
    throw EStoreError(std::string("users database: ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// A text column's bytes as they are stored (the server writes names as BLOBs, hashes as TEXT).
std::string ColumnBytes(sqlite3_stmt* stmt, int column)
{
    const void* data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    if (!data || size <= 0) {
        return {};
    }
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

} // namespace

// One prepared statement; parameters are bound by position, from 1.
class TUserStore::TStatement
{
public:
    TStatement(sqlite3* db, const char* sql) : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            Fail(db, "prepare");
        }
    }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;
    ~TStatement() { sqlite3_finalize(m_stmt); }

    TStatement& Blob(int index, std::string_view bytes)
    {
        // A null pointer would bind NULL; an empty name is stored as an empty BLOB.
        static const char empty = 0;
        const char* data = bytes.empty() ? &empty : bytes.data();
        Check(sqlite3_bind_blob64(m_stmt, index, data, bytes.size(), SQLITE_TRANSIENT));
        return *this;
    }
    TStatement& Text(int index, std::string_view text)
    {
        static const char empty = 0;
        const char* data = text.empty() ? &empty : text.data();
        Check(sqlite3_bind_text64(m_stmt, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    TStatement& Int(int index, std::int64_t value)
    {
        Check(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }

    // True while a row is available.
    bool Step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        Fail(m_db, "step");
    }
    void Run()
    {
        while (Step()) {
        }
    }

    std::int64_t ColumnInt(int column) { return sqlite3_column_int64(m_stmt, column); }
    std::string ColumnBytes(int column) { return ::ColumnBytes(m_stmt, column); }
    std::string_view ColumnView(int column)
    {
        const void* data = sqlite3_column_blob(m_stmt, column);
        const int size = sqlite3_column_bytes(m_stmt, column);
        if (!data || size <= 0) {
            return {};
        }
        return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
    }

    TStoredUser ColumnUser()
    {
        TStoredUser user;
        user.ID = static_cast<std::int32_t>(ColumnInt(0));
        user.Name = ColumnBytes(1);
        user.Hash = ColumnBytes(2);
        user.Admin = ColumnInt(3) != 0;
        return user;
    }

private:
    void Check(int rc)
    {
        if (rc != SQLITE_OK) {
            Fail(m_db, "bind");
        }
    }

    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// BEGIN IMMEDIATE on construction; rolled back on destruction unless committed.
class TUserStore::TTransaction
{
public:
    explicit TTransaction(TUserStore& store) : m_store(store) { m_store.Execute("BEGIN IMMEDIATE"); }
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;
    ~TTransaction()
    {
        if (!m_committed) {
            sqlite3_exec(m_store.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    void Commit()
    {
        m_store.Execute("COMMIT");
        m_committed = true;
        ++m_store.m_changes;
    }

private:
    TUserStore& m_store;
    bool m_committed = false;
};

static constexpr const char* SelectUser = "SELECT id, name, hash, admin FROM users";

std::string TUserStore::LockPath(const std::string& path)
{
    return path + ".lock";
}

void TUserStore::LockBeside(const std::string& path)
{
    const std::string lockPath = LockPath(path);
    m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0) {
        throw EStoreError("users database: cannot create the lock file " + lockPath + ": " + std::strerror(errno));
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            throw EStoreError("users database: " + path + " is in use by another server (it holds " + lockPath +
                              "); stop that one first");
        }
        throw EStoreError("users database: cannot lock " + lockPath + ": " + std::strerror(error));
    }
}

namespace {

std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

[[noreturn]] void FailOpen(const std::string& path, int error)
{
    if (error == EACCES || error == EROFS || error == EPERM || error == ETXTBSY) {
        throw EStoreError("users database: cannot write " + path + ": " + std::strerror(error));
    }
    throw EStoreError("users database: cannot open " + path + ": " + std::strerror(error));
}

} // namespace

bool TUserStore::OpenAndLock(const std::string& path, TStoreCreation creation)
{
    // The file holds password hashes: a new one is readable by its owner only (SQLite gives its -wal and -shm
    // files the same mode). It is made only where no file is, never over an existing one.
    bool created = false;
    m_fileFd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fileFd < 0 && errno == ENOENT) {
        if (creation == TStoreCreation::ExistingOnly) {
            throw EStoreError("users database: " + path + " does not exist");
        }
        m_fileFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        created = m_fileFd >= 0;
    }
    if (m_fileFd < 0) {
        FailOpen(path, errno);
    }
    struct stat status
    {
    };
    if (::fstat(m_fileFd, &status) != 0) {
        throw EStoreError("users database: cannot examine " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw EStoreError("users database: " + path + " is not a regular file");
    }
    // The journal files are made beside the database.
    const std::string folder = FolderOf(path);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        throw EStoreError("users database: cannot write in the folder " + folder + " of " + path +
                          " (its journal files go there): " + std::strerror(errno));
    }
    LockBeside(path);
    // The lock sits on the file, so it holds whichever name reaches it.
    if (::flock(m_fileFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            throw EStoreError("users database: " + path +
                              " is in use by another server (it holds the file, perhaps under another name); stop "
                              "that one first");
        }
        throw EStoreError("users database: cannot lock " + path + ": " + std::strerror(error));
    }
    if (status.st_nlink > 1) {
        throw EStoreError("users database: " + path + " has " + std::to_string(status.st_nlink) +
                          " hard links; SQLite would keep a separate journal for each name and lose changes, so "
                          "keep one name (remove the other links; a symbolic link is fine)");
    }
    if (!created && status.st_size == 0) {
        throw EStoreError("users database: " + path +
                          " is empty (0 bytes), not a users database; restore it from a backup, or remove it to "
                          "start with a new database");
    }
    return created;
}

void TUserStore::CheckIntact(const std::string& path)
{
    const std::string restore = "; restore it from a backup";
    std::string verdict;
    try {
        TStatement check(m_db, "PRAGMA quick_check");
        while (check.Step()) {
            if (verdict.empty()) {
                verdict = check.ColumnBytes(0);
            }
        }
    } catch (const EStoreError& e) {
        throw EStoreError("users database: " + path + " failed PRAGMA quick_check (" + e.Detail() + ")" + restore);
    }
    if (verdict != "ok") {
        for (char& c : verdict) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        throw EStoreError("users database: " + path + " failed PRAGMA quick_check: " + verdict + restore);
    }
    TStatement table(m_db, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'users')");
    if (!table.Step() || table.ColumnInt(0) == 0) {
        throw EStoreError("users database: " + path +
                          " is an SQLite database without a users table, not a users database; give the right file "
                          "with --db");
    }
}

TUserStore::TUserStore(const std::string& path, int busyTimeoutMs, TStoreCreation creation)
{
    bool created = false;
    try {
        created = OpenAndLock(path, creation);
    } catch (...) {
        if (m_fileFd >= 0) {
            ::close(m_fileFd);
        }
        if (m_lockFd >= 0) {
            ::close(m_lockFd);
        }
        throw;
    }

    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        const std::string detail =
            "users database: cannot open " + path + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
        sqlite3_close(m_db);
        m_db = nullptr;
        if (created) {
            ::unlink(path.c_str());
        }
        ::close(m_lockFd);
        ::close(m_fileFd);
        throw EStoreError(detail);
    }
    try {
        if (sqlite3_db_readonly(m_db, "main") == 1) {
            throw EStoreError("users database: cannot write " + path + ": opened read-only");
        }
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, busyTimeoutMs);
        if (!created) {
            CheckIntact(path);
        }
        {
            TStatement journal(m_db, "PRAGMA journal_mode=WAL");
            if (!journal.Step() || journal.ColumnBytes(0) != "wal") {
                throw EStoreError("users database: " + path + " cannot use the WAL journal");
            }
        }
        Execute("PRAGMA synchronous=FULL");
        Execute("PRAGMA foreign_keys=ON");
        struct stat file
        {
        };
        if (::stat(path.c_str(), &file) == 0) {
            m_device = file.st_dev;
            m_inode = file.st_ino;
        }
        m_path = path;
        try {
            Migrate();
        } catch (const EStoreError& e) {
            throw EStoreError(e.Detail() + " (" + path + ")");
        }
    } catch (...) {
        sqlite3_close(m_db);
        m_db = nullptr;
        if (created) {
            // Not left behind half made: an empty file would be refused at the next start.
            for (const char* suffix : {"", "-wal", "-shm"}) {
                ::unlink((path + suffix).c_str());
            }
        }
        ::close(m_lockFd);
        ::close(m_fileFd);
        throw;
    }
}

TUserStore::~TUserStore()
{
    sqlite3_close(m_db);
    // Only now: closing any descriptor of the file would drop SQLite's own locks on it.
    ::close(m_fileFd); // drops the lock
    ::close(m_lockFd);
}

void TUserStore::Execute(const char* sql)
{
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(m_db, sql);
    }
}

void TUserStore::Migrate()
{
    TTransaction transaction(*this);
    const int version = SchemaVersionLocked();
    if (version > UserStoreSchemaVersion) {
        throw EStoreError("users database: schema version " + std::to_string(version) +
                          " is newer than this server's " + std::to_string(UserStoreSchemaVersion));
    }
    if (version < 1) {
        Execute("CREATE TABLE users("
                "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                "name TEXT NOT NULL, "
                "name_key TEXT NOT NULL UNIQUE, "
                "hash TEXT NOT NULL, "
                "admin INTEGER NOT NULL DEFAULT 0)");
        Execute("PRAGMA user_version=1");
    } else {
        // Written again on every start: a file that cannot take a change is found now, not at the first one.
        Execute(("PRAGMA user_version=" + std::to_string(version)).c_str());
    }
    transaction.Commit();
}

int TUserStore::SchemaVersion()
{
    std::lock_guard lock(m_mutex);
    return SchemaVersionLocked();
}

int TUserStore::SchemaVersionLocked()
{
    TStatement stmt(m_db, "PRAGMA user_version");
    return stmt.Step() ? static_cast<int>(stmt.ColumnInt(0)) : 0;
}

std::string TUserStore::NameKey(std::string_view name)
{
    std::string key(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

bool TUserStore::Empty()
{
    std::lock_guard lock(m_mutex);
    TStatement stmt(m_db, "SELECT EXISTS(SELECT 1 FROM users)");
    return !stmt.Step() || stmt.ColumnInt(0) == 0;
}

std::vector<TStoredUser> TUserStore::Users()
{
    std::lock_guard lock(m_mutex);
    TStatement stmt(m_db, (std::string(SelectUser) + " ORDER BY id").c_str());
    std::vector<TStoredUser> users;
    while (stmt.Step()) {
        users.push_back(stmt.ColumnUser());
    }
    return users;
}

std::int64_t TUserStore::FileVersionLocked()
{
    TStatement stmt(m_db, "PRAGMA data_version");
    return stmt.Step() ? stmt.ColumnInt(0) : 0;
}

std::size_t TUserStore::Count()
{
    std::lock_guard lock(m_mutex);
    TStatement count(m_db, "SELECT count(*) FROM users");
    return count.Step() ? static_cast<std::size_t>(count.ColumnInt(0)) : 0;
}

std::string TUserStore::Problem()
{
    std::lock_guard lock(m_mutex);
    struct stat file
    {
    };
    if (::stat(m_path.c_str(), &file) != 0) {
        return m_path + ": " + std::strerror(errno);
    }
    if (file.st_dev != m_device || file.st_ino != m_inode) {
        return m_path + " is no longer the file the server opened";
    }
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return m_path + ": " + std::strerror(errno);
    }
    ::close(fd);
    try {
        TStatement probe(m_db, "SELECT count(*) FROM sqlite_master");
        probe.Step();
    } catch (const EStoreError& e) {
        return e.Detail();
    }
    return {};
}

TStoreVersion TUserStore::Version()
{
    std::lock_guard lock(m_mutex);
    return {m_changes, FileVersionLocked()};
}

std::vector<TListedUser> TUserStore::ListUsers(TStoreVersion* version)
{
    std::vector<TListedUser> users;
    VisitUsers(
        [&](std::int32_t id, std::string_view name, bool admin) {
            users.push_back({id, std::string(name), admin});
        },
        version);
    return users;
}

void TUserStore::VisitUsers(const std::function<void(std::int32_t id, std::string_view name, bool admin)>& visit,
                            TStoreVersion* version)
{
    std::lock_guard lock(m_mutex);
    // One read transaction: the rows and the version belong together.
    Execute("BEGIN");
    try {
        if (version != nullptr) {
            *version = {m_changes, FileVersionLocked()};
        }
        {
            TStatement stmt(m_db, "SELECT id, name, admin FROM users ORDER BY id");
            while (stmt.Step()) {
                visit(static_cast<std::int32_t>(stmt.ColumnInt(0)), stmt.ColumnView(1), stmt.ColumnInt(2) != 0);
            }
        }
        Execute("COMMIT");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::optional<TStoredUser> TUserStore::FindByName(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    TStatement stmt(m_db, (std::string(SelectUser) + " WHERE name_key = ?1").c_str());
    stmt.Blob(1, NameKey(name));
    if (!stmt.Step()) {
        return std::nullopt;
    }
    return stmt.ColumnUser();
}

std::optional<TStoredUser> TUserStore::FindByID(std::int32_t id)
{
    std::lock_guard lock(m_mutex);
    return FindByIDLocked(id);
}

std::optional<TStoredUser> TUserStore::FindByIDLocked(std::int32_t id)
{
    TStatement stmt(m_db, (std::string(SelectUser) + " WHERE id = ?1").c_str());
    stmt.Int(1, id);
    if (!stmt.Step()) {
        return std::nullopt;
    }
    return stmt.ColumnUser();
}

int TUserStore::AdminCount()
{
    TStatement stmt(m_db, "SELECT COUNT(*) FROM users WHERE admin <> 0");
    return stmt.Step() ? static_cast<int>(stmt.ColumnInt(0)) : 0;
}

void TUserStore::RequireAdmin(std::int32_t actorID)
{
    const auto actor = FindByIDLocked(actorID);
    if (!actor || !actor->Admin) {
        throw Exception(SAccessDenied());
    }
}

bool TUserStore::CreateFirstAdmin(std::string_view name, const std::string& hash)
{
    std::lock_guard lock(m_mutex);
    TTransaction transaction(*this);
    {
        TStatement any(m_db, "SELECT EXISTS(SELECT 1 FROM users)");
        if (any.Step() && any.ColumnInt(0) != 0) {
            return false;
        }
    }
    TStatement insert(m_db, "INSERT INTO users(name, name_key, hash, admin) VALUES(?1, ?2, ?3, 1)");
    insert.Blob(1, name).Blob(2, NameKey(name)).Text(3, hash).Run();
    transaction.Commit();
    return true;
}

std::int32_t TUserStore::Add(std::int32_t actorID, std::string_view name, const std::string& hash, bool admin)
{
    std::lock_guard lock(m_mutex);
    TTransaction transaction(*this);
    RequireAdmin(actorID);
    if (name.empty()) {
        throw Exception(SUserNameMissing());
    }
    if (hash.empty()) {
        throw Exception(SPasswordMissing());
    }
    {
        TStatement taken(m_db, "SELECT EXISTS(SELECT 1 FROM users WHERE name_key = ?1)");
        taken.Blob(1, NameKey(name));
        if (taken.Step() && taken.ColumnInt(0) != 0) {
            throw Exception(SUserExists());
        }
    }
    TStatement insert(m_db, "INSERT INTO users(name, name_key, hash, admin) VALUES(?1, ?2, ?3, ?4)");
    insert.Blob(1, name).Blob(2, NameKey(name)).Text(3, hash).Int(4, admin ? 1 : 0).Run();
    const sqlite3_int64 id = sqlite3_last_insert_rowid(m_db);
    if (id <= 0 || id > std::numeric_limits<std::int32_t>::max()) {
        throw EStoreError("users database: no user ID left in the 32-bit range");
    }
    transaction.Commit();
    return static_cast<std::int32_t>(id);
}

bool TUserStore::Change(std::int32_t actorID, std::int32_t id, std::string_view name, const std::string& hash,
                        bool admin)
{
    std::lock_guard lock(m_mutex);
    TTransaction transaction(*this);
    RequireAdmin(actorID);
    const auto user = FindByIDLocked(id);
    if (!user) {
        throw Exception(SUserNotFound());
    }
    if (name.empty()) {
        throw Exception(SUserNameMissing());
    }
    {
        TStatement taken(m_db, "SELECT EXISTS(SELECT 1 FROM users WHERE name_key = ?1 AND id <> ?2)");
        taken.Blob(1, NameKey(name)).Int(2, id);
        if (taken.Step() && taken.ColumnInt(0) != 0) {
            throw Exception(SUserExists());
        }
    }
    if (user->Admin && !admin && AdminCount() <= 1) {
        throw Exception(SLastAdminRights());
    }

    if (hash.empty()) {
        TStatement update(m_db, "UPDATE users SET name = ?1, name_key = ?2, admin = ?3 WHERE id = ?4");
        update.Blob(1, name).Blob(2, NameKey(name)).Int(3, admin ? 1 : 0).Int(4, id).Run();
    } else {
        TStatement update(m_db, "UPDATE users SET name = ?1, name_key = ?2, admin = ?3, hash = ?4 WHERE id = ?5");
        update.Blob(1, name).Blob(2, NameKey(name)).Int(3, admin ? 1 : 0).Text(4, hash).Int(5, id).Run();
    }
    transaction.Commit();
    return !hash.empty() || user->Admin != admin;
}

void TUserStore::Delete(std::int32_t actorID, std::int32_t id)
{
    std::lock_guard lock(m_mutex);
    TTransaction transaction(*this);
    RequireAdmin(actorID);
    const auto user = FindByIDLocked(id);
    if (!user) {
        throw Exception(SUserNotFound());
    }
    if (user->Admin && AdminCount() <= 1) {
        throw Exception(SLastAdminDelete());
    }
    TStatement remove(m_db, "DELETE FROM users WHERE id = ?1");
    remove.Int(1, id).Run();
    transaction.Commit();
}

std::int32_t TUserStore::ResetPassword(std::string_view name, const std::string& hash)
{
    std::lock_guard lock(m_mutex);
    TTransaction transaction(*this);
    TStatement find(m_db, "SELECT id FROM users WHERE name_key = ?1");
    find.Blob(1, NameKey(name));
    if (!find.Step()) {
        throw Exception(SUserNotFound());
    }
    const auto id = static_cast<std::int32_t>(find.ColumnInt(0));
    TStatement update(m_db, "UPDATE users SET hash = ?1 WHERE id = ?2");
    update.Text(1, hash).Int(2, id).Run();
    transaction.Commit();
    return id;
}
