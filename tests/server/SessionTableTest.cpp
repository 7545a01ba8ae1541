/*
 * Tests the table of logged-in sessions against a clock the tests move by hand, so hours of idling
 * take no real time. Open hands back a sign that Touch and Close take, while the list from Live
 * carries a separate public id that Stop takes. The checks pin down how a session ends: by idling,
 * by age, by a close or stop, or with its user. A login also passes the epoch it read beforehand,
 * so the table can turn down one that an EndUser overtook. Within a test, the order of opens,
 * advances and touches decides the result.
 */
#include "server/SessionTable.h"

#include "platform/SysUtils.h"
#include "protocol/UsersUnit.h"
#include "server/ServerMessages.h"
#include "tests/server/ServerTestSupport.h"

#include <cctype>
#include <gtest/gtest.h>
#include <set>

namespace {

// In milliseconds, the unit in which the tests advance the clock.
constexpr std::int64_t Minute = 60 * 1000;

class SessionTableTest : public ::testing::Test
{
protected:
    // Leaves Time and SessionID unset: the table fills them in on Open, and the tests read them
    // back through Touch or Live.
    TSessionInfo User(std::int32_t id, const std::string& computer = "PC")
    {
        TSessionInfo info;
        info.UserID = id;
        info.UserName = "user" + std::to_string(id);
        info.Computer = computer;
        return info;
    }
    // Reads the epoch at the moment of the call, so no EndUser falls in between and the login is
    // not turned down as outdated.
    std::string Open(std::int32_t id, const std::string& computer = "PC")
    {
        return Sessions.Open(User(id, computer), Sessions.Epoch());
    }

    TManualClock Clock;
    // Works on the clock above, which therefore has to be declared first: members are built in
    // order and destroyed in reverse.
    TSessionTable Sessions{Clock};
};

// True for an empty text as well, so the callers check the length on their own. The cast keeps
// isdigit defined for negative chars.
bool LowerHex(const std::string& text)
{
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) {
            return false;
        }
    }
    return true;
}

// The fifty logins are of one user and the clock stands still, so none expires, and the default
// limit per user has to admit at least 50.
TEST_F(SessionTableTest, SignAndPublicIdAreSeparateRandomHex)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string sign = Open(1);
        ASSERT_EQ(sign.size(), 32u);
        EXPECT_TRUE(LowerHex(sign)) << sign;
        EXPECT_TRUE(seen.insert(sign).second);
    }
    for (const TSessionInfo& session : Sessions.Live()) {
        EXPECT_EQ(session.SessionID.size(), SessionIdLength);
        EXPECT_TRUE(LowerHex(session.SessionID));
        for (const std::string& sign : seen) {
            EXPECT_EQ(sign.find(session.SessionID), std::string::npos) << "the public id is part of a sign";
        }
        // The ids go into the set that already holds the signs, so the insert fails for an id that
        // repeats another id or equals a sign.
        EXPECT_TRUE(seen.insert(session.SessionID).second);
    }
}

TEST_F(SessionTableTest, TouchFindsOnlyTheExactSign)
{
    const std::string sign = Open(7, "HOST7");
    const auto found = Sessions.Touch(sign);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->UserID, 7);
    EXPECT_EQ(found->Computer, "HOST7");
    EXPECT_EQ(found->Time, 3723000);

    std::string upper = sign;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string lastChanged = sign;
    // Picks a character that surely differs: a final '0' becomes '1', anything else becomes '0',
    // and the text stays hex of the right length.
    lastChanged.back() = lastChanged.back() == '0' ? '1' : '0';
    for (const std::string& other :
         {std::string(), sign.substr(0, 31), sign + "0", lastChanged, upper, Sessions.Live().front().SessionID}) {
        // A sign made of digits alone has no letters to raise; its upper case copy is then the
        // sign itself and has to be skipped.
        if (other != sign) {
            EXPECT_FALSE(Sessions.Touch(other)) << other;
        }
    }
}

// Reaching the limit already counts as expired: 1,799,999 ms of idling pass twice, because each
// Touch restarts the count, and exactly 1,800,000 ms do not.
TEST_F(SessionTableTest, IdleSessionExpiresAfterThirtyMinutes)
{
    const std::string sign = Open(1);
    Clock.Advance(30 * Minute - 1);
    ASSERT_TRUE(Sessions.Touch(sign)) << "used just in time: the idle time restarts";
    Clock.Advance(30 * Minute - 1);
    ASSERT_TRUE(Sessions.Touch(sign));
    Clock.Advance(30 * Minute);
    EXPECT_FALSE(Sessions.Touch(sign));
    EXPECT_TRUE(Sessions.Live().empty());
}

// Twenty steps of 30 min less 1 ms make 10 h less 20 ms, so the last Touch in the loop is still
// within the age limit. The final advance brings the age to 10 h 10 min with just over 10 min of
// idling, so only the age can end the session.
TEST_F(SessionTableTest, BusySessionExpiresAfterTenHours)
{
    const std::string sign = Open(1);
    for (int i = 0; i < 20; ++i) {
        Clock.Advance(30 * Minute - 1);
        ASSERT_TRUE(Sessions.Touch(sign)) << i;
    }
    Clock.Advance(10 * Minute + 20);
    EXPECT_FALSE(Sessions.Touch(sign));
}

