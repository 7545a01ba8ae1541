/*
 * Runs the user store's work against PostgreSQL. The access kind passed to Run decides whether the
 * work gets a bare connection, a read-only snapshot or a locked, versioned change. The work sees a
 * TPgTransaction, which turns store calls into SQL on the lease it was given; BEGIN, COMMIT and
 * ROLLBACK belong to InPgTransaction, which builds on WithPgConnection and so inherits its single
 * retry. The constructor migrates the schema first, so the tables exist before Run can be called.
 */
#include "server/PgStore.h"

#include "server/UserStore.h"

#include <string_view>

namespace {

// UserAt reads these columns by position, so their order must match it; callers append their own
// WHERE or ORDER BY.
constexpr const char* SelectUser = "SELECT id, name, hash, admin FROM users";
// A key of the advisory lock that schema changes take (the bytes of "kolv").
constexpr std::int64_t SchemaLockKey = 0x6b6f6c76;

TStoredUser UserAt(const TPgResult& rows, int row)
{
    TStoredUser user;
    user.ID = static_cast<std::int32_t>(rows.Int(row, 0));
    user.Name = std::string(rows.Bytes(row, 1));
    user.Hash = std::string(rows.Bytes(row, 2));
    user.Admin = rows.Bool(row, 3);
    return user;
}

std::optional<TStoredUser> FirstUser(const TPgResult& rows)
{
    if (rows.Rows() == 0) {
        return std::nullopt;
    }
    return UserAt(rows, 0);
}

// Neither begins nor ends a transaction: whether several calls see one state, or are undone
// together, depends on how Run set up the lease.
class TPgTransaction : public TStoreTransaction
{
public:
    explicit TPgTransaction(TPgLease& lease) : m(lease) {}

    std::optional<TStoredUser> FindByID(std::int32_t id) override
    {
        return FirstUser(m.Exec((std::string(SelectUser) + " WHERE id = $1").c_str(), TPgParams().Int(id)));
    }
    std::optional<TStoredUser> FindByKey(std::string_view key) override
    {
        return FirstUser(m.Exec((std::string(SelectUser) + " WHERE name_key = $1").c_str(), TPgParams().Bytes(key)));
    }
    // A user being changed may keep its own key, so the row of exceptID does not count as taken.
    bool KeyTaken(std::string_view key, std::int32_t exceptID) override
    {
        return m
            .Exec("SELECT EXISTS(SELECT 1 FROM users WHERE name_key = $1 AND id <> $2)",
                  TPgParams().Bytes(key).Int(exceptID))
            .Bool(0, 0);
    }
    bool Empty() override { return m.Exec("SELECT NOT EXISTS(SELECT 1 FROM users)").Bool(0, 0); }
    std::size_t Count() override
    {
        return static_cast<std::size_t>(m.Exec("SELECT count(*) FROM users").Int(0, 0));
    }
    int AdminCount() override { return static_cast<int>(m.Exec("SELECT count(*) FROM users WHERE admin").Int(0, 0)); }
    std::vector<TStoredUser> Users() override
    {
        const TPgResult rows = m.Exec((std::string(SelectUser) + " ORDER BY id").c_str());
        std::vector<TStoredUser> users;
        users.reserve(static_cast<std::size_t>(rows.Rows()));
        for (int row = 0; row < rows.Rows(); ++row) {
            users.push_back(UserAt(rows, row));
        }
        return users;
    }
    void Visit(const TUserVisitor& visit) override
    {
        const TPgResult rows = m.Exec("SELECT id, name, admin FROM users ORDER BY id");
        for (int row = 0; row < rows.Rows(); ++row) {
            visit(static_cast<std::int32_t>(rows.Int(row, 0)), rows.Bytes(row, 1), rows.Bool(row, 2));
        }
    }
    std::int64_t SharedVersion() override { return m.Exec("SELECT version FROM users_version").Int(0, 0); }
    // An id of 0 lets the identity sequence choose; any other is stored as given, which does not
    // advance the sequence. RETURNING gives back the ID either way.
    std::int32_t Insert(std::string_view name, std::string_view key, const std::string& hash, bool admin,
                        std::int32_t id) override
    {
        TPgParams params;
        params.Bytes(name).Bytes(key).Text(hash).Text(admin ? "true" : "false");
        if (id != 0) {
            params.Int(id);
            return static_cast<std::int32_t>(
                m.Exec("INSERT INTO users(name, name_key, hash, admin, id) VALUES($1, $2, $3, $4, $5) RETURNING id",
                       params)
                    .Int(0, 0));
        }
        return static_cast<std::int32_t>(
            m.Exec("INSERT INTO users(name, name_key, hash, admin) VALUES($1, $2, $3, $4) RETURNING id", params)
                .Int(0, 0));
    }
    // A null hash keeps the stored one. The hash is added last, as $5, so that $1 to $4 mean the
    // same in both statements. An id without a row changes nothing.
    void Update(std::int32_t id, std::string_view name, std::string_view key, const std::string* hash,
                bool admin) override
    {
        TPgParams params;
        params.Bytes(name).Bytes(key).Text(admin ? "true" : "false").Int(id);
        if (hash == nullptr) {
            m.Exec("UPDATE users SET name = $1, name_key = $2, admin = $3 WHERE id = $4", params);
        } else {
            params.Text(*hash);
            m.Exec("UPDATE users SET name = $1, name_key = $2, admin = $3, hash = $5 WHERE id = $4", params);
        }
    }
    void Remove(std::int32_t id) override { m.Exec("DELETE FROM users WHERE id = $1", TPgParams().Int(id)); }
    // Takes the larger of two sources: an explicitly inserted ID does not move the sequence, and a
    // deleted user's ID is gone from the table. With the sequence at 7 and a highest row of 12 the
    // answer is 12. A sequence not yet used has is_called false and counts as 0.
    std::int64_t HighestIDEverGiven() override
    {
        return m
            .Exec("SELECT GREATEST((SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM users_id_seq), "
                  "(SELECT COALESCE(max(id), 0) FROM users))::bigint")
            .Int(0, 0);
    }
    void ReserveIDsUpTo(std::int64_t id) override
    {
        // setval can also move the sequence backwards, which would let IDs be given twice, hence
        // the test. After setval to 10 the next generated ID is 11.
        if (id > HighestIDEverGiven()) {
            m.Exec("SELECT setval('users_id_seq', $1)", TPgParams().Int(id));
        }
    }

private:
    TPgLease& m;
};

} // namespace

