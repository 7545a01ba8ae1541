#include "server/CommandLine.h"

#include "platform/SysUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

const char* const UsageText = "Usage: kolvane-server [options]\n"
                              "\n"
                              "  --listen HOST:PORT     address to listen on (default localhost:8890: every address\n"
                              "                         the name resolves to; [::1]:PORT for an IPv6 literal;\n"
                              "                         PORT 0 picks a free port; off: none, TLS only)\n"
                              "  --db FILE              users database (default $XDG_DATA_HOME/kolvane/users.db,\n"
                              "                         else ~/.local/share/kolvane/users.db)\n"
                              "  --store URL            a PostgreSQL database that several servers share, as a\n"
                              "                         libpq connection URI or key=value string (also\n"
                              "                         KOLVANE_STORE); its password from ~/.pgpass, PGPASSFILE\n"
                              "                         or PGPASSWORD, never from here. Without it: the --db file\n"
                              "  --store-timeout MS     longest wait for the store per request (default 2000);\n"
                              "                         past it the request gets the server error\n"
                              "  --copy-to URL          with --db: copy the file's users into the empty\n"
                              "                         PostgreSQL store at URL, and exit\n"
                              "  --max-connections N    connections served at once (default 256); more wait\n"
                              "                         in the listen backlog\n"
                              "  --max-connections-per-address N\n"
                              "                         connections from one address at once (default 32)\n"
                              "  --reply-memory MIB     memory for replies clients have not read yet, in all\n"
                              "                         (default 256); a connection over it is closed\n"
                              "  --threads N            network threads (default: one per two hardware threads)\n"
                              "  --max-sessions-per-user N\n"
                              "                         live sessions one user may hold (default 64)\n"
                              "  --admin-password-file FILE\n"
                              "                         first start: Admin's password from the first line of FILE\n"
                              "                         ('-': standard input) instead of KOLVANE_ADMIN_PASSWORD\n"
                              "  --reset-password NAME  give the user NAME a new password (from standard input or\n"
                              "                         --admin-password-file) in the database of --db, and exit;\n"
                              "                         the server must be stopped\n"
                              "  --tls-listen HOST:PORT also listen for TLS connections there (same forms as\n"
                              "                         --listen), with the key and certificate below\n"
                              "  --tls-cert FILE        PEM certificate (with its chain) for TLS\n"
                              "  --tls-key FILE         PEM private key of that certificate\n"
                              "  --tls-ticket-key FILE  seal TLS session tickets with the 80-byte key in FILE\n"
                              "                         (mode 0600), shared by the servers of a cluster so a\n"
                              "                         client resumes on any of them; read again on SIGHUP or\n"
                              "                         when the file changes\n"
                              "  --tls-self-signed      a key and self-signed certificate in the database's\n"
                              "                         folder, made on first start (its SHA-256 fingerprint\n"
                              "                         is printed once, for clients to check)\n"
                              "  --print-fingerprint    print the SHA-256 fingerprint of the TLS certificate\n"
                              "                         (--tls-cert and --tls-key, or --tls-self-signed with\n"
                              "                         --db) and exit; clients show it when they first connect\n"
                              "  --audit-log FILE       append one JSON line per login, logout, stop of sessions\n"
                              "                         and change of a user to FILE ('-': standard error);\n"
                              "                         SIGHUP reopens it\n"
                              "  --metrics-listen HOST:PORT\n"
                              "                         serve /metrics (Prometheus) and /healthz over plain HTTP\n"
                              "                         there (default: off)\n"
                              "  --log-format text|json log lines as text (default) or one JSON object each\n"
                              "  --help                 show this text\n"
                              "  --version              show the version\n"
                              "\n"
                              "On first start with an empty database the user Admin is created with the password\n"
                              "from --admin-password-file or KOLVANE_ADMIN_PASSWORD, or a random one printed once\n"
                              "to standard error. On a database that has users both are ignored.\n";

namespace {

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

} // namespace

