// The live sessions in the PostgreSQL database that several servers share, so that a session opened through one
// server serves on every other.
//
// A row is keyed by a BLAKE2b-256 hash of the sign; the sign itself is never stored, so a reader of the database
// cannot take over a session. Idle time and age are measured by the database's clock (every server sees the same
// time). What races within one user (the sessions limit, an end of the user's sessions against a login) is
// serialised by an advisory lock on that user. A session whose user is gone or whose rights changed is not found.
//
// Each request's look-up is one statement. The time of last use is written on every use, as the memory table does,
// but its commit does not wait for the disk (nor for a standby): a database that crashes may forget the last
// fraction of a second of uses, and those sessions then end that much sooner. Every other change is durable.
#pragma once

#include "server/ServerClock.h"
#include "server/SessionStore.h"

#include <memory>

class TPgPool;

class TPgSessions : public TSessionStore
{
public:
    // Borrows `clock` (for the login time of day the sessions list shows), which must outlive the store.
    TPgSessions(std::shared_ptr<TPgPool> pool, TServerClock& clock, TSessionLimits limits = {});

    std::uint64_t Epoch() override;
    std::string Open(TSessionInfo info, std::uint64_t epoch, std::string* sessionID = nullptr) override;
    std::optional<TSessionInfo> Touch(std::string_view sign) override;
    void Close(std::string_view sign) override;
    std::optional<TSessionInfo> End(std::string_view sign) override;
    std::optional<TSessionInfo> TouchAndList(std::string_view sign, std::vector<TSessionInfo>& live) override;
    bool Stop(std::string_view sessionID) override;
    void EndUser(std::int32_t userID) override;
    void Clear() override;
    std::vector<TSessionInfo> Live() override;
    std::size_t Count() override;
    bool InMemory() const override { return false; }

private:
    std::shared_ptr<TPgPool> m_pool;
    TServerClock& m_clock;
    TSessionLimits m_limits;
    std::string m_live;  // the SQL condition of a live row
    std::string m_touch; // the statements of Touch, End and TouchAndList
    std::string m_end;
    std::string m_touchAndList;
};