// The work may run twice, so it must not depend on what its first run left behind. Only a stale
// connection is retried; a second one in a row reaches the caller, as other errors do.
void WithPgConnection(TPgPool& pool, const std::function<void(TPgLease&)>& work)
{
    try {
        TPgLease lease = pool.Acquire();
        work(lease);
    } catch (const EPgStaleConnection&) {
        TPgLease lease = pool.Acquire();
        work(lease);
    }
}

void InPgTransaction(TPgPool& pool, const char* begin, const std::function<void(TPgLease&)>& work)
{
    WithPgConnection(pool, [&](TPgLease& lease) {
        // A reused connection that died before answering fails at this statement, so the retry
        // starts before the work has run at all.
        lease.Script(begin);
        try {
            work(lease);
        } catch (...) {
            // A failed ROLLBACK must not hide the error that caused it, so it is swallowed and the
            // rethrow below passes on the original.
            try {
                lease.Script("ROLLBACK");
            } catch (const EStoreError&) {
                // The connection is dropped; the database rolls back what it had.
            }
            throw;
        }
        // Outside the try block: a failing COMMIT goes to the caller without a ROLLBACK after it.
        lease.Script("COMMIT");
    });
}

TPgEngine::TPgEngine(std::shared_ptr<TPgPool> pool) : m_pool(std::move(pool))
{
    Migrate();
}

std::string TPgEngine::Describe() const
{
    return m_pool->Describe();
}

