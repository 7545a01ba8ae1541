// Server row: kolvane-server's serving loop (TServer, in process, on loopback) answering sessions-list requests
// from 8 client threads, against a minimal epoll server that answers frames of the same sizes. Each repetition
// runs both for the same time, alternating which goes first; the counters are exchanges per second.
#include "bench/BenchData.h"
#include "bench/BenchTable.h"
#include "protocol/CryptoStreamUnit.h"
#include "bench/LoopbackPeer.h"
#include "protocol/ProtocolKey.h"
#include "protocol/SendPacketUnit.h"
#include "server/Server.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int ClientThreads = 8;
constexpr auto PhaseLength = std::chrono::milliseconds(1000);

// One client exchange: connect, one send of the request frame, read the reply frame it announces, close.
// Returns the reply frame, empty on failure.
std::string FrameExchange(std::uint16_t port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(port);
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char head[4];
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
            ReadExactly(fd, head, 4)) {
            const std::uint32_t length =
                head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
            reply.assign(reinterpret_cast<const char*>(head), 4);
            reply.resize(4 + length);
            if (!ReadExactly(fd, reply.data() + 4, length)) {
                reply.clear();
            }
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return reply;
}

// Exchanges per second that `ClientThreads` threads complete against `port` within `PhaseLength`.
double Rate(std::uint16_t port, const std::string& request, std::atomic<bool>& failed)
{
    std::atomic<long> done{0};
    const auto until = std::chrono::steady_clock::now() + PhaseLength;
    std::vector<std::thread> threads;
    for (int i = 0; i < ClientThreads; ++i) {
        threads.emplace_back([&] {
            long mine = 0;
            while (std::chrono::steady_clock::now() < until) {
                if (FrameExchange(port, request).empty()) {
                    failed = true;
                    break;
                }
                ++mine;
            }
            done += mine;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    return static_cast<double>(done.load()) / std::chrono::duration<double>(PhaseLength).count();
}

// The peer: one thread, one epoll set, non-blocking sockets; reads a frame, writes the fixed reply, closes.
class TEpollEcho
{
public:
    explicit TEpollEcho(std::string reply) : m_reply(std::move(reply))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = LoopbackAddress(0);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 1024) != 0) {
            throw std::runtime_error("epoll echo cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{EPOLLIN, {.fd = m_listener}};
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event);
        m_thread = std::thread([this] { Run(); });
    }
    TEpollEcho(const TEpollEcho&) = delete;
    TEpollEcho& operator=(const TEpollEcho&) = delete;
    ~TEpollEcho()
    {
        m_stop = true;
        m_thread.join();
        for (auto& [fd, state] : m_connections) {
            ::close(fd);
        }
        ::close(m_epoll);
        ::close(m_listener);
    }

    std::uint16_t Port() const { return m_port; }

private:
    struct TState
    {
        std::string In;
        std::size_t Sent = 0;
        bool Writing = false;
    };

    void Close(int fd)
    {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        m_connections.erase(fd);
    }

    void Run()
    {
        epoll_event events[64];
        char buffer[65536];
        while (!m_stop) {
            const int n = ::epoll_wait(m_epoll, events, 64, 50);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_listener) {
                    for (;;) {
                        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (client < 0) {
                            break;
                        }
                        const int one = 1;
                        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        m_connections[client] = {};
                        epoll_event event{EPOLLIN, {.fd = client}};
                        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, client, &event);
                    }
                    continue;
                }
                TState& state = m_connections[fd];
                if (!state.Writing) {
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got <= 0) {
                        Close(fd);
                        continue;
                    }
                    state.In.append(buffer, static_cast<std::size_t>(got));
                    if (state.In.size() < 4) {
                        continue;
                    }
                    const auto* h = reinterpret_cast<const unsigned char*>(state.In.data());
                    const std::uint32_t length = h[0] | h[1] << 8 | h[2] << 16 | static_cast<std::uint32_t>(h[3]) << 24;
                    if (state.In.size() < 4 + static_cast<std::size_t>(length)) {
                        continue;
                    }
                    state.Writing = true;
                }
                const ssize_t sent =
                    ::send(fd, m_reply.data() + state.Sent, m_reply.size() - state.Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    state.Sent += static_cast<std::size_t>(sent);
                }
                if (sent < 0 && errno != EAGAIN) {
                    Close(fd);
                } else if (state.Sent == m_reply.size()) {
                    Close(fd);
                } else {
                    epoll_event event{EPOLLOUT, {.fd = fd}};
                    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
                }
            }
        }
    }

    std::string m_reply;
    int m_listener = -1;
    int m_epoll = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::unordered_map<int, TState> m_connections;
    std::thread m_thread;
};

class TCredentials : public TAbstractClientBroker
{
public:
    void DoAuthorize(TUserSignPacket& packet) override
    {
        auto& login = static_cast<TLoginPacket&>(packet);
        login.UserName = "Admin";
        login.Password = "secret";
        login.Computer = "BENCH";
    }
    void DoLogin(TLoginPacket&) override {}
    void DoLogout(TLogoutPacket&) override {}
    void DoActiveUsers(TActiveUserPacket&) override {}
    void DoRegUsers(TRegUserPacket&) override {}
};

void ServerSessionsList(benchmark::State& state)
{
    RegisterPacketClasses();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kolvane-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);

    TServerConfig config;
    config.Host = "127.0.0.1";
    config.Port = 0;
    config.DbPath = (folder / "users.db").string();
    config.HashLimits = TPasswordHashLimits::Minimal();
    config.AdminPassword = "secret";
    config.Log = [](const std::string&) {};
    TServer server(std::move(config));
    server.Start();

    // Log in once; every request then asks for the sessions list with that sign.
    TCredentials broker;
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = server.Port();
    SendPacket(socket, broker, std::make_unique<TLoginPacket>());
    TActiveUserPacket request;
    request.Version = ProtocolVersion;
    request.Sign = broker.Sign;
    const std::string frame = FrameOf(ScrambledBody(request));
    const std::string reply = FrameExchange(server.Port(), frame);
    if (broker.Sign.empty() || reply.empty()) {
        state.SkipWithError("cannot log in to the server");
        return;
    }
    TEpollEcho echo(reply);

    static bool serverFirst = true;
    std::atomic<bool> failed{false};
    double measured = 0;
    double peer = 0;
    for (auto _ : state) {
        if (serverFirst) {
            measured = Rate(server.Port(), frame, failed);
            peer = Rate(echo.Port(), frame, failed);
        } else {
            peer = Rate(echo.Port(), frame, failed);
            measured = Rate(server.Port(), frame, failed);
        }
        serverFirst = !serverFirst;
    }
    server.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (failed) {
        state.SkipWithError("an exchange failed");
        return;
    }
    state.counters["measured_rate"] = measured;
    state.counters["peer_rate"] = peer;
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

} // namespace

BENCHMARK(ServerSessionsList)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

KOLVANE_BENCH_ROW({.Order = 80,
                   .Title = "kolvane-server sessions list, 8 client threads / minimal epoll server (exchanges/s)",
                   .Measured = {"ServerSessionsList", "measured_rate"},
                   .Peer = {{"ServerSessionsList", "peer_rate"}},
                   .Kind = TRatioTarget::AtLeast,
                   .Target = 0.7,
                   .Unit = TValueUnit::PerSec});
