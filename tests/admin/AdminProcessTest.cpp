// kolvane-admin run as a process against a real kolvane-server on a free loopback port with a fresh store.
#include "admin/AdminBroker.h"
#include "platform/SystemInfo.h"
#include "protocol/Frame.h"
#include "protocol/ProtocolKey.h"
#include "tests/support/CaseName.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestLocales.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestServerBroker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Every fixture server is started with this as its administrator's password, and a TStep that
// names no password logs in with it. Several tests also spell it out as "secret" in their input
// lines, so changing it here means changing those too.
constexpr const char* AdminPassword = "secret";

struct TRun
{
    int Status = -1; // the exit status; -1 when the process did not end normally in time
    std::string Out;
    std::string Err;
};

// A program with its standard input, output and error on pipes and only the environment `env`.
TChildProcess StartChild(const std::string& exe, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& env)
{
    TChildOptions options;
    // The program itself comes first, as argv[0]; the caller's arguments follow it.
    options.Arguments = {exe};
    options.Arguments.insert(options.Arguments.end(), arguments.begin(), arguments.end());
    // A KOLVANE_ variable or a locale set in the shell that runs the tests would otherwise change
    // the results.
    options.InheritEnvironment = false;
    options.Environment = env;
    options.Input = TChildStream::Pipe;
    // Standard error has a pipe of its own, so that Finish can hand back the two outputs apart.
    options.Error = TChildStream::Pipe;
    return TChildProcess(std::move(options));
}

