/*
 * Records each broker operation together with the Sign of that moment, and fills login packets
 * from preset fields as a user at a prompt would.
 */
#include "tests/support/TestClientBroker.h"

std::string TTestClientBroker::CallNames() const
{
    std::string names;
    for (const TCall& call : Calls) {
        if (!names.empty()) {
            names += ' ';
        }
        names += call.Operation;
    }
    return names;
}

void TTestClientBroker::DoAuthorize(TUserSignPacket& packet)
{
    // Logged before the cancel check, so a cancelled authorization still appears in Calls.
    Calls.push_back({"DoAuthorize", Sign});
    if (CancelLogin) {
        throw Exception("");
    }
    // Packets of other types are logged but left unchanged.
    if (auto* login = dynamic_cast<TLoginPacket*>(&packet)) {
        login->UserName = UserName;
        login->Password = Password;
        login->Computer = Computer;
        login->Web = false;
    }
}

void TTestClientBroker::DoLogin(TLoginPacket&)
{
    Calls.push_back({"DoLogin", Sign});
}

void TTestClientBroker::DoLogout(TLogoutPacket&)
{
    Calls.push_back({"DoLogout", Sign});
}

void TTestClientBroker::DoActiveUsers(TActiveUserPacket& packet)
{
    // The count is taken now; later changes to the list do not alter the log.
    Calls.push_back({"DoActiveUsers", Sign, packet.Users.Count()});
}

void TTestClientBroker::DoRegUsers(TRegUserPacket& packet)
{
    Calls.push_back({"DoRegUsers", Sign, packet.Users.Count()});
}
