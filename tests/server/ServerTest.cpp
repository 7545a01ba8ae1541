// The server over real loopback TCP, with the protocol's SendPacket as the client.
#include "server/Server.h"

#include "protocol/SendPacketUnit.h"
#include "server/PasswordHash.h"
#include "server/ServerBroker.h"
#include "server/ServerMessages.h"
#include "server/SessionTable.h"
#include "server/UserStore.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestRecords.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestStreams.h"

#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// In milliseconds, the unit in which the harness's clock is advanced.
constexpr std::int64_t Minute = 60 * 1000;

class ServerTest : public TStartedServerTest
{
protected:
    // Adds a user through the administrator's session; returns its ID.
    std::int32_t AddUser(const std::string& name, const std::string& password, bool admin)
    {
        // ID -1 asks for a new user. The new ID is then looked up in the list that Admin holds
        // after the change, and 0 is returned if the name is not in it.
        EXPECT_EQ(Harness.ChangeUser(Admin, -1, name, password, admin), "");
        const auto* row = Admin.UserNamed(name);
        return row ? row->ID : 0;
    }
    std::unique_ptr<TRecordingBroker> LoggedIn(const std::string& name, const std::string& password,
                                               const std::string& computer)
    {
        auto broker = std::make_unique<TRecordingBroker>();
        broker->UserName = name;
        broker->Password = password;
        broker->Computer = computer;
        // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that
        // returns a value. The broker is handed back even after a failed login.
        EXPECT_EQ(Harness.Login(*broker), "");
        return broker;
    }
    // The users as the administrator's refresh shows them: "1 Admin A; 2 User -".
    std::string UserListing()
    {
        EXPECT_EQ(Harness.RefreshUsers(Admin), "");
        std::string text;
        for (const auto& row : Admin.Users) {
            text += (text.empty() ? "" : "; ") + std::to_string(row.ID) + " " + row.Name + (row.Admin ? " A" : " -");
        }
        return text;
    }
};

TEST_F(ServerTest, LoginListsAndLogout)
{
    ASSERT_EQ(Harness.Login(Admin), "");
    EXPECT_EQ(Admin.Sign.size(), 32u);
    EXPECT_EQ(Admin.LoginReplyPassword, "");
    EXPECT_EQ(Admin.LoginReplyUserName, "Admin");

    ASSERT_EQ(Harness.RefreshSessions(Admin), "");
    ASSERT_EQ(Admin.Sessions.size(), 1u);
    const auto& session = Admin.Sessions[0];
    EXPECT_EQ(session.ID, 1);
    EXPECT_EQ(session.Name, "Admin");
    EXPECT_EQ(session.Password, "");
    EXPECT_TRUE(session.Admin);
    EXPECT_EQ(session.Computer, "TESTPC");
    EXPECT_EQ(session.Time, 3723000);
    EXPECT_FALSE(session.Web);
    EXPECT_EQ(session.Session.size(), SessionIdLength);
    // The list of sessions is open to other users, as later tests show. If a session's ID were
    // part of its sign, the list would give away part of what proves a login.
    EXPECT_EQ(Admin.Sign.find(session.Session), std::string::npos);

    ASSERT_EQ(Harness.RefreshUsers(Admin), "");
    ASSERT_EQ(Admin.Users.size(), 1u);
    EXPECT_EQ(Admin.Users[0].ID, 1);
    EXPECT_EQ(Admin.Users[0].Name, "Admin");
    EXPECT_EQ(Admin.Users[0].Password, "");
    EXPECT_TRUE(Admin.Users[0].Admin);

    // The logout clears the broker's sign. The copy is put back afterwards so that the refusal
    // comes from the server having forgotten the sign, not from sending an empty one.
    const std::string sign = Admin.Sign;
    ASSERT_EQ(Harness.Send(Admin, std::make_unique<TLogoutPacket>()), "");
    EXPECT_EQ(Admin.Sign, "");
    Admin.Sign = sign;
    EXPECT_EQ(Harness.RefreshUsers(Admin), SConnectionLost()) << "the sign ended with the logout";
    EXPECT_EQ(Harness.Send(Admin, std::make_unique<TLogoutPacket>()), SConnectionLost());
}

