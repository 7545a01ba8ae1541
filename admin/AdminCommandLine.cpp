/*
 * Turns the argument list into TAdminOptions in three steps: ParseGlobal reads up to the command's
 * name, ParseCommand reads that command's options and arguments, and CheckArguments tests whether
 * they make a complete command. Both parsers draw from one TArguments, which holds the position,
 * so the second goes on where the first stopped. The options are rows of two tables, each with a
 * function that stores the value and, where needed, checks it. A request for help or the version
 * returns before the final step, and bad input leaves as EUsageError.
 */
#include "admin/AdminCommandLine.h"

#include "platform/tls/Tls.h"
#include "protocol/Defaults.h"
#include "protocol/SendPacketUnit.h"

#include <algorithm>
#include <iterator>
#include <map>

// The default host and port and the reply limits are put in from the constants, so the text
// follows them. The names of commands and options are written out by hand and must be kept in step
// with the tables below.
std::string AdminUsageText()
{
    return "Usage: kolvane-admin [--host HOST] [--port PORT] [--tls] [--tls-fingerprint SHA256] [--user NAME]\n"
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
           "  --host HOST     server (else $KOLVANE_HOST, else the client's last server, else " +
           std::string(DefaultHost) +
           ")\n"
           "  --port PORT     port (else $KOLVANE_PORT, else the client's last port, else " +
           std::to_string(DefaultPort) +
           ")\n"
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
           "                  the longest reply taken, 1-" +
           std::to_string(MostReplyMiB) + " MiB (else the client's MaxReplyMiB, else " +
           std::to_string(DefaultMaxReplyMiB) +
           ")\n"
           "  --help, --version\n"
           "\n"
           "The login password comes from $KOLVANE_PASSWORD, else the terminal (not echoed), else the first line of\n"
           "standard input; a new password from the terminal, else the next line of standard input. Passwords are\n"
           "never taken from the command line.\n"
           "\n"
           "Exit status: 0 success, 1 the server refused, 2 usage error, 3 the server could not be reached or the\n"
           "exchange failed, 4 some lines of an import or some users of a delete failed.\n";
}

std::optional<std::int32_t> ParsePort(std::string_view text)
{
    // Five digits are enough for 65535 and keep value at 99999 or less, so the sum below cannot
    // overflow. Leading zeros count: "00080" gives 80, but "000080" is refused.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    for (char c : text) {
        // Signs and spaces are refused too, so "+80" and " 80" are no ports.
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // "443" goes through 4, 44 and 443.
        value = value * 10 + (c - '0');
    }
    // Catches 0 and the five-digit numbers from 65536 to 99999.
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

