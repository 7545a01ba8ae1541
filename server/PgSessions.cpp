/*
 * Keeps login sessions as rows of a PostgreSQL table, found by a hash of their sign or by their
 * public identifier. A row counts as live by the SQL condition m_live, built once from the idle
 * and age limits and embedded in the other statements. Epoch, Open and EndUser work together: a
 * login reads Epoch first and passes it to Open, which opens nothing if EndUser has run for that
 * user since. Callbacks reset or overwrite their outputs, so a repeated run leaves no results of
 * the one before.
 */
#include "server/PgSessions.h"

#include "platform/SysUtils.h"
#include "server/PgStore.h"
#include "server/ServerMessages.h"
#include "server/SessionTable.h"
#include "server/SodiumInit.h"

#include <sodium.h>

namespace {

// The advisory lock class of one user's sessions (the second key is the user's ID).
constexpr int UserSessionsLock = 0x6b6f6c;

// Unkeyed, so the same sign gives the same digest and its row can be looked up. The digest is raw
// bytes and therefore goes out through TPgParams::Bytes.
std::string SignHash(std::string_view sign)
{
    std::string digest(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(sign.data()), sign.size(), nullptr, 0);
    return digest;
}

constexpr const char* SessionColumns = "public_id, user_id, user_name, admin, computer, web, login_time";

// Reads columns by position, so the lists in the constructor's statements must keep the order of
// SessionColumns. The strings are copied because the views die with the result.
TSessionInfo SessionAt(const TPgResult& rows, int row)
{
    TSessionInfo info;
    info.SessionID = std::string(rows.Bytes(row, 0));
    info.UserID = static_cast<std::int32_t>(rows.Int(row, 1));
    info.UserName = std::string(rows.Bytes(row, 2));
    info.Admin = rows.Bool(row, 3);
    info.Computer = std::string(rows.Bytes(row, 4));
    info.Web = rows.Bool(row, 5);
    info.Time = static_cast<std::int32_t>(rows.Int(row, 6));
    return info;
}

} // namespace

TPgSessions::TPgSessions(std::shared_ptr<TPgPool> pool, TServerClock& clock, TSessionLimits limits)
    : m_pool(std::move(pool)), m_clock(clock), m_limits(limits)
{
    InitialiseSodium();
    // The parentheses let this follow NOT or AND as one condition. With an IdleLimitMs of 60000, a
    // row last used 59 s ago passes the first half and one used 61 s ago does not. The column
    // names are unqualified, so users must have none of the same name, or the joins below become
    // ambiguous.
    m_live = "(last_used > now() - interval '1 millisecond' * " + std::to_string(m_limits.IdleLimitMs) +
             " AND opened_at > now() - interval '1 millisecond' * " + std::to_string(m_limits.AgeLimitMs) + ")";
    // The last use is written without waiting for the disk: set_config(..., true) holds for this statement's own
    // transaction, and is called for the row being changed.
    m_touch = "UPDATE sessions s SET last_used = now() FROM users u WHERE s.sign_hash = $1 AND u.id = s.user_id AND "
              "u.admin = s.admin AND " +
              m_live +
              " AND set_config('synchronous_commit', 'off', true) IS NOT NULL RETURNING s.public_id, s.user_id, "
              "s.user_name, s.admin, s.computer, s.web, s.login_time";
    // The touched session first (its order 0), then the live ones by login; the expired ones go. One snapshot: the
    // list sees the touched row as it was, live.
    m_touchAndList = "WITH touched AS (" + m_touch + "), gone AS (DELETE FROM sessions WHERE NOT " + m_live +
                     ") SELECT public_id, user_id, user_name, admin, computer, web, login_time, 0::bigint AS k FROM "
                     "touched UNION ALL SELECT " +
                     SessionColumns + ", login_order FROM sessions WHERE " + m_live +
                     " AND EXISTS(SELECT 1 FROM touched) ORDER BY k";
    // The row goes whatever it holds; it is returned when Touch would have found it.
    m_end = "WITH gone AS (DELETE FROM sessions WHERE sign_hash = $1 RETURNING *) SELECT g.public_id, g.user_id, "
            "g.user_name, g.admin, g.computer, g.web, g.login_time FROM gone g JOIN users u ON u.id = g.user_id AND "
            "u.admin = g.admin WHERE " +
            m_live;
}

