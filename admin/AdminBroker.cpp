#include "admin/AdminBroker.h"

#include "platform/Cp1251.h"
#include "platform/SystemInfo.h"

#include <utility>

void TAdminBroker::DoAuthorize(TUserSignPacket& packet)
{
    auto* login = dynamic_cast<TLoginPacket*>(&packet);
    if (!login) {
        throw Exception("DoAuthorize: not a login request");
    }
    login->UserName = UserName;
    login->Password = Password;
    login->Web = false;
    login->Computer = GetComputerName(63);
}

void TAdminBroker::DoLogin(TLoginPacket& packet)
{
    Replied = true;
    RepliedClass = &packet.ClassType();
}

void TAdminBroker::DoLogout(TLogoutPacket& packet)
{
    Replied = true;
    RepliedClass = &packet.ClassType();
}

// The reply's list is taken over, not copied: a long list is never held twice.
void TAdminBroker::DoActiveUsers(TActiveUserPacket& packet)
{
    Replied = true;
    RepliedClass = &packet.ClassType();
    Sessions.ClearAll();
    Sessions.Swap(packet.Users);
}

void TAdminBroker::DoRegUsers(TRegUserPacket& packet)
{
    Replied = true;
    RepliedClass = &packet.ClassType();
    Users.ClearAll();
    Users.Swap(packet.Users);
}

int ExitStatusOfMessage(const std::string& message)
{
    if (message == SCannotConnect() || message == SOpenFailed() || message == SClientTimeout() ||
        message == SUnknownRequest()) {
        return ExitExchange;
    }
    return ExitRefused;
}

TAdminSession::TAdminSession(std::string host, std::int32_t port, TAdminBroker& broker, TExchangeOptions options)
    : m_broker(broker), m_options(std::move(options))
{
    m_socket.Host = std::move(host);
    m_socket.Port = port;
}

void TAdminSession::UseTls(const std::string& fingerprint)
{
    m_socket.Tls = true;
    m_socket.TlsOptions.Trust = TrustFingerprint(fingerprint);
}

void TAdminSession::Send(std::unique_ptr<TPacket> packet)
{
    m_broker.Replied = false;
    m_broker.RepliedClass = nullptr;
    const TComponentClass& requested = packet->ClassType();
    try {
        SendPacket(m_socket, m_broker, std::move(packet), m_options);
    } catch (const ESocketError& error) {
        throw EAdminError(ExitExchange, Cp1251ToUtf8(error.Message()));
    } catch (const EAdminError&) {
        throw;
    } catch (const Exception& error) {
        throw EAdminError(ExitStatusOfMessage(error.Message()), Cp1251ToUtf8(error.Message()));
    }
    if (!m_broker.Replied) {
        throw EAdminError(ExitExchange, "kolvane-admin: no reply from the server");
    }
    if (m_broker.RepliedClass != &requested) {
        throw EAdminError(ExitExchange, "kolvane-admin: the server answered a " + std::string(requested.ClassName()) +
                                            " request with a " + std::string(m_broker.RepliedClass->ClassName()) +
                                            " reply");
    }
}

void TAdminSession::Login()
{
    Send(std::make_unique<TLoginPacket>());
}

void TAdminSession::Logout()
{
    try {
        Send(std::make_unique<TLogoutPacket>());
    } catch (const EAdminError& error) {
        if (error.ExitStatus() != ExitRefused || error.Message() != Cp1251ToUtf8(SConnectionLost())) {
            throw;
        }
        m_broker.Sign.clear();
    }
}

void TAdminSession::RefreshSessions()
{
    Send(std::make_unique<TActiveUserPacket>());
}

void TAdminSession::RefreshUsers()
{
    Send(std::make_unique<TRegUserPacket>());
}
