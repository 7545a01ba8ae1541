/*
 * Checks how failed logins lock out further tries, on a clock that moves only when a test advances
 * it. Failures are counted under three rules: a name from one source, a name across all sources,
 * and an address across all names. Some tests record results directly with Failed and Succeeded
 * and ask Blocked. Others go through Begin, which either refuses or hands out a try that holds a
 * place until it is failed, succeeded or destroyed.
 */
#include "server/LoginThrottle.h"

#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Times are in milliseconds, the unit of the manual clock and of the limits.
constexpr std::int64_t Second = 1000;
constexpr std::int64_t Minute = 60 * Second;

class LoginThrottleTest : public ::testing::Test
{
protected:
    // No address is given, so these failures count for the name from one common source, the same
    // one that Blocked and Begin use when called without an address.
    void Fail(const std::string& name, int times)
    {
        for (int i = 0; i < times; ++i) {
            Throttle.Failed(name);
        }
    }

    // Must stay declared before Throttle: members are built in this order, and the throttle is
    // built from the clock.
    TManualClock Clock;
    TLoginThrottle Throttle{Clock};
};

// Four failures leave the name open and the fifth locks it. The lock still holds at 59,999 ms and
// is gone at exactly 60,000.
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

// At exactly ten minutes the four old failures no longer count, so the new one is the first and
// not the fifth.
TEST_F(LoginThrottleTest, FailuresOlderThanTenMinutesAreForgotten)
{
    Fail("Admin", 4);
    Clock.Advance(10 * Minute);
    Fail("Admin", 1);
    EXPECT_FALSE(Throttle.Blocked("Admin"));
}

// The end of a lockout does not clear its failures: after one minute the five still count, so a
// single new one locks the name again.
TEST_F(LoginThrottleTest, FailureRightAfterALockoutLocksAgain)
{
    Fail("Admin", 5);
    Clock.Advance(Minute);
    ASSERT_FALSE(Throttle.Blocked("Admin"));
    Fail("Admin", 1);
    EXPECT_TRUE(Throttle.Blocked("Admin")) << "five failures are still within ten minutes";
}

// Without the success the second four would bring the count to eight. The success is given in
// another case, so it must find the same entry.
TEST_F(LoginThrottleTest, SuccessForgetsTheFailures)
{
    Fail("Admin", 4);
    Throttle.Succeeded("ADMIN");
    Fail("Admin", 4);
    EXPECT_FALSE(Throttle.Blocked("Admin"));
}

TEST_F(LoginThrottleTest, AgedOutNamesArePruned)
{
    for (int i = 0; i < 100; ++i) {
        Throttle.Failed("name" + std::to_string(i));
    }
    EXPECT_EQ(Throttle.Tracked(), 200u) << "each a name from its source and a name from all sources";
    Clock.Advance(10 * Minute);
    // Called for its side effect: pruning happens while the throttle is being used, and a name
    // unrelated to the hundred is enough to set it off.
    Throttle.Blocked("anything");
    EXPECT_EQ(Throttle.Tracked(), 0u);
}

// Each failure has a name of its own, so no name comes near its limit of five and only the count
// of the address can lock. It is open after 29 failures and locked after the 30th.
TEST_F(LoginThrottleTest, ThirtyFailuresFromOneAddressLockItAcrossNames)
{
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

// 29 failures, a success and one more failure lock the address, so the success took nothing off
// its count.
TEST_F(LoginThrottleTest, SuccessDoesNotClearTheAddress)
{
    for (int i = 0; i < 29; ++i) {
        Throttle.Failed("name" + std::to_string(i), "192.0.2.7");
    }
    Throttle.Succeeded("mine", "192.0.2.7");
    Throttle.Failed("name", "192.0.2.7");
    EXPECT_TRUE(Throttle.Blocked("mine", "192.0.2.7")) << "one good account must not reset a spray";
}

// A stranger's failures lock the name for the stranger's source only: the owner, elsewhere, still gets in.
TEST_F(LoginThrottleTest, FailuresLockTheNameOnlyForTheSourceThatFailed)
{
    for (int i = 0; i < 5; ++i) {
        Throttle.Failed("Admin", "2001:db8:1:2::1");
    }
    EXPECT_TRUE(Throttle.Blocked("Admin", "2001:db8:1:2::1"));
    EXPECT_TRUE(Throttle.Blocked("admin", "2001:db8:1:2:ffff::9")) << "the same /64 is the same source";
    EXPECT_FALSE(Throttle.Blocked("Admin", "2001:db8:1:3::1"));
    EXPECT_FALSE(Throttle.Blocked("Admin", "192.0.2.1"));
    EXPECT_FALSE(Throttle.Blocked("Other", "2001:db8:1:2::1")) << "other names from there are still open";
}

// One address guessing every half second for three minutes, as an attacker would: every refused try counts
// against its address, so the address stays locked while it keeps trying, and the owner from another address gets
// in at every first try.
TEST_F(LoginThrottleTest, AStrangerKeepsTryingAndTheOwnerStillGetsInAtTheFirstTry)
{
    int judged = 0;
    int ownerRefused = 0;
    // The tries at 0, 0.5, 1, 1.5 and 2 s are judged and lock the name for this source. The
    // refused ones go on counting, so the address has its 30 failures at 14.5 s, well before the
    // name's lockout would end at 62 s, and nothing more is judged.
    for (std::int64_t at = 0; at < 3 * Minute; at += Second / 2) {
        if (auto attempt = Throttle.Begin("Admin", "198.51.100.7")) {
            ++judged;
            attempt->Failed();
        }
        if (at % (10 * Second) == 0) {
            if (auto owner = Throttle.Begin("Admin", "192.0.2.1")) {
                owner->Succeeded();
            } else {
                ++ownerRefused;
            }
        }
        Clock.Advance(Second / 2);
    }
    EXPECT_EQ(ownerRefused, 0);
    EXPECT_EQ(judged, 5) << "the stranger's passwords were checked after its lockout";
    EXPECT_TRUE(Throttle.Blocked("Other", "198.51.100.7")) << "its refused tries count against its address";
    // The last try was at 179.5 s and the clock now goes to 240 s, so the minute since that try is
    // over.
    Clock.Advance(Minute);
    EXPECT_FALSE(Throttle.Blocked("Other", "198.51.100.7")) << "a minute after its last try";
}

// A guesser spread over many addresses gets no more tries at one name than the rule across sources allows.
TEST_F(LoginThrottleTest, AGuesserOverManyAddressesIsBoundByTheRuleAcrossSources)
{
    const TLoginThrottleLimits limits;
    int judged = 0;
    // 5 rounds of 64 addresses make 320 tries, but each address has only five. That is too few for
    // the rules on a single source or address to refuse one, which leaves the rule across sources
    // to do it.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 64; ++i) {
            if (auto attempt = Throttle.Begin("Admin", "203.0.113." + std::to_string(i))) {
                ++judged;
                attempt->Failed();
            }
        }
    }
    EXPECT_EQ(judged, limits.MaxNameFailures);
    EXPECT_TRUE(Throttle.Blocked("Admin", "192.0.2.1")) << "then the name is locked from everywhere";
    Clock.Advance(limits.NameLockoutMs);
    EXPECT_FALSE(Throttle.Blocked("Admin", "192.0.2.1"));
}

