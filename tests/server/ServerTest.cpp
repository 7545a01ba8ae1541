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

constexpr std::int64_t Minute = 60 * 1000;

// A socket this test owns; closed on destruction.
class TRawSocket
{
public:
    explicit TRawSocket(std::uint16_t port, const char* source = nullptr) : m_fd(ConnectLoopback(port, source)) {}
    TRawSocket(const TRawSocket&) = delete;
    TRawSocket& operator=(const TRawSocket&) = delete;
    ~TRawSocket()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool Connected() const { return m_fd >= 0; }
    void Send(const std::string& bytes) { ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // True when the server has closed the connection within `limit`; what it sent meanwhile goes to `received`.
    bool WaitClosed(std::chrono::milliseconds limit, std::string* received = nullptr)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd poller{m_fd, POLLIN, 0};
            if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return true;
            }
            if (received) {
                received->append(buffer, static_cast<std::size_t>(got));
            }
        }
    }

private:
    int m_fd;
};

class ServerTest : public ::testing::Test
{
protected:
    void SetUp() override { Harness.Start(); }

    // Adds a user through the administrator's session; returns its ID.
    std::int32_t AddUser(const std::string& name, const std::string& password, bool admin)
    {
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

    TServerHarness Harness;
    TRecordingBroker Admin;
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
    EXPECT_EQ(Admin.Sign.find(session.Session), std::string::npos);

    ASSERT_EQ(Harness.RefreshUsers(Admin), "");
    ASSERT_EQ(Admin.Users.size(), 1u);
    EXPECT_EQ(Admin.Users[0].ID, 1);
    EXPECT_EQ(Admin.Users[0].Name, "Admin");
    EXPECT_EQ(Admin.Users[0].Password, "");
    EXPECT_TRUE(Admin.Users[0].Admin);

    const std::string sign = Admin.Sign;
    ASSERT_EQ(Harness.Send(Admin, std::make_unique<TLogoutPacket>()), "");
    EXPECT_EQ(Admin.Sign, "");
    Admin.Sign = sign;
    EXPECT_EQ(Harness.RefreshUsers(Admin), SConnectionLost()) << "the sign ended with the logout";
    EXPECT_EQ(Harness.Send(Admin, std::make_unique<TLogoutPacket>()), SConnectionLost());
}

TEST_F(ServerTest, WrongPasswordAndUnknownNameAreRefused)
{
    Admin.Password = "Secret";
    EXPECT_EQ(Harness.Login(Admin), SInvalidLogin());
    Admin.UserName = "Nobody";
    Admin.Password = "secret";
    EXPECT_EQ(Harness.Login(Admin), SInvalidLogin());
    EXPECT_EQ(Admin.Sign, "");
    EXPECT_EQ(Harness.RefreshSessions(Admin), SConnectionLost());
}

TEST_F(ServerTest, WebFlagAndNameAreShownAsSent)
{
    Admin.UserName = "ADMIN";
    Admin.WebFlag = true;
    ASSERT_EQ(Harness.Login(Admin), "");
    ASSERT_EQ(Harness.RefreshSessions(Admin), "");
    ASSERT_EQ(Admin.Sessions.size(), 1u);
    EXPECT_TRUE(Admin.Sessions[0].Web);
    EXPECT_EQ(Admin.Sessions[0].Name, "ADMIN");
}

struct TRawRequest
{
    const char* Name;
    std::function<std::unique_ptr<TPacket>()> Make;
    const std::string& (*Message)();
};

using ::PrintTo;

class ServerMessageTest : public ServerTest, public ::testing::WithParamInterface<TRawRequest>
{
};

TEST_P(ServerMessageTest, ReplyCarriesTheMessage)
{
    const TRawResult result = RawExchange(Harness.Port(), RequestFrame(*GetParam().Make()));
    EXPECT_TRUE(result.ClosedByServer);
    const auto reply = DecodeReplyFrame(result.Received);
    ASSERT_TRUE(reply) << Hex(result.Received);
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
    EXPECT_EQ(Harness.ChangeUser(*promoted, -1, "Third", "pw3", false), "");

    // Deleting ends the sessions and the login.
    ASSERT_EQ(Harness.ChangeUser(Admin, id, "", "", false), "");
    EXPECT_EQ(Harness.RefreshUsers(*promoted), SConnectionLost());
    EXPECT_EQ(Harness.Login(*promoted), SInvalidLogin());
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
    TRecordingBroker* User = nullptr;
};

TEST_P(ServerRefusalTest, RefusesAndChangesNothing)
{
    const TRefusalCase& c = GetParam();
    const std::string before = UserListing();
    const std::int32_t id = c.ID == -2 ? UserID : c.ID == -3 ? 1 : c.ID;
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
    ASSERT_EQ(Harness.RefreshSessions(*User), "");
    const auto* userSession = User->SessionOf("USER-PC");
    const auto* adminSession = User->SessionOf("TESTPC");
    ASSERT_TRUE(userSession && adminSession);

    EXPECT_EQ(Harness.StopSession(*User, adminSession->Session), SAccessDenied());
    EXPECT_EQ(Harness.RefreshUsers(Admin), "") << "a refused stop stops nothing";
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

    EXPECT_EQ(Harness.RefreshUsers(Admin), SConnectionLost());
    ASSERT_EQ(Harness.Login(Admin), "") << "Admin keeps the password of the first start";
    EXPECT_EQ(UserListing(), "1 Admin A; " + std::to_string(id) + " Kept A");
    LoggedIn("Kept", "kept-pw", "PC");
}

TEST_F(ServerTest, SessionsExpireWhenIdle)
{
    ASSERT_EQ(Harness.Login(Admin), "");
    Harness.Clock.Advance(30 * Minute - 1);
    ASSERT_EQ(Harness.RefreshUsers(Admin), "");
    Harness.Clock.Advance(30 * Minute);
    EXPECT_EQ(Harness.RefreshUsers(Admin), SConnectionLost());
}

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

// Fifty clients of one address at once: the per-address shares are raised so that only the stalled client's
// effect is measured, however slowly a loaded machine hashes.
class ServerCrowdTest : public ServerTest
{
protected:
    void SetUp() override
    {
        Harness.Config.LoginQueuePerAddress = 64;
        // Each client's next connection may come before the loop has seen its last one close: up to two each.
        Harness.Config.MaxConnectionsPerAddress = 128;
        // However long a loaded machine takes for the fifty, the stalled client's deadline is still ahead.
        Harness.Config.FrameDeadline = 120s;
        Harness.ExchangeLimitMs = 60000;
        ServerTest::SetUp();
    }
};

TEST_F(ServerCrowdTest, StalledHalfFrameDoesNotHoldUpFiftyOthers)
{
    TRawSocket stalled(Harness.Port());
    ASSERT_TRUE(stalled.Connected());
    stalled.Send(Bytes("64 00 00 00") + std::string(50, 'x')); // 50 of the announced 100 bytes

    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::async(std::launch::async, [this, i] {
            TRecordingBroker broker;
            broker.Computer = "PC" + std::to_string(i);
            std::string error = Harness.Login(broker);
            if (error.empty()) {
                error = Harness.RefreshUsers(broker);
            }
            return error;
        }));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client.get(), "");
    }
    EXPECT_FALSE(stalled.WaitClosed(0ms)) << "the stalled client is still waiting for its deadline";
    EXPECT_LE(Harness.Server().Services().Hasher.PeakConcurrency(), MaxConcurrentHashes);
}

