/*
 * Checks how failed logins lock a name or an address, on a manual clock that lets lockouts and
 * ageing of minutes pass at once. Failures reach the throttle in two ways: reported directly after
 * the fact, or through a try taken with Begin that holds a place until it succeeds, fails or is
 * dropped. Blocked then shows whether the failures add up to a lockout. A separate parameterised
 * suite checks which address texts are counted together.
 */
#include "server/LoginThrottle.h"

#include "tests/server/ServerTestSupport.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// The manual clock counts in milliseconds, so a minute is 60 * 1000 = 60000.
constexpr std::int64_t Second = 1000;
constexpr std::int64_t Minute = 60 * Second;

class LoginThrottleTest : public ::testing::Test
{
protected:
    void Fail(const std::string& name, int times)
    {
        for (int i = 0; i < times; ++i) {
            Throttle.Failed(name);
        }
    }

    // Declared before Throttle, which is built from it: members are constructed in this order and
    // destroyed in reverse.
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
    // Tests both sides of the boundary: at 59999 ms the name is still locked, at 60000 ms it is
    // free.
    Clock.Advance(60 * Second - 1);
    EXPECT_TRUE(Throttle.Blocked("Admin"));
    Clock.Advance(1);
    EXPECT_FALSE(Throttle.Blocked("Admin"));
}

TEST_F(LoginThrottleTest, FailuresOlderThanTenMinutesAreForgotten)
{
    Fail("Admin", 4);
    // A failure exactly ten minutes old no longer counts, so the next one is the first of a new
    // series and not the fifth.
    Clock.Advance(10 * Minute);
    Fail("Admin", 1);
    EXPECT_FALSE(Throttle.Blocked("Admin"));
}

TEST_F(LoginThrottleTest, FailureRightAfterALockoutLocksAgain)
{
    Fail("Admin", 5);
    // The lockout is over but its five failures are only one minute old. They still count, so a
    // single further failure is enough to lock the name again.
    Clock.Advance(Minute);
    ASSERT_FALSE(Throttle.Blocked("Admin"));
    Fail("Admin", 1);
    EXPECT_TRUE(Throttle.Blocked("Admin")) << "five failures are still within ten minutes";
}

TEST_F(LoginThrottleTest, SuccessForgetsTheFailures)
{
    Fail("Admin", 4);
    // The other spelling shows that a success is filed under the same case-insensitive name. Had
    // the four failures stayed, the next four would make eight and lock it.
    Throttle.Succeeded("ADMIN");
    Fail("Admin", 4);
    EXPECT_FALSE(Throttle.Blocked("Admin"));
}

TEST_F(LoginThrottleTest, AgedOutNamesArePruned)
{
    for (int i = 0; i < 100; ++i) {
        Throttle.Failed("name" + std::to_string(i));
    }
    EXPECT_EQ(Throttle.Tracked(), 100u);
    Clock.Advance(10 * Minute);
    // The result is not needed. The call gives the throttle an occasion to drop old entries, and
    // it asks for an unrelated name to show that pruning is not limited to the name looked up.
    Throttle.Blocked("anything");
    EXPECT_EQ(Throttle.Tracked(), 0u);
}

TEST_F(LoginThrottleTest, ThirtyFailuresFromOneAddressLockItAcrossNames)
{
    // Each name fails just once, far from the five that lock a name, so what locks here can only
    // be the total of the address.
    for (int i = 0; i < 29; ++i) {
        Throttle.Failed("name" + std::to_string(i), "192.0.2.7");
    }
    EXPECT_FALSE(Throttle.Blocked("Admin", "192.0.2.7"));
    Throttle.Failed("another", "192.0.2.7");
    EXPECT_TRUE(Throttle.Blocked("Admin", "192.0.2.7")) << "a name never tried before is refused from there";
    EXPECT_FALSE(Throttle.Blocked("Admin", "192.0.2.8")) << "other addresses are not affected";
    EXPECT_FALSE(Throttle.Blocked("Admin")) << "nor the name itself";
    Clock.Advance(60 * Second - 1);
    EXPECT_TRUE(Throttle.Blocked("Admin", "192.0.2.7"));
    Clock.Advance(1);
    EXPECT_FALSE(Throttle.Blocked("Admin", "192.0.2.7"));
}

TEST_F(LoginThrottleTest, SuccessDoesNotClearTheAddress)
{
    for (int i = 0; i < 29; ++i) {
        Throttle.Failed("name" + std::to_string(i), "192.0.2.7");
    }
    // 29 failures, this success and one more failure make 30 for the address. If the success
    // cleared the address, the count would stand at 1 and the check below would fail.
    Throttle.Succeeded("mine", "192.0.2.7");
    Throttle.Failed("name", "192.0.2.7");
    EXPECT_TRUE(Throttle.Blocked("mine", "192.0.2.7")) << "one good account must not reset a spray";
}

