// The tool's command line:
//   kolvane-admin [--host HOST] [--port PORT] [--tls] [--tls-fingerprint SHA256] [--user NAME]
//                 [--format table|csv|json] [--raw] [--max-reply-mib MIB] COMMAND ...
// Global options stand before the command; each command takes its own options after it, in any order with its
// arguments; "--" ends the options. "--opt VALUE" and "--opt=VALUE" are the same.
#pragma once

#include "admin/AdminOutput.h"
#include "platform/SysUtils.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A command line the tool cannot run; the message says why (UTF-8).
class EUsageError : public Exception
{
public:
    using Exception::Exception;
};

enum class TAdminCommand
{
    None,
    Sessions,
    Users,
    Stop,
    Add,
    Set,
    Delete,
    Import,
};

struct TAdminOptions
{
    bool Help = false;
    bool Version = false;

    std::optional<std::string> Host;
    std::optional<std::int32_t> Port;
    bool Tls = false;           // --tls; --tls-fingerprint implies it
    std::string TlsFingerprint; // normalized (platform/tls/Tls.h); empty: only what the CA store vouches for
    std::string User = "Admin";
    std::optional<TOutputFormat> Format;     // none: table on a terminal, csv elsewhere
    bool Raw = false;                        // --raw: csv cells exactly as they came, neither guarded nor escaped
    std::optional<std::int32_t> MaxReplyMiB; // none: the client's setting, else the default

    TAdminCommand Command = TAdminCommand::None;
    std::vector<std::string> Arguments; // the command's own arguments (UTF-8)

    std::optional<std::string> StopUser; // stop --user NAME
    std::optional<std::string> NewName;  // set --name NEW
    std::optional<bool> Admin;           // add --admin; set --admin / --no-admin
    bool NewPassword = false;            // set --password
    bool Yes = false;                    // delete --yes
};

// What --help prints.
std::string AdminUsageText();

// Parses the arguments after the program's name. Raises EUsageError for anything the tool cannot run.
TAdminOptions ParseAdminCommandLine(const std::vector<std::string>& arguments);

// A port number 1..65535 in decimal; nothing otherwise.
std::optional<std::int32_t> ParsePort(std::string_view text);
