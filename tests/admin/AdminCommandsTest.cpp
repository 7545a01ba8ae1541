// The commands run in process against the test serving end: which requests each run sends, in which order, and
// where the host and port come from.
#include "admin/AdminCommands.h"

#include "tests/support/CaseName.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestServerBroker.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t ClosedPort()
{
    std::uint16_t port = 0;
    ::close(ListenOnLoopback(TLoopback::IPv4, port));
    return port;
}

struct TRunResult
{
    int Status;
    std::string Out;
    std::string Err;
};

// One run with the given variables, client store and standard input.
TRunResult RunWith(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& variables,
                   TClientServer store = {}, const std::string& input = "")
{
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    TAdminEnvironment environment(in, out, err);
    environment.GetEnv = [&](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
    bool storeRead = false;
    environment.ClientServer = [&] {
        storeRead = true;
        return store;
    };
    environment.Exchange.Timeout = 5000;
    environment.Exchange.FirstWait = 5000;
    const int status = RunAdmin(arguments, environment);
    return {status, out.str(), err.str()};
}

struct TOrderCase
{
    const char* Name;
    std::vector<std::string> Arguments;
    std::string Input;
    std::vector<std::string> Calls; // at the server, after the login's DoLogin
};

using ::PrintTo;

const std::vector<std::string> Logout = {"DoAuthorize", "DoLogout"};

std::vector<std::string> Then(std::vector<std::string> calls)
{
    calls.insert(calls.end(), Logout.begin(), Logout.end());
    return calls;
}

const TOrderCase OrderCases[] = {
    {"Users", {"users"}, "", Then({"DoAuthorize", "DoRegUsers"})},
    {"Sessions", {"sessions"}, "", Then({"DoAuthorize", "DoActiveUsers"})},
    {"StopSessionsInOneRequest", {"stop", "s1", "s2"}, "", Then({"DoAuthorize", "DoActiveUsers"})},
    {"StopByUserListsFirst",
     {"stop", "--user", "User"},
     "",
     Then({"DoAuthorize", "DoActiveUsers", "DoAuthorize", "DoActiveUsers"})},
    {"Add", {"add", "new"}, "pw\n", Then({"DoAuthorize", "DoRegUsers"})},
    {"SetListsFirst", {"set", "User", "--admin"}, "", Then({"DoAuthorize", "DoRegUsers", "DoAuthorize", "DoRegUsers"})},
    {"DeleteOneRequestPerUser",
     {"delete", "User", "Admin"},
     "",
     Then({"DoAuthorize", "DoRegUsers", "DoAuthorize", "DoRegUsers", "DoAuthorize", "DoRegUsers"})},
    {"ImportOneRequestPerGoodLine",
     {"import", "-"},
     "a;pw;0\nbad\nb;pw;1\n",
     Then({"DoAuthorize", "DoRegUsers", "DoAuthorize", "DoRegUsers"})},
};

class AdminRequestOrderTest : public ::testing::TestWithParam<TOrderCase>
{
};

TEST_P(AdminRequestOrderTest, LogsInSendsTheCommandAndLogsOut)
{
    const TOrderCase& row = GetParam();
    TTestServerBroker broker;
    broker.OpenSession("User"); // a session for stop --user to find
    TTestServer server(broker);
    std::vector<std::string> arguments{"--host", server.Address(), "--port", std::to_string(server.Port())};
    arguments.insert(arguments.end(), row.Arguments.begin(), row.Arguments.end());

    const TRunResult run = RunWith(arguments, {{"KOLVANE_PASSWORD", "secret"}}, {}, row.Input);

    EXPECT_LE(run.Status, 4) << run.Err;
    std::vector<std::string> expected{"DoLogin"};
    expected.insert(expected.end(), row.Calls.begin(), row.Calls.end());
    EXPECT_EQ(broker.Calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Commands, AdminRequestOrderTest, ::testing::ValuesIn(OrderCases), CaseName);

TEST(AdminRequestOrderTest, FailedLoginSendsNothingMore)
{
    TTestServerBroker broker;
    TTestServer server(broker);
    const TRunResult run = RunWith({"--host", server.Address(), "--port", std::to_string(server.Port()), "users"},
                                   {{"KOLVANE_PASSWORD", "wrong"}});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(broker.Calls(), std::vector<std::string>{"DoLogin"});
}

TEST(AdminRequestOrderTest, UsageErrorSendsNothing)
{
    TTestServerBroker broker;
    TTestServer server(broker);
    const TRunResult run = RunWith({"--host", server.Address(), "--port", std::to_string(server.Port()), "add", "x"},
                                   {{"KOLVANE_PASSWORD", "secret"}}, {}, "");
    EXPECT_EQ(run.Status, 2);
    EXPECT_TRUE(broker.Calls().empty());
}

// Where the server is looked for: the option, else the variable, else the client's store, else the default.
struct TServerCase
{
    const char* Name;
    bool HostOption, PortOption; // the option names the test server
    const char* HostVariable;    // "server", "bad" (a closed port / unknown host) or nullptr for unset
    const char* PortVariable;
    const char* StoreHost; // likewise, for the client's store
    const char* StorePort;
    bool Reaches; // the run reaches the test server
};

const TServerCase ServerCases[] = {
    {"OptionsBeatEverything", true, true, "bad", "bad", "bad", "bad", true},
    {"VariablesBeatTheStore", false, false, "server", "server", "bad", "bad", true},
    {"StoreWhenNothingElse", false, false, nullptr, nullptr, "server", "server", true},
    {"PortFromTheStoreHostFromTheVariable", false, false, "server", nullptr, "bad", "server", true},
    {"VariableBeatsTheStoreForThePort", false, false, nullptr, "bad", "server", "server", false},
    {"EmptyVariableCountsAsUnset", false, false, "", "", "server", "server", true},
};

class AdminServerLookupTest : public ::testing::TestWithParam<TServerCase>
{
};

TEST_P(AdminServerLookupTest, ReachesTheServerNamedFirst)
{
    const TServerCase& row = GetParam();
    TTestServerBroker broker;
    TTestServer server(broker);
    const std::string port = std::to_string(server.Port());
    const std::string closed = std::to_string(ClosedPort());
    auto host = [&](const char* which) {
        return std::string(which) == "server" ? server.Address() : std::string("127.0.0.2");
    };
    auto portOf = [&](const char* which) { return std::string(which) == "server" ? port : closed; };

    std::vector<std::string> arguments;
    if (row.HostOption) {
        arguments.insert(arguments.end(), {"--host", server.Address()});
    }
    if (row.PortOption) {
        arguments.insert(arguments.end(), {"--port", port});
    }
    arguments.push_back("users");
    std::map<std::string, std::string> variables{{"KOLVANE_PASSWORD", "secret"}};
    if (row.HostVariable) {
        variables["KOLVANE_HOST"] = *row.HostVariable ? host(row.HostVariable) : "";
    }
    if (row.PortVariable) {
        variables["KOLVANE_PORT"] = *row.PortVariable ? portOf(row.PortVariable) : "";
    }
    TClientServer store;
    if (row.StoreHost) {
        store.Host = host(row.StoreHost);
    }
    if (row.StorePort) {
        store.Port = std::stoi(portOf(row.StorePort));
    }

    const TRunResult run = RunWith(arguments, variables, store);
    EXPECT_EQ(run.Status == 0, row.Reaches) << run.Err;
}

INSTANTIATE_TEST_SUITE_P(Lookup, AdminServerLookupTest, ::testing::ValuesIn(ServerCases), CaseName);

// A users list of about 1.3 MiB against a limit of 1 MiB, set by the option or by the client's setting.
TEST(AdminReplyLimitTest, AReplyOverTheLimitIsRefusedNamingTheLimit)
{
    TTestServerBroker broker;
    for (int i = 0; i < 60000; ++i) {
        broker.AddUser(100 + i, "user-with-a-long-name-" + std::to_string(i), "pw", false);
    }
    TTestServer server(broker);
    const std::vector<std::string> at = {"--host", server.Address(), "--port", std::to_string(server.Port())};
    auto run = [&](std::vector<std::string> options, TClientServer store) {
        std::vector<std::string> arguments = at;
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("users");
        return RunWith(arguments, {{"KOLVANE_PASSWORD", "secret"}}, store);
    };
    TClientServer limited;
    limited.MaxReplyMiB = 1;
    for (const TRunResult& refused : {run({"--max-reply-mib", "1"}, {}), run({}, limited)}) {
        EXPECT_EQ(refused.Status, 3) << "an exchange failure";
        EXPECT_NE(refused.Err.find("МиБ) больше предела клиента: 1 МиБ (настройка MaxReplyMiB)"), std::string::npos)
            << refused.Err;
    }
    EXPECT_EQ(run({}, {}).Status, 0) << "the default limit takes the list";
    const TRunResult taken = run({"--max-reply-mib", "8"}, limited);
    EXPECT_EQ(taken.Status, 0) << "the option goes before the setting: " << taken.Err;
    EXPECT_EQ(run({"--max-reply-mib", "0"}, {}).Status, 2);
}

} // namespace
