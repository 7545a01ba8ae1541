/*
 * Runs SQL over a bounded set of libpq connections without waiting past a deadline. Acquire hands
 * out a TPgLease on an idle connection or on a new one from Connect; the lease sends with libpq's
 * asynchronous calls, and Collect polls the socket until the reply is in. Wait tells a rejected
 * statement from a dead connection, and the lease's destructor returns the connection through
 * Release, which keeps or closes it. The idle list, open count and back-off state are guarded by
 * m_mutex, which Acquire and Release let go while they open or close connections. The pool must
 * outlive its leases.
 */
#include "server/PgPool.h"

#include "server/StoreEngine.h"
#include "server/UserStore.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <endian.h>
#include <iostream>
#include <libpq-fe.h>
#include <poll.h>
#include <utility>

using TSteady = std::chrono::steady_clock;

namespace {

// Statements prepared on one connection at most; the store's are fewer, so this only bounds a mistake.
constexpr std::size_t MaxPreparedStatements = 256;

// Waits until `fd` is ready for `events` or `deadline` passes; false on the deadline.
bool WaitFor(int fd, short events, TSteady::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TSteady::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd item{fd, events, 0};
        // One poll lasts at most 1000 ms, which keeps the value within int. With 2500 ms left the
        // loop polls for 1000, 1000 and about 500 ms.
        const int ready = ::poll(&item, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return true; // the next libpq call reports what is wrong
        }
    }
}

std::string Trimmed(const char* message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text.empty() ? "no reason given" : text;
}

// SQLSTATE codes after which the connection is of no further use: connection failures, the server shutting
// down, a server that is (now) a standby.
bool ConnectionUnusable(const char* state)
{
    if (state == nullptr) {
        return true;
    }
    const std::string code(state);
    return code.starts_with("08") || code.starts_with("57P") || code == "25006" || code == "53300";
}

// Sends what is queued and collects every result of the statement sent last: the first error, else the last
// result. Null, with `failure` set, when the connection fails or `deadline` passes first.
pg_result* Collect(pg_conn* conn, TSteady::time_point deadline, const char* what, std::string& failure)
{
    const int fd = PQsocket(conn);
    // PQflush returns 1 while data is still queued. Input is read here too, because a server
    // blocked on sending its own output may stop reading ours, and both sides would then wait for
    // each other.
    for (;;) {
        const int flushed = PQflush(conn);
        if (flushed == 0) {
            break;
        }
        if (flushed < 0) {
            failure = Trimmed(PQerrorMessage(conn));
            return nullptr;
        }
        if (!WaitFor(fd, POLLOUT | POLLIN, deadline)) {
            failure = std::string("no answer in time to ") + what;
            return nullptr;
        }
        if (PQconsumeInput(conn) == 0) {
            failure = Trimmed(PQerrorMessage(conn));
            return nullptr;
        }
    }
    pg_result* kept = nullptr;
    for (;;) {
        while (PQisBusy(conn)) {
            if (!WaitFor(fd, POLLIN, deadline)) {
                PQclear(kept);
                failure = std::string("no answer in time to ") + what;
                return nullptr;
            }
            if (PQconsumeInput(conn) == 0) {
                PQclear(kept);
                failure = Trimmed(PQerrorMessage(conn));
                return nullptr;
            }
        }
        // libpq takes no new command until PQgetResult has returned null, so the loop runs on
        // after an error too. For "a; b", when both succeed, the result of a is cleared and that
        // of b is kept.
        pg_result* next = PQgetResult(conn);
        if (next == nullptr) {
            break;
        }
        if (kept != nullptr && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
            PQclear(next);
        } else {
            PQclear(kept);
            kept = next;
        }
    }
    if (kept == nullptr) {
        failure = Trimmed(PQerrorMessage(conn));
    }
    return kept;
}

} // namespace

TPgParams& TPgParams::Int(std::int64_t value)
{
    m_values.push_back(std::to_string(value));
    m_formats.push_back(0);
    return *this;
}