TEST_F(ServerTest, WrongPasswordAndUnknownNameAreRefused)
{
    // Passwords are compared with regard to case, unlike names. The right password is "secret".
    Admin.Password = "Secret";
    EXPECT_EQ(Harness.Login(Admin), SInvalidLogin());
    Admin.UserName = "Nobody";
    Admin.Password = "secret";
    // The same message as for a wrong password, so the answer does not tell whether the name
    // exists.
    EXPECT_EQ(Harness.Login(Admin), SInvalidLogin());
    EXPECT_EQ(Admin.Sign, "");
    EXPECT_EQ(Harness.RefreshSessions(Admin), SConnectionLost());
}

TEST_F(ServerTest, WebFlagAndNameAreShownAsSent)
{
    // The login matches the name without regard to case, but the session shows the spelling that
    // was sent, not the stored one.
    Admin.UserName = "ADMIN";
    Admin.WebFlag = true;
    ASSERT_EQ(Harness.Login(Admin), "");
    ASSERT_EQ(Harness.RefreshSessions(Admin), "");
    ASSERT_EQ(Admin.Sessions.size(), 1u);
    EXPECT_TRUE(Admin.Sessions[0].Web);
    EXPECT_EQ(Admin.Sessions[0].Name, "ADMIN");
}

// A request and the message it must get. Make builds a new packet for the test, and Message is a
// function so that the text is fetched when it is compared.
struct TRawRequest
{
    const char* Name;
    std::function<std::unique_ptr<TPacket>()> Make;
    const std::string& (*Message)();
};

using ::PrintTo;

// ServerTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second copy of that base.
class ServerMessageTest : public ServerTest, public ::testing::WithParamInterface<TRawRequest>
{
};

TEST_P(ServerMessageTest, ReplyCarriesTheMessage)
{
    // Sends the frame without going through SendPacket, so that version and sign reach the server
    // exactly as Request set them.
    const TRawResult result = RawExchange(Harness.Port(), RequestFrame(*GetParam().Make()));
    EXPECT_TRUE(result.ClosedByServer);
    const auto reply = DecodeReplyFrame(result.Received);
    ASSERT_TRUE(reply) << Hex(result.Received);
    // A refusal comes back as a plain TPacket whatever class the request had.
    EXPECT_EQ(reply->ClassName(), "TPacket");
    EXPECT_EQ(reply->ErrorText, GetParam().Message());
}

template <class TPacketClass> std::unique_ptr<TPacket> Request(std::int32_t version, const std::string& sign = "")
{
    auto packet = std::make_unique<TPacketClass>();
    packet->Version = version;
    packet->Sign = sign;
    return packet;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ServerMessageTest,
    ::testing::Values(
        TRawRequest{"LoginFromNewerClient", [] { return Request<TLoginPacket>(2); }, SServerVersionOutdated},
        TRawRequest{"LogoutFromOlderClient", [] { return Request<TLogoutPacket>(0); }, SClientVersionOutdated},
        TRawRequest{"ListsFromNegativeVersion", [] { return Request<TRegUserPacket>(-1); }, SClientVersionOutdated},
        TRawRequest{"LoginWithoutCredentials", [] { return Request<TLoginPacket>(1); }, SInvalidLogin},
        TRawRequest{"SessionsWithoutSign", [] { return Request<TActiveUserPacket>(1); }, SConnectionLost},
        TRawRequest{"UsersWithMadeUpSign",
                    [] { return Request<TRegUserPacket>(1, "00000000000000000000000000000000"); }, SConnectionLost},
        TRawRequest{"BareAuthorizedPacket", [] { return Request<TAuthorizedPacket>(1); }, SConnectionLost}),
    CaseName);

