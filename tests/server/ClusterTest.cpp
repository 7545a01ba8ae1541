// Several servers on one PostgreSQL store: each rule holds across them, and they ride out the database's failures.
#include "platform/Sockets.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/SendPacketUnit.h"
#include "server/PasswordHash.h"
#include "server/ServerMessages.h"
#include "server/UserStore.h"
#include "tests/server/PgTestDatabase.h"
#include "tests/server/ServerProcess.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestServer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using TSteady = std::chrono::steady_clock;

// Added to one for the space after the stamp, this is where a log line's own text begins: position
// 24.
constexpr std::size_t TimestampLength = 23; // "2027-01-03 12:13:03.770"

// Three servers on one database, as three machines behind one name would be.
class ClusterTest : public ::testing::Test
{
protected:
    // All three are configured before the first one starts, then started in turn on the same
    // database. An empty DbPath leaves the PostgreSQL store as the only source of users.
    void SetUp() override
    {
        for (auto& server : Servers) {
            server = std::make_unique<TServerHarness>();
            server->Config.Store = Database.Conninfo();
            server->Config.DbPath.clear();
            server->Config.StoreTimeout = 1000ms;
            Configure(server->Config);
        }
        for (auto& server : Servers) {
            server->Start();
        }
        Admin.UserName = "Admin";
        Admin.Password = "secret";
    }
    // Lets a derived fixture change the settings of each server before it starts. The call comes
    // from SetUp, when the object is fully built, so the override is the one that runs.
    virtual void Configure(TServerConfig&) {}

    TServerHarness& A() { return *Servers[0]; }
    TServerHarness& B() { return *Servers[1]; }
    TServerHarness& C() { return *Servers[2]; }

    // Members are destroyed in reverse order, so the servers are gone before the database they
    // use. Keep this one declared first.
    TPgTestDatabase Database;
    std::unique_ptr<TServerHarness> Servers[3];
    TRecordingBroker Admin;
};

TEST_F(ClusterTest, LoginThroughOneListsThroughAnotherStopThroughAThird)
{
    ASSERT_EQ(A().Login(Admin), "");
    ASSERT_EQ(B().RefreshUsers(Admin), "") << "the session opened on A serves on B";
    ASSERT_EQ(B().ChangeUser(Admin, -1, "Clerk", "pw", false), "");

    TRecordingBroker clerk;
    // The user was added as "Clerk", so this login also shows that the case of a name does not
    // matter.
    clerk.UserName = "clerk";
    clerk.Password = "pw";
    clerk.Computer = "WS-CLERK";
    ASSERT_EQ(B().Login(clerk), "");
    ASSERT_EQ(C().RefreshSessions(Admin), "");
    const auto* row = Admin.SessionOf("WS-CLERK");
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(C().StopSession(Admin, row->Session), "");
    // A has had no part in this session: it was opened through B and stopped through C. The
    // refusal can only come from the shared store.
    EXPECT_EQ(A().RefreshUsers(clerk), SConnectionLost()) << "stopped through C, refused by A";

    ASSERT_EQ(A().Send(Admin, std::make_unique<TLogoutPacket>()), "");
    EXPECT_EQ(B().RefreshSessions(Admin), SConnectionLost()) << "logged out through A, refused by B";
}

TEST_F(ClusterTest, AChangeThroughOneServerShowsInTheNextListOfAnother)
{
    ASSERT_EQ(A().Login(Admin), "");
    ASSERT_EQ(B().RefreshUsers(Admin), "");
    // Asking twice without a change in between leaves B with a list it could serve again. The
    // addition through A must then make that list out of date.
    ASSERT_EQ(B().RefreshUsers(Admin), "") << "B's kept list serves this one";
    EXPECT_EQ(Admin.UserNamed("Late"), nullptr);
    ASSERT_EQ(A().ChangeUser(Admin, -1, "Late", "pw", false), "");
    ASSERT_EQ(B().RefreshUsers(Admin), "");
    EXPECT_NE(Admin.UserNamed("Late"), nullptr) << "B's next list shows A's change";
}

