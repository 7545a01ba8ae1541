/*
 * Formats the current time and builds JSON objects by appending to one string. Each field method
 * writes the comma, name and colon through a shared helper, then its value, and returns the object
 * for chaining. The closing brace is added only to the finished copy, so the stored text stays
 * open for more fields.
 */
#include "server/JsonText.h"

#include "platform/Cp1251.h"
#include "platform/Utf8Text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// The time now with milliseconds, as `format` lays out year, month, day, hour, minute, second and milliseconds.
std::string TimeNow(bool utc, const char* format)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm fields{};
    if (utc) {
        gmtime_r(&seconds, &fields);
    } else {
        localtime_r(&seconds, &fields);
    }
    char text[96];
    // Taken from the same clock reading as the seconds, so the two parts belong to one moment.
    const auto millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::snprintf(text, sizeof text, format, fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                  fields.tm_min, fields.tm_sec, millis);
    return text;
}

} // namespace

std::string Rfc3339Now()
{
    return TimeNow(true, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ");
}

std::string LocalTimeNow()
{
    return TimeNow(false, "%04d-%02d-%02d %02d:%02d:%02d.%03d");
}

void TJsonObject::Name(std::string_view name)
{
    // The text starts as "{", so a size of 1 means no field yet and no comma.
    if (m_text.size() > 1) {
        m_text.push_back(',');
    }
    AppendJsonString(m_text, name);
    m_text.push_back(':');
}

TJsonObject& TJsonObject::Text(std::string_view name, std::string_view utf8)
{
    Name(name);
    AppendJsonString(m_text, utf8);
    return *this;
}

TJsonObject& TJsonObject::Cp1251(std::string_view name, std::string_view cp1251)
{
    return Text(name, Cp1251ToUtf8(cp1251));
}

TJsonObject& TJsonObject::Number(std::string_view name, std::int64_t value)
{
    Name(name);
    m_text += std::to_string(value);
    return *this;
}

TJsonObject& TJsonObject::Boolean(std::string_view name, bool value)
{
    Name(name);
    m_text += value ? "true" : "false";
    return *this;
}

TJsonObject& TJsonObject::Raw(std::string_view name, std::string_view json)
{
    Name(name);
    // Inserted without escaping or checking; malformed input would break the whole object.
    m_text += json;
    return *this;
}
