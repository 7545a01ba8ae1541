/*
 * Checks how ParseCommandLine turns arguments into a TCommandLine, and that the table from
 * ServerOptions() agrees with the help text, the man page, the guide and the bash completion.
 * Parameterised tests feed rows of arguments and compare the resulting fields, or the message of
 * the Exception thrown. Tests of the store variable and the default path set the environment
 * through TEnvironment, which puts the old value back when its scope ends. The man page and the
 * guide are each read into a list and a map of options, which ExpectTheTableIn then compares with
 * the table.
 */
#include "server/CommandLine.h"

#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

struct TGoodLine
{
    const char* Name;
    std::vector<std::string> Arguments;
    std::string Host;
    std::uint16_t Port;
    std::string DbPath;
    int MaxConnections;
};

using ::PrintTo;

class CommandLineGoodTest : public ::testing::TestWithParam<TGoodLine>
{
};

TEST_P(CommandLineGoodTest, Parses)
{
    const TCommandLine line = ParseCommandLine(GetParam().Arguments);
    EXPECT_EQ(line.Server.Host, GetParam().Host);
    EXPECT_EQ(line.Server.Port, GetParam().Port);
    EXPECT_EQ(line.Server.DbPath, GetParam().DbPath);
    EXPECT_EQ(line.Server.MaxConnections, GetParam().MaxConnections);
}

// The brackets around an IPv6 address are dropped while its colons stay: "[::1]:0" gives the host
// "::1" and port 0. Ports 0 and 65535 are the accepted ends of the range. A repeated option
// replaces the earlier value as a whole, so "a:1" followed by "b:2" leaves nothing of "a:1".
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineGoodTest,
    ::testing::Values(TGoodLine{"Defaults", {}, "localhost", 8890, "", 256},
                      TGoodLine{"HostAndPort", {"--listen", "127.0.0.1:9000"}, "127.0.0.1", 9000, "", 256},
                      TGoodLine{"BracketedV6", {"--listen", "[::1]:0"}, "::1", 0, "", 256},
                      TGoodLine{"HighestPort", {"--listen", "example.org:65535"}, "example.org", 65535, "", 256},
                      TGoodLine{"AllOptions",
                                {"--db", "/tmp/u.db", "--max-connections", "1", "--listen", "[::]:8891"},
                                "::",
                                8891,
                                "/tmp/u.db",
                                1},
                      TGoodLine{"LastListenWins", {"--listen", "a:1", "--listen", "b:2"}, "b", 2, "", 256}),
    CaseName);

struct TLimitLine
{
    const char* Name;
    std::vector<std::string> Arguments;
    int PerAddress;
    std::size_t ReplyMemory;
    int Threads;
};

class CommandLineLimitTest : public ::testing::TestWithParam<TLimitLine>
{
};

TEST_P(CommandLineLimitTest, Parses)
{
    const TCommandLine line = ParseCommandLine(GetParam().Arguments);
    EXPECT_EQ(line.Server.MaxConnectionsPerAddress, GetParam().PerAddress);
    EXPECT_EQ(line.Server.ReplyMemory, GetParam().ReplyMemory);
    EXPECT_EQ(line.Server.Threads, GetParam().Threads);
}

// The option counts in MiB while the parsed field holds bytes: "--reply-memory 1024" must give
// 1024 * 1048576 = 1073741824.
constexpr std::size_t MiB = 1024 * 1024;

// Each row after the first sets one option and repeats the defaults of the other two, so a value
// stored in the wrong field fails as well.
INSTANTIATE_TEST_SUITE_P(Options, CommandLineLimitTest,
                         ::testing::Values(TLimitLine{"Defaults", {}, 32, 256 * MiB, 0},
                                           TLimitLine{
                                               "PerAddress", {"--max-connections-per-address", "1"}, 1, 256 * MiB, 0},
                                           TLimitLine{"ReplyMemory", {"--reply-memory", "1024"}, 32, 1024 * MiB, 0},
                                           TLimitLine{"Threads", {"--threads", "4"}, 32, 256 * MiB, 4}),
                         CaseName);

struct TBadLine
{
    const char* Name;
    std::vector<std::string> Arguments;
    // Only a part of the message, so the rest of the wording may change without breaking the row.
    const char* MessagePart;
};

