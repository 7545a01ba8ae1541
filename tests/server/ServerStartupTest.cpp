// The executable's start-up around its store and its first password: one server per store, the password taken
// out of the environment, from a file or standard input, and the password reset of the command line.
#include "platform/Cp1251.h"
#include "protocol/ProtocolKey.h"
#include "server/CommandLine.h"
#include "server/UserStore.h"
#include "tests/server/PgTestDatabase.h"
#include "tests/server/ServerProcess.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestServer.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Logs in as `name` with `password` (UTF-8); the message raised, empty on success.
std::string LoginError(std::uint16_t port, const std::string& name, const std::string& password)
{
    RegisterPacketClasses();
    TRecordingBroker broker;
    // The protocol carries Windows-1251, so name and password are converted on the way out and the
    // error text on the way back. Tests can then compare plain UTF-8 literals.
    broker.UserName = Utf8ToCp1251(name);
    broker.Password = Utf8ToCp1251(password);
    const std::string error = ExchangeWith(port, broker, std::make_unique<TLoginPacket>());
    if (!error.empty()) {
        return Cp1251ToUtf8(error);
    }
    return broker.Sign.size() == 32 ? "" : "no sign";
}

// Reads to the end of the stream instead of asking for the size, which matters for files under
// /proc that report a size of 0. A file that cannot be opened gives an empty string.
std::string ReadWhole(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of this statement, so a process
    // started next sees the full content.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Serving(const std::string& db, std::vector<std::string> more = {})
{
    std::vector<std::string> arguments{"--listen", "127.0.0.1:0", "--db", db};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// A store in `folder` whose one user is its first administrator, "Admin", with the password hash "hash".
std::string StoreWithAdmin(TTempFolder& folder)
{
    const std::string db = folder.File("users.db");
    TUserStore store(db);
    store.CreateFirstAdmin("Admin", "hash");
    return db;
}

TEST(ServerStartupTest, SecondServerOnTheSameStoreIsRefusedNamingTheFile)
{
    TTempFolder folder;
    const std::string db = folder.File("users.db");
    TServerProcess first(Serving(db), {"KOLVANE_ADMIN_PASSWORD=secret"});
    const std::uint16_t port = first.WaitListening();
    ASSERT_NE(port, 0) << first.Text();

    TServerProcess second(Serving(db), {});
    EXPECT_EQ(second.WaitExit(), 1) << second.Text();
    EXPECT_NE(second.Text().find(db + " is in use by another server"), std::string::npos) << second.Text();
    EXPECT_EQ(second.Text().find("listening on"), std::string::npos) << second.Text();

    EXPECT_EQ(LoginError(port, "Admin", "secret"), "") << "the first one serves on";
    EXPECT_EQ(first.Stop(), 0);
    TServerProcess third(Serving(db), {});
    EXPECT_NE(third.WaitListening(), 0) << "the lock went with the first server: " << third.Text();
}

TEST(ServerStartupTest, EnvironmentPasswordIsNoLongerReadableInTheProcess)
{
    TTempFolder folder;
    const std::string secret = "env-secret-5f2c91d7";
    TServerProcess server(Serving(folder.File("users.db")), {"KOLVANE_ADMIN_PASSWORD=" + secret});
    const std::uint16_t port = server.WaitListening();
    ASSERT_NE(port, 0) << server.Text();
    const std::string environment = ReadWhole("/proc/" + std::to_string(server.Pid()) + "/environ");
    EXPECT_NE(environment.find("PATH="), std::string::npos) << "the environment block was read";
    EXPECT_EQ(environment.find(secret), std::string::npos);
    EXPECT_EQ(LoginError(port, "Admin", secret), "") << "and yet the password was taken";
    EXPECT_EQ(server.Stop(), 0);
}

// Every readable byte of process `pid`'s memory; nothing when this process may not read it. Regions of more than a
// GiB are passed over: no part of the server's own is that large, and the sanitizers' shadow memory, reserved
// rather than used, runs to terabytes.
std::optional<std::string> ReadMemory(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0) {
        if (mem >= 0) {
            ::close(mem);
        }
        return std::nullopt;
    }
    std::string memory;
    bool any = false;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long begin = 0;
        unsigned long long end = 0;
        char permissions[8] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &begin, &end, permissions) != 3 || permissions[0] != 'r' ||
            line.find("[vvar") != std::string::npos || end - begin > (1ull << 30)) {
            continue;
        }
        std::string region(end - begin, '\0');
        const ssize_t got = ::pread(mem, region.data(), region.size(), static_cast<off_t>(begin));
        if (got > 0) {
            any = true;
            memory.append(region, 0, static_cast<std::size_t>(got));
        }
    }
    ::close(mem);
    if (!any) {
        return std::nullopt;
    }
    return memory;
}