// A plain TPacket needs no sign and comes back without an error, whereas a bare TAuthorizedPacket
// is refused in the cases above for its missing sign.
TEST_F(ServerTest, BarePacketClassesAreAnsweredAsThemselves)
{
    TPacket packet;
    packet.Version = 1;
    auto reply = DecodeReplyFrame(RawExchange(Harness.Port(), RequestFrame(packet)).Received);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ClassName(), "TPacket");
    EXPECT_EQ(reply->ErrorText, "");
}

TEST_F(ServerTest, AddedUserLogsInAndChangesEndItsSessions)
{
    ASSERT_EQ(Harness.Login(Admin), "");
    const std::int32_t id = AddUser("Иван", "pw1", false);
    ASSERT_GT(id, 1);
    EXPECT_EQ(UserListing(), "1 Admin A; " + std::to_string(id) + " Иван -");

    const auto user = LoggedIn("Иван", "pw1", "IVAN-PC");
    ASSERT_EQ(Harness.RefreshUsers(*user), "") << "any session may list the users";
    ASSERT_EQ(Harness.RefreshSessions(*user), "") << "and the sessions";
    EXPECT_EQ(user->Sessions.size(), 2u);

    // A rename with an empty password keeps the password and the session.
    ASSERT_EQ(Harness.ChangeUser(Admin, id, "Ivan", "", false), "");
    EXPECT_EQ(Harness.RefreshUsers(*user), "");
    // A second session of the same user, opened under another spelling of the name. The password
    // change that follows has to end both.
    const auto again = LoggedIn("ivan", "pw1", "IVAN-PC2");

    // A new password ends every session of the user at once.
    ASSERT_EQ(Harness.ChangeUser(Admin, id, "Ivan", "pw2", false), "");
    EXPECT_EQ(Harness.RefreshUsers(*user), SConnectionLost());
    EXPECT_EQ(Harness.RefreshUsers(*again), SConnectionLost());
    TRecordingBroker old;
    old.UserName = "Ivan";
    old.Password = "pw1";
    EXPECT_EQ(Harness.Login(old), SInvalidLogin());
    const auto renewed = LoggedIn("Ivan", "pw2", "IVAN-PC3");

    // So does a change of rights; the new rights hold from the next login.
    ASSERT_EQ(Harness.ChangeUser(Admin, id, "Ivan", "", true), "");
    EXPECT_EQ(Harness.RefreshUsers(*renewed), SConnectionLost());
    const auto promoted = LoggedIn("Ivan", "pw2", "IVAN-PC4");
    // Adding a user needs administrator rights, so this shows that the session opened after the
    // change has them.
    EXPECT_EQ(Harness.ChangeUser(*promoted, -1, "Third", "pw3", false), "");

    // Deleting ends the sessions and the login.
    ASSERT_EQ(Harness.ChangeUser(Admin, id, "", "", false), "");
    // The request before this line had the user's ID with both name and password empty, which
    // means deletion. Compare the rename above, where just the password is empty.
    EXPECT_EQ(Harness.RefreshUsers(*promoted), SConnectionLost());
    // The broker still holds "Ivan" and "pw2", which were valid until the deletion, so the refusal
    // is due to the missing user.
    EXPECT_EQ(Harness.Login(*promoted), SInvalidLogin());
    // "Third" was added right after the deleted user and keeps the next ID: if Ivan had 2, Third
    // has 3.
    EXPECT_EQ(UserListing(), "1 Admin A; " + std::to_string(id + 1) + " Third -");
}

// Every refusal through the wire: its message, and the users exactly as they were.
struct TRefusalCase
{
    const char* Name;
    bool AsUser;     // sent by the non-administrator instead of the administrator
    std::int32_t ID; // -2: the non-administrator's ID, -3: the administrator's
    const char* NewName;
    const char* Password;
    bool NewAdmin;
    const std::string& (*Message)();
};