TEST_F(ClusterTest, TheThrottleCountsTriesSpreadOverThreeServersSomeAtOnce)
{
    std::vector<std::thread> guesses;
    std::atomic<int> refusedOutright{0};
    // Five tries over three servers: A gets 0 and 3, B gets 1 and 4, C gets 2. No server sees more
    // than two, so the refusals below depend on a count they share.
    for (int i = 0; i < 5; ++i) {
        guesses.emplace_back([&, i] {
            TRecordingBroker guesser;
            guesser.Password = "guess";
            EXPECT_EQ(Servers[i % 3]->Login(guesser), SInvalidLogin());
        });
    }
    for (std::thread& thread : guesses) {
        thread.join();
    }
    // The threads are joined first, so all five failures are counted before the right password is
    // tried.
    for (auto& server : Servers) {
        EXPECT_EQ(server->Login(Admin), SInvalidLogin()) << "the right password is refused on every server";
    }
    EXPECT_EQ(refusedOutright.load(), 0);
}

class ClusterLimitTest : public ClusterTest
{
protected:
    // The three brokers of the test log in under the same default name, so their sessions count
    // against one user's limit of two.
    void Configure(TServerConfig& config) override { config.Sessions.MaxPerUser = 2; }
};

TEST_F(ClusterLimitTest, TheSessionLimitHoldsAcrossServers)
{
    TRecordingBroker second;
    TRecordingBroker third;
    ASSERT_EQ(A().Login(Admin), "");
    ASSERT_EQ(B().Login(second), "");
    EXPECT_EQ(C().Login(third), STooManySessions());
    // The session opened through B is closed through A, and C must see the free place at once.
    ASSERT_EQ(A().Send(second, std::make_unique<TLogoutPacket>()), "");
    EXPECT_EQ(C().Login(third), "") << "a logout anywhere frees a place everywhere";
}

TEST(ClusterStartTest, ThreeServersStartedAtOnceOnAnEmptyStoreMakeOneAdmin)
{
    TPgTestDatabase database;
    std::vector<std::unique_ptr<TServerHarness>> servers;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<TServerHarness>());
        servers.back()->Config.Store = database.Conninfo();
        servers.back()->Config.DbPath.clear();
        servers.back()->Config.AdminPassword.reset(); // each would make a password of its own
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> starts;
    for (auto& server : servers) {
        // The pointer is captured by value, since the loop variable is gone when the thread runs.
        // The other names outlive the threads, which are joined below.
        starts.emplace_back([&, harness = server.get()] {
            ++ready;
            // Holds each thread until all three are running, so that the starts truly overlap and
            // compete for the empty table.
            while (ready.load() < 3) {
                std::this_thread::yield();
            }
            harness->Start();
        });
    }
    for (std::thread& thread : starts) {
        thread.join();
    }
    EXPECT_EQ(database.Query("SELECT count(*) FROM users"), "1");
    int created = 0;
    for (auto& server : servers) {
        // The user count alone would not show a server that logged a password which was not
        // stored. Only the one that created Admin may print one.
        created += server->Log.Text().find("created user Admin with password") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(created, 1) << "one server made Admin and told its password";
}

// A request under load while the store is away: the server error, within the bound.
struct TProbe
{
    // Empty when the request succeeded, otherwise the error text that the client was given.
    std::string Outcome;
    std::chrono::milliseconds Took{0};
};

// Times the whole exchange with a clock that cannot be set back, so the figure is what a client
// would wait.
TProbe Probe(TServerHarness& server, TRecordingBroker& broker)
{
    const auto start = TSteady::now();
    TProbe probe;
    probe.Outcome = server.RefreshUsers(broker);
    probe.Took = std::chrono::duration_cast<std::chrono::milliseconds>(TSteady::now() - start);
    return probe;
}