struct TFrameCase
{
    const char* Name;
    std::string Bytes;
};

class ServerRefusedFrameTest : public ServerTest, public ::testing::WithParamInterface<TFrameCase>
{
};

TEST_P(ServerRefusedFrameTest, IsClosedAtOnceWithoutReply)
{
    const TRawResult result = RawExchange(Harness.Port(), GetParam().Bytes, 8s);
    EXPECT_TRUE(result.ClosedByServer);
    EXPECT_EQ(Hex(result.Received), "");
    EXPECT_LT(result.Elapsed, 5s) << "not left to the frame deadline";
    EXPECT_TRUE(Harness.Log.WaitFor("refused"));
}

INSTANTIATE_TEST_SUITE_P(Hostile, ServerRefusedFrameTest,
                         ::testing::Values(TFrameCase{"OneByteOverOneMiB", Bytes("01 00 10 00")},
                                           TFrameCase{"LargestLength", Bytes("FF FF FF 7F")},
                                           TFrameCase{"MinusOne", Bytes("FF FF FF FF")},
                                           TFrameCase{"Smallest", Bytes("00 00 00 80")}),
                         CaseName);

TEST_F(ServerTest, OneMiBOfGarbageGetsUnknownRequest)
{
    const TRawResult result = RawExchange(Harness.Port(), Bytes("00 00 10 00") + std::string(1024 * 1024, '\x5A'));
    const auto reply = DecodeReplyFrame(result.Received);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ErrorText, SUnknownRequest());
}

