// One connection through the whole server: frames refused by their length, a request cut off at its deadline or
// by its client, a reply delivered while the client sends on, the drain after the reply.
#include "server/Connection.h"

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

struct TFrameCase
{
    const char* Name;
    std::string Bytes;
};

// WithParamInterface adds only the parameter, because the fixture already brings in the gtest base
// class that TestWithParam would add a second time.
class ServerRefusedFrameTest : public ServerTest, public ::testing::WithParamInterface<TFrameCase>
{
};

TEST_P(ServerRefusedFrameTest, IsClosedAtOnceWithoutReply)
{
    const TRawResult result = RawExchange(Harness.Port(), GetParam().Bytes, 8s);
    EXPECT_TRUE(result.ClosedByServer);
    EXPECT_EQ(Hex(result.Received), "");
    EXPECT_LT(result.Elapsed, 5s) << "not left to the frame deadline";
    EXPECT_TRUE(Harness.Log.WaitFor("refused"));
}

// Each case is only a length, read as a signed little-endian 32-bit number, with no body after it:
// "01 00 10 00" is 0x00100001 = 1048577, one above the limit of 1048576. "FF FF FF FF" is -1 and
// "00 00 00 80" is -2147483648, so negative lengths must be refused too.
INSTANTIATE_TEST_SUITE_P(Hostile, ServerRefusedFrameTest,
                         ::testing::Values(TFrameCase{"OneByteOverOneMiB", Bytes("01 00 10 00")},
                                           TFrameCase{"LargestLength", Bytes("FF FF FF 7F")},
                                           TFrameCase{"MinusOne", Bytes("FF FF FF FF")},
                                           TFrameCase{"Smallest", Bytes("00 00 00 80")}),
                         CaseName);

TEST_F(ServerTest, OneMiBOfGarbageGetsUnknownRequest)
{
    // "00 00 10 00" is exactly 1048576, the largest accepted length, so the body is read and the
    // error reply concerns its content.
    const TRawResult result = RawExchange(Harness.Port(), Bytes("00 00 10 00") + std::string(1024 * 1024, '\x5A'));
    const auto reply = DecodeReplyFrame(result.Received);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ErrorText, SUnknownRequest());
}

TEST_F(ServerTest, ClientClosingEarlyEndsOnlyItsConnection)
{
    // The client leaves before sending anything, inside the length, and inside the body: "10 00 00
    // 00" announces 16 bytes, but only 2 follow.
    for (const std::string& part : {std::string(), Bytes("10"), Bytes("10 00 00 00 01 02")}) {
        const TRawResult cut = RawExchange(Harness.Port(), part, 50ms);
        EXPECT_EQ(cut.Received, "");
    }
    ASSERT_EQ(Harness.Login(Admin), "");
    EXPECT_TRUE(Harness.Log.WaitFor("closed by the client"));
}

TEST(ServerDeadlineTest, DrippingClientIsCutOffAtTheFrameDeadline)
{
    TServerHarness harness;
    harness.Config.FrameDeadline = 500ms;
    harness.Start();
    TLoginPacket login;
    login.Version = 1;
    login.UserName = "Admin";
    login.Password = "secret";
    const std::string frame = RequestFrame(login);
    // At one byte per 100 ms, more than 20 bytes take over 2 s, far beyond the 500 ms deadline.
    ASSERT_GT(frame.size(), 20u);

    TRawSocket drip(harness.Port());
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    std::string received;
    std::size_t sent = 0;
    while (sent < frame.size() && !closed) {
        drip.Send(frame.substr(sent++, 1));
        // The wait is also the pause between two bytes.
        closed = drip.WaitClosed(100ms, &received);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed) << "the whole frame was accepted at one byte per 100 ms";
    // Each byte is followed by at least 100 ms, so a load that slows the drip slows it past the deadline too.
    EXPECT_LT(sent, frame.size()) << "cut only once the frame was complete";
    EXPECT_EQ(received, "");
    // The clock starts after the connection is made, so the measured time may fall a little short
    // of the full 500 ms.
    EXPECT_GE(elapsed, 400ms);
    EXPECT_TRUE(harness.Log.WaitFor("request not complete within 500 ms"));
}

TEST_F(ServerLargeReplyTest, ReplyArrivesAlthoughTheClientSentMoreThanItsFrame)
{
    Start();
    // Closing a TCP socket with unread input can reset the connection and discard a reply still on
    // its way. That depends on timing, hence several tries.
    for (int i = 0; i < 5; ++i) {
        TRawSocket client(Harness.Port());
        client.Send(ListFrame + std::string(1024 * 1024, '\x11'));
        std::string received;
        client.WaitClosed(5s, &received);
        ASSERT_TRUE(DecodeReplyFrame(received)) << "try " << i << " lost its reply (" << received.size() << " bytes)";
    }
}

TEST(ServerDrainTest, AfterItsReplyAConnectionWaitsForTheClientOnlyUpToTheDrainLimit)
{
    TServerHarness harness;
    harness.Config.DrainLimit = 300ms;
    harness.Start();
    // The client stays open until the test ends, so the connection count below can reach zero only
    // if the server closes its side by itself.
    TRawSocket client(harness.Port());
    client.Send(LogoutFrame());
    std::string received;
    ASSERT_TRUE(client.WaitClosed(2s, &received)) << "our side was not shut down after the reply";
    EXPECT_TRUE(DecodeReplyFrame(received));
    // The client keeps its side open: the server closes after the drain limit.
    EXPECT_TRUE(WaitUntil([&] { return harness.Server().OpenConnections() == 0; }, 1500ms));
}

} // namespace