// Reads the sequence without advancing it. Before the first nextval, last_value has not been
// handed out yet, so that state is reported as 0.
std::uint64_t TPgSessions::Epoch()
{
    std::uint64_t epoch = 0;
    WithPgConnection(*m_pool, [&](TPgLease& lease) {
        epoch = static_cast<std::uint64_t>(
            lease.Exec("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM session_epoch").Int(0, 0));
    });
    return epoch;
}

std::string TPgSessions::Open(TSessionInfo info, std::uint64_t epoch, std::string* sessionID)
{
    std::string sign;
    InPgTransaction(*m_pool, "BEGIN", [&](TPgLease& lease) {
        sign.clear();
        // Held until the transaction ends, this keeps out another Open or EndUser for the same
        // user. Without it, two calls could both count 2 sessions under a limit of 3 and both
        // insert.
        lease.Exec("SELECT pg_advisory_xact_lock($1, $2)", TPgParams().Int(UserSessionsLock).Int(info.UserID));
        const TPgResult ended =
            lease.Exec("SELECT epoch FROM session_ends WHERE user_id = $1", TPgParams().Int(info.UserID));
        // If the login read epoch 7 and EndUser then stored 8, 8 > 7 and Open returns an empty
        // sign. Had it read 8, it would go on.
        if (ended.Rows() > 0 && static_cast<std::uint64_t>(ended.Int(0, 0)) > epoch) {
            return;
        }
        // Expired rows go first, so that they do not count towards MaxPerUser.
        lease.Exec(("DELETE FROM sessions WHERE user_id = $1 AND NOT " + m_live).c_str(), TPgParams().Int(info.UserID));
        const auto held =
            lease.Exec("SELECT count(*) FROM sessions WHERE user_id = $1", TPgParams().Int(info.UserID)).Int(0, 0);
        if (held >= m_limits.MaxPerUser) {
            throw Exception(STooManySessions());
        }
        info.Time = m_clock.TimeOfDayMs();
        // A sign or public identifier that is taken is drawn again.
        for (;;) {
            std::string candidate = RandomHex(SignLength / 2);
            info.SessionID = RandomHex(SessionIdLength / 2);
            TPgParams params;
            params.Bytes(SignHash(candidate))
                .Text(info.SessionID)
                .Int(info.UserID)
                .Bytes(info.UserName)
                .Text(info.Admin ? "true" : "false")
                .Bytes(info.Computer)
                .Text(info.Web ? "true" : "false")
                .Int(info.Time);
            // A conflict returns no row and leaves the transaction usable, which the loop needs; a
            // plain unique violation would abort it.
            const TPgResult inserted = lease.Exec(
                "INSERT INTO sessions(sign_hash, public_id, user_id, user_name, admin, computer, web, login_time, "
                "opened_at, last_used) VALUES($1, $2, $3, $4, $5, $6, $7, $8, now(), now()) ON CONFLICT DO NOTHING "
                "RETURNING 1",
                params);
            if (inserted.Rows() > 0) {
                sign = std::move(candidate);
                if (sessionID != nullptr) {
                    *sessionID = info.SessionID;
                }
                return;
            }
        }
    });
    return sign;
}

// Renews last_used and returns the session. The result is empty when the sign is unknown or
// expired, or when the user is gone or has a different admin flag than at login.
std::optional<TSessionInfo> TPgSessions::Touch(std::string_view sign)
{
    if (sign.size() != SignLength) {
        return std::nullopt;
    }
    std::optional<TSessionInfo> info;
    WithPgConnection(*m_pool, [&](TPgLease& lease) {
        const TPgResult rows = lease.Exec(m_touch.c_str(), TPgParams().Bytes(SignHash(sign)));
        info.reset();
        if (rows.Rows() > 0) {
            info = SessionAt(rows, 0);
        }
    });
    return info;
}

// With three live sessions, the caller's among them, 4 rows come back: row 0 fills info and the
// other 3 fill live, which thus includes the caller's own. An unknown sign empties live; one of
// the wrong length leaves it unchanged.
std::optional<TSessionInfo> TPgSessions::TouchAndList(std::string_view sign, std::vector<TSessionInfo>& live)
{
    if (sign.size() != SignLength) {
        return std::nullopt;
    }
    std::optional<TSessionInfo> info;
    WithPgConnection(*m_pool, [&](TPgLease& lease) {
        const TPgResult rows = lease.Exec(m_touchAndList.c_str(), TPgParams().Bytes(SignHash(sign)));
        info.reset();
        live.clear();
        if (rows.Rows() == 0) {
            return;
        }
        info = SessionAt(rows, 0);
        live.reserve(static_cast<std::size_t>(rows.Rows() - 1));
        for (int row = 1; row < rows.Rows(); ++row) {
            live.push_back(SessionAt(rows, row));
        }
    });
    return info;
}