// Waits for the end (bounded), with both outputs.
TRun Finish(TChildProcess& child)
{
    TRun run;
    // Without an exit inside 20 seconds Status stays -1, which no test here expects, so a hanging
    // run shows up as a failed status check.
    if (const std::optional<TChildExit> exit = child.Wait(20s)) {
        run.Status = exit->Code;
    }
    run.Out = child.Output();
    run.Err = child.Error();
    return run;
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t ClosedPort()
{
    std::uint16_t port = 0;
    // Port 0 lets the system pick a free port, which comes back through the argument. Closing the
    // listener then leaves a number to which a connection is refused.
    const int fd = ListenOnLoopback(TLoopback::IPv4, port);
    ::close(fd);
    return port;
}

// What one run of kolvane-admin gets.
struct TStep
{
    // Deliberately not explicit, so that the tables below can write a step as {{"add", "anna"},
    // "annapw\n"}. A step that must have no login password has to pass std::nullopt, and therefore
    // also its input text, even when that is empty.
    TStep(std::vector<std::string> args, std::string stdinText = "",
          std::optional<std::string> password = AdminPassword, std::vector<std::string> env = {})
        : Args(std::move(args)), Stdin(std::move(stdinText)), Password(std::move(password)), Env(std::move(env))
    {
    }

    std::vector<std::string> Args;
    std::string Stdin;
    std::optional<std::string> Password; // KOLVANE_PASSWORD; nothing leaves it unset
    std::vector<std::string> Env;        // more variables; one named before is replaced
};

// Gives each test its own server, folder and port, so that users, IDs and sessions of one test
// never reach another. Run carries a step through a whole process: Environment builds its
// variables, StartChild starts it and Finish collects the result. The parameterised suites below
// derive from this class only to add their row type.
class AdminProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // LogIn speaks the protocol inside the test process, so the packet classes are registered
        // here too. This runs before each test and so has to bear being repeated.
        RegisterPacketClasses();
        // The process ID keeps test programs running side by side apart, and the counter keeps the
        // tests of one process apart: the third test of process 4711 gets
        // kolvane-admin-test-4711-3.
        m_dir = std::filesystem::temp_directory_path() /
                ("kolvane-admin-test-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter));
        std::filesystem::create_directories(m_dir);
        // Port 0 leaves the choice of port to the system. The store lies in the new folder, so it
        // starts with Admin alone as ID 1 and the first user added gets ID 2, which the expected
        // outputs below rely on.
        m_server = std::make_unique<TChildProcess>(
            StartChild(KOLVANE_SERVER_EXE,
                       std::vector<std::string>{"--listen", "127.0.0.1:0", "--db", (m_dir / "users.db").string()},
                       std::vector<std::string>{std::string("KOLVANE_ADMIN_PASSWORD=") + AdminPassword}));
        m_server->CloseInput();
        // Only the server's own message tells which port it got, and the group in the expression
        // captures it. The wait also makes sure that the server listens before a test connects.
        const std::optional<std::string> port = m_server->WaitForError(R"(listening on 127\.0\.0\.1:(\d+))");
        // A fatal failure in SetUp keeps GoogleTest from running the test's body, so no body sees
        // m_port still at 0.
        ASSERT_TRUE(port) << "the server did not start";
        m_port = static_cast<std::uint16_t>(std::stoi(*port));
    }
    void TearDown() override
    {
        // The server goes first, because its store lies in the folder that is removed next.
        m_server.reset();
        // With an error_code, remove_all reports a failure there instead of throwing a
        // filesystem_error, so a folder left behind does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::vector<std::string> Environment(const TStep& step) const
    {
        // Home and configuration folder point into the test's own folder, away from the files of
        // whoever runs the tests. The step's own variables come last and can replace any of these.
        std::vector<std::string> env{"KOLVANE_HOST=127.0.0.1", "KOLVANE_PORT=" + std::to_string(m_port),
                                     "HOME=" + m_dir.string(), "XDG_CONFIG_HOME=" + (m_dir / "config").string(),
                                     "LANG=C.UTF-8"};
        // No value leaves the variable out altogether, which differs from an empty string: that
        // would set KOLVANE_PASSWORD to nothing.
        if (step.Password) {
            env.push_back("KOLVANE_PASSWORD=" + *step.Password);
        }
        for (const std::string& item : step.Env) {
            // The key keeps its '=', so "KOLVANE_PORT=80x" replaces only KOLVANE_PORT and not a
            // variable whose name merely starts that way. An item must therefore contain '=':
            // without one, npos + 1 is 0, the key is empty and every entry matches it.
            const std::string key = item.substr(0, item.find('=') + 1);
            std::erase_if(env, [&](const std::string& old) { return old.rfind(key, 0) == 0; });
            env.push_back(item);
        }
        return env;
    }

    TRun Run(const TStep& step)
    {
        TChildProcess child = StartChild(KOLVANE_ADMIN_EXE, step.Args, Environment(step));
        child.Write(step.Stdin);
        // The end of input is what a run meets when it wants one more line than the step supplies;
        // the NoNewPassword case depends on that instead of waiting for ever.
        child.CloseInput();
        return Finish(child);
    }

    // A run that must succeed, for a test's preparations.
    void Prepare(const TStep& step)
    {
        const TRun run = Run(step);
        // ASSERT returns only from Prepare, not from the test that called it. Callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE, so that a failed preparation ends the test as well.
        ASSERT_EQ(run.Status, 0) << run.Err;
    }

    // A session of `user` kept open by the test itself.
    void LogIn(const std::string& user, const std::string& password)
    {
        TAdminBroker broker;
        broker.UserName = user;
        broker.Password = password;
        TAdminSession session("127.0.0.1", m_port, broker);
        // There is a login but no call to log out, and the session object is gone when this
        // returns. The stop tests count on the server still listing the session afterwards.
        session.Login();
    }

    static inline int Counter = 0;
    std::filesystem::path m_dir;
    std::unique_ptr<TChildProcess> m_server;
    std::uint16_t m_port = 0;
};

// Replaces {computer} by the computer's name (escaped for a regular expression).
std::string Expand(std::string pattern)
{
    // In the replacement "$&" is the matched character, so each special character gets a backslash
    // before it: "my.host" becomes "my\.host" and its dot matches only a dot.
    const std::string computer =
        std::regex_replace(GetComputerName(63), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    // Each search starts from the beginning again, yet the loop ends: braces in the inserted name
    // are escaped, so the name cannot form a new placeholder. The 10 is the length of
    // "{computer}".
    for (std::size_t at; (at = pattern.find("{computer}")) != std::string::npos;) {
        pattern.replace(at, 10, computer);
    }
    return pattern;
}

// ---- every command in every format ------------------------------------------------------------------------

struct TCommandCase
{
    const char* Name;
    // Run one after another on the same server before Step; each must end with status 0.
    std::vector<TStep> Setup;
    TStep Step;
    int Status;
    std::string Out; // a regular expression the whole output must match
    // Unlike Out, this is compared as plain text, so dots and brackets in it need no escaping.
    std::string Err = "";
};

using ::PrintTo;

// The input line is the new user's password, since the login password comes from the environment.
// In a fresh store anna becomes ID 2.
const TStep AddAnna{{"add", "anna"}, "annapw\n"};
// Boris gets ID 2 when he is added alone, as in SetCsv, and ID 3 when AddAnna runs before him, as
// in DeleteCsv.
const TStep AddBoris{{"add", "boris", "--admin"}, "borispw\n"};

const TCommandCase CommandCases[] = {
    {"UsersTable",
     {AddAnna},
     {{"--format", "table", "users"}},
     0,
     "№  Имя    Права\n"
     "1  Admin  Admin\n"
     "2  anna   User\n"},
    {"UsersCsv", {AddAnna}, {{"--format", "csv", "users"}}, 0, "ID;Name;Admin\n1;Admin;1\n2;anna;0\n"},
    {"UsersJson",
     {AddAnna},
     {{"--format", "json", "users"}},
     0,
     R"(\[
  \{"ID": 1, "Name": "Admin", "Admin": true\},
  \{"ID": 2, "Name": "anna", "Admin": false\}
\]
)"},
    {"UsersCsvIsTheDefaultOffATerminal", {}, {{"users"}}, 0, "ID;Name;Admin\n1;Admin;1\n"},
    {"SessionsTable",
     {},
     {{"--format", "table", "sessions"}},
     0,
     "Сессия    Имя    Права     Время  Веб  Комп\\.\n"
     "[0-9a-f]{8}  Admin  Admin  \\d\\d:\\d\\d:\\d\\d  Нет  {computer}\n"},
    {"SessionsCsv",
     {},
     {{"--format", "csv", "sessions"}},
     0,
     "Session;Name;Admin;Time;Web;Computer\n[0-9a-f]{8};Admin;1;\\d+;0;{computer}\n"},
    {"SessionsJson",
     {},
     {{"--format", "json", "sessions"}},
     0,
     R"(\[
  \{"Session": "[0-9a-f]{8}", "Name": "Admin", "Admin": true, "Time": \d+, "Web": false, "Computer": "{computer}"\}
\]
)"},
    {"AddTable",
     {},
     {{"--format", "table", "add", "Ольга", "--admin"}, "pw\n"},
     0,
     "№  Имя    Права\n2  Ольга  Admin\n"},
    {"AddCsv", {}, {{"--format", "csv", "add", "o;\"x\""}, "pw\n"}, 0, "ID;Name;Admin\n2;\"o;\"\"x\"\"\";0\n"},
    {"AddJson",
     {},
     {{"--format", "json", "add", "anna"}, "pw\n"},
     0,
     R"(\[
  \{"ID": 2, "Name": "anna", "Admin": false\}
\]
)"},
    {"SetTable",
     {AddAnna},
     {{"--format", "table", "set", "anna", "--admin", "--name", "Anna"}},
     0,
     "№  Имя   Права\n2  Anna  Admin\n"},
    {"SetCsv", {AddBoris}, {{"--format", "csv", "set", "2", "--no-admin"}}, 0, "ID;Name;Admin\n2;boris;0\n"},
    {"SetJson",
     {AddAnna},
     {{"--format", "json", "set", "ANNA", "--password"}, "newpw\n"},
     0,
     R"(\[
  \{"ID": 2, "Name": "anna", "Admin": false\}
\]
)"},
    // A new password ends the user's sessions, this run's own among them; the run still succeeds.
    {"SetOwnPassword", {}, {{"set", "Admin", "--password"}, "admin2\n"}, 0, "ID;Name;Admin\n1;Admin;1\n"},
    {"DeleteTable", {AddAnna}, {{"--format", "table", "delete", "anna"}}, 0, "ID  Name  Result\n 2  anna  deleted\n"},
    {"DeleteCsv",
     {AddAnna, AddBoris},
     {{"--format", "csv", "delete", "2", "boris"}},
     0,
     "ID;Name;Result\n2;anna;deleted\n3;boris;deleted\n"},
    {"DeleteJson",
     {AddAnna},
     {{"--format", "json", "delete", "anna"}},
     0,
     R"(\[
  \{"ID": 2, "Name": "anna", "Result": "deleted"\}
\]
)"},
    {"ImportTableWithOneBadLine",
     {},
     {{"--format", "table", "import", "-"}, "anna;pw;0\nboris;pw;yes\n\"c;d\";pw;1\n"},
     4,
     "Line  Name   ID  Result\n"
     "   1  anna    2  added\n"
     "   2  boris      admin must be 0 or 1, not 'yes'\n"
     "   3  c;d     3  added\n",
     "kolvane-admin: line 2: admin must be 0 or 1, not 'yes'\n"},
    {"ImportCsvWithOneRefusedLine",
     {AddAnna},
     {{"--format", "csv", "import", "-"}, "ANNA;pw;0\r\nboris;pw;1\r\n"},
     4,
     "Line;Name;ID;Result\n1;ANNA;;Пользователь с таким именем уже существует.\n2;boris;3;added\n",
     "kolvane-admin: line 1: Пользователь с таким именем уже существует.\n"},
    {"ImportJson",
     {},
     {{"--format", "json", "import", "-"}, "anna;pw;0\n\nboris;;0\n"},
     4,
     R"(\[
  \{"Line": 1, "Name": "anna", "ID": 2, "Result": "added"\},
  \{"Line": 3, "Name": "boris", "ID": null, "Result": "Не задан пароль пользователя."\}
\]
)",
     "kolvane-admin: line 3: Не задан пароль пользователя.\n"},
    {"StopPrintsNothing", {}, {{"--format", "json", "stop", "--user", "nobody"}}, 0, ""},
    {"HelpListsEveryCommand",
     {},
     {{"--help"}},
     0,
     "Usage: kolvane-admin [^]*sessions[^]*users[^]*stop[^]*add[^]*set[^]*delete[^]*import[^]*"},
    {"Version", {}, {{"--version"}}, 0, "kolvane-admin \\d+\\.\\d+\\.\\d+\n"},
};

