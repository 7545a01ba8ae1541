/*
 * Keeps the users in one SQLite file, reached through a single connection. The constructor locks
 * the file, opens it, checks an existing one, switches it to the WAL journal and brings the schema
 * up to date, in that order. After that, Run takes the mutex and hands the caller's work a
 * TTransaction, whose methods each prepare a short-lived TStatement. Failures travel as
 * EStoreError, and an exception leaving the work undoes a transaction that Run has begun.
 */
#include "server/SqliteStore.h"

#include "server/UserStore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The text comes from the connection's last error, so call this before another SQLite call
// replaces it. A null `db` means that SQLite could not even allocate the connection.
[[noreturn]] void Fail(sqlite3* db, const char* what)
{
    throw EStoreError(std::string("users database: ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

} // namespace

// One prepared statement; parameters are bound by position, from 1.
class TSqliteEngine::TStatement
{
public:
    TStatement(sqlite3* db, const char* sql) : m_db(db)
    {
        // When this throws, the destructor does not run, but a failed prepare leaves a null
        // statement and so nothing to finalize.
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            Fail(db, "prepare");
        }
    }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;
    ~TStatement() { sqlite3_finalize(m_stmt); }

    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view need not outlive this
    // call. The storage class matters too: SQLite does not treat a BLOB and a TEXT of the same
    // bytes as equal, so a key has to be searched for as it was stored.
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
        // Anything but a row or a normal end throws, busy timeouts included, so false means that
        // the rows really ran out.
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        Fail(m_db, "step");
    }
    // For statements whose rows, if any, are of no interest; stepping to the end is what makes a
    // write complete.
    void Run()
    {
        while (Step()) {
        }
    }

    std::int64_t ColumnInt(int column) { return sqlite3_column_int64(m_stmt, column); }
    std::string ColumnBytes(int column) { return std::string(ColumnView(column)); }
    // A text column's bytes as they are stored (the server writes names as BLOBs, hashes as TEXT).
    std::string_view ColumnView(int column)
    {
        // The view returned points into SQLite's own memory and ends with the next Step or with
        // the statement; ColumnBytes makes a copy that lasts. An empty BLOB comes back as a null
        // pointer, hence the test below.
        const void* data = sqlite3_column_blob(m_stmt, column);
        const int size = sqlite3_column_bytes(m_stmt, column);
        if (!data || size <= 0) {
            return {};
        }
        return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
    }

    // Call it after Step has returned true, on a statement built from SelectUser.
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

namespace {

// ColumnUser reads these columns by number (id 0, name 1, hash 2, admin 3), so a change of order
// here needs the same change there.
constexpr const char* SelectUser = "SELECT id, name, hash, admin FROM users";

} // namespace

// The rows through the one connection, under the engine's mutex.
class TSqliteEngine::TTransaction : public TStoreTransaction
{
public:
    explicit TTransaction(sqlite3* db) : m_db(db) {}

    std::optional<TStoredUser> FindByID(std::int32_t id) override
    {
        TStatement stmt(m_db, (std::string(SelectUser) + " WHERE id = ?1").c_str());
        stmt.Int(1, id);
        if (!stmt.Step()) {
            return std::nullopt;
        }
        return stmt.ColumnUser();
    }
    // At most one row can match, because `name_key` is UNIQUE.
    std::optional<TStoredUser> FindByKey(std::string_view key) override
    {
        TStatement stmt(m_db, (std::string(SelectUser) + " WHERE name_key = ?1").c_str());
        stmt.Blob(1, key);
        if (!stmt.Step()) {
            return std::nullopt;
        }
        return stmt.ColumnUser();
    }
    // Leaves out `exceptID` so that a user can be saved under an unchanged name: if user 7 holds
    // the key, asking with 7 gives false and asking with 9 gives true.
    bool KeyTaken(std::string_view key, std::int32_t exceptID) override
    {
        TStatement taken(m_db, "SELECT EXISTS(SELECT 1 FROM users WHERE name_key = ?1 AND id <> ?2)");
        taken.Blob(1, key).Int(2, exceptID);
        return taken.Step() && taken.ColumnInt(0) != 0;
    }
    bool Empty() override
    {
        // EXISTS stops at the first row it finds, so this stays cheap however many users there
        // are.
        TStatement stmt(m_db, "SELECT EXISTS(SELECT 1 FROM users)");
        return !stmt.Step() || stmt.ColumnInt(0) == 0;
    }
    std::size_t Count() override
    {
        TStatement count(m_db, "SELECT count(*) FROM users");
        return count.Step() ? static_cast<std::size_t>(count.ColumnInt(0)) : 0;
    }
    int AdminCount() override
    {
        TStatement stmt(m_db, "SELECT COUNT(*) FROM users WHERE admin <> 0");
        return stmt.Step() ? static_cast<int>(stmt.ColumnInt(0)) : 0;
    }
    std::vector<TStoredUser> Users() override
    {
        TStatement stmt(m_db, (std::string(SelectUser) + " ORDER BY id").c_str());
        std::vector<TStoredUser> users;
        while (stmt.Step()) {
            users.push_back(stmt.ColumnUser());
        }
        return users;
    }
    // Goes through the users one row at a time without reading hashes or building a list. The name
    // passed to `visit` is a view into the current row, so a visitor that keeps it has to copy it.
    void Visit(const TUserVisitor& visit) override
    {
        TStatement stmt(m_db, "SELECT id, name, admin FROM users ORDER BY id");
        while (stmt.Step()) {
            visit(static_cast<std::int32_t>(stmt.ColumnInt(0)), stmt.ColumnView(1), stmt.ColumnInt(2) != 0);
        }
    }
    std::int64_t SharedVersion() override
    {
        // What other connections to the file committed; this connection's own changes the store counts.
        TStatement stmt(m_db, "PRAGMA data_version");
        return stmt.Step() ? stmt.ColumnInt(0) : 0;
    }
    std::int32_t Insert(std::string_view name, std::string_view key, const std::string& hash, bool admin,
                        std::int32_t id) override
    {
        // A nonzero ID is stored as given, and one already in use makes the insert fail on the
        // primary key; zero lets SQLite choose the next one.
        if (id != 0) {
            TStatement insert(m_db, "INSERT INTO users(id, name, name_key, hash, admin) VALUES(?1, ?2, ?3, ?4, ?5)");
            insert.Int(1, id).Blob(2, name).Blob(3, key).Text(4, hash).Int(5, admin ? 1 : 0).Run();
            return id;
        }
        TStatement insert(m_db, "INSERT INTO users(name, name_key, hash, admin) VALUES(?1, ?2, ?3, ?4)");
        insert.Blob(1, name).Blob(2, key).Text(3, hash).Int(4, admin ? 1 : 0).Run();
        // This value belongs to the connection, so it is read straight after the insert, with no
        // other insert in between.
        const sqlite3_int64 newID = sqlite3_last_insert_rowid(m_db);
        // 2147483647 is still accepted and 2147483648 is not. The row is already in the table by
        // then, so it takes the rollback in Run to remove it.
        if (newID <= 0 || newID > std::numeric_limits<std::int32_t>::max()) {
            throw EStoreError("users database: no user ID left in the 32-bit range");
        }
        return static_cast<std::int32_t>(newID);
    }
    void Update(std::int32_t id, std::string_view name, std::string_view key, const std::string* hash,
                bool admin) override
    {
        // A null `hash` keeps the stored password hash. In both forms an ID that matches no row
        // changes nothing and raises no error.
        if (hash == nullptr) {
            TStatement update(m_db, "UPDATE users SET name = ?1, name_key = ?2, admin = ?3 WHERE id = ?4");
            update.Blob(1, name).Blob(2, key).Int(3, admin ? 1 : 0).Int(4, id).Run();
        } else {
            TStatement update(m_db, "UPDATE users SET name = ?1, name_key = ?2, admin = ?3, hash = ?4 WHERE id = ?5");
            update.Blob(1, name).Blob(2, key).Int(3, admin ? 1 : 0).Text(4, *hash).Int(5, id).Run();
        }
    }
    void Remove(std::int32_t id) override
    {
        TStatement remove(m_db, "DELETE FROM users WHERE id = ?1");
        remove.Int(1, id).Run();
    }
    std::int64_t HighestIDEverGiven() override
    {
        // The sequence remembers deleted users: with a sequence of 12 and a highest remaining ID
        // of 9, the answer is 12. Each part needs its COALESCE, because a missing sequence row or
        // an empty table gives NULL, and the two-argument max() returns NULL if either side is.
        TStatement stmt(m_db, "SELECT max(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'users'), 0), "
                              "COALESCE((SELECT max(id) FROM users), 0))");
        return stmt.Step() ? stmt.ColumnInt(0) : 0;
    }
    // Raises the sequence but does not lower it. If the highest ID so far is 12, reserving 20
    // makes the next automatic ID 21, while reserving 10 changes nothing.
    void ReserveIDsUpTo(std::int64_t id) override
    {
        // AUTOINCREMENT takes the larger of the table's highest ID and the sequence.
        if (HighestIDEverGiven() >= id) {
            return;
        }
        TStatement update(m_db, "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'users'");
        update.Int(1, id).Run();
        // No row was updated, so the table has no sequence row yet; SQLite adds one at the first
        // insert. `sqlite_sequence` has no unique index on the name, which is why the update is
        // tried before inserting.
        if (sqlite3_changes(m_db) == 0) {
            TStatement insert(m_db, "INSERT INTO sqlite_sequence(name, seq) VALUES('users', ?1)");
            insert.Int(1, id).Run();
        }
    }

private:
    sqlite3* m_db;
};

std::string TSqliteEngine::LockPath(const std::string& path)
{
    return path + ".lock";
}

// What counts is the lock on the open descriptor, not the presence of the file. The kernel drops
// the lock when the process ends, so a lock file left by a crash does not stop the next start.
void TSqliteEngine::LockBeside(const std::string& path)
{
    const std::string lockPath = LockPath(path);
    // O_CLOEXEC keeps the descriptor out of programs the server may start, which would otherwise
    // hold the lock after the server has gone.
    m_lockFd.Reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!m_lockFd.Valid()) {
        throw EStoreError("users database: cannot create the lock file " + lockPath + ": " + std::strerror(errno));
    }
    if (::flock(m_lockFd.Get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because building the message could change errno.
        const int error = errno;
        if (error == EWOULDBLOCK) {
            throw EStoreError("users database: " + path + " is in use by another server (it holds " + lockPath +
                              "); stop that one first");
        }
        throw EStoreError("users database: cannot lock " + lockPath + ": " + std::strerror(error));
    }
}

namespace {

// "users.db" gives ".", "/users.db" gives "/", and "/srv/data/users.db" gives "/srv/data".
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

// Returns true when this call made the file. The constructor then skips the integrity check and
// removes the file again if a later step fails.
bool TSqliteEngine::OpenAndLock(const std::string& path, TStoreCreation creation)
{
    // The file holds password hashes: a new one is readable by its owner only (SQLite gives its -wal and -shm
    // files the same mode). It is made only where no file is, never over an existing one.
    bool created = false;
    m_fileFd.Reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!m_fileFd.Valid() && errno == ENOENT) {
        if (creation == TStoreCreation::ExistingOnly) {
            throw EStoreError("users database: " + path + " does not exist");
        }
        // O_EXCL makes the call fail if another process has created the file since the first
        // attempt, so `created` is true only for a file made here.
        m_fileFd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        created = m_fileFd.Valid();
    }
    if (!m_fileFd.Valid()) {
        FailOpen(path, errno);
    }
    struct stat status
    {
    };
    // Asks about the open descriptor rather than the path, so the answers concern the very file
    // that gets locked.
    if (::fstat(m_fileFd.Get(), &status) != 0) {
        throw EStoreError("users database: cannot examine " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw EStoreError("users database: " + path + " is not a regular file");
    }
    // The journal files are made beside the database.
    const std::string folder = FolderOf(path);
    // Creating a file needs both write and search permission on the folder. AT_EACCESS tests with
    // the effective user, the one that opening files goes by.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        throw EStoreError("users database: cannot write in the folder " + folder + " of " + path +
                          " (its journal files go there): " + std::strerror(errno));
    }
    LockBeside(path);
    // The lock sits on the file, so it holds whichever name reaches it.
    if (::flock(m_fileFd.Get(), LOCK_EX | LOCK_NB) != 0) {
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
    // SQLite takes an empty file for a new database, so without this test a database cut to
    // nothing would start up with no users and no complaint.
    if (!created && status.st_size == 0) {
        throw EStoreError("users database: " + path +
                          " is empty (0 bytes), not a users database; restore it from a backup, or remove it to "
                          "start with a new database");
    }
    return created;
}

// Meant for a file that was there before this start. It asks first whether the file is sound, then
// whether it is a users database at all.
void TSqliteEngine::CheckIntact(const std::string& path)
{
    const std::string restore = "; restore it from a backup";
    std::string verdict;
    try {
        // A sound database answers with the single row "ok", a damaged one with a row for each
        // problem; the first is kept for the message.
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
        // Line breaks become spaces so that the message stays on one line.
        for (char& c : verdict) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        throw EStoreError("users database: " + path + " failed PRAGMA quick_check: " + verdict + restore);
    }
    // A sound database of some other program passes the check above. With a version of 0, Migrate
    // would then create a users table in it.
    TStatement table(m_db, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'users')");
    if (!table.Step() || table.ColumnInt(0) == 0) {
        throw EStoreError("users database: " + path +
                          " is an SQLite database without a users table, not a users database; give the right file "
                          "with --db");
    }
}

TSqliteEngine::TSqliteEngine(const std::string& path, int busyTimeoutMs, TStoreCreation creation) : m_path(path)
{
    // The locks come before SQLite opens the file, so a second server is turned away before it
    // touches the database or its journal.
    const bool created = OpenAndLock(path, creation);

    // NOMUTEX turns off SQLite's own locking of the connection, so every use of `m_db` after
    // construction has to hold `m_mutex`. SQLITE_OPEN_CREATE is absent because OpenAndLock has
    // already made the file, with its narrow mode.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        // Put together before the close, since the message belongs to the connection. SQLite
        // usually returns a handle even when opening fails, and it must still be closed.
        const std::string detail =
            "users database: cannot open " + path + ": " + (m_db ? sqlite3_errmsg(m_db) : "out of memory");
        sqlite3_close(m_db);
        m_db = nullptr;
        if (created) {
            ::unlink(path.c_str());
        }
        throw EStoreError(detail);
    }
    try {
        // SQLite quietly falls back to read-only when it cannot open a file for writing, so this
        // has to be asked.
        if (sqlite3_db_readonly(m_db, "main") == 1) {
            throw EStoreError("users database: cannot write " + path + ": opened read-only");
        }
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, busyTimeoutMs);
        // A file just made has no users table until Migrate runs, and CheckIntact would refuse it.
        if (!created) {
            CheckIntact(path);
        }
        {
            // SQLite answers with the journal mode now in force instead of raising an error, so
            // the answer is compared. The inner block finalizes the statement before the next
            // steps.
            TStatement journal(m_db, "PRAGMA journal_mode=WAL");
            if (!journal.Step() || journal.ColumnBytes(0) != "wal") {
                throw EStoreError("users database: " + path + " cannot use the WAL journal");
            }
        }
        // Under WAL, FULL syncs the journal at each commit, so a committed change survives a power
        // failure.
        Execute("PRAGMA synchronous=FULL");
        Execute("PRAGMA foreign_keys=ON");
        struct stat opened
        {
        };
        // Remembered for Problem, which later compares them with whatever file the path leads to.
        if (::stat(path.c_str(), &opened) == 0) {
            m_device = opened.st_dev;
            m_inode = opened.st_ino;
        }
        try {
            Migrate();
        } catch (const EStoreError& e) {
            throw EStoreError(e.Detail() + " (" + path + ")");
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the connection is closed
        // here. The statements were finalized as the exception left their scopes; sqlite3_close
        // refuses while any is open.
        sqlite3_close(m_db);
        m_db = nullptr;
        if (created) {
            // Not left behind half made: an empty file would be refused at the next start.
            for (const char* suffix : {"", "-wal", "-shm"}) {
                ::unlink((path + suffix).c_str());
            }
        }
        throw;
    }
}