class CommandLineBadTest : public ::testing::TestWithParam<TBadLine>
{
};

TEST_P(CommandLineBadTest, IsRefusedWithAReason)
{
    try {
        ParseCommandLine(GetParam().Arguments);
        // FAIL records the failure and returns from the test. Without it, a line that parses
        // without an exception would pass unnoticed.
        FAIL() << "accepted";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find(GetParam().MessagePart), std::string::npos) << e.Message();
    }
}

// Several rows sit just outside an accepted range: port 65536 is one above the highest, and 0 is
// one below the smallest connection count. "::1:8890" is refused because its last colon could
// belong to the address as well as to the port. Values with a unit, such as "256M" or "2s", are
// refused rather than read up to the letter.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineBadTest,
    ::testing::Values(TBadLine{"UnknownOption", {"--port", "1"}, "unknown option '--port'"},
                      TBadLine{"MissingValue", {"--listen"}, "a value is missing"},
                      TBadLine{"NoPort", {"--listen", "localhost"}, "expected HOST:PORT"},
                      TBadLine{"EmptyHost", {"--listen", ":8890"}, "host is missing"},
                      TBadLine{"PortTooHigh", {"--listen", "localhost:65536"}, "not a port number"},
                      TBadLine{"PortNotANumber", {"--listen", "localhost:http"}, "not a port number"},
                      TBadLine{"NegativePort", {"--listen", "localhost:-1"}, "not a port number"},
                      TBadLine{"BareV6", {"--listen", "::1:8890"}, "in brackets"},
                      TBadLine{"UnclosedBracket", {"--listen", "[::1:8890"}, "expected [ADDRESS]:PORT"},
                      TBadLine{"ZeroConnections", {"--max-connections", "0"}, "--max-connections"},
                      TBadLine{"NegativeConnections", {"--max-connections", "-5"}, "--max-connections"},
                      TBadLine{"EmptyDb", {"--db", ""}, "--db"},
                      TBadLine{
                          "ZeroPerAddress", {"--max-connections-per-address", "0"}, "--max-connections-per-address"},
                      TBadLine{"ZeroReplyMemory", {"--reply-memory", "0"}, "--reply-memory"},
                      TBadLine{"ReplyMemoryInBytes", {"--reply-memory", "256M"}, "--reply-memory"},
                      TBadLine{"ZeroThreads", {"--threads", "0"}, "--threads"},
                      TBadLine{"TooManyThreads", {"--threads", "1025"}, "--threads"},
                      TBadLine{"EmptyAuditLog", {"--audit-log", ""}, "--audit-log: the file name is empty"},
                      TBadLine{"MetricsWithoutPort", {"--metrics-listen", "localhost"}, "--metrics-listen: expected"},
                      TBadLine{"UnknownLogFormat", {"--log-format", "xml"}, "--log-format: expected text or json"},
                      TBadLine{"TicketKeyWithoutTls", {"--tls-ticket-key", "t.key"}, "needs --tls-listen"},
                      TBadLine{"EmptyStore", {"--store", ""}, "--store"},
                      TBadLine{"StoreAndDb", {"--store", "dbname=k", "--db", "x.db"}, "exclude each other"},
                      TBadLine{"StoreTimeoutTooShort", {"--store-timeout", "99"}, "--store-timeout"},
                      TBadLine{"StoreTimeoutInSeconds", {"--store-timeout", "2s"}, "--store-timeout"},
                      TBadLine{"CopyWithoutDb", {"--copy-to", "dbname=k"}, "needs --db FILE"}),
    CaseName);

TEST(CommandLineServiceTest, AuditMetricsAndLogFormat)
{
    const TCommandLine none = ParseCommandLine({});
    EXPECT_EQ(none.Server.AuditLog, "");
    EXPECT_FALSE(none.Server.MetricsListen);
    EXPECT_EQ(none.Server.LogFormat, TLogFormat::Text);

    const TCommandLine all = ParseCommandLine(
        {"--audit-log", "/var/log/kolvane/audit.jsonl", "--metrics-listen", "[::1]:9890", "--log-format", "json"});
    EXPECT_EQ(all.Server.AuditLog, "/var/log/kolvane/audit.jsonl");
    // ASSERT rather than EXPECT, since the next lines dereference the value and must not run when
    // it is absent.
    ASSERT_TRUE(all.Server.MetricsListen);
    EXPECT_EQ(all.Server.MetricsListen->Host, "::1");
    EXPECT_EQ(all.Server.MetricsListen->Port, 9890);
    EXPECT_EQ(all.Server.LogFormat, TLogFormat::Json);
}

