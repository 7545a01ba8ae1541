/*
 * Formats a time of day by two routes, through Format into a QString and by hand into the caller's
 * buffer, and keeps caption bytes ready for matching. The two time routes must give the same
 * characters.
 */
#include "client/RowTexts.h"

#include "platform/Cp1251.h"
#include "platform/SysUtils.h"

#include <charconv>

const char* const RightsNames[2] = {"User", "Admin"};
const char* const YesNoNames[2] = {"Нет", "Да"};

QString TimeText(std::int32_t time)
{
    const std::int32_t hours = (time % 86400000) / 3600000;
    const std::int32_t minutes = (time % 3600000) / 60000;
    const std::int32_t seconds = (time % 60000) / 1000;
    return QString::fromLatin1(
        Format("%.2d:%.2d:%.2d", static_cast<int>(hours), static_cast<int>(minutes), static_cast<int>(seconds)));
}

std::string_view TimeBytes(std::int32_t time, char (&buffer)[40])
{
    // 90000000 ms is 25 hours: the remainder 3600000 gives 1, 0, 0, hence "01:00:00".
    const std::int32_t parts[3] = {(time % 86400000) / 3600000, (time % 3600000) / 60000, (time % 60000) / 1000};
    char* out = buffer;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            *out++ = ':';
        }
        std::int32_t part = parts[i];
        if (part < 0) {
            *out++ = '-';
            // Parts stay between -59 and 59, so negating cannot overflow and the text needs at
            // most 11 characters.
            part = -part;
        }
        if (part < 10) {
            *out++ = '0';
        }
        out = std::to_chars(out, buffer + sizeof buffer, part).ptr;
    }
    return {buffer, static_cast<std::size_t>(out - buffer)};
}

const std::string& RightsBytes(bool admin)
{
    static const std::string names[2] = {RightsNames[0], RightsNames[1]};
    return names[admin ? 1 : 0];
}

const std::string& YesNoBytes(bool yes)
{
    // Converted on the first call and kept, so the returned references stay valid; the rights
    // names are ASCII and need no conversion.
    static const std::string names[2] = {Utf8ToCp1251(YesNoNames[0]), Utf8ToCp1251(YesNoNames[1])};
    return names[yes ? 1 : 0];
}