TEST_F(ServerTest, GarbageAndEmptyBodiesGetUnknownRequest)
{
    for (const std::string& frame : {Bytes("00 00 00 00"), Frame("garbage"), Frame(Scramble("TPF0\x03TXY", 0xA7))}) {
        const auto reply = DecodeReplyFrame(RawExchange(Harness.Port(), frame).Received);
        ASSERT_TRUE(reply) << Hex(frame);
        EXPECT_EQ(reply->ErrorText, SUnknownRequest());
    }
}

TEST_F(ServerTest, ClientClosingEarlyEndsOnlyItsConnection)
{
    for (const std::string& part : {std::string(), Bytes("10"), Bytes("10 00 00 00 01 02")}) {
        const TRawResult cut = RawExchange(Harness.Port(), part, 50ms);
        EXPECT_EQ(cut.Received, "");
    }
    ASSERT_EQ(Harness.Login(Admin), "");
    EXPECT_TRUE(Harness.Log.WaitFor("closed by the client"));
}

TEST(ServerDeadlineTest, DrippingClientIsCutOffAtTheFrameDeadline)
{
    TServerHarness harness;
    harness.Config.FrameDeadline = 500ms;
    harness.Start();
    TLoginPacket login;
    login.Version = 1;
    login.UserName = "Admin";
    login.Password = "secret";
    const std::string frame = RequestFrame(login);
    ASSERT_GT(frame.size(), 20u);

    TRawSocket drip(harness.Port());
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    std::string received;
    std::size_t sent = 0;
    while (sent < frame.size() && !closed) {
        drip.Send(frame.substr(sent++, 1));
        closed = drip.WaitClosed(100ms, &received);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed) << "the whole frame was accepted at one byte per 100 ms";
    // Each byte is followed by at least 100 ms, so a load that slows the drip slows it past the deadline too.
    EXPECT_LT(sent, frame.size()) << "cut only once the frame was complete";
    EXPECT_EQ(received, "");
    EXPECT_GE(elapsed, 400ms);
    EXPECT_TRUE(harness.Log.WaitFor("request not complete within 500 ms"));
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

TEST_F(ServerTest, StopFinishesTheExchangeInFlight)
{
    TLogoutPacket logout;
    logout.Version = 1;
    const std::string frame = RequestFrame(logout);
    TRawSocket inFlight(Harness.Port());
    inFlight.Send(frame.substr(0, 3));
    for (int i = 0; i < 500 && Harness.Server().OpenConnections() < 1; ++i) {
        std::this_thread::sleep_for(2ms);
    }

    const std::uint16_t port = Harness.Port();
    auto stopping = std::async(std::launch::async, [this] { Harness.Server().Stop(); });
    // Once the listener is gone, new clients are refused...
    bool refused = false;
    for (int i = 0; i < 500 && !refused; ++i) {
        TRawSocket late(port);
        refused = !late.Connected();
        if (!refused) {
            std::this_thread::sleep_for(2ms);
        }
    }
    EXPECT_TRUE(refused);
    // ...while the one in flight still gets its reply.
    inFlight.Send(frame.substr(3));
    std::string received;
    EXPECT_TRUE(inFlight.WaitClosed(5s, &received));
    const auto reply = DecodeReplyFrame(received);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ErrorText, SConnectionLost());
    EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready);
}