namespace {

// Names are matched whole and with their case. None has no row: it is what remains when the
// arguments end before a command. A new command needs a row here and a case in CheckArguments.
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
        // There is no bounds check here: the callers test AtEnd() first.
        std::string argument = m_arguments[m_next++];
        // A VALUE belongs to its own argument; without the reset it could be handed to a later
        // option.
        m_inline.reset();
        if (argument.rfind("--", 0) == 0) {
            // The first '=' splits, so "--name=a=b" gives the option "--name" and the value "a=b".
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
        // "--host=" leaves an empty value that is still present, so the next argument is not taken
        // in its place; refusing the empty text is left to the option.
        if (m_inline) {
            std::string value = *m_inline;
            m_inline.reset();
            return value;
        }
        if (AtEnd()) {
            throw EUsageError("option " + option + " needs a value");
        }
        // Taken as it stands, even with a leading dash: "--name --admin" makes "--admin" the new
        // name.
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
    // Borrowed, so the caller's vector must outlive the walk.
    const std::vector<std::string>& m_arguments;
    std::size_t m_next = 0;
    std::optional<std::string> m_inline;
};

// An option before the command: its name, whether a value follows, and what it sets (raising EUsageError for a
// value it cannot take).
struct TGlobalOption
{
    const char* Name;
    bool TakesValue;
    // A plain function pointer, so the table's lambdas can capture nothing and work on the options
    // they are passed. A switch gets an empty value.
    void (*Apply)(TAdminOptions& options, const std::string& value);
};

// Rows are found by their whole name, so "-h" needs its own row and a shortened "--form" is
// unknown. An option given twice keeps the last value, as Apply simply assigns.
const TGlobalOption GlobalOptions[] = {
    {"--help", false, [](TAdminOptions& options, const std::string&) { options.Help = true; }},
    {"-h", false, [](TAdminOptions& options, const std::string&) { options.Help = true; }},
    {"--version", false, [](TAdminOptions& options, const std::string&) { options.Version = true; }},
    {"--host", true,
     [](TAdminOptions& options, const std::string& text) {
         if (text.empty()) {
             throw EUsageError("--host needs a host name");
         }
         options.Host = text;
     }},
    {"--port", true,
     [](TAdminOptions& options, const std::string& text) {
         // Stored before the test; that does no harm, because the exception discards the options
         // as a whole.
         options.Port = ParsePort(text);
         if (!options.Port) {
             throw EUsageError("'" + text + "' is not a port number (1-65535)");
         }
     }},
    {"--tls", false, [](TAdminOptions& options, const std::string&) { options.Tls = true; }},
    {"--tls-fingerprint", true,
     [](TAdminOptions& options, const std::string& text) {
         options.TlsFingerprint = NormalizeFingerprint(text);
         // An empty TlsFingerprint means that only the CA store decides, so a text that cannot be
         // normalized must stop here instead of passing as no fingerprint at all.
         if (options.TlsFingerprint.empty()) {
             throw EUsageError("'" + text + "' is not a SHA-256 fingerprint (32 bytes in hex)");
         }
         options.Tls = true;
     }},
    {"--user", true,
     [](TAdminOptions& options, const std::string& text) {
         if (text.empty()) {
             throw EUsageError("--user needs a user name");
         }
         options.User = text;
     }},
    {"--max-reply-mib", true,
     [](TAdminOptions& options, const std::string& text) {
         options.MaxReplyMiB = ParseReplyMiB(text);
         if (!options.MaxReplyMiB) {
             throw EUsageError("'" + text + "' is not a reply limit in MiB (1-" + std::to_string(MostReplyMiB) + ")");
         }
     }},
    {"--format", true,
     [](TAdminOptions& options, const std::string& text) {
         options.Format = ParseOutputFormat(text);
         if (!options.Format) {
             throw EUsageError("'" + text + "' is not a format (table, csv or json)");
         }
     }},
    {"--raw", false, [](TAdminOptions& options, const std::string&) { options.Raw = true; }},
};

// An option after the command, of that command only; a switch refuses a value ("--yes=1").
struct TCommandOption
{
    // Rows are found by command and name together, so one name can act differently: "--admin"
    // simply sets the flag for add, but goes through SetAdmin for set.
    TAdminCommand Command;
    const char* Name;
    bool TakesValue;
    void (*Apply)(TAdminOptions& options, const std::string& value);
};

void SetAdmin(TAdminOptions& options, bool admin)
{
    // Admin has three states: not given, true and false. Repeating the same switch is accepted;
    // only the opposite one raises.
    if (options.Admin && *options.Admin != admin) {
        throw EUsageError("--admin and --no-admin exclude each other");
    }
    options.Admin = admin;
}

const TCommandOption CommandOptions[] = {
    {TAdminCommand::Stop, "--user", true,
     [](TAdminOptions& options, const std::string& text) { options.StopUser = text; }},
    {TAdminCommand::Add, "--admin", false, [](TAdminOptions& options, const std::string&) { options.Admin = true; }},
    {TAdminCommand::Set, "--admin", false, [](TAdminOptions& options, const std::string&) { SetAdmin(options, true); }},
    {TAdminCommand::Set, "--no-admin", false,
     [](TAdminOptions& options, const std::string&) { SetAdmin(options, false); }},
    {TAdminCommand::Set, "--name", true,
     [](TAdminOptions& options, const std::string& text) {
         // In a users request an empty Name asks for the user's deletion, so an empty new name
         // must never get that far.
         if (text.empty()) {
             throw EUsageError("--name needs a new name (use delete to remove a user)");
         }
         options.NewName = text;
     }},
    {TAdminCommand::Set, "--password", false,
     [](TAdminOptions& options, const std::string&) { options.NewPassword = true; }},
    {TAdminCommand::Delete, "--yes", false, [](TAdminOptions& options, const std::string&) { options.Yes = true; }},
};

// The global options up to the command's name, or up to --help or --version (which end the parsing).
void ParseGlobal(TArguments& args, TAdminOptions& options)
{
    // If the arguments run out before a command, Command stays None and CheckArguments reports it.
    while (!args.AtEnd() && !options.Help && !options.Version) {
        const std::string argument = args.Next();
        const auto option = std::find_if(std::begin(GlobalOptions), std::end(GlobalOptions),
                                         [&](const TGlobalOption& row) { return argument == row.Name; });
        if (option != std::end(GlobalOptions)) {
            // Value() is called only for options that take one; for a switch it would swallow the
            // next argument, perhaps the command itself.
            option->Apply(options, option->TakesValue ? args.Value(argument) : std::string());
        } else if (argument.rfind("-", 0) == 0) {
            // A lone "-" or "--" ends up here as well: both get a meaning only after the command.
            throw EUsageError("unknown option " + argument);
        } else {
            const auto command = Commands.find(argument);
            if (command == Commands.end()) {
                throw EUsageError("unknown command '" + argument + "'");
            }
            options.Command = command->second;
            // The walker now stands just behind the command's name, where ParseCommand starts.
            return;
        }
    }
}

// The command's options and arguments, in any order; "--" ends the options, "-" is an argument.
void ParseCommand(TArguments& args, TAdminOptions& options)
{
    bool optionsEnded = false;
    while (!args.AtEnd()) {
        const std::string argument = args.Next();
        // After "--" even a dashed text is an argument, so "delete -- -x" can name the user "-x".
        if (optionsEnded || argument == "-" || argument.rfind("-", 0) != 0) {
            options.Arguments.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // Tested after the arguments are sorted out, so "--help" behind "--" is an argument like
        // any other.
        if (argument == "--help" || argument == "-h") {
            options.Help = true;
            return;
        }
        const auto option =
            std::find_if(std::begin(CommandOptions), std::end(CommandOptions), [&](const TCommandOption& row) {
                return row.Command == options.Command && argument == row.Name;
            });
        if (option == std::end(CommandOptions)) {
            throw EUsageError("unknown option " + argument + " for this command");
        }
        if (!option->TakesValue) {
            // Checked before Apply: "--yes=no" has to be an error, since Apply would ignore the
            // "no" and set Yes.
            args.NoValue(argument);
        }
        option->Apply(options, option->TakesValue ? args.Value(argument) : std::string());
    }
}

void CheckStop(const TAdminOptions& options)
{
    // Exactly one of the two forms must be used; neither and both are refused.
    const bool sessions = !options.Arguments.empty();
    if (options.StopUser && sessions) {
        throw EUsageError("stop takes either sessions or --user NAME, not both");
    }
    if (!options.StopUser && !sessions) {
        throw EUsageError("stop needs the sessions to stop, or --user NAME");
    }
    // "--user=" gives a StopUser that is present but empty, and the two tests above count that as
    // given.
    if (options.StopUser && options.StopUser->empty()) {
        throw EUsageError("stop --user needs a user name");
    }
}

// The command's arguments, their number and what they must hold.
void CheckArguments(const TAdminOptions& options)
{
    const std::size_t count = options.Arguments.size();
    auto require = [](bool holds, const char* message) {
        if (!holds) {
            throw EUsageError(message);
        }
    };
    switch (options.Command) {
    case TAdminCommand::None:
        // Reached when the line held nothing but global options, or nothing at all.
        throw EUsageError("no command given");
    case TAdminCommand::Sessions:
    case TAdminCommand::Users:
        require(count == 0, "this command takes no arguments");
        break;
    case TAdminCommand::Stop:
        CheckStop(options);
        break;
    case TAdminCommand::Add:
        require(count == 1, "add takes one user name");
        // Reads the first argument, so it has to follow the count check.
        require(!options.Arguments[0].empty(), "add needs a user name");
        break;
    case TAdminCommand::Set:
        require(count == 1, "set takes one user (ID or name)");
        // Tests whether Admin was given, not its value: "--no-admin" stores false and still counts
        // as a change.
        require(options.NewName || options.Admin || options.NewPassword,
                "set needs something to change: --name NEW, --admin, --no-admin or --password");
        break;
    case TAdminCommand::Delete:
        require(count != 0, "delete needs the users to delete (IDs or names)");
        break;
    case TAdminCommand::Import:
        require(count == 1, "import takes one file");
        break;
    }
}

} // namespace

TAdminOptions ParseAdminCommandLine(const std::vector<std::string>& arguments)
{
    TAdminOptions options;
    TArguments args(arguments);
    ParseGlobal(args, options);
    // Has to come before CheckArguments, which would answer a bare "--help" with "no command
    // given".
    if (options.Help || options.Version) {
        return options;
    }
    ParseCommand(args, options);
    // The same for "set --help", which names no user.
    if (options.Help) {
        return options;
    }
    CheckArguments(options);
    return options;
}
