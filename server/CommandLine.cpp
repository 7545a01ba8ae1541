/*
 * Turns the server's arguments into a TCommandLine, and holds the helpers for the usage text, the
 * default database path and its folders. One table of options drives the defaults, the parsing and
 * the help, so a new option is a new row. ParseCommandLine applies the defaults, then the
 * arguments from left to right, and only then checks how the options fit together, because their
 * order on the command line must not matter. Bad input is raised as an Exception whose message is
 * meant for the user.
 */
#include "server/CommandLine.h"

#include "platform/SysUtils.h"
#include "protocol/Defaults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// The column where the help texts of --help start.
constexpr std::size_t HelpColumn = 25;
constexpr std::size_t MiB = 1024 * 1024;

// Accepts digits only: no sign, no spaces, not empty. The limit of 10 characters keeps the sum at
// 9999999999 or less, far from overflowing long long, so the range can be checked after the loop.
// On failure `value` is left as it was.
bool ParseNumber(const std::string& text, long long low, long long high, long long& value)
{
    if (text.empty() || text.size() > 10) {
        return false;
    }
    long long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    if (result < low || result > high) {
        return false;
    }
    value = result;
    return true;
}

// The value of a number option in low..high; `unit` names what it counts ("" for a plain count).
long long Number(const std::string& option, const std::string& text, long long low, long long high,
                 const std::string& unit = "")
{
    long long number = 0;
    if (!ParseNumber(text, low, high, number)) {
        throw Exception(option + ": '" + text + "' is not a number " + (unit.empty() ? "" : "of " + unit + " ") +
                        "from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return number;
}

// The value of an option that names something (`what`: "file name", "connection string", ...): never empty.
std::string Named(const std::string& option, const std::string& text, const std::string& what)
{
    if (text.empty()) {
        throw Exception(option + ": the " + what + " is empty");
    }
    return text;
}

// ParseListen for another option than --listen: its messages name that option.
void ParseListenOf(const std::string& option, const std::string& text, std::string& host, std::uint16_t& port)
{
    try {
        ParseListen(text, host, port);
    } catch (const Exception& e) {
        // This relies on every message of ParseListen starting with "--listen", which is cut off
        // and replaced: "--listen: '70000' is not a port number" becomes "--tls-listen: '70000' is
        // not a port number". A new message there has to start the same way.
        throw Exception(option + e.Message().substr(std::strlen("--listen")));
    }
}

void ApplyListen(TCommandLine& line, const std::string&, const std::string& text)
{
    // "off" leaves Host and Port at their earlier values, and a later --listen with an address
    // turns the plain listener on again.
    line.Server.PlainListen = text != "off";
    if (line.Server.PlainListen) {
        ParseListen(text, line.Server.Host, line.Server.Port);
    }
}

void ApplyTlsListen(TCommandLine& line, const std::string& option, const std::string& text)
{
    // Parsed into a local first, so Tls.Port is set only once the whole text was accepted.
    std::uint16_t port = 0;
    ParseListenOf(option, text, line.Server.Tls.Host, port);
    line.Server.Tls.Port = port;
}

void ApplyMetricsListen(TCommandLine& line, const std::string& option, const std::string& text)
{
    // Filled apart and assigned whole, so a text that is refused leaves the configuration without
    // a metrics listener it did not have before.
    TMetricsListen listen;
    ParseListenOf(option, text, listen.Host, listen.Port);
    line.Server.MetricsListen = listen;
}

// Each row gives the name, the argument's name (null for a flag), the default, the help text, the
// function that applies it and, for --help, an alias. A default that is not empty goes through the
// same Apply as a user's text, so it must pass that option's own checks. In the help, a newline
// starts a new line in the help column and {default} stands for the default. The rows appear in
// --help in this order.
std::vector<TServerOption> MakeServerOptions()
{
    // The rows' own Apply: (line, option, text).
    using TLine = TCommandLine;
    using TText = const std::string;
    const std::string defaultListen = std::string(DefaultHost) + ":" + std::to_string(DefaultPort);
    return {
        {"--listen", "HOST:PORT", defaultListen,
         "address to listen on (default {default}: every address\nthe name resolves to; [::1]:PORT for an IPv6 "
         "literal;\nPORT 0 picks a free port; off: none, TLS only)",
         ApplyListen},
        {"--db", "FILE", "",
         "users database (default $XDG_DATA_HOME/kolvane/users.db,\nelse ~/.local/share/kolvane/users.db)",
         [](TLine& line, TText& option, TText& text) { line.Server.DbPath = Named(option, text, "file name"); }},
        {"--store", "URL", "",
         "a PostgreSQL database that several servers share, as a\nlibpq connection URI or key=value string (also\n"
         "KOLVANE_STORE); its password from ~/.pgpass, PGPASSFILE\nor PGPASSWORD, never from here. Without it: the "
         "--db file",
         [](TLine& line, TText& option, TText& text) { line.Server.Store = Named(option, text, "connection string"); }},
        {"--store-timeout", "MS", std::to_string(DefaultStoreTimeout.count()),
         "longest wait for the store per request (default {default});\npast it the request gets the server error",
         [](TLine& line, TText& option, TText& text) {
             // From a tenth of a second to ten minutes.
             line.Server.StoreTimeout = std::chrono::milliseconds(Number(option, text, 100, 600000, "milliseconds"));
         }},
        {"--copy-to", "URL", "", "with --db: copy the file's users into the empty\nPostgreSQL store at URL, and exit",
         [](TLine& line, TText& option, TText& text) { line.CopyTo = Named(option, text, "connection string"); }},
        {"--max-connections", "N", std::to_string(DefaultMaxConnections),
         "connections served at once (default {default}); more wait\nin the listen backlog",
         [](TLine& line, TText& option, TText& text) {
             // The upper bound keeps the value within int, so the cast loses nothing.
             line.Server.MaxConnections = static_cast<int>(Number(option, text, 1, 1000000));
         }},
        {"--max-connections-per-address", "N", std::to_string(DefaultMaxConnectionsPerAddress),
         "connections from one address at once (default {default})",
         [](TLine& line, TText& option, TText& text) {
             line.Server.MaxConnectionsPerAddress = static_cast<int>(Number(option, text, 1, 1000000));
         }},
        {"--reply-memory", "MIB", std::to_string(DefaultReplyMemory / MiB),
         "memory for replies clients have not read yet, in all\n(default {default}); a connection over it is closed",
         [](TLine& line, TText& option, TText& text) {
             // The option counts MiB and the configuration bytes: 64 becomes 67108864. The default
             // shown is divided by MiB in whole numbers, so a default below one MiB would come out
             // as 0 and be refused by this range.
             line.Server.ReplyMemory = static_cast<std::size_t>(Number(option, text, 1, 1048576, "MiB")) * MiB;
         }},
        {"--threads", "N", "", "network threads (default: one per two hardware threads)",
         [](TLine& line, TText& option, TText& text) {
             // Without a default in the table, Threads keeps the value TServerConfig gives it
             // until the option is used.
             line.Server.Threads = static_cast<int>(Number(option, text, 1, 1024));
         }},
        {"--max-sessions-per-user", "N", std::to_string(TSessionLimits{}.MaxPerUser),
         "live sessions one user may hold (default {default})",
         [](TLine& line, TText& option, TText& text) {
             line.Server.Sessions.MaxPerUser = static_cast<int>(Number(option, text, 1, 1000000));
         }},
        {"--admin-password-file", "FILE", "",
         "first start: Admin's password from the first line of FILE\n('-': standard input) instead of "
         "KOLVANE_ADMIN_PASSWORD",
         [](TLine& line, TText& option, TText& text) { line.AdminPasswordFile = Named(option, text, "file name"); }},
        {"--reset-password", "NAME", "",
         "give the user NAME a new password (from standard input or\n--admin-password-file) and exit: in the --db "
         "file (the\nserver must be stopped), or in the --store, where the\nuser's sessions end",
         [](TLine& line, TText& option, TText& text) { line.ResetPasswordUser = Named(option, text, "user name"); }},
        {"--tls-listen", "HOST:PORT", "",
         "also listen for TLS connections there (same forms as\n--listen), with the key and certificate below",
         ApplyTlsListen},
        {"--tls-cert", "FILE", "", "PEM certificate (with its chain) for TLS",
         [](TLine& line, TText& option, TText& text) {
             line.Server.Tls.CertificateFile = Named(option, text, "file name");
         }},
        {"--tls-key", "FILE", "", "PEM private key of that certificate",
         [](TLine& line, TText& option, TText& text) { line.Server.Tls.KeyFile = Named(option, text, "file name"); }},
        {"--tls-ticket-key", "FILE", "",
         "seal TLS session tickets with the 80-byte key in FILE\n(mode 0600), shared by the servers of a cluster so "
         "a\nclient resumes on any of them; read again on SIGHUP or\nwhen the file changes",
         [](TLine& line, TText& option, TText& text) {
             line.Server.Tls.TicketKeyFile = Named(option, text, "file name");
         }},
        {"--tls-self-signed", nullptr, "",
         "a key and self-signed certificate in the database's\nfolder, made on first start (its SHA-256 "
         "fingerprint\nis printed once, for clients to check)",
         [](TLine& line, TText&, TText&) { line.TlsSelfSigned = true; }},
        {"--print-fingerprint", nullptr, "",
         "print the SHA-256 fingerprint of the TLS certificate\n(--tls-cert and --tls-key, or --tls-self-signed "
         "with\n--db) and exit; clients show it when they first connect",
         [](TLine& line, TText&, TText&) { line.PrintFingerprint = true; }},
        {"--audit-log", "FILE", "",
         "append one JSON line per login, logout, stop of sessions\nand change of a user to FILE ('-': standard "
         "error);\nSIGHUP reopens it",
         [](TLine& line, TText& option, TText& text) { line.Server.AuditLog = Named(option, text, "file name"); }},
        {"--metrics-listen", "HOST:PORT", "",
         "serve /metrics (Prometheus) and /healthz over plain HTTP\nthere (default: off)", ApplyMetricsListen},
        {"--log-format", "text|json", "text", "log lines as text (default) or one JSON object each",
         [](TLine& line, TText&, TText& text) { line.Server.LogFormat = ParseLogFormat(text); }},
        {"--help", nullptr, "", "show this text", [](TLine& line, TText&, TText&) { line.Help = true; }, "-h"},
        {"--version", nullptr, "", "show the version", [](TLine& line, TText&, TText&) { line.Version = true; }},
    };
}

// Names match in full: no abbreviations and no --name=value form. The pointer leads into the
// static table and stays valid for the rest of the run; null means the option is unknown.
const TServerOption* FindOption(const std::string& name)
{
    for (const TServerOption& option : ServerOptions()) {
        if (name == option.Name || (option.Alias && name == option.Alias)) {
            return &option;
        }
    }
    return nullptr;
}

// A command line with every option at its default.
TCommandLine DefaultCommandLine()
{
    TCommandLine line;
    for (const TServerOption& option : ServerOptions()) {
        // Rows without a default must be skipped: applying the --help row would set Help, and an
        // empty --db would raise the error for an empty file name.
        if (!option.Default.empty()) {
            option.Apply(line, option.Name, option.Default);
        }
    }
    return line;
}

// Each Apply assigns its fields, so when an option is repeated the last one counts. The function
// stops at the first bad argument by raising an Exception.
void ApplyArguments(const std::vector<std::string>& arguments, TCommandLine& line)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const TServerOption* option = FindOption(argument);
        if (!option) {
            throw Exception("unknown option '" + argument + "'");
        }
        if (!option->Argument) {
            option->Apply(line, option->Name, std::string());
            continue;
        }
        if (i + 1 >= arguments.size()) {
            throw Exception(argument + ": a value is missing");
        }
        // The next argument is taken as the value whatever it looks like: after "--db --help" the
        // file name is "--help". The increment keeps the loop from reading it again as an option.
        option->Apply(line, option->Name, arguments[++i]);
    }
}