TEST(ClusterOutageTest, TheDatabaseStoppedForTenSecondsUnderLoad)
{
    // A database server of its own, as the test halts it. The process ID in the folder name keeps
    // runs side by side apart.
    const std::string folder = "/tmp/kolvane-pg-outage-" + std::to_string(::getpid());
    StartTestPg(folder);
    // Declared before the database and the servers, so it is destroyed after them, and it also
    // runs when an ASSERT leaves the test early.
    struct TCleanup
    {
        std::string Folder;
        ~TCleanup() { StopTestPg(Folder); }
    } cleanup{folder};
    TPgTestDatabase database(folder);
    TServerHarness servers[2];
    for (TServerHarness& server : servers) {
        server.Config.Store = database.Conninfo();
        server.Config.DbPath.clear();
        server.Config.StoreTimeout = 1000ms;
        server.Start();
    }
    TRecordingBroker admin;
    ASSERT_EQ(servers[0].Login(admin), "");

    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<TProbe> probes;
    std::vector<std::thread> load;
    for (int i = 0; i < 4; ++i) {
        load.emplace_back([&, i] {
            TRecordingBroker client;
            // The clients share the session opened above and do not log in themselves, so the load
            // consists only of list requests.
            client.Sign = admin.Sign;
            while (!done) {
                // Clients 0 and 2 load the first server, 1 and 3 the second, so both meet the
                // outage with requests under way.
                const TProbe probe = Probe(servers[i % 2], client);
                {
                    // The lock covers only the list. Held during the request, it would let just
                    // one client at a time load the servers.
                    std::lock_guard lock(mutex);
                    probes.push_back(probe);
                }
                std::this_thread::sleep_for(20ms); // a steady load, not a flood
            }
        });
    }
    HaltTestPg(folder);
    const auto haltedAt = TSteady::now();
    while (TSteady::now() - haltedAt < 10s) {
        std::this_thread::sleep_for(100ms);
    }
    ResumeTestPg(folder);
    const auto resumedAt = TSteady::now();
    TRecordingBroker fresh;
    // A new login needs the store itself, so its success shows that the service is back. It goes
    // to the second server while the load goes on.
    const bool back = WaitUntil([&] { return servers[1].Login(fresh) == ""; }, 5s);
    const auto backAfter = std::chrono::duration_cast<std::chrono::milliseconds>(TSteady::now() - resumedAt);
    // Ends the load and joins it before the probes are read, which is why the checks below need no
    // lock.
    done = true;
    for (std::thread& thread : load) {
        thread.join();
    }

    EXPECT_TRUE(back) << "service back within 5 s of the restart";
    EXPECT_LE(backAfter.count(), 5000);
    int errors = 0;
    for (const TProbe& probe : probes) {
        EXPECT_TRUE(probe.Outcome.empty() || probe.Outcome == SServerError() || probe.Outcome == SConnectionLost())
            << probe.Outcome;
        // The store's bound, and some room for a machine under load.
        EXPECT_LE(probe.Took.count(), 1000 + 1500) << probe.Outcome;
        errors += probe.Outcome == SServerError() ? 1 : 0;
    }
    // Without a single error the outage would not have been felt, and the time bounds above would
    // prove nothing.
    EXPECT_GT(errors, 0);
    EXPECT_TRUE(servers[1].Log.WaitFor("store reachable again"));
    for (TServerHarness& server : servers) {
        // The lines of a state change, after their time stamp; not the request lines that tell the reason.
        std::vector<std::string> changes;
        for (const std::string& line : server.Log.Lines()) {
            // A line of 23 characters or fewer becomes empty, because substr throws when it starts
            // beyond the end: position 24 of a 23-character line.
            const std::string text = line.size() > TimestampLength ? line.substr(TimestampLength + 1) : "";
            if (text.starts_with("store unreachable: ") || text.starts_with("store reachable again")) {
                // Seventeen characters are exactly "store unreachable", which drops the reason
                // after it. A recovery line is cut to "store reachable a", which still differs.
                changes.push_back(text.substr(0, 17));
            }
        }
        // One line for losing the store and at most one for getting it back, however many requests
        // failed in between.
        EXPECT_LE(changes.size(), 2u) << "one line per change of state";
        ASSERT_GE(changes.size(), 1u);
        EXPECT_EQ(changes[0], "store unreachable");
    }
}