TPgParams& TPgParams::Text(std::string_view text)
{
    m_values.emplace_back(text);
    m_formats.push_back(0);
    return *this;
}

TPgParams& TPgParams::Bytes(std::string_view bytes)
{
    m_values.emplace_back(bytes);
    m_formats.push_back(1);
    return *this;
}

TPgResult::TPgResult(TPgResult&& other) noexcept : m_result(std::exchange(other.m_result, nullptr)) {}

TPgResult::~TPgResult()
{
    PQclear(m_result);
}

int TPgResult::Rows() const
{
    return PQntuples(m_result);
}

bool TPgResult::Null(int row, int column) const
{
    return PQgetisnull(m_result, row, column) != 0;
}

// The view points into the result's memory and dies with it, so data that is to be kept must be
// copied. Null and empty values look alike here; Null tells them apart.
std::string_view TPgResult::Bytes(int row, int column) const
{
    return std::string_view(PQgetvalue(m_result, row, column),
                            static_cast<std::size_t>(PQgetlength(m_result, row, column)));
}

// Decodes the big-endian integers of the binary format, choosing the width by the column's length.
// The cast to the signed type of the same width keeps the sign: bytes FF FE become 0xFFFE, then
// -2. A null has length 0 and ends in the throw.
std::int64_t TPgResult::Int(int row, int column) const
{
    const char* value = PQgetvalue(m_result, row, column);
    switch (PQgetlength(m_result, row, column)) {
    case 2: {
        std::uint16_t v;
        std::memcpy(&v, value, 2);
        return static_cast<std::int16_t>(be16toh(v));
    }
    case 4: {
        std::uint32_t v;
        std::memcpy(&v, value, 4);
        return static_cast<std::int32_t>(be32toh(v));
    }
    case 8: {
        std::uint64_t v;
        std::memcpy(&v, value, 8);
        return static_cast<std::int64_t>(be64toh(v));
    }
    default:
        throw EStoreError("users database: a number of unexpected size in a reply");
    }
}

bool TPgResult::Bool(int row, int column) const
{
    return PQgetlength(m_result, row, column) == 1 && PQgetvalue(m_result, row, column)[0] != 0;
}

std::int64_t TPgResult::Affected() const
{
    const char* count = PQcmdTuples(m_result);
    return count && *count ? std::stoll(count) : 0;
}

TPgLease::TPgLease(TPgLease&& other) noexcept
    : m_pool(std::exchange(other.m_pool, nullptr)), m_conn(std::exchange(other.m_conn, nullptr)),
      m_prepared(other.m_prepared), m_reused(other.m_reused), m_answered(other.m_answered), m_broken(other.m_broken)
{
}

// Runs during unwinding too, which is how a connection that failed in Exec or Script gets back to
// the pool to be closed. Closing one inside a transaction makes the server roll it back.
TPgLease::~TPgLease()
{
    if (m_pool == nullptr) {
        return;
    }
    // A connection left inside a transaction is not handed to the next user.
    const bool broken = m_broken || PQstatus(m_conn) != CONNECTION_OK || PQtransactionStatus(m_conn) != PQTRANS_IDLE;
    m_pool->Release(m_conn, broken);
}

// Sets m_broken before throwing, so that the destructor has the connection dropped. The separate
// exception type lets a caller tell a connection that died while idle from other failures.
void TPgLease::Broken(const std::string& why)
{
    m_broken = true;
    if (m_reused && !m_answered) {
        throw EPgStaleConnection("store unreachable: " + why);
    }
    throw EStoreError("store unreachable: " + why);
}