// Joins the fixture to the table's rows. SetUp runs for every row, so each one meets a fresh
// server.
class AdminCommandTest : public AdminProcessTest, public ::testing::WithParamInterface<TCommandCase>
{
};

TEST_P(AdminCommandTest, PrintsItsResult)
{
    const TCommandCase& row = GetParam();
    for (const TStep& step : row.Setup) {
        ASSERT_NO_FATAL_FAILURE(Prepare(step));
    }
    const TRun run = Run(row.Step);
    EXPECT_EQ(run.Status, row.Status) << run.Err;
    // The computer's name is filled in only now, from the machine that runs the test, which is
    // also the one the tool runs on. regex_match demands that the whole output fits, not just a
    // part of it.
    EXPECT_TRUE(std::regex_match(run.Out, std::regex(Expand(row.Out)))) << "output:\n" << run.Out;
    EXPECT_EQ(run.Err, row.Err);
}

INSTANTIATE_TEST_SUITE_P(Commands, AdminCommandTest, ::testing::ValuesIn(CommandCases), CaseName);

// ---- failures and their exit status -----------------------------------------------------------------------

struct TFailureCase
{
    const char* Name;
    std::vector<TStep> Setup;
    TStep Step;
    // The rows share a scheme: 1 when the request as a whole is refused, 2 when the command line,
    // a variable, a password or an input file cannot be used, and 4 when only some of several
    // items fail.
    int Status;
    std::string Err; // a regular expression standard error must match
    // Here the roles are the reverse of TCommandCase: Err is the expression and Out is plain text.
    std::string Out = "";
};

