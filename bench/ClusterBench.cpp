// Cluster rows: kolvane-server on a PostgreSQL store that several servers share, measured side by side with what
// a competent engineer would otherwise run, in the same run:
// - a sessions list and a logout through one server on PostgreSQL against the same server on SQLite (in process,
//   the two taking turns exchange by exchange): median and p99;
// - logins per second through three server processes on PostgreSQL, each pinned to cores of its own, against one
//   of them alone (the same clients, the same cores per server);
// - client side, the time from a server's death (kill -9) to the next request served by another address of the
//   cluster's name, and from the promotion of a synchronous standby to the first change the servers accept;
// - a server's memory and database connections with 1,000 clients connected, against the server idle.
//
// The bench starts a PostgreSQL of its own (initdb and pg_ctl in a folder under /tmp, as nobody when run as root)
// with the script the tests use, with fsync on as in production.
#include "bench/BenchData.h"
#include "bench/BenchTable.h"
#include "bench/ServerBenchSupport.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/Frame.h"
#include "protocol/ProtocolKey.h"
#include "protocol/SendPacketUnit.h"
#include "server/PasswordHash.h"
#include "server/Server.h"
#include "tests/server/PgTestDatabase.h"
#include "tests/support/LoopbackPeer.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// ---- What this file starts: PostgreSQL clusters and kolvane-server processes (the one place) ----

// A PostgreSQL cluster of the bench's own in a short folder (its socket is there), stopped at exit.
class TBenchPostgres
{
public:
    explicit TBenchPostgres(const std::string& name, int port = 5432)
        : Folder("/tmp/kolvane-bench-pg-" + std::to_string(::getpid()) + "-" + name), Port(port)
    {
        StartTestPg(Folder, Port);
        // Durable commits, as a production database has them.
        PgQuery(Server("postgres"), "ALTER SYSTEM SET fsync = on");
        PgQuery(Server("postgres"), "SELECT pg_reload_conf()");
    }
    TBenchPostgres(const TBenchPostgres&) = delete;
    TBenchPostgres& operator=(const TBenchPostgres&) = delete;
    ~TBenchPostgres()
    {
        try {
            StopTestPg(Folder);
        } catch (const std::exception&) {
        }
    }

    std::string Server(const std::string& database) const
    {
        return "host=" + Folder + " port=" + std::to_string(Port) + " user=kolvane dbname=" + database;
    }

    const std::string Folder;
    const int Port;
};

// The one PostgreSQL the rows but the promotion's share.
TBenchPostgres& SharedPostgres()
{
    static TBenchPostgres postgres("shared");
    return postgres;
}

