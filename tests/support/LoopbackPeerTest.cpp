// The loopback peer the exchange tests and the benchmarks rely on: it must answer a request only once the whole
// frame is in, send a reply of any size whole, serve many clients on one port from several threads, and close or
// keep the connection as asked.
#include "tests/support/LoopbackPeer.h"

#include "protocol/Frame.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sends `pieces` one by one with a pause between them, then reads the reply frame.
std::string ExchangeInPieces(std::uint16_t port, const std::vector<std::string>& pieces)
{
    const int fd = ConnectToLoopback(port);
    if (fd < 0) {
        return "(no connection)";
    }
    for (const std::string& piece : pieces) {
        SendAll(fd, piece.data(), piece.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string reply = ReadFrame(fd, 2000);
    ::close(fd);
    return reply;
}

// True when the peer closes its end of `fd` within `limitMs` (without sending anything more).
bool ClosedWithin(int fd, int limitMs)
{
    pollfd entry{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&entry, 1, limitMs) > 0 && ::recv(fd, &byte, 1, 0) == 0;
}

// Sends `request`; true when the peer closes within `limitMs` after its reply frame (or at once, `reply` false).
bool PeerCloses(std::uint16_t port, const std::string& request, bool reply, int limitMs)
{
    const int fd = ConnectToLoopback(port);
    SendAll(fd, request.data(), request.size());
    const bool closed = (!reply || !ReadFrame(fd, 2000).empty()) && ClosedWithin(fd, limitMs);
    ::close(fd);
    return closed;
}

TEST(LoopbackPeer, AnswersOnlyTheWholeFrameSentInPieces)
{
    std::atomic<int> calls{0};
    TLoopbackPeer peer([&](const std::string& frame) {
        ++calls;
        return Frame("got " + frame.substr(FrameHeaderSize));
    });
    const std::string request = Frame("abcdef");
    // The head split, then the body split.
    EXPECT_EQ(ExchangeInPieces(peer.Port(), {request.substr(0, 2), request.substr(2, 4), request.substr(6)}),
              Frame("got abcdef"));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(peer.Served(), 1);
}

TEST(LoopbackPeer, SendsAReplyLargerThanTheSocketBuffersWhole)
{
    std::string body(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 131 + i / 4096);
    }
    const std::string reply = Frame(body);
    TLoopbackPeer peer(reply);
    EXPECT_TRUE(LoopbackFrameExchange(peer.Port(), Frame("x")) == reply);
    EXPECT_TRUE(LoopbackExchange(peer.Port(), Frame("y"), reply.size()));
}

TEST(LoopbackPeer, SeveralThreadsServeManyClientsOnOnePort)
{
    TLoopbackPeer peer(Frame("pong"), {.Threads = 4});
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                answered += LoopbackFrameExchange(peer.Port(), Frame("ping"), 500) == Frame("pong") ? 1 : 0;
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(answered.load(), 16 * 10);
    EXPECT_EQ(peer.Served(), 16 * 10);
}

TEST(LoopbackPeer, ClosesAfterTheReplyOrWaitsForTheClientAsAsked)
{
    TLoopbackPeer closing(Frame("pong"));
    EXPECT_TRUE(PeerCloses(closing.Port(), Frame("ping"), true, 2000));
    TLoopbackPeer waiting(Frame("pong"), {.AwaitClientClose = true});
    EXPECT_FALSE(PeerCloses(waiting.Port(), Frame("ping"), true, 100));
}

TEST(LoopbackPeer, DropsAFrameThatAnnouncesMoreThanTheLimit)
{
    TLoopbackPeer peer(Frame("pong"));
    std::string head(FrameHeaderSize, '\0');
    EncodeFrameLength(reinterpret_cast<std::uint8_t*>(head.data()), LoopbackFrameLimit + 1);
    EXPECT_TRUE(PeerCloses(peer.Port(), head, false, 2000));
    EXPECT_EQ(peer.Served(), 0);
}

TEST(LoopbackPeer, ClientsComeFromTheLoopbackAddressTheyAskFor)
{
    std::uint16_t port = 0;
    const int listener = ListenOnLoopback(TLoopback::IPv4, port);
    ASSERT_GE(listener, 0);
    for (const std::uint8_t source : {1, 2, 77}) {
        const int client = ConnectToLoopback(port, source);
        ASSERT_GE(client, 0);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), (127u << 24) + source);
        ::close(accepted);
        ::close(client);
    }
    ::close(listener);
}

} // namespace
