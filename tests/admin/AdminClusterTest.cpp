// kolvane-admin against a cluster it knows by one host name with three addresses, as the system's resolver gives
// them (a hosts file of the test's own, in a mount namespace of its own: the test runs as root, as CI does), one
// server killed between two requests of one run.
#include "protocol/ConnectionUnit.h"
#include "protocol/SendPacketUnit.h"
#include "tests/server/ClusterServers.h"
#include "tests/server/PgTestDatabase.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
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
        : m_child(Options(hosts, arguments))
    {
    }

    // Reads what the terminal shows until `text` has appeared (bounded).
    bool WaitFor(const std::string& text) { return m_child.WaitForText(text, 20s); }
    void Type(const std::string& line) { ASSERT_TRUE(m_child.Write(line + "\n")); }
    // The exit status, -1 when it did not end in time.
    int Wait()
    {
        const std::optional<TChildExit> exit = m_child.Wait(30s);
        return exit ? exit->Code : -1;
    }
    const std::string& Screen() const { return m_child.Output(); }

private:
    static TChildOptions Options(const std::string& hosts, const std::vector<std::string>& arguments)
    {
        TChildOptions options;
        options.Arguments = {
            "/usr/bin/unshare", "--mount", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts,
            KOLVANE_ADMIN_EXE};
        options.Arguments.insert(options.Arguments.end(), arguments.begin(), arguments.end());
        options.InheritEnvironment = false;
        options.Environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                               std::string("KOLVANE_PASSWORD=") + ClusterAdminPassword};
        options.Terminal = true;
        return options;
    }

    TChildProcess m_child;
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
