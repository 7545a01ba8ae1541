// The GUI edge of the 8-bit texts: Windows-1251 bytes to QString and back, through the one conversion helper.
#pragma once

#include <string>
#include <string_view>

#include <QString>

// A protocol text (Windows-1251 bytes) as shown on screen.
QString FromCp1251(std::string_view text);
// What the user typed, as Windows-1251 bytes for the protocol.
std::string ToCp1251(const QString& text);
// One of our own literals (UTF-8 in the source) as shown on screen.
inline QString FromUtf8(const char* utf8)
{
    return QString::fromUtf8(utf8);
}
// The first character of `text` that Windows-1251 has no byte for (as a string: a character outside the Basic
// Multilingual Plane takes two QChars), or an empty string when every character converts.
QString FirstCharOutsideCp1251(const QString& text);

class QDateTime;

// A date and time as the user's locale writes it: the short date, a blank and the long time (without a time-zone
// name); the time is left out when it is exactly midnight.
QString DateTimeToStr(const QDateTime& value);