// The path of the server program, and the taskset that pins it.
std::vector<std::string> ServerCommand(const std::vector<std::string>& arguments, const std::string& cores)
{
    std::vector<std::string> command;
    if (!cores.empty()) {
        command = {"taskset", "-c", cores};
    }
    command.emplace_back(KOLVANE_SERVER_PROGRAM);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// True when something accepts connections at `address`:`port`.
bool Accepts(const std::string& address, std::uint16_t port)
{
    try {
        TClientSocket socket;
        socket.Host = address;
        socket.Port = port;
        socket.Open();
        socket.Close();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// kolvane-server as a child process (pinned to `cores` when given), its output thrown away.
class TServerChild
{
public:
    TServerChild(std::string address, std::uint16_t port, std::vector<std::string> arguments, std::string cores = {})
        : Address(std::move(address)), Port(port), m_arguments(std::move(arguments)), m_cores(std::move(cores))
    {
        RegisterPacketClasses(); // for the replies of its clients
        Start();
    }
    TServerChild(const TServerChild&) = delete;
    TServerChild& operator=(const TServerChild&) = delete;
    ~TServerChild() { Kill(); }

    // Starts it (again) and waits until it accepts connections.
    void Start()
    {
        std::vector<std::string> args = m_arguments;
        args.insert(args.begin(), {"--listen", Address + ":" + std::to_string(Port)});
        std::vector<std::string> command = ServerCommand(args, m_cores);
        TChildOptions options;
        options.Arguments = command;
        options.Environment = {"KOLVANE_ADMIN_PASSWORD=" + std::string(AdminPassword)};
        options.Input = TChildStream::Inherit;
        options.Output = TChildStream::Null;
        options.Error = TChildStream::Null;
        try {
            m_process.emplace(std::move(options));
        } catch (const std::runtime_error&) {
            throw std::runtime_error("cannot start " + command.front());
        }
        Pid = m_process->Pid();
        const auto until = TClock::now() + 60s;
        while (!Accepts(Address, Port)) {
            if (TClock::now() > until || !m_process->Running()) {
                m_process.reset();
                Pid = -1;
                throw std::runtime_error("kolvane-server did not start on " + Address);
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // kill -9, and reaped.
    void Kill()
    {
        m_process.reset();
        Pid = -1;
    }

    const std::string Address;
    const std::uint16_t Port;
    pid_t Pid = -1;

private:
    std::vector<std::string> m_arguments;
    std::string m_cores;
    std::optional<TChildProcess> m_process;
};

// A kolvane-server on a fresh database of `postgres`, the first administrator's password AdminPassword; the
// database made by this server's first start.
std::string FreshStore(TBenchPostgres& postgres, const std::string& name)
{
    PgQuery(postgres.Server("postgres"), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    PgQuery(postgres.Server("postgres"), "CREATE DATABASE " + name);
    return postgres.Server(name);
}

// The value after `key` in /proc/PID/status, in MiB.
double StatusMiB(pid_t pid, const std::string& key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stod(line.substr(key.size())) / 1024.0;
        }
    }
    return 0;
}

// ---- A sessions list and a logout: PostgreSQL against SQLite, one in-process server each ----

constexpr int LiveSessions = 20; // an office's worth, listed by every sessions request
constexpr int ExchangesPerTurn = 200;

// An in-process server with its default configuration but for the store, logged in as its administrator.
struct TStoreServer
{
    explicit TStoreServer(TServerConfig config)
    {
        RegisterPacketClasses();
        config.Host = "127.0.0.1";
        config.Port = 0;
        config.AdminPassword = AdminPassword;
        config.Log = [](const std::string&) {};
        config.Sessions.MaxPerUser = 1 << 20; // the logouts' sessions are opened beforehand
        Server = std::make_unique<TServer>(std::move(config));
        Server->Start();
        TClientSocket socket;
        socket.Host = "127.0.0.1";
        socket.Port = Server->Port();
        SendPacket(socket, Broker, std::make_unique<TLoginPacket>());
        if (Broker.Sign.empty()) {
            throw std::runtime_error("cannot log in to the server");
        }
        for (int i = 1; i < LiveSessions; ++i) {
            OpenSession();
        }
        TActiveUserPacket list;
        list.Version = ProtocolVersion;
        list.Sign = Broker.Sign;
        ListFrame = MakeFrame(ScrambledBody(list));
    }

    // A logout frame of a session opened now (as a login opens it, without the password's hash).
    std::string OpenSession()
    {
        TSessionStore& sessions = Server->Services().Sessions;
        TSessionInfo info;
        info.UserID = 1;
        info.UserName = "Admin";
        info.Admin = true;
        info.Computer = "BENCH";
        TLogoutPacket logout;
        logout.Version = ProtocolVersion;
        logout.Sign = sessions.Open(std::move(info), sessions.Epoch());
        return MakeFrame(ScrambledBody(logout));
    }

    std::unique_ptr<TServer> Server;
    TBenchBroker Broker;
    std::string ListFrame;
};

struct TStoresSetup
{
    static TServerConfig Sqlite()
    {
        TServerConfig config;
        config.DbPath = (BenchFolder() / "cluster-sqlite.db").string();
        return config;
    }
    static TServerConfig Postgres()
    {
        TServerConfig config;
        config.Store = FreshStore(SharedPostgres(), "bench_sessions");
        return config;
    }
    TStoreServer OnSqlite{Sqlite()};
    TStoreServer OnPostgres{Postgres()};
};

// One exchange; its time, or a negative one when it failed.
double TimedExchange(std::uint16_t port, const std::string& frame)
{
    const auto start = TClock::now();
    const std::string reply = LoopbackFrameExchange(port, frame);
    return reply.empty() ? -1 : NsSince(start);
}

void ClusterStoreRequests(benchmark::State& state)
{
    static TStoresSetup setup;
    const bool logout = state.range(0) == 1;
    std::vector<double> pg;
    std::vector<double> sqlite;
    bool pgFirst = true;
    for (auto _ : state) {
        std::vector<std::string> pgLogouts;
        std::vector<std::string> sqliteLogouts;
        if (logout) {
            state.PauseTiming();
            for (int i = 0; i < ExchangesPerTurn; ++i) {
                pgLogouts.push_back(setup.OnPostgres.OpenSession());
                sqliteLogouts.push_back(setup.OnSqlite.OpenSession());
            }
            state.ResumeTiming();
        }
        for (int i = 0; i < ExchangesPerTurn; ++i) {
            const auto one = [&](TStoreServer& server, std::vector<std::string>& logouts, std::vector<double>& into) {
                const double ns = TimedExchange(server.Server->Port(),
                                                logout ? logouts[static_cast<std::size_t>(i)] : server.ListFrame);
                if (ns < 0) {
                    state.SkipWithError("an exchange failed");
                }
                into.push_back(ns);
            };
            if (pgFirst) {
                one(setup.OnPostgres, pgLogouts, pg);
                one(setup.OnSqlite, sqliteLogouts, sqlite);
            } else {
                one(setup.OnSqlite, sqliteLogouts, sqlite);
                one(setup.OnPostgres, pgLogouts, pg);
            }
            pgFirst = !pgFirst;
        }
    }
    state.counters["pg_p50"] = PercentileOf(pg, 0.5);
    state.counters["pg_p99"] = PercentileOf(pg, 0.99);
    state.counters["sqlite_p50"] = PercentileOf(sqlite, 0.5);
    state.counters["sqlite_p99"] = PercentileOf(sqlite, 0.99);
}

// ---- Logins per second: three servers against one ----

constexpr int LoginClients = 24;
constexpr auto LoginPhase = 3s;
constexpr int CoresPerServer = 2;

// The cores of server `i`: the last ones of the machine, so that the clients' own work stays off them.
std::string CoresOf(int i)
{
    const int count = static_cast<int>(std::thread::hardware_concurrency());
    const int first = std::max(0, count - CoresPerServer * (3 - i));
    return std::to_string(first) + "-" + std::to_string(first + CoresPerServer - 1);
}

struct TLoginsSetup
{
    TLoginsSetup()
    {
        const std::string store = FreshStore(SharedPostgres(), "bench_logins");
        for (int i = 0; i < 3; ++i) {
            Servers.push_back(std::make_unique<TServerChild>("127.0.0.1", FreePort(),
                                                             std::vector<std::string>{"--store", store}, CoresOf(i)));
        }
    }
    std::vector<std::unique_ptr<TServerChild>> Servers;
};

// The sign a login reply frame carries; empty when it carries none.
std::string SignOfReply(const std::string& frame)
{
    if (frame.size() < FrameHeaderSize) {
        return {};
    }
    try {
        TMemoryStream body;
        body.WriteBuffer(frame.data() + FrameHeaderSize, frame.size() - FrameHeaderSize);
        body.SetPosition(0);
        TXORCryptoStream scrambler(body);
        scrambler.Key = ProtocolKey;
        const auto packet = LoadPacket(scrambler);
        const auto* login = dynamic_cast<const TLoginPacket*>(packet.get());
        return login != nullptr && login->ErrorText.empty() ? login->Sign : std::string();
    } catch (const Exception&) {
        return {};
    }
}

// The processor time process `pid` has used, in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2)); // after the command's name
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i == 14 || i == 15) { // utime, stime
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct TLoginResult
{
    double Rate = -1;        // logins per second; negative when one failed
    double CpuShare = 0;     // of the servers' own cores, the part they got
    double PerCpuSecond = 0; // logins per processor second of the servers
};

// Logins (each followed by its logout) from LoginClients threads, each from an address of its own as from a
// machine of its own, spread over the first `servers`, for LoginPhase.
TLoginResult LoginRate(const TLoginsSetup& setup, int servers)
{
    double cpuBefore = 0;
    for (int i = 0; i < servers; ++i) {
        cpuBefore += CpuSeconds(setup.Servers[static_cast<std::size_t>(i)]->Pid);
    }
    TLoginPacket login;
    login.Version = ProtocolVersion;
    login.UserName = "Admin";
    login.Password = AdminPassword;
    login.Computer = "BENCH";
    const std::string loginFrame = MakeFrame(ScrambledBody(login));
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const auto begin = TClock::now();
    const auto until = begin + LoginPhase;
    std::vector<std::thread> threads;
    for (int c = 0; c < LoginClients; ++c) {
        threads.emplace_back([&, c] {
            const std::uint16_t port = setup.Servers[static_cast<std::size_t>(c % servers)]->Port;
            const auto source = static_cast<std::uint8_t>(2 + c);
            while (TClock::now() < until && !failed) {
                std::string reply;
                if (const int fd = ConnectToLoopback(port, source); fd >= 0) {
                    if (SendAll(fd, loginFrame.data(), loginFrame.size())) {
                        reply = ReadFrame(fd);
                    }
                    ::close(fd);
                }
                TLogoutPacket logout;
                logout.Version = ProtocolVersion;
                logout.Sign = SignOfReply(reply);
                if (logout.Sign.empty()) {
                    failed = true;
                    return;
                }
                ++done;
                const std::string logoutFrame = MakeFrame(ScrambledBody(logout));
                if (const int fd = ConnectToLoopback(port, source); fd >= 0) {
                    if (SendAll(fd, logoutFrame.data(), logoutFrame.size())) {
                        ReadFrame(fd);
                    }
                    ::close(fd);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const double seconds = NsSince(begin) / 1e9;
    double cpu = -cpuBefore;
    for (int i = 0; i < servers; ++i) {
        cpu += CpuSeconds(setup.Servers[static_cast<std::size_t>(i)]->Pid);
    }
    TLoginResult result;
    if (!failed) {
        result.Rate = static_cast<double>(done.load()) / seconds;
        result.CpuShare = cpu / (seconds * servers * CoresPerServer);
        result.PerCpuSecond = cpu > 0 ? static_cast<double>(done.load()) / cpu : 0;
    }
    return result;
}

void ClusterLogins(benchmark::State& state)
{
    static TLoginsSetup setup;
    static bool threeFirst = true;
    TLoginResult three;
    TLoginResult one;
    for (auto _ : state) {
        if (threeFirst) {
            three = LoginRate(setup, 3);
            one = LoginRate(setup, 1);
        } else {
            one = LoginRate(setup, 1);
            three = LoginRate(setup, 3);
        }
        threeFirst = !threeFirst;
    }
    if (three.Rate < 0 || one.Rate < 0) {
        state.SkipWithError("a login failed");
        return;
    }
    state.counters["three_rate"] = three.Rate;
    state.counters["one_rate"] = one.Rate;
    // Where the machine is busy with other work, the pinned servers get less than their cores: these show it.
    state.counters["three_cpu_share"] = three.CpuShare;
    state.counters["one_cpu_share"] = one.CpuShare;
    state.counters["three_per_cpu_second"] = three.PerCpuSecond;
    state.counters["one_per_cpu_second"] = one.PerCpuSecond;
}

// ---- A server's death, seen by a client of the cluster's name ----

constexpr const char* ClusterName = "kolvane.bench";
const char* const ClusterAddresses[3] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

// The cluster's name as the client resolves it: three addresses, the first one first.
std::vector<TSocketAddress> ResolveCluster(const std::string&, std::int32_t port)
{
    std::vector<TSocketAddress> addresses;
    for (const char* address : ClusterAddresses) {
        addresses.push_back(ResolveHost(address, port).front());
    }
    return addresses;
}

struct TNameSetup
{
    TNameSetup()
    {
        const std::string store = FreshStore(SharedPostgres(), "bench_name");
        const std::uint16_t port = FreePort();
        for (const char* address : ClusterAddresses) {
            Servers.push_back(
                std::make_unique<TServerChild>(address, port, std::vector<std::string>{"--store", store}));
        }
        Send(std::make_unique<TLoginPacket>());
    }
    // One request through the cluster's name; false when it failed.
    bool Send(std::unique_ptr<TPacket> packet)
    {
        TClientSocket socket;
        socket.Host = ClusterName;
        socket.Port = Servers.front()->Port;
        socket.Resolver = ResolveCluster;
        try {
            SendPacket(socket, Broker, std::move(packet));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    std::vector<std::unique_ptr<TServerChild>> Servers;
    TBenchBroker Broker;
};

void ClusterServerDeath(benchmark::State& state)
{
    static TNameSetup setup;
    std::vector<double> took;
    for (auto _ : state) {
        state.PauseTiming();
        if (setup.Servers.front()->Pid < 0) {
            setup.Servers.front()->Start();
        }
        if (!setup.Send(std::make_unique<TActiveUserPacket>())) {
            state.SkipWithError("the cluster did not serve before the death");
            return;
        }
        state.ResumeTiming();
        const auto start = TClock::now();
        setup.Servers.front()->Kill(); // the address the client tries first
        const bool served = setup.Send(std::make_unique<TActiveUserPacket>());
        took.push_back(NsSince(start));
        if (!served) {
            state.SkipWithError("no server served the session after the death");
            return;
        }
    }
    state.counters["death_to_served"] = PercentileOf(took, 0.5);
    state.counters["death_to_served_max"] = took.empty() ? 0 : *std::max_element(took.begin(), took.end());
}

// ---- The promotion of a synchronous standby ----

void ClusterPromotion(benchmark::State& state)
{
    double took = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto primary = std::make_unique<TBenchPostgres>("primary", 5432);
        const std::string standbyFolder = "/tmp/kolvane-bench-pg-" + std::to_string(::getpid()) + "-standby";
        struct TStandby
        {
            std::string Folder;
            ~TStandby()
            {
                try {
                    StopTestPg(Folder);
                } catch (const std::exception&) {
                }
            }
        } standby{standbyFolder};
        StartTestPgStandby(standbyFolder, 5433, primary->Folder, 5432);
        PgQuery(primary->Server("postgres"), "ALTER SYSTEM SET synchronous_standby_names = '*'");
        PgQuery(primary->Server("postgres"), "SELECT pg_reload_conf()");
        PgQuery(primary->Server("postgres"), "CREATE DATABASE bench_promotion");
        const auto syncUntil = TClock::now() + 30s;
        while (PgQuery(primary->Server("postgres"),
                       "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'") != "1") {
            if (TClock::now() > syncUntil) {
                state.SkipWithError("the standby did not become synchronous");
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        const std::string both = "host=" + primary->Folder + "," + standbyFolder +
                                 " port=5432,5433 user=kolvane dbname=bench_promotion target_session_attrs=read-write";
        TServerChild server("127.0.0.1", FreePort(), {"--store", both});
        TBenchBroker admin;
        {
            TClientSocket socket;
            socket.Host = server.Address;
            socket.Port = server.Port;
            SendPacket(socket, admin, std::make_unique<TLoginPacket>());
        }
        // One client adds users one after another; the time from the promotion to its first one accepted.
        std::atomic<std::int64_t> promotedAt{0};
        std::atomic<std::int64_t> acceptedAt{0};
        std::atomic<int> accepted{0};
        std::atomic<bool> stop{false};
        std::thread client([&] {
            for (int i = 0; !stop; ++i) {
                auto packet = std::make_unique<TRegUserPacket>();
                auto user = std::make_unique<TRegUser>();
                user->ID = -1;
                user->Name = "p" + std::to_string(i);
                user->Password = "pw";
                packet->Users.Add(std::move(user));
                TBenchBroker broker;
                broker.Sign = admin.Sign;
                TClientSocket socket;
                socket.Host = server.Address;
                socket.Port = server.Port;
                bool ok = false;
                try {
                    SendPacket(socket, broker, std::move(packet));
                    ok = true;
                } catch (const std::exception&) {
                }
                if (ok) {
                    ++accepted;
                    const std::int64_t now = TClock::now().time_since_epoch().count();
                    std::int64_t none = 0;
                    if (promotedAt.load() != 0) {
                        acceptedAt.compare_exchange_strong(none, now);
                    }
                } else {
                    std::this_thread::sleep_for(10ms);
                }
            }
        });
        while (accepted.load() < 5) {
            std::this_thread::sleep_for(5ms);
        }
        state.ResumeTiming();
        // A switchover: the primary stops, handing its last changes to the standby, which is promoted.
        HaltTestPg(primary->Folder);
        const auto promotion = TClock::now();
        promotedAt = promotion.time_since_epoch().count();
        PromoteTestPg(standbyFolder);
        const auto until = TClock::now() + 30s;
        while (acceptedAt.load() == 0 && TClock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        stop = true;
        client.join();
        state.PauseTiming();
        if (acceptedAt.load() == 0) {
            state.SkipWithError("no change accepted within 30 s of the promotion");
            return;
        }
        took = static_cast<double>(acceptedAt.load() - promotedAt.load());
        state.ResumeTiming();
    }
    state.counters["promotion_to_change"] = took;
}

// ---- 1,000 connected clients ----

constexpr int ConnectedClients = 1000;
constexpr int ClientSources = 250; // 127.0.0.2 ..., four clients each
constexpr auto ClientsPhase = 3s;

// The database connections open now to `database`.
int DatabaseConnections(const std::string& database)
{
    return std::stoi(PgQuery(SharedPostgres().Server("postgres"),
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database + "'"));
}

struct TClientsSetup
{
    TClientsSetup()
    {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4 * ConnectedClients));
        ::setrlimit(RLIMIT_NOFILE, &files);
        const std::string store = FreshStore(SharedPostgres(), "bench_clients");
        Server = std::make_unique<TServerChild>(
            "127.0.0.1", FreePort(),
            std::vector<std::string>{"--store", store, "--max-connections", std::to_string(2 * ConnectedClients)});
        TClientSocket socket;
        socket.Host = Server->Address;
        socket.Port = Server->Port;
        SendPacket(socket, Admin, std::make_unique<TLoginPacket>());
        TActiveUserPacket list;
        list.Version = ProtocolVersion;
        list.Sign = Admin.Sign;
        ListFrame = MakeFrame(ScrambledBody(list));
        TLoginPacket login;
        login.Version = ProtocolVersion;
        login.UserName = "Admin";
        login.Password = AdminPassword;
        login.Computer = "BENCH";
        LoginFrame = MakeFrame(ScrambledBody(login));
    }
    std::unique_ptr<TServerChild> Server;
    TBenchBroker Admin;
    std::string ListFrame;
    std::string LoginFrame;
};

struct TClientsResult
{
    double IdleMiB = 0;
    double PeakMiB = 0;
    int IdleConnections = 0;
    int PeakConnections = 0;
    long Replies = 0;
    long Failures = 0;
};

// ConnectedClients connections held open at once, each sending a request (every tenth a login, the others a
// sessions list) and, once answered, connecting again, for ClientsPhase; the server's memory and database
// connections sampled meanwhile.
TClientsResult ManyClients(TClientsSetup& setup)
{
    TClientsResult result;
    result.IdleMiB = StatusMiB(setup.Server->Pid, "VmRSS:");
    result.IdleConnections = DatabaseConnections("bench_clients");
    struct TClient
    {
        int Fd = -1;
        std::string Reply;
    };
    std::vector<TClient> clients(ConnectedClients);
    const auto connect = [&](int i) {
        TClient& client = clients[static_cast<std::size_t>(i)];
        client.Fd = ConnectToLoopback(setup.Server->Port, static_cast<std::uint8_t>(2 + i % ClientSources));
        client.Reply.clear();
        if (client.Fd < 0) {
            ++result.Failures;
            return;
        }
        const std::string& frame = i % 10 == 0 ? setup.LoginFrame : setup.ListFrame;
        if (!SendAll(client.Fd, frame.data(), frame.size())) {
            ++result.Failures;
            ::close(client.Fd);
            client.Fd = -1;
            return;
        }
        ::fcntl(client.Fd, F_SETFL, ::fcntl(client.Fd, F_GETFL) | O_NONBLOCK);
    };
    for (int i = 0; i < ConnectedClients; ++i) {
        connect(i);
    }
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            result.PeakMiB = std::max(result.PeakMiB, StatusMiB(setup.Server->Pid, "VmRSS:"));
            result.PeakConnections = std::max(result.PeakConnections, DatabaseConnections("bench_clients"));
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto until = TClock::now() + ClientsPhase;
    std::vector<pollfd> waits;
    std::vector<int> owners;
    while (TClock::now() < until) {
        waits.clear();
        owners.clear();
        for (int i = 0; i < ConnectedClients; ++i) {
            if (clients[static_cast<std::size_t>(i)].Fd < 0) {
                connect(i);
            }
            if (clients[static_cast<std::size_t>(i)].Fd >= 0) {
                waits.push_back({clients[static_cast<std::size_t>(i)].Fd, POLLIN, 0});
                owners.push_back(i);
            }
        }
        if (::poll(waits.data(), waits.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t w = 0; w < waits.size(); ++w) {
            if (waits[w].revents == 0) {
                continue;
            }
            TClient& client = clients[static_cast<std::size_t>(owners[w])];
            char buffer[65536];
            const ssize_t got = ::recv(client.Fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                client.Reply.append(buffer, static_cast<std::size_t>(got));
                if (client.Reply.size() >= FrameHeaderSize &&
                    client.Reply.size() >=
                        FrameHeaderSize + static_cast<std::size_t>(DecodeFrameLength(
                                              reinterpret_cast<const std::uint8_t*>(client.Reply.data())))) {
                    ++result.Replies;
                    ::close(client.Fd);
                    client.Fd = -1;
                }
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            ++result.Failures;
            ::close(client.Fd);
            client.Fd = -1;
        }
    }
    sampling = false;
    sampler.join();
    for (TClient& client : clients) {
        if (client.Fd >= 0) {
            ::close(client.Fd);
        }
    }
    // The sessions the logins opened are ended, so that the next repetition starts as this one did.
    PgQuery(SharedPostgres().Server("bench_clients"),
            "DELETE FROM sessions WHERE public_id <> (SELECT public_id FROM sessions ORDER BY login_order LIMIT 1)");
    return result;
}

void ClusterManyClients(benchmark::State& state)
{
    static TClientsSetup setup;
    TClientsResult result;
    for (auto _ : state) {
        result = ManyClients(setup);
    }
    state.counters["idle_rss"] = result.IdleMiB;
    state.counters["peak_rss"] = result.PeakMiB;
    state.counters["idle_db_connections"] = result.IdleConnections;
    state.counters["peak_db_connections"] = result.PeakConnections;
    state.counters["replies"] = static_cast<double>(result.Replies);
    state.counters["failures"] = static_cast<double>(result.Failures);
}

// What 1,000 clients may add to a server's memory: the password hashes running at once, each with its Argon2id
// memory, and 64 KiB per connection.
double ManyClientsMemoryBudgetMiB()
{
    const double hashMiB = static_cast<double>(TPasswordHashLimits::Interactive().MemLimit) / (1024.0 * 1024.0);
    return MaxConcurrentHashes * hashMiB + ConnectedClients * 64.0 / 1024.0;
}

// The most database connections a server opens with its default configuration: one per worker and login thread.
double StoreConnectionBound()
{
    return std::max(4.0, static_cast<double>(std::thread::hardware_concurrency())) + MaxConcurrentHashes;
}

} // namespace

BENCHMARK(ClusterStoreRequests)
    ->Name("ClusterSessionsList")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(ClusterStoreRequests)
    ->Name("ClusterLogout")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(ClusterLogins)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(ClusterServerDeath)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->UseRealTime();
BENCHMARK(ClusterPromotion)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(ClusterManyClients)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

KOLVANE_BENCH_ROW({.Order = 95,
                   .Title = "kolvane-server sessions list on PostgreSQL / on SQLite (median)",
                   .Measured = {"ClusterSessionsList", "pg_p50"},
                   .Peer = {{"ClusterSessionsList", "sqlite_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.5});
KOLVANE_BENCH_ROW({.Order = 95,
                   .Title = "kolvane-server sessions list on PostgreSQL / on SQLite (p99)",
                   .Measured = {"ClusterSessionsList", "pg_p99"},
                   .Peer = {{"ClusterSessionsList", "sqlite_p99"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.5});
KOLVANE_BENCH_ROW({.Order = 95,
                   .Title = "kolvane-server logout on PostgreSQL / on SQLite (median)",
                   .Measured = {"ClusterLogout", "pg_p50"},
                   .Peer = {{"ClusterLogout", "sqlite_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.5});
KOLVANE_BENCH_ROW({.Order = 95,
                   .Title = "kolvane-server logout on PostgreSQL / on SQLite (p99)",
                   .Measured = {"ClusterLogout", "pg_p99"},
                   .Peer = {{"ClusterLogout", "sqlite_p99"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.5});
KOLVANE_BENCH_ROW({.Order = 96,
                   .Title = "kolvane-server logins/s, three servers on PostgreSQL / one, 2 cores each (taskset)",
                   .Measured = {"ClusterLogins", "three_rate"},
                   .Peer = {{"ClusterLogins", "one_rate"}},
                   .Kind = TRatioTarget::AtLeast,
                   .Target = 2.5,
                   .Unit = TValueUnit::PerSec});
KOLVANE_BENCH_ROW({.Order = 96,
                   .Title = "  the same, share of their own cores the servers got: three / one",
                   .Measured = {"ClusterLogins", "three_cpu_share"},
                   .Peer = {{"ClusterLogins", "one_cpu_share"}},
                   .Kind = TRatioTarget::Shown,
                   .Unit = TValueUnit::Count});
KOLVANE_BENCH_ROW({.Order = 96,
                   .Title = "  the same, logins per processor second of the servers: three / one",
                   .Measured = {"ClusterLogins", "three_per_cpu_second"},
                   .Peer = {{"ClusterLogins", "one_per_cpu_second"}},
                   .Kind = TRatioTarget::Shown,
                   .Unit = TValueUnit::PerSec});
KOLVANE_BENCH_ROW({.Order = 97,
                   .Title = "client: a server's death (kill -9) to the next request served by another address",
                   .Measured = {"ClusterServerDeath", "death_to_served"},
                   .Peer = {},
                   .Kind = TRatioTarget::ValueAtMost,
                   .Target = 1e9});
KOLVANE_BENCH_ROW({.Order = 97,
                   .Title = "promotion of the synchronous standby to the first change accepted",
                   .Measured = {"ClusterPromotion", "promotion_to_change"},
                   .Peer = {},
                   .Kind = TRatioTarget::ValueAtMost,
                   .Target = 5e9});
KOLVANE_BENCH_ROW({.Order = 98,
                   .Title = "kolvane-server on PostgreSQL, memory with 1,000 clients connected / idle (MiB)",
                   .Measured = {"ClusterManyClients", "peak_rss"},
                   .Peer = {{"ClusterManyClients", "idle_rss"}},
                   .Kind = TRatioTarget::Shown,
                   .Unit = TValueUnit::MiB});
KOLVANE_BENCH_ROW({.Order = 98,
                   .Title = "kolvane-server on PostgreSQL, memory growth with 1,000 clients (MiB; budget: the "
                            "concurrent Argon2id hashes + 64 KiB a client)",
                   .Measured = {"ClusterManyClients", "peak_rss"},
                   .Peer = {{"ClusterManyClients", "idle_rss"}},
                   .Kind = TRatioTarget::DifferenceAtMost,
                   .Target = ManyClientsMemoryBudgetMiB(),
                   .Unit = TValueUnit::MiB});
KOLVANE_BENCH_ROW({.Order = 98,
                   .Title = "kolvane-server on PostgreSQL, database connections with 1,000 clients (its bound)",
                   .Measured = {"ClusterManyClients", "peak_db_connections"},
                   .Peer = {},
                   .Kind = TRatioTarget::ValueAtMost,
                   .Target = StoreConnectionBound(),
                   .Unit = TValueUnit::Count});