class ServerRefusalTest : public ServerTest, public ::testing::WithParamInterface<TRefusalCase>
{
protected:
    // The order matters: the server must run before Admin can log in, Admin's session is needed to
    // add the user, and the user must exist before it logs in.
    void SetUp() override
    {
        ServerTest::SetUp();
        ASSERT_EQ(Harness.Login(Admin), "");
        UserID = AddUser("User", "pass", false);
        UserBroker = LoggedIn("User", "pass", "USER-PC");
        User = UserBroker.get();
    }

    std::int32_t UserID = 0;
    std::unique_ptr<TRecordingBroker> UserBroker;
    // Points to the object that UserBroker owns; it is there so that tests can write *User next to
    // Admin.
    TRecordingBroker* User = nullptr;
};

TEST_P(ServerRefusalTest, RefusesAndChangesNothing)
{
    const TRefusalCase& c = GetParam();
    const std::string before = UserListing();
    const std::int32_t id = c.ID == -2 ? UserID : c.ID == -3 ? 1 : c.ID;
    // Empty is not an accepted result here: c.Message() is the text of the refusal. The listings
    // taken before and after then show that no part of the change was applied.
    EXPECT_EQ(Harness.ChangeUser(c.AsUser ? *User : Admin, id, Cp(c.NewName), Cp(c.Password), c.NewAdmin), c.Message());
    EXPECT_EQ(UserListing(), before);
    EXPECT_EQ(Harness.RefreshUsers(*User), "") << "the user's session is untouched";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ServerRefusalTest,
    ::testing::Values(TRefusalCase{"AddWithoutName", false, -1, "", "pw", false, SUserNameMissing},
                      TRefusalCase{"AddWithoutPassword", false, -1, "New", "", false, SPasswordMissing},
                      TRefusalCase{"AddTakenNameOtherCase", false, -1, "uSER", "pw", false, SUserExists},
                      TRefusalCase{"RenameToTakenName", false, -2, "admin", "", false, SUserExists},
                      TRefusalCase{"ChangeUnknownID", false, 999, "Ghost", "pw", false, SUserNotFound},
                      TRefusalCase{"ChangeIDZero", false, 0, "Ghost", "", false, SUserNotFound},
                      TRefusalCase{"DeleteUnknownID", false, 999, "", "", false, SUserNotFound},
                      TRefusalCase{"DeleteLastAdmin", false, -3, "", "", false, SLastAdminDelete},
                      TRefusalCase{"DemoteLastAdmin", false, -3, "Admin", "", false, SLastAdminRights},
                      TRefusalCase{"UserAdds", true, -1, "New", "pw", false, SAccessDenied},
                      TRefusalCase{"UserPromotesSelf", true, -2, "User", "", true, SAccessDenied},
                      TRefusalCase{"UserChangesOwnPassword", true, -2, "User", "other", false, SAccessDenied},
                      TRefusalCase{"UserDeletesAdmin", true, -3, "", "", false, SAccessDenied}),
    CaseName);

TEST_F(ServerRefusalTest, TwoRecordsInOneRequestAreRefused)
{
    const std::string before = UserListing();
    auto packet = std::make_unique<TRegUserPacket>();
    AddUsers(packet->Users, {{.ID = -1, .Name = "One", .Password = "pw"}, {.ID = -1, .Name = "Two", .Password = "pw"}});
    EXPECT_EQ(Harness.Send(Admin, std::move(packet)), SOneUserPerRequest());
    EXPECT_EQ(UserListing(), before);
}