void TPgEngine::Migrate()
{
    InPgTransaction(*m_pool, "BEGIN", [&](TPgLease& lease) {
        // Held until the transaction ends, so a second server waits here and then finds the
        // finished schema.
        lease.Exec("SELECT pg_advisory_xact_lock($1)", TPgParams().Int(SchemaLockKey));
        int version = 0;
        // to_regclass gives NULL for a missing table, where a plain SELECT would fail and abort
        // the transaction. The version then stays 0 and the whole schema is created.
        if (!lease.Exec("SELECT to_regclass('kolvane_schema') IS NULL").Bool(0, 0)) {
            version = static_cast<int>(lease.Exec("SELECT version FROM kolvane_schema").Int(0, 0));
        }
        if (version > UserStoreSchemaVersion) {
            throw EStoreError("users database: schema version " + std::to_string(version) + " of the " + Describe() +
                              " is newer than this server's " + std::to_string(UserStoreSchemaVersion) +
                              "; run the newer server");
        }
        // PostgreSQL rolls back table creation too, so a failure part-way leaves no half-made
        // schema. The identity is BY DEFAULT rather than ALWAYS because Insert may supply its own
        // id.
        if (version < 1) {
            lease.Script("CREATE TABLE kolvane_schema(version integer NOT NULL);"
                         "INSERT INTO kolvane_schema VALUES (1);"
                         "CREATE TABLE users("
                         " id integer GENERATED BY DEFAULT AS IDENTITY (SEQUENCE NAME users_id_seq) PRIMARY KEY,"
                         " name bytea NOT NULL,"
                         " name_key bytea NOT NULL UNIQUE,"
                         " hash text NOT NULL,"
                         " admin boolean NOT NULL DEFAULT false);"
                         "CREATE TABLE users_version(version bigint NOT NULL);"
                         "INSERT INTO users_version VALUES (0);"
                         "CREATE TABLE sessions("
                         " sign_hash bytea PRIMARY KEY,"
                         " public_id text NOT NULL UNIQUE,"
                         " user_id integer NOT NULL,"
                         " user_name bytea NOT NULL,"
                         " admin boolean NOT NULL,"
                         " computer bytea NOT NULL,"
                         " web boolean NOT NULL,"
                         " login_time integer NOT NULL,"
                         " opened_at timestamptz NOT NULL,"
                         " last_used timestamptz NOT NULL,"
                         " login_order bigserial NOT NULL);"
                         "CREATE INDEX sessions_by_user ON sessions(user_id);"
                         "CREATE INDEX sessions_by_login ON sessions(login_order);"
                         "CREATE TABLE session_ends(user_id integer PRIMARY KEY, epoch bigint NOT NULL);"
                         "CREATE SEQUENCE session_epoch;"
                         "CREATE TABLE login_counters("
                         " key bytea PRIMARY KEY,"
                         " failures bigint[] NOT NULL,"
                         " in_flight bigint[] NOT NULL,"
                         " touched timestamptz NOT NULL)");
        }
    });
}

int TPgEngine::SchemaVersion()
{
    int version = 0;
    WithPgConnection(*m_pool, [&](TPgLease& lease) {
        version = static_cast<int>(lease.Exec("SELECT version FROM kolvane_schema").Int(0, 0));
    });
    return version;
}

// An empty string means the database answered; a store error comes back as its detail instead of
// being thrown.
std::string TPgEngine::Problem()
{
    try {
        WithPgConnection(*m_pool, [](TPgLease& lease) { lease.Exec("SELECT 1"); });
        return {};
    } catch (const EStoreError& e) {
        return e.Detail();
    }
}

void TPgEngine::Run(TStoreAccess access, const std::function<void(TStoreTransaction&)>& work)
{
    switch (access) {
    case TStoreAccess::Lookup:
        // No transaction: each statement stands alone, so two look-ups in one work may see
        // different states.
        WithPgConnection(*m_pool, [&](TPgLease& lease) {
            TPgTransaction tx(lease);
            work(tx);
        });
        return;
    case TStoreAccess::Snapshot:
        InPgTransaction(*m_pool, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", [&](TPgLease& lease) {
            TPgTransaction tx(lease);
            work(tx);
        });
        return;
    case TStoreAccess::Change:
        InPgTransaction(*m_pool, "BEGIN", [&](TPgLease& lease) {
            // Conflicts with itself and with every writer, not with readers.
            lease.Script("LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE");
            TPgTransaction tx(lease);
            work(tx);
            // Advanced in the same transaction, so the new version becomes visible together with
            // the new rows, and a work that throws advances nothing. It goes up even when the work
            // changed no row.
            lease.Script("UPDATE users_version SET version = version + 1");
        });
        return;
    }
}
