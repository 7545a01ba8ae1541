// kolvane-admin's command line: global options before the command, the command's own options in any order with its
// arguments, and a reason for every line it cannot run.
#include "admin/AdminCommandLine.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

namespace {

using ::PrintTo;

// What a line that parses asks for; the fields left out stay at their defaults.
struct TParsedCase
{
    // CaseName turns the row into the name of its test instance; gtest accepts letters, digits and
    // underscores there, and two rows of one suite must not share a name.
    const char* Name;
    std::vector<std::string> Arguments;
    TAdminCommand Command = TAdminCommand::None;
    std::vector<std::string> CommandArguments = {};
    // Host and Port stay empty rather than taking a default, so that the caller can tell "not
    // given" from a value and look elsewhere, as AdminServerLookupTest expects.
    std::optional<std::string> Host = std::nullopt;
    std::optional<std::int32_t> Port = std::nullopt;
    std::string User = "Admin";
    bool Tls = false;
    // Three states: --admin gives true, --no-admin gives false, and neither leaves it empty, which
    // means no change was asked for.
    std::optional<bool> Admin = std::nullopt;
    std::optional<std::string> NewName = std::nullopt;
    // The --user that follows stop lands here, while a --user before the command sets User. "stop
    // --user=anna" therefore leaves User at "Admin".
    std::optional<std::string> StopUser = std::nullopt;
    bool NewPassword = false;
    bool Yes = false;
    bool Help = false;
    bool Version = false;
};

// A row also checks what it leaves out, since the test compares those fields with the defaults
// above: NoAdmin still expects User "Admin" and Yes false. Designated initialisers must follow the
// order of the members, so a new member is named in the rows at its own place in that order.
const TParsedCase ParsedCases[] = {
    {.Name = "CommandAlone", .Arguments = {"users"}, .Command = TAdminCommand::Users},
    {.Name = "GlobalOptions",
     .Arguments = {"--host", "db.example", "--port", "9000", "--user", "anna", "--tls", "sessions"},
     .Command = TAdminCommand::Sessions,
     .Host = "db.example",
     .Port = 9000,
     .User = "anna",
     .Tls = true},
    {.Name = "EqualsFormOfValues",
     .Arguments = {"--host=db.example", "--port=9000", "--user=anna", "sessions"},
     .Command = TAdminCommand::Sessions,
     .Host = "db.example",
     .Port = 9000,
     .User = "anna"},
    {.Name = "FingerprintImpliesTls",
     .Arguments = {"--tls-fingerprint", std::string(64, 'a'), "users"},
     .Command = TAdminCommand::Users,
     .Tls = true},
    {.Name = "CommandOptionsAmongArguments",
     .Arguments = {"set", "--admin", "anna", "--name", "ann", "--password"},
     .Command = TAdminCommand::Set,
     .CommandArguments = {"anna"},
     .Admin = true,
     .NewName = "ann",
     .NewPassword = true},
    {.Name = "NoAdmin",
     .Arguments = {"set", "anna", "--no-admin"},
     .Command = TAdminCommand::Set,
     .CommandArguments = {"anna"},
     .Admin = false},
    {.Name = "StopByUser", .Arguments = {"stop", "--user=anna"}, .Command = TAdminCommand::Stop, .StopUser = "anna"},
    {.Name = "StopSessions",
     .Arguments = {"stop", "0123abcd", "4567ef01"},
     .Command = TAdminCommand::Stop,
     .CommandArguments = {"0123abcd", "4567ef01"}},
    {.Name = "AddAnAdministrator",
     .Arguments = {"add", "--admin", "boss"},
     .Command = TAdminCommand::Add,
     .CommandArguments = {"boss"},
     .Admin = true},
    {.Name = "DoubleDashEndsTheOptions",
     .Arguments = {"delete", "--", "--yes", "-x"},
     .Command = TAdminCommand::Delete,
     .CommandArguments = {"--yes", "-x"}},
    {.Name = "YesAfterTheUsers",
     .Arguments = {"delete", "anna", "bob", "--yes"},
     .Command = TAdminCommand::Delete,
     .CommandArguments = {"anna", "bob"},
     .Yes = true},
    {.Name = "DashIsAnArgument",
     .Arguments = {"import", "-"},
     .Command = TAdminCommand::Import,
     .CommandArguments = {"-"}},
    {.Name = "HelpBeforeTheCommandEndsTheLine", .Arguments = {"--help", "--bogus"}, .Help = true},
    {.Name = "HelpAfterTheCommandSkipsItsChecks",
     .Arguments = {"set", "--help"},
     .Command = TAdminCommand::Set,
     .Help = true},
    {.Name = "VersionEndsTheLine", .Arguments = {"--version", "list"}, .Version = true},
};

class AdminCommandLineParsedTest : public ::testing::TestWithParam<TParsedCase>
{
};

// Every field is compared for every row, so an option that sets something beyond its own field is
// noticed. A line that is refused throws out of the parser, and gtest reports the uncaught
// exception as a failure of that row.
TEST_P(AdminCommandLineParsedTest, TakesWhatTheLineSays)
{
    const TParsedCase& row = GetParam();
    const TAdminOptions options = ParseAdminCommandLine(row.Arguments);
    EXPECT_EQ(options.Command, row.Command);
    // What is left once the options and their values are taken out, in the order of the line: "set
    // --admin anna --name ann --password" leaves just "anna". After "--" nothing is an option any
    // more, so "--yes" and "-x" stay here and Yes remains false.
    EXPECT_EQ(options.Arguments, row.CommandArguments);
    EXPECT_EQ(options.Host, row.Host);
    EXPECT_EQ(options.Port, row.Port);
    EXPECT_EQ(options.User, row.User);
    EXPECT_EQ(options.Tls, row.Tls);
    // Comparing the optionals keeps an explicit false from --no-admin apart from an empty value;
    // testing them as plain conditions would mix up the two.
    EXPECT_EQ(options.Admin, row.Admin);
    EXPECT_EQ(options.NewName, row.NewName);
    EXPECT_EQ(options.StopUser, row.StopUser);
    EXPECT_EQ(options.NewPassword, row.NewPassword);
    EXPECT_EQ(options.Yes, row.Yes);
    // Help stops the checks. "--help --bogus" is not refused for the unknown option, and "set
    // --help" is not refused for its missing user, though it keeps the command so that the help
    // can be about it.
    EXPECT_EQ(options.Help, row.Help);
    // "list" is no command and is refused when it stands alone, so this row passes only if nothing
    // after --version is looked at.
    EXPECT_EQ(options.Version, row.Version);
}

INSTANTIATE_TEST_SUITE_P(Lines, AdminCommandLineParsedTest, ::testing::ValuesIn(ParsedCases), CaseName);

// A line that must be refused, with the full text of the reason; the rows fill the members by
// position, so their order here matters.
struct TRefusedCase
{
    const char* Name;
    std::vector<std::string> Arguments;
    std::string Message;
};

// An empty value and a missing one are different faults: "--host=" has a value, the empty text,
// and gets the message of the host check, while "--host" at the end of the line has none. Position
// counts as well: --format is known before the command, but after "users" it is refused as unknown
// for that command.
const TRefusedCase RefusedCases[] = {
    {"NoCommand", {}, "no command given"},
    {"UnknownCommand", {"list"}, "unknown command 'list'"},
    {"UnknownOption", {"--verbose", "users"}, "unknown option --verbose"},
    {"GlobalOptionAfterTheCommand", {"users", "--format", "json"}, "unknown option --format for this command"},
    {"OptionOfAnotherCommand", {"add", "x", "--yes"}, "unknown option --yes for this command"},
    {"MissingValue", {"--host"}, "option --host needs a value"},
    {"SwitchGivenAValue", {"delete", "anna", "--yes=1"}, "option --yes takes no value"},
    {"EmptyHost", {"--host=", "users"}, "--host needs a host name"},
    {"EmptyUser", {"--user", "", "users"}, "--user needs a user name"},
    {"BadPortOption", {"--port", "70000", "users"}, "'70000' is not a port number (1-65535)"},
    {"BadFormat", {"--format", "xml", "users"}, "'xml' is not a format (table, csv or json)"},
    {"ReplyLimitZero", {"--max-reply-mib", "0", "users"}, "'0' is not a reply limit in MiB (1-2047)"},
    {"BadFingerprint",
     {"--tls-fingerprint", "12:34", "users"},
     "'12:34' is not a SHA-256 fingerprint (32 bytes in hex)"},
    {"ListWithArguments", {"sessions", "all"}, "this command takes no arguments"},
    {"StopWithoutSessions", {"stop"}, "stop needs the sessions to stop, or --user NAME"},
    {"StopSessionsAndUser",
     {"stop", "0123abcd", "--user", "anna"},
     "stop takes either sessions or --user NAME, not both"},
    {"StopEmptyUser", {"stop", "--user", ""}, "stop --user needs a user name"},
    {"AddTwoNames", {"add", "anna", "bob"}, "add takes one user name"},
    {"AddEmptyName", {"add", ""}, "add needs a user name"},
    {"SetTwoUsers", {"set", "anna", "bob", "--admin"}, "set takes one user (ID or name)"},
    {"SetWithNothingToChange",
     {"set", "Admin"},
     "set needs something to change: --name NEW, --admin, --no-admin or --password"},
    {"SetToAnEmptyName", {"set", "Admin", "--name="}, "--name needs a new name (use delete to remove a user)"},
    {"AdminAndNoAdmin", {"set", "Admin", "--admin", "--no-admin"}, "--admin and --no-admin exclude each other"},
    {"DeleteNobody", {"delete", "--yes"}, "delete needs the users to delete (IDs or names)"},
    {"ImportTwoFiles", {"import", "a.csv", "b.csv"}, "import takes one file"},
};

class AdminCommandLineRefusedTest : public ::testing::TestWithParam<TRefusedCase>
{
};

// Passes when the parser throws EUsageError with the very text of the row. An exception of another
// type is not caught here and fails the test through gtest.
TEST_P(AdminCommandLineRefusedTest, SaysWhy)
{
    const TRefusedCase& row = GetParam();
    try {
        ParseAdminCommandLine(row.Arguments);
        // Reached only if nothing was thrown. FAIL() records the failure and returns from the
        // test.
        FAIL() << "accepted";
    } catch (const EUsageError& error) {
        EXPECT_EQ(error.Message(), row.Message);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, AdminCommandLineRefusedTest, ::testing::ValuesIn(RefusedCases), CaseName);

struct TPortCase
{
    const char* Name;
    const char* Text;
    // Empty when the text must be refused.
    std::optional<std::int32_t> Port;
};

// The rows sit on both sides of the limits: 1 and 65535 are taken, 0 and 65536 are not. A lenient
// conversion such as std::stoi would read "80x", "+80" and "000080" as 80, so these rows require
// the whole text to be plain digits and no longer than a port needs.
const TPortCase PortCases[] = {
    {"Lowest", "1", 1},
    {"Highest", "65535", 65535},
    {"Zero", "0", std::nullopt},
    {"TooHigh", "65536", std::nullopt},
    {"Empty", "", std::nullopt},
    {"Trailing", "80x", std::nullopt},
    {"Signed", "+80", std::nullopt},
    {"TooLong", "000080", std::nullopt},
};

class AdminPortTest : public ::testing::TestWithParam<TPortCase>
{
};

// A refusal is an empty result and no exception here; the message of the BadPortOption row comes
// from the command line parser.
TEST_P(AdminPortTest, TakesOnlyATcpPort)
{
    EXPECT_EQ(ParsePort(GetParam().Text), GetParam().Port);
}

INSTANTIATE_TEST_SUITE_P(Texts, AdminPortTest, ::testing::ValuesIn(PortCases), CaseName);

} // namespace
