// The server's meanings of the five broker operations.
//
// One broker serves one request: DoAuthorize remembers the session it found, and the later operation of the same
// packet acts as that session's user. The shared state (users, sessions, hasher, throttle) is thread-safe, so
// any number of requests run at once, each with a broker of its own.
#pragma once

#include "protocol/ConnectionUnit.h"
#include "server/SessionTable.h"

#include <optional>

class TUserStore;
class TPasswordHasher;
class TLoginThrottle;

// What the brokers share; borrowed, and all of it must outlive every broker.
struct TServerServices
{
    TUserStore& Store;
    TSessionTable& Sessions;
    TPasswordHasher& Hasher;
    TLoginThrottle& Throttle;
};

class TServerBroker : public TAbstractClientBroker
{
public:
    explicit TServerBroker(TServerServices& services) : m_services(services) {}

    // Authorized becomes 1 when the packet's Sign identifies a live session (whose idle time restarts).
    void DoAuthorize(TUserSignPacket& packet) override;
    // Sign becomes a new session's sign when UserName and Password are right and the name is not locked out.
    void DoLogin(TLoginPacket& packet) override;
    void DoLogout(TLogoutPacket& packet) override;
    // Stops the sessions the request names (administrators only), then lists the live ones.
    void DoActiveUsers(TActiveUserPacket& packet) override;
    // Applies the request's one record (administrators only), then lists every user, passwords empty.
    void DoRegUsers(TRegUserPacket& packet) override;

private:
    // The authorized session's user must be an administrator now; SAccessDenied otherwise.
    void RequireAdmin() const;

    TServerServices& m_services;
    std::optional<TSessionInfo> m_session;
};