// Two address texts and whether the throttle must count them as one source.
struct TAddressCase
{
    const char* Name;
    const char* First;
    const char* Second;
    bool Same;
};

// GoogleTest finds this overload through the type's namespace and shows the case name instead of
// dumping the struct's bytes.
void PrintTo(const TAddressCase& c, std::ostream* os)
{
    *os << c.Name;
}

class LoginThrottleAddressTest : public ::testing::TestWithParam<TAddressCase>
{
};

TEST_P(LoginThrottleAddressTest, CountsUnderOneKeyOrTwo)
{
    // Compares the keys with each other and not with a fixed text, so the form of a key may change
    // freely.
    EXPECT_EQ(TLoginThrottle::AddressKey(GetParam().First) == TLoginThrottle::AddressKey(GetParam().Second),
              GetParam().Same);
}

INSTANTIATE_TEST_SUITE_P(Addresses, LoginThrottleAddressTest,
                         ::testing::Values(TAddressCase{"SameV4", "10.1.2.3", "10.1.2.3", true},
                                           TAddressCase{"NeighbourV4", "10.1.2.3", "10.1.2.4", false},
                                           TAddressCase{"V6SamePrefix64", "2001:db8:1:2::1", "2001:db8:1:2:ffff::9",
                                                        true},
                                           TAddressCase{"V6OtherPrefix64", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
                                           TAddressCase{"V4MappedIsV4", "::ffff:10.1.2.3", "10.1.2.3", true},
                                           TAddressCase{"V6LoopbackIsNotV4", "::1", "0.0.0.1", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(LoginThrottleTest, TriesInFlightCountAgainstTheLimit)
{
    // Keeps the tries alive. Each would give its place back when destroyed at the end of its loop
    // round, and the limit would not be reached.
    std::vector<TLoginThrottle::TTry> tries;
    for (int i = 0; i < 5; ++i) {
        auto attempt = Throttle.Begin("Admin", "192.0.2.1");
        ASSERT_TRUE(attempt) << i;
        tries.push_back(std::move(*attempt));
    }
    // Asked from a second address, so the refusal comes from the name's own places.
    EXPECT_FALSE(Throttle.Begin("Admin", "192.0.2.2")) << "five tries are out: a sixth would exceed the limit";
    EXPECT_TRUE(Throttle.Begin("Other", "192.0.2.2"));

    // Leaves four tries out and no failures, so the next Begin gets the fifth place.
    tries[0].Succeeded();
    EXPECT_TRUE(Throttle.Begin("Admin")) << "a success forgets the failures and ends its try";
}

TEST_F(LoginThrottleTest, AbandonedTryGivesItsPlaceBackWithoutAFailure)
{
    Fail("Admin", 4);
    {
        // Four failures and this try use up all five places, which is why a second Begin is
        // refused. The end of the block destroys the try without a result.
        auto attempt = Throttle.Begin("Admin");
        ASSERT_TRUE(attempt);
        EXPECT_FALSE(Throttle.Begin("Admin"));
    }
    auto again = Throttle.Begin("Admin");
    ASSERT_TRUE(again) << "the abandoned try left no failure behind";
    again->Failed();
    EXPECT_TRUE(Throttle.Blocked("Admin"));
}

TEST_F(LoginThrottleTest, AfterTheLockoutOnlyOneTryAtATime)
{
    Fail("Admin", 5);
    Clock.Advance(Minute);
    // The five failures are still remembered and would leave no place at all, yet one try is let
    // through so that the user can get in again.
    auto attempt = Throttle.Begin("Admin");
    ASSERT_TRUE(attempt);
    EXPECT_FALSE(Throttle.Begin("Admin")) << "the try in flight may be the next failure";
    attempt->Failed();
    EXPECT_TRUE(Throttle.Blocked("Admin"));
}

TEST_F(LoginThrottleTest, TriesFromManyThreadsNeverExceedTheLimit)
{
    constexpr int Threads = 16;
    std::atomic<int> admitted{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&] {
            ++ready;
            // Spins until all threads run, so that their calls to Begin really compete.
            while (ready.load() < Threads) {
            }
            if (auto attempt = Throttle.Begin("Admin", "192.0.2.1")) {
                ++admitted;
                // Keeps the try in flight while the other threads ask. A throttle counting only
                // reported failures would admit more than five here.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                attempt->Failed();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Exactly five: the manual clock stands still, so no failure ages and no lockout ends during
    // the test.
    EXPECT_EQ(admitted.load(), 5);
}

} // namespace