// A step's third value is the login password, so the rows with "annapw" log in as the plain user
// anna. PlainUserDeleting expects the heading and no record although it names two users, because
// missing rights end the run at once. DeleteOfSeveralPartlyFailing instead goes through its whole
// list and gives 4, while the single unknown ID in UnknownIDToDelete gives 1.
const TFailureCase FailureCases[] = {
    {"WrongPassword", {}, {{"users"}, "", "wrong"}, 1, "Неверное имя пользователя или пароль\\.\n"},
    {"PlainUserAdding", {AddAnna}, {{"--user", "anna", "add", "x"}, "xpw\n", "annapw"}, 1, "Недостаточно прав\\.\n"},
    {"PlainUserStopping",
     {AddAnna},
     {{"--user", "anna", "stop", "0123abcd"}, "", "annapw"},
     1,
     "Недостаточно прав\\.\n"},
    {"PlainUserDeleting",
     {AddAnna},
     {{"--user", "anna", "delete", "anna", "Admin"}, "", "annapw"},
     1,
     "Недостаточно прав\\.\n",
     "ID;Name;Result\n"},
    {"UnknownIDToSet", {}, {{"set", "99", "--admin"}}, 1, "Пользователь не найден\\.\n"},
    {"UnknownIDToDelete",
     {},
     {{"delete", "99"}},
     1,
     "Пользователь не найден\\.\n",
     "ID;Name;Result\n;99;Пользователь не найден.\n"},
    {"LastAdministratorKept",
     {},
     {{"set", "Admin", "--no-admin"}},
     1,
     "Нельзя лишить прав последнего администратора\\.\n"},
    {"DeleteOfSeveralPartlyFailing",
     {AddAnna},
     {{"delete", "anna", "zed"}},
     4,
     "kolvane-admin: zed: Пользователь не найден\\.\n",
     "ID;Name;Result\n2;anna;deleted\n;zed;Пользователь не найден.\n"},
    {"NameTakenByAnotherCase",
     {AddAnna},
     {{"add", "ANNA"}, "pw\n"},
     1,
     "Пользователь с таким именем уже существует\\.\n"},
    {"NoLoginPassword", {}, {{"users"}, "", std::nullopt}, 2, "kolvane-admin: no password to log in with[^]*"},
    {"NoNewPassword", {}, {{"add", "x"}, ""}, 2, "kolvane-admin: no new password for x[^]*"},
    {"EmptyNewPassword", {}, {{"set", "Admin", "--password"}, "\n"}, 2, "kolvane-admin: the new password [^]*"},
    // The command line's own refusals are in AdminCommandLineTest; this one shows how the program ends on them.
    {"UnknownCommand", {}, {{"list"}}, 2, "kolvane-admin: unknown command 'list'\nTry 'kolvane-admin --help'\\.\n"},
    {"BadPortVariable",
     {},
     {{"--host", "127.0.0.1", "users"}, "", AdminPassword, {"KOLVANE_PORT=80x"}},
     2,
     "kolvane-admin: KOLVANE_PORT '80x' is not a port number[^]*"},
    {"NameWithoutWindows1251",
     {},
     {{"add", "emoji\xF0\x9F\x98\x80"}, "pw\n"},
     2,
     "kolvane-admin: the user name 'emoji\xF0\x9F\x98\x80' has characters[^]*"},
    {"PasswordWithoutWindows1251NotRepeated",
     {},
     {{"users"}, "", "pw\xF0\x9F\x98\x80"},
     2,
     "kolvane-admin: KOLVANE_PASSWORD has characters that Windows-1251 cannot hold\nTry[^]*"},
    {"ImportFileMissing",
     {},
     {{"import", "/nonexistent/users.csv"}},
     2,
     "kolvane-admin: cannot read /nonexistent/users.csv: [^]*"},
};

class AdminFailureTest : public AdminProcessTest, public ::testing::WithParamInterface<TFailureCase>
{
};

TEST_P(AdminFailureTest, EndsWithItsStatusAndText)
{
    const TFailureCase& row = GetParam();
    for (const TStep& step : row.Setup) {
        ASSERT_NO_FATAL_FAILURE(Prepare(step));
    }
    const TRun run = Run(row.Step);
    EXPECT_EQ(run.Status, row.Status);
    EXPECT_TRUE(std::regex_match(run.Err, std::regex(row.Err))) << "standard error:\n" << run.Err;
    // A failing run may already have printed something, so its output is checked as well: most
    // rows expect none, the deletions at least their heading.
    EXPECT_EQ(run.Out, row.Out);
}

INSTANTIATE_TEST_SUITE_P(Failures, AdminFailureTest, ::testing::ValuesIn(FailureCases), CaseName);

TEST_F(AdminProcessTest, NothingListeningIsAnExchangeFailure)
{
    // The fixture's server is running and KOLVANE_PORT names it, so only the option sends this run
    // to the closed port.
    const TRun run = Run({{"--port", std::to_string(ClosedPort()), "users"}});
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(run.Err, "Невозможно установить связь с сервером.\n");
    EXPECT_EQ(run.Out, "");
}

TEST_F(AdminProcessTest, PortOptionGoesBeforeTheVariable)
{
    // The variable names a port that nobody serves and the option names the server, so the run can
    // succeed only when the option wins.
    const TRun run = Run({{"--port", std::to_string(m_port), "users"},
                          "",
                          AdminPassword,
                          {"KOLVANE_PORT=" + std::to_string(ClosedPort())}});
    EXPECT_EQ(run.Status, 0) << run.Err;
}

// ---- where passwords come from ----------------------------------------------------------------------------

struct TPasswordCase
{
    const char* Name;
    TStep Add; // adds "nina"; her password must then be "ninapw"
};

// With a password in the environment, the first line of input is already the new one. Without it,
// the first line is the login and the second the new password. A carriage return kept in the last
// case would spoil the login or become a part of nina's password.
const TPasswordCase PasswordCases[] = {
    {"LoginFromTheEnvironmentNewFromThePipe", {{"add", "nina"}, "ninapw\n"}},
    {"LoginAndNewFromATwoLinePipe", {{"add", "nina"}, "secret\nninapw\n", std::nullopt}},
    {"CarriageReturnsDropped", {{"add", "nina"}, "secret\r\nninapw\r\n", std::nullopt}},
};

class AdminPasswordTest : public AdminProcessTest, public ::testing::WithParamInterface<TPasswordCase>
{
};

