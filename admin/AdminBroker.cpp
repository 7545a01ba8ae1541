/*
 * Carries out one request at a time for the command-line tool. TAdminSession::Send clears the
 * broker's reply marks, hands the packet to SendPacket and then judges by those marks whether a
 * reply of the request's own class was completed. The broker's operations fill in a login, set the
 * marks and take over the lists a reply brought. A failure is turned into an EAdminError whose
 * exit status is picked from the message.
 */
#include "admin/AdminBroker.h"

#include "platform/Cp1251.h"
#include "platform/SystemInfo.h"

#include <cstring>
#include <utility>

namespace {

// A users reply whose list is read record by record into the compact rows, never kept as records: a list of
// millions costs about the reply's size once more.
class TCompactUsersReply : public TRegUserPacket
{
public:
    TCompactUserRows Rows;

    void LoadState(TReader& reader) override
    {
        // Goes past TRegUserPacket's own loader, so the list is still unread and the loop below
        // can take it record by record.
        TAuthorizedPacket::LoadState(reader);
        reader.GetListBegin();
        TRegUser record;
        while (!reader.AtListEnd()) {
            record.Load(reader);
            Rows.Add(record);
        }
        reader.GetListEnd();
    }
};

} // namespace

void TCompactUserRows::Add(const TRegUser& user)
{
    // Each record is a 9-byte head (ID, name length, rights) and then the name: ID 7, "Bob", admin
    // takes 12 bytes. The numbers keep the machine's byte order, as only ForEach reads them back.
    const auto length = static_cast<std::uint32_t>(user.Name.size());
    char head[9];
    std::memcpy(head, &user.ID, 4);
    std::memcpy(head + 4, &length, 4);
    head[8] = user.Admin ? 1 : 0;
    m_bytes.append(head, sizeof head);
    m_bytes.append(user.Name);
    ++m_count;
}

void TCompactUserRows::Clear()
{
    m_bytes.clear();
    // clear() alone would keep the block's capacity.
    m_bytes.shrink_to_fit();
    m_count = 0;
}

void TCompactUserRows::ForEach(
    const std::function<void(std::int32_t id, std::string_view name, bool admin)>& visit) const
{
    std::size_t at = 0;
    while (at + 9 <= m_bytes.size()) {
        std::int32_t id = 0;
        std::uint32_t length = 0;
        // Names of any length leave the heads unaligned, so the numbers are copied out, not read
        // through a cast pointer.
        std::memcpy(&id, m_bytes.data() + at, 4);
        std::memcpy(&length, m_bytes.data() + at + 4, 4);
        const bool admin = m_bytes[at + 8] != 0;
        // The name is a view into m_bytes: a visitor that keeps it past the call must copy it.
        visit(id, std::string_view(m_bytes).substr(at + 9, length), admin);
        at += 9 + length;
    }
}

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
    if (auto* compact = dynamic_cast<TCompactUsersReply*>(&packet)) {
        // Users stays empty in this mode, so lookups in it find nothing.
        std::swap(UserRows, compact->Rows);
        return;
    }
    Users.Swap(packet.Users);
}

int ExitStatusOfMessage(const std::string& message)
{
    // Compares whole texts, so the message must come here as it was raised, before its conversion
    // to UTF-8.
    if (message == SCannotConnect() || message == SOpenFailed() || message == SClientTimeout() ||
        message == SUnknownRequest() || IsReplyTooLong(message)) {
        return ExitExchange;
    }
    return ExitRefused;
}

TAdminSession::TAdminSession(std::string host, std::int32_t port, TAdminBroker& broker, TExchangeOptions options)
    : m_broker(broker), m_options(std::move(options))
{
    m_socket.Host = std::move(host);
    m_socket.Port = port;
    m_options.MakeReply = [this](const TComponentClass& cls) -> std::unique_ptr<TComponent> {
        // Read anew for each reply, so CompactUsers can be switched between two requests of one
        // session.
        if (m_broker.CompactUsers && &cls == &TRegUserPacket::StaticClass()) {
            return std::make_unique<TCompactUsersReply>();
        }
        return nullptr;
    };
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
    // Taken now because the packet is moved away below; it refers to the class, not to the packet.
    const TComponentClass& requested = packet->ClassType();
    try {
        SendPacket(m_socket, m_broker, std::move(packet), m_options);
    } catch (const ESocketError& error) {
        throw EAdminError(ExitExchange, Cp1251ToUtf8(error.Message()));
    } catch (const EAdminError&) {
        // Caught ahead of Exception, its base, or its UTF-8 text would be converted a second time.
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
        // SConnectionLost is not among ExitStatusOfMessage's texts, so it arrives as ExitRefused
        // and must be told apart by its message.
        if (error.ExitStatus() != ExitRefused || error.Message() != Cp1251ToUtf8(SConnectionLost())) {
            throw;
        }
        // The sign belongs to a session that is gone.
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
