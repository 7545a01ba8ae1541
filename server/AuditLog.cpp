/*
 * Builds each audit event as one line of JSON and appends it to a file or to standard error. Begin
 * leaves the object open, the event's method appends its own fields, and Write adds the server
 * object, the closing brace and the newline. The mutex guards the descriptor, the server text and
 * the failure flag, so a reopen or new listen addresses take effect between two lines.
 */
#include "server/AuditLog.h"

#include "platform/SysUtils.h"
#include "server/JsonText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t AuditFileMode = 0640;

// The size test puts a comma before each address but the first: the text is longer than 1 once
// something follows the bracket.
std::string ServerObject(const TServerIdentity& identity)
{
    std::string listen = "[";
    for (const std::string& address : identity.Listen) {
        if (listen.size() > 1) {
            listen.push_back(',');
        }
        AppendJsonString(listen, address);
    }
    listen.push_back(']');
    return TJsonObject().Text("host", identity.Host).Raw("listen", listen).Finish();
}

std::string UserObject(std::int32_t id, std::string_view name)
{
    TJsonObject user;
    // A negative ID stands for a user that was not found; the object then has the name alone.
    if (id >= 0) {
        user.Number("id", id);
    }
    return user.Cp1251("name", name).Finish();
}

std::string TextArray(const std::vector<std::string>& items)
{
    std::string array = "[";
    for (const std::string& item : items) {
        if (array.size() > 1) {
            array.push_back(',');
        }
        AppendJsonString(array, item);
    }
    array.push_back(']');
    return array;
}

} // namespace

TAuditLog::TAuditLog(std::string path, TServerIdentity identity, std::function<void(const std::string&)> warn)
    : m_path(std::move(path)), m_identity(std::move(identity)), m_warn(std::move(warn)),
      m_server(ServerObject(m_identity))
{
    // For "-" m_file stays invalid, which Write takes as the sign to use standard error.
    if (m_path != "-") {
        m_file.Reset(OpenFile());
        if (!m_file.Valid()) {
            throw Exception("cannot open the audit log " + m_path + ": " + std::strerror(errno));
        }
    }
}

int TAuditLog::OpenFile() const
{
    return ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, AuditFileMode);
}

void TAuditLog::SetListen(std::vector<std::string> listen)
{
    std::lock_guard lock(m_mutex);
    m_identity.Listen = std::move(listen);
    // The text is kept ready for Write, so it has to be rebuilt whenever the identity changes,
    // under the lock Write reads it with.
    m_server = ServerObject(m_identity);
}

void TAuditLog::Reopen()
{
    if (m_path == "-") {
        return;
    }
    // The new file is opened before the lock is taken, so writers do not wait for it and a failure
    // leaves m_file untouched.
    TDescriptor file(OpenFile());
    if (!file.Valid()) {
        const std::string reason = std::strerror(errno);
        if (m_warn) {
            m_warn("audit log " + m_path + " not reopened: " + reason + " (writing on to the old file)");
        }
        return;
    }
    std::lock_guard lock(m_mutex);
    m_file = std::move(file);
}

std::string TAuditLog::Begin(std::string_view event, std::string_view outcome) const
{
    std::string text = "{\"time\":";
    AppendJsonString(text, Rfc3339Now());
    text += ",\"event\":";
    AppendJsonString(text, event);
    text += ",\"outcome\":";
    AppendJsonString(text, outcome);
    return text;
}

void TAuditLog::Request(const TRequestReport& report, std::string_view peer, bool delivered)
{
    TJsonObject fields;
    if (!peer.empty()) {
        fields.Text("peer", peer);
    }
    if (report.ActorID >= 0 || !report.ActorName.empty()) {
        fields.Raw("actor", UserObject(report.ActorID, report.ActorName));
    }
    if (report.TargetID >= 0 || !report.TargetName.empty()) {
        fields.Raw("target", UserObject(report.TargetID, report.TargetName));
    }
    if (!report.Session.empty()) {
        fields.Text("session", report.Session);
    }
    switch (report.Kind) {
    case TRequestKind::StopSessions:
        fields.Raw("sessions", TextArray(report.StoppedSessions));
        if (!report.NotLiveSessions.empty()) {
            fields.Raw("not_live", TextArray(report.NotLiveSessions));
        }
        break;
    case TRequestKind::AddUser:
        fields.Boolean("admin", report.Admin);
        break;
    case TRequestKind::ChangeUser:
        // A change that failed before a new name was known leaves these fields out.
        if (report.Outcome == TRequestOutcome::Ok || !report.NewName.empty()) {
            fields.Raw("changed", TJsonObject()
                                      .Boolean("name", report.NameChanged)
                                      .Boolean("rights", report.RightsChanged)
                                      .Boolean("password", report.PasswordChanged)
                                      .Finish());
            fields.Cp1251("new_name", report.NewName);
            fields.Boolean("admin", report.Admin);
        }
        break;
    default:
        break;
    }
    if (!delivered) {
        fields.Boolean("reply_delivered", false);
    }
    std::string line = Begin(RequestKindName(report.Kind), RequestOutcomeName(report.Outcome));
    std::string rest = fields.Finish();
    // The fields are a complete object, so its braces are cut off to join them to the open line:
    // {"peer":"x"} has 12 characters, and the 10 from index 1 are taken. A size of 2 is an object
    // without fields, which must not add a comma.
    if (rest.size() > 2) {
        line.push_back(',');
        line.append(rest, 1, rest.size() - 2);
    }
    Write(std::move(line));
}

void TAuditLog::ServerStarted()
{
    Write(Begin("server_start", "ok"));
}

void TAuditLog::ServerStopped(std::string_view reason)
{
    std::string line = Begin("server_stop", "ok");
    line += ",\"reason\":";
    AppendJsonString(line, reason);
    Write(std::move(line));
}

void TAuditLog::PasswordReset(std::int32_t id, std::string_view name, bool ok, std::string_view failure)
{
    std::string line = Begin("password_reset", ok ? "ok" : "failed");
    line += ",\"target\":" + UserObject(id, name);
    if (!failure.empty()) {
        line += ",\"reason\":";
        AppendJsonString(line, failure);
    }
    Write(std::move(line));
}

void TAuditLog::Write(std::string line)
{
    std::lock_guard lock(m_mutex);
    // Completes the object Begin opened, so callers must pass the line without a closing brace.
    line.insert(line.size(), ",\"server\":" + m_server + "}\n");
    const int fd = m_file.Valid() ? m_file.Get() : STDERR_FILENO;
    ssize_t written = 0;
    // Only a call interrupted before it wrote anything is repeated; a short write is handled as a
    // failure below.
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size())) {
        // Here and below m_warn runs with m_mutex held, so the callback must not log an audit
        // event itself: it would wait for this same lock.
        if (m_failing && m_warn) {
            m_warn("audit log " + m_path + " written again");
        }
        m_failing = false;
        return;
    }
    // The reason is taken first, as lseek and ftruncate may change errno.
    const std::string reason = written < 0 ? std::strerror(errno) : "the disk took only part of a line";
    if (written > 0 && m_file.Valid()) {
        // A line cut short is taken back, so every line in the file is whole.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        // With the end at 1000 after 40 bytes went out, the file is cut back to 960. A failed
        // lseek gives -1 and skips the cut.
        if (end >= written) {
            [[maybe_unused]] const int rc = ::ftruncate(fd, end - written);
        }
    }
    if (!m_failing && m_warn) {
        m_warn("audit log " + m_path + ": write failed: " + reason +
               " (events are lost until a write succeeds; serving goes on)");
    }
    m_failing = true;
}