TEST_P(AdminPasswordTest, NewUserLogsInWithThePasswordGiven)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(GetParam().Add));
    // A plain user may list users, so this command serves as a check of the login alone: 0 when
    // the password is accepted, 1 when it is not.
    EXPECT_EQ(Run({{"--user", "nina", "users"}, "", "ninapw"}).Status, 0);
    // The administrator's password must not have ended up as nina's, as it would if the two input
    // lines were mixed up.
    EXPECT_EQ(Run({{"--user", "nina", "users"}, "", "secret"}).Status, 1);
}

INSTANTIATE_TEST_SUITE_P(Passwords, AdminPasswordTest, ::testing::ValuesIn(PasswordCases), CaseName);

TEST_F(AdminProcessTest, ChangedPasswordReplacesTheOld)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(AddAnna));
    // The first line logs Admin in and the second becomes anna's new password.
    ASSERT_NO_FATAL_FAILURE(Prepare({{"set", "anna", "--password"}, "secret\nanna2\n", std::nullopt}));
    EXPECT_EQ(Run({{"--user", "anna", "users"}, "", "anna2"}).Status, 0);
    EXPECT_EQ(Run({{"--user", "anna", "users"}, "", "annapw"}).Status, 1);
}

// The password read from a pipe reaches the server, yet the process's arguments never show it.
TEST_F(AdminProcessTest, PasswordNeverInTheProcessArguments)
{
    TScriptedPeer peer;
    std::atomic<bool> looked{false};
    // The peer takes the request and then holds back its answer, which keeps the tool alive and
    // waiting while its arguments are read. The flag is atomic because the peer tests it while
    // this thread sets it.
    peer.ReadFrame().WaitUntil([&] { return looked.load(); }).Close();
    peer.Start();
    // The --port option overrides the fixture's KOLVANE_PORT, so the run talks to the scripted
    // peer. Without a password in the environment, both passwords have to come from the pipe.
    TStep step{{"--host", "127.0.0.1", "--port", std::to_string(peer.Port()), "--user", "anna", "add", "newuser"},
               "topsecret-login\ntopsecret-new\n",
               std::nullopt};
    TChildProcess child = StartChild(KOLVANE_ADMIN_EXE, step.Args, Environment(step));
    child.Write(step.Stdin);
    child.CloseInput();

    std::string request;
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Once bytes of the request have arrived, the tool has read its password and built the login.
    // The time limit keeps a run that never connects from blocking the test.
    while (request.size() < 8 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
        request = peer.Request();
    }
    // The kernel separates the arguments with zero bytes. Reading through iterators into a
    // std::string keeps them, so find sees all the arguments and not only the first.
    std::ifstream cmdline("/proc/" + std::to_string(child.Pid()) + "/cmdline", std::ios::binary);
    const std::string arguments{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
    // This must follow the reading and come before Finish: the peer does not close the connection
    // until the flag is set, and the tool could be gone once it does.
    looked = true;
    ASSERT_TRUE(peer.Finish());

    // Scramble makes the request readable again. Finding the password there proves that the tool
    // held it at that time; otherwise its absence from the arguments would mean nothing.
    EXPECT_NE(Scramble(peer.Request(), ProtocolKey).find("topsecret-login"), std::string::npos);
    // Shows that the arguments were really read, since an empty string would pass the next check
    // too.
    EXPECT_NE(arguments.find("newuser"), std::string::npos);
    EXPECT_EQ(arguments.find("topsecret"), std::string::npos);
}

// ---- on a terminal ------------------------------------------------------------------------------------------

// kolvane-admin with standard input, output and error on a pseudo-terminal, as a person at a shell runs it.
class TTerminalRun
{
public:
    TTerminalRun(const std::vector<std::string>& arguments, const std::vector<std::string>& env)
        : m_child(Options(arguments, env))
    {
    }

    // Reads what the terminal shows until `text` has appeared (bounded).
    bool WaitFor(const std::string& text) { return m_child.WaitForText(text, 10s); }
    // Types a line, as a person does (the terminal's echo shows it unless the program turned that off).
    void Type(const std::string& line) { ASSERT_TRUE(m_child.Write(line + "\n")); }
    // Waits for the end (bounded); the exit status, -1 when it did not end in time.
    int Wait()
    {
        const std::optional<TChildExit> exit = m_child.Wait(20s);
        return exit ? exit->Code : -1;
    }
    // Output, error messages and echo all arrive on this one stream, as on a real screen.
    const std::string& Screen() const { return m_child.Output(); }

private:
    // Static, because it runs in the constructor's initialiser before m_child exists.
    static TChildOptions Options(const std::vector<std::string>& arguments, const std::vector<std::string>& env)
    {
        TChildOptions options;
        options.Arguments = {KOLVANE_ADMIN_EXE};
        options.Arguments.insert(options.Arguments.end(), arguments.begin(), arguments.end());
        options.InheritEnvironment = false;
        options.Environment = env;
        // Takes the place of the pipes that StartChild sets up, and so brings out the tool's
        // behaviour on a terminal: prompts, a table by default and a question before deletion.
        options.Terminal = true;
        return options;
    }

    TChildProcess m_child;
};

TEST_F(AdminProcessTest, TerminalAsksForThePasswordWithoutEchoAndShowsATable)
{
    // No password is given in the environment, which leaves the tool only the terminal to ask on.
    TTerminalRun run({"users"}, Environment({{}, "", std::nullopt}));
    // The prompt has to be there before anything is typed: a line sent before the tool turns the
    // echo off could appear on the screen and fail the check below.
    ASSERT_TRUE(run.WaitFor("Password for Admin: ")) << run.Screen();
    run.Type(AdminPassword);
    EXPECT_EQ(run.Wait(), 0) << run.Screen();
    EXPECT_EQ(run.Screen().find(AdminPassword), std::string::npos) << run.Screen();
    // No format was asked for, yet a table appears; the same command on a pipe prints csv, as
    // UsersCsvIsTheDefaultOffATerminal shows.
    EXPECT_NE(run.Screen().find("1  Admin  Admin"), std::string::npos) << run.Screen();
}

TEST_F(AdminProcessTest, TerminalAsksForANewPasswordTwice)
{
    // The empty step keeps the default login password, so the only prompts are those for nina's
    // new one.
    TTerminalRun run({"add", "nina"}, Environment({{}}));
    ASSERT_TRUE(run.WaitFor("New password for nina: ")) << run.Screen();
    run.Type("ninapw");
    ASSERT_TRUE(run.WaitFor("Repeat the new password: ")) << run.Screen();
    run.Type("ninapw");
    EXPECT_EQ(run.Wait(), 0) << run.Screen();
    EXPECT_EQ(run.Screen().find("ninapw"), std::string::npos) << run.Screen();
    // Logging in as nina shows that the password typed is the one that was stored.
    EXPECT_EQ(Run({{"--user", "nina", "users"}, "", "ninapw"}).Status, 0);
}

struct TConfirmCase
{
    const char* Name;
    std::string Answer;
    std::string Result;
    // Whether anna must be missing from the list afterwards.
    bool Deleted;
};

class AdminConfirmTest : public AdminProcessTest, public ::testing::WithParamInterface<TConfirmCase>
{
};

TEST_P(AdminConfirmTest, DeletionOnATerminalIsConfirmedFirst)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(AddAnna));
    TTerminalRun run({"delete", "anna"}, Environment({{}}));
    ASSERT_TRUE(run.WaitFor("Удалить пользователя anna? [y/N] ")) << run.Screen();
    run.Type(GetParam().Answer);
    // Declining is not a failure: the run ends with 0 after either answer.
    EXPECT_EQ(run.Wait(), 0) << run.Screen();
    EXPECT_NE(run.Screen().find("anna  " + GetParam().Result), std::string::npos) << run.Screen();
    // This run is on pipes and so prints csv, where anna's record reads "2;anna;0". The semicolons
    // on both sides make the match cover the whole name field.
    EXPECT_EQ(Run({{"users"}}).Out.find(";anna;") == std::string::npos, GetParam().Deleted);
}

