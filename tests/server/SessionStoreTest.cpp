// The rules both kinds of session store keep: in memory and in a shared PostgreSQL database.
#include "server/PgSessions.h"
#include "server/PgStore.h"
#include "server/ServerMessages.h"
#include "server/SessionTable.h"
#include "server/UserStore.h"
#include "tests/server/PgTestDatabase.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

// One run of the suite: Shared selects the PostgreSQL store, which needs real waiting, over the
// one in memory, which follows the manual clock.
struct TSessionsCase
{
    const char* Name;
    bool Shared;
};

using ::PrintTo;

// These ids follow from the order in which the fixtures create users: Admin comes first and gets
// 1, then A gets 2 and B gets 3. Adding a user before them would shift both.
constexpr std::int32_t UserA = 2;
constexpr std::int32_t UserB = 3;

// Each call builds a separate pool, so two stores made from it share the database but no
// connections, as two servers would.
std::shared_ptr<TPgPool> PoolOf(const TPgTestDatabase& database)
{
    TPgOptions options;
    options.Conninfo = database.Conninfo();
    return std::make_shared<TPgPool>(options);
}

class SessionStoreTest : public ::testing::TestWithParam<TSessionsCase>
{
protected:
    SessionStoreTest()
    {
        Limits.MaxPerUser = 3;
        // Idle really sleeps for the shared store, so its limit is only 400 ms. In memory the
        // manual clock jumps, and 30 minutes (1,800,000 ms) cost nothing.
        Limits.IdleLimitMs = GetParam().Shared ? 400 : 30 * 60 * 1000;
        Sessions = Make();
    }

    // Another store over the same sessions (another server's), or the one store in memory.
    std::unique_ptr<TSessionStore> Make()
    {
        if (!GetParam().Shared) {
            return std::make_unique<TSessionTable>(Clock, Limits);
        }
        // The database and its users are made once; a later call only adds a store with its own
        // pool over the same sessions.
        if (!Database) {
            Database = std::make_unique<TPgTestDatabase>();
            Users = std::make_unique<TUserStore>(std::make_unique<TPgEngine>(PoolOf(*Database)));
            Users->CreateFirstAdmin("Admin", "h");
            Users->Add(1, "A", "h", false);
            Users->Add(1, "B", "h", false);
        }
        return std::make_unique<TPgSessions>(PoolOf(*Database), Clock, Limits);
    }

    std::string Open(TSessionStore& store, std::int32_t id, const std::string& computer = "PC")
    {
        TSessionInfo info;
        info.UserID = id;
        info.UserName = "user" + std::to_string(id);
        info.Computer = computer;
        // The epoch is read right before the open, so the store refuses on its account only if a
        // user's sessions are ended in between.
        return store.Open(info, store.Epoch());
    }
    // Lets `ms` of idle time pass, by the clock the store goes by.
    void Idle(std::int64_t ms)
    {
        if (GetParam().Shared) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else {
            Clock.Advance(ms);
        }
    }

    // Members are destroyed in reverse order, so Sessions and Users go before the Database and
    // Clock they work with. Keep that order when adding members.
    TManualClock Clock;
    TSessionLimits Limits;
    std::unique_ptr<TPgTestDatabase> Database;
    std::unique_ptr<TUserStore> Users;
    std::unique_ptr<TSessionStore> Sessions;
};

INSTANTIATE_TEST_SUITE_P(Kinds, SessionStoreTest,
                         ::testing::Values(TSessionsCase{"Memory", false}, TSessionsCase{"PostgreSQL", true}),
                         CaseName);

TEST_P(SessionStoreTest, ASignFindsItsSessionUntilItIsClosedOrStopped)
{
    // The time of day is fixed before the login so that the Time read back below can be compared
    // with an exact value, whichever store is used.
    Clock.SetTimeOfDay(4000);
    const std::string sign = Open(*Sessions, UserA, "WS-1");
    ASSERT_EQ(sign.size(), SignLength);
    const auto found = Sessions->Touch(sign);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->UserID, UserA);
    EXPECT_EQ(found->Computer, "WS-1");
    EXPECT_EQ(found->Time, 4000);
    EXPECT_EQ(found->SessionID.size(), SessionIdLength);
    // First a sign of the right length that no session has, then one that is a character short:
    // both must simply not be found.
    EXPECT_FALSE(Sessions->Touch(std::string(SignLength, '0')));
    EXPECT_FALSE(Sessions->Touch(sign.substr(1)));

    Sessions->Close(sign);
    EXPECT_FALSE(Sessions->Touch(sign));

    const std::string second = Open(*Sessions, UserA);
    // Stop goes by the public SessionID, not by the sign, so the id is taken from the list. The
    // first session is closed by now, which leaves the second at index 0.
    const std::string id = Sessions->Live().at(0).SessionID;
    EXPECT_FALSE(Sessions->Stop("ffffffff"));
    EXPECT_TRUE(Sessions->Stop(id));
    EXPECT_FALSE(Sessions->Touch(second));
    EXPECT_EQ(Sessions->Count(), 0u);
}

