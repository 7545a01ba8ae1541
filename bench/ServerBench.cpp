// Server rows: kolvane-server with its default configuration (TServer in process, on loopback; the start-up row
// runs the built program) against peers measured in the same repetition, taking turns:
// - sessions lists from 64 and from 8 client threads against a minimal 4-thread SO_REUSEPORT epoll server that
//   answers the same request frames with the same reply bytes (exchanges per second, p99 latency);
// - one logout with an unknown sign with 100,000 live sessions against the same with 10;
// - a users list of 100,000 through SendPacket against SendPacket from a server sending the prepared reply;
// - start-up with a 100,000-user store until the first reply, against the program's start and exit (--version);
// - logins from 4 client threads against Argon2id verifies alone on 4 threads.
#include "bench/BenchData.h"
#include "bench/BenchTable.h"
#include "bench/ServerBenchSupport.h"
#include "protocol/Frame.h"
#include "protocol/SendPacketUnit.h"
#include "server/Server.h"
#include "server/ServerBroker.h"
#include "tests/support/LoopbackPeer.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sodium.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr auto PhaseLength = std::chrono::milliseconds(1000);
constexpr int PeerThreads = 4;
constexpr int MostClients = 64; // each from its own loopback address
constexpr int LargeCount = 100000;

// ---- Sessions lists from many clients ----

struct TRateResult
{
    double Rate = 0;
    std::vector<double> LatencyNs;
    long NoConnection = 0; // exchanges that could not connect
    long NoReply = 0;      // exchanges that connected but got no whole reply frame

    std::string Failures(const char* side) const
    {
        if (NoConnection + NoReply == 0) {
            return {};
        }
        return std::string(side) + ": " + std::to_string(NoConnection) + " exchanges could not connect, " +
               std::to_string(NoReply) + " got no whole reply, of " +
               std::to_string(NoConnection + NoReply + static_cast<long>(LatencyNs.size()));
    }
};

