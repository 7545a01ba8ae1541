// The event loops through the whole server: a stalled client holds up nobody, what one connection throws ends only
// that one, and a stop serves what came before it.
#include "server/EventLoop.h"

#include "protocol/SendPacketUnit.h"
#include "server/PasswordHash.h"
#include "server/ServerMessages.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestStreams.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using ServerTest = TStartedServerTest;

// Fifty clients of one address at once: the per-address shares are raised so that only the stalled client's
// effect is measured, however slowly a loaded machine hashes.
class ServerCrowdTest : public ServerTest
{
protected:
    void SetUp() override
    {
        Harness.Config.LoginQueuePerAddress = 64;
        // Each client's next connection may come before the loop has seen its last one close: up to two each.
        Harness.Config.MaxConnectionsPerAddress = 128;
        // However long a loaded machine takes for the fifty, the stalled client's deadline is still ahead.
        Harness.Config.FrameDeadline = 120s;
        Harness.ExchangeLimitMs = 60000;
        ServerTest::SetUp();
    }
};

TEST_F(ServerCrowdTest, StalledHalfFrameDoesNotHoldUpFiftyOthers)
{
    TRawSocket stalled(Harness.Port());
    ASSERT_TRUE(stalled.Connected());
    stalled.Send(Bytes("64 00 00 00") + std::string(50, 'x')); // 50 of the announced 100 bytes

    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::async(std::launch::async, [this, i] {
            TRecordingBroker broker;
            broker.Computer = "PC" + std::to_string(i);
            std::string error = Harness.Login(broker);
            if (error.empty()) {
                error = Harness.RefreshUsers(broker);
            }
            return error;
        }));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client.get(), "");
    }
    EXPECT_FALSE(stalled.WaitClosed(0ms)) << "the stalled client is still waiting for its deadline";
    EXPECT_LE(Harness.Server().Services().Hasher.PeakConcurrency(), MaxConcurrentHashes);
}

TEST_F(ServerTest, StopFinishesTheExchangeInFlight)
{
    TLogoutPacket logout;
    logout.Version = 1;
    const std::string frame = RequestFrame(logout);
    TRawSocket inFlight(Harness.Port());
    inFlight.Send(frame.substr(0, 3));
    ASSERT_TRUE(WaitUntil([&] { return Harness.Server().OpenConnections() >= 1; })) << "the server took it up";

    const std::uint16_t port = Harness.Port();
    auto stopping = std::async(std::launch::async, [this] { Harness.Server().Stop(); });
    // Once the listener is gone, new clients are refused...
    EXPECT_TRUE(WaitUntil([port] { return !TRawSocket(port).Connected(); }));
    // ...while the one in flight still gets its reply.
    inFlight.Send(frame.substr(3));
    std::string received;
    EXPECT_TRUE(inFlight.WaitClosed(5s, &received));
    const auto reply = DecodeReplyFrame(received);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ErrorText, SConnectionLost());
    EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready);
}

TEST(ServerLoopTest, WhatOneConnectionThrowsClosesOnlyThatConnection)
{
    TServerHarness harness;
    std::atomic<int> thrown{0};
    // The first complete request throws on the loop, as an allocation failure there would.
    harness.Config.RequestHook = [&thrown](const std::string&) {
        if (thrown.fetch_add(1) == 0) {
            throw std::runtime_error("injected failure");
        }
    };
    harness.Start();
    TLogoutPacket logout;
    logout.Version = 1;
    const TRawResult first = RawExchange(harness.Port(), RequestFrame(logout), 2s);
    EXPECT_TRUE(first.ClosedByServer);
    EXPECT_EQ(first.Received, "");
    EXPECT_TRUE(harness.Log.WaitFor("closed: internal error: injected failure"));

    TRecordingBroker admin;
    EXPECT_EQ(harness.Login(admin), "");
    EXPECT_EQ(harness.RefreshSessions(admin), "");
    EXPECT_EQ(admin.Sessions.size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return harness.Server().OpenConnections() == 0; }));
}

TEST(ServerStopTest, ConnectionsWaitingInTheBacklogAreServedBeforeTheServerStops)
{
    TServerHarness harness;
    harness.Config.MaxConnections = 2;
    harness.Config.FrameDeadline = 30s; // the two holding the places stay until they close
    harness.Config.EvictionGrace = 60s;
    harness.Start();
    auto first = std::make_unique<TRawSocket>(harness.Port());
    auto second = std::make_unique<TRawSocket>(harness.Port());
    ASSERT_TRUE(WaitUntil([&] { return harness.Server().OpenConnections() == 2; }));
    // Each connect returns once the system has the connection in the listen backlog.
    std::vector<std::unique_ptr<TRawSocket>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(std::make_unique<TRawSocket>(harness.Port()));
        ASSERT_TRUE(waiting.back()->Connected());
        waiting.back()->Send(LogoutFrame());
    }
    EXPECT_EQ(harness.Server().OpenConnections(), 2u) << "the limit let a waiting connection in";
    auto stopping = std::async(std::launch::async, [&] { harness.Server().Stop(); });
    for (auto& client : waiting) {
        std::string received;
        EXPECT_TRUE(client->WaitClosed(10s, &received));
        EXPECT_TRUE(DecodeReplyFrame(received)) << "a connection sent before the stop got no reply";
    }
    first.reset();
    second.reset();
    EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready);
}

TEST(ServerStopTest, StopReturnsOnceTheLastConnectionIsCutNotAtTheEndOfTheGrace)
{
    TServerHarness harness;
    harness.Config.FrameDeadline = 300ms;
    harness.Config.ShutdownGrace = 5s;
    harness.Start();
    TRawSocket stalled(harness.Port());
    stalled.Send(Bytes("64 00")); // half a length, then nothing
    ASSERT_TRUE(WaitUntil([&] { return harness.Server().OpenConnections() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    harness.Server().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "waited for the end of the grace";
    EXPECT_TRUE(harness.Log.WaitFor("request not complete within 300 ms"));
}

} // namespace
