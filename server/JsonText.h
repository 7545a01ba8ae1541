// JSON text for the server's audit trail and logs: one object per line, built field by field.
#pragma once

#include "platform/Utf8Text.h"

#include <cstdint>
#include <string>
#include <string_view>

// "2027-01-03T11:59:00.123Z": the time now in UTC, RFC 3339 with milliseconds.
std::string Rfc3339Now();

// "2027-01-03 14:59:00.123": the local time now with milliseconds, for text log lines.
std::string LocalTimeNow();

// One JSON object, fields in the order added.
class TJsonObject
{
public:
    // A UTF-8 text.
    TJsonObject& Text(std::string_view name, std::string_view utf8);
    // Windows-1251 bytes (a user's name, as the protocol carries it), converted.
    TJsonObject& Cp1251(std::string_view name, std::string_view cp1251);
    TJsonObject& Number(std::string_view name, std::int64_t value);
    TJsonObject& Boolean(std::string_view name, bool value);
    // A value already in JSON (a nested object or an array).
    TJsonObject& Raw(std::string_view name, std::string_view json);

    // The object's text, without a line end.
    std::string Finish() const { return m_text + '}'; }

private:
    void Name(std::string_view name);

    std::string m_text = "{";
};
