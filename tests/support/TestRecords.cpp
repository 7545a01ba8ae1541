/*
 * Turns plain field structs into heap-allocated protocol records, which the Add helpers then hand
 * over to a list.
 */
#include "tests/support/TestRecords.h"

#include "platform/Cp1251.h"

std::unique_ptr<TRegUser> UserRecord(const TUserFields& fields)
{
    auto user = std::make_unique<TRegUser>();
    user->ID = fields.ID;
    user->Name = Utf8ToCp1251(fields.Name);
    user->Password = Utf8ToCp1251(fields.Password);
    user->Admin = fields.Admin;
    return user;
}

std::unique_ptr<TActiveUser> SessionRecord(const TSessionFields& fields)
{
    auto user = std::make_unique<TActiveUser>();
    user->ID = fields.ID;
    user->Name = Utf8ToCp1251(fields.Name);
    user->Password = Utf8ToCp1251(fields.Password);
    user->Admin = fields.Admin;
    // The sign skips the code page conversion, because it is an opaque token that must match byte
    // for byte. The explicit std::string is needed as a string_view does not convert implicitly.
    user->Session = std::string(fields.Session);
    user->Time = fields.Time;
    user->Web = fields.Web;
    user->Computer = Utf8ToCp1251(fields.Computer);
    return user;
}

void AddUsers(TRegUserList& list, std::initializer_list<TUserFields> users)
{
    for (const TUserFields& user : users) {
        // The temporary unique_ptr passes ownership of the record to the list.
        list.Add(UserRecord(user));
    }
}

void AddSessions(TActiveUserList& list, std::initializer_list<TSessionFields> sessions)
{
    for (const TSessionFields& session : sessions) {
        list.Add(SessionRecord(session));
    }
}
