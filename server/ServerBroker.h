// The server's meanings of the five broker operations.
//
// One broker serves one request: DoAuthorize remembers the session it found, and the later operation of the same
// packet acts as that session's user. It knows the peer's address, which the login throttle counts failures by. The
// shared state (users, sessions, hasher, throttle) is thread-safe, so any number of requests run at once, each with a
// broker of its own.
#pragma once

#include "protocol/ConnectionUnit.h"
#include "server/RequestReport.h"
#include "server/SessionTable.h"
#include "server/StoreEngine.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TUserStore;
class TPasswordHasher;
class TLoginThrottle;

// What the brokers share; borrowed, and all of it must outlive every broker.
struct TServerServices
{
    TUserStore& Store;
    TSessionStore& Sessions;
    TPasswordHasher& Hasher;
    TLoginThrottle& Throttle;
    // How long one request may wait for the store in all.
    std::chrono::milliseconds StoreTimeout = DefaultStoreTimeout;
};

class TServerBroker : public TAbstractClientBroker
{
public:
    // `peerAddress`: the client's IP address as text, empty when unknown. With `deferLists`, DoRegUsers and
    // DoActiveUsers leave the reply's list empty, and UsersListWanted() or SessionsListWanted() tells the caller
    // to append the records itself (the request handler sends the lists' kept wire form).
    explicit TServerBroker(TServerServices& services, std::string_view peerAddress = {}, bool deferLists = false)
        : m_services(services), m_peerAddress(peerAddress), m_deferLists(deferLists)
    {
    }

    // Authorized becomes 1 when the packet's Sign identifies a live session (whose idle time restarts).
    void DoAuthorize(TUserSignPacket& packet) override;
    // Sign becomes a new session's sign when UserName and Password are right and neither the name nor the address
    // is locked out. Texts over their bounds are refused (SUserNameTooLong, SPasswordTooLong,
    // SComputerNameTooLong) before anything else; a user at the sessions limit gets STooManySessions.
    void DoLogin(TLoginPacket& packet) override;
    void DoLogout(TLogoutPacket& packet) override;
    // Stops the sessions the request names (administrators only), then lists the live ones.
    void DoActiveUsers(TActiveUserPacket& packet) override;
    // Applies the request's one record (administrators only), then lists every user, passwords empty.
    void DoRegUsers(TRegUserPacket& packet) override;

    // True after a DoRegUsers (DoActiveUsers) that deferred its list.
    bool UsersListWanted() const { return m_usersListWanted; }
    bool SessionsListWanted() const { return m_sessionsListWanted; }

    // Who asked, what about and what the store took, as far as the operations got; Outcome is not set here.
    TRequestReport& Report() { return m_report; }
    // Why an operation refused, when it knew better than its error text tells (a login's reason, a bound).
    std::optional<TRequestOutcome> Refusal() const { return m_refusal; }

private:
    // Runs `call` on the store, its time counted in the report.
    template <class TCall> auto Stored(TCall&& call);
    // Refuses with `message` (a text over its bound).
    [[noreturn]] void RefuseTooLong(const std::string& (*message)());
    void CheckLength(const std::string& text, std::size_t limit, const std::string& (*message)());

    // The authorized session's user must be an administrator now; SAccessDenied otherwise.
    void RequireAdmin();

    TServerServices& m_services;
    std::string m_peerAddress;
    bool m_deferLists;
    bool m_usersListWanted = false;
    bool m_sessionsListWanted = false;
    std::optional<TSessionInfo> m_session;
    bool m_logoutDone = false;     // the logout's session was ended when it was looked up
    bool m_sessionsListed = false; // m_listed was read with the session
    std::vector<TSessionInfo> m_listed;
    TRequestReport m_report;
    std::optional<TRequestOutcome> m_refusal;
};