INSTANTIATE_TEST_SUITE_P(Answers, AdminConfirmTest,
                         ::testing::Values(TConfirmCase{"Yes", "y", "deleted", true},
                                           TConfirmCase{"RussianYes", "да", "deleted", true},
                                           TConfirmCase{"No", "n", "declined", false},
                                           TConfirmCase{"EmptyMeansNo", "", "declined", false}),
                         CaseName);

TEST_F(AdminProcessTest, YesDeletesOnATerminalWithoutAsking)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(AddAnna));
    TTerminalRun run({"delete", "anna", "--yes"}, Environment({{}}));
    EXPECT_EQ(run.Wait(), 0) << run.Screen();
    // The first word of the question must appear nowhere on the screen.
    EXPECT_EQ(run.Screen().find("Удалить"), std::string::npos) << run.Screen();
    EXPECT_EQ(Run({{"users"}}).Out.find(";anna;"), std::string::npos);
}

// ---- stopping sessions ------------------------------------------------------------------------------------

// The sessions list's (Name, Session) pairs, as the csv output gives them.
std::vector<std::pair<std::string, std::string>> SessionsOf(const std::string& csv)
{
    std::vector<std::pair<std::string, std::string>> sessions;
    // The heading does not match, as "Session" is not eight hexadecimal digits. A match ends at
    // the semicolon after the name, which leaves the line break free to begin the next one.
    // "0123abcd;anna;0;12;0;host" gives the pair (anna, 0123abcd). Names that csv would quote are
    // not handled; the tests here use none.
    const std::regex line(R"((?:^|\n)([0-9a-f]{8});([^;]*);)");
    for (auto it = std::sregex_iterator(csv.begin(), csv.end(), line); it != std::sregex_iterator(); ++it) {
        sessions.emplace_back((*it)[2].str(), (*it)[1].str());
    }
    return sessions;
}

TEST_F(AdminProcessTest, StopByUserEndsEverySessionOfThatUserAndNoOther)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(AddAnna));
    ASSERT_NO_FATAL_FAILURE(Prepare(AddBoris));
    LogIn("anna", "annapw");
    LogIn("anna", "annapw");
    LogIn("boris", "borispw");

    // The name is given in another case on purpose: both of anna's sessions must still be found.
    const TRun stop = Run({{"stop", "--user", "ANNA"}});
    EXPECT_EQ(stop.Status, 0) << stop.Err;
    EXPECT_EQ(stop.Out, "");

    std::vector<std::string> names;
    for (const auto& [name, session] : SessionsOf(Run({{"sessions"}}).Out)) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    // Admin is the session of the listing run itself, and boris is the bystander who must survive.
    // The names are sorted so that the order of the list does not matter.
    EXPECT_EQ(names, (std::vector<std::string>{"Admin", "boris"}));
}

TEST_F(AdminProcessTest, StopBySessionsEndsThoseInOneRequest)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(AddAnna));
    LogIn("anna", "annapw");
    LogIn("anna", "annapw");
    LogIn("anna", "annapw");
    std::vector<std::string> anna;
    for (const auto& [name, session] : SessionsOf(Run({{"sessions"}}).Out)) {
        if (name == "anna") {
            anna.push_back(session);
        }
    }
    // Fatal, because the elements 0 and 2 are used next.
    ASSERT_EQ(anna.size(), 3u);

    // The first and the last are stopped and the middle one is kept, so ending too many or the
    // wrong sessions shows in the comparison below.
    const TRun stop = Run({{"stop", anna[0], anna[2]}});
    EXPECT_EQ(stop.Status, 0) << stop.Err;

    std::vector<std::string> left;
    for (const auto& [name, session] : SessionsOf(Run({{"sessions"}}).Out)) {
        if (name == "anna") {
            left.push_back(session);
        }
    }
    EXPECT_EQ(left, std::vector<std::string>{anna[1]});
}