// The server turns core dumps off, and the passwords it was given or checked are gone from its memory once used:
// neither a core nor a look into the process finds them.
TEST(ServerStartupTest, PasswordsAreGoneFromTheServersMemoryOnceUsed)
{
    TTempFolder folder;
    const std::string admin = "first-admin-7c1e9b2d44";
    const std::string wrong = "wrong-guess-3f8a0d6e51";
    TServerProcess server(Serving(folder.File("users.db")), {"KOLVANE_ADMIN_PASSWORD=" + admin});
    const std::uint16_t port = server.WaitListening();
    ASSERT_NE(port, 0) << server.Text();
    EXPECT_EQ(LoginError(port, "Admin", admin), "");
    EXPECT_NE(LoginError(port, "Admin", wrong), "");
    EXPECT_NE(LoginError(port, "Nobody", wrong + "-x"), "");
    const auto memory = ReadMemory(server.Pid());
    if (!memory) {
        EXPECT_EQ(server.Stop(), 0);
        GTEST_SKIP() << "this process may not read the server's memory";
    }
    EXPECT_EQ(memory->find(admin), std::string::npos) << "the first Admin password";
    EXPECT_EQ(memory->find(wrong), std::string::npos) << "a login's password";
    EXPECT_EQ(memory->find(Scramble(wrong, ProtocolKey)), std::string::npos) << "a login's password as it came";
    EXPECT_EQ(server.Stop(), 0);
}

// One way of giving the first password. Name becomes part of the test's name, so it must be unique
// and made of letters, digits and underscores.
struct TPasswordSource
{
    const char* Name;
    bool FromFile;           // --admin-password-file FILE; else "-" with standard input
    std::string Content;     // of the file or standard input
    std::string Password;    // what logs in (UTF-8)
    std::string Environment; // KOLVANE_ADMIN_PASSWORD as well, when not empty
};

using ::PrintTo;

class ServerStartupPasswordTest : public ::testing::TestWithParam<TPasswordSource>
{
};

TEST_P(ServerStartupPasswordTest, FirstAdministratorGetsThePasswordGiven)
{
    const TPasswordSource& c = GetParam();
    TTempFolder folder;
    std::vector<std::string> more{"--admin-password-file", c.FromFile ? folder.File("password") : "-"};
    if (c.FromFile) {
        WriteWhole(folder.File("password"), c.Content);
    }
    std::vector<std::string> environment;
    if (!c.Environment.empty()) {
        environment.push_back("KOLVANE_ADMIN_PASSWORD=" + c.Environment);
    }
    TServerProcess server(Serving(folder.File("users.db"), more), environment, c.FromFile ? std::string() : c.Content);
    const std::uint16_t port = server.WaitListening();
    ASSERT_NE(port, 0) << server.Text();
    EXPECT_EQ(LoginError(port, "Admin", c.Password), "");
    if (!c.Environment.empty()) {
        EXPECT_NE(LoginError(port, "Admin", c.Environment), "") << "the file wins over the environment";
    }
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.Text().find(c.Password), std::string::npos) << "never logged";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ServerStartupPasswordTest,
    ::testing::Values(TPasswordSource{"File", true, "file-pw\n", "file-pw", ""},
                      TPasswordSource{"FileWithoutLineEnd", true, "file-pw", "file-pw", ""},
                      TPasswordSource{"FileWithCrLf", true, "file-pw\r\nsecond line\n", "file-pw", ""},
                      TPasswordSource{"FileCyrillic", true, "пароль\n", "пароль", ""},
                      TPasswordSource{"FileOverEnvironment", true, "file-pw\n", "file-pw", "env-pw"},
                      TPasswordSource{"StandardInput", false, "stdin-pw\n", "stdin-pw", ""}),
    CaseName);