TEST_F(LoginThrottleTest, TriesInFlightCountAgainstTheRuleAcrossSources)
{
    TLoginThrottleLimits limits;
    // Lowered to three so that a few tries reach it. Each comes from an address of its own, which
    // keeps the other rules out of play.
    limits.MaxNameFailures = 3;
    TLoginThrottle throttle(Clock, limits);
    std::vector<TLoginThrottle::TTry> tries;
    for (int i = 0; i < 3; ++i) {
        auto attempt = throttle.Begin("Admin", "203.0.113." + std::to_string(i));
        ASSERT_TRUE(attempt) << i;
        tries.push_back(std::move(*attempt));
    }
    EXPECT_FALSE(throttle.Begin("Admin", "203.0.113.9"));
    tries.clear(); // abandoned: no failure left behind
    EXPECT_TRUE(throttle.Begin("Admin", "203.0.113.9"));
}

struct TAddressCase
{
    const char* Name;
    const char* First;
    const char* Second;
    // Whether both addresses must be counted as one source.
    bool Same;
};

using ::PrintTo;

class LoginThrottleAddressTest : public ::testing::TestWithParam<TAddressCase>
{
};

// The two keys are compared with each other and not with fixed text, so the form of a key may
// change as long as the grouping stays.
TEST_P(LoginThrottleAddressTest, CountsUnderOneKeyOrTwo)
{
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
                         CaseName);

TEST_F(LoginThrottleTest, TriesInFlightCountAgainstTheLimit)
{
    std::vector<TLoginThrottle::TTry> tries;
    for (int i = 0; i < 5; ++i) {
        auto attempt = Throttle.Begin("Admin", "192.0.2.1");
        ASSERT_TRUE(attempt) << i;
        // Moved out to outlive the loop body: a try destroyed there would give its place back, and
        // the limit would never be reached.
        tries.push_back(std::move(*attempt));
    }
    EXPECT_FALSE(Throttle.Begin("Admin", "192.0.2.1")) << "five tries are out: a sixth would exceed the limit";
    EXPECT_TRUE(Throttle.Begin("Admin", "192.0.2.2")) << "from another source the name is still open";
    EXPECT_TRUE(Throttle.Begin("Other", "192.0.2.1"));

    // Four tries are still out after this one ends, so with no failures on record there is room
    // for one more.
    tries[0].Succeeded();
    EXPECT_TRUE(Throttle.Begin("Admin", "192.0.2.1")) << "a success forgets the failures and ends its try";
}

// Four failures and one try in flight make five, so a second try is refused. Leaving the block
// destroys the first and frees its place, and the failure of the next try is then the fifth.
TEST_F(LoginThrottleTest, AbandonedTryGivesItsPlaceBackWithoutAFailure)
{
    Fail("Admin", 4);
    {
        auto attempt = Throttle.Begin("Admin");
        ASSERT_TRUE(attempt);
        EXPECT_FALSE(Throttle.Begin("Admin"));
    }
    auto again = Throttle.Begin("Admin");
    ASSERT_TRUE(again) << "the abandoned try left no failure behind";
    again->Failed();
    EXPECT_TRUE(Throttle.Blocked("Admin"));
}

// The five failures still fill the limit after the lockout, yet one try must be let through, or
// the owner would have to wait until they are ten minutes old.
TEST_F(LoginThrottleTest, AfterTheLockoutOnlyOneTryAtATime)
{
    Fail("Admin", 5);
    Clock.Advance(Minute);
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
            // Holds every thread until all have started, so that their calls to Begin come as
            // close together as possible.
            while (ready.load() < Threads) {
            }
            if (auto attempt = Throttle.Begin("Admin", "192.0.2.1")) {
                ++admitted;
                // Keeps the try in flight while other threads ask, so the limit has to hold on
                // places taken and not just on failures recorded. The clock stands still, so no
                // lockout ends during the test.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                attempt->Failed();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(admitted.load(), 5);
}

} // namespace