// An administrator who stops his own sessions ends this run's session too; the run still succeeds.
TEST_F(AdminProcessTest, StoppingOwnSessionsStillSucceeds)
{
    LogIn("Admin", AdminPassword);
    const TRun stop = Run({{"stop", "--user", "Admin"}});
    EXPECT_EQ(stop.Status, 0) << stop.Err;
    // The one session left belongs to the run that prints the list; both the one opened by LogIn
    // and that of the stop run are gone.
    EXPECT_EQ(SessionsOf(Run({{"sessions"}}).Out).size(), 1u);
}

// Every run logs out: no session of it stays behind.
TEST_F(AdminProcessTest, EveryRunLogsOut)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(AddAnna));
    ASSERT_NO_FATAL_FAILURE(Prepare({{"users"}}));
    ASSERT_NO_FATAL_FAILURE(Prepare({{"set", "anna", "--admin"}}));
    // Three runs have logged in before this one. Any session they left behind would be listed
    // beside this run's own and raise the count above 1.
    EXPECT_EQ(SessionsOf(Run({{"sessions"}}).Out).size(), 1u);
}

// ---- the system's texts in the terminal's character set --------------------------------------------------

struct TLocaleCase
{
    const char* Name;
    std::string Locale;
    bool Required;       // the machine must be able to build it
    std::string Charset; // of the terminal, as iconv names it
    std::string Shown;   // what the terminal shows (UTF-8 here)
};

const TLocaleCase LocaleCases[] = {
    {"C", "C", true, "UTF-8", "Read error 104, Connection reset by peer\n"},
    {"RussianUtf8", "ru_RU.UTF-8", true, "UTF-8", "Read error 104, Соединение разорвано другой стороной\n"},
    {"RussianKoi8", "ru_RU.KOI8-R", false, "KOI8-R", "Read error 104, Соединение разорвано другой стороной\n"},
    // é has no Windows-1251 byte, through which every message passes.
    {"FrenchLatin1", "fr_FR.ISO-8859-1", false, "ISO-8859-1",
     "Read error 104, Connexion r?-initialis?e par le correspondant\n"},
};

class AdminLocaleTest : public AdminProcessTest, public ::testing::WithParamInterface<TLocaleCase>
{
};

TEST_P(AdminLocaleTest, SystemTextIsReadableInTheTerminalsCharacterSet)
{
    const TLocaleCase& row = GetParam();
    if (!CompileLocale(row.Locale)) {
        // A required locale that cannot be built fails the test and returns here; only an optional
        // one gets as far as the skip.
        ASSERT_FALSE(row.Required) << "the locale " << row.Locale << " cannot be built (localedef, locales package)";
        GTEST_SKIP() << "the locale " << row.Locale << " cannot be built here";
    }
    TScriptedPeer peer;
    // Resetting the connection after the request makes the tool's read fail with ECONNRESET, which
    // is 104 on Linux, so the system's own text for it ends up in the message.
    peer.ReadFrame().Reset();
    peer.Start();
    // LANG replaces the fixture's C.UTF-8, and LOCPATH makes the C library look for the locale in
    // the folder where CompileLocale's results are.
    const TRun run = Run({{"--port", std::to_string(peer.Port()), "users"},
                          "",
                          AdminPassword,
                          {"LANG=" + row.Locale, "LOCPATH=" + CompiledLocaleFolder()}});
    EXPECT_EQ(run.Status, 3);
    // The table holds UTF-8, while the tool writes in the terminal's character set, so the
    // expected text is converted before the bytes are compared.
    EXPECT_EQ(run.Err, Utf8In(row.Charset, row.Shown));
    EXPECT_TRUE(peer.Finish());
}

INSTANTIATE_TEST_SUITE_P(Locales, AdminLocaleTest, ::testing::ValuesIn(LocaleCases), CaseName);

// ---- secrets ------------------------------------------------------------------------------------------------

