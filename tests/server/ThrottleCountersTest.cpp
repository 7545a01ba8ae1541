// The login throttle over both kinds of counters: in memory and in a shared PostgreSQL database.
#include "server/LoginThrottle.h"
#include "server/PgStore.h"
#include "server/PgThrottleCounters.h"
#include "tests/server/PgTestDatabase.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

// One kind of counters to run the tests over; the name becomes part of the test's name.
struct TCountersCase
{
    const char* Name;
    bool Shared;
};

using ::PrintTo;

class ThrottleCountersTest : public ::testing::TestWithParam<TCountersCase>
{
protected:
    ThrottleCountersTest()
    {
        if (GetParam().Shared) {
            Database = std::make_unique<TPgTestDatabase>();
            TPgOptions options;
            options.Conninfo = Database->Conninfo();
            // Lives only to the end of this block. The throttles are built afterwards over pools
            // of their own, so what the engine leaves in the database is all they can share with
            // it.
            TPgEngine schema(std::make_shared<TPgPool>(options));
        }
        for (int i = 0; i < 3; ++i) {
            Throttles.push_back(Make());
        }
    }

    // One server's throttle; with shared counters each over a pool of its own, as three servers.
    std::unique_ptr<TLoginThrottle> Make()
    {
        TLoginThrottleLimits limits;
        limits.MaxFailures = 5;
        limits.MaxAddressFailures = 8;
        if (!GetParam().Shared) {
            // Only this kind runs on the test's clock. The shared counters get no clock, so a test
            // over both kinds cannot make time pass by advancing it.
            return std::make_unique<TLoginThrottle>(Clock, limits);
        }
        TPgOptions options;
        options.Conninfo = Database->Conninfo();
        return std::make_unique<TLoginThrottle>(
            std::make_unique<TPgThrottleCounters>(std::make_shared<TPgPool>(options)), limits);
    }
    // The throttle the `i`th try goes through: one of the three servers', or the one in memory.
    TLoginThrottle& Server(int i)
    {
        // Counters in memory belong to a single throttle, so those tries must all meet in the
        // first one; spread over three they would never add up.
        return GetParam().Shared ? *Throttles[static_cast<std::size_t>(i % 3)] : *Throttles[0];
    }

    TManualClock Clock;
    std::unique_ptr<TPgTestDatabase> Database;
    // Declared last and so destroyed first, while the clock and the database they use still exist.
    std::vector<std::unique_ptr<TLoginThrottle>> Throttles;
};

INSTANTIATE_TEST_SUITE_P(Kinds, ThrottleCountersTest,
                         ::testing::Values(TCountersCase{"Memory", false}, TCountersCase{"PostgreSQL", true}),
                         CaseName);

// The five failures go to servers 0, 1, 2, 0 and 1, so none of them saw more than two; only a
// common count can block the sixth. The name is matched whatever its case.
TEST_P(ThrottleCountersTest, TheSixthTryIsRefusedWhereverTheFiveWent)
{
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(Server(i).Blocked("Admin")) << i;
        Server(i).Failed("Admin");
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Server(i).Blocked("aDMIN")) << i;
        EXPECT_FALSE(Server(i).Begin("Admin")) << i;
    }
    EXPECT_FALSE(Server(0).Blocked("Other"));
}

TEST_P(ThrottleCountersTest, TriesInFlightOnEveryServerCountAsFailures)
{
    std::vector<TLoginThrottle::TTry> tries;
    for (int i = 0; i < 5; ++i) {
        auto attempt = Server(i).Begin("Admin", "10.0.0.1");
        ASSERT_TRUE(attempt) << i;
        // Moved into the vector to keep the try in flight: a try that is dropped no longer holds
        // its place.
        tries.push_back(std::move(*attempt));
    }
    // Five tries are still below the address limit of 8, so it is the limit of the name that
    // refuses this one.
    EXPECT_FALSE(Server(2).Begin("Admin", "10.0.0.1")) << "five in flight fill the limit of the name from there";
    EXPECT_TRUE(Server(2).Begin("Admin", "10.0.0.2")) << "its owner still gets in from elsewhere";
    // Leaves four tries in flight, one below the limit, which makes room for the next Begin.
    tries.back().Succeeded();
    tries.pop_back();
    EXPECT_TRUE(Server(1).Begin("Admin", "10.0.0.1")) << "an ended try gives its place back";
}

TEST_P(ThrottleCountersTest, TriesFromManyThreadsOnThreeServersNeverExceedTheLimit)
{
    std::atomic<int> admitted{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    constexpr int Count = 15;
    for (int i = 0; i < Count; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            // Holds each thread until the last has started, so that the calls to Begin overlap as
            // much as possible.
            while (ready.load() < Count) {
                std::this_thread::yield();
            }
            if (auto attempt = Server(i).Begin("Admin")) {
                ++admitted;
                // Turns the place held in flight into a counted failure. Were it given back
                // instead, a later thread could be admitted as the sixth.
                attempt->Failed();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(admitted.load(), 5);
    EXPECT_TRUE(Server(0).Blocked("Admin"));
}

// Each name fails just once, far below its own limit of 5, so the eight failures can block a fresh
// name only through the address they share.
TEST_P(ThrottleCountersTest, AnAddressIsLimitedAcrossNamesAndServers)
{
    for (int i = 0; i < 8; ++i) {
        Server(i).Failed("name" + std::to_string(i), "192.0.2.7");
    }
    EXPECT_TRUE(Server(1).Blocked("fresh", "192.0.2.7"));
    EXPECT_FALSE(Server(1).Blocked("fresh", "192.0.2.8"));
}

TEST(SharedThrottleCountersTest, TheTriesOfAServerThatDiedLapse)
{
    TPgTestDatabase database;
    TPgOptions options;
    options.Conninfo = database.Conninfo();
    const auto pool = std::make_shared<TPgPool>(options);
    TPgEngine schema(pool);
    TLoginThrottleLimits limits;
    // With a limit of one, the single try in flight decides by itself whether the name is blocked.
    limits.MaxFailures = 1;
    TLoginThrottle throttle(std::make_unique<TPgThrottleCounters>(pool), limits);
    // A try whose server died before it ended it.
    auto lost = throttle.Begin("Admin");
    ASSERT_TRUE(lost);
    EXPECT_TRUE(throttle.Blocked("Admin"));
    // Rewrites the start of the try by the database's own time instead of waiting: 5 seconds of
    // the lease remain, enough for a slow run to ask before it lapses. The later update puts the
    // start 1 second past the lease.
    database.Query("UPDATE login_counters SET in_flight = ARRAY[(extract(epoch FROM now()) * 1000)::bigint - " +
                   std::to_string(InFlightLeaseMs - 5000) + "]::bigint[]");
    EXPECT_TRUE(throttle.Blocked("Admin")) << "within its lease it counts";
    database.Query("UPDATE login_counters SET in_flight = ARRAY[(extract(epoch FROM now()) * 1000)::bigint - " +
                   std::to_string(InFlightLeaseMs + 1000) + "]::bigint[]");
    EXPECT_FALSE(throttle.Blocked("Admin")) << "past its lease it does not";
    // The try is kept until here so that its entry was still in the table for both updates.
    lost.reset();
}

} // namespace