// Where the users are kept: --store, else KOLVANE_STORE when no --db is given, else the --db file.
void ChooseStore(TCommandLine& line)
{
    TServerConfig& server = line.Server;
    // The environment is looked at only when neither option was given, so --db works with
    // KOLVANE_STORE set and does not run into the conflict below. An empty variable counts as
    // unset. When nothing names a store, both fields stay empty.
    if (server.Store.empty() && server.DbPath.empty()) {
        if (const char* store = std::getenv(StoreVariable); store != nullptr && *store != '\0') {
            server.Store = store;
        }
    }
    if (!line.CopyTo.empty() && server.DbPath.empty()) {
        throw Exception("--copy-to needs --db FILE, the store to copy from");
    }
    if (!server.Store.empty() && !server.DbPath.empty() && line.CopyTo.empty()) {
        throw Exception("--store and --db exclude each other: a server keeps its users in one of them");
    }
}

// The TLS options and the listeners they go with.
void CheckTls(const TCommandLine& line)
{
    const TTlsListen& tls = line.Server.Tls;
    // True when even one of the two files is given, so that the next check can catch half a pair.
    const bool files = !tls.CertificateFile.empty() || !tls.KeyFile.empty();
    if (files && (tls.CertificateFile.empty() || tls.KeyFile.empty())) {
        throw Exception("--tls-cert and --tls-key go together");
    }
    if (files && line.TlsSelfSigned) {
        throw Exception("--tls-self-signed excludes --tls-cert and --tls-key");
    }
    const bool certificate = files || line.TlsSelfSigned;
    if (line.PrintFingerprint) {
        if (!certificate) {
            throw Exception("--print-fingerprint needs --tls-cert and --tls-key, or --tls-self-signed");
        }
        // Printing the fingerprint needs a certificate but no listener, so the listener checks
        // below are passed over.
        return;
    }
    if (tls.Port && !certificate) {
        throw Exception("--tls-listen needs --tls-cert and --tls-key, or --tls-self-signed");
    }
    if (!tls.Port && !tls.TicketKeyFile.empty()) {
        throw Exception("--tls-ticket-key needs --tls-listen");
    }
    // A certificate that no listener would use is refused instead of ignored, so a forgotten
    // --tls-listen shows at once.
    if (!tls.Port && certificate) {
        throw Exception("a TLS key and certificate need --tls-listen");
    }
    if (!line.Server.PlainListen && !tls.Port) {
        throw Exception("--listen off needs --tls-listen");
    }
}

} // namespace