TEST(ServerStartupTest, UnreadableOrEmptyPasswordFileStopsTheStart)
{
    TTempFolder folder;
    WriteWhole(folder.File("empty"), "\n");
    for (const auto& [file, message] : {std::pair{folder.File("missing"), std::string("No such file")},
                                        std::pair{folder.File("empty"), std::string("is empty")}}) {
        TServerProcess server(Serving(folder.File("users.db"), {"--admin-password-file", file}), {});
        EXPECT_EQ(server.WaitExit(), 1) << server.Text();
        EXPECT_NE(server.Text().find(file), std::string::npos) << server.Text();
        EXPECT_NE(server.Text().find(message), std::string::npos) << server.Text();
    }
}

TEST(ServerStartupTest, PasswordGivenForAStoreWithUsersIsSaidToBeIgnored)
{
    TTempFolder folder;
    const std::string db = folder.File("users.db");
    {
        TServerProcess server(Serving(db), {"KOLVANE_ADMIN_PASSWORD=first"});
        ASSERT_NE(server.WaitListening(), 0) << server.Text();
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_EQ(server.Text().find("ignored"), std::string::npos) << server.Text();
    }
    TServerProcess again(Serving(db), {"KOLVANE_ADMIN_PASSWORD=second"});
    const std::uint16_t port = again.WaitListening();
    ASSERT_NE(port, 0) << again.Text();
    EXPECT_TRUE(again.WaitFor("Admin password is ignored: " + std::regex_replace(db, std::regex("[.]"), "[.]") +
                              " already has users.*--reset-password"))
        << again.Text();
    EXPECT_EQ(LoginError(port, "Admin", "first"), "");
    EXPECT_EQ(again.Stop(), 0);
}

TEST(ServerStartupTest, ResetPasswordGivesANewPasswordWhileNoServerRuns)
{
    TTempFolder folder;
    const std::string db = folder.File("users.db");
    {
        TServerProcess server(Serving(db), {"KOLVANE_ADMIN_PASSWORD=lost"});
        const std::uint16_t port = server.WaitListening();
        ASSERT_NE(port, 0) << server.Text();

        TServerProcess refused({"--db", db, "--reset-password", "Admin"}, {}, "found\n");
        EXPECT_EQ(refused.WaitExit(), 1) << refused.Text();
        EXPECT_NE(refused.Text().find("in use by another server"), std::string::npos) << refused.Text();
        EXPECT_EQ(server.Stop(), 0);
    }

    TServerProcess unknown({"--db", db, "--reset-password", "Nobody"}, {}, "found\n");
    EXPECT_EQ(unknown.WaitExit(), 1);
    EXPECT_NE(unknown.Text().find("no user named Nobody in " + db), std::string::npos) << unknown.Text();

    TServerProcess reset({"--db", db, "--reset-password", "aDmIn"}, {}, "found\n");
    EXPECT_EQ(reset.WaitExit(), 0) << reset.Text();
    EXPECT_NE(reset.Text().find("has a new password"), std::string::npos) << reset.Text();
    EXPECT_EQ(reset.Text().find("found"), std::string::npos) << reset.Text();

    WriteWhole(folder.File("password"), "from-file\n");
    TServerProcess fromFile({"--db", db, "--reset-password", "Admin", "--admin-password-file", folder.File("password")},
                            {});
    EXPECT_EQ(fromFile.WaitExit(), 0) << fromFile.Text();

    TServerProcess server(Serving(db), {});
    const std::uint16_t port = server.WaitListening();
    ASSERT_NE(port, 0) << server.Text();
    EXPECT_EQ(LoginError(port, "Admin", "from-file"), "");
    EXPECT_NE(LoginError(port, "Admin", "lost"), "");
    EXPECT_NE(LoginError(port, "Admin", "found"), "");
    EXPECT_EQ(server.Stop(), 0);
}

