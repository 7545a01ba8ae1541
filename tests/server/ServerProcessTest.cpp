// The kolvane-server executable itself: options, start-up output, first administrator, SIGTERM.
#include "tests/server/ServerProcess.h"

#include "platform/Cp1251.h"
#include "protocol/SendPacketUnit.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/TestRecords.h"
#include "tests/support/TestServer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Logs in with a fresh broker that keeps its default user name, so only the password decides the
// result. Gives the error text of the exchange, or "no sign" when the exchange raised nothing but
// left no 32-character sign in the broker. An empty string therefore means that the login both
// passed and produced a session sign.
std::string LoginError(std::uint16_t port, const std::string& password)
{
    RegisterPacketClasses();
    TRecordingBroker broker;
    broker.Password = password;
    const std::string error = ExchangeWith(port, broker, std::make_unique<TLoginPacket>(), 5000);
    if (!error.empty()) {
        return error;
    }
    return broker.Sign.size() == 32 ? "" : "no sign";
}

// None of these runs gets as far as listening, so each ends without a signal. The status tells the
// cases apart: 0 for a request for information, 2 for a bad option, while a failed start gives 1
// in the tests below.
TEST(ServerProcessTest, HelpVersionAndBadOptions)
{
    TServerProcess help({"--help"}, {});
    EXPECT_EQ(help.WaitExit(), 0);
    EXPECT_NE(help.Text().find("--max-connections N"), std::string::npos);

    TServerProcess version({"--version"}, {});
    EXPECT_EQ(version.WaitExit(), 0);
    // Standard output and error share one pipe, so comparing the whole text also proves that
    // nothing else was printed.
    EXPECT_EQ(version.Text(), "kolvane-server 1.0.0\n");

    TServerProcess bad({"--listen", "nowhere"}, {});
    EXPECT_EQ(bad.WaitExit(), 2);
    EXPECT_NE(bad.Text().find("expected HOST:PORT"), std::string::npos);
}

TEST(ServerProcessTest, FirstStartPrintsAdminPasswordOnceAndSigtermStopsCleanly)
{
    TTempFolder folder;
    const std::string db = folder.File("users.db");
    std::string password;
    {
        // Port 0 lets the system pick a free port, which has to be read back from the listening
        // line before anyone can connect.
        TServerProcess server({"--listen", "127.0.0.1:0", "--db", db}, {});
        const auto port = server.WaitFor("listening on 127\\.0\\.0\\.1:([0-9]+)");
        ASSERT_TRUE(port) << server.Text();
        password = server.WaitFor("created user Admin with password ([A-Za-z0-9]{16})").value_or("");
        ASSERT_EQ(password.size(), 16u) << server.Text();
        EXPECT_EQ(LoginError(static_cast<std::uint16_t>(std::stoi(*port)), password), "");
        // The signal is sent only once the login has shown up in the log, so the stop comes after
        // a served request.
        ASSERT_TRUE(server.WaitFor("TLoginPacket ok"));
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(), 0) << server.Text();
    }
    // The same database already holds the administrator, so the password in the variable must have
    // no effect: the login below still uses the one generated by the first run.
    TServerProcess again({"--listen", "127.0.0.1:0", "--db", db}, {"KOLVANE_ADMIN_PASSWORD=x"});
    const auto port = again.WaitFor("listening on 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_TRUE(port) << again.Text();
    EXPECT_EQ(LoginError(static_cast<std::uint16_t>(std::stoi(*port)), password), "");
    again.Signal(SIGINT);
    EXPECT_EQ(again.WaitExit(), 0);
    EXPECT_EQ(again.Text().find("created user"), std::string::npos);
    EXPECT_EQ(again.Text().find(password), std::string::npos);
}

