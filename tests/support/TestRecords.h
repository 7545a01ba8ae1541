// User and session records for tests, each with the fields a test names and every other field at its default:
//
//   users.Users.Add(UserRecord({.ID = 7, .Name = "Иванов", .Admin = true}));
//   AddSessions(reply.Users, {{.Name = "Admin", .Session = "A1B2"}, {.Name = "ivanov", .Session = "C3D4"}});
//
// Names, passwords and computer names are written as UTF-8, as in the test's source, and stored as the
// protocol's Windows-1251; a session's sign is stored byte for byte.
#pragma once

#include "protocol/UsersUnit.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

struct TUserFields
{
    std::int32_t ID = 0;
    std::string_view Name = {};
    bool Admin = false;
    std::string_view Password = {};
};

struct TSessionFields
{
    std::int32_t ID = 0;
    std::string_view Name = {};
    bool Admin = false;
    std::string_view Session = {};
    std::int32_t Time = 0;
    bool Web = false;
    std::string_view Computer = {};
    std::string_view Password = {};
};

std::unique_ptr<TRegUser> UserRecord(const TUserFields& fields);
std::unique_ptr<TActiveUser> SessionRecord(const TSessionFields& fields);

// Appends one record per entry, in order.
void AddUsers(TRegUserList& list, std::initializer_list<TUserFields> users);
void AddSessions(TActiveUserList& list, std::initializer_list<TSessionFields> sessions);
