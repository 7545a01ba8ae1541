// The users in one SQLite database file: the embedded store of a single server.
//
// Schema (PRAGMA user_version 1):
//   users(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE,
//         hash TEXT NOT NULL, admin INTEGER NOT NULL)
// `name` and `name_key` hold the Windows-1251 bytes of the name as BLOBs (byte-exact). `hash` is a
// crypto_pwhash_str string. AUTOINCREMENT keeps IDs from being reused. The journal is WAL with synchronous=FULL: a
// committed change survives a crash of the process or the machine. A change is one IMMEDIATE transaction.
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

#include "server/Descriptor.h"
#include "server/StoreEngine.h"
#include "server/UserStore.h"

#include <mutex>
#include <string>

struct sqlite3;

class TSqliteEngine : public TStoreEngine
{
public:
    // Opens the database at `path`, or creates it where no file is (a new file gets mode 0600), and brings its
    // schema to the current version. Raises EStoreError, its Detail naming the file and the reason, when the file
    // is missing (ExistingOnly), cannot be opened or written, another store holds it, it has several hard links,
    // it is empty, damaged or no users database, or it has a newer schema.
    TSqliteEngine(const std::string& path, int busyTimeoutMs, TStoreCreation creation);
    ~TSqliteEngine() override;

    void Run(TStoreAccess access, const std::function<void(TStoreTransaction&)>& work) override;
    int SchemaVersion() override;
    std::string Problem() override;
    std::string Describe() const override;

    // The lock file beside the database at `path`.
    static std::string LockPath(const std::string& path);

private:
    class TStatement;
    class TTransaction;

    void Execute(const char* sql);
    void Migrate();
    int SchemaVersionLocked();
    // Opens (or creates) the file itself and locks it; true when it was created now.
    bool OpenAndLock(const std::string& path, TStoreCreation creation);
    void LockBeside(const std::string& path);
    // Refuses an existing file that SQLite finds damaged or that holds no users table.
    void CheckIntact(const std::string& path);

    std::string m_path;
    std::uint64_t m_device = 0; // of the database file as opened
    std::uint64_t m_inode = 0;
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    // Closed after m_db (the destructor closes that first: closing any descriptor of the file drops SQLite's own
    // locks on it), the file before FILE.lock.
    TDescriptor m_lockFd; // FILE.lock
    TDescriptor m_fileFd; // the database file itself, locked
};