void ParseListen(const std::string& text, std::string& host, std::uint16_t& port)
{
    std::string hostPart;
    std::string portPart;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            throw Exception("--listen: expected [ADDRESS]:PORT, got '" + text + "'");
        }
        hostPart = text.substr(1, close - 1);
        portPart = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) {
            throw Exception("--listen: expected HOST:PORT, got '" + text + "'");
        }
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
        if (hostPart.find(':') != std::string::npos) {
            throw Exception("--listen: write an IPv6 address in brackets, as [::1]:8890");
        }
    }
    if (hostPart.empty()) {
        throw Exception("--listen: the host is missing in '" + text + "'");
    }
    long long value = 0;
    if (!ParseNumber(portPart, 0, 65535, value)) {
        throw Exception("--listen: '" + portPart + "' is not a port number (0..65535)");
    }
    host = hostPart;
    port = static_cast<std::uint16_t>(value);
}

TCommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    TCommandLine result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) {
                throw Exception(argument + ": a value is missing");
            }
            return arguments[++i];
        };
        if (argument == "--help" || argument == "-h") {
            result.Help = true;
        } else if (argument == "--version") {
            result.Version = true;
        } else if (argument == "--listen") {
            const std::string& text = value();
            result.PlainListen = text != "off";
            if (result.PlainListen) {
                ParseListen(text, result.Host, result.Port);
            }
        } else if (argument == "--tls-listen") {
            std::uint16_t port = 0;
            try {
                ParseListen(value(), result.Tls.Host, port);
            } catch (const Exception& e) {
                throw Exception("--tls" + e.Message().substr(1));
            }
            result.Tls.Port = port;
        } else if (argument == "--tls-cert" || argument == "--tls-key") {
            std::string& file = argument == "--tls-cert" ? result.Tls.CertificateFile : result.Tls.KeyFile;
            file = value();
            if (file.empty()) {
                throw Exception(argument + ": the file name is empty");
            }
        } else if (argument == "--tls-ticket-key") {
            result.Tls.TicketKeyFile = value();
            if (result.Tls.TicketKeyFile.empty()) {
                throw Exception("--tls-ticket-key: the file name is empty");
            }
        } else if (argument == "--tls-self-signed") {
            result.TlsSelfSigned = true;
        } else if (argument == "--print-fingerprint") {
            result.PrintFingerprint = true;
        } else if (argument == "--db") {
            result.DbPath = value();
            if (result.DbPath.empty()) {
                throw Exception("--db: the file name is empty");
            }
        } else if (argument == "--store") {
            result.Store = value();
            if (result.Store.empty()) {
                throw Exception("--store: the connection string is empty");
            }
        } else if (argument == "--copy-to") {
            result.CopyTo = value();
            if (result.CopyTo.empty()) {
                throw Exception("--copy-to: the connection string is empty");
            }
        } else if (argument == "--store-timeout") {
            const std::string& text = value();
            long long number = 0;
            if (!ParseNumber(text, 100, 600000, number)) {
                throw Exception("--store-timeout: '" + text + "' is not a number of milliseconds from 100 to 600000");
            }
            result.StoreTimeout = std::chrono::milliseconds(number);
        } else if (argument == "--max-connections") {
            const std::string& text = value();
            long long number = 0;
            if (!ParseNumber(text, 1, 1000000, number)) {
                throw Exception("--max-connections: '" + text + "' is not a number from 1 to 1000000");
            }
            result.MaxConnections = static_cast<int>(number);
        } else if (argument == "--max-connections-per-address") {
            const std::string& text = value();
            long long number = 0;
            if (!ParseNumber(text, 1, 1000000, number)) {
                throw Exception("--max-connections-per-address: '" + text + "' is not a number from 1 to 1000000");
            }
            result.MaxConnectionsPerAddress = static_cast<int>(number);
        } else if (argument == "--reply-memory") {
            const std::string& text = value();
            long long number = 0;
            if (!ParseNumber(text, 1, 1048576, number)) {
                throw Exception("--reply-memory: '" + text + "' is not a number of MiB from 1 to 1048576");
            }
            result.ReplyMemory = static_cast<std::size_t>(number) * 1024 * 1024;
        } else if (argument == "--threads") {
            const std::string& text = value();
            long long number = 0;
            if (!ParseNumber(text, 1, 1024, number)) {
                throw Exception("--threads: '" + text + "' is not a number from 1 to 1024");
            }
            result.Threads = static_cast<int>(number);
        } else if (argument == "--max-sessions-per-user") {
            const std::string& text = value();
            long long number = 0;
            if (!ParseNumber(text, 1, 1000000, number)) {
                throw Exception("--max-sessions-per-user: '" + text + "' is not a number from 1 to 1000000");
            }
            result.MaxSessionsPerUser = static_cast<int>(number);
        } else if (argument == "--admin-password-file") {
            result.AdminPasswordFile = value();
            if (result.AdminPasswordFile.empty()) {
                throw Exception("--admin-password-file: the file name is empty");
            }
        } else if (argument == "--audit-log") {
            result.AuditLog = value();
            if (result.AuditLog.empty()) {
                throw Exception("--audit-log: the file name is empty");
            }
        } else if (argument == "--metrics-listen") {
            TMetricsListen listen;
            try {
                ParseListen(value(), listen.Host, listen.Port);
            } catch (const Exception& e) {
                throw Exception("--metrics" + e.Message().substr(1));
            }
            result.MetricsListen = listen;
        } else if (argument == "--log-format") {
            result.LogFormat = ParseLogFormat(value());
        } else if (argument == "--reset-password") {
            result.ResetPasswordUser = value();
            if (result.ResetPasswordUser.empty()) {
                throw Exception("--reset-password: the user name is empty");
            }
        } else {
            throw Exception("unknown option '" + argument + "'");
        }
    }
    if (result.Help || result.Version) {
        return result;
    }
    if (result.Store.empty() && result.DbPath.empty()) {
        if (const char* store = std::getenv(StoreVariable); store != nullptr && *store != '\0') {
            result.Store = store;
        }
    }
    if (!result.CopyTo.empty() && result.DbPath.empty()) {
        throw Exception("--copy-to needs --db FILE, the store to copy from");
    }
    if (!result.Store.empty() && !result.DbPath.empty() && result.CopyTo.empty()) {
        throw Exception("--store and --db exclude each other: a server keeps its users in one of them");
    }
    const bool files = !result.Tls.CertificateFile.empty() || !result.Tls.KeyFile.empty();
    if (files && (result.Tls.CertificateFile.empty() || result.Tls.KeyFile.empty())) {
        throw Exception("--tls-cert and --tls-key go together");
    }
    if (files && result.TlsSelfSigned) {
        throw Exception("--tls-self-signed excludes --tls-cert and --tls-key");
    }
    if (result.PrintFingerprint) {
        if (!files && !result.TlsSelfSigned) {
            throw Exception("--print-fingerprint needs --tls-cert and --tls-key, or --tls-self-signed");
        }
        return result;
    }
    if (result.Tls.Port && !files && !result.TlsSelfSigned) {
        throw Exception("--tls-listen needs --tls-cert and --tls-key, or --tls-self-signed");
    }
    if (!result.Tls.Port && !result.Tls.TicketKeyFile.empty()) {
        throw Exception("--tls-ticket-key needs --tls-listen");
    }
    if (!result.Tls.Port && (files || result.TlsSelfSigned)) {
        throw Exception("a TLS key and certificate need --tls-listen");
    }
    if (!result.PlainListen && !result.Tls.Port) {
        throw Exception("--listen off needs --tls-listen");
    }
    return result;
}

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

void CreateFolders(const std::string& folder)
{
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            throw Exception("cannot create " + part + ": " + std::strerror(errno));
        }
        if (slash == std::string::npos) {
            break;
        }
    }
}