TEST_F(SessionTableTest, CloseStopAndEndUserEndSessions)
{
    const std::string a = Open(1, "A");
    const std::string b = Open(2, "B");
    const std::string c = Open(2, "C");
    const std::string d = Open(3, "D");
    Sessions.Close(a);
    EXPECT_FALSE(Sessions.Touch(a));

    // Open returns the sign alone, so the public id has to be looked up in the list, by the
    // computer name.
    std::string idOfD;
    for (const TSessionInfo& s : Sessions.Live()) {
        if (s.Computer == "D") {
            idOfD = s.SessionID;
        }
    }
    EXPECT_TRUE(Sessions.Stop(idOfD));
    EXPECT_FALSE(Sessions.Stop(idOfD));
    EXPECT_FALSE(Sessions.Stop(d)) << "a sign is not a public id";
    EXPECT_FALSE(Sessions.Touch(d));

    Sessions.EndUser(2);
    EXPECT_FALSE(Sessions.Touch(b));
    EXPECT_FALSE(Sessions.Touch(c));
    EXPECT_TRUE(Sessions.Live().empty());
}

// An epoch read before EndUser stands for a login whose checks were under way when the user was
// ended. An empty sign means that no session was opened; reading the epoch anew lets the same user
// in again.
TEST_F(SessionTableTest, LoginThatRacedWithEndUserOpensNothing)
{
    const std::uint64_t before = Sessions.Epoch();
    Sessions.EndUser(5);
    EXPECT_TRUE(Sessions.Open(User(5), before).empty());
    EXPECT_FALSE(Sessions.Open(User(6), before).empty()) << "other users are not affected";
    EXPECT_FALSE(Sessions.Open(User(5), Sessions.Epoch()).empty());
}

TEST_F(SessionTableTest, EachSessionExpiresByItsOwnLastUse)
{
    // Used in another order than opened: expiry must follow the last use of each, not the login order.
    const std::string a = Open(1, "A");
    // In minutes from the first login: opens at 0, 1 and 2, a touched at 12, c at 22, checks at 31
    // and 42.
    Clock.Advance(Minute);
    const std::string b = Open(2, "B");
    Clock.Advance(Minute);
    const std::string c = Open(3, "C");
    Clock.Advance(10 * Minute);
    ASSERT_TRUE(Sessions.Touch(a));
    Clock.Advance(10 * Minute);
    ASSERT_TRUE(Sessions.Touch(c));
    Clock.Advance(9 * Minute); // b idle for 30 min, a for 19, c for 9
    EXPECT_FALSE(Sessions.Touch(b));
    Clock.Advance(11 * Minute); // a idle for 30, c for 20
    EXPECT_TRUE(Sessions.Touch(c));
    EXPECT_FALSE(Sessions.Touch(a));
    ASSERT_EQ(Sessions.Live().size(), 1u);
    EXPECT_EQ(Sessions.Live().front().Computer, "C");
}

// Steps of 29 minutes stay below the idle limit, so age alone is tested. The first login reaches
// 290 + 290 + 20 = 600 minutes, exactly the limit, and ends although it was used 20 minutes
// before.
TEST_F(SessionTableTest, AgeLimitEndsTheOldestLoginsFirst)
{
    const std::string first = Open(1, "FIRST");
    for (int i = 0; i < 10; ++i) {
        Clock.Advance(29 * Minute);
        ASSERT_TRUE(Sessions.Touch(first)) << i;
    }
    const std::string second = Open(1, "SECOND"); // 290 minutes later
    for (int i = 0; i < 10; ++i) {
        Clock.Advance(29 * Minute);
        ASSERT_TRUE(Sessions.Touch(second)) << i;
        ASSERT_TRUE(Sessions.Touch(first)) << i;
    }
    Clock.Advance(20 * Minute); // the first is 10 h old, the second 5 h 10 min
    EXPECT_FALSE(Sessions.Touch(first));
    EXPECT_TRUE(Sessions.Touch(second));
}

TEST_F(SessionTableTest, ListKeepsLoginOrderAfterUseAndStops)
{
    std::vector<std::string> signs;
    for (int i = 0; i < 5; ++i) {
        signs.push_back(Open(i, "PC" + std::to_string(i)));
    }
    // A list ordered by last use would move PC0 to the end here; the expected text still has it
    // first.
    Sessions.Touch(signs[0]);
    Sessions.Close(signs[2]);
    std::string computers;
    for (const TSessionInfo& s : Sessions.Live()) {
        computers += s.Computer + " ";
    }
    EXPECT_EQ(computers, "PC0 PC1 PC3 PC4 ");
    EXPECT_EQ(Sessions.Count(), 4u);
}

