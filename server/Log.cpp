/*
 * Formats log lines as text or JSON and sends them to a sink or standard error. Writing formats
 * the line first, without a lock, then either hands it to the sink or adds a line end and writes
 * it under the mutex. Structured fields appear only in JSON; text lines carry the message alone.
 */
#include "server/Log.h"

#include "platform/SysUtils.h"
#include "server/JsonText.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

const char* LogLevelName(TLogLevel level)
{
    switch (level) {
    case TLogLevel::Error:
        return "error";
    case TLogLevel::Warning:
        return "warning";
    case TLogLevel::Notice:
        return "notice";
    case TLogLevel::Info:
        return "info";
    }
    // Reached only by a number outside the enumeration.
    return "info";
}

TLogFormat ParseLogFormat(const std::string& text)
{
    if (text == "text") {
        return TLogFormat::Text;
    }
    if (text == "json") {
        return TLogFormat::Json;
    }
    throw Exception("--log-format: expected text or json, got '" + text + "'");
}

TServerLog::TServerLog(TLogFormat format, bool journal, std::function<void(const std::string&)> sink)
    : m_format(format), m_journal(journal), m_sink(std::move(sink))
{
}

bool TServerLog::StandardErrorIsJournal()
{
    // The variable is inherited even when standard error was redirected, so its presence alone
    // proves nothing; the device and inode must match the open stream.
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat error
    {
    };
    return ::fstat(STDERR_FILENO, &error) == 0 && error.st_dev == device && error.st_ino == inode;
}

std::string TServerLog::Format(TLogLevel level, std::string_view message, std::initializer_list<TLogField> fields) const
{
    if (m_format == TLogFormat::Text) {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "<" + std::string at -O3.
        std::string line;
        if (m_journal) {
            line += '<';
            line += std::to_string(static_cast<int>(level));
            line += '>';
        } else {
            line += LocalTimeNow();
            line += ' ';
        }
        line += message;
        return line;
    }
    TJsonObject object;
    object.Text("time", Rfc3339Now()).Text("level", LogLevelName(level)).Text("message", message);
    for (const TLogField& field : fields) {
        if (field.IsNumber) {
            object.Number(field.Name, field.Number);
        } else {
            object.Text(field.Name, field.Text);
        }
    }
    return object.Finish();
}

void TServerLog::Write(TLogLevel level, std::string_view message, std::initializer_list<TLogField> fields)
{
    std::string line = Format(level, message, fields);
    if (m_sink) {
        // Called without the mutex held, so a sink used from several threads must do its own
        // locking.
        m_sink(line);
        return;
    }
    line.push_back('\n');
    std::lock_guard lock(m_mutex);
    std::size_t done = 0;
    while (done < line.size()) {
        // One call may take only part of the line: after 40 of 100 bytes, the next round sends the
        // other 60. The lock spans all rounds so that lines do not mix.
        const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written <= 0) {
            break;
        }
        done += static_cast<std::size_t>(written);
    }
}
