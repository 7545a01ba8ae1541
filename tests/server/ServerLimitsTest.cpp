// The running server's limits on logins, sessions, connections and unread replies, through real loopback
// exchanges.
#include "server/EventLoop.h"
#include "server/PasswordHash.h"
#include "server/ServerMessages.h"
#include "server/UserStore.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestStreams.h"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(ServerLimitsTest, FailuresFromTheClientsAddressLockItOutAcrossNames)
{
    TServerHarness harness;
    // Set before Start, with 3 in place of the larger default to keep the number of real exchanges
    // small.
    harness.Config.Throttle.MaxAddressFailures = 3;
    harness.Start();
    for (int i = 0; i < 3; ++i) {
        // A new client each time, so the failures have nothing in common but the loopback address.
        TRecordingBroker sprayer;
        sprayer.UserName = "name" + std::to_string(i);
        sprayer.Password = "guess";
        ASSERT_EQ(harness.Login(sprayer), SInvalidLogin());
    }
    TRecordingBroker admin;
    EXPECT_EQ(harness.Login(admin), SInvalidLogin()) << "the right password, from the same address";
    // Moves the server's clock by the configured lockout, with no real waiting. At exactly that
    // age the lock has ended.
    harness.Clock.Advance(harness.Config.Throttle.AddressLockoutMs);
    EXPECT_EQ(harness.Login(admin), "");
}

TEST(ServerLimitsTest, UserBeyondTheSessionsLimitIsRefusedWithItsText)
{
    TServerHarness harness;
    // Two sessions fill the limit, and the third login of the same user goes beyond it.
    harness.Config.Sessions.MaxPerUser = 2;
    harness.Start();
    TRecordingBroker first;
    TRecordingBroker second;
    TRecordingBroker third;
    ASSERT_EQ(harness.Login(first), "");
    ASSERT_EQ(harness.Login(second), "");
    EXPECT_EQ(harness.Login(third), STooManySessions());
    ASSERT_EQ(harness.RefreshSessions(first), "");
    // Still two: the refused login left no session behind and did not push out an older one.
    EXPECT_EQ(first.Sessions.size(), 2u);
}

// Under a low limit of open files the server fits its connection limit to what is left and says so, once, so a
// flood of connections finds the limit (where idle ones give way), not the end of the descriptors. In a child
// process, whose limit may be lowered for good.
TEST(ServerLimitsTest, TheConnectionLimitFitsTheDescriptorsLeft)
{
    TChildOptions options;
    options.Error = TChildStream::Inherit;
    TChildProcess child(
        [] {
            std::string outcome;
            try {
                const rlimit low{64, 64};
                if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
                    throw std::runtime_error("setrlimit failed");
                }
                TServerHarness harness;
                harness.Config.Threads = 2;
                harness.Config.MaxConnections = 256;
                harness.Config.MaxConnectionsPerAddress = 256;
                harness.Config.RefusalLogInterval = std::chrono::milliseconds(50);
                harness.Start();
                TRecordingBroker observer;
                outcome = "login: " + harness.Login(observer) + "\n" + harness.Log.Text();
            } catch (const std::exception& e) {
                outcome = std::string("failed: ") + e.what();
            }
            TChildProcess::WriteOutput(outcome);
            return 0;
        },
        options);
    ASSERT_TRUE(child.Wait(std::chrono::seconds(60)));
    const std::string outcome = child.Output();
    EXPECT_EQ(outcome.rfind("login: \n", 0), 0u) << outcome;
    const auto fitted = outcome.find("serving at most ");
    ASSERT_NE(fitted, std::string::npos) << outcome;
    EXPECT_NE(outcome.find("not 256: the process may open only 64 files (ulimit -n)"), std::string::npos) << outcome;
    EXPECT_EQ(outcome.find("serving at most ", fitted + 1), std::string::npos) << "said more than once";
    EXPECT_LT(std::stoi(outcome.substr(fitted + 16)), 64);
    EXPECT_EQ(outcome.find("accept failed"), std::string::npos) << outcome;
}

struct TSourceCase
{
    const char* Name;
    const char* Address;
    const char* Source;
};

using ::PrintTo;

class ServerSourceTest : public ::testing::TestWithParam<TSourceCase>
{
};

// The per-address connection limit counts an IPv6 peer by its /64, as the login throttle does.
TEST_P(ServerSourceTest, APeerCountsAsItsSource)
{
    EXPECT_EQ(SourceOf(GetParam().Address), GetParam().Source);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ServerSourceTest,
                         ::testing::Values(TSourceCase{"V4", "192.0.2.7", "192.0.2.7"},
                                           TSourceCase{"V6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                                           TSourceCase{"V6Loopback", "::1", "::/64"},
                                           TSourceCase{"V4OnAV6Socket", "::ffff:192.0.2.7", "192.0.2.7"},
                                           TSourceCase{"NoAddress", "peer", "peer"}),
                         CaseName);

TEST(ServerSourceTest, OneSlash64SharesOneLimit)
{
    TPeerCounts peers(3, std::chrono::milliseconds(10));
    std::vector<TAddressLease> held; // each connection's share, given back when its lease ends
    for (int i = 1; i <= 3; ++i) {
        held.push_back(peers.Admit("2001:db8:1:2::" + std::to_string(i)));
        EXPECT_TRUE(held.back());
    }
    EXPECT_FALSE(peers.Admit("2001:db8:1:2:ffff:ffff:ffff:ffff")) << "the fourth of one /64";
    held.push_back(peers.Admit("2001:db8:1:3::1"));
    EXPECT_TRUE(held.back()) << "the next /64 is another source";
    held.erase(held.begin() + 1); // the connection of 2001:db8:1:2::2 ends
    held.push_back(peers.Admit("2001:db8:1:2::99"));
    EXPECT_TRUE(held.back());
    const auto summary = peers.TakeSummary(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, "refused 1 connection over 3 from one address; most from 2001:db8:1:2::/64 (1)");
}

} // namespace

