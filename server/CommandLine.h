// The server's command line:
//   kolvane-server [--listen HOST:PORT] [--db FILE] [--max-connections N] [--max-connections-per-address N]
//                  [--reply-memory MIB] [--threads N] [--help] [--version]
//                  [--admin-password-file FILE] [--max-sessions-per-user N] [--tls-listen HOST:PORT]
//                  [--tls-cert FILE --tls-key FILE | --tls-self-signed]
//                  [--audit-log FILE] [--metrics-listen HOST:PORT] [--log-format text|json]
//                  [--store URL] [--store-timeout MS]
//   kolvane-server (--db FILE | --store URL) --reset-password NAME [--admin-password-file FILE]
//   kolvane-server --db FILE --copy-to URL
//   kolvane-server --print-fingerprint [--db FILE] (--tls-cert FILE --tls-key FILE | --tls-self-signed)
// --listen takes "off" (then --tls-listen is needed).
// HOST:PORT takes "[v6-address]:PORT" for IPv6 literals; PORT 0 asks for a free port.
//
// Every option is one row of ServerOptions(): its name, its argument, its default and its help. The parser, the
// --help text and the defaults come from that table; the man page (docs/kolvane-server.1) lists the same options.
#pragma once

#include "server/ServerConfig.h"

#include <cstdint>
#include <string>
#include <vector>

// What the command line asks for. The options of the serving itself go straight into Server; the rest say what to
// do instead of serving, or where main finds what it puts into Server itself.
struct TCommandLine
{
    // Server.DbPath empty: DefaultDbPath(), unless Server.Store names the store. Server.Tls.SelfSignedFolder is
    // left to main (the data folder). Server.Store comes from --store, else KOLVANE_STORE when --db is not given.
    TServerConfig Server;
    bool TlsSelfSigned = false;
    std::string CopyTo;            // empty: serve; else copy the --db file's users there and exit
    std::string AdminPasswordFile; // empty: none; "-": standard input
    std::string ResetPasswordUser; // empty: serve; else give this user a new password and exit
    bool PrintFingerprint = false; // print the TLS certificate's SHA-256 fingerprint and exit
    bool Help = false;
    bool Version = false;
};

// One option of the command line.
struct TServerOption
{
    const char* Name;     // "--listen"
    const char* Argument; // what follows it, as --help shows it ("HOST:PORT"); nullptr: a switch
    std::string Default;  // what stands when the option is not given, in the argument's form; empty: nothing
    // The --help text: "{default}" stands for Default, '\n' starts a new line.
    const char* Help;
    // Stores `value` (empty for a switch) in `line`; raises Exception with a one-line message that begins with
    // `option` (Name).
    void (*Apply)(TCommandLine& line, const std::string& option, const std::string& value);
    const char* Alias = nullptr; // another name it is known by, not shown
};

// Every option, in the order --help shows them.
const std::vector<TServerOption>& ServerOptions();

inline constexpr const char* StoreVariable = "KOLVANE_STORE";

// Raises Exception with a one-line English message for an unknown option, a missing or malformed value.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// Splits "HOST:PORT" or "[HOST]:PORT"; Exception when malformed or the port is outside 0..65535.
void ParseListen(const std::string& text, std::string& host, std::uint16_t& port);

// $XDG_DATA_HOME/kolvane/users.db when XDG_DATA_HOME is an absolute path, else ~/.local/share/kolvane/users.db.
// Exception when neither XDG_DATA_HOME nor HOME is usable.
std::string DefaultDbPath();

// Creates `folder` and its missing parents (new ones with mode 0700); Exception on failure.
void CreateFolders(const std::string& folder);

// What --help prints.
std::string UsageText();