TEST(ServerProcessTest, PrintFingerprintShowsTheOnePrintedAtTheFirstStart)
{
    TTempFolder folder;
    const std::string db = folder.File("users.db");
    // Before the first start there is none to show, and none is made.
    TServerProcess early({"--print-fingerprint", "--tls-self-signed", "--db", db}, {});
    EXPECT_EQ(early.WaitExit(), 1);
    EXPECT_NE(early.Text().find("makes it on its first start"), std::string::npos) << early.Text();
    std::string first;
    {
        TServerProcess server(
            {"--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0", "--tls-self-signed", "--db", db},
            {"KOLVANE_ADMIN_PASSWORD=x"});
        // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons between them make 95
        // characters.
        first = server.WaitFor("SHA-256 fingerprint ([0-9A-F:]{95})").value_or("");
        ASSERT_FALSE(first.empty()) << server.Text();
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(), 0) << server.Text();
    }
    TServerProcess print({"--print-fingerprint", "--tls-self-signed", "--db", db}, {});
    EXPECT_EQ(print.WaitExit(), 0) << print.Text();
    EXPECT_EQ(print.Text(), first + "\n");
    // Naming the two files beside the database explicitly must give the same fingerprint, which
    // shows that the first start stored its certificate there.
    TServerProcess files(
        {"--print-fingerprint", "--tls-cert", folder.File("tls-cert.pem"), "--tls-key", folder.File("tls-key.pem")},
        {});
    EXPECT_EQ(files.WaitExit(), 0) << files.Text();
    EXPECT_EQ(files.Text(), first + "\n");
}

TEST(ServerProcessTest, AdminPasswordFromEnvironmentAndDefaultDatabaseFolder)
{
    TTempFolder folder;
    // Without --db the database's place follows from XDG_DATA_HOME, here the temporary folder, so
    // the test leaves the user's real data folder alone.
    TServerProcess server({"--listen", "127.0.0.1:0"},
                          {"XDG_DATA_HOME=" + folder.Path(), "KOLVANE_ADMIN_PASSWORD=пароль"});
    const auto port = server.WaitFor("listening on 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_TRUE(port) << server.Text();
    EXPECT_EQ(LoginError(static_cast<std::uint16_t>(std::stoi(*port)), Utf8ToCp1251("пароль")), "")
        << "the UTF-8 environment value is the Windows-1251 password";
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0);
    EXPECT_EQ(server.Text().find("пароль"), std::string::npos);
    struct stat info
    {
    };
    EXPECT_EQ(::stat((folder.Path() + "/kolvane/users.db").c_str(), &info), 0);
}

// SendPacket against 127.0.0.1:`port`; the message raised, empty on success.
std::string Send(std::uint16_t port, TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet)
{
    return ExchangeWith(port, broker, std::move(packet));
}

// A change counts as confirmed once Send returns an empty string. The kill ends the process but
// not the system, so this covers data handed to the system, not a power failure.
TEST(ServerProcessTest, ConfirmedChangeSurvivesKill9)
{
    TTempFolder folder;
    const std::vector<std::string> arguments{"--listen", "127.0.0.1:0", "--db", folder.File("users.db")};
    {
        TServerProcess server(arguments, {"KOLVANE_ADMIN_PASSWORD=secret"});
        const auto port = server.WaitFor("listening on 127\\.0\\.0\\.1:([0-9]+)");
        ASSERT_TRUE(port) << server.Text();
        RegisterPacketClasses();
        TRecordingBroker admin;
        ASSERT_EQ(Send(static_cast<std::uint16_t>(std::stoi(*port)), admin, std::make_unique<TLoginPacket>()), "");
        auto add = std::make_unique<TRegUserPacket>();
        add->Users.Add(UserRecord({.ID = -1, .Name = "Durable", .Password = "durable-pw"}));
        // Uses the broker that has just logged in, since the change needs that session.
        ASSERT_EQ(Send(static_cast<std::uint16_t>(std::stoi(*port)), admin, std::move(add)), "");
        server.Signal(SIGKILL); // no clean shutdown, no checkpoint
        // A process ended by a signal has no exit status of its own, hence -1 and not 0.
        EXPECT_EQ(server.WaitExit(), -1);
    }
    // No password variable is needed, as the database already has its users.
    TServerProcess again(arguments, {});
    const auto port = again.WaitFor("listening on 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_TRUE(port) << again.Text();
    TRecordingBroker durable;
    durable.UserName = "Durable";
    durable.Password = "durable-pw";
    // The new user's own login proves that both the name and the password were kept.
    EXPECT_EQ(Send(static_cast<std::uint16_t>(std::stoi(*port)), durable, std::make_unique<TLoginPacket>()), "");
    again.Signal(SIGTERM);
    EXPECT_EQ(again.WaitExit(), 0);
}

// The parent folder is missing, so the database cannot be opened and the server has to give up by
// itself with status 1.
TEST(ServerProcessTest, UnusableDatabaseExitsWithAMessage)
{
    TServerProcess server({"--listen", "127.0.0.1:0", "--db", "/nonexistent-folder/users.db"}, {});
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_NE(server.Text().find("users database"), std::string::npos) << server.Text();
}

} // namespace
