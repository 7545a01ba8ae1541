// The audit trail: one JSON object per line for every login (with the reason of a failure), logout, stop of
// sessions, user added, changed or deleted, password reset from the command line, and server start and stop.
//
// Every event carries "time" (UTC, RFC 3339 with milliseconds), "event", "outcome", "server" (host name and
// listen addresses), and where they apply "peer", "actor" and "target" ({"id", "name"}), "session" (the public
// identifier of the session a login opened or a logout ended) and what a change changed. Never a password, a
// hash or a sign. Names are converted from Windows-1251 and escaped, so every line is valid JSON.
//
// Each line goes to the file with one write on a descriptor opened for appending, so a crash leaves no torn line;
// a write the disk cut short is taken back. A failing write is reported once through `warn` (again only after a
// write has succeeded since) and never stops the caller. Reopen opens the file again by its name, as logrotate
// expects after it renamed the old one. Thread-safe.
#pragma once

#include "server/Descriptor.h"
#include "server/RequestReport.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct TServerIdentity
{
    std::string Host;                // the machine's host name
    std::vector<std::string> Listen; // "127.0.0.1:8890", "[::1]:8891"
};

class TAuditLog
{
public:
    // Opens `path` for appending (created with mode 0640); "-" writes to standard error. Raises Exception naming
    // the file and the reason when it cannot be opened.
    TAuditLog(std::string path, TServerIdentity identity, std::function<void(const std::string&)> warn);
    TAuditLog(const TAuditLog&) = delete;
    TAuditLog& operator=(const TAuditLog&) = delete;

    // The listen addresses, once they are bound.
    void SetListen(std::vector<std::string> listen);

    // A request that was served, from `peer` ("127.0.0.1:40000"); `delivered`: its reply reached the client.
    void Request(const TRequestReport& report, std::string_view peer, bool delivered = true);
    void ServerStarted();
    void ServerStopped(std::string_view reason);
    // A password given on the server's command line to the user `name` (Windows-1251), ID `id` (-1: not found).
    void PasswordReset(std::int32_t id, std::string_view name, bool ok, std::string_view failure = {});

    // Opens the file again by its name; on failure keeps the old descriptor and reports through `warn`.
    void Reopen();

private:
    // The start of an event object: time, event, outcome, server.
    std::string Begin(std::string_view event, std::string_view outcome) const;
    void Write(std::string line);
    int OpenFile() const;

    std::string m_path;
    TServerIdentity m_identity;
    std::function<void(const std::string&)> m_warn;
    std::mutex m_mutex;
    TDescriptor m_file; // invalid: standard error
    bool m_failing = false;
    std::string m_server; // the "server" object's text
};
