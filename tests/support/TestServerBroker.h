// A broker with the server's meanings of the five operations, for tests that run Execute or a serving loop.
//
// TTestServerBroker is what a serving loop binds to rebuilt requests before Execute (see TestServer.h):
//   DoLogin       issues a fresh sign "SIGN-<n>" for a known name and password, else leaves Sign empty
//   DoAuthorize   sets Authorized to 1 when the packet is an authorized request whose Sign is a live session
//   DoLogout      ends the session of the packet's Sign
//   DoActiveUsers stops the sessions named by the request's records (Session), then fills Users with the live ones
//   DoRegUsers    applies the request's one record (ID -1 adds, an empty Name deletes, anything else changes the
//                 user of that ID), then fills Users with the registered users
// It is safe to use from a serving thread and the test thread at once.
#pragma once

#include "protocol/ConnectionUnit.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TTestServerBroker : public TAbstractClientBroker
{
public:
    // Knows two users: ID 1 "Admin" / "secret" (administrator) and ID 2 "User" / "pass".
    TTestServerBroker();

    void AddUser(std::int32_t id, const std::string& name, const std::string& password, bool admin);
    // Opens a session as a login would and returns its sign.
    std::string OpenSession(const std::string& userName, const std::string& computer = "TESTPC");
    bool IsLive(const std::string& sign) const;
    // Names of the operations run so far ("DoLogin", ...), in order.
    std::vector<std::string> Calls() const;

    void DoAuthorize(TUserSignPacket& packet) override;
    void DoLogin(TLoginPacket& packet) override;
    void DoLogout(TLogoutPacket& packet) override;
    void DoActiveUsers(TActiveUserPacket& packet) override;
    void DoRegUsers(TRegUserPacket& packet) override;

    // The Time field every session reports: 01:02:03 of the day.
    static constexpr std::int32_t SessionTime = 3723000;

private:
    struct TUser
    {
        std::int32_t ID;
        std::string Name;
        std::string Password;
        bool Admin;
    };
    struct TSession
    {
        std::string Sign;
        TUser User;
        std::string Computer;
        bool Web;
    };

    // REQUIRES: m_mutex held.
    std::string OpenSessionLocked(const TUser& user, const std::string& computer, bool web);

    mutable std::mutex m_mutex;
    std::vector<TUser> m_users;
    std::vector<TSession> m_sessions;
    std::vector<std::string> m_calls;
    int m_nextSign = 1;
    std::int32_t m_nextID = 3;
};