// The records of the live sessions, read back as the sessions list a client gets.
std::string ListedRecords(const TReplySegments& records)
{
    TActiveUserList list;
    LoadKeptRecords(records, list);
    std::string text;
    for (int i = 0; i < list.Count(); ++i) {
        const TActiveUser& user = *list.Items(i);
        // An admin's name gets a "+" and a web session's time a "w", so both flags take part in
        // the comparison.
        text += std::to_string(user.ID) + ":" + user.Name + (user.Admin ? "+" : "") + "|" + user.Password + "|" +
                user.Session + "|" + std::to_string(user.Time) + (user.Web ? "w" : "") + "|" + user.Computer + " ";
    }
    return text;
}

// Writes nothing between the first two bars, where ListedRecords puts the password, so equal texts
// also prove that the records carry none.
std::string ListedLive(const std::vector<TSessionInfo>& live)
{
    std::string text;
    for (const TSessionInfo& s : live) {
        text += std::to_string(s.UserID) + ":" + s.UserName + (s.Admin ? "+" : "") + "||" + s.SessionID + "|" +
                std::to_string(s.Time) + (s.Web ? "w" : "") + "|" + s.Computer + " ";
    }
    return text;
}

// The logins are one second apart, ending at 300 s, when numbers 100 to 299 are touched. The clock
// then goes to 1950 s: number 99 has idled 1851 s and is gone, the touched ones 1650 s and stay.
TEST_F(SessionTableTest, KeptRecordsFollowOpensStopsAndExpiry)
{
    std::vector<std::string> signs;
    for (int i = 0; i < 300; ++i) {
        TSessionInfo info = User(i % 40, "PC" + std::to_string(i));
        info.Admin = i % 3 == 0;
        info.Web = i % 5 == 0;
        signs.push_back(Sessions.Open(std::move(info), Sessions.Epoch()));
        Clock.Advance(1000);
    }
    const TReplySegments held = Sessions.Records(); // a reply still sending the list as it was
    const std::string heldText = ListedRecords(held);
    EXPECT_EQ(heldText, ListedLive(Sessions.Live()));
    for (int i = 100; i < 300; ++i) {
        Sessions.Touch(signs[static_cast<std::size_t>(i)]);
    }
    Sessions.Close(signs[150]);
    Sessions.EndUser(7);
    Clock.Advance(30 * Minute - 150 * 1000); // the first hundred, untouched, expire
    Open(99, "LATE");
    EXPECT_EQ(ListedRecords(Sessions.Records()), ListedLive(Sessions.Live()));
    // Of the 200 touched sessions one was closed, five were user 7's (127, 167, 207, 247 and 287,
    // each 7 modulo 40), and the late login adds one: 195.
    EXPECT_EQ(Sessions.Live().size(), 200u - 1 - 5 + 1);
    EXPECT_EQ(ListedRecords(held), heldText) << "a change reached the records a reply holds";
}

// The three users' logins alternate, so user 1 owns numbers 1, 4 and 7, and removing them must not
// disturb the neighbours on either side.
TEST_F(SessionTableTest, EndUserLeavesEveryOtherUsersSessions)
{
    std::vector<std::string> signs;
    for (int i = 0; i < 9; ++i) {
        signs.push_back(Open(i % 3, "PC" + std::to_string(i)));
    }
    Sessions.EndUser(1);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(Sessions.Touch(signs[static_cast<std::size_t>(i)]).has_value(), i % 3 != 1) << i;
    }
    EXPECT_EQ(Sessions.Count(), 6u);
}

TEST(SessionTableLimitTest, UserHoldsAtMostItsLimitOfSessions)
{
    TManualClock clock;
    TSessionLimits limits;
    limits.MaxPerUser = 3;
    TSessionTable sessions(clock, limits);
    TSessionInfo user;
    user.UserID = 4;
    std::vector<std::string> signs;
    for (int i = 0; i < 3; ++i) {
        signs.push_back(sessions.Open(user, sessions.Epoch()));
    }
    // FAIL returns from the test rather than throwing, so the handler below sees only what Open
    // threw.
    try {
        sessions.Open(user, sessions.Epoch());
        FAIL() << "a fourth session was opened";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), STooManySessions());
    }
    TSessionInfo other;
    other.UserID = 5;
    EXPECT_FALSE(sessions.Open(other, sessions.Epoch()).empty()) << "the limit is per user";

    sessions.Close(signs[0]);
    EXPECT_FALSE(sessions.Open(user, sessions.Epoch()).empty()) << "a closed session gives its place back";
    // Idling for exactly the limit ends the three sessions the user holds by now, so this Open
    // leaves one. EndUser then clears that too, and the loop can fill the limit of three again.
    clock.Advance(limits.IdleLimitMs);
    EXPECT_FALSE(sessions.Open(user, sessions.Epoch()).empty()) << "so does an expired one";
    sessions.EndUser(4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(sessions.Open(user, sessions.Epoch()).empty()) << i;
    }
}

} // namespace
