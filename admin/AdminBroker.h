// The command-line tool's side of an exchange: a broker that answers a login's DoAuthorize from the credentials
// it was given and keeps copies of the lists that replies bring, and the session that sends requests through it.
//
// Every failure leaves as EAdminError carrying the exit status it stands for and a UTF-8 message:
//   ExitRefused  the server's error text (a reply's ErrorText)
//   ExitExchange the exchange's own failure (no connection, no or a broken reply, a socket error)
#pragma once

#include "platform/tls/TlsSocket.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/SendPacketUnit.h"

#include <functional>
#include <memory>
#include <string>

enum TExitStatus
{
    ExitOk = 0,
    ExitRefused = 1,
    ExitUsage = 2,
    ExitExchange = 3,
    ExitPartial = 4,
};

// A failure of the tool: the exit status it ends with and its message (UTF-8).
class EAdminError : public Exception
{
public:
    EAdminError(int exitStatus, std::string message) : Exception(std::move(message)), m_exitStatus(exitStatus) {}

    int ExitStatus() const { return m_exitStatus; }

private:
    int m_exitStatus;
};

// A users list kept compact: each record's ID, rights and name, one after the other in one block of bytes about
// as long as the reply that brought them (the records themselves take ten times that).
class TCompactUserRows
{
public:
    void Add(const TRegUser& user);
    void Clear();
    std::size_t Count() const { return m_count; }
    // Every record in the order added.
    void ForEach(const std::function<void(std::int32_t id, std::string_view name, bool admin)>& visit) const;

private:
    std::string m_bytes;
    std::size_t m_count = 0;
};

class TAdminBroker : public TAbstractClientBroker
{
public:
    // Credentials of the login request (Windows-1251).
    std::string UserName;
    std::string Password;

    // The last lists the replies brought.
    TActiveUserList Sessions;
    TRegUserList Users;
    // With CompactUsers set, a users reply's list goes into UserRows instead of Users.
    bool CompactUsers = false;
    TCompactUserRows UserRows;

    // Set by every reply operation; lets the session tell a completed reply from none at all, and a reply of
    // the request's own class from one of another.
    bool Replied = false;
    const TComponentClass* RepliedClass = nullptr;

    // Fills UserName, Password, the computer's name and Web false into the login request.
    void DoAuthorize(TUserSignPacket& packet) override;
    void DoLogin(TLoginPacket& packet) override;
    void DoLogout(TLogoutPacket& packet) override;
    void DoActiveUsers(TActiveUserPacket& packet) override;
    void DoRegUsers(TRegUserPacket& packet) override;
};

// One login's worth of exchanges with one server.
class TAdminSession
{
public:
    // `broker` is borrowed and must outlive the session.
    TAdminSession(std::string host, std::int32_t port, TAdminBroker& broker, TExchangeOptions options = {});
    TAdminSession(const TAdminSession&) = delete;
    TAdminSession& operator=(const TAdminSession&) = delete;

    // Sends one request and completes its reply against the broker. A reply that never came (SendPacket returned
    // without completing one), or one of another class than the request's, is a failure of the exchange too.
    void Send(std::unique_ptr<TPacket> packet);

    void Login();
    // Logs out; a session the server no longer knows (stopped by this very run, or ended by a change of its own
    // user) counts as logged out.
    void Logout();
    // Sends an empty sessions request (a refresh): the broker's Sessions hold the list afterwards.
    void RefreshSessions();
    // The same for the users list.
    void RefreshUsers();

    TAdminBroker& Broker() { return m_broker; }
    // Runs the exchanges inside TLS; a certificate the CA store does not vouch for must have `fingerprint`.
    void UseTls(const std::string& fingerprint);

private:
    TTlsClientSocket m_socket;
    TAdminBroker& m_broker;
    TExchangeOptions m_options;
};

// The exit status a message raised by SendPacket stands for: ExitExchange for the exchange's own messages,
// ExitRefused for anything else (the server's text).
int ExitStatusOfMessage(const std::string& message);
