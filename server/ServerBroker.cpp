#include "server/ServerBroker.h"

#include "server/LoginThrottle.h"
#include "server/PasswordHash.h"
#include "server/ServerMessages.h"
#include "server/UserStore.h"

#include <chrono>

template <class TCall> auto TServerBroker::Stored(TCall&& call)
{
    struct TTimer
    {
        TRequestReport& Report;
        std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
        ~TTimer()
        {
            Report.StoreNs +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - Start).count();
        }
    } timer{m_report};
    try {
        return call(m_services.Store);
    } catch (const EStoreError&) {
        m_report.StoreFailed = true;
        throw;
    }
}

void TServerBroker::RefuseTooLong(const std::string& (*message)())
{
    m_refusal = TRequestOutcome::TooLong;
    throw Exception(message());
}

void TServerBroker::CheckLength(const std::string& text, std::size_t limit, const std::string& (*message)())
{
    if (text.size() > limit) {
        RefuseTooLong(message);
    }
}

void TServerBroker::DoAuthorize(TUserSignPacket& packet)
{
    auto* authorized = dynamic_cast<TAuthorizedPacket*>(&packet);
    if (!authorized) {
        return;
    }
    // A logout ends its session as it finds it.
    // A logout ends its session as it finds it; a refresh of the sessions list from a shared store gets the list
    // with the session.
    m_logoutDone = dynamic_cast<TLogoutPacket*>(&packet) != nullptr;
    const auto* list = dynamic_cast<TActiveUserPacket*>(&packet);
    m_sessionsListed = list != nullptr && list->Users.Count() == 0 && !m_services.Sessions.InMemory();
    if (m_logoutDone) {
        m_session = m_services.Sessions.End(packet.Sign);
    } else if (m_sessionsListed) {
        m_session = m_services.Sessions.TouchAndList(packet.Sign, m_listed);
    } else {
        m_session = m_services.Sessions.Touch(packet.Sign);
    }
    if (m_session) {
        authorized->Authorized = 1;
        m_report.ActorID = m_session->UserID;
        m_report.ActorName = m_session->UserName;
    }
}

void TServerBroker::DoLogin(TLoginPacket& packet)
{
    CheckLength(packet.UserName, MaxUserNameBytes, SUserNameTooLong);
    m_report.TargetName = packet.UserName;
    CheckLength(packet.Password, MaxPasswordBytes, SPasswordTooLong);
    CheckLength(packet.Computer, MaxComputerNameBytes, SComputerNameTooLong);
    // The try is reserved before the password is checked, so tries in flight count against the limits.
    auto attempt = m_services.Throttle.Begin(packet.UserName, m_peerAddress);
    if (!attempt) {
        m_refusal = TRequestOutcome::Throttled;
        return;
    }
    const std::uint64_t epoch = m_services.Sessions.Epoch();
    const auto user = Stored([&](TUserStore& store) { return store.FindByName(packet.UserName); });
    bool valid = false;
    if (user) {
        m_report.TargetID = user->ID;
        valid = m_services.Hasher.Verify(user->Hash, packet.Password);
    } else {
        m_services.Hasher.VerifyDummy(packet.Password);
    }
    if (!valid) {
        attempt->Failed();
        m_refusal = user ? TRequestOutcome::WrongPassword : TRequestOutcome::UnknownName;
        return;
    }
    attempt->Succeeded();

    TSessionInfo info;
    info.UserID = user->ID;
    info.UserName = packet.UserName;
    info.Admin = user->Admin;
    info.Computer = packet.Computer;
    info.Web = packet.Web;
    m_refusal = TRequestOutcome::TooManySessions; // what Open raises
    packet.Sign = m_services.Sessions.Open(std::move(info), epoch, &m_report.Session);
    m_refusal.reset(); // an empty sign: the user was changed meanwhile, a refusal as any other
    if (!packet.Sign.empty()) {
        m_report.ActorID = user->ID;
        m_report.ActorName = user->Name;
    }
}