// The limits through the whole server: failed logins, connections in all and per address, unread replies.
namespace {

using namespace std::chrono_literals;

using ServerTest = TStartedServerTest;

TEST_F(ServerTest, FiveFailedLoginsLockTheNameForAMinute)
{
    TRecordingBroker guesser;
    guesser.UserName = "admin";
    guesser.Password = "guess";
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Harness.Login(guesser), SInvalidLogin());
    }
    EXPECT_EQ(Harness.Login(Admin), SInvalidLogin()) << "the right password is refused as well";
    Harness.Clock.Advance(59 * 1000);
    EXPECT_EQ(Harness.Login(Admin), SInvalidLogin());
    Harness.Clock.Advance(1000);
    EXPECT_EQ(Harness.Login(Admin), "");
}

TEST(ServerLimitTest, ConnectionsBeyondTheLimitWaitInTheBacklogUntilThereIsRoom)
{
    TServerHarness harness;
    harness.Config.MaxConnections = 2;
    harness.Config.FrameDeadline = 5s;
    harness.Config.EvictionGrace = 60s; // the two holding the places may not be dropped for the third
    harness.Start();
    auto first = std::make_unique<TRawSocket>(harness.Port());
    TRawSocket second(harness.Port());
    ASSERT_TRUE(first->Connected() && second.Connected());
    ASSERT_TRUE(WaitUntil([&] { return harness.Server().OpenConnections() == 2; }));

    TLogoutPacket logout;
    logout.Version = 1;
    auto third = std::async(std::launch::async, [&] { return RawExchange(harness.Port(), RequestFrame(logout), 3s); });
    EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout) << "served or refused although there was no room";
    first.reset(); // makes room
    const TRawResult result = third.get();
    const auto reply = DecodeReplyFrame(result.Received);
    EXPECT_TRUE(reply) << "the waiting connection got no reply";
    EXPECT_EQ(harness.Log.Text().find("refused"), std::string::npos);
}

// Idle connections from several addresses, each within its own limit, hold every place: a new connection takes
// the place of one of them, and the client that sends its request at once is served.
TEST(ServerLimitTest, IdleConnectionsAtTheLimitGiveWayToNewOnes)
{
    TServerHarness harness;
    harness.Config.MaxConnections = 8;
    harness.Config.MaxConnectionsPerAddress = 4;
    harness.Config.FrameDeadline = 60s; // the idle ones would hold their places for a minute
    harness.Config.EvictionGrace = 100ms;
    harness.Config.RefusalLogInterval = 50ms;
    harness.Start();
    std::vector<std::unique_ptr<TRawSocket>> idle;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 4; ++i) {
            idle.push_back(std::make_unique<TRawSocket>(harness.Port(), source));
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return harness.Server().OpenConnections() == 8; }));
    for (int i = 0; i < 5; ++i) {
        TRecordingBroker observer;
        EXPECT_EQ(harness.Login(observer), "") << "exchange " << i;
    }
    EXPECT_TRUE(harness.Log.WaitFor("without a whole request to make room at the limit of 8 connections"))
        << harness.Log.Text();
    EXPECT_LE(harness.Server().OpenConnections(), 8u);
    std::size_t closed = 0;
    for (auto& socket : idle) {
        closed += socket->WaitClosed(50ms) ? 1 : 0; // a dropped one has its end already
    }
    EXPECT_GE(closed, 1u) << "no idle connection gave way";
}

TEST(ServerLimitTest, OneAddressCannotTakeEveryConnection)
{
    TServerHarness harness;
    harness.Config.MaxConnections = 16;
    harness.Config.MaxConnectionsPerAddress = 4;
    harness.Config.FrameDeadline = 5s;
    harness.Config.RefusalLogInterval = 1500ms;
    harness.Start();
    // One address holds as many idle connections as it can get and opens more.
    std::vector<std::unique_ptr<TRawSocket>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<TRawSocket>(harness.Port(), "127.0.0.1"));
    }
    ASSERT_TRUE(WaitUntil([&] {
        return harness.Log.Text().find("refused 36 connections over 4") != std::string::npos;
    })) << harness.Log.Text();
    EXPECT_EQ(harness.Server().OpenConnections(), 4u);

    // Another address is served at once, again and again.
    TLogoutPacket logout;
    logout.Version = 1;
    for (int i = 0; i < 5; ++i) {
        // The last exchange's connection is gone before the next one starts: only the four idle ones are left.
        ASSERT_TRUE(WaitUntil([&] { return harness.Server().OpenConnections() == 4; })) << "exchange " << i;
        const TRawResult result = RawExchange(harness.Port(), RequestFrame(logout), 2s, "127.0.0.2");
        ASSERT_TRUE(DecodeReplyFrame(result.Received)) << "exchange " << i;
        EXPECT_LT(result.Elapsed, 1s);
    }
    // The refusals are summed up, not logged one by one.
    const std::string log = harness.Log.Text();
    std::size_t refusalLines = 0;
    for (std::size_t at = log.find("refused"); at != std::string::npos; at = log.find("refused", at + 1)) {
        ++refusalLines;
    }
    EXPECT_EQ(refusalLines, 1u) << log;
}