TSqliteEngine::~TSqliteEngine()
{
    sqlite3_close(m_db);
    // The descriptors close only now, with the members; the file's drops the lock.
}

std::string TSqliteEngine::Describe() const
{
    return "the file " + m_path;
}

void TSqliteEngine::Execute(const char* sql)
{
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(m_db, sql);
    }
}

void TSqliteEngine::Migrate()
{
    // IMMEDIATE takes the write lock before the version is read, so it cannot change between the
    // reading and the table's creation.
    Execute("BEGIN IMMEDIATE");
    try {
        const int version = SchemaVersionLocked();
        if (version > UserStoreSchemaVersion) {
            throw EStoreError("users database: schema version " + std::to_string(version) +
                              " is newer than this server's " + std::to_string(UserStoreSchemaVersion) +
                              "; run the newer server");
        }
        // A new database reports version 0. The table and its version number are committed
        // together, so a failure halfway leaves neither.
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
        Execute("COMMIT");
    } catch (...) {
        // Called directly rather than through Execute, whose exception would replace the one being
        // handled. The result is ignored because SQLite may have rolled back by itself already.
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Not to be called from work given to Run: that thread already holds the mutex, which is not
// recursive.
int TSqliteEngine::SchemaVersion()
{
    std::lock_guard lock(m_mutex);
    return SchemaVersionLocked();
}

int TSqliteEngine::SchemaVersionLocked()
{
    TStatement stmt(m_db, "PRAGMA user_version");
    return stmt.Step() ? static_cast<int>(stmt.ColumnInt(0)) : 0;
}

// Returns an empty text when no problem is found, otherwise a description of the first one met. It
// waits for the mutex, so long work in Run delays the answer.
std::string TSqliteEngine::Problem()
{
    std::lock_guard lock(m_mutex);
    struct stat file
    {
    };
    if (::stat(m_path.c_str(), &file) != 0) {
        return m_path + ": " + std::strerror(errno);
    }
    // A file moved into place under the same name has another inode, while the connection goes on
    // using the old file, so its changes would not reach the one now at the path.
    if (file.st_dev != m_device || file.st_ino != m_inode) {
        return m_path + " is no longer the file the server opened";
    }
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return m_path + ": " + std::strerror(errno);
    }
    ::close(fd);
    try {
        // Reading the schema table makes SQLite go through the open connection, which the tests on
        // the path above do not do.
        TStatement probe(m_db, "SELECT count(*) FROM sqlite_master");
        probe.Step();
    } catch (const EStoreError& e) {
        return e.Detail();
    }
    return {};
}

// Holds the mutex for the whole of `work`, so calls run one after another, and work that calls Run
// again on this engine would deadlock. `tx` dies on return, so no reference to it may be kept.
void TSqliteEngine::Run(TStoreAccess access, const std::function<void(TStoreTransaction&)>& work)
{
    std::lock_guard lock(m_mutex);
    TTransaction tx(m_db);
    // A lookup skips BEGIN and COMMIT; each of its statements is then a transaction of its own,
    // with nothing to roll back.
    if (access == TStoreAccess::Lookup) {
        work(tx);
        return;
    }
    // A change takes the write lock at the start, so work that reads before it writes cannot be
    // refused the lock halfway. Other access uses a plain BEGIN, which gives its reads one
    // consistent view.
    Execute(access == TStoreAccess::Change ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
        work(tx);
        // Inside the try, so that a commit that fails is rolled back too and the connection is
        // free for the next call.
        Execute("COMMIT");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}