// Sets an environment variable for one test and restores it.
class TEnvironment
{
public:
    TEnvironment(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied before the variable changes, because the pointer from getenv may
        // no longer be valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) {
            m_old = old, m_had = true;
        }
        // A null value removes the variable for the scope, which differs from setting it to an
        // empty string.
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Objects for the same variable must end in the reverse order of their creation, as nested
    // scopes ensure; otherwise an outer value would be restored too early.
    ~TEnvironment()
    {
        if (m_had) {
            ::setenv(m_name, m_old.c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    // Only the pointer is kept, and the destructor uses it again, so the name must outlive the
    // object; string literals do.
    const char* m_name;
    std::string m_old;
    // Tells a variable that was set but empty from one that was not set, which m_old alone cannot
    // show.
    bool m_had = false;
};

TEST(StoreOptionTest, TheStoreComesFromTheOptionElseTheEnvironmentUnlessAFileIsGiven)
{
    // Stays set for the whole test, so each line below shows what wins over it: "--store" replaces
    // the value and "--db" empties it. Giving both options at once is an error, which the
    // StoreAndDb row covers.
    const TEnvironment variable(StoreVariable, "host=/run/db dbname=users");
    EXPECT_EQ(ParseCommandLine({}).Server.Store, "host=/run/db dbname=users");
    EXPECT_EQ(ParseCommandLine({"--store", "dbname=other"}).Server.Store, "dbname=other");
    EXPECT_EQ(ParseCommandLine({"--db", "x.db"}).Server.Store, "") << "a file given names the store";
    const TCommandLine copy = ParseCommandLine({"--db", "x.db", "--copy-to", "dbname=k"});
    EXPECT_EQ(copy.CopyTo, "dbname=k");
    EXPECT_EQ(ParseCommandLine({}).Server.StoreTimeout, DefaultStoreTimeout);
    // A bare number counts as milliseconds.
    EXPECT_EQ(ParseCommandLine({"--store-timeout", "750"}).Server.StoreTimeout, std::chrono::milliseconds(750));
}

TEST(DefaultDbPathTest, FollowsXdgDataHomeThenHome)
{
    // HOME stays fixed while XDG_DATA_HOME changes, so a path under /home/tester shows that the
    // fallback was taken.
    TEnvironment home("HOME", "/home/tester");
    {
        TEnvironment xdg("XDG_DATA_HOME", "/data/xdg");
        EXPECT_EQ(DefaultDbPath(), "/data/xdg/kolvane/users.db");
    }
    {
        // A relative XDG_DATA_HOME counts as not set, so the result must equal the one for the
        // removed variable below.
        TEnvironment xdg("XDG_DATA_HOME", "relative/ignored");
        EXPECT_EQ(DefaultDbPath(), "/home/tester/.local/share/kolvane/users.db");
    }
    TEnvironment xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(DefaultDbPath(), "/home/tester/.local/share/kolvane/users.db");
}

TEST(DefaultDbPathTest, CreatesMissingFoldersPrivately)
{
    TTempFolder folder;
    const std::string target = folder.Path() + "/a/b/kolvane";
    CreateFolders(target);
    CreateFolders(target); // existing folders are fine
    // The keyword struct is needed because stat is also the name of a function, which would
    // otherwise hide the type.
    struct stat info
    {
    };
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits and leaves the permissions: 0700 lets the owner alone
    // list, enter or change the folder. Only the innermost folder is checked.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The served options the command line leaves at their defaults start the server as a TServerConfig made in code
// does.
TEST(ServerOptionTableTest, DefaultsAreTheServersOwn)
{
    // The fields are compared one by one, so a new option is covered here only once it has its own
    // line.
    const TServerConfig config;
    const TServerConfig line = ParseCommandLine({}).Server;
    EXPECT_EQ(line.Host, config.Host);
    EXPECT_EQ(line.Port, config.Port);
    EXPECT_EQ(line.PlainListen, config.PlainListen);
    EXPECT_EQ(line.StoreTimeout, config.StoreTimeout);
    EXPECT_EQ(line.MaxConnections, config.MaxConnections);
    EXPECT_EQ(line.MaxConnectionsPerAddress, config.MaxConnectionsPerAddress);
    EXPECT_EQ(line.ReplyMemory, config.ReplyMemory);
    EXPECT_EQ(line.Threads, config.Threads);
    EXPECT_EQ(line.Sessions.MaxPerUser, config.Sessions.MaxPerUser);
    EXPECT_EQ(line.LogFormat, config.LogFormat);
}

TEST(ServerOptionTableTest, HelpShowsEveryOptionWithItsDefault)
{
    const std::string help = UsageText();
    for (const TServerOption& option : ServerOptions()) {
        const std::string head = std::string(option.Name) + (option.Argument ? std::string(" ") + option.Argument : "");
        // The help indents each option by two spaces. A head below 23 characters has its text on
        // the same line, while a longer one is followed by a line break: "--db FILE" has 9 and
        // gets a space, but "--max-connections-per-address" already has 29 without an argument.
        EXPECT_NE(help.find("  " + head + (head.size() < 23 ? " " : "\n")), std::string::npos) << head;
        if (std::string(option.Help).find("{default}") != std::string::npos) {
            EXPECT_NE(help.find("(default " + option.Default), std::string::npos) << head;
        }
    }
    // A brace left over would mean that a placeholder such as {default} was not filled in, so no
    // help text may use a brace of its own.
    EXPECT_EQ(help.find('{'), std::string::npos) << help;
}

std::string ReadText(const char* path)
{
    std::ifstream file(path);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. An
    // unreadable file is reported here and then read as empty text.
    EXPECT_TRUE(file) << path;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A man page's line as it reads: without font changes, "\-" as "-".
std::string Unroff(std::string line)
{
    // Font changes go first, then the escaped hyphens: "\fB\-\-db\fR \fIFILE\fR" becomes "\-\-db
    // FILE" and then "--db FILE", the form in which the table's entries are compared.
    for (const char* escape : {"\\fB", "\\fI", "\\fR", "\\fP"}) {
        for (auto at = line.find(escape); at != std::string::npos; at = line.find(escape)) {
            line.erase(at, 3);
        }
    }
    for (auto at = line.find("\\-"); at != std::string::npos; at = line.find("\\-", at)) {
        // Only the backslash goes, so the position now points at the hyphen and the search
        // continues from there.
        line.erase(at, 1);
    }
    return line;
}

// The options of the man page's OPTIONS section ("--name ARG", as each .TP heading lists them), each with the
// text of its entry.
std::map<std::string, std::string> ManPageOptions(std::vector<std::string>& order)
{
    std::istringstream page(ReadText(KOLVANE_SERVER_MAN_PAGE));
    std::map<std::string, std::string> options;
    std::vector<std::string> heading;
    bool inOptions = false;
    bool headingNext = false;
    for (std::string line; std::getline(page, line);) {
        // Any section heading ends the options, and only the exact line ".SH OPTIONS" starts them
        // again.
        if (line.starts_with(".SH")) {
            inOptions = line == ".SH OPTIONS";
            continue;
        }
        if (!inOptions) {
            continue;
        }
        if (line == ".TP") {
            headingNext = true;
            continue;
        }
        // Entry text is converted as well as headings, since a default written with "\-" could not
        // be found otherwise.
        line = Unroff(line);
        if (headingNext) {
            headingNext = false;
            heading.clear();
            std::istringstream names(line);
            // One heading may name several options, split at the commas; std::ws drops the blank
            // after each comma, so "--x A, --y" gives "--x A" and "--y".
            for (std::string name; std::getline(names >> std::ws, name, ',');) {
                heading.push_back(name);
                // The list keeps repeats that the map would merge, so an option documented twice
                // fails the later comparison.
                order.push_back(name);
                options[name] += line + "\n";
            }
            continue;
        }
        // The text goes to each option of the current heading. Before the first heading the list
        // is empty and the line is dropped.
        for (const std::string& name : heading) {
            options[name] += line + "\n";
        }
    }
    return options;
}

// The options of the server guide's table ("| `--name ARG`, `--other` | default | meaning |"), each with its
// default cell.
std::map<std::string, std::string> GuideOptions(std::vector<std::string>& order)
{
    std::istringstream guide(ReadText(KOLVANE_SERVER_GUIDE));
    std::map<std::string, std::string> options;
    for (std::string line; std::getline(guide, line);) {
        if (!line.starts_with("| `--")) {
            continue;
        }
        line = std::regex_replace(line, std::regex("\\\\[|]"), "/"); // an escaped "|" stays in its cell
        // The bar at index 0 opens the row, so the search starts at 1. In "| `--a B` | 7 | text"
        // the next bars are at 10 and 14: the names are the 9 characters from index 1, and the
        // default cell is the 14 - 10 - 1 = 3 characters " 7 ".
        const auto second = line.find('|', 1);
        const std::string names = line.substr(1, second - 1);
        const std::string defaults = line.substr(second + 1, line.find('|', second + 1) - second - 1);
        // The iterator below refers to this object and to names instead of copying them, so both
        // must live as long as the loop.
        const std::regex name("`([^`]+)`");
        for (auto at = std::sregex_iterator(names.begin(), names.end(), name); at != std::sregex_iterator(); ++at) {
            const std::string option = std::regex_replace((*at)[1].str(), std::regex("/"), "|");
            order.push_back(option);
            options[option] = defaults;
        }
    }
    return options;
}

// Every option of the table, as "--name ARG", each once, and every one with a default names it in its entry.
void ExpectTheTableIn(const std::map<std::string, std::string>& entries, std::vector<std::string> listed)
{
    std::vector<std::string> expected;
    for (const TServerOption& option : ServerOptions()) {
        const std::string head = std::string(option.Name) + (option.Argument ? std::string(" ") + option.Argument : "");
        expected.push_back(head);
        const auto entry = entries.find(head);
        // An option without an entry is passed over here, because the comparison of the lists at
        // the end reports it.
        if (entry != entries.end()) {
            // An empty default is found in any text, so options without one pass.
            EXPECT_NE(entry->second.find(option.Default), std::string::npos)
                << head << " does not name its default " << option.Default << ":\n"
                << entry->second;
        }
    }
    // The documents may list the options in any order. Sorting keeps repeats side by side, so
    // missing, extra and repeated options all make the lists differ.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST(ServerOptionTableTest, ManPageListsExactlyTheOptionsWithTheirDefaults)
{
    std::vector<std::string> listed;
    const std::map<std::string, std::string> page = ManPageOptions(listed);
    ExpectTheTableIn(page, listed);
}

TEST(ServerOptionTableTest, GuideListsExactlyTheOptionsWithTheirDefaults)
{
    std::vector<std::string> listed;
    const std::map<std::string, std::string> guide = GuideOptions(listed);
    ExpectTheTableIn(guide, listed);
}

// The bash completion offers every option, and after one that takes a value offers no further option.
TEST(ServerOptionTableTest, CompletionKnowsEveryOption)
{
    const std::string script = ReadText(KOLVANE_SERVER_COMPLETION);
    const std::string lead = "compgen -W \"";
    // The word list is recognised by its first word, so the script must keep "--listen" at the
    // front of it.
    const auto offered = script.find(lead + "--listen");
    ASSERT_NE(offered, std::string::npos);
    const auto first = offered + lead.size();
    std::istringstream words(script.substr(first, script.find('"', first) - first));
    std::set<std::string> names{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    // The text before the word list should hold the case labels of the options that take a value.
    const std::string cases = script.substr(0, offered);
    std::set<std::string> expected;
    for (const TServerOption& option : ServerOptions()) {
        expected.insert(option.Name);
        // The option must stand as a whole case label, between a blank or bar and a bar or closing
        // parenthesis. "--store" is therefore not found in "--store-timeout)", where a hyphen
        // follows it.
        const std::regex pattern("[ |]" + std::string(option.Name) + "[|)]");
        // Compared in both directions: an option with a value must have a label, and a switch must
        // not have one.
        EXPECT_EQ(std::regex_search(cases, pattern), option.Argument != nullptr)
            << option.Name << (option.Argument ? " takes a value: no options after it" : " is a switch");
    }
    EXPECT_EQ(names, expected);
}

} // namespace