// `clients` threads, each doing one exchange after another with `port` for PhaseLength; exchanges per second.
// Each client comes from an address of its own, as from a machine of its own.
TRateResult Rate(std::uint16_t port, const std::string& request, int clients)
{
    std::vector<TRateResult> each(static_cast<std::size_t>(clients));
    const auto begin = TClock::now();
    const auto until = begin + PhaseLength;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            TRateResult& mine = each[static_cast<std::size_t>(i)];
            mine.LatencyNs.reserve(65536);
            while (TClock::now() < until) {
                const auto start = TClock::now();
                const int fd = ConnectToLoopback(port, static_cast<std::uint8_t>(2 + i));
                if (fd < 0) {
                    ++mine.NoConnection;
                    continue;
                }
                const bool replied = SendAll(fd, request.data(), request.size()) && !ReadFrame(fd).empty();
                ::close(fd);
                if (replied) {
                    mine.LatencyNs.push_back(NsSince(start));
                } else {
                    ++mine.NoReply;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    TRateResult result;
    for (const TRateResult& r : each) {
        result.LatencyNs.insert(result.LatencyNs.end(), r.LatencyNs.begin(), r.LatencyNs.end());
        result.NoConnection += r.NoConnection;
        result.NoReply += r.NoReply;
    }
    // Exchanges begun before the end of the phase count, and so does the time they took.
    result.Rate = static_cast<double>(result.LatencyNs.size()) / (NsSince(begin) / 1e9);
    return result;
}

struct TSessionsListSetup
{
    TSessionsListSetup() : Running((BenchFolder() / "sessions.db").string())
    {
        TActiveUserPacket request;
        Request = Running.Frame(request);
        Reply = LoopbackFrameExchange(Running.Server->Port(), Request);
        if (Reply.empty()) {
            throw std::runtime_error("no sessions list from the server");
        }
        Peer = std::make_unique<TLoopbackPeer>(Reply, TLoopbackPeerOptions{.Threads = PeerThreads});
    }
    TRunningServer Running;
    std::string Request;
    std::string Reply;
    std::unique_ptr<TLoopbackPeer> Peer;
};

void ServerSessionsList(benchmark::State& state)
{
    static TSessionsListSetup setup;
    const int clients = static_cast<int>(state.range(0));
    static bool serverFirst = true;
    TRateResult measured;
    TRateResult peer;
    for (auto _ : state) {
        if (serverFirst) {
            measured = Rate(setup.Running.Server->Port(), setup.Request, clients);
            peer = Rate(setup.Peer->Port(), setup.Request, clients);
        } else {
            peer = Rate(setup.Peer->Port(), setup.Request, clients);
            measured = Rate(setup.Running.Server->Port(), setup.Request, clients);
        }
        serverFirst = !serverFirst;
    }
    const std::string failures = measured.Failures("kolvane-server") + peer.Failures(" peer");
    if (!failures.empty()) {
        state.SkipWithError(failures.c_str());
        return;
    }
    state.counters["measured_rate"] = measured.Rate;
    state.counters["peer_rate"] = peer.Rate;
    state.counters["measured_p99"] = PercentileOf(measured.LatencyNs, 0.99);
    state.counters["peer_p99"] = PercentileOf(peer.LatencyNs, 0.99);
    state.counters["measured_p50"] = PercentileOf(measured.LatencyNs, 0.5);
    state.counters["peer_p50"] = PercentileOf(peer.LatencyNs, 0.5);
    state.counters["reply_bytes"] = static_cast<double>(setup.Reply.size());
}

// ---- One request among many live sessions ----

// A logout whose sign has the right length but names no session: answered without a hash or the store.
std::string UnknownSignLogout()
{
    TLogoutPacket logout;
    logout.Version = ProtocolVersion;
    logout.Sign = std::string(SignLength, '0');
    return MakeFrame(ScrambledBody(logout));
}

struct TSessionsSetup
{
    TSessionsSetup(const std::string& name, int sessions) : Running((BenchFolder() / name).string())
    {
        OpenSessions(*Running.Server, sessions);
        Request = UnknownSignLogout();
    }
    TRunningServer Running;
    std::string Request;
};

void ServerRequestAmongSessions(benchmark::State& state)
{
    static TSessionsSetup many("many-sessions.db", LargeCount);
    static TSessionsSetup few("few-sessions.db", 10);
    std::vector<double> measured;
    std::vector<double> peer;
    bool manyFirst = true;
    auto exchange = [&](const TSessionsSetup& setup, std::vector<double>& into) {
        const auto start = TClock::now();
        if (LoopbackFrameExchange(setup.Running.Server->Port(), setup.Request).empty()) {
            state.SkipWithError("an exchange failed");
        }
        into.push_back(NsSince(start));
    };
    for (auto _ : state) {
        if (manyFirst) {
            exchange(many, measured);
            exchange(few, peer);
        } else {
            exchange(few, peer);
            exchange(many, measured);
        }
        manyFirst = !manyFirst;
    }
    state.counters["measured_p50"] = PercentileOf(measured, 0.5);
    state.counters["peer_p50"] = PercentileOf(peer, 0.5);
}

// ---- A users list of 100,000 ----

// The 100,000-user store.
const std::string& LargeStore()
{
    static const std::string db = FilledStore("users.db", LargeCount);
    return db;
}

struct TUsersListSetup
{
    TUsersListSetup() : Running(LargeStore())
    {
        TRegUserPacket request;
        const std::string reply = LoopbackFrameExchange(Running.Server->Port(), Running.Frame(request));
        if (reply.size() < 4 + static_cast<std::size_t>(LargeCount) * 10) {
            throw std::runtime_error("no users list from the server");
        }
        Peer = std::make_unique<TLoopbackPeer>(reply);
        PeerSocket.Host = "127.0.0.1";
        PeerSocket.Port = Peer->Port();
    }
    TRunningServer Running;
    std::unique_ptr<TLoopbackPeer> Peer;
    TClientSocket PeerSocket;
};

void ServerUsersList(benchmark::State& state)
{
    static TUsersListSetup setup;
    std::vector<double> measured;
    std::vector<double> peer;
    bool serverFirst = true;
    auto exchange = [&](TClientSocket& socket, std::vector<double>& into) {
        const auto start = TClock::now();
        SendPacket(socket, setup.Running.Broker, std::make_unique<TRegUserPacket>());
        into.push_back(NsSince(start));
    };
    for (auto _ : state) {
        if (serverFirst) {
            exchange(setup.Running.Socket, measured);
            exchange(setup.PeerSocket, peer);
        } else {
            exchange(setup.PeerSocket, peer);
            exchange(setup.Running.Socket, measured);
        }
        serverFirst = !serverFirst;
    }
    state.counters["measured_p50"] = PercentileOf(measured, 0.5);
    state.counters["peer_p50"] = PercentileOf(peer, 0.5);
}

// ---- Start-up ----

void ServerStartup(benchmark::State& state)
{
    // A store of its own: a server holds its store for itself while it runs.
    static const std::string db = FilledStore("startup.db", LargeCount);
    const std::string request = UnknownSignLogout();

    std::vector<double> measured;  // until the first reply
    std::vector<double> listening; // until the first connection is taken (the loop may not serve it yet)
    std::vector<double> peer;
    bool serverFirst = true;
    auto start = [&] {
        const std::uint16_t port = FreePort();
        const auto begin = TClock::now();
        std::optional<TChildProcess> server;
        try {
            server.emplace(StartServer({"--listen", "127.0.0.1:" + std::to_string(port), "--db", db}));
        } catch (const std::runtime_error&) {
        }
        bool answered = false;
        bool ended = !server;
        bool connected = false;
        while (!ended && !answered && TClock::now() - begin < std::chrono::seconds(10)) {
            const int fd = ConnectToLoopback(port);
            if (fd >= 0) {
                if (!connected) {
                    listening.push_back(NsSince(begin));
                    connected = true;
                }
                answered = SendAll(fd, request.data(), request.size()) && !ReadFrame(fd, 2000).empty();
                ::close(fd);
            }
            if (!answered) {
                ended = !server->Running();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        measured.push_back(NsSince(begin));
        if (server) {
            server->Stop(SIGTERM, std::chrono::seconds(10));
        }
        if (!answered) {
            state.SkipWithError("the server did not answer");
        }
    };
    auto version = [&] {
        const auto begin = TClock::now();
        bool succeeded = false;
        try {
            TChildProcess run = StartServer({"--version"});
            const std::optional<TChildExit> exit = run.Wait(std::chrono::seconds(10));
            succeeded = exit && exit->Succeeded();
        } catch (const std::runtime_error&) {
        }
        if (!succeeded) {
            state.SkipWithError("kolvane-server --version failed");
        }
        peer.push_back(NsSince(begin));
    };
    for (auto _ : state) {
        if (serverFirst) {
            start();
            version();
        } else {
            version();
            start();
        }
        serverFirst = !serverFirst;
    }
    state.counters["measured_p50"] = PercentileOf(measured, 0.5);
    state.counters["listening_p50"] = PercentileOf(listening, 0.5);
    state.counters["peer_p50"] = PercentileOf(peer, 0.5);
}

// ---- Logins ----

constexpr int LoginClients = 4;
constexpr auto LoginPhase = std::chrono::milliseconds(1500);

// Runs `work` on `threads` threads, each again and again for LoginPhase; the calls per second.
template <class TWork> double Throughput(int threads, TWork work)
{
    std::atomic<long> done{0};
    const auto begin = TClock::now();
    const auto until = begin + LoginPhase;
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        running.emplace_back([&] {
            long mine = 0;
            while (TClock::now() < until) {
                if (!work()) {
                    break;
                }
                ++mine;
            }
            done += mine;
        });
    }
    for (auto& t : running) {
        t.join();
    }
    // Calls begun before the end of the phase count, and so does the time they took.
    return static_cast<double>(done.load()) / (NsSince(begin) / 1e9);
}

// Users enough that no one logs in twice in a run (a user may hold only so many sessions).
constexpr int LoginUsers = 20000;

void ServerLogins(benchmark::State& state)
{
    static TRunningServer running(FilledStore("logins.db", LoginUsers));
    static std::atomic<int> nextUser{1};
    // The peer verifies a hash made with the server's own default limits.
    static const std::string hash = [] {
        const TPasswordHashLimits limits = TServerConfig{}.HashLimits;
        char text[crypto_pwhash_STRBYTES];
        if (crypto_pwhash_str(text, AdminPassword, std::strlen(AdminPassword), limits.OpsLimit, limits.MemLimit) != 0) {
            throw std::runtime_error("cannot hash");
        }
        return std::string(text);
    }();
    std::atomic<bool> failed{false};
    auto login = [&] {
        thread_local TBenchBroker broker;
        thread_local TClientSocket socket;
        socket.Host = "127.0.0.1";
        socket.Port = running.Server->Port();
        broker.UserName = UserName(nextUser++ % (LoginUsers - 1) + 1);
        broker.Sign.clear();
        try {
            SendPacket(socket, broker, std::make_unique<TLoginPacket>());
        } catch (const Exception&) {
            failed = true;
            return false;
        }
        if (broker.Sign.empty()) {
            failed = true;
            return false;
        }
        return true;
    };
    auto verify = [&] {
        if (crypto_pwhash_str_verify(hash.c_str(), AdminPassword, std::strlen(AdminPassword)) != 0) {
            failed = true;
            return false;
        }
        return true;
    };
    static bool serverFirst = true;
    double measured = 0;
    double peer = 0;
    for (auto _ : state) {
        if (serverFirst) {
            measured = Throughput(LoginClients, login);
            peer = Throughput(LoginClients, verify);
        } else {
            peer = Throughput(LoginClients, verify);
            measured = Throughput(LoginClients, login);
        }
        serverFirst = !serverFirst;
    }
    if (failed) {
        state.SkipWithError("a login or a verify failed");
        return;
    }
    state.counters["measured_rate"] = measured;
    state.counters["peer_rate"] = peer;
}

// ---- The audit trail and the metrics on against both off ----

void ServerObservedSessionsList(benchmark::State& state)
{
    static TRunningServer off((BenchFolder() / "observed-off.db").string());
    static TRunningServer on((BenchFolder() / "observed-on.db").string(), true);
    static const std::string offRequest = [] {
        TActiveUserPacket request;
        return off.Frame(request);
    }();
    static const std::string onRequest = [] {
        TActiveUserPacket request;
        return on.Frame(request);
    }();
    static bool onFirst = true;
    TRateResult measured;
    TRateResult peer;
    for (auto _ : state) {
        if (onFirst) {
            measured = Rate(on.Server->Port(), onRequest, MostClients);
            peer = Rate(off.Server->Port(), offRequest, MostClients);
        } else {
            peer = Rate(off.Server->Port(), offRequest, MostClients);
            measured = Rate(on.Server->Port(), onRequest, MostClients);
        }
        onFirst = !onFirst;
    }
    const std::string failures = measured.Failures("observed") + peer.Failures(" plain");
    if (!failures.empty()) {
        state.SkipWithError(failures.c_str());
        return;
    }
    state.counters["measured_rate"] = measured.Rate;
    state.counters["peer_rate"] = peer.Rate;
}

// Logins per second on `running`'s users (each logged in once at most), from LoginClients threads.
double LoginRate(TRunningServer& running, std::atomic<int>& nextUser, std::atomic<bool>& failed)
{
    return Throughput(LoginClients, [&] {
        TBenchBroker broker;
        TClientSocket socket;
        socket.Host = "127.0.0.1";
        socket.Port = running.Server->Port();
        broker.UserName = UserName(nextUser++ % (LoginUsers - 1) + 1);
        try {
            SendPacket(socket, broker, std::make_unique<TLoginPacket>());
        } catch (const Exception&) {
            failed = true;
            return false;
        }
        if (broker.Sign.empty()) {
            failed = true;
            return false;
        }
        return true;
    });
}

void ServerObservedLogins(benchmark::State& state)
{
    static TRunningServer off(FilledStore("observed-logins-off.db", LoginUsers));
    static TRunningServer on(FilledStore("observed-logins-on.db", LoginUsers), true);
    static std::atomic<int> offUser{1};
    static std::atomic<int> onUser{1};
    std::atomic<bool> failed{false};
    static bool onFirst = true;
    double measured = 0;
    double peer = 0;
    for (auto _ : state) {
        if (onFirst) {
            measured = LoginRate(on, onUser, failed);
            peer = LoginRate(off, offUser, failed);
        } else {
            peer = LoginRate(off, offUser, failed);
            measured = LoginRate(on, onUser, failed);
        }
        onFirst = !onFirst;
    }
    if (failed) {
        state.SkipWithError("a login failed");
        return;
    }
    state.counters["measured_rate"] = measured;
    state.counters["peer_rate"] = peer;
}

} // namespace

BENCHMARK(ServerSessionsList)
    ->Name("ServerSessionsList64")
    ->Arg(MostClients)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(ServerSessionsList)
    ->Name("ServerSessionsList8")
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(ServerRequestAmongSessions)->Unit(benchmark::kMillisecond)->Iterations(100)->Repetitions(5)->UseRealTime();
BENCHMARK(ServerUsersList)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5)->UseRealTime();
BENCHMARK(ServerStartup)->Unit(benchmark::kMillisecond)->Iterations(6)->Repetitions(5)->UseRealTime();
BENCHMARK(ServerLogins)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(ServerObservedSessionsList)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(ServerObservedLogins)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

KOLVANE_BENCH_ROW({.Order = 80,
                   .Title = "kolvane-server sessions list, 64 client threads / 4-thread SO_REUSEPORT epoll server "
                            "(exchanges/s)",
                   .Measured = {"ServerSessionsList64", "measured_rate"},
                   .Peer = {{"ServerSessionsList64", "peer_rate"}},
                   .Kind = TRatioTarget::AtLeast,
                   .Target = 0.8,
                   .Unit = TValueUnit::PerSec});
KOLVANE_BENCH_ROW({.Order = 81,
                   .Title = "kolvane-server sessions list, 64 client threads, p99 latency / the same epoll server",
                   .Measured = {"ServerSessionsList64", "measured_p99"},
                   .Peer = {{"ServerSessionsList64", "peer_p99"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.5});
KOLVANE_BENCH_ROW({.Order = 82,
                   .Title = "kolvane-server sessions list, 8 client threads / 4-thread SO_REUSEPORT epoll server "
                            "(exchanges/s)",
                   .Measured = {"ServerSessionsList8", "measured_rate"},
                   .Peer = {{"ServerSessionsList8", "peer_rate"}},
                   .Kind = TRatioTarget::AtLeast,
                   .Target = 0.8,
                   .Unit = TValueUnit::PerSec});
KOLVANE_BENCH_ROW({.Order = 83,
                   .Title = "kolvane-server logout, unknown sign, 100,000 live sessions / 10 live sessions (median)",
                   .Measured = {"ServerRequestAmongSessions", "measured_p50"},
                   .Peer = {{"ServerRequestAmongSessions", "peer_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.2});
KOLVANE_BENCH_ROW({.Order = 84,
                   .Title = "SendPacket users list of 100,000 from kolvane-server / from a server sending the "
                            "prepared reply (median)",
                   .Measured = {"ServerUsersList", "measured_p50"},
                   .Peer = {{"ServerUsersList", "peer_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.5});
KOLVANE_BENCH_ROW({.Order = 85,
                   .Title = "kolvane-server start-up to its first reply, 100,000-user store / start and exit of "
                            "kolvane-server --version",
                   .Measured = {"ServerStartup", "measured_p50"},
                   .Peer = {{"ServerStartup", "peer_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 8});
KOLVANE_BENCH_ROW({.Order = 85,
                   .Title = "kolvane-server start-up until a connection is taken (not yet answered), same store / "
                            "--version",
                   .Measured = {"ServerStartup", "listening_p50"},
                   .Peer = {{"ServerStartup", "peer_p50"}},
                   .Kind = TRatioTarget::Shown});
KOLVANE_BENCH_ROW({.Order = 86,
                   .Title = "kolvane-server logins, 4 client threads / Argon2id verify alone on 4 threads (per s)",
                   .Measured = {"ServerLogins", "measured_rate"},
                   .Peer = {{"ServerLogins", "peer_rate"}},
                   .Kind = TRatioTarget::AtLeast,
                   .Target = 0.85,
                   .Unit = TValueUnit::PerSec});
KOLVANE_BENCH_ROW({.Order = 87,
                   .Title = "kolvane-server sessions list, 64 client threads, --audit-log and --metrics-listen on / "
                            "both off (exchanges/s)",
                   .Measured = {"ServerObservedSessionsList", "measured_rate"},
                   .Peer = {{"ServerObservedSessionsList", "peer_rate"}},
                   .Kind = TRatioTarget::AtLeast,
                   .Target = 0.95,
                   .Unit = TValueUnit::PerSec});
KOLVANE_BENCH_ROW({.Order = 88,
                   .Title = "kolvane-server logins, 4 client threads, --audit-log and --metrics-listen on / both off "
                            "(per s)",
                   .Measured = {"ServerObservedLogins", "measured_rate"},
                   .Peer = {{"ServerObservedLogins", "peer_rate"}},
                   .Kind = TRatioTarget::AtLeast,
                   .Target = 0.95,
                   .Unit = TValueUnit::PerSec});
