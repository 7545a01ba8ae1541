// The server's log lines, on standard error unless a sink is given.
//
// Text: "2026-12-22 05:28:20.516 MESSAGE" (local time with milliseconds). Under systemd, when standard error is
// the journal's stream (JOURNAL_STREAM names its device and inode), the time stamp gives way to the "<N>" level
// prefix journald reads (it stamps the time itself). JSON: one object per line, {"time" (UTC, RFC 3339 with
// milliseconds), "level", "message", and the line's fields}.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

enum class TLogFormat
{
    Text,
    Json,
};

// Syslog's numbers, as the "<N>" prefix carries them.
enum class TLogLevel
{
    Error = 3,
    Warning = 4,
    Notice = 5,
    Info = 6,
};

const char* LogLevelName(TLogLevel level);

// A field of a JSON line: a text (UTF-8) or a number.
struct TLogField
{
    TLogField(std::string_view name, std::string_view text) : Name(name), Text(text) {}
    TLogField(std::string_view name, std::int64_t number) : Name(name), Number(number), IsNumber(true) {}

    std::string_view Name;
    std::string_view Text;
    std::int64_t Number = 0;
    bool IsNumber = false;
};

class TServerLog
{
public:
    // `sink` takes each finished line without its line end; empty: standard error, one write per line.
    TServerLog(TLogFormat format, bool journal, std::function<void(const std::string&)> sink = {});

    // True when standard error is the stream that JOURNAL_STREAM ("DEVICE:INODE") names.
    static bool StandardErrorIsJournal();

    // The line as it is written, without its line end.
    std::string Format(TLogLevel level, std::string_view message, std::initializer_list<TLogField> fields = {}) const;
    // Thread-safe.
    void Write(TLogLevel level, std::string_view message, std::initializer_list<TLogField> fields = {});

    TLogFormat Format() const { return m_format; }

private:
    TLogFormat m_format;
    bool m_journal;
    std::function<void(const std::string&)> m_sink;
    std::mutex m_mutex;
};

// Parses "text" or "json"; Exception otherwise.
TLogFormat ParseLogFormat(const std::string& text);