TEST(ServerAddressTest, ListensOnIPv6LoopbackWithV6Only)
{
    if (!LoopbackAvailable(TLoopback::IPv6)) {
        GTEST_SKIP() << "no ::1 here";
    }
    TServerHarness harness;
    harness.Config.Host = "::1";
    harness.Start();
    ASSERT_EQ(harness.Server().Listening().size(), 1u);
    EXPECT_EQ(harness.Server().Listening()[0].Text, "[::1]:" + std::to_string(harness.Port()));

    TRecordingBroker admin;
    TClientSocket socket;
    socket.Host = "::1";
    socket.Port = harness.Port();
    TExchangeOptions options;
    options.Timeout = 5000;
    options.FirstWait = 5000;
    SendPacket(socket, admin, std::make_unique<TLoginPacket>(), options);
    EXPECT_EQ(admin.Sign.size(), 32u);
}

TEST(ServerAddressTest, PortZeroGivesOnePortForEveryAddress)
{
    TServerHarness harness;
    harness.Config.Host = "localhost";
    harness.Start();
    ASSERT_FALSE(harness.Server().Listening().empty());
    for (const TListenAddress& address : harness.Server().Listening()) {
        EXPECT_EQ(address.Port, harness.Port());
        EXPECT_NE(address.Port, 0);
    }
}

TEST(ServerAddressTest, BusyPortIsReported)
{
    TServerHarness first;
    first.Start();
    TServerHarness second;
    second.Config.Port = first.Port();
    try {
        second.Start();
        FAIL() << "started on a busy port";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())), std::string::npos)
            << e.Message();
    }
}

TEST(ServerStartTest, EmptyStoreGetsAdminWithARandomPasswordShownOnce)
{
    TServerHarness harness;
    harness.Config.AdminPassword.reset();
    harness.Start();
    ASSERT_TRUE(harness.Log.WaitFor("created user Admin with password "));
    const std::string log = harness.Log.Text();
    const auto at = log.find("with password ") + 14;
    const std::string password = log.substr(at, log.find(' ', at) - at);
    EXPECT_EQ(password.size(), 16u);

    TRecordingBroker admin;
    admin.Password = password;
    EXPECT_EQ(harness.Login(admin), "");
    harness.Restart();
    EXPECT_EQ(harness.Log.Text().find("created user", log.size()), std::string::npos) << "only on the first start";
}

} // namespace

namespace {

TEST(ServerLoopTest, WhatOneConnectionThrowsClosesOnlyThatConnection)
{
    TServerHarness harness;
    std::atomic<int> thrown{0};
    // The first complete request throws on the loop, as an allocation failure there would.
    harness.Config.RequestHook = [&thrown](const std::string&) {
        if (thrown.fetch_add(1) == 0) {
            throw std::runtime_error("injected failure");
        }
    };
    harness.Start();
    TLogoutPacket logout;
    logout.Version = 1;
    const TRawResult first = RawExchange(harness.Port(), RequestFrame(logout), 2s);
    EXPECT_TRUE(first.ClosedByServer);
    EXPECT_EQ(first.Received, "");
    EXPECT_TRUE(harness.Log.WaitFor("closed: internal error: injected failure"));

    TRecordingBroker admin;
    EXPECT_EQ(harness.Login(admin), "");
    EXPECT_EQ(harness.RefreshSessions(admin), "");
    EXPECT_EQ(admin.Sessions.size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return harness.Server().OpenConnections() == 0; }));
}

} // namespace

