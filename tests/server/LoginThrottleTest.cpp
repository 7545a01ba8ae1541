#include "server/LoginThrottle.h"

#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t Second = 1000;
constexpr std::int64_t Minute = 60 * Second;

class LoginThrottleTest : public ::testing::Test
{
protected:
    void Fail(const std::string& name, int times)
    {
        for (int i = 0; i < times; ++i)
            Throttle.Failed(name);
    }

    TManualClock Clock;
    TLoginThrottle Throttle{Clock};
};

TEST_F(LoginThrottleTest, FifthFailureLocksTheNameForSixtySeconds)
{
    Fail("Admin", 4);
    EXPECT_FALSE(Throttle.Blocked("Admin"));
    Fail("Admin", 1);
    EXPECT_TRUE(Throttle.Blocked("Admin"));
    EXPECT_TRUE(Throttle.Blocked("aDMIN")) << "ASCII case is ignored";
    EXPECT_FALSE(Throttle.Blocked("Other"));
    Clock.Advance(60 * Second - 1);
    EXPECT_TRUE(Throttle.Blocked("Admin"));
    Clock.Advance(1);
    EXPECT_FALSE(Throttle.Blocked("Admin"));
}

TEST_F(LoginThrottleTest, FailuresOlderThanTenMinutesAreForgotten)
{
    Fail("Admin", 4);
    Clock.Advance(10 * Minute);
    Fail("Admin", 1);
    EXPECT_FALSE(Throttle.Blocked("Admin"));
}

TEST_F(LoginThrottleTest, FailureRightAfterALockoutLocksAgain)
{
    Fail("Admin", 5);
    Clock.Advance(Minute);
    ASSERT_FALSE(Throttle.Blocked("Admin"));
    Fail("Admin", 1);
    EXPECT_TRUE(Throttle.Blocked("Admin")) << "five failures are still within ten minutes";
}

TEST_F(LoginThrottleTest, SuccessForgetsTheFailures)
{
    Fail("Admin", 4);
    Throttle.Succeeded("ADMIN");
    Fail("Admin", 4);
    EXPECT_FALSE(Throttle.Blocked("Admin"));
}

TEST_F(LoginThrottleTest, AgedOutNamesArePruned)
{
    for (int i = 0; i < 100; ++i)
        Throttle.Failed("name" + std::to_string(i));
    EXPECT_EQ(Throttle.Tracked(), 100u);
    Clock.Advance(10 * Minute);
    Throttle.Blocked("anything");
    EXPECT_EQ(Throttle.Tracked(), 0u);
}

} // namespace