// While the run waits for its login's reply, its environment no longer holds the password, and the process is
// not dumpable: no core file, and its /proc files belong to root, not to the user who runs it (the test runs
// the tool as "nobody" when it runs as root, so that the owner tells the two apart).
TEST_F(AdminProcessTest, PasswordLeavesTheEnvironmentAndNoCoreIsDumped)
{
    TScriptedPeer peer;
    std::atomic<bool> looked{false};
    peer.ReadFrame().WaitUntil([&] { return looked.load(); }).Close();
    peer.Start();
    TStep step{{"--port", std::to_string(peer.Port()), "users"}, "", "topsecret-login"};
    // As root the tool would own its /proc files as root in any case, and the ownership check
    // could tell nothing. An ordinary user simply keeps his own ID.
    const uid_t runAs = ::geteuid() == 0 ? 65534 : ::geteuid();
    // StartChild has no way to run the tool as another user, so the options are filled in here.
    TChildOptions options;
    options.Arguments = {KOLVANE_ADMIN_EXE, "--host", "127.0.0.1", "--port", std::to_string(peer.Port()), "users"};
    options.InheritEnvironment = false;
    options.Environment = Environment(step);
    options.Error = TChildStream::Null;
    options.Output = TChildStream::Null;
    options.RunAs = runAs;
    TChildProcess child(options);
    const pid_t pid = child.Pid();
    const auto end = std::chrono::steady_clock::now() + 10s;
    // When the request has arrived, the tool has already taken its password from the environment
    // and is waiting for the reply, which is the state to be examined.
    while (peer.Request().size() < 8 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    // This file shows the memory in which the environment was handed over at the start. Unsetting
    // the variable would leave its bytes there, so the check demands that they are overwritten.
    std::ifstream environ(proc + "/environ", std::ios::binary);
    const std::string variables{std::istreambuf_iterator<char>(environ), std::istreambuf_iterator<char>()};
    struct stat info = {};
    const int statted = ::stat((proc + "/environ").c_str(), &info);
    // Set only after both looks at /proc, which need the process alive, and before the waits
    // below, because the tool goes on only when the peer closes the connection.
    looked = true;
    ASSERT_TRUE(child.Wait(20s));
    ASSERT_TRUE(peer.Finish());

    EXPECT_NE(Scramble(peer.Request(), ProtocolKey).find("topsecret-login"), std::string::npos);
    // An unreadable file would give an empty string and satisfy both checks that follow, so a
    // variable that must still be there is looked for first.
    EXPECT_NE(variables.find("KOLVANE_PORT="), std::string::npos) << "the environment could not be read";
    EXPECT_EQ(variables.find("topsecret"), std::string::npos);
    EXPECT_EQ(variables.find("KOLVANE_PASSWORD"), std::string::npos);
    // Fatal, because info starts out zeroed: after a failed stat its owner would read as 0 and the
    // ownership check would pass for nothing.
    ASSERT_EQ(statted, 0);
    EXPECT_NE(runAs, 0u);
    EXPECT_EQ(info.st_uid, 0u) << "the process is dumpable";
}

// ---- a huge list ---------------------------------------------------------------------------------------------

// The peak memory of a users run against a server whose list is `records` records of the fewest bytes each (7),
// in KiB; the reply's size in `replyBytes`.
long PeakOfAUsersRun(std::size_t records, std::size_t& replyBytes)
{
    // The memory test has no fixture whose SetUp would do this.
    RegisterPacketClasses();
    std::string frame;
    {
        // The list read as a reply is read, so that its records leave this process with it before the run starts.
        const std::string record("\x02\x01\x06\x00\x06\x00\x08", 7); // ID 1, no name, no password, no rights
        std::string list(1, '\x01');
        // One byte before the records and one after them; a million records make 7,000,002 bytes,
        // reserved in one piece.
        list.reserve(2 + records * record.size());
        for (std::size_t i = 0; i < records; ++i) {
            list += record;
        }
        list += '\x00';
        TMemoryStream stream;
        stream.WriteBuffer(list.data(), list.size());
        // Writing leaves the position at the end, and the reader has to start at the first byte.
        stream.SetPosition(0);
        TReader reader(stream);
        TRegUserPacket users;
        users.Users.Load(reader);
        frame = PacketFrame(users);
    }
    replyBytes = frame.size();
    TTestServerBroker serverBroker;
    std::atomic<int> requests{0};
    TLoopbackPeer server(
        [&](const std::string& request) {
            // A run sends its login first and asks for the list second. Only the second request
            // gets the prepared frame; the login and whatever follows the list are answered by the
            // test broker. A tool that sent one more request before the list would get the frame
            // for the wrong one.
            if (++requests == 2) {
                return frame;
            }
            return Frame(ServeRequestBody(request.substr(FrameHeaderSize), serverBroker));
        },
        {.AwaitClientClose = true});
    TChildOptions options;
    options.Arguments = {KOLVANE_ADMIN_EXE, "--host", "127.0.0.1", "--port", std::to_string(server.Port()),
                         "--format",        "csv",    "users"};
    options.InheritEnvironment = false;
    options.Environment = {"KOLVANE_PASSWORD=secret", "HOME=/nonexistent", "LANG=C.UTF-8"};
    // The printed list is discarded, so that a million lines do not pile up in the test process.
    options.Output = TChildStream::Null;
    options.Error = TChildStream::Inherit;
    // Linux carries the memory peak from before exec over into ru_maxrss. A forked copy starts
    // from this process's present size, while a child that shared its memory until exec would
    // bring along this process's own peak, the built list included.
    options.Fork = true;
    TChildProcess child(options);
    const std::optional<TChildExit> exit = child.Wait(120s);
    if (!exit || !exit->Succeeded()) {
        // Never a real peak, so the caller's checks for a value above 0 catch a run that failed or
        // took too long.
        return -1;
    }
    // Linux gives this value in KiB.
    return exit->Usage.ru_maxrss;
}

// A million records of seven bytes each: the run's memory grows by a small multiple of the reply (its bytes, the
// list kept compact as it grows, the output's buffers), where the list's records alone would take fourteen.
TEST(AdminMemoryTest, HugeListStaysWithinASmallMultipleOfTheReply)
{
    std::size_t bytes = 0;
    // The small run measures what the program needs anyway, and subtracting it leaves the growth
    // caused by the list.
    const long base = PeakOfAUsersRun(1000, bytes);
    const long peak = PeakOfAUsersRun(1000000, bytes);
    ASSERT_GT(base, 0);
    ASSERT_GT(peak, 0);
    const long replyKiB = static_cast<long>(bytes / 1024);
    // Seven million bytes are about 6,836 KiB, so the growth must stay below roughly 54,700 KiB.
    // Records kept at fourteen times the reply would need about 95,700 KiB and fail.
    EXPECT_LT(peak - base, 8 * replyKiB) << "reply " << replyKiB << " KiB, peak " << peak << " KiB, base " << base
                                         << " KiB";
}

} // namespace