// Through the whole server: a stranger guessing Admin's password from one address keeps being refused there,
// while Admin's owner, from another address, gets in at the first try.
TEST(ServerThrottleTest, AStrangerGuessingFromOneAddressDoesNotKeepTheOwnerOut)
{
    TServerHarness harness;
    harness.Start();
    const auto guess = [&] {
        return ReplyError(RawExchange(harness.Port(), LoginFrame("Admin", "guess"), 5s, "127.0.0.9"));
    };
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(guess(), SInvalidLogin());
    }
    const int verifies = harness.Server().Services().Hasher.Verifies();
    EXPECT_EQ(ReplyError(RawExchange(harness.Port(), LoginFrame("Admin", "secret"), 5s, "127.0.0.9")), SInvalidLogin())
        << "the right password from the guessing address is refused too";
    EXPECT_EQ(harness.Server().Services().Hasher.Verifies(), verifies) << "and not checked";
    TRecordingBroker owner;
    EXPECT_EQ(harness.Login(owner), "") << "the owner, from 127.0.0.1, was kept out";
}

TEST_F(ServerLargeReplyTest, RepliesWaitingForSlowReadersShareOneBudget)
{
    Harness.Config.ReplyMemory = 2 * 1024 * 1024;
    Harness.Config.SendBuffer = 64 * 1024; // the rest of a reply waits in the server's memory
    Start();
    const std::size_t size = RawExchange(Harness.Port(), ListFrame).Received.size();
    ASSERT_GT(size, Harness.Config.ReplyMemory / 2);
    ASSERT_LT(size, Harness.Config.ReplyMemory);

    auto first = std::make_unique<TSlowReader>(Harness.Port(), ListFrame);
    EXPECT_FALSE(Harness.Log.WaitFor("over the memory left for unread replies", 500ms)) << "one reply fits";
    OpenSessions('y'); // the second list is made of buffers of its own
    TSlowReader second(Harness.Port(), ListFrame);
    EXPECT_TRUE(Harness.Log.WaitFor("over the memory left for unread replies"));
    // Once the first slow reader is gone, its memory is given back. The server closed the second itself when it
    // refused its reply, so only when no connection is left has it seen the first one's close too.
    first.reset();
    ASSERT_TRUE(WaitUntil([&] { return Harness.Server().OpenConnections() == 0; }));
    EXPECT_TRUE(DecodeReplyFrame(RawExchange(Harness.Port(), ListFrame).Received));
}

TEST(ServerSharedReplyTest, UnreadUsersListsShareOneBufferInTheReplyBudget)
{
    TServerHarness harness;
    harness.Config.SendBuffer = 4096; // the rest of each reply waits in the server's memory
    harness.Config.MaxConnectionsPerAddress = 64;
    harness.Config.ReplyMemory = 512 * 1024;
    harness.Start();
    TUserStore& store = harness.Server().Services().Store;
    for (int i = 0; i < 5000; ++i) {
        ASSERT_GT(store.Add(1, "listed-user-" + std::to_string(i), "hash", false), 0);
    }
    TRecordingBroker admin;
    ASSERT_EQ(harness.Login(admin), "");
    TRegUserPacket request;
    request.Version = 1;
    request.Sign = admin.Sign;
    const std::string frame = RequestFrame(request);
    const std::size_t size = RawExchange(harness.Port(), frame).Received.size();
    constexpr int Readers = 30;
    ASSERT_GT(size, 100000u);
    ASSERT_GT(Readers * size, 4 * harness.Config.ReplyMemory) << "the budget must have room for a few copies only";

    std::vector<std::unique_ptr<TSlowReader>> readers;
    for (int i = 0; i < Readers; ++i) {
        readers.push_back(std::make_unique<TSlowReader>(harness.Port(), frame));
    }
    ASSERT_TRUE(WaitUntil([&] { return harness.Server().UnreadReplies() == Readers; }, 10s))
        << harness.Server().UnreadReplies() << " replies wait; " << harness.Log.Text();
    EXPECT_LT(harness.Server().UnreadReplyBytes(), size + size / 2) << "each reader holds a copy of the list";
    readers.clear();
    EXPECT_TRUE(WaitUntil([&] { return harness.Server().UnreadReplyBytes() == 0; }));
}

} // namespace