// The caller owns the returned result. A rejected statement, such as one that breaks a constraint,
// throws but counts as an answer and leaves the connection usable. A missed deadline goes through
// Broken, since the late reply would still be pending on the connection.
pg_result* TPgLease::Wait(const char* what)
{
    std::string failure;
    pg_result* result = Collect(m_conn, m_pool->Deadline(), what, failure);
    if (result == nullptr) {
        Broken(failure);
    }
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        m_answered = true;
        return result;
    }
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string message = Trimmed(PQresultErrorMessage(result));
    const bool unusable = PQstatus(m_conn) != CONNECTION_OK || ConnectionUnusable(state);
    PQclear(result);
    if (unusable) {
        Broken(message);
    }
    m_answered = true;
    throw EStoreError(std::string("users database: ") + what + ": " + message);
}

// Keyed by the statement's text. No lock is needed, because a leased connection's map is used by
// its lease alone. Names follow the map's size, k1, k2 and so on, and entries stay as long as the
// connection, so no name is taken twice.
const std::string& TPgLease::Prepared(const char* sql, int parameters)
{
    static const std::string none;
    const auto known = m_prepared->find(sql);
    if (known != m_prepared->end()) {
        return known->second;
    }
    if (m_prepared->size() >= MaxPreparedStatements) {
        return none;
    }
    std::string name(1, 'k'); // appended, not "k" + ...: GCC 12 warns falsely (-Wrestrict) on that at -O3
    name += std::to_string(m_prepared->size() + 1);
    if (PQsendPrepare(m_conn, name.c_str(), sql, parameters, nullptr) == 0) {
        Broken(Trimmed(PQerrorMessage(m_conn)));
    }
    PQclear(Wait(sql));
    return m_prepared->emplace(sql, std::move(name)).first->second;
}

TPgResult TPgLease::Exec(const char* sql, const TPgParams& params)
{
    if (TSteady::now() >= m_pool->Deadline()) {
        // Nothing sent: the connection stays good for the next request.
        throw EStoreError(std::string("store: no time left for ") + sql);
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string& value : params.m_values) {
        values.push_back(value.data());
        lengths.push_back(static_cast<int>(value.size()));
    }
    const int count = static_cast<int>(values.size());
    // A statement is parsed and planned once per connection; every later run sends only its parameters.
    const std::string& name = Prepared(sql, count);
    // The final 1 asks for results in binary, which TPgResult's Int and Bool rely on. The pointers
    // in values refer to strings inside params, which must live until the send returns.
    const int sent = name.empty() ? PQsendQueryParams(m_conn, sql, count, nullptr, values.data(), lengths.data(),
                                                      params.m_formats.data(), 1)
                                  : PQsendQueryPrepared(m_conn, name.c_str(), count, values.data(), lengths.data(),
                                                        params.m_formats.data(), 1);
    if (sent == 0) {
        Broken(Trimmed(PQerrorMessage(m_conn)));
    }
    return TPgResult(Wait(sql));
}

void TPgLease::Script(const char* sql)
{
    if (TSteady::now() >= m_pool->Deadline()) {
        throw EStoreError(std::string("store: no time left for ") + sql);
    }
    if (PQsendQuery(m_conn, sql) == 0) {
        Broken(Trimmed(PQerrorMessage(m_conn)));
    }
    PQclear(Wait(sql));
}

// The parsed string supplies the description, for which dbname and host alone are copied, so user
// and password options stay out of it: dbname=app host=db1 gives "PostgreSQL database app on db1".
TPgPool::TPgPool(TPgOptions options) : m_options(std::move(options))
{
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(m_options.Conninfo.c_str(), &error);
    if (parsed == nullptr) {
        const std::string reason = Trimmed(error);
        PQfreemem(error);
        throw EStoreError("store: the connection string is not one libpq reads: " + reason);
    }
    std::string database;
    std::string host;
    for (PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
        if (option->val == nullptr) {
            continue;
        }
        if (std::strcmp(option->keyword, "dbname") == 0) {
            database = option->val;
        } else if (std::strcmp(option->keyword, "host") == 0) {
            host = option->val;
        }
    }
    PQconninfoFree(parsed);
    m_description = "PostgreSQL database" + (database.empty() ? std::string() : " " + database) +
                    (host.empty() ? std::string() : " on " + host);

    std::string failure;
    pg_conn* conn = Connect(TSteady::now() + m_options.Timeout, failure);
    if (conn == nullptr) {
        throw EStoreError("store: cannot connect to the " + m_description + ": " + failure);
    }
    m_idle.push_back(conn);
    m_prepared[conn];
    m_open = 1;
}