// A primary and a synchronous standby; the servers know both (libpq's multi-host form) and follow a switchover.
TEST(ClusterFailoverTest, TheServersFollowASwitchoverAndLoseNoAcknowledgedChange)
{
    const std::string primary = "/tmp/kolvane-pg-primary-" + std::to_string(::getpid());
    const std::string standby = "/tmp/kolvane-pg-standby-" + std::to_string(::getpid());
    StartTestPg(primary, 5432);
    struct TCleanup
    {
        std::string Primary;
        std::string Standby;
        ~TCleanup()
        {
            StopTestPg(Standby);
            StopTestPg(Primary);
        }
    } cleanup{primary, standby};
    TPgTestDatabase database(primary, 5432);
    StartTestPgStandby(standby, 5433, primary, 5432);
    const std::string server = "host=" + primary + " port=5432 user=kolvane dbname=postgres";
    // Accepts any standby as the synchronous one. A commit on the primary then waits for the
    // standby, so an acknowledged change is already there when the primary stops.
    PgQuery(server, "ALTER SYSTEM SET synchronous_standby_names = '*'");
    PgQuery(server, "SELECT pg_reload_conf()");
    // The reload takes effect some time after the call returns. Changes made before the standby
    // counts as synchronous could be acknowledged without having reached it.
    ASSERT_TRUE(WaitUntil(
        [&] { return PgQuery(server, "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'") == "1"; },
        10s))
        << "the standby is synchronous";

    // libpq pairs the two lists, 5432 with the primary and 5433 with the standby. Asking for
    // read-write makes it pass over the standby until that one is promoted.
    const std::string both = "host=" + primary + "," + standby +
                             " port=5432,5433 user=kolvane dbname=" + database.Name() +
                             " target_session_attrs=read-write";
    TServerHarness servers[2];
    for (TServerHarness& harness : servers) {
        harness.Config.Store = both;
        harness.Config.DbPath.clear();
        harness.Config.StoreTimeout = 1000ms;
        harness.Start();
    }
    TRecordingBroker admin;
    ASSERT_EQ(servers[0].Login(admin), "");

    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::atomic<bool> done{false};
    std::atomic<int> added{0};
    std::atomic<std::int64_t> firstAfterPromotion{0};
    std::atomic<std::int64_t> promotedAt{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&, c] {
            TRecordingBroker client;
            client.Sign = admin.Sign;
            for (int i = 0; !done; ++i) {
                // The client's number and a counter make each name unique, such as f0_3. A failed
                // name is not tried again, so a change stored without a reply cannot come back as
                // a duplicate.
                const std::string name = "f" + std::to_string(c) + "_" + std::to_string(i);
                if (servers[c].ChangeUser(client, -1, name, "pw", false) == "") {
                    const auto now = TSteady::now().time_since_epoch().count();
                    std::int64_t none = 0;
                    if (promotedAt.load() != 0) {
                        // The exchange succeeds only while the value is still 0, so the first
                        // change accepted after the promotion keeps its time and later ones leave
                        // it alone.
                        firstAfterPromotion.compare_exchange_strong(none, now);
                    }
                    std::lock_guard lock(mutex);
                    acknowledged.insert(name);
                    ++added;
                } else {
                    std::this_thread::sleep_for(20ms);
                }
            }
        });
    }
    // Makes sure that there are acknowledged changes to lose before the switchover begins.
    ASSERT_TRUE(WaitUntil([&] { return added.load() >= 6; }, 20s));
    HaltTestPg(primary); // a switchover: the primary stops, handing its last changes to the standby
    PromoteTestPg(standby);
    promotedAt = TSteady::now().time_since_epoch().count();
    EXPECT_TRUE(WaitUntil([&] { return firstAfterPromotion.load() != 0; }, 10s));
    done = true;
    for (std::thread& thread : clients) {
        thread.join();
    }
    // Both values are raw ticks of the steady clock. Had no change followed the promotion, the
    // difference would be negative and within the bound; the wait above catches that case.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        TSteady::duration(firstAfterPromotion.load() - promotedAt.load()));
    EXPECT_LE(took.count(), 5000) << "from the promotion to the first change accepted";

    // Asks the promoted standby directly, not through the servers. The names are plain ASCII, so
    // reading the stored bytes as LATIN1 gives them back unchanged.
    TPgTestDatabase::TRows rows =
        TPgTestDatabase::RowsOf("host=" + standby + " port=5433 user=kolvane dbname=" + database.Name(),
                                "SELECT convert_from(name, 'LATIN1') FROM users");
    std::set<std::string> stored;
    for (const auto& row : rows) {
        stored.insert(row.at(0));
    }
    // Checked in this direction only: a change that was stored but whose reply got lost is
    // allowed.
    for (const std::string& name : acknowledged) {
        EXPECT_TRUE(stored.contains(name)) << name << " was acknowledged but is lost";
    }
}