TEST_P(SessionStoreTest, LiveListsByLoginOrder)
{
    // UserA logs in first and third on purpose: a list grouped by user would give first, third,
    // second and fail the checks.
    Open(*Sessions, UserA, "first");
    Open(*Sessions, UserB, "second");
    Open(*Sessions, UserA, "third");
    const auto live = Sessions->Live();
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[0].Computer, "first");
    EXPECT_EQ(live[1].Computer, "second");
    EXPECT_EQ(live[2].Computer, "third");
}

TEST_P(SessionStoreTest, AUserHoldsAtMostTheLimitOfSessions)
{
    for (int i = 0; i < Limits.MaxPerUser; ++i) {
        Open(*Sessions, UserA);
    }
    // With a limit of 3, the fourth open has to throw. A login refused for an old epoch returns an
    // empty sign instead, so callers must handle both.
    try {
        Open(*Sessions, UserA);
        FAIL() << "opened over the limit";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), STooManySessions());
    }
    EXPECT_FALSE(Open(*Sessions, UserB).empty()) << "the limit is per user";
}

TEST_P(SessionStoreTest, EndingAUsersSessionsRefusesALoginThatReadTheEpochBefore)
{
    const std::string kept = Open(*Sessions, UserB);
    const std::string ended = Open(*Sessions, UserA);
    // Reading the epoch before EndUser plays the part of a login that had begun when the user's
    // sessions were ended.
    const std::uint64_t epoch = Sessions->Epoch();
    Sessions->EndUser(UserA);
    EXPECT_FALSE(Sessions->Touch(ended));
    EXPECT_TRUE(Sessions->Touch(kept));
    TSessionInfo info;
    info.UserID = UserA;
    EXPECT_EQ(Sessions->Open(info, epoch), "") << "a login that raced with the end";
    // The same user gets in with a fresh epoch, so ending the sessions refuses only logins already
    // under way and does not lock the user out.
    EXPECT_FALSE(Sessions->Open(info, Sessions->Epoch()).empty());
}

TEST_P(SessionStoreTest, AnIdleSessionExpiresAndUseKeepsOneAlive)
{
    const std::string used = Open(*Sessions, UserA);
    const std::string idle = Open(*Sessions, UserB);
    // Four quarters add up to the whole limit, 4 × 100 ms for the shared store. The used session
    // never idles longer than a quarter, while the other one reaches the limit. On the manual
    // clock it lands exactly there, so reaching the limit already counts as expired.
    for (int i = 0; i < 4; ++i) {
        Idle(Limits.IdleLimitMs / 4);
        ASSERT_TRUE(Sessions->Touch(used)) << i;
    }
    EXPECT_FALSE(Sessions->Touch(idle));
    EXPECT_EQ(Sessions->Count(), 1u);
}

TEST_P(SessionStoreTest, ARefreshTouchesAndListsALogoutEndsWhatItFinds)
{
    const std::string first = Open(*Sessions, UserA, "first");
    const std::string second = Open(*Sessions, UserB, "second");
    std::vector<TSessionInfo> live;
    EXPECT_FALSE(Sessions->TouchAndList(std::string(SignLength, '0'), live));
    EXPECT_TRUE(live.empty()) << "no list without a session";
    // Three quarters of the limit leave both sessions alive, so both are listed, but only the one
    // whose sign was given is refreshed.
    Idle(Limits.IdleLimitMs * 3 / 4);
    const auto touched = Sessions->TouchAndList(first, live);
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->Computer, "first");
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].Computer, "first");
    EXPECT_EQ(live[1].Computer, "second");

    // Of a 400 ms limit, the first session has now idled 200 ms since its refresh and the second
    // 500 ms since its login. Being listed for someone else did not keep the second alive.
    Idle(Limits.IdleLimitMs / 2);
    const auto ended = Sessions->End(first);
    ASSERT_TRUE(ended) << "the refresh kept it alive";
    EXPECT_EQ(ended->Computer, "first");
    EXPECT_FALSE(Sessions->Touch(first));
    EXPECT_FALSE(Sessions->End(first)) << "ended once";
    EXPECT_FALSE(Sessions->End(second)) << "idle too long: not found";
    EXPECT_EQ(Sessions->Count(), 0u);
}

// What only the shared store does: several servers' stores over one database.
class SharedSessionsTest : public ::testing::Test
{
protected:
    SharedSessionsTest() : Users(std::make_unique<TPgEngine>(PoolOf(Database)))
    {
        Users.CreateFirstAdmin("Admin", "h");
        Users.Add(1, "A", "h", false);
        // Three stores with a pool each stand for three servers over one database; the users exist
        // before any session is opened for them.
        for (int i = 0; i < 3; ++i) {
            Stores.push_back(std::make_unique<TPgSessions>(PoolOf(Database), Clock, Limits()));
        }
    }
    static TSessionLimits Limits()
    {
        TSessionLimits limits;
        limits.MaxPerUser = 4;
        return limits;
    }

