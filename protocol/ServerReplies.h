// What the reference server answers and accepts that its clients rely on: the refusals kolvane-admin acts on (UTF-8;
// they travel as Windows-1251 in a reply's ErrorText) and the longest texts a request may bring, in bytes as they
// travel (Windows-1251).
#pragma once

#include <cstddef>

// A user who is no administrator asked for an administrator's change.
inline constexpr const char* TextAccessDenied = "Недостаточно прав.";
// No user has the ID (or name) a change names.
inline constexpr const char* TextUserNotFound = "Пользователь не найден.";

// A computer name as the client takes it from the system, a user name and a password.
inline constexpr std::size_t MaxComputerNameBytes = 63;
inline constexpr std::size_t MaxUserNameBytes = 255;
inline constexpr std::size_t MaxPasswordBytes = 255;
