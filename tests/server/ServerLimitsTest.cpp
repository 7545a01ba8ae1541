// The running server's limits on logins and sessions, through real loopback exchanges.
#include "server/EventLoop.h"
#include "server/ServerMessages.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerLimitsTest, FailuresFromTheClientsAddressLockItOutAcrossNames)
{
    TServerHarness harness;
    harness.Config.Throttle.MaxAddressFailures = 3;
    harness.Start();
    for (int i = 0; i < 3; ++i) {
        TRecordingBroker sprayer;
        sprayer.UserName = "name" + std::to_string(i);
        sprayer.Password = "guess";
        ASSERT_EQ(harness.Login(sprayer), SInvalidLogin());
    }
    TRecordingBroker admin;
    EXPECT_EQ(harness.Login(admin), SInvalidLogin()) << "the right password, from the same address";
    harness.Clock.Advance(harness.Config.Throttle.AddressLockoutMs);
    EXPECT_EQ(harness.Login(admin), "");
}

TEST(ServerLimitsTest, UserBeyondTheSessionsLimitIsRefusedWithItsText)
{
    TServerHarness harness;
    harness.Config.Sessions.MaxPerUser = 2;
    harness.Start();
    TRecordingBroker first;
    TRecordingBroker second;
    TRecordingBroker third;
    ASSERT_EQ(harness.Login(first), "");
    ASSERT_EQ(harness.Login(second), "");
    EXPECT_EQ(harness.Login(third), STooManySessions());
    ASSERT_EQ(harness.RefreshSessions(first), "");
    EXPECT_EQ(first.Sessions.size(), 2u);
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
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(peers.Admit("2001:db8:1:2::" + std::to_string(i)));
    }
    EXPECT_FALSE(peers.Admit("2001:db8:1:2:ffff:ffff:ffff:ffff")) << "the fourth of one /64";
    EXPECT_TRUE(peers.Admit("2001:db8:1:3::1")) << "the next /64 is another source";
    peers.Release("2001:db8:1:2::2");
    EXPECT_TRUE(peers.Admit("2001:db8:1:2::99"));
    const auto summary = peers.TakeSummary(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, "refused 1 connection over 3 from one address; most from 2001:db8:1:2::/64 (1)");
}

} // namespace