    TPgTestDatabase Database;
    TUserStore Users;
    TManualClock Clock;
    std::vector<std::unique_ptr<TSessionStore>> Stores;
};

TEST_F(SharedSessionsTest, TheDatabaseHoldsAHashOfTheSignNeverTheSign)
{
    TSessionInfo info;
    info.UserID = UserA;
    const std::string sign = Stores[0]->Open(info, Stores[0]->Epoch());
    EXPECT_TRUE(Stores[1]->Touch(sign)) << "opened through one server, found through another";
    // The hash is searched both as hex and as escaped text, since a sign stored as raw bytes would
    // show only in the second form.
    EXPECT_EQ(Database.Query("SELECT count(*) FROM sessions WHERE position('" + sign +
                             "' IN concat_ws(' ', encode(sign_hash, 'hex'), encode(sign_hash, 'escape'), public_id, "
                             "encode(user_name, 'escape'), encode(computer, 'escape'))) > 0"),
              "0");
    // This also proves that a row exists; with an empty table the count above would be 0 as well.
    EXPECT_EQ(Database.Query("SELECT length(sign_hash) FROM sessions"), "32");
}

TEST_F(SharedSessionsTest, TheLimitHoldsForLoginsThroughThreeServersAtOnce)
{
    std::atomic<int> opened{0};
    std::atomic<int> refused{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&, i] {
            // Twelve threads over three stores make four logins through each; thread 7, for
            // example, uses store 1.
            TSessionStore& store = *Stores[static_cast<std::size_t>(i) % Stores.size()];
            TSessionInfo info;
            info.UserID = UserA;
            // Each thread reports in and then spins until all twelve have, so the opens start
            // together. Without this the early threads could finish before the last ones began,
            // and the limit would not be tested under a race.
            ++ready;
            while (ready.load() < 12) {
                std::this_thread::yield();
            }
            try {
                if (!store.Open(info, store.Epoch()).empty()) {
                    ++opened;
                }
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), STooManySessions());
                ++refused;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Exactly 4 of the 12 logins succeed and 8 are refused. An open that returned an empty sign
    // would be in neither count and make these checks fail.
    EXPECT_EQ(opened.load(), Limits().MaxPerUser);
    EXPECT_EQ(refused.load(), 12 - Limits().MaxPerUser);
    // Counting through a single store shows that it sees the sessions opened through all three.
    EXPECT_EQ(Stores[2]->Count(), static_cast<std::size_t>(Limits().MaxPerUser));
}

TEST_F(SharedSessionsTest, ASessionOfADeletedOrDemotedUserIsNotFound)
{
    const std::int32_t second = Users.Add(1, "Second", "h", true);
    TSessionInfo info;
    info.UserID = second;
    info.Admin = true;
    const std::string sign = Stores[0]->Open(info, Stores[0]->Epoch());
    ASSERT_TRUE(Stores[1]->Touch(sign));
    Users.Change(1, second, "Second", "", false); // the server that made it died before it ended the sessions
    // The change went straight to the user store and nothing called EndUser, so the lookup itself
    // has to notice that an admin's session no longer fits the user's record.
    EXPECT_FALSE(Stores[1]->Touch(sign));
}

// The last use is committed without waiting for the disk; that setting ends with its statement, so every other
// change on the same connection stays durable.
TEST(SharedSessionsDurabilityTest, OnlyTheLastUseSkipsTheWaitForTheDisk)
{
    TPgTestDatabase database;
    TPgOptions options;
    options.Conninfo = database.Conninfo();
    options.MaxConnections = 1; // the sessions' statements and the check below share one connection
    auto pool = std::make_shared<TPgPool>(options);
    TUserStore users(std::make_unique<TPgEngine>(pool));
    users.CreateFirstAdmin("Admin", "h");
    TManualClock clock;
    TPgSessions sessions(pool, clock);
    TSessionInfo info;
    info.UserID = 1;
    info.UserName = "Admin";
    info.Admin = true;
    const std::string sign = sessions.Open(info, sessions.Epoch());
    // The pool has a single connection, so this reads the setting on the very connection the
    // session statements used, where a value left behind would show.
    const auto setting = [&] {
        std::string value;
        WithPgConnection(*pool, [&](TPgLease& lease) {
            value = std::string(lease.Exec("SELECT current_setting('synchronous_commit')").Bytes(0, 0));
        });
        return value;
    };
    ASSERT_TRUE(sessions.Touch(sign));
    EXPECT_EQ(setting(), "on");
    std::vector<TSessionInfo> live;
    // Touch and TouchAndList both record the last use, so the setting is checked after each of
    // them.
    ASSERT_TRUE(sessions.TouchAndList(sign, live));
    EXPECT_EQ(setting(), "on");
}

} // namespace
