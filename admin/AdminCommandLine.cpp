#include "admin/AdminCommandLine.h"

#include "platform/tls/Tls.h"
#include "protocol/SendPacketUnit.h"

#include <map>

const char* const AdminUsageText =
    "Usage: kolvane-admin [--host HOST] [--port PORT] [--tls] [--tls-fingerprint SHA256] [--user NAME]\n"
    "                     [--format table|csv|json] [--raw] [--max-reply-mib MIB] COMMAND ...\n"
    "\n"
    "Commands:\n"
    "  sessions                      the active sessions\n"
    "  users                         the registered users (ID, name, rights)\n"
    "  stop SESSION...               stop these sessions in one request\n"
    "  stop --user NAME              stop every session of that user\n"
    "  add NAME [--admin]            add a user; the password is read as below\n"
    "  set ID|NAME [--name NEW] [--admin | --no-admin] [--password]\n"
    "                                change a user (--password: read a new one)\n"
    "  delete ID|NAME... [--yes]     delete users (asks on a terminal unless --yes)\n"
    "  import FILE.csv               add the users of a CSV file (name;password;admin), report each line\n"
    "\n"
    "Options:\n"
    "  --host HOST     server (else $KOLVANE_HOST, else the client's last server, else localhost)\n"
    "  --port PORT     port (else $KOLVANE_PORT, else the client's last port, else 8890)\n"
    "  --tls           connect with TLS (the server's --tls-listen port); its certificate must verify\n"
    "                  against the system's CA store for HOST, else match --tls-fingerprint\n"
    "  --tls-fingerprint SHA256\n"
    "                  the SHA-256 fingerprint of the server's certificate, as the server printed it\n"
    "                  (implies --tls)\n"
    "  --user NAME     log in as NAME (default Admin)\n"
    "  --format F      output: table (default on a terminal), csv or json\n"
    "  --raw           csv with the data exactly as the server sent it: no \"'\" before a cell that a\n"
    "                  spreadsheet would take for a formula, control characters not escaped\n"
    "  --max-reply-mib MIB\n"
    "                  the longest reply taken, 1-2047 MiB (else the client's MaxReplyMiB, else 64)\n"
    "  --help, --version\n"
    "\n"
    "The login password comes from $KOLVANE_PASSWORD, else the terminal (not echoed), else the first line of\n"
    "standard input; a new password from the terminal, else the next line of standard input. Passwords are\n"
    "never taken from the command line.\n"
    "\n"
    "Exit status: 0 success, 1 the server refused, 2 usage error, 3 the server could not be reached or the\n"
    "exchange failed, 4 some lines of an import or some users of a delete failed.\n";

