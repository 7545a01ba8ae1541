// The window's broker: asks for the login credentials and turns the replies of the exchanges into window updates.
#pragma once

#include "protocol/ConnectionUnit.h"

// It holds no link to the window and reaches it through ClientMainForm, which must be set while an exchange runs.
class TClientBroker : public TAbstractClientBroker
{
public:
    // Login prompt pre-filled with "Admin". OK fills UserName, Password, Computer (the host name, Windows-1251, at
    // most 63 bytes) and Web (false). Cancel empties UserName and Password and raises Exception("").
    void DoAuthorize(TUserSignPacket& packet) override;
    // Caption "Клиент-[Host:UserName]"; logged-in control states; both lists emptied.
    void DoLogin(TLoginPacket& packet) override;
    // Caption "Клиент"; logged-out control states; both lists emptied. RegUsers keeps the last users reply.
    void DoLogout(TLogoutPacket& packet) override;
    // Refills ListView1 in one bulk update: row number, then Session, Name, rights, time of day, web, Computer.
    // The list takes the reply's records over (the reply is left with the list's previous ones).
    void DoActiveUsers(TActiveUserPacket& packet) override;
    // Refills RegUsers with the reply's records (taken over, or copied when the reply has empty entries) and
    // ListView2 in one bulk update over them: ID, Name, rights.
    void DoRegUsers(TRegUserPacket& packet) override;
};
