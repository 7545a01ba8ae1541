// The users in one SQLite database file: the embedded store of a single server.
//
// Schema (PRAGMA user_version 1):
//   users(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, name_key TEXT NOT NULL UNIQUE,
//         hash TEXT NOT NULL, admin INTEGER NOT NULL)
// `name` and `name_key` hold the Windows-1251 bytes of the name as BLOBs (byte-exact). `hash` is a
// crypto_pwhash_str string. AUTOINCREMENT keeps IDs from being reused. The journal is WAL with synchronous=FULL: a
// committed change survives a crash of the process or the machine. A change is one IMMEDIATE transaction.
//
// One store per file: opening takes an exclusive lock on FILE.lock beside the database (held until destruction;
// the system drops it when the process dies), so a second server on the same file is refused at start. Opening
// also proves that the file can be written, so a store that could never take a change is refused at start too.
//
// Thread-safe: one connection, every call under one mutex.
#pragma once

#include "server/StoreEngine.h"

#include <mutex>
#include <string>

struct sqlite3;

class TSqliteEngine : public TStoreEngine
{
public:
    // Opens or creates the database at `path` (a new file gets mode 0600) and brings its schema to the current
    // version. Raises EStoreError, its Detail naming the file and the reason, when the file cannot be opened or
    // written, another store holds it, it is not a database, or it has a newer schema.
    TSqliteEngine(const std::string& path, int busyTimeoutMs);
    ~TSqliteEngine() override;

    void Run(TStoreAccess access, const std::function<void(TStoreTransaction&)>& work) override;
    int SchemaVersion() override;
    bool Answers() override;
    std::string Describe() const override;

    // The lock file beside the database at `path`.
    static std::string LockPath(const std::string& path);

private:
    class TStatement;
    class TTransaction;

    void Execute(const char* sql);
    void Migrate();
    int SchemaVersionLocked();
    void Lock(const std::string& path);
    void CheckWritable(const std::string& path);

    std::string m_path;
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    int m_lockFd = -1;
};
