/*
 * Plays the server from in-memory lists of users and sessions. A login opens a session under a new
 * sign, authorization looks that sign up, and logout or an active-users request ends sessions. The
 * two list operations first apply what the packet asks for and then refill it with the current
 * state. One mutex guards the lists, the counters and the call log, because tests may look at them
 * while a server thread runs the operations.
 */
#include "tests/support/TestServerBroker.h"

#include <algorithm>

TTestServerBroker::TTestServerBroker()
{
    // No lock is needed, as no other thread can know the object during construction.
    m_users.push_back({1, "Admin", "secret", true});
    m_users.push_back({2, "User", "pass", false});
}

void TTestServerBroker::AddUser(std::int32_t id, const std::string& name, const std::string& password, bool admin)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users.push_back({id, name, password, admin});
    // Keeps generated IDs above those given by hand: after ID 7 the next is at least 8, and a
    // lower ID never moves the counter back.
    m_nextID = std::max(m_nextID, id + 1);
}

// Opens a session without a password check for the first user of that name; an unknown name gives
// an empty sign.
std::string TTestServerBroker::OpenSession(const std::string& userName, const std::string& computer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const TUser& user : m_users) {
        if (user.Name == userName) {
            return OpenSessionLocked(user, computer, false);
        }
    }
    return {};
}

// The caller must hold m_mutex, which is not recursive and so cannot be locked again here. A
// counter at 5 gives "SIGN-5" and moves to 6. The session keeps its own copy of the user, so later
// edits to m_users do not reach it.
std::string TTestServerBroker::OpenSessionLocked(const TUser& user, const std::string& computer, bool web)
{
    std::string sign = "SIGN-" + std::to_string(m_nextSign++);
    m_sessions.push_back({sign, user, computer, web});
    return sign;
}

bool TTestServerBroker::IsLive(const std::string& sign) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_sessions.begin(), m_sessions.end(), [&](const TSession& s) { return s.Sign == sign; });
}

std::vector<std::string> TTestServerBroker::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void TTestServerBroker::DoAuthorize(TUserSignPacket& packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("DoAuthorize");
    auto* authorized = dynamic_cast<TAuthorizedPacket*>(&packet);
    // Packets that carry no authorization result are only logged.
    if (authorized == nullptr) {
        return;
    }
    const bool live = std::any_of(m_sessions.begin(), m_sessions.end(),
                                  [&](const TSession& s) { return !packet.Sign.empty() && s.Sign == packet.Sign; });
    authorized->Authorized = live ? 1 : 0;
}

void TTestServerBroker::DoLogin(TLoginPacket& packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("DoLogin");
    for (const TUser& user : m_users) {
        // The comparison is exact and case-sensitive. Without a match the packet's Sign stays as
        // it came and nothing is raised.
        if (user.Name == packet.UserName && user.Password == packet.Password) {
            packet.Sign = OpenSessionLocked(user, packet.Computer, packet.Web);
            return;
        }
    }
}

void TTestServerBroker::DoLogout(TLogoutPacket& packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("DoLogout");
    // An unknown sign removes nothing.
    std::erase_if(m_sessions, [&](const TSession& s) { return s.Sign == packet.Sign; });
}

void TTestServerBroker::DoActiveUsers(TActiveUserPacket& packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("DoActiveUsers");
    // Incoming records name the sessions to end. With SIGN-1 and SIGN-2 open and SIGN-1 listed,
    // the reply holds only SIGN-2.
    for (int i = 0; i < packet.Users.Count(); ++i) {
        if (const TActiveUser* stop = packet.Users.Items(i)) {
            std::erase_if(m_sessions, [&](const TSession& s) { return s.Sign == stop->Session; });
        }
    }
    packet.Users.ClearAll();
    for (const TSession& session : m_sessions) {
        auto record = std::make_unique<TActiveUser>();
        record->ID = session.User.ID;
        record->Name = session.User.Name;
        record->Admin = session.User.Admin;
        record->Session = session.Sign;
        record->Time = SessionTime;
        record->Web = session.Web;
        record->Computer = session.Computer;
        packet.Users.Add(std::move(record));
    }
}

void TTestServerBroker::DoRegUsers(TRegUserPacket& packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back("DoRegUsers");
    // Exactly one record is a change; an empty list or a longer one only asks for the users.
    if (packet.Users.Count() == 1 && packet.Users.Items(0) != nullptr) {
        const TRegUser& change = *packet.Users.Items(0);
        // ID -1 asks for a new user, who gets the next free ID. This is tested before the empty
        // name, so a new user without a name is added, not taken for a deletion.
        if (change.ID == -1) {
            m_users.push_back({m_nextID++, change.Name, change.Password, change.Admin});
        } else if (change.Name.empty()) {
            // An existing ID with an empty name deletes that user.
            std::erase_if(m_users, [&](const TUser& u) { return u.ID == change.ID; });
        } else {
            for (TUser& user : m_users) {
                if (user.ID == change.ID) {
                    // Replaces the whole record, password included; an ID that matches nobody
                    // changes nothing.
                    user = {change.ID, change.Name, change.Password, change.Admin};
                }
            }
        }
    }
    // `change` refers to a record inside this list, so clearing has to wait until the change is
    // applied.
    packet.Users.ClearAll();
    for (const TUser& user : m_users) {
        auto record = std::make_unique<TRegUser>();
        record->ID = user.ID;
        record->Name = user.Name;
        record->Password = user.Password;
        record->Admin = user.Admin;
        packet.Users.Add(std::move(record));
    }
}
