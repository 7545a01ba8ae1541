// TLS rows: one small exchange (SendPacket asking kolvane-server, in process on loopback, for a sessions list of one
// session) over TLS, resuming the session kept from the connection before, and over TLS with a full handshake
// each time, both against the same exchange in plain with the same server. Each iteration runs the three,
// rotating which goes first, so they are measured under the same load; the counters are medians of each.
#include "bench/BenchTable.h"
#include "platform/tls/TlsSocket.h"
#include "protocol/SendPacketUnit.h"
#include "server/Server.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char* BenchPassword = "bench-password";

class TTlsBenchBroker : public TAbstractClientBroker
{
public:
    void DoAuthorize(TUserSignPacket& packet) override
    {
        if (auto* login = dynamic_cast<TLoginPacket*>(&packet)) {
            login->UserName = "Admin";
            login->Password = BenchPassword;
            login->Computer = "BENCH";
        }
    }
    void DoLogin(TLoginPacket&) override {}
    void DoLogout(TLogoutPacket&) override {}
    void DoActiveUsers(TActiveUserPacket& packet) override { benchmark::DoNotOptimize(packet.Users.Count()); }
    void DoRegUsers(TRegUserPacket& packet) override { benchmark::DoNotOptimize(packet.Users.Count()); }
};

double Median(std::vector<double> samples)
{
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// A fresh folder for the store and the certificate, removed at the end.
struct TBenchFolder
{
    TBenchFolder()
    {
        char pattern[] = "/tmp/kolvane-tls-bench-XXXXXX";
        Path = ::mkdtemp(pattern);
    }
    ~TBenchFolder() { std::filesystem::remove_all(Path); }
    std::string Path;
};

void TlsSmallExchange(benchmark::State& state)
{
    RegisterPacketClasses();
    TBenchFolder folder;
    TServerConfig config;
    config.Host = "127.0.0.1";
    config.Port = 0;
    config.Tls.Host = "127.0.0.1";
    config.Tls.Port = 0;
    config.Tls.SelfSignedFolder = folder.Path;
    config.DbPath = folder.Path + "/users.db";
    config.AdminPassword = BenchPassword;
    config.Log = [](const std::string&) {};
    TServer server(config);
    server.Start();

    TTlsBenchBroker broker;
    TClientSocket plain;
    plain.Host = "127.0.0.1";
    plain.Port = server.Port();
    SendPacket(plain, broker, std::make_unique<TLoginPacket>());

    const auto context = std::make_shared<TTlsClientContext>();
    TTlsClientSocket tls;
    tls.Host = "127.0.0.1";
    tls.Port = server.TlsPort();
    tls.Tls = true;
    tls.TlsOptions.Context = context;
    tls.TlsOptions.Trust = TrustFingerprint(server.TlsFingerprint());
    const std::string key = HostPortKey(tls.Host, tls.Port);
    SendPacket(tls, broker, std::make_unique<TActiveUserPacket>()); // a session to resume from

    auto timed = [](const std::function<void()>& exchange) {
        const auto start = TClock::now();
        exchange();
        return std::chrono::duration<double, std::nano>(TClock::now() - start).count();
    };
    std::vector<double> plainTimes;
    std::vector<double> resumedTimes;
    std::vector<double> fullTimes;
    int turn = 0;
    for (auto _ : state) {
        const std::function<void()> runs[3] = {
            [&] {
                plainTimes.push_back(timed([&] { SendPacket(plain, broker, std::make_unique<TActiveUserPacket>()); }));
            },
            [&] {
                resumedTimes.push_back(timed([&] { SendPacket(tls, broker, std::make_unique<TActiveUserPacket>()); }));
            },
            [&] {
                context->ForgetSession(key);
                fullTimes.push_back(timed([&] { SendPacket(tls, broker, std::make_unique<TActiveUserPacket>()); }));
            },
        };
        for (int i = 0; i < 3; ++i) {
            runs[(turn + i) % 3]();
        }
        ++turn;
    }
    // The resumed runs did resume: a connection made as they are takes up the session the last run left.
    TTlsClientSocket probe;
    probe.Host = tls.Host;
    probe.Port = tls.Port;
    probe.Tls = true;
    probe.TlsOptions = tls.TlsOptions;
    probe.Open();
    probe.StartChannel(Timeout);
    if (!probe.TlsSession()->Resumed()) {
        state.SkipWithError("a TLS connection did not resume");
    }
    probe.Close();
    server.Stop();
    state.counters["plain_p50"] = Median(plainTimes);
    state.counters["resumed_p50"] = Median(resumedTimes);
    state.counters["full_p50"] = Median(fullTimes);
}

} // namespace

BENCHMARK(TlsSmallExchange)->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(5)->UseRealTime();

KOLVANE_BENCH_ROW({.Order = 90,
                   .Title = "Sessions list over TLS, session resumed, median / the same in plain",
                   .Measured = {"TlsSmallExchange", "resumed_p50"},
                   .Peer = {{"TlsSmallExchange", "plain_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 8.0});
KOLVANE_BENCH_ROW({.Order = 91,
                   .Title = "Sessions list over TLS, full handshake, median / the same in plain",
                   .Measured = {"TlsSmallExchange", "full_p50"},
                   .Peer = {{"TlsSmallExchange", "plain_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 14.0});