void TServerBroker::DoLogout(TLogoutPacket& packet)
{
    if (m_session) {
        m_report.Session = m_session->SessionID;
    }
    if (!m_logoutDone) {
        m_services.Sessions.Close(packet.Sign);
    }
    m_session.reset();
}

void TServerBroker::RequireAdmin()
{
    if (!m_session || !m_session->Admin) {
        throw Exception(SAccessDenied());
    }
    const std::int32_t id = m_session->UserID;
    const auto user = Stored([&](TUserStore& store) { return store.FindByID(id); });
    if (!user || !user->Admin) {
        throw Exception(SAccessDenied());
    }
    m_report.ActorName = user->Name;
}

void TServerBroker::DoActiveUsers(TActiveUserPacket& packet)
{
    if (packet.Users.Count() > 0) {
        RequireAdmin();
        for (int i = 0; i < packet.Users.Count(); ++i) {
            if (const TActiveUser* stop = packet.Users.Items(i)) {
                const bool stopped = m_services.Sessions.Stop(stop->Session);
                (stopped ? m_report.StoppedSessions : m_report.NotLiveSessions).push_back(stop->Session);
            }
        }
    }

    packet.Users.ClearAll();
    if (m_deferLists && m_services.Sessions.InMemory()) { // the in-memory table keeps its records' wire form
        m_sessionsListWanted = true;
        return;
    }
    if (!m_sessionsListed) {
        m_listed = m_services.Sessions.Live();
    }
    for (const TSessionInfo& session : m_listed) {
        auto record = std::make_unique<TActiveUser>();
        FillSessionRecord(*record, session);
        packet.Users.Add(std::move(record));
    }
}

void TServerBroker::DoRegUsers(TRegUserPacket& packet)
{
    if (packet.Users.Count() > 0) {
        // What was asked for is reported even when it is refused.
        if (const TRegUser* asked = packet.Users.Items(0)) {
            if (asked->ID == -1) {
                m_report.TargetName = asked->Name;
                m_report.Admin = asked->Admin;
            } else {
                m_report.TargetID = asked->ID;
            }
        }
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
            const std::string hash = m_services.Hasher.Hash(change.Password);
            m_report.TargetID =
                Stored([&](TUserStore& store) { return store.Add(actor, change.Name, hash, change.Admin); });
        } else if (change.Name.empty()) {
            const auto before = Stored([&](TUserStore& store) { return store.FindByID(change.ID); });
            if (before) {
                m_report.TargetName = before->Name;
            }
            Stored([&](TUserStore& store) { store.Delete(actor, change.ID); });
            m_services.Sessions.EndUser(change.ID);
        } else {
            const auto before = Stored([&](TUserStore& store) { return store.FindByID(change.ID); });
            if (!before) {
                throw Exception(SUserNotFound());
            }
            m_report.TargetName = before->Name;
            m_report.NewName = change.Name;
            m_report.Admin = change.Admin;
            m_report.NameChanged = before->Name != change.Name;
            m_report.RightsChanged = before->Admin != change.Admin;
            m_report.PasswordChanged = !change.Password.empty();
            const std::string hash = change.Password.empty() ? std::string() : m_services.Hasher.Hash(change.Password);
            if (Stored([&](TUserStore& store) {
                    return store.Change(actor, change.ID, change.Name, hash, change.Admin);
                })) {
                m_services.Sessions.EndUser(change.ID);
            }
        }
    }

    packet.Users.ClearAll();
    if (m_deferLists) {
        m_usersListWanted = true;
        return;
    }
    const auto users = Stored([](TUserStore& store) { return store.ListUsers(); });
    packet.Users.Reserve(users.size());
    for (const TListedUser& user : users) {
        auto record = std::make_unique<TRegUser>();
        record->ID = user.ID;
        record->Name = user.Name;
        record->Admin = user.Admin;
        packet.Users.Add(std::move(record));
    }
}
