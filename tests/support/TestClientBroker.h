// A broker that plays the client in tests: DoAuthorize fills a login request from its fields (or raises an empty
// message when CancelLogin is set, as a cancelled credential prompt does), and every operation is logged with the
// broker's Sign at that moment, so tests can see the order of phases and what the sign was when each ran.
#pragma once

#include "protocol/ConnectionUnit.h"

#include <string>
#include <vector>

class TTestClientBroker : public TAbstractClientBroker
{
public:
    struct TCall
    {
        std::string Operation; // "DoAuthorize", "DoLogin", ...
        std::string SignThen;  // the broker's Sign when the operation ran
        int UserCount = -1;    // Users.Count() of a list packet, -1 for the others
    };

    // What DoAuthorize puts into a login request.
    std::string UserName = "Admin";
    std::string Password = "secret";
    std::string Computer = "TESTPC";
    // DoAuthorize raises Exception("") instead, as a cancelled credential prompt does.
    bool CancelLogin = false;

    std::vector<TCall> Calls;
    // "DoAuthorize DoLogin ..." for quick comparisons.
    std::string CallNames() const;

    void DoAuthorize(TUserSignPacket& packet) override;
    void DoLogin(TLoginPacket& packet) override;
    void DoLogout(TLogoutPacket& packet) override;
    void DoActiveUsers(TActiveUserPacket& packet) override;
    void DoRegUsers(TRegUserPacket& packet) override;
};
