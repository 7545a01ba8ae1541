// The kolvane-server executable itself: options, start-up output, first administrator, SIGTERM.
#include "platform/Cp1251.h"
#include "protocol/SendPacketUnit.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/TestRecords.h"
#include "tests/support/TestServer.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// One run of the executable with its standard error (and output) caught through a pipe.
class TServerProcess
{
public:
    TServerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        m_output = pipeFds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

        std::vector<std::string> args{KOLVANE_SERVER_EXE};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env(environment);
        std::vector<char*> envp;
        for (std::string& item : env) {
            envp.push_back(item.data());
        }
        envp.push_back(nullptr);

        const int rc = posix_spawn(&m_pid, KOLVANE_SERVER_EXE, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (rc != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
    }
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;
    ~TServerProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_output);
    }

    // Reads output until it matches `pattern` (bounded); the first group of the match, or nothing.
    std::optional<std::string> WaitFor(const std::string& pattern, std::chrono::milliseconds limit = 10s)
    {
        const std::regex re(pattern);
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::smatch match;
            if (std::regex_search(m_text, match, re)) {
                return match.size() > 1 ? match[1].str() : match[0].str();
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) {
                return std::nullopt;
            }
        }
    }
    // Waits for the exit (bounded); the exit status, or -1 when it did not end normally in time.
    int WaitExit(std::chrono::milliseconds limit = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                while (ReadSome(100)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ReadSome(10);
        }
        return -1;
    }
    void Signal(int signal) { ::kill(m_pid, signal); }
    const std::string& Text() const { return m_text; }

private:
    bool ReadSome(int limitMs)
    {
        pollfd poller{m_output, POLLIN, 0};
        if (::poll(&poller, 1, limitMs) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = ::read(m_output, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        m_text.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_text;
};

// The test's own environment without the variables the server reads.
std::vector<std::string> CleanEnvironment(std::vector<std::string> extra = {})
{
    std::vector<std::string> env;
    for (char** item = environ; *item; ++item) {
        const std::string text(*item);
        if (text.rfind("KOLVANE_ADMIN_PASSWORD=", 0) != 0 && text.rfind("XDG_DATA_HOME=", 0) != 0) {
            env.push_back(text);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::string LoginError(std::uint16_t port, const std::string& password)
{
    RegisterPacketClasses();
    TRecordingBroker broker;
    broker.Password = password;
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = port;
    TExchangeOptions options;
    options.Timeout = 5000;
    options.FirstWait = 5000;
    try {
        SendPacket(socket, broker, std::make_unique<TLoginPacket>(), options);
    } catch (const Exception& e) {
        return e.Message();
    }
    return broker.Sign.size() == 32 ? "" : "no sign";
}

TEST(ServerProcessTest, HelpVersionAndBadOptions)
{
    TServerProcess help({"--help"}, CleanEnvironment());
    EXPECT_EQ(help.WaitExit(), 0);
    EXPECT_NE(help.Text().find("--max-connections N"), std::string::npos);

    TServerProcess version({"--version"}, CleanEnvironment());
    EXPECT_EQ(version.WaitExit(), 0);
    EXPECT_EQ(version.Text(), "kolvane-server 1.0.0\n");

    TServerProcess bad({"--listen", "nowhere"}, CleanEnvironment());
    EXPECT_EQ(bad.WaitExit(), 2);
    EXPECT_NE(bad.Text().find("expected HOST:PORT"), std::string::npos);
}

TEST(ServerProcessTest, FirstStartPrintsAdminPasswordOnceAndSigtermStopsCleanly)
{
    TTempFolder folder;
    const std::string db = folder.File("users.db");
    std::string password;
    {
        TServerProcess server({"--listen", "127.0.0.1:0", "--db", db}, CleanEnvironment());
        const auto port = server.WaitFor("listening on 127\\.0\\.0\\.1:([0-9]+)");
        ASSERT_TRUE(port) << server.Text();
        password = server.WaitFor("created user Admin with password ([A-Za-z0-9]{16})").value_or("");
        ASSERT_EQ(password.size(), 16u) << server.Text();
        EXPECT_EQ(LoginError(static_cast<std::uint16_t>(std::stoi(*port)), password), "");
        ASSERT_TRUE(server.WaitFor("TLoginPacket ok"));
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(), 0) << server.Text();
    }
    TServerProcess again({"--listen", "127.0.0.1:0", "--db", db}, CleanEnvironment({"KOLVANE_ADMIN_PASSWORD=x"}));
    const auto port = again.WaitFor("listening on 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_TRUE(port) << again.Text();
    EXPECT_EQ(LoginError(static_cast<std::uint16_t>(std::stoi(*port)), password), "");
    again.Signal(SIGINT);
    EXPECT_EQ(again.WaitExit(), 0);
    EXPECT_EQ(again.Text().find("created user"), std::string::npos);
    EXPECT_EQ(again.Text().find(password), std::string::npos);
}

TEST(ServerProcessTest, AdminPasswordFromEnvironmentAndDefaultDatabaseFolder)
{
    TTempFolder folder;
    TServerProcess server({"--listen", "127.0.0.1:0"},
                          CleanEnvironment({"XDG_DATA_HOME=" + folder.Path(), "KOLVANE_ADMIN_PASSWORD=пароль"}));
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

TEST(ServerProcessTest, ConfirmedChangeSurvivesKill9)
{
    TTempFolder folder;
    const std::vector<std::string> arguments{"--listen", "127.0.0.1:0", "--db", folder.File("users.db")};
    {
        TServerProcess server(arguments, CleanEnvironment({"KOLVANE_ADMIN_PASSWORD=secret"}));
        const auto port = server.WaitFor("listening on 127\\.0\\.0\\.1:([0-9]+)");
        ASSERT_TRUE(port) << server.Text();
        RegisterPacketClasses();
        TRecordingBroker admin;
        ASSERT_EQ(Send(static_cast<std::uint16_t>(std::stoi(*port)), admin, std::make_unique<TLoginPacket>()), "");
        auto add = std::make_unique<TRegUserPacket>();
        add->Users.Add(UserRecord({.ID = -1, .Name = "Durable", .Password = "durable-pw"}));
        ASSERT_EQ(Send(static_cast<std::uint16_t>(std::stoi(*port)), admin, std::move(add)), "");
        server.Signal(SIGKILL); // no clean shutdown, no checkpoint
        EXPECT_EQ(server.WaitExit(), -1);
    }
    TServerProcess again(arguments, CleanEnvironment());
    const auto port = again.WaitFor("listening on 127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_TRUE(port) << again.Text();
    TRecordingBroker durable;
    durable.UserName = "Durable";
    durable.Password = "durable-pw";
    EXPECT_EQ(Send(static_cast<std::uint16_t>(std::stoi(*port)), durable, std::make_unique<TLoginPacket>()), "");
    again.Signal(SIGTERM);
    EXPECT_EQ(again.WaitExit(), 0);
}

TEST(ServerProcessTest, UnusableDatabaseExitsWithAMessage)
{
    TServerProcess server({"--listen", "127.0.0.1:0", "--db", "/nonexistent-folder/users.db"}, CleanEnvironment());
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_NE(server.Text().find("users database"), std::string::npos) << server.Text();
}

} // namespace