// Runs a command line, its output thrown away; false when it fails or has not finished within a minute.
bool Run(const std::string& command)
{
    TChildOptions options;
    // Goes through the shell so that a command may contain quotes, as the nft chain definition
    // does.
    options.Arguments = {"/bin/sh", "-c", command};
    options.Output = TChildStream::Null;
    options.Error = TChildStream::Null;
    const std::optional<TChildExit> exit = TChildProcess(options).Wait(std::chrono::minutes(1));
    return exit && exit->Succeeded();
}

// A network namespace joined to this one by a veth pair of its own: this side 10.199.N.1, the other 10.199.N.2.
// Made and removed by the test.
class TNetworkNamespace
{
public:
    TNetworkNamespace()
    {
        const int n = static_cast<int>(::getpid() % 250) + 1;
        Name = "kvcut" + std::to_string(::getpid());
        Host = "10.199." + std::to_string(n) + ".1";
        Inside = "10.199." + std::to_string(n) + ".2";
        // Linux allows 15 characters for an interface name. Three letters and at most five digits
        // stay well below that.
        m_hostLink = "kvh" + std::to_string(::getpid() % 100000);
        const std::string inner = "kvc" + std::to_string(::getpid() % 100000);
        const std::string in = "ip netns exec " + Name + " ";
        // The chain stops at the first command that fails and leaves Made false. The inner end is
        // moved before it gets its address, since an interface loses its addresses when it changes
        // namespace.
        Made = Run("ip netns add " + Name) && Run("ip link add " + m_hostLink + " type veth peer name " + inner) &&
               Run("ip link set " + inner + " netns " + Name) && Run("ip addr add " + Host + "/30 dev " + m_hostLink) &&
               Run("ip link set " + m_hostLink + " up") && Run(in + "ip addr add " + Inside + "/30 dev " + inner) &&
               Run(in + "ip link set " + inner + " up") && Run(in + "ip link set lo up");
    }
    // Runs after a half-finished setup too, so failures are ignored. Removing the namespace
    // normally takes the veth pair with it; the second command matters when the inner end had not
    // been moved yet.
    ~TNetworkNamespace()
    {
        Run("ip netns del " + Name);
        Run("ip link del " + m_hostLink);
    }
    // Drops, inside, every packet to `address`:`port` (nftables), or lets them through again.
    bool Cut(const std::string& address, int port)
    {
        const std::string nft = "ip netns exec " + Name + " nft ";
        // The packets are dropped, not rejected, so the server gets no error from the network and
        // depends on its own time limit. The quotes keep the shell from reading the braces and the
        // semicolon.
        return Run(nft + "add table inet kolvane_cut") &&
               Run(nft + "'add chain inet kolvane_cut out { type filter hook output priority 0; }'") &&
               Run(nft + "add rule inet kolvane_cut out ip daddr " + address + " tcp dport " + std::to_string(port) +
                   " drop");
    }
    // Deleting the table removes its chain and rule with it, so one command undoes the cut.
    bool Heal() { return Run("ip netns exec " + Name + " nft delete table inet kolvane_cut"); }