std::optional<std::int32_t> ParsePort(std::string_view text)
{
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

namespace {

const std::map<std::string, TAdminCommand, std::less<>> Commands = {
    {"sessions", TAdminCommand::Sessions}, {"users", TAdminCommand::Users}, {"stop", TAdminCommand::Stop},
    {"add", TAdminCommand::Add},           {"set", TAdminCommand::Set},     {"delete", TAdminCommand::Delete},
    {"import", TAdminCommand::Import},
};

// Walks the arguments, splitting "--opt=VALUE" and handing out option values.
class TArguments
{
public:
    explicit TArguments(const std::vector<std::string>& arguments) : m_arguments(arguments) {}

    bool AtEnd() const { return m_next >= m_arguments.size(); }
    // The next argument; for "--opt=VALUE" the "--opt" part, keeping VALUE for Value().
    std::string Next()
    {
        std::string argument = m_arguments[m_next++];
        m_inline.reset();
        if (argument.rfind("--", 0) == 0) {
            const auto equals = argument.find('=');
            if (equals != std::string::npos) {
                m_inline = argument.substr(equals + 1);
                argument.resize(equals);
            }
        }
        return argument;
    }
    std::string Value(const std::string& option)
    {
        if (m_inline) {
            std::string value = *m_inline;
            m_inline.reset();
            return value;
        }
        if (AtEnd()) {
            throw EUsageError("option " + option + " needs a value");
        }
        return m_arguments[m_next++];
    }
    // An option that takes no value must not be given one.
    void NoValue(const std::string& option)
    {
        if (m_inline) {
            throw EUsageError("option " + option + " takes no value");
        }
    }

private:
    const std::vector<std::string>& m_arguments;
    std::size_t m_next = 0;
    std::optional<std::string> m_inline;
};

void ParseGlobal(TArguments& args, TAdminOptions& options)
{
    while (!args.AtEnd()) {
        const std::string argument = args.Next();
        if (argument == "--help" || argument == "-h") {
            options.Help = true;
            return;
        }
        if (argument == "--version") {
            options.Version = true;
            return;
        }
        if (argument == "--host") {
            options.Host = args.Value(argument);
            if (options.Host->empty()) {
                throw EUsageError("--host needs a host name");
            }
        } else if (argument == "--port") {
            const std::string text = args.Value(argument);
            options.Port = ParsePort(text);
            if (!options.Port) {
                throw EUsageError("'" + text + "' is not a port number (1-65535)");
            }
        } else if (argument == "--tls") {
            options.Tls = true;
        } else if (argument == "--tls-fingerprint") {
            const std::string text = args.Value(argument);
            options.TlsFingerprint = NormalizeFingerprint(text);
            if (options.TlsFingerprint.empty()) {
                throw EUsageError("'" + text + "' is not a SHA-256 fingerprint (32 bytes in hex)");
            }
            options.Tls = true;
        } else if (argument == "--user") {
            options.User = args.Value(argument);
            if (options.User.empty()) {
                throw EUsageError("--user needs a user name");
            }
        } else if (argument == "--max-reply-mib") {
            const std::string text = args.Value(argument);
            options.MaxReplyMiB = ParseReplyMiB(text);
            if (!options.MaxReplyMiB) {
                throw EUsageError("'" + text + "' is not a reply limit in MiB (1-2047)");
            }
        } else if (argument == "--format") {
            const std::string text = args.Value(argument);
            options.Format = ParseOutputFormat(text);
            if (!options.Format) {
                throw EUsageError("'" + text + "' is not a format (table, csv or json)");
            }
        } else if (argument == "--raw") {
            options.Raw = true;
        } else if (argument.rfind("-", 0) == 0) {
            throw EUsageError("unknown option " + argument);
        } else {
            const auto command = Commands.find(argument);
            if (command == Commands.end()) {
                throw EUsageError("unknown command '" + argument + "'");
            }
            options.Command = command->second;
            return;
        }
    }
}

void ParseCommand(TArguments& args, TAdminOptions& options)
{
    const TAdminCommand command = options.Command;
    bool optionsEnded = false;
    while (!args.AtEnd()) {
        const std::string argument = args.Next();
        if (optionsEnded || argument == "-" || argument.rfind("-", 0) != 0) {
            options.Arguments.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help" || argument == "-h") {
            options.Help = true;
            return;
        } else if (command == TAdminCommand::Stop && argument == "--user") {
            options.StopUser = args.Value(argument);
        } else if (command == TAdminCommand::Add && argument == "--admin") {
            args.NoValue(argument);
            options.Admin = true;
        } else if (command == TAdminCommand::Set && (argument == "--admin" || argument == "--no-admin")) {
            args.NoValue(argument);
            const bool admin = argument == "--admin";
            if (options.Admin && *options.Admin != admin) {
                throw EUsageError("--admin and --no-admin exclude each other");
            }
            options.Admin = admin;
        } else if (command == TAdminCommand::Set && argument == "--name") {
            options.NewName = args.Value(argument);
            if (options.NewName->empty()) {
                throw EUsageError("--name needs a new name (use delete to remove a user)");
            }
        } else if (command == TAdminCommand::Set && argument == "--password") {
            args.NoValue(argument);
            options.NewPassword = true;
        } else if (command == TAdminCommand::Delete && argument == "--yes") {
            args.NoValue(argument);
            options.Yes = true;
        } else {
            throw EUsageError("unknown option " + argument + " for this command");
        }
    }
}

void CheckArguments(const TAdminOptions& options)
{
    const std::size_t count = options.Arguments.size();
    switch (options.Command) {
    case TAdminCommand::None:
        throw EUsageError("no command given");
    case TAdminCommand::Sessions:
    case TAdminCommand::Users:
        if (count != 0) {
            throw EUsageError("this command takes no arguments");
        }
        break;
    case TAdminCommand::Stop:
        if (options.StopUser && count != 0) {
            throw EUsageError("stop takes either sessions or --user NAME, not both");
        }
        if (!options.StopUser && count == 0) {
            throw EUsageError("stop needs the sessions to stop, or --user NAME");
        }
        if (options.StopUser && options.StopUser->empty()) {
            throw EUsageError("stop --user needs a user name");
        }
        break;
    case TAdminCommand::Add:
        if (count != 1) {
            throw EUsageError("add takes one user name");
        }
        if (options.Arguments[0].empty()) {
            throw EUsageError("add needs a user name");
        }
        break;
    case TAdminCommand::Set:
        if (count != 1) {
            throw EUsageError("set takes one user (ID or name)");
        }
        if (!options.NewName && !options.Admin && !options.NewPassword) {
            throw EUsageError("set needs something to change: --name NEW, --admin, --no-admin or --password");
        }
        break;
    case TAdminCommand::Delete:
        if (count == 0) {
            throw EUsageError("delete needs the users to delete (IDs or names)");
        }
        break;
    case TAdminCommand::Import:
        if (count != 1) {
            throw EUsageError("import takes one file");
        }
        break;
    }
}

} // namespace

TAdminOptions ParseAdminCommandLine(const std::vector<std::string>& arguments)
{
    TAdminOptions options;
    TArguments args(arguments);
    ParseGlobal(args, options);
    if (options.Help || options.Version) {
        return options;
    }
    ParseCommand(args, options);
    if (options.Help) {
        return options;
    }
    CheckArguments(options);
    return options;
}
