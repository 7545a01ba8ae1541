#include "server/ServerMessages.h"

#include "platform/Cp1251.h"

// The static is local, so the conversion runs at first use and not during start-up, where the
// order between files is not fixed. C++ makes concurrent first calls convert only once.
#define KOLVANE_SERVER_MESSAGE(Function, Text)                                                                         \
    const std::string& Function()                                                                                      \
    {                                                                                                                  \
        static const std::string message = Utf8ToCp1251(Text);                                                         \
        return message;                                                                                                \
    }

KOLVANE_SERVER_MESSAGE(SAccessDenied, TextAccessDenied)
KOLVANE_SERVER_MESSAGE(SUserExists, "Пользователь с таким именем уже существует.")
KOLVANE_SERVER_MESSAGE(SUserNameMissing, "Не задано имя пользователя.")
KOLVANE_SERVER_MESSAGE(SPasswordMissing, "Не задан пароль пользователя.")
KOLVANE_SERVER_MESSAGE(SUserNotFound, TextUserNotFound)
KOLVANE_SERVER_MESSAGE(SLastAdminDelete, "Нельзя удалить последнего администратора.")
KOLVANE_SERVER_MESSAGE(SLastAdminRights, "Нельзя лишить прав последнего администратора.")
KOLVANE_SERVER_MESSAGE(SOneUserPerRequest, "Запрос может изменить только одного пользователя.")
KOLVANE_SERVER_MESSAGE(SServerError, "Внутренняя ошибка сервера.")
KOLVANE_SERVER_MESSAGE(STooManySessions, "Слишком много открытых сеансов этого пользователя.")
KOLVANE_SERVER_MESSAGE(SComputerNameTooLong, "Слишком длинное имя компьютера.")
KOLVANE_SERVER_MESSAGE(SUserNameTooLong, "Слишком длинное имя пользователя.")
KOLVANE_SERVER_MESSAGE(SPasswordTooLong, "Слишком длинный пароль.")
