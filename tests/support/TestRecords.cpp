#include "tests/support/TestRecords.h"

#include "platform/Cp1251.h"

namespace {

void FillUser(TRegUser& user, std::int32_t id, std::string_view name, bool admin, std::string_view password)
{
    user.ID = id;
    user.Name = Utf8ToCp1251(name);
    user.Password = Utf8ToCp1251(password);
    user.Admin = admin;
}

} // namespace

std::unique_ptr<TRegUser> UserRecord(const TUserFields& fields)
{
    auto user = std::make_unique<TRegUser>();
    FillUser(*user, fields.ID, fields.Name, fields.Admin, fields.Password);
    return user;
}

std::unique_ptr<TActiveUser> SessionRecord(const TSessionFields& fields)
{
    auto user = std::make_unique<TActiveUser>();
    FillUser(*user, fields.ID, fields.Name, fields.Admin, fields.Password);
    user->Session = std::string(fields.Session);
    user->Time = fields.Time;
    user->Web = fields.Web;
    user->Computer = Utf8ToCp1251(fields.Computer);
    return user;
}

void AddUsers(TRegUserList& list, std::initializer_list<TUserFields> users)
{
    for (const TUserFields& user : users) {
        list.Add(UserRecord(user));
    }
}

void AddSessions(TActiveUserList& list, std::initializer_list<TSessionFields> sessions)
{
    for (const TSessionFields& session : sessions) {
        list.Add(SessionRecord(session));
    }
}