namespace {

// Holds the server's login threads at one point of a login until opened.
class TLoginGate
{
public:
    void Wait()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
    }
    void Open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void Close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    bool WaitForWaiting(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [&] { return m_waiting >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_waiting = 0;
};

std::string LoginFrame(const std::string& name, const std::string& password, const std::string& computer = "PC")
{
    TLoginPacket login;
    login.Version = 1;
    login.UserName = name;
    login.Password = password;
    login.Computer = computer;
    return RequestFrame(login);
}

// The error text of the reply the connection got; "(no reply)" when it got none.
std::string ReplyError(const TRawResult& result)
{
    const auto reply = DecodeReplyFrame(result.Received);
    return reply ? reply->ErrorText : "(no reply)";
}

class ServerLoginQueueTest : public ::testing::Test
{
protected:
    // Logins held at `checked` (before or after their password check) while the gate is closed.
    void Start(bool checked)
    {
        Harness.Config.LoginQueue = 8;
        Harness.Config.LoginQueuePerAddress = 2;
        Harness.Config.LoginHook = [this, checked](bool at) {
            if (at == checked) {
                Gate.Wait();
            }
        };
        Harness.Start();
        ASSERT_EQ(Harness.Login(Admin), "");
        Gate.Close();
    }
    void TearDown() override
    {
        Gate.Open();
        for (auto& login : Logins) {
            login.wait();
        }
    }
    // A login from `source` that waits for its reply (at most 10 s).
    std::shared_future<TRawResult> StartLogin(const std::string& frame, std::string source = "127.0.0.1")
    {
        Logins.push_back(std::async(std::launch::async, [this, frame, source] {
                             return RawExchange(Harness.Port(), frame, 10s, source.c_str());
                         }).share());
        return Logins.back();
    }
    // Occupies every login thread with a held login, each from an address of its own.
    void HoldEveryLoginThread()
    {
        for (int i = 0; i < MaxConcurrentHashes; ++i) {
            StartLogin(LoginFrame("nobody" + std::to_string(i), "guess"), "127.0.1." + std::to_string(i + 1));
        }
        ASSERT_TRUE(Gate.WaitForWaiting(MaxConcurrentHashes));
    }

    TServerHarness Harness;
    TRecordingBroker Admin;
    TLoginGate Gate;
    std::vector<std::shared_future<TRawResult>> Logins;
};

TEST_F(ServerLoginQueueTest, RequestsWithoutPasswordCheckAreNotQueuedBehindLogins)
{
    Start(false);
    HoldEveryLoginThread();
    for (int i = 0; i < 4; ++i) {
        StartLogin(LoginFrame("waiting" + std::to_string(i), "guess"), "127.0.0.3");
    }
    EXPECT_EQ(Harness.RefreshUsers(Admin), "");
    EXPECT_EQ(Harness.RefreshSessions(Admin), "");
}

TEST_F(ServerLoginQueueTest, AnAddressOverItsShareIsToldToTryLaterAndOthersStillGetIn)
{
    Start(false);
    HoldEveryLoginThread();
    std::vector<std::shared_future<TRawResult>> flood;
    for (int i = 0; i < 5; ++i) {
        flood.push_back(StartLogin(LoginFrame("flood" + std::to_string(i), "guess")));
    }
    const auto answered = [&] {
        return std::count_if(flood.begin(), flood.end(),
                             [](const auto& login) { return login.wait_for(0s) == std::future_status::ready; });
    };
    // The two that fit the address's share wait behind the held threads, so no further answer can come.
    ASSERT_TRUE(WaitUntil([&] { return answered() >= 3 && Harness.Server().QueuedLogins() >= 2; }));
    EXPECT_EQ(answered(), 3) << "two of the five fit the address's share";
    EXPECT_EQ(Harness.Server().QueuedLogins(), 2u);
    for (auto& login : flood) {
        if (login.wait_for(0s) == std::future_status::ready) {
            EXPECT_EQ(ReplyError(login.get()), Cp("Сервер занят, повторите попытку позже."));
        }
    }

    auto other = StartLogin(LoginFrame("Admin", "secret", "OTHER"), "127.0.0.2");
    EXPECT_TRUE(WaitUntil([&] { return Harness.Server().QueuedLogins() == 3; })) << "queued, not refused";
    EXPECT_EQ(other.wait_for(0s), std::future_status::timeout) << "queued, not refused";
    Gate.Open();
    EXPECT_EQ(ReplyError(other.get()), "");
}

TEST_F(ServerLoginQueueTest, LoginOfAClientThatClosedIsDroppedBeforeItsPasswordCheck)
{
    Start(false);
    HoldEveryLoginThread();
    {
        TRawSocket gone(Harness.Port());
        gone.Send(LoginFrame("Admin", "secret", "GONE"));
        ASSERT_TRUE(WaitUntil([&] { return Harness.Server().OpenConnections() >= MaxConcurrentHashes + 1; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return Harness.Server().ClientsGone() == 1; })); // the loop has seen the close
    Gate.Open();
    EXPECT_TRUE(Harness.Log.WaitFor("dropped: the client closed before its password was checked"));
    ASSERT_EQ(Harness.RefreshSessions(Admin), "");
    EXPECT_EQ(Admin.SessionOf("GONE"), nullptr);
}

TEST_F(ServerLoginQueueTest, LoginWhoseClientGaveUpDuringTheCheckLeavesNoSession)
{
    Start(true);
    {
        TRawSocket gone(Harness.Port());
        gone.Send(LoginFrame("Admin", "secret", "GONE"));
        ASSERT_TRUE(Gate.WaitForWaiting(1)); // checked, the session open, the reply not yet sent
    }
    ASSERT_TRUE(WaitUntil([&] { return Harness.Server().ClientsGone() == 1; })); // the loop has seen the close
    Gate.Open();
    EXPECT_TRUE(Harness.Log.WaitFor("its session was ended"));
    ASSERT_EQ(Harness.RefreshSessions(Admin), "");
    EXPECT_EQ(Admin.SessionOf("GONE"), nullptr);
    EXPECT_NE(Admin.SessionOf("TESTPC"), nullptr);
}

} // namespace

namespace {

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

std::string LogoutFrame()
{
    TLogoutPacket logout;
    logout.Version = 1;
    return RequestFrame(logout);
}

TEST(ServerStopTest, ConnectionsWaitingInTheBacklogAreServedBeforeTheServerStops)
{
    TServerHarness harness;
    harness.Config.MaxConnections = 2;
    harness.Config.FrameDeadline = 30s; // the two holding the places stay until they close
    harness.Config.EvictionGrace = 60s;
    harness.Start();
    auto first = std::make_unique<TRawSocket>(harness.Port());
    auto second = std::make_unique<TRawSocket>(harness.Port());
    ASSERT_TRUE(WaitUntil([&] { return harness.Server().OpenConnections() == 2; }));
    // Each connect returns once the system has the connection in the listen backlog.
    std::vector<std::unique_ptr<TRawSocket>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(std::make_unique<TRawSocket>(harness.Port()));
        ASSERT_TRUE(waiting.back()->Connected());
        waiting.back()->Send(LogoutFrame());
    }
    EXPECT_EQ(harness.Server().OpenConnections(), 2u) << "the limit let a waiting connection in";
    auto stopping = std::async(std::launch::async, [&] { harness.Server().Stop(); });
    for (auto& client : waiting) {
        std::string received;
        EXPECT_TRUE(client->WaitClosed(10s, &received));
        EXPECT_TRUE(DecodeReplyFrame(received)) << "a connection sent before the stop got no reply";
    }
    first.reset();
    second.reset();
    EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready);
}

TEST(ServerStopTest, StopReturnsOnceTheLastConnectionIsCutNotAtTheEndOfTheGrace)
{
    TServerHarness harness;
    harness.Config.FrameDeadline = 300ms;
    harness.Config.ShutdownGrace = 5s;
    harness.Start();
    TRawSocket stalled(harness.Port());
    stalled.Send(Bytes("64 00")); // half a length, then nothing
    ASSERT_TRUE(WaitUntil([&] { return harness.Server().OpenConnections() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    harness.Server().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "waited for the end of the grace";
    EXPECT_TRUE(harness.Log.WaitFor("request not complete within 300 ms"));
}

// A server with many live sessions, so a sessions list is a reply of megabytes.
class ServerLargeReplyTest : public ::testing::Test
{
protected:
    static constexpr int Sessions = 20000;

    // Opens the sessions of the many users, ending those they had: a list after that shares nothing with one
    // before.
    void OpenSessions(char fill)
    {
        TSessionStore& sessions = Harness.Server().Services().Sessions;
        for (int i = 0; i < Sessions; ++i) {
            sessions.EndUser(1000 + i);
            TSessionInfo info;
            info.UserID = 1000 + i;
            info.UserName = "user" + std::to_string(i);
            info.Computer = "COMPUTER-" + std::to_string(i) + std::string(40, fill);
            ASSERT_FALSE(sessions.Open(info, sessions.Epoch()).empty());
        }
    }

    void Start()
    {
        Harness.Start();
        OpenSessions('x');
        const TRawResult login = RawExchange(Harness.Port(), LoginFrame("Admin", "secret"));
        const auto reply = DecodeReplyFrame(login.Received);
        const auto* packet = dynamic_cast<const TLoginPacket*>(reply.get());
        ASSERT_TRUE(packet != nullptr && !packet->Sign.empty());
        TActiveUserPacket list;
        list.Version = 1;
        list.Sign = packet->Sign;
        ListFrame = RequestFrame(list);
    }

    TServerHarness Harness;
    std::string ListFrame;
};

TEST_F(ServerLargeReplyTest, ReplyArrivesAlthoughTheClientSentMoreThanItsFrame)
{
    Start();
    for (int i = 0; i < 5; ++i) {
        TRawSocket client(Harness.Port());
        client.Send(ListFrame + std::string(1024 * 1024, '\x11'));
        std::string received;
        client.WaitClosed(5s, &received);
        ASSERT_TRUE(DecodeReplyFrame(received)) << "try " << i << " lost its reply (" << received.size() << " bytes)";
    }
}

// A client that asks and then never reads: a receive buffer of a few kilobytes, set before the connect.
class TSlowReader
{
public:
    TSlowReader(std::uint16_t port, const std::string& frame) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int size = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
    }
    TSlowReader(const TSlowReader&) = delete;
    TSlowReader& operator=(const TSlowReader&) = delete;
    ~TSlowReader() { ::close(m_fd); }

private:
    int m_fd;
};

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

TEST(ServerDrainTest, AfterItsReplyAConnectionWaitsForTheClientOnlyUpToTheDrainLimit)
{
    TServerHarness harness;
    harness.Config.DrainLimit = 300ms;
    harness.Start();
    TRawSocket client(harness.Port());
    client.Send(LogoutFrame());
    std::string received;
    ASSERT_TRUE(client.WaitClosed(2s, &received)) << "our side was not shut down after the reply";
    EXPECT_TRUE(DecodeReplyFrame(received));
    // The client keeps its side open: the server closes after the drain limit.
    EXPECT_TRUE(WaitUntil([&] { return harness.Server().OpenConnections() == 0; }, 1500ms));
}

} // namespace

namespace {

// Holds whoever waits on it until Open, or until its bounded wait runs out (then it remembers that).
class TGate
{
public:
    void Wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        m_waited = true;
        m_changed.notify_all();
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
    bool WaitedOn(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_waited; });
    }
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
    harness.Start(); // creates Admin: the store is not empty from now on
    harness.Stop();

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
    EXPECT_EQ(login.wait_for(300ms), std::future_status::timeout) << "an unknown name was answered without a hash";
    gate.Open();
    ASSERT_EQ(login.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(login.get(), SInvalidLogin());
    EXPECT_FALSE(gate.RanOut()) << "the start waited for the dummy hash";
}

} // namespace
