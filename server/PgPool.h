// Connections to a PostgreSQL database through libpq, a bounded number per server, every wait bounded in time.
//
// Each call waits at most until the current TStoreDeadline (or the pool's timeout from the call) for a free
// connection, a new one, or a statement's result; then it raises EStoreError and drops that connection. A failed
// connection attempt marks the database unreachable: further attempts follow a back-off (doubling up to
// MaxBackoff) and calls in between fail at once. One log line marks each change of state ("store unreachable:
// ...", "store reachable again").
//
// The connection string is libpq's (a URI or key=value pairs); the password comes the ways libpq reads it
// (PGPASSFILE, ~/.pgpass, PGPASSWORD). Thread-safe.
#pragma once

#include "server/StoreEngine.h"
#include "server/UserStore.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

inline constexpr int DefaultStoreConnections = 8;

struct TPgOptions
{
    std::string Conninfo;
    std::chrono::milliseconds Timeout = DefaultStoreTimeout;
    int MaxConnections = DefaultStoreConnections;
    std::chrono::milliseconds FirstBackoff{100};
    std::chrono::milliseconds MaxBackoff{1000};
    // One log line of a change of state, without its newline and time; `trouble` when the store became
    // unreachable. Empty: standard error.
    std::function<void(bool trouble, const std::string&)> Log;
};

// Statement parameters: integers and texts as text, byte strings as binary.
class TPgParams
{
public:
    TPgParams& Int(std::int64_t value);
    TPgParams& Text(std::string_view text);
    TPgParams& Bytes(std::string_view bytes);

private:
    friend class TPgLease;
    std::vector<std::string> m_values;
    std::vector<int> m_formats;
};

// One statement's rows, in binary form.
class TPgResult
{
public:
    explicit TPgResult(pg_result* result) : m_result(result) {}
    TPgResult(TPgResult&& other) noexcept;
    TPgResult& operator=(TPgResult&&) = delete;
    TPgResult(const TPgResult&) = delete;
    ~TPgResult();

    int Rows() const;
    bool Null(int row, int column) const;
    std::string_view Bytes(int row, int column) const;
    std::int64_t Int(int row, int column) const; // int2, int4 or int8
    bool Bool(int row, int column) const;
    // How many rows the statement changed.
    std::int64_t Affected() const;

private:
    pg_result* m_result;
};

class TPgPool;

// A connection held for one piece of work; back to the pool on destruction (or dropped, when it failed).
class TPgLease
{
public:
    TPgLease(TPgLease&& other) noexcept;
    TPgLease& operator=(TPgLease&&) = delete;
    TPgLease(const TPgLease&) = delete;
    ~TPgLease();

    // Runs one statement, prepared on this connection the first time it runs there. EStoreError on any failure;
    // a failure of the connection itself drops it.
    TPgResult Exec(const char* sql, const TPgParams& params = {});
    // Runs statements without parameters (several, separated by semicolons), discarding their rows.
    void Script(const char* sql);
    // True when this connection was used before this lease: a failure of its first statement may mean only that
    // the connection died while it was idle.
    bool Reused() const { return m_reused; }
    // True once a statement of this lease has reached the database and come back.
    bool Answered() const { return m_answered; }

private:
    friend class TPgPool;
    using TPrepared = std::unordered_map<std::string, std::string>; // statement text -> its name
    TPgLease(TPgPool& pool, pg_conn* conn, TPrepared& prepared, bool reused)
        : m_pool(&pool), m_conn(conn), m_prepared(&prepared), m_reused(reused)
    {
    }
    pg_result* Wait(const char* what);
    [[noreturn]] void Broken(const std::string& why);
    // The name `sql` is prepared under on this connection, prepared now when it is not yet; empty when it is not
    // to be prepared (the connection holds many already).
    const std::string& Prepared(const char* sql, int parameters);

    TPgPool* m_pool;
    pg_conn* m_conn;
    TPrepared* m_prepared; // of this connection
    bool m_reused;
    bool m_answered = false;
    bool m_broken = false;
};

// A failure of a reused connection before the database answered anything: the work may be tried once more on
// a fresh connection.
class EPgStaleConnection : public EStoreError
{
public:
    using EStoreError::EStoreError;
};

class TPgPool
{
public:
    // Connects once (within the timeout) to prove the database is there; EStoreError otherwise.
    explicit TPgPool(TPgOptions options);
    TPgPool(const TPgPool&) = delete;
    TPgPool& operator=(const TPgPool&) = delete;
    ~TPgPool();

    TPgLease Acquire();
    // The deadline of the call now starting.
    std::chrono::steady_clock::time_point Deadline() const;
    bool Reachable();
    std::string Describe() const;
    // Connections open now, idle or leased (for tests).
    int Open();

private:
    friend class TPgLease;
    pg_conn* Connect(std::chrono::steady_clock::time_point deadline, std::string& error);
    void Release(pg_conn* conn, bool broken);
    void Log(bool trouble, const std::string& line);
    void MarkUnreachable(const std::string& why);
    void MarkReachable();

    TPgOptions m_options;
    std::string m_description;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<pg_conn*> m_idle;
    // The statements prepared on each open connection (a node's address stays as others come and go).
    std::unordered_map<pg_conn*, TPgLease::TPrepared> m_prepared;
    int m_open = 0;
    bool m_reachable = true;
    std::string m_lastFailure;
    std::chrono::steady_clock::time_point m_nextAttempt{};
    std::chrono::milliseconds m_backoff{0};
};
