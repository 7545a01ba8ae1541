#include "server/CommandLine.h"

#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"

#include <cstdlib>
#include <gtest/gtest.h>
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

constexpr std::size_t MiB = 1024 * 1024;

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
    const char* MessagePart;
};

class CommandLineBadTest : public ::testing::TestWithParam<TBadLine>
{
};

TEST_P(CommandLineBadTest, IsRefusedWithAReason)
{
    try {
        ParseCommandLine(GetParam().Arguments);
        FAIL() << "accepted";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find(GetParam().MessagePart), std::string::npos) << e.Message();
    }
}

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
        if (const char* old = std::getenv(name)) {
            m_old = old, m_had = true;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~TEnvironment()
    {
        if (m_had) {
            ::setenv(m_name, m_old.c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

TEST(StoreOptionTest, TheStoreComesFromTheOptionElseTheEnvironmentUnlessAFileIsGiven)
{
    const TEnvironment variable(StoreVariable, "host=/run/db dbname=users");
    EXPECT_EQ(ParseCommandLine({}).Server.Store, "host=/run/db dbname=users");
    EXPECT_EQ(ParseCommandLine({"--store", "dbname=other"}).Server.Store, "dbname=other");
    EXPECT_EQ(ParseCommandLine({"--db", "x.db"}).Server.Store, "") << "a file given names the store";
    const TCommandLine copy = ParseCommandLine({"--db", "x.db", "--copy-to", "dbname=k"});
    EXPECT_EQ(copy.CopyTo, "dbname=k");
    EXPECT_EQ(ParseCommandLine({}).Server.StoreTimeout, DefaultStoreTimeout);
    EXPECT_EQ(ParseCommandLine({"--store-timeout", "750"}).Server.StoreTimeout, std::chrono::milliseconds(750));
}

TEST(DefaultDbPathTest, FollowsXdgDataHomeThenHome)
{
    TEnvironment home("HOME", "/home/tester");
    {
        TEnvironment xdg("XDG_DATA_HOME", "/data/xdg");
        EXPECT_EQ(DefaultDbPath(), "/data/xdg/kolvane/users.db");
    }
    {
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
    struct stat info
    {
    };
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

} // namespace