    bool Made = false;
    std::string Name;
    std::string Host;
    std::string Inside;

private:
    std::string m_hostLink;
};

// Turns an exchange into a text that tests can compare: empty for success, otherwise the message
// of the exception.
std::string SendTo(const std::string& host, std::uint16_t port, TAbstractClientBroker& broker,
                   std::unique_ptr<TPacket> packet)
{
    TClientSocket socket;
    socket.Host = host;
    socket.Port = port;
    TExchangeOptions options;
    // Both waits exceed the 2500 ms that the partition test allows, so an answer somewhat too late
    // is still received and measured there.
    options.Timeout = 5000;
    options.FirstWait = 5000;
    try {
        SendPacket(socket, broker, std::move(packet), options);
    } catch (const Exception& e) {
        return e.Message();
    }
    return {};
}

// One server cut off from the database by a partition: it answers errors within the bound while the others
// serve, and recovers when the partition heals.
TEST(ClusterPartitionTest, AServerCutOffFromTheDatabaseAnswersErrorsAndRecovers)
{
    ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root (CI runs as root)";
    RegisterPacketClasses();
    // Comes before the database server, which listens on cut.Host: that address exists only once
    // the namespace is made. Being declared first, it is also removed last.
    TNetworkNamespace cut;
    ASSERT_TRUE(cut.Made) << "could not make the network namespace " << cut.Name;
    const std::string folder = "/tmp/kolvane-pg-partition-" + std::to_string(::getpid());
    StartTestPg(folder, 5432, cut.Host);
    struct TCleanup
    {
        std::string Folder;
        ~TCleanup() { StopTestPg(Folder); }
    } cleanup{folder};
    TPgTestDatabase database(folder);

    TServerHarness other;
    other.Config.Store = database.Conninfo();
    other.Config.DbPath.clear();
    other.Start();
    // The prefix starts the server inside the namespace, so it reaches PostgreSQL only over the
    // veth pair. The rule applies to packets sent from in there and leaves the other server alone.
    TServerProcess inside({"--listen", cut.Inside + ":0", "--store-timeout", "1000", "--store",
                           "host=" + cut.Host + " port=5432 user=kolvane dbname=" + database.Name()},
                          {}, {}, {"/usr/sbin/ip", "netns", "exec", cut.Name});
    const auto listening = inside.WaitFor("listening on [0-9.]+:([0-9]+)");
    ASSERT_TRUE(listening) << inside.Text();
    const auto port = static_cast<std::uint16_t>(std::stoi(*listening));

    TRecordingBroker admin;
    ASSERT_EQ(other.Login(admin), "");
    // Before the cut, the server inside must accept the session opened through the other one.
    // Otherwise the errors below could have another cause.
    ASSERT_EQ(SendTo(cut.Inside, port, admin, std::make_unique<TActiveUserPacket>()), "");

    ASSERT_TRUE(cut.Cut(cut.Host, 5432));
    const auto cutAt = TSteady::now();
    int errors = 0;
    while (TSteady::now() - cutAt < 4s) {
        const auto start = TSteady::now();
        const std::string outcome = SendTo(cut.Inside, port, admin, std::make_unique<TActiveUserPacket>());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(TSteady::now() - start);
        // Each request during the four seconds must get the server error, the first one after the
        // cut included. The session must not be reported as lost merely because the store is away.
        EXPECT_EQ(outcome, SServerError());
        EXPECT_LE(took.count(), 1000 + 1500) << "the store's bound, and room for a loaded machine";
        errors += outcome == SServerError() ? 1 : 0;
        EXPECT_EQ(other.RefreshSessions(admin), "") << "the other server serves";
        std::this_thread::sleep_for(50ms); // a steady load, not a flood
    }
    EXPECT_GT(errors, 0);
    EXPECT_TRUE(inside.WaitFor("store unreachable: ", 1s)) << inside.Text();

    ASSERT_TRUE(cut.Heal());
    EXPECT_TRUE(
        WaitUntil([&] { return SendTo(cut.Inside, port, admin, std::make_unique<TActiveUserPacket>()) == ""; }, 5s))
        << "recovered within 5 s of the healing\n"
        << (inside.WaitFor("never", 100ms), inside.Text());
    EXPECT_TRUE(inside.WaitFor("store reachable again", 1s)) << inside.Text();
}