// On the shared store the servers keep running: the reset is there at once, and the user's sessions end.
TEST(ServerStartupTest, ResetPasswordInTheSharedStoreEndsTheUsersSessions)
{
    TPgTestDatabase database;
    TServerProcess server({"--listen", "127.0.0.1:0", "--store", database.Conninfo()}, {"KOLVANE_ADMIN_PASSWORD=lost"});
    const std::uint16_t port = server.WaitListening();
    ASSERT_NE(port, 0) << server.Text();
    RegisterPacketClasses();
    TRecordingBroker admin;
    admin.Password = "lost";
    ASSERT_EQ(ExchangeWith(port, admin, std::make_unique<TLoginPacket>()), "");
    ASSERT_EQ(ExchangeWith(port, admin, std::make_unique<TActiveUserPacket>()), "");

    TServerProcess unknown({"--store", database.Conninfo(), "--reset-password", "Nobody"}, {}, "found\n");
    EXPECT_EQ(unknown.WaitExit(), 1);
    EXPECT_NE(unknown.Text().find("no user named Nobody in the PostgreSQL database"), std::string::npos)
        << unknown.Text();
    TServerProcess reset({"--store", database.Conninfo(), "--reset-password", "aDmIn"}, {}, "found\n");
    EXPECT_EQ(reset.WaitExit(), 0) << reset.Text();
    EXPECT_NE(reset.Text().find("has a new password in the PostgreSQL database"), std::string::npos) << reset.Text();

    EXPECT_NE(ExchangeWith(port, admin, std::make_unique<TActiveUserPacket>()), "") << "the session outlived the reset";
    EXPECT_EQ(LoginError(port, "Admin", "found"), "");
    EXPECT_NE(LoginError(port, "Admin", "lost"), "");

    // The store named by the environment, as a server started the same way would take it.
    TTempFolder folder;
    WriteWhole(folder.File("password"), "from-file\n");
    TServerProcess fromVariable({"--reset-password", "Admin", "--admin-password-file", folder.File("password")},
                                {std::string(StoreVariable) + "=" + database.Conninfo()});
    EXPECT_EQ(fromVariable.WaitExit(), 0) << fromVariable.Text();
    EXPECT_EQ(LoginError(port, "Admin", "from-file"), "");
    EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerStartupTest, AnEmptiedStoreIsRefusedAndNoNewAdminIsMade)
{
    TTempFolder folder;
    const std::string db = StoreWithAdmin(folder);
    ASSERT_EQ(::truncate(db.c_str(), 0), 0);
    TServerProcess server(Serving(db), {"KOLVANE_ADMIN_PASSWORD=secret"});
    EXPECT_EQ(server.WaitExit(), 1) << server.Text();
    EXPECT_NE(server.Text().find(db + " is empty (0 bytes)"), std::string::npos) << server.Text();
    EXPECT_EQ(server.Text().find("created user Admin"), std::string::npos) << server.Text();
    EXPECT_EQ(ReadWhole(db), "") << "the refused file was written";

    TServerProcess reset({"--db", db, "--reset-password", "Admin"}, {}, "new\n");
    EXPECT_EQ(reset.WaitExit(), 1) << reset.Text();
    EXPECT_EQ(ReadWhole(db), "");
}

TEST(ServerStartupTest, ResetPasswordOnAMissingStoreMakesNothing)
{
    TTempFolder folder;
    const std::string db = folder.File("users.db");
    TServerProcess reset({"--db", db, "--reset-password", "Admin"}, {}, "new\n");
    EXPECT_EQ(reset.WaitExit(), 1) << reset.Text();
    EXPECT_NE(reset.Text().find(db + " does not exist"), std::string::npos) << reset.Text();
    EXPECT_NE(::access(db.c_str(), F_OK), 0) << "a database was made";
}