TEST_F(ServerRefusalTest, StoppingASessionEndsItsSign)
{
    // An ordinary user may read the list of sessions and so learns the ID of Admin's session, but
    // the attempt to stop it is refused below.
    ASSERT_EQ(Harness.RefreshSessions(*User), "");
    const auto* userSession = User->SessionOf("USER-PC");
    const auto* adminSession = User->SessionOf("TESTPC");
    ASSERT_TRUE(userSession && adminSession);

    EXPECT_EQ(Harness.StopSession(*User, adminSession->Session), SAccessDenied());
    EXPECT_EQ(Harness.RefreshUsers(Admin), "") << "a refused stop stops nothing";
    // Sends a valid sign where a session ID is expected. There is no error, yet the user's next
    // request still succeeds, so nothing was stopped.
    EXPECT_EQ(Harness.StopSession(Admin, User->Sign), "") << "a sign names no session";
    EXPECT_EQ(Harness.RefreshUsers(*User), "");

    const std::string target = userSession->Session;
    ASSERT_EQ(Harness.StopSession(Admin, target), "");
    ASSERT_EQ(Admin.Sessions.size(), 1u) << "the reply lists the sessions left";
    EXPECT_EQ(Admin.Sessions[0].Computer, "TESTPC");
    EXPECT_EQ(Harness.RefreshUsers(*User), SConnectionLost());
}

TEST_F(ServerTest, UsersAndPasswordsSurviveARestartButSessionsDoNot)
{
    ASSERT_EQ(Harness.Login(Admin), "");
    const std::int32_t id = AddUser("Kept", "kept-pw", true);
    Harness.Config.AdminPassword = "other"; // only an empty store takes it
    Harness.Restart();

    // Admin still holds its sign from before the restart, but the sessions live in the server's
    // memory and ended with it.
    EXPECT_EQ(Harness.RefreshUsers(Admin), SConnectionLost());
    ASSERT_EQ(Harness.Login(Admin), "") << "Admin keeps the password of the first start";
    EXPECT_EQ(UserListing(), "1 Admin A; " + std::to_string(id) + " Kept A");
    // LoggedIn checks the login itself, so the broker it returns is not needed.
    LoggedIn("Kept", "kept-pw", "PC");
}

TEST_F(ServerTest, SessionsExpireWhenIdle)
{
    ASSERT_EQ(Harness.Login(Admin), "");
    // One millisecond short of the limit the session still works, and the request renews it. The
    // next step of 30 minutes is counted from that request and ends the session, so the limit
    // itself is already too late.
    Harness.Clock.Advance(30 * Minute - 1);
    ASSERT_EQ(Harness.RefreshUsers(Admin), "");
    Harness.Clock.Advance(30 * Minute);
    EXPECT_EQ(Harness.RefreshUsers(Admin), SConnectionLost());
}

TEST_F(ServerTest, GarbageAndEmptyBodiesGetUnknownRequest)
{
    // An empty body, a body that is not scrambled, and one scrambled like a real request that
    // names the class TXY. Each gets a reply, unlike a frame refused for its length.
    for (const std::string& frame : {Bytes("00 00 00 00"), Frame("garbage"), Frame(Scramble("TPF0\x03TXY", 0xA7))}) {
        const auto reply = DecodeReplyFrame(RawExchange(Harness.Port(), frame).Received);
        ASSERT_TRUE(reply) << Hex(frame);
        EXPECT_EQ(reply->ErrorText, SUnknownRequest());
    }
}

