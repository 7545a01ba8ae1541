// How the lists show a session's time, a user's rights and the web flag, as QStrings and as Windows-1251 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <QString>

// Captions of the rights and web columns, indexed by the flag (false first).
extern const char* const RightsNames[2]; // "User", "Admin"
extern const char* const YesNoNames[2];  // "Нет", "Да"

// A session's Time (milliseconds) as the time of day it falls on, "%.2d:%.2d:%.2d". Signed, truncating
// arithmetic: a negative Time gives negative parts ("00:00:-01").
QString TimeText(std::int32_t time);
// TimeText's bytes without a QString: each part as "%.2d" writes it (a sign, then at least two digits).
std::string_view TimeBytes(std::int32_t time, char (&buffer)[40]);

// The Windows-1251 forms of the fixed column texts.
const std::string& RightsBytes(bool admin);
const std::string& YesNoBytes(bool yes);