// A client that knows the cluster by one name with three addresses, one server gone between two requests.
TEST(ClusterNameTest, TheNextRequestGoesToAnotherAddressAndTheSessionHolds)
{
    TPgTestDatabase database;
    std::unique_ptr<TServerHarness> servers[3];
    const char* const hosts[3] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::uint16_t port = 0;
    for (int i = 0; i < 3; ++i) {
        servers[i] = std::make_unique<TServerHarness>();
        servers[i]->Config.Store = database.Conninfo();
        servers[i]->Config.DbPath.clear();
        servers[i]->Config.Host = hosts[i];
        servers[i]->Config.Port = port; // the first takes a free port, the others the same on their address
        servers[i]->Start();
        port = servers[i]->Port();
    }
    // Stands in for name resolution: one name gives the three addresses, in the same order each
    // time, so it is known which server a client tries first.
    const TClientSocket::TResolver resolver = [&](const std::string& host, std::int32_t wanted) {
        EXPECT_EQ(host, "kolvane.test");
        std::vector<TSocketAddress> addresses;
        for (const char* address : hosts) {
            addresses.push_back(ResolveHost(address, wanted).front());
        }
        return addresses;
    };
    // A new socket for each request, so no open connection carries over and each request has to
    // find a living server by itself.
    const auto send = [&](TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet) -> std::string {
        TClientSocket socket;
        socket.Host = "kolvane.test";
        socket.Port = port;
        socket.Resolver = resolver;
        try {
            SendPacket(socket, broker, std::move(packet));
        } catch (const Exception& e) {
            return e.Message();
        }
        return {};
    };

    TRecordingBroker admin;
    ASSERT_EQ(send(admin, std::make_unique<TLoginPacket>()), "");
    servers[0].reset(); // the first address refuses from now on
    const auto start = TSteady::now();
    EXPECT_EQ(send(admin, std::make_unique<TActiveUserPacket>()), "") << "the next address serves the session";
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(TSteady::now() - start).count(), 1000)
        << "a dead server costs the next request at most a second";
    // The list still holds one session: the client moved to another server without logging in
    // again.
    EXPECT_EQ(admin.Sessions.size(), 1u);
    servers[1].reset();
    EXPECT_EQ(send(admin, std::make_unique<TRegUserPacket>()), "") << "and the last one too";
    EXPECT_NE(admin.UserNamed("Admin"), nullptr);
}

