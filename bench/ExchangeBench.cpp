// Exchange rows: one SendPacket against a raw exchange of the same sizes with the same kind of loopback peer,
// a fresh connection per exchange. Each iteration runs both, alternating which goes first, so the pair is
// measured under the same load; the counters are the percentiles of each side over one repetition.
#include "bench/BenchData.h"
#include "bench/BenchTable.h"
#include "tests/support/LoopbackPeer.h"
#include "protocol/SendPacketUnit.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

namespace {

// Takes every reply as it comes; the rows measure the exchange, not the window.
class TBenchBroker : public TAbstractClientBroker
{
public:
    void DoAuthorize(TUserSignPacket&) override {}
    void DoLogin(TLoginPacket&) override {}
    void DoLogout(TLogoutPacket&) override {}
    void DoActiveUsers(TActiveUserPacket& packet) override { benchmark::DoNotOptimize(packet.Users.Count()); }
    void DoRegUsers(TRegUserPacket& packet) override { benchmark::DoNotOptimize(packet.Users.Count()); }
};

using TClock = std::chrono::steady_clock;

double Percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

template <class TFn> double TimeNs(TFn fn)
{
    const auto start = TClock::now();
    fn();
    return std::chrono::duration<double, std::nano>(TClock::now() - start).count();
}

std::string RawRequest()
{
    return FrameOf(std::string(60, '\x5a'));
}

// `makeRequest` builds the request for SendPacket; `reply` is the frame the peer sends back to it; the raw
// exchange gets a reply of `rawReplySize` bytes from its own peer.
template <class TMakeRequest>
void ExchangePair(benchmark::State& state, TMakeRequest makeRequest, const std::string& reply, std::size_t rawReplySize)
{
    RegisterPacketClasses();
    TLoopbackPeer packetPeer(reply);
    TLoopbackPeer rawPeer(std::string(rawReplySize, '\x33'));
    const std::string rawRequest = RawRequest();
    TBenchBroker broker;
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = packetPeer.Port();

    std::vector<double> measured;
    std::vector<double> peer;
    bool first = true;
    for (auto _ : state) {
        auto sendPacket = [&] { measured.push_back(TimeNs([&] { SendPacket(socket, broker, makeRequest()); })); };
        auto raw = [&] {
            peer.push_back(TimeNs([&] {
                if (!LoopbackExchange(rawPeer.Port(), rawRequest, rawReplySize)) {
                    state.SkipWithError("raw exchange failed");
                }
            }));
        };
        if (first) {
            sendPacket();
            raw();
        } else {
            raw();
            sendPacket();
        }
        first = !first;
    }
    state.counters["measured_p50"] = Percentile(measured, 0.5);
    state.counters["measured_p99"] = Percentile(measured, 0.99);
    state.counters["peer_p50"] = Percentile(peer, 0.5);
    state.counters["peer_p99"] = Percentile(peer, 0.99);
}

std::string LogoutReply()
{
    TLogoutPacket reply;
    reply.Version = ProtocolVersion;
    return FrameOf(ScrambledBody(reply));
}

void SendPacketLogout(benchmark::State& state)
{
    static const std::string reply = LogoutReply();
    ExchangePair(
        state, [] { return std::make_unique<TLogoutPacket>(); }, reply, 64);
}

void SendPacketRegUsers(benchmark::State& state)
{
    static const std::string reply = FrameOf(ScrambledBody(*MakeRegUserReply()));
    ExchangePair(
        state, [] { return std::make_unique<TRegUserPacket>(); }, reply, reply.size());
}

} // namespace

BENCHMARK(SendPacketLogout)->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5);
BENCHMARK(SendPacketRegUsers)->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(5);

KOLVANE_BENCH_ROW({.Order = 50,
                   .Title = "SendPacket TLogoutPacket, loopback, median / raw 64-byte exchange",
                   .Measured = {"SendPacketLogout", "measured_p50"},
                   .Peer = {{"SendPacketLogout", "peer_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.2});
KOLVANE_BENCH_ROW({.Order = 51,
                   .Title = "SendPacket TLogoutPacket, loopback, p99 / raw 64-byte exchange",
                   .Measured = {"SendPacketLogout", "measured_p99"},
                   .Peer = {{"SendPacketLogout", "peer_p99"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.2});
KOLVANE_BENCH_ROW({.Order = 60,
                   .Title = "SendPacket with a 100,000-user reply / raw exchange of that size + decode",
                   .Measured = {"SendPacketRegUsers", "measured_p50"},
                   .Peer = {{"SendPacketRegUsers", "peer_p50"}, {"DecodeRegUsers", ""}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.3});
