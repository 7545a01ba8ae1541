#include "server/JsonText.h"

#include "platform/Cp1251.h"
#include "platform/Utf8Text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

std::string Rfc3339Now()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    const auto millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

void TJsonObject::Name(std::string_view name)
{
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
    m_text += json;
    return *this;
}