TEST_F(ServerTest, LogHasOneLinePerExchangeAndNoSecrets)
{
    ASSERT_EQ(Harness.Login(Admin), "");
    ASSERT_EQ(Harness.RefreshUsers(Admin), "");
    TRecordingBroker wrong;
    wrong.Password = "wrong-password";
    EXPECT_EQ(Harness.Login(wrong), SInvalidLogin());
    // An exchange's line is written once its connection ends, which may come after the next exchange's.
    ASSERT_TRUE(Harness.Log.WaitFor("Неверное имя пользователя или пароль."));
    ASSERT_TRUE(Harness.Log.WaitFor(" TRegUserPacket ok "));
    ASSERT_TRUE(Harness.Log.WaitFor(" TLoginPacket ok "));

    const std::string log = Harness.Log.Text();
    EXPECT_NE(log.find("127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find(" TLoginPacket ok "), std::string::npos) << log;
    EXPECT_NE(log.find(" TRegUserPacket ok "), std::string::npos) << log;
    EXPECT_NE(log.find(" TLoginPacket Неверное имя пользователя или пароль. "), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong-password"), std::string::npos) << log;
    EXPECT_EQ(log.find(Admin.Sign), std::string::npos) << log;
    int exchanges = 0;
    for (const std::string& line : Harness.Log.Lines()) {
        exchanges += line.find(" ms") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(exchanges, 3);
}

TEST(ServerStartTest, EmptyStoreGetsAdminWithARandomPasswordShownOnce)
{
    TServerHarness harness;
    // No password at all, as opposed to an empty one. This is what makes the server create one
    // itself.
    harness.Config.AdminPassword.reset();
    harness.Start();
    ASSERT_TRUE(harness.Log.WaitFor("created user Admin with password "));
    const std::string log = harness.Log.Text();
    // "with password " is 14 characters long, so `at` is the first character of the password,
    // which runs up to the next space.
    const auto at = log.find("with password ") + 14;
    const std::string password = log.substr(at, log.find(' ', at) - at);
    EXPECT_EQ(password.size(), 16u);

    TRecordingBroker admin;
    admin.Password = password;
    EXPECT_EQ(harness.Login(admin), "");
    harness.Restart();
    // The log goes on across the restart. Searching from its old length skips the line of the
    // first start.
    EXPECT_EQ(harness.Log.Text().find("created user", log.size()), std::string::npos) << "only on the first start";
}

} // namespace

namespace {
} // namespace

namespace {

// Holds whoever waits on it until Open, or until its bounded wait runs out (then it remembers that).
class TGate
{
public:
    // Marks that somebody came before it blocks, then waits for Open. Its limit keeps the server's
    // thread from hanging if the test ends early.
    void Wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        m_waited = true;
        m_changed.notify_all();
        // False means that the gate was still closed when the limit ran out.
        if (!m_changed.wait_for(lock, limit, [this] { return m_open; })) {
            m_ranOut = true;
        }
    }
    void Open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Stays true once somebody has waited, even if that thread has gone on since.
    bool WaitedOn(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_waited; });
    }
    // Tells the test whether the held thread went on by itself. In that case a check that seemed
    // to pass while the gate was closed may have had nothing to wait for.
    bool RanOut()
    {
        std::lock_guard lock(m_mutex);
        return m_ranOut;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_waited = false;
    bool m_ranOut = false;
};

TEST(ServerStartTest, ServesBeforeTheDummyHashIsMadeAndUnknownNamesWaitForIt)
{
    TGate gate; // outlives the server, whose thread may wait on it
    TServerHarness harness;
    // With a store that already has its administrator, the second start has no first password to
    // hash, so the dummy hash is the one thing held back.
    harness.Start(); // creates Admin: the store is not empty from now on
    harness.Stop();

    // Set between the two starts, so the hook applies to the second one. Its thread is released by
    // Open below or after 10 seconds.
    harness.Config.DummyHashHook = [&gate] { gate.Wait(10s); };
    harness.Start();
    ASSERT_TRUE(gate.WaitedOn(5s)) << "the dummy hash was never asked for";

    // Known names and the requests that hash nothing are served while the dummy hash is held back.
    TRecordingBroker admin;
    EXPECT_EQ(harness.Login(admin), "");
    EXPECT_EQ(harness.RefreshUsers(admin), "");

    TRecordingBroker unknown;
    unknown.UserName = "nobody";
    auto login = std::async(std::launch::async, [&] { return harness.Login(unknown); });
    // For a name that does not exist there is no stored hash to check against, so the dummy takes
    // its place. A quicker answer would show that the name is unknown.
    EXPECT_EQ(login.wait_for(300ms), std::future_status::timeout) << "an unknown name was answered without a hash";
    gate.Open();
    ASSERT_EQ(login.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(login.get(), SInvalidLogin());
    EXPECT_FALSE(gate.RanOut()) << "the start waited for the dummy hash";
}

} // namespace
