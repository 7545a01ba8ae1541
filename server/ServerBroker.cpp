#include "server/ServerBroker.h"

#include "server/LoginThrottle.h"
#include "server/PasswordHash.h"
#include "server/ServerMessages.h"
#include "server/UserStore.h"

void TServerBroker::DoAuthorize(TUserSignPacket& packet)
{
    auto* authorized = dynamic_cast<TAuthorizedPacket*>(&packet);
    if (!authorized) {
        return;
    }
    m_session = m_services.Sessions.Touch(packet.Sign);
    if (m_session) {
        authorized->Authorized = 1;
    }
}

namespace {

void CheckLength(const std::string& text, std::size_t limit, const std::string& (*message)())
{
    if (text.size() > limit) {
        throw Exception(message());
    }
}

} // namespace

void TServerBroker::DoLogin(TLoginPacket& packet)
{
    CheckLength(packet.UserName, MaxUserNameBytes, SUserNameTooLong);
    CheckLength(packet.Password, MaxPasswordBytes, SPasswordTooLong);
    CheckLength(packet.Computer, MaxComputerNameBytes, SComputerNameTooLong);
    // The try is reserved before the password is checked, so tries in flight count against the limits.
    auto attempt = m_services.Throttle.Begin(packet.UserName, m_peerAddress);
    if (!attempt) {
        return;
    }
    const std::uint64_t epoch = m_services.Sessions.Epoch();
    const auto user = m_services.Store.FindByName(packet.UserName);
    bool valid = false;
    if (user) {
        valid = m_services.Hasher.Verify(user->Hash, packet.Password);
    } else {
        m_services.Hasher.VerifyDummy(packet.Password);
    }
    if (!valid) {
        attempt->Failed();
        return;
    }
    attempt->Succeeded();

    TSessionInfo info;
    info.UserID = user->ID;
    info.UserName = packet.UserName;
    info.Admin = user->Admin;
    info.Computer = packet.Computer;
    info.Web = packet.Web;
    packet.Sign = m_services.Sessions.Open(std::move(info), epoch);
}

void TServerBroker::DoLogout(TLogoutPacket& packet)
{
    m_services.Sessions.Close(packet.Sign);
    m_session.reset();
}

void TServerBroker::RequireAdmin() const
{
    if (!m_session || !m_session->Admin) {
        throw Exception(SAccessDenied());
    }
    const auto user = m_services.Store.FindByID(m_session->UserID);
    if (!user || !user->Admin) {
        throw Exception(SAccessDenied());
    }
}

void TServerBroker::DoActiveUsers(TActiveUserPacket& packet)
{
    if (packet.Users.Count() > 0) {
        RequireAdmin();
        for (int i = 0; i < packet.Users.Count(); ++i) {
            if (const TActiveUser* stop = packet.Users.Items(i)) {
                m_services.Sessions.Stop(stop->Session);
            }
        }
    }

    packet.Users.ClearAll();
    if (m_deferLists) {
        m_sessionsListWanted = true;
        return;
    }
    for (const TSessionInfo& session : m_services.Sessions.Live()) {
        auto record = std::make_unique<TActiveUser>();
        record->ID = session.UserID;
        record->Name = session.UserName;
        record->Admin = session.Admin;
        record->Session = session.SessionID;
        record->Time = session.Time;
        record->Web = session.Web;
        record->Computer = session.Computer;
        packet.Users.Add(std::move(record));
    }
}

void TServerBroker::DoRegUsers(TRegUserPacket& packet)
{
    if (packet.Users.Count() > 0) {
        RequireAdmin();
        if (packet.Users.Count() > 1) {
            throw Exception(SOneUserPerRequest());
        }
        const TRegUser* record = packet.Users.Items(0);
        if (!record) {
            throw Exception(SUserNotFound());
        }
        const TRegUser& change = *record;
        CheckLength(change.Name, MaxUserNameBytes, SUserNameTooLong);
        CheckLength(change.Password, MaxPasswordBytes, SPasswordTooLong);
        const std::int32_t actor = m_session->UserID;
        if (change.ID == -1) {
            if (change.Name.empty()) {
                throw Exception(SUserNameMissing());
            }
            if (change.Password.empty()) {
                throw Exception(SPasswordMissing());
            }
            m_services.Store.Add(actor, change.Name, m_services.Hasher.Hash(change.Password), change.Admin);
        } else if (change.Name.empty()) {
            m_services.Store.Delete(actor, change.ID);
            m_services.Sessions.EndUser(change.ID);
        } else {
            if (!m_services.Store.FindByID(change.ID)) {
                throw Exception(SUserNotFound());
            }
            const std::string hash = change.Password.empty() ? std::string() : m_services.Hasher.Hash(change.Password);
            if (m_services.Store.Change(actor, change.ID, change.Name, hash, change.Admin)) {
                m_services.Sessions.EndUser(change.ID);
            }
        }
    }

    packet.Users.ClearAll();
    if (m_deferLists) {
        m_usersListWanted = true;
        return;
    }
    const auto users = m_services.Store.ListUsers();
    packet.Users.Reserve(users.size());
    for (const TListedUser& user : users) {
        auto record = std::make_unique<TRegUser>();
        record->ID = user.ID;
        record->Name = user.Name;
        record->Admin = user.Admin;
        packet.Users.Add(std::move(record));
    }
}