const std::vector<TServerOption>& ServerOptions()
{
    // Built on the first call and kept, so references and pointers to its rows stay valid.
    static const std::vector<TServerOption> options = MakeServerOptions();
    return options;
}

// Splits HOST:PORT or [ADDRESS]:PORT. `host` and `port` are written only after all checks have
// passed, so a caller's values survive an Exception. The host is not looked up here.
void ParseListen(const std::string& text, std::string& host, std::uint16_t& port)
{
    std::string hostPart;
    std::string portPart;
    if (!text.empty() && text.front() == '[') {
        // In "[::1]:8891" the bracket closes at index 4, so the host is the 3 characters from
        // index 1, "::1", and the port starts at index 6.
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            throw Exception("--listen: expected [ADDRESS]:PORT, got '" + text + "'");
        }
        hostPart = text.substr(1, close - 1);
        portPart = text.substr(close + 2);
    } else {
        // The last colon is taken, so a bare "::1:8890" leaves "::1" as the host; the colon in it
        // shows an IPv6 address without brackets, where the port would be ambiguous.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) {
            throw Exception("--listen: expected HOST:PORT, got '" + text + "'");
        }
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
        if (hostPart.find(':') != std::string::npos) {
            throw Exception("--listen: write an IPv6 address in brackets, as [::1]:" + std::to_string(DefaultPort));
        }
    }
    // Catches both ":8890" and "[]:8890".
    if (hostPart.empty()) {
        throw Exception("--listen: the host is missing in '" + text + "'");
    }
    long long value = 0;
    // Port 0 is allowed, as it asks for a free port; an empty port fails in ParseNumber.
    if (!ParseNumber(portPart, 0, 65535, value)) {
        throw Exception("--listen: '" + portPart + "' is not a port number (0..65535)");
    }
    host = hostPart;
    port = static_cast<std::uint16_t>(value);
}

TCommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    TCommandLine line = DefaultCommandLine();
    ApplyArguments(arguments, line);
    // Help and version skip the checks of how options combine, so they work beside an incomplete
    // set of options. An unknown option or a bad value has already raised its Exception by then.
    if (line.Help || line.Version) {
        return line;
    }
    ChooseStore(line);
    CheckTls(line);
    return line;
}

std::string UsageText()
{
    std::string text = "Usage: kolvane-server [options]\n\n";
    const std::string indent(HelpColumn, ' ');
    for (const TServerOption& option : ServerOptions()) {
        const std::string head =
            std::string("  ") + option.Name + (option.Argument ? std::string(" ") + option.Argument : "");
        // The head is padded to the help column: "  --listen HOST:PORT" has 20 characters and gets
        // 5 spaces. A head of 25 or more, such as that of --max-connections-per-address with 33,
        // puts its help on the next line, so at least one space parts the two.
        text += head + (head.size() < HelpColumn ? std::string(HelpColumn - head.size(), ' ') : "\n" + indent);
        for (const char* c = option.Help; *c != '\0'; ++c) {
            if (*c == '\n') {
                text += "\n" + indent;
            } else if (std::strncmp(c, "{default}", 9) == 0) {
                text += option.Default;
                // The placeholder has 9 characters; 8 are skipped here and the last by the loop's
                // own increment.
                c += 8;
            } else {
                text += *c;
            }
        }
        text += '\n';
    }
    return text + "\n"
                  "On first start with an empty database the user Admin is created with the password\n"
                  "from --admin-password-file or KOLVANE_ADMIN_PASSWORD, or a random one printed once\n"
                  "to standard error. On a database that has users both are ignored.\n";
}

// Only builds the path and creates nothing. A value that does not start with a slash is treated as
// unset, so the database never depends on the current folder: with a relative XDG_DATA_HOME and
// HOME=/home/user the result is /home/user/.local/share/kolvane/users.db.
std::string DefaultDbPath()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            throw Exception("neither XDG_DATA_HOME nor HOME names a folder; give the database with --db");
        }
        base = std::string(home) + "/.local/share";
    }
    return base + "/kolvane/users.db";
}

// Creates the folder and its missing parents from the top down: "/a/b" makes "/a", then "/a/b".
// The search starts at index 1 to pass over a leading slash. New folders get mode 0700, for the
// owner alone, while existing ones keep theirs. An empty name creates nothing.
void CreateFolders(const std::string& folder)
{
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
        // A name that exists already is no error, which lets the walk pass through parents such as
        // "/home" and makes a repeated call harmless.
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            throw Exception("cannot create " + part + ": " + std::strerror(errno));
        }
        // The round without a further slash handled the whole path. The loop has to end here,
        // since npos + 1 wraps to 0 and the search would start over.
        if (slash == std::string::npos) {
            break;
        }
    }
}