TEST(ServerStartupTest, ASecondServerThroughALinkToTheStoreIsRefused)
{
    TTempFolder folder;
    const std::string db = folder.File("users.db");
    TServerProcess first(Serving(db), {"KOLVANE_ADMIN_PASSWORD=secret"});
    ASSERT_NE(first.WaitListening(), 0) << first.Text();
    const std::string symbolic = folder.File("link.db");
    ASSERT_EQ(::symlink(db.c_str(), symbolic.c_str()), 0);
    TServerProcess second(Serving(symbolic), {});
    EXPECT_EQ(second.WaitExit(), 1) << second.Text();
    EXPECT_NE(second.Text().find(symbolic + " is in use by another server"), std::string::npos) << second.Text();
    TServerProcess reset({"--db", symbolic, "--reset-password", "Admin"}, {}, "new\n");
    EXPECT_EQ(reset.WaitExit(), 1) << reset.Text();
    EXPECT_NE(reset.Text().find("in use by another server"), std::string::npos) << reset.Text();
    EXPECT_EQ(first.Stop(), 0);
}

TEST(ServerStartupTest, ResetPasswordRefusesAnEmptyPassword)
{
    TTempFolder folder;
    const std::string db = StoreWithAdmin(folder);
    TServerProcess reset({"--db", db, "--reset-password", "Admin"}, {}, "\n");
    EXPECT_EQ(reset.WaitExit(), 1) << reset.Text();
    EXPECT_NE(reset.Text().find("empty"), std::string::npos) << reset.Text();
    TUserStore store(db);
    EXPECT_EQ(store.FindByName("Admin")->Hash, "hash");
}

// One command line with either the error it must raise or the values it must give. When Error is
// set, the fields after it are not compared.
struct TOptionCase
{
    const char* Name;
    std::vector<std::string> Arguments;
    const char* Error; // part of the message; null: parses
    std::string PasswordFile;
    std::string ResetUser;
    int MaxSessionsPerUser;
};

class ServerStartupOptionTest : public ::testing::TestWithParam<TOptionCase>
{
};

TEST_P(ServerStartupOptionTest, Parses)
{
    const TOptionCase& c = GetParam();
    if (c.Error) {
        try {
            ParseCommandLine(c.Arguments);
            FAIL() << "parsed";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find(c.Error), std::string::npos) << e.Message();
        }
        return;
    }
    const TCommandLine line = ParseCommandLine(c.Arguments);
    EXPECT_EQ(line.AdminPasswordFile, c.PasswordFile);
    EXPECT_EQ(line.ResetPasswordUser, c.ResetUser);
    EXPECT_EQ(line.Server.Sessions.MaxPerUser, c.MaxSessionsPerUser);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ServerStartupOptionTest,
    ::testing::Values(
        TOptionCase{"Defaults", {}, nullptr, "", "", 64},
        TOptionCase{"PasswordFile", {"--admin-password-file", "/run/pw"}, nullptr, "/run/pw", "", 64},
        TOptionCase{"PasswordFromStandardInput", {"--admin-password-file", "-"}, nullptr, "-", "", 64},
        TOptionCase{"Reset", {"--db", "u.db", "--reset-password", "Admin"}, nullptr, "", "Admin", 64},
        TOptionCase{"SessionsPerUser", {"--max-sessions-per-user", "3"}, nullptr, "", "", 3},
        TOptionCase{"SessionsPerUserZero", {"--max-sessions-per-user", "0"}, "--max-sessions-per-user", "", "", 0},
        TOptionCase{"SessionsPerUserWord", {"--max-sessions-per-user", "many"}, "'many'", "", "", 0},
        TOptionCase{"PasswordFileMissing", {"--admin-password-file"}, "a value is missing", "", "", 0},
        TOptionCase{"PasswordFileEmpty", {"--admin-password-file", ""}, "the file name is empty", "", "", 0},
        TOptionCase{"ResetWithoutName", {"--reset-password", ""}, "the user name is empty", "", "", 0}),
    CaseName);

} // namespace
