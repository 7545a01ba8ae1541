// The server's own refusals (Windows-1251), sent back in a reply's ErrorText.
#pragma once

#include "protocol/ServerReplies.h" // the longest texts a request may bring

#include <string>

const std::string& SAccessDenied(); // "Недостаточно прав."
const std::string& SUserExists(); // "Пользователь с таким именем уже существует."
const std::string& SUserNameMissing(); // "Не задано имя пользователя."
const std::string& SPasswordMissing(); // "Не задан пароль пользователя."
const std::string& SUserNotFound();    // "Пользователь не найден."
const std::string& SLastAdminDelete(); // "Нельзя удалить последнего администратора."
const std::string& SLastAdminRights(); // "Нельзя лишить прав последнего администратора."
const std::string& SOneUserPerRequest(); // "Запрос может изменить только одного пользователя."
const std::string& SServerError(); // "Внутренняя ошибка сервера."
const std::string& STooManySessions(); // "Слишком много открытых сеансов этого пользователя."
const std::string& SComputerNameTooLong(); // "Слишком длинное имя компьютера."
const std::string& SUserNameTooLong();     // "Слишком длинное имя пользователя."
const std::string& SPasswordTooLong();     // "Слишком длинный пароль."