TPgPool::~TPgPool()
{
    for (pg_conn* conn : m_idle) {
        PQfinish(conn);
    }
}

std::string TPgPool::Describe() const
{
    return m_description;
}

// The earlier of the current deadline and a full Timeout from now. With a Timeout of 2000 ms and
// 300 ms left on the current deadline, it is 300 ms away; with no current deadline, 2000 ms.
TSteady::time_point TPgPool::Deadline() const
{
    const auto own = TSteady::now() + m_options.Timeout;
    const auto current = TStoreDeadline::Current();
    return current ? std::min(*current, own) : own;
}

void TPgPool::Log(bool trouble, const std::string& line)
{
    if (m_options.Log) {
        m_options.Log(trouble, line);
    } else {
        std::cerr << line << '\n' << std::flush;
    }
}

pg_conn* TPgPool::Connect(TSteady::time_point deadline, std::string& error)
{
    // GSSAPI encryption is tried only when the connection string asks for it: looking for Kerberos credentials
    // may wait on DNS, outside any deadline this pool can set. Keywords before "dbname" are defaults the
    // connection string overrides.
    const char* keywords[] = {"gssencmode", "dbname", "fallback_application_name", nullptr};
    const char* values[] = {"disable", m_options.Conninfo.c_str(), "kolvane-server", nullptr};
    pg_conn* conn = PQconnectStartParams(keywords, values, 1);
    if (conn == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    const auto fail = [&](const std::string& why) -> pg_conn* {
        error = why;
        PQfinish(conn);
        return nullptr;
    };
    if (PQstatus(conn) == CONNECTION_BAD) {
        return fail(Trimmed(PQerrorMessage(conn)));
    }
    // libpq wants the first wait to be for writing, before PQconnectPoll is called. The socket is
    // fetched anew on each pass, because libpq may change it when it moves on to another address.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            return fail(Trimmed(PQerrorMessage(conn)));
        }
        if (!WaitFor(PQsocket(conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
            return fail("no answer within " + std::to_string(m_options.Timeout.count()) + " ms");
        }
        state = PQconnectPoll(conn);
    }
    // Without this, PQflush in Collect could block on a full socket buffer, past the deadline.
    if (PQsetnonblocking(conn, 1) != 0) {
        return fail(Trimmed(PQerrorMessage(conn)));
    }
    // The database gives up on what this server would no longer wait for, and frees the locks of a transaction
    // whose server went away.
    const std::string timeout = std::to_string(m_options.Timeout.count());
    // Numbers without a unit are milliseconds here: a Timeout of 2000 gives 2000 for statements
    // and locks, and 10000 for an idle transaction.
    const std::string setup =
        "SET statement_timeout = " + timeout + "; SET lock_timeout = " + timeout +
        "; SET idle_in_transaction_session_timeout = " + std::to_string(5 * m_options.Timeout.count());
    if (PQsendQuery(conn, setup.c_str()) == 0) {
        return fail(Trimmed(PQerrorMessage(conn)));
    }
    std::string failure;
    pg_result* result = Collect(conn, deadline, "set up the connection", failure);
    if (result == nullptr) {
        return fail(failure);
    }
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    const std::string message = Trimmed(PQresultErrorMessage(result));
    PQclear(result);
    if (!ok) {
        return fail(message);
    }
    return conn;
}

// Called with m_mutex held, as is MarkReachable, so a Log callback must not call Reachable or
// Open, which take it too. With the default limits, failures in a row give waits of 100, 200, 400,
// 800 and then 1000 ms.
void TPgPool::MarkUnreachable(const std::string& why)
{
    const auto now = TSteady::now();
    m_lastFailure = why;
    if (m_reachable) {
        m_reachable = false;
        m_backoff = m_options.FirstBackoff;
        Log(true, "store unreachable: " + why);
    } else {
        m_backoff = std::min(m_backoff * 2, m_options.MaxBackoff);
    }
    m_nextAttempt = now + m_backoff;
}

void TPgPool::MarkReachable()
{
    if (!m_reachable) {
        m_reachable = true;
        Log(false, "store reachable again");
    }
}

TPgLease TPgPool::Acquire()
{
    const auto deadline = Deadline();
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Release adds at the back, so the most recently returned connection goes out first. This
        // precedes the back-off check: an idle connection is handed out even while the database
        // counts as unreachable.
        if (!m_idle.empty()) {
            pg_conn* conn = m_idle.back();
            m_idle.pop_back();
            return TPgLease(*this, conn, m_prepared[conn], true);
        }
        if (m_open < m_options.MaxConnections) {
            const auto now = TSteady::now();
            if (!m_reachable) {
                if (now < m_nextAttempt) {
                    throw EStoreError("store unreachable: " + m_lastFailure);
                }
                m_nextAttempt = now + m_backoff; // this attempt is the one; others fail at once meanwhile
            }
            // The slot is claimed before the lock is let go, so threads that arrive meanwhile
            // count it and the total stays within MaxConnections.
            ++m_open;
            lock.unlock();
            std::string error;
            // An attempt cut short by what was left of its request's time proves nothing about the database.
            const bool fullAttempt = deadline - now >= m_options.Timeout / 2;
            pg_conn* conn = Connect(deadline, error);
            lock.lock();
            if (conn == nullptr) {
                --m_open;
                // With a Timeout of 2000 ms, a failed attempt that had 900 ms is under the 1000 ms
                // mark and leaves a reachable database marked so. Once the database is
                // unreachable, short attempts count too and lengthen the back-off.
                if (fullAttempt || !m_reachable) {
                    MarkUnreachable(error);
                }
                m_freed.notify_one();
                throw EStoreError("store unreachable: " + error);
            }
            MarkReachable();
            return TPgLease(*this, conn, m_prepared[conn], false);
        }
        // A timeout alone is no reason to give up: a connection or slot may have come free just as
        // the wait ended, and the loop then uses it. Spurious wake-ups go round and check again.
        if (m_freed.wait_until(lock, deadline) == std::cv_status::timeout && m_idle.empty() &&
            m_open >= m_options.MaxConnections) {
            throw EStoreError("store busy: no database connection came free in time");
        }
    }
}

void TPgPool::Release(pg_conn* conn, bool broken)
{
    std::vector<pg_conn*> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (broken) {
            // The others that waited idle beside it are likely dead too: they are opened afresh when needed.
            dropped.swap(m_idle);
            dropped.push_back(conn);
            m_open -= static_cast<int>(dropped.size());
            // The entry must go before PQfinish frees the handle: a later connection may get the
            // same address and would otherwise inherit statement names its own session has not
            // prepared.
            for (pg_conn* gone : dropped) {
                m_prepared.erase(gone);
            }
        } else {
            m_idle.push_back(conn);
        }
    }
    // A drop can free several slots, for instance 4 when three connections were idle, so all
    // waiters are woken. The closing happens outside the lock, where it holds up no other thread.
    m_freed.notify_all();
    for (pg_conn* gone : dropped) {
        PQfinish(gone);
    }
}

// Tells the outcome of past connection attempts and probes nothing; a lease that breaks does not
// change it by itself.
bool TPgPool::Reachable()
{
    std::lock_guard lock(m_mutex);
    return m_reachable;
}

int TPgPool::Open()
{
    std::lock_guard lock(m_mutex);
    return m_open;
}
