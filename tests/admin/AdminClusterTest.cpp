// kolvane-admin against a cluster it knows by one host name with three addresses, as the system's resolver gives
// them (a hosts file of the test's own, in a mount namespace of its own: the test runs as root, as CI does), one
// server killed between two requests of one run.
#include "protocol/ConnectionUnit.h"
#include "protocol/SendPacketUnit.h"
#include "tests/server/ClusterServers.h"
#include "tests/server/PgTestDatabase.h"
#include "tests/server/ServerTestSupport.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* ClusterName = "kolvane.test";

// kolvane-admin on a pseudo-terminal (so that it asks before each deletion), resolving ClusterName through
// `hosts` in place of /etc/hosts.
class TAdminOnTerminal
{
public:
    TAdminOnTerminal(const std::string& hosts, const std::vector<std::string>& arguments)
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        const std::string slave = ::ptsname(m_master);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDWR | O_NOCTTY, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        std::vector<std::string> args{
            "/usr/bin/unshare", "--mount", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts,
            KOLVANE_ADMIN_EXE};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                     std::string("KOLVANE_PASSWORD=") + ClusterAdminPassword};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& item : env) {
            envp.push_back(item.data());
        }
        envp.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_pid = -1;
            throw std::runtime_error("posix_spawn failed");
        }
    }
    TAdminOnTerminal(const TAdminOnTerminal&) = delete;
    TAdminOnTerminal& operator=(const TAdminOnTerminal&) = delete;
    ~TAdminOnTerminal()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_master);
    }

    // Reads what the terminal shows until `text` has appeared (bounded).
    bool WaitFor(const std::string& text)
    {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (m_screen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            Drain(20);
        }
        return true;
    }
    void Type(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(m_master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The exit status, -1 when it did not end in time.
    int Wait()
    {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                while (Drain(50)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            Drain(10);
        }
        return -1;
    }
    const std::string& Screen() const { return m_screen; }

private:
    bool Drain(int limitMs)
    {
        pollfd poller{m_master, POLLIN, 0};
        if (::poll(&poller, 1, limitMs) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        m_screen.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int m_master = -1;
    pid_t m_pid = -1;
    std::string m_screen;
};

// Adds a user through the server at `address`, as Admin, in a session of its own that it ends.
void AddUser(const std::string& address, std::uint16_t port, const std::string& name)
{
    TRecordingBroker admin;
    admin.Password = ClusterAdminPassword;
    const auto send = [&](std::unique_ptr<TPacket> packet) {
        TClientSocket socket;
        socket.Host = address;
        socket.Port = port;
        SendPacket(socket, admin, std::move(packet));
    };
    send(std::make_unique<TLoginPacket>());
    auto change = std::make_unique<TRegUserPacket>();
    auto user = std::make_unique<TRegUser>();
    user->ID = -1;
    user->Name = name;
    user->Password = "pw";
    change->Users.Add(std::move(user));
    send(std::move(change));
    send(std::make_unique<TLogoutPacket>());
}

TEST(AdminClusterTest, AServerKilledBetweenTwoRequestsOfOneRunCostsNothing)
{
    ASSERT_EQ(::geteuid(), 0u) << "a mount namespace of the test's own needs root (CI runs as root)";
    RegisterPacketClasses();
    TPgTestDatabase database;
    TClusterServers cluster(database.Conninfo());
    AddUser(TClusterServers::Addresses[1], cluster.Port, "anna");
    AddUser(TClusterServers::Addresses[1], cluster.Port, "boris");

    TTempFolder folder;
    const std::string hosts = folder.File("hosts");
    {
        std::ofstream out(hosts);
        for (const char* address : TClusterServers::Addresses) {
            out << address << ' ' << ClusterName << '\n';
        }
    }
    // One run, one login: it asks before each deletion, and the first server dies between the two.
    TAdminOnTerminal run(hosts, {"--host", ClusterName, "--port", std::to_string(cluster.Port), "--format", "csv",
                                 "delete", "anna", "boris"});
    ASSERT_TRUE(run.WaitFor("anna? [y/N]")) << run.Screen();
    run.Type("y");
    ASSERT_TRUE(run.WaitFor("boris? [y/N]")) << run.Screen();
    EXPECT_EQ(database.Query("SELECT count(*) FROM users WHERE name = 'anna'"), "0") << "deleted through the first";
    ASSERT_TRUE(cluster.Servers[0]->WaitFor("TRegUserPacket", 5s)) << "the first address served the run so far\n"
                                                                   << cluster.Servers[0]->Text();
    cluster.Kill(0);
    run.Type("y");
    EXPECT_EQ(run.Wait(), 0) << run.Screen();
    EXPECT_NE(run.Screen().find("boris;deleted"), std::string::npos) << run.Screen();
    EXPECT_EQ(database.Query("SELECT count(*) FROM users WHERE name IN ('anna', 'boris')"), "0");
    EXPECT_EQ(database.Query("SELECT count(*) FROM sessions"), "0") << "its logout went through too";
}

} // namespace
