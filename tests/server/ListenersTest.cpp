// The listening sockets: IPv6 only where asked, one port for every address, a busy port reported.
#include "server/Listeners.h"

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

// The host is one literal address, so exactly one listener is expected, and its text puts the
// address in brackets to keep its colons apart from the port's.
TEST(ServerAddressTest, ListensOnIPv6LoopbackWithV6Only)
{
    if (!LoopbackAvailable(TLoopback::IPv6)) {
        GTEST_SKIP() << "no ::1 here";
    }
    TServerHarness harness;
    harness.Config.Host = "::1";
    harness.Start();
    ASSERT_EQ(harness.Server().Listening().size(), 1u);
    EXPECT_EQ(harness.Server().Listening()[0].Text, "[::1]:" + std::to_string(harness.Port()));

    TRecordingBroker admin;
    // The exchange is put together by hand so that it goes to ::1.
    TClientSocket socket;
    socket.Host = "::1";
    socket.Port = harness.Port();
    TExchangeOptions options;
    options.Timeout = 5000;
    options.FirstWait = 5000;
    SendPacket(socket, admin, std::make_unique<TLoginPacket>(), options);
    EXPECT_EQ(admin.Sign.size(), 32u);
}

TEST(ServerAddressTest, PortZeroGivesOnePortForEveryAddress)
{
    TServerHarness harness;
    harness.Config.Host = "localhost";
    harness.Start();
    ASSERT_FALSE(harness.Server().Listening().empty());
    for (const TListenAddress& address : harness.Server().Listening()) {
        EXPECT_EQ(address.Port, harness.Port());
        EXPECT_NE(address.Port, 0);
    }
}

// The first server stays up to the end of the test, so its port is still taken when the second one
// starts.
TEST(ServerAddressTest, BusyPortIsReported)
{
    TServerHarness first;
    first.Start();
    TServerHarness second;
    second.Config.Port = first.Port();
    try {
        second.Start();
        // FAIL returns from the test without throwing, so the handler below cannot hide it.
        FAIL() << "started on a busy port";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())), std::string::npos)
            << e.Message();
    }
}

} // namespace