// An expired session's row is deleted as well but not returned, so an empty result does not mean
// that nothing was removed.
std::optional<TSessionInfo> TPgSessions::End(std::string_view sign)
{
    if (sign.size() != SignLength) {
        return std::nullopt;
    }
    std::optional<TSessionInfo> info;
    WithPgConnection(*m_pool, [&](TPgLease& lease) {
        const TPgResult rows = lease.Exec(m_end.c_str(), TPgParams().Bytes(SignHash(sign)));
        info.reset();
        if (rows.Rows() > 0) {
            info = SessionAt(rows, 0);
        }
    });
    return info;
}

void TPgSessions::Close(std::string_view sign)
{
    if (sign.size() != SignLength) {
        return;
    }
    WithPgConnection(*m_pool, [&](TPgLease& lease) {
        lease.Exec("DELETE FROM sessions WHERE sign_hash = $1", TPgParams().Bytes(SignHash(sign)));
    });
}

bool TPgSessions::Stop(std::string_view sessionID)
{
    bool stopped = false;
    // RETURNING evaluates the condition on the deleted row: an expired session is removed, yet
    // reported as not stopped.
    const std::string sql = "DELETE FROM sessions WHERE public_id = $1 RETURNING " + m_live;
    WithPgConnection(*m_pool, [&](TPgLease& lease) {
        const TPgResult rows = lease.Exec(sql.c_str(), TPgParams().Text(sessionID));
        stopped = rows.Rows() > 0 && rows.Bool(0, 0);
    });
    return stopped;
}

// Takes the same lock as Open: an Open that finished earlier loses its row here, and one still
// waiting finds the raised epoch. The epoch is stored even for a user without sessions, which
// stops a login already under way.
void TPgSessions::EndUser(std::int32_t userID)
{
    InPgTransaction(*m_pool, "BEGIN", [&](TPgLease& lease) {
        lease.Exec("SELECT pg_advisory_xact_lock($1, $2)", TPgParams().Int(UserSessionsLock).Int(userID));
        lease.Exec("INSERT INTO session_ends(user_id, epoch) VALUES($1, nextval('session_epoch')) "
                   "ON CONFLICT (user_id) DO UPDATE SET epoch = EXCLUDED.epoch",
                   TPgParams().Int(userID));
        lease.Exec("DELETE FROM sessions WHERE user_id = $1", TPgParams().Int(userID));
    });
}

// Leaves session_ends alone, so a login that read its epoch before this can still open a session.
void TPgSessions::Clear()
{
    WithPgConnection(*m_pool, [&](TPgLease& lease) { lease.Exec("DELETE FROM sessions"); });
}

// The SELECT sees the table as it was before the DELETE in the same statement, so it must repeat
// the condition, or expired rows would be listed.
std::vector<TSessionInfo> TPgSessions::Live()
{
    std::vector<TSessionInfo> live;
    const std::string sql = "WITH gone AS (DELETE FROM sessions WHERE NOT " + m_live + ") SELECT " + SessionColumns +
                            " FROM sessions WHERE " + m_live + " ORDER BY login_order";
    WithPgConnection(*m_pool, [&](TPgLease& lease) {
        const TPgResult rows = lease.Exec(sql.c_str());
        live.clear();
        live.reserve(static_cast<std::size_t>(rows.Rows()));
        for (int row = 0; row < rows.Rows(); ++row) {
            live.push_back(SessionAt(rows, row));
        }
    });
    return live;
}

// As in Live, the delete and the count share one snapshot, hence the condition in both.
std::size_t TPgSessions::Count()
{
    std::size_t count = 0;
    const std::string sql =
        "WITH gone AS (DELETE FROM sessions WHERE NOT " + m_live + ") SELECT count(*) FROM sessions WHERE " + m_live;
    WithPgConnection(*m_pool,
                     [&](TPgLease& lease) { count = static_cast<std::size_t>(lease.Exec(sql.c_str()).Int(0, 0)); });
    return count;
}
