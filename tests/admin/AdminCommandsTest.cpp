// The commands run in process against the test serving end: which requests each run sends, in which order, and
// where the host and port come from.
#include "admin/AdminCommands.h"

#include "platform/Cp1251.h"
#include "protocol/Frame.h"
#include "tests/support/CaseName.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestServerBroker.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t ClosedPort()
{
    // Port 0 asks the system for any free port; ListenOnLoopback puts the number it got into this
    // variable.
    std::uint16_t port = 0;
    ::close(ListenOnLoopback(TLoopback::IPv4, port));
    // The listener is closed by now, so a connection to the number is refused. Nothing reserves
    // it, so it should be used soon, before another socket can get it.
    return port;
}

struct TRunResult
{
    // The exit statuses these tests expect: 0 for a finished run, also when the user declined; 1
    // when the server refuses; 2 for a usage error; 3 when the exchange fails; 4 when some of the
    // items failed.
    int Status;
    std::string Out;
    std::string Err;
};

// One run with the given variables, client store and standard input; `limitMs` bounds every wait of an
// exchange; `terminal`: standard input is a terminal.
TRunResult RunWith(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& variables,
                   TClientServer store = {}, const std::string& input = "", std::uint32_t limitMs = 5000,
                   bool terminal = false)
{
    // The run reads this text as standard input and then meets the end of the stream, so a test
    // that gives too few lines gets a failed read and does not hang.
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    TAdminEnvironment environment(in, out, err);
    // With true the run asks its questions, such as the one before a delete, and takes the answers
    // from the input text.
    environment.InTerminal = terminal;
    // Needed before the first reply is read, since the packet classes have to be known to decode
    // it. It is called for every run in the same process, so it must bear repetition.
    RegisterPacketClasses();
    // Behaves like getenv: a null pointer for an unset variable, otherwise the text, which may be
    // empty. The pointer leads into the caller's map, which outlives RunAdmin, so it stays valid
    // for the whole run.
    environment.GetEnv = [&](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
    bool storeRead = false;
    environment.ClientServer = [&] {
        storeRead = true;
        return store;
    };
    // Both waits get the same limit; if FirstWait kept its own default, a run against a silent
    // server could last longer or shorter than the test asked for.
    environment.Exchange.Timeout = limitMs;
    environment.Exchange.FirstWait = limitMs;
    const int status = RunAdmin(arguments, environment);
    return {status, out.str(), err.str()};
}

struct TOrderCase
{
    const char* Name;
    std::vector<std::string> Arguments;
    // Standard input of the run. The login password comes from KOLVANE_PASSWORD, so the first line
    // is free for the command: the new user's password for add, the file itself for "import -".
    std::string Input;
    std::vector<std::string> Calls; // at the server, after the login's DoLogin
};

using ::PrintTo;

// The end of every successful run. It must stay above OrderCases: both are initialised at start-up
// in the order they are written, and the rows read this vector through Then.
const std::vector<std::string> Logout = {"DoAuthorize", "DoLogout"};

// Appends the logout to a command's calls: Then({"DoAuthorize", "DoRegUsers"}) gives DoAuthorize,
// DoRegUsers, DoAuthorize, DoLogout. The vector is taken by value, so the copy can be changed and
// returned.
std::vector<std::string> Then(std::vector<std::string> calls)
{
    calls.insert(calls.end(), Logout.begin(), Logout.end());
    return calls;
}

// Every request after the login shows up as a pair, DoAuthorize and then its own call, so the
// pairs count the requests. "delete User Admin" has three: one to list the users and one for each
// of the two names. The import has two, because the line "bad" has a single field and is refused
// before anything is sent. "stop s1 s2" has one, as both sessions travel together and no list is
// needed.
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

// Runs the command against a real server on top of a recording broker and compares the whole list
// of calls, so a call too many, a missing logout or a changed order fails.
TEST_P(AdminRequestOrderTest, LogsInSendsTheCommandAndLogsOut)
{
    const TOrderCase& row = GetParam();
    TTestServerBroker broker;
    broker.OpenSession("User"); // a session for stop --user to find
    TTestServer server(broker);
    // The connection options go before the command, as the parser refuses global options that come
    // after it.
    std::vector<std::string> arguments{"--host", server.Address(), "--port", std::to_string(server.Port())};
    arguments.insert(arguments.end(), row.Arguments.begin(), row.Arguments.end());

    const TRunResult run = RunWith(arguments, {{"KOLVANE_PASSWORD", "secret"}}, {}, row.Input);

    // The row is about the calls, so an ordinary status from 0 to 4 will do: the import row, for
    // one, contains a bad line and does not end with 0. The error text is shown if the run ended
    // in some other way.
    EXPECT_LE(run.Status, 4) << run.Err;
    // The login has no DoAuthorize before it, since there is no session yet to check.
    std::vector<std::string> expected{"DoLogin"};
    expected.insert(expected.end(), row.Calls.begin(), row.Calls.end());
    EXPECT_EQ(broker.Calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Commands, AdminRequestOrderTest, ::testing::ValuesIn(OrderCases), CaseName);

// A plain TEST may share the suite name of the fixture above, because the parameterised tests are
// registered under the prefixed name Commands/AdminRequestOrderTest.
TEST(AdminRequestOrderTest, FailedLoginSendsNothingMore)
{
    TTestServerBroker broker;
    TTestServer server(broker);
    const TRunResult run = RunWith({"--host", server.Address(), "--port", std::to_string(server.Port()), "users"},
                                   {{"KOLVANE_PASSWORD", "wrong"}});
    EXPECT_EQ(run.Status, 1);
    // No logout follows either: a refused login leaves no session to end.
    EXPECT_EQ(broker.Calls(), std::vector<std::string>{"DoLogin"});
}

// The line "add x" parses, but it needs a password for the new user and standard input is empty.
// The run must find that out before it connects, so that not even a login reaches the broker.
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
    // Host and port are looked up separately, so a row sets the sources of both on their own.
    const char* Name;
    bool HostOption, PortOption; // the option names the test server
    const char* HostVariable;    // "server", "bad" (a closed port / unknown host) or nullptr for unset
    const char* PortVariable;
    const char* StoreHost; // likewise, for the client's store
    const char* StorePort;
    bool Reaches; // the run reaches the test server
};

// The row VariableBeatsTheStoreForThePort expects a failure: the closed port from the variable
// must be used although the store has the right one. It also shows that a source that was chosen
// but does not work is not followed by a try of the next. An empty variable, in contrast, is
// passed over and the store decides.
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

// Turns the words of the row into real addresses, since the port of the test server is known only
// once it runs, then checks whether the run got through to it.
TEST_P(AdminServerLookupTest, ReachesTheServerNamedFirst)
{
    const TServerCase& row = GetParam();
    TTestServerBroker broker;
    TTestServer server(broker);
    const std::string port = std::to_string(server.Port());
    // Taken while the test server already holds its own port, so that "bad" and "server" stand for
    // different numbers.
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
    // A null pointer leaves the variable out of the map, that is unset, while an empty text puts
    // it in with an empty value. The inner test looks at the first character to tell an empty text
    // from a word.
    if (row.HostVariable) {
        variables["KOLVANE_HOST"] = *row.HostVariable ? host(row.HostVariable) : "";
    }
    if (row.PortVariable) {
        variables["KOLVANE_PORT"] = *row.PortVariable ? portOf(row.PortVariable) : "";
    }
    TClientServer store;
    // Without a word in the row the store keeps the default of TClientServer, as for a client that
    // saved nothing.
    if (row.StoreHost) {
        store.Host = host(row.StoreHost);
    }
    if (row.StorePort) {
        store.Port = std::stoi(portOf(row.StorePort));
    }

    const TRunResult run = RunWith(arguments, variables, store);
    // Compares two truth values: a row that must not reach the server passes with any status but
    // 0.
    EXPECT_EQ(run.Status == 0, row.Reaches) << run.Err;
}

INSTANTIATE_TEST_SUITE_P(Lookup, AdminServerLookupTest, ::testing::ValuesIn(ServerCases), CaseName);

// ---- servers that fail the exchange: exit status 3 ----------------------------------------------------------

struct TBrokenServerCase
{
    const char* Name;
    // Lines up the peer's steps. It is called before Start(), when no client has connected yet, so
    // it must not expect a connection to exist.
    std::function<void(TScriptedPeer&)> Script; // after the peer has read the login request
    // The whole of standard error, line break included.
    std::string Err;
    // Every wait of the exchange: short where the run must time out, long where it must not wait that long.
    std::uint32_t LimitMs = 10000;
};

// Milliseconds, for the rows whose peer keeps the connection open and sends nothing more. Such a
// run ends only through its limit, so this is also about how long the row takes.
constexpr std::uint32_t TimesOut = 300;

// A connection closed without a full reply gives the same message as a wait that ran out. The rows
// that close keep the long limit of 10000 ms, because the run should notice the end of the stream
// and not sit the limit out. Error 104 is ECONNRESET on Linux.
const TBrokenServerCase BrokenServerCases[] = {
    {"AcceptsAndNeverAnswers", [](TScriptedPeer&) {}, "Превышено время ожидания клиента.\n", TimesOut},
    {"ClosesWithoutAnswer", [](TScriptedPeer& peer) { peer.Close(); }, "Превышено время ожидания клиента.\n"},
    {"CutsTheReply",
     [](TScriptedPeer& peer) {
         TLoginPacket reply;
         reply.Sign = "S1";
         const std::string frame = PacketFrame(reply);
         // Half a frame and then the end of the stream: the part that arrived must not be taken
         // for a reply.
         peer.Send(frame.substr(0, frame.size() / 2)).Close();
     },
     "Превышено время ожидания клиента.\n"},
    {"CutsTheReplyAndStays",
     [](TScriptedPeer& peer) {
         TLoginPacket reply;
         reply.Sign = "S1";
         const std::string frame = PacketFrame(reply);
         // One byte short with the connection left open: the run has to keep waiting for that last
         // byte until its limit.
         peer.Send(frame.substr(0, frame.size() - 1));
     },
     "Превышено время ожидания клиента.\n", TimesOut},
    {"ResetsTheConnection", [](TScriptedPeer& peer) { peer.Reset(); }, "Read error 104, Connection reset by peer\n"},
    {"AnswersWithAnotherClass", [](TScriptedPeer& peer) { peer.Send(PacketFrame(TLogoutPacket())).Close(); },
     "kolvane-admin: the server answered a TLoginPacket request with a TLogoutPacket reply\n"},
    {"AnswersWithAnEmptyPacket",
     [](TScriptedPeer& peer) {
         // The base class on its own, with the current protocol version set: a well-formed frame
         // that carries no answer to the login.
         TPacket empty;
         empty.Version = ProtocolVersion;
         peer.Send(PacketFrame(empty)).Close();
     },
     "kolvane-admin: no reply from the server\n"},
};

class AdminBrokenServerTest : public ::testing::TestWithParam<TBrokenServerCase>
{
};

// The three calls on the peer must keep their order: it first reads the login request, then does
// what the row says, and both steps have to be in place before Start().
TEST_P(AdminBrokenServerTest, ExitsAsAFailedExchange)
{
    TScriptedPeer peer;
    peer.ReadFrame();
    GetParam().Script(peer);
    peer.Start();
    const TRunResult run = RunWith({"--host", peer.Address(), "--port", std::to_string(peer.Port()), "users"},
                                   {{"KOLVANE_PASSWORD", "secret"}}, {}, "", GetParam().LimitMs);
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(run.Err, GetParam().Err);
    // A failed exchange must not leave a half-written or empty table on standard output, where a
    // script could take it for a result.
    EXPECT_EQ(run.Out, "");
    EXPECT_TRUE(peer.Finish());
}

INSTANTIATE_TEST_SUITE_P(Replies, AdminBrokenServerTest, ::testing::ValuesIn(BrokenServerCases), CaseName);

// A server that serves the login and the logout but answers the list request with a list of the other kind.
TEST(AdminBrokenServerTest, ListReplyOfTheOtherKindIsNoEmptyList)
{
    TTestServerBroker serverBroker;
    // Atomic because RunWith keeps this thread busy until the run ends, so the peer has to call
    // the handler from another one.
    std::atomic<int> requests{0};
    TLoopbackPeer server(
        [&](const std::string& frame) {
            // Request 1 is the login, request 2 the list and request 3 the logout, so only the
            // list gets the wrong reply.
            if (++requests == 2) {
                // This packet holds no entries. If the run did not check the class of the reply,
                // it would print an empty list of users and end with 0.
                return PacketFrame(TActiveUserPacket());
            }
            // The other requests are served properly: the header is cut off, the body goes to the
            // real serving code, and its answer is framed again.
            return Frame(ServeRequestBody(frame.substr(FrameHeaderSize), serverBroker));
        },
        {.AwaitClientClose = true});
    const TRunResult run = RunWith({"--host", server.Address(), "--port", std::to_string(server.Port()), "users"},
                                   {{"KOLVANE_PASSWORD", "secret"}});
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(run.Err, "kolvane-admin: the server answered a TRegUserPacket request with a TActiveUserPacket reply\n");
    EXPECT_EQ(run.Out, "");
}

// ---- texts from the server never steer the terminal --------------------------------------------------------

// A refusal carrying OSC 52 (set the clipboard), a screen clear and a line break.
TEST(AdminServerTextTest, RefusalIsPrintedWithItsControlsEscaped)
{
    // The peer sends this refusal whatever it is asked, so the login already meets it and the run
    // ends with status 1. The expected text shows the controls as \x escapes, while the printable
    // rest of each sequence stays readable.
    TLoopbackPeer server(ErrorFrame("\x1b]52;c;ZXZpbA==\x07\x1b[2J\x7f\x9b bad\r\n"), {.AwaitClientClose = true});
    const TRunResult run = RunWith({"--host", server.Address(), "--port", std::to_string(server.Port()), "users"},
                                   {{"KOLVANE_PASSWORD", "secret"}});
    EXPECT_EQ(run.Status, 1);
    // 0x9B is a Cyrillic letter in Windows-1251, no control.
    EXPECT_EQ(run.Err, "\\x1b]52;c;ZXZpbA==\\x07\\x1b[2J\\x7f" + Cp1251ToUtf8("\x9b") + " bad\\x0d\\x0a\n");
}

struct TOutputCase
{
    const char* Name;
    // Must not be empty, since the test looks at the last entry to recognise --raw, and for the
    // same reason --raw has to stand last.
    std::vector<std::string> Options;
    std::string Out; // what the evil user's line reads
};

// The user's name and the computer of its session carry a colour change, a bell and a formula.
const TOutputCase OutputCases[] = {
    {"Table", {"--format", "table"}, "SIGN-1  \\x1b[31m=evil\\x07  User   01:02:03  Нет  =HYPERLINK(\"x\")\\x1b[2J\n"},
    {"Csv", {"--format", "csv"}, "SIGN-1;\\x1b[31m=evil\\x07;0;3723000;0;\"'=HYPERLINK(\"\"x\"\")\\x1b[2J\"\n"},
    {"RawCsv", {"--format", "csv", "--raw"}, "SIGN-1;\x1b[31m=evil\x07;0;3723000;0;\"=HYPERLINK(\"\"x\"\")\x1b[2J\"\n"},
    {"Json",
     {"--format", "json"},
     R"("Name": "\u001b[31m=evil\u0007", "Admin": false, "Time": 3723000, "Web": false, "Computer": "=HYPERLINK(\"x\")\u001b[2J")"},
};

class AdminServerOutputTest : public ::testing::TestWithParam<TOutputCase>
{
};

// Stores a user name and a computer name full of control characters at the broker, lists the
// sessions, and looks at what comes out in the format of the row.
TEST_P(AdminServerOutputTest, NoControlCharacterReachesTheOutputUnlessRaw)
{
    TTestServerBroker broker;
    broker.AddUser(3, "\x1b[31m=evil\x07", "pw", false);
    broker.OpenSession("\x1b[31m=evil\x07", "=HYPERLINK(\"x\")\x1b[2J");
    TTestServer server(broker);
    std::vector<std::string> arguments{"--host", server.Address(), "--port", std::to_string(server.Port())};
    arguments.insert(arguments.end(), GetParam().Options.begin(), GetParam().Options.end());
    arguments.push_back("sessions");
    const TRunResult run = RunWith(arguments, {{"KOLVANE_PASSWORD", "secret"}});
    EXPECT_EQ(run.Status, 0) << run.Err;
    // Searched for as a part, because the output has more than this entry, such as the header. The
    // time is in milliseconds: 3723000 is 3723 seconds, or 1 x 3600 + 2 x 60 + 3, which the table
    // shows as 01:02:03. Csv without --raw also puts an apostrophe before the "=" of the computer,
    // so that a spreadsheet reads text and not a formula.
    EXPECT_NE(run.Out.find(GetParam().Out), std::string::npos) << run.Out;
    // With --raw the bytes are meant to pass unchanged, so this check would fail there by design.
    if (GetParam().Options.back() != "--raw") {
        EXPECT_EQ(run.Out.find('\x1b'), std::string::npos) << run.Out;
        EXPECT_EQ(run.Out.find('\x07'), std::string::npos) << run.Out;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, AdminServerOutputTest, ::testing::ValuesIn(OutputCases), CaseName);

// Standard input counts as a terminal here, so the delete asks first. The login password comes
// from the variable, which leaves "n" as the answer to the question.
TEST(AdminServerTextTest, DeleteQuestionShowsTheNameEscaped)
{
    TTestServerBroker broker;
    broker.AddUser(3, "\x1b]0;owned\x07x", "pw", false);
    TTestServer server(broker);
    const TRunResult run = RunWith({"--host", server.Address(), "--port", std::to_string(server.Port()), "delete", "3"},
                                   {{"KOLVANE_PASSWORD", "secret"}}, {}, "n\n", 5000, true);
    // Declining is a finished run, not a failed one.
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "Удалить пользователя \\x1b]0;owned\\x07x? [y/N] ");
    // The question went to standard error, so standard output holds nothing but the result, in CSV
    // as no format was given. The name is in quotes because it contains the separator ";".
    EXPECT_EQ(run.Out, "ID;Name;Result\n3;\"\\x1b]0;owned\\x07x\";declined\n");
}

// ---- import lines the server could not take are refused here, and the import goes on ---------------------

TEST(AdminImportTest, LinesOverTheLimitsAreRefusedWithTheirNumbers)
{
    TTestServerBroker broker;
    TTestServer server(broker);
    const std::string input = "anna;pw;0\n" + std::string(256, 'n') + ";pw;0\n" + "x;" + std::string(256, 'p') +
                              ";0\n" + std::string(1 << 20, 'z') + "\n\t\t\nboris;pw;1\n";
    const TRunResult run =
        RunWith({"--host", server.Address(), "--port", std::to_string(server.Port()), "--format", "csv", "import", "-"},
                {{"KOLVANE_PASSWORD", "secret"}}, {}, input);
    // Some lines were added and others refused, which is neither success nor a failed run.
    EXPECT_EQ(run.Status, 4) << run.Err;
    EXPECT_EQ(run.Out, "Line;Name;ID;Result\n"
                       "1;anna;3;added\n"
                       "2;" +
                           std::string(256, 'n') +
                           ";;the name is longer than 255 bytes\n"
                           "3;x;;the password is longer than 255 bytes\n"
                           "4;;;the line is longer than 4096 bytes\n"
                           "6;boris;4;added\n");
    // The reasons are repeated on standard error with their line numbers, so they are seen even
    // when the result goes to a file.
    EXPECT_EQ(run.Err, "kolvane-admin: line 2: the name is longer than 255 bytes\n"
                       "kolvane-admin: line 3: the password is longer than 255 bytes\n"
                       "kolvane-admin: line 4: the line is longer than 4096 bytes\n");
}

} // namespace
