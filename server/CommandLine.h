// The server's command line:
//   kolvane-server [--listen HOST:PORT] [--db FILE] [--max-connections N] [--max-connections-per-address N]
//                  [--reply-memory MIB] [--threads N] [--help] [--version]
//                  [--admin-password-file FILE] [--max-sessions-per-user N] [--tls-listen HOST:PORT]
//                  [--tls-cert FILE --tls-key FILE | --tls-self-signed]
//                  [--audit-log FILE] [--metrics-listen HOST:PORT] [--log-format text|json]
//                  [--store URL] [--store-timeout MS]
//   kolvane-server --db FILE --reset-password NAME [--admin-password-file FILE]
//   kolvane-server --db FILE --copy-to URL
//   kolvane-server --print-fingerprint [--db FILE] (--tls-cert FILE --tls-key FILE | --tls-self-signed)
// --listen takes "off" (then --tls-listen is needed).
// HOST:PORT takes "[v6-address]:PORT" for IPv6 literals; PORT 0 asks for a free port.
#pragma once

#include "server/ServerConfig.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TCommandLine
{
    std::string Host = "localhost";
    std::uint16_t Port = DefaultListenPort;
    bool PlainListen = true; // --listen off
    TTlsListen Tls;          // SelfSignedFolder empty: main puts in the data folder
    bool TlsSelfSigned = false;
    std::string DbPath; // empty: DefaultDbPath()
    std::string Store;  // a PostgreSQL connection string (--store, else KOLVANE_STORE); empty: the SQLite file
    std::string CopyTo; // empty: serve; else copy the --db file's users there and exit
    std::chrono::milliseconds StoreTimeout = DefaultStoreTimeout;
    int MaxConnections = DefaultMaxConnections;
    int MaxConnectionsPerAddress = DefaultMaxConnectionsPerAddress;
    std::size_t ReplyMemory = DefaultReplyMemory; // bytes; given in MiB
    int Threads = 0;                              // event loops; 0: one per two hardware threads
    bool Help = false;
    bool Version = false;
    std::string AdminPasswordFile; // empty: none; "-": standard input
    std::string ResetPasswordUser; // empty: serve; else give this user a new password and exit
    int MaxSessionsPerUser = TSessionLimits{}.MaxPerUser;
    bool PrintFingerprint = false; // print the TLS certificate's SHA-256 fingerprint and exit
    std::string AuditLog;          // empty: none; "-": standard error
    std::optional<TMetricsListen> MetricsListen;
    TLogFormat LogFormat = TLogFormat::Text;
};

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

extern const char* const UsageText;
