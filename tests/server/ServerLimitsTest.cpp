// The running server's limits on logins and sessions, through real loopback exchanges.
#include "server/ServerMessages.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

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

} // namespace
