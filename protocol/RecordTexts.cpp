#include "protocol/RecordTexts.h"

#include "platform/Cp1251.h"

#include <charconv>

const std::string& RightsBytes(bool admin)
{
    static const std::string names[2] = {Utf8ToCp1251(RightsNames[0]), Utf8ToCp1251(RightsNames[1])};
    return names[admin ? 1 : 0];
}

const std::string& YesNoBytes(bool yes)
{
    static const std::string names[2] = {Utf8ToCp1251(YesNoNames[0]), Utf8ToCp1251(YesNoNames[1])};
    return names[yes ? 1 : 0];
}

// Each part as "%.2d" writes it: a sign, then at least two digits.
std::string_view TimeOfDayText(std::int32_t time, char (&buffer)[TimeTextSize])
{
    const std::int32_t parts[3] = {(time % 86400000) / 3600000, (time % 3600000) / 60000, (time % 60000) / 1000};
    char* out = buffer;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            *out++ = ':';
        }
        std::int32_t part = parts[i];
        if (part < 0) {
            *out++ = '-';
            part = -part;
        }
        if (part < 10) {
            *out++ = '0';
        }
        out = std::to_chars(out, buffer + TimeTextSize, part).ptr;
    }
    return {buffer, static_cast<std::size_t>(out - buffer)};
}

std::string TimeOfDayText(std::int32_t time)
{
    char buffer[TimeTextSize];
    return std::string(TimeOfDayText(time, buffer));
}