// kill -9 of one server process while clients add users through it and another: every addition a client was told
// succeeded is in the database, and nothing that nobody asked for.
TEST(ClusterProcessTest, AServerKilledUnderChangesLosesNoAcknowledgedOne)
{
    RegisterPacketClasses();
    TPgTestDatabase database;
    const std::vector<std::string> environment{"KOLVANE_ADMIN_PASSWORD=secret"};
    TServerProcess first({"--listen", "127.0.0.1:0", "--store", database.Conninfo()}, environment);
    // Waits until the first server listens before the second starts, so the store already has its
    // administrator by then.
    const std::uint16_t firstPort = first.WaitListening();
    ASSERT_NE(firstPort, 0) << first.Text();
    TServerProcess second({"--listen", "127.0.0.1:0", "--store", database.Conninfo()}, environment);
    const std::uint16_t secondPort = second.WaitListening();
    ASSERT_NE(secondPort, 0) << second.Text();

    TRecordingBroker admin;
    ASSERT_EQ(ExchangeWith(firstPort, admin, std::make_unique<TLoginPacket>()), "");

    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::set<std::string> asked;
    std::atomic<bool> done{false};
    std::atomic<int> added{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            TRecordingBroker client;
            client.Sign = admin.Sign;
            for (int i = 0; !done; ++i) {
                const std::string name = "u" + std::to_string(c) + "_" + std::to_string(i);
                {
                    std::lock_guard lock(mutex);
                    // Noted before the request goes out: a server may store the user and be killed
                    // before it replies, and the name must then count as asked for.
                    asked.insert(name);
                }
                auto packet = std::make_unique<TRegUserPacket>();
                auto user = std::make_unique<TRegUser>();
                // -1 asks for a new user, not for a change to an existing one.
                user->ID = -1;
                user->Name = name;
                user->Password = "pw";
                packet->Users.Add(std::move(user));
                // Clients 0 and 2 use the server that is killed, 1 and 3 the other, so additions
                // go on after the kill. Only an empty reply counts as acknowledged.
                if (ExchangeWith(c % 2 == 0 ? firstPort : secondPort, client, std::move(packet), 3000) == "") {
                    std::lock_guard lock(mutex);
                    acknowledged.insert(name);
                    ++added;
                }
            }
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return added.load() >= 8; }, 20s));
    // SIGKILL cannot be caught, so the server has no chance to finish or tidy up a change that is
    // under way.
    first.Signal(SIGKILL);
    // Read after the signal, so the four further additions show that changes are still accepted
    // with one server gone.
    const int before = added.load();
    EXPECT_TRUE(WaitUntil([&] { return added.load() >= before + 4; }, 20s)) << "the other server goes on";
    done = true;
    for (std::thread& thread : clients) {
        thread.join();
    }

    std::set<std::string> stored;
    // The first administrator has ID 1 and was requested by no client, so it is left out of the
    // comparison.
    TPgTestDatabase::TRows rows = database.Rows("SELECT convert_from(name, 'LATIN1') FROM users WHERE id > 1");
    for (const auto& row : rows) {
        stored.insert(row.at(0));
    }
    for (const std::string& name : acknowledged) {
        EXPECT_TRUE(stored.contains(name)) << name << " was acknowledged but is not in the database";
    }
    // The other direction: a name may be stored without an acknowledgement, but it must be one
    // that a client sent.
    for (const std::string& name : stored) {
        EXPECT_TRUE(asked.contains(name)) << name << " is in the database but nobody asked for it";
    }
}

// kolvane-server --db FILE --copy-to URL: the file's users, hashes as they are, into an empty store, once.
TEST(ClusterProcessTest, CopyToMovesAFilesUsersIntoAnEmptyStoreOnce)
{
    RegisterPacketClasses();
    TTempFolder folder;
    const std::string file = folder.File("users.db");
    {
        // The inner scope closes the file before the copying process opens it.
        TUserStore store(file);
        TPasswordHasher hasher(TPasswordHashLimits::Minimal(), 1, false);
        store.CreateFirstAdmin("Admin", hasher.Hash("secret"));
        store.Add(1, "Clerk", hasher.Hash("pw"), false);
    }
    TPgTestDatabase database;
    TServerProcess copy({"--db", file, "--copy-to", database.Conninfo()}, {});
    EXPECT_EQ(copy.WaitExit(), 0) << copy.Text();
    EXPECT_NE(copy.Text().find("copied 2 users from " + file), std::string::npos) << copy.Text();
    EXPECT_EQ(copy.Text().find("password"), std::string::npos) << "no secret in the output";

    // A second copy must be refused as a whole. The count of two below shows that it neither added
    // the users again nor removed them.
    TServerProcess again({"--db", file, "--copy-to", database.Conninfo()}, {});
    EXPECT_EQ(again.WaitExit(), 1) << again.Text();
    EXPECT_NE(again.Text().find("already has users"), std::string::npos) << again.Text();
    EXPECT_EQ(database.Query("SELECT count(*) FROM users"), "2");

    // The real proof of the copy: a server on the new store accepts the password that was hashed
    // for the file.
    TServerHarness server;
    server.Config.Store = database.Conninfo();
    server.Config.DbPath.clear();
    server.Start();
    TRecordingBroker clerk;
    clerk.UserName = "Clerk";
    clerk.Password = "pw";
    EXPECT_EQ(server.Login(clerk), "") << "the copied hash verifies";
}

} // namespace
