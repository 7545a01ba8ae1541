/*
 * Maps the two enums of a request report to the fixed snake_case words that the audit trail and
 * the metrics show. Both functions are plain switches that return string literals, so the caller
 * frees nothing and may keep the pointer. Neither switch has a default label, which lets a
 * compiler warn when a newly added enumerator has no case.
 */
#include "server/RequestReport.h"

const char* RequestKindName(TRequestKind kind)
{
    switch (kind) {
    case TRequestKind::None:
        return "none";
    case TRequestKind::Login:
        return "login";
    case TRequestKind::Logout:
        return "logout";
    case TRequestKind::Sessions:
        return "sessions";
    case TRequestKind::StopSessions:
        return "stop_sessions";
    case TRequestKind::Users:
        return "users";
    case TRequestKind::AddUser:
        return "add_user";
    case TRequestKind::ChangeUser:
        return "change_user";
    case TRequestKind::DeleteUser:
        return "delete_user";
    }
    // Reached only by a value outside the enum; it reads as a request of no kind.
    return "none";
}

const char* RequestOutcomeName(TRequestOutcome outcome)
{
    switch (outcome) {
    case TRequestOutcome::Ok:
        return "ok";
    case TRequestOutcome::UnknownName:
        return "unknown_name";
    case TRequestOutcome::WrongPassword:
        return "wrong_password";
    case TRequestOutcome::Throttled:
        return "throttled";
    case TRequestOutcome::TooManySessions:
        return "too_many_sessions";
    case TRequestOutcome::TooLong:
        return "too_long";
    case TRequestOutcome::Busy:
        return "busy";
    case TRequestOutcome::NoSession:
        return "no_session";
    case TRequestOutcome::AccessDenied:
        return "access_denied";
    case TRequestOutcome::Refused:
        return "refused";
    case TRequestOutcome::VersionMismatch:
        return "version_mismatch";
    case TRequestOutcome::StoreError:
        return "store_error";
    case TRequestOutcome::ServerError:
        return "server_error";
    case TRequestOutcome::Malformed:
        return "malformed";
    case TRequestOutcome::Abandoned:
        return "abandoned";
    }
    // A value outside the enum is reported as a failure, so it can't pass for "ok".
    return "server_error";
}
