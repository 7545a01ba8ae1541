// The users in a PostgreSQL database that several servers share.
//
// Schema (the row of kolvane_schema holds its version, 1):
//   users(id integer identity, name bytea, name_key bytea UNIQUE, hash text, admin boolean)
//   users_version(version bigint): one row, advanced by every change to the users
//   sessions, session_ends, session_epoch: the live sessions (PgSessions.h)
//   login_counters: the login throttle's counters (PgThrottleCounters.h)
// Names and keys are the Windows-1251 bytes of the name; the identity's sequence never gives an ID twice. The
// schema is made or brought up to date under an advisory lock, so servers starting together make it once; a newer
// schema is refused.
//
// A change is one transaction that first takes a lock on the users table that conflicts with every other
// change's (readers go on), so the rules it checks still hold when it commits, whichever server committed last.
// Reads of one snapshot run in a REPEATABLE READ transaction.
#pragma once

#include "server/PgPool.h"
#include "server/StoreEngine.h"

#include <memory>

class TPgEngine : public TStoreEngine
{
public:
    // Makes or upgrades the schema. EStoreError when the database is unreachable or its schema is newer.
    explicit TPgEngine(std::shared_ptr<TPgPool> pool);

    void Run(TStoreAccess access, const std::function<void(TStoreTransaction&)>& work) override;
    int SchemaVersion() override;
    std::string Problem() override;
    std::string Describe() const override;

    TPgPool& Pool() { return *m_pool; }

private:
    void Migrate();

    std::shared_ptr<TPgPool> m_pool;
};

// Runs `work` with a leased connection; once more on a fresh connection when a reused one turns out to have died
// before it answered anything.
void WithPgConnection(TPgPool& pool, const std::function<void(TPgLease&)>& work);
// The same inside one transaction (`begin` is its BEGIN statement): committed when `work` returns, rolled back
// when it throws.
void InPgTransaction(TPgPool& pool, const char* begin, const std::function<void(TPgLease&)>& work);
