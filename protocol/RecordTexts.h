// How a record's rights, a session's web flag and a session's time are shown, in the window's lists and by
// kolvane-admin alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Captions of the rights and web columns, in UTF-8, indexed by the flag (false first).
inline constexpr const char* RightsNames[2] = {"User", "Admin"};
inline constexpr const char* YesNoNames[2] = {"Нет", "Да"};

// The same captions in Windows-1251, as the records' texts are.
const std::string& RightsBytes(bool admin);
const std::string& YesNoBytes(bool yes);

// Room for the longest time text.
inline constexpr std::size_t TimeTextSize = 40;

// A session's Time (milliseconds) as the time of day it falls on, "%.2d:%.2d:%.2d" of the hours, minutes and
// seconds of Time modulo one day. Signed, truncating arithmetic: a negative Time gives negative parts
// ("00:00:-01"). The text is ASCII; the view points into `buffer`.
std::string_view TimeOfDayText(std::int32_t time, char (&buffer)[TimeTextSize]);
std::string TimeOfDayText(std::int32_t time);
