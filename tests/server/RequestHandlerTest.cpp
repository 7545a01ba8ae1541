/*
 * Feeds scrambled request bodies to TRequestHandler and checks the framed reply, what is reported
 * about the request, and what is left in the store and the session table. The fixture wires one
 * handler to a store, sessions, a hasher and a throttle, with an admin and a plain user already
 * stored; its helpers turn a packet into a body, pass it through Handle and decode the reply.
 * Requests that need a session take their sign from SignOf, which logs in and so adds a session.
 * The hasher counts its work, which lets tests show that a refusal came before any password was
 * hashed or checked.
 */
#include "server/RequestHandler.h"

#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"
#include "protocol/SendPacketUnit.h"
#include "server/LoginThrottle.h"
#include "server/PasswordHash.h"
#include "server/ServerMessages.h"
#include "server/UserStore.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestRecords.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestStreams.h"

#include <atomic>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <sqlite3.h>
#include <thread>

namespace {

// GoogleTest builds a new fixture for each test, so sessions, lockouts and hash counts do not leak
// from one test into the next.
class RequestHandlerTest : public ::testing::Test
{
protected:
    RequestHandlerTest()
    {
        // Must come before anything is parsed; the routing and concurrency tests, which do not use
        // this fixture, call it themselves.
        RegisterPacketClasses();
        // The set-up hashes two passwords but verifies none, so a test may expect zero verifies
        // outright, while hashes have to be compared with a count taken earlier.
        Store.CreateFirstAdmin("Admin", Hasher.Hash("secret"));
        UserID = Store.Add(1, "User", Hasher.Hash("pass"), false);
    }

    // The body goes in without the four size bytes that a reply carries at its front. The default
    // peer is empty and names no address; tests about lockouts by address pass one.
    THandledRequest HandleBody(const std::string& scrambled, std::string_view peer = {})
    {
        return Handler.Handle(reinterpret_cast<const std::uint8_t*>(scrambled.data()), scrambled.size(), peer);
    }
    // Handles `packet` as sent (its Version as it stands) and rebuilds the reply.
    std::unique_ptr<TPacket> Exchange(const TPacket& packet, THandledRequest* handled = nullptr,
                                      std::string_view peer = {})
    {
        const THandledRequest result = HandleBody(Scramble(PacketStream(packet), ProtocolKey), peer);
        if (handled) {
            *handled = result;
        }
        // Whole() joins the reply's own bytes and its shared segments, since a users list may lie
        // in several buffers. Callers test the returned pointer before they use it.
        return DecodeReplyFrame(result.Reply.Whole());
    }
    // Version 1 is the one the handler accepts; the version tests see 0 and 2 refused. A test may
    // alter any field of the result before sending it.
    std::unique_ptr<TLoginPacket> Login(const std::string& name, const std::string& password)
    {
        auto login = std::make_unique<TLoginPacket>();
        login->Version = 1;
        login->UserName = name;
        login->Password = password;
        login->Computer = "PC";
        return login;
    }
    // The sign of a fresh session of `name`.
    std::string SignOf(const std::string& name, const std::string& password)
    {
        // A refused login comes back as a plain TPacket, so the cast gives null and the sign is
        // empty. A good login opens one more session, which tests that count sessions must allow
        // for.
        auto reply = Exchange(*Login(name, password));
        auto* login = dynamic_cast<TLoginPacket*>(reply.get());
        return login ? login->Sign : std::string();
    }

    // Declaration order matters: Store opens a file inside Folder, and Services and Handler are
    // built from the members above them. Destruction runs backwards, so the handler goes before
    // the store and the folder after it.
    TTempFolder Folder;
    TManualClock Clock;
    TPasswordHasher Hasher{TPasswordHashLimits::Minimal()};
    TUserStore Store{Folder.File("users.db")};
    TSessionTable Sessions{Clock};
    TLoginThrottle Throttle{Clock};
    TServerServices Services{Store, Sessions, Hasher, Throttle};
    TRequestHandler Handler{Services};
    std::int32_t UserID = 0;
};

// Pins the exact bytes. A test that decodes the reply with the same library would miss a mistake
// made alike in writing and reading.
TEST_F(RequestHandlerTest, ErrorReplyFrameBytes)
{
    // A logout without a session: the reply is a plain TPacket carrying "Потеряна связь с сервером.", Version 1.
    TLogoutPacket logout;
    logout.Version = 1;
    const THandledRequest result = HandleBody(Scramble(PacketStream(logout), ProtocolKey));
    const std::string plain = Bytes("54 50 46 30"                      // TPF0
                                    "07 54 50 61 63 6B 65 74 00 00 00" // TPacket, no name, properties, children
                                    "06 1A CF EE F2 E5 F0 FF ED E0 20 F1 E2 FF E7 FC 20 F1 20 F1 E5 F0 E2 E5 F0 EE"
                                    "EC 2E"   // ErrorText
                                    "02 01"); // Version
    // The size in front is little-endian, unscrambled and counts only the body: 4 bytes of
    // signature, 11 of class header, 28 of text with its tag and length, and 2 of version make 45,
    // hex 2D.
    EXPECT_EQ(Hex(result.Reply.Whole()), Hex(Bytes("2D 00 00 00") + Scramble(plain, ProtocolKey)));
    EXPECT_EQ(result.RequestName, "TLogoutPacket");
    EXPECT_EQ(result.Report.Kind, TRequestKind::Logout);
    EXPECT_EQ(result.LoginSign, "");
    EXPECT_EQ(result.Outcome, "Потеряна связь с сервером.");
    EXPECT_FALSE(result.Ok);
}

struct TBadBody
{
    const char* Name;
    std::string Plain; // unscrambled bytes of the request body
};

using ::PrintTo;

// A complete logout, so that dropping its last byte for TruncatedLogout leaves a body wrong in
// nothing but its length.
std::string LogoutStream()
{
    TLogoutPacket logout;
    logout.Version = 1;
    return PacketStream(logout);
}

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test beside the one RequestHandlerTest already derives from.
class RequestHandlerBadBodyTest : public RequestHandlerTest, public ::testing::WithParamInterface<TBadBody>
{
};

TEST_P(RequestHandlerBadBodyTest, GetsUnknownRequestReply)
{
    const THandledRequest result = HandleBody(Scramble(GetParam().Plain, ProtocolKey));
    const auto reply = DecodeReplyFrame(result.Reply.Whole());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ClassName(), "TPacket");
    EXPECT_EQ(reply->ErrorText, SUnknownRequest());
    // The name is "-" even where the body did hold a class name, as in UnknownClass.
    EXPECT_EQ(result.RequestName, "-");
    EXPECT_EQ(result.Report.Kind, TRequestKind::None);
    // rfind at position 0 tests for a prefix: the outcome may go on with details, but must stay on
    // one line even in ClassNameWithNewline.
    EXPECT_EQ(result.Outcome.rfind("Неизвестный запрос.", 0), 0u) << result.Outcome;
    EXPECT_EQ(result.Outcome.find('\n'), std::string::npos);
}

// The cases stop parsing at different depths: no bytes at all, no signature, nothing after the
// signature, a class that is no request, and a packet cut one byte short.
INSTANTIATE_TEST_SUITE_P(
    Garbage, RequestHandlerBadBodyTest,
    ::testing::Values(TBadBody{"Empty", ""}, TBadBody{"RandomBytes", Bytes("DE AD BE EF 00 11")},
                      TBadBody{"SignatureOnly", "TPF0"},
                      TBadBody{"UnknownClass", Bytes("54 50 46 30 08 54 55 6E 6B 6E 6F 77 6E 00 00 00 06 00 02 01")},
                      TBadBody{"ClassNameWithNewline", Bytes("54 50 46 30 04 54 0A 0D 58 00 00 00")},
                      TBadBody{"NotAPacketClass", Bytes("54 50 46 30 0A 54 43 6F 6D 70 6F 6E 65 6E 74 00 00 00")},
                      TBadBody{"TruncatedLogout", LogoutStream().substr(0, LogoutStream().size() - 1)}),
    CaseName);

// A peer may pad its body: what follows the packet's last field is not examined.
TEST_F(RequestHandlerTest, BytesAfterThePacketAreIgnored)
{
    TActiveUserPacket sessions;
    sessions.Version = 1;
    sessions.Sign = SignOf("Admin", "secret");
    // Paddings of 1, 3 and 5000 bytes, added before scrambling so that they arrive as part of the
    // body. The same sign serves all three rounds.
    for (const std::string& padding : {Bytes("00"), Bytes("FF 12 00"), std::string(5000, 'x')}) {
        const THandledRequest result = HandleBody(Scramble(PacketStream(sessions) + padding, ProtocolKey));
        const auto reply = DecodeReplyFrame(result.Reply.Whole());
        ASSERT_TRUE(reply) << result.Outcome;
        EXPECT_EQ(reply->ClassName(), "TActiveUserPacket") << result.Outcome;
        EXPECT_EQ(reply->ErrorText, "");
        EXPECT_TRUE(result.Ok);
    }
}

// Cuts the stream at every length from 0 to one byte short of the whole. The full stream is left
// out because it would log in, so the empty session table at the end shows that no cut passed for
// a login.
TEST_F(RequestHandlerTest, EveryPrefixOfALoginIsRefusedCleanly)
{
    const std::string stream = PacketStream(*Login("Admin", "secret"));
    for (std::size_t length = 0; length < stream.size(); ++length) {
        const auto reply = DecodeReplyFrame(HandleBody(Scramble(stream.substr(0, length), ProtocolKey)).Reply.Whole());
        ASSERT_TRUE(reply) << length;
        EXPECT_EQ(reply->ErrorText, SUnknownRequest()) << length;
    }
    EXPECT_TRUE(Sessions.Live().empty());
}

struct TVersionCase
{
    const char* Name;
    std::int32_t Version;
    // A function rather than a string, so the text is fetched when the test runs and not when the
    // list of cases is built.
    const std::string& (*Message)();
};

class RequestHandlerVersionTest : public RequestHandlerTest, public ::testing::WithParamInterface<TVersionCase>
{
};

TEST_P(RequestHandlerVersionTest, LoginAndSessionRequestsTestTheVersionFirst)
{
    // Logs in with the accepted version first, so the users request carries a valid sign and can
    // be refused for its version alone. This login is the one session counted at the end.
    const std::string sign = SignOf("Admin", "secret");
    auto login = Login("Admin", "secret");
    login->Version = GetParam().Version;
    TRegUserPacket users;
    users.Version = GetParam().Version;
    users.Sign = sign;
    for (const TPacket* request : {static_cast<const TPacket*>(login.get()), static_cast<const TPacket*>(&users)}) {
        const auto reply = Exchange(*request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->ClassName(), "TPacket");
        EXPECT_EQ(reply->ErrorText, GetParam().Message());
        EXPECT_EQ(reply->Version, GetParam().Version) << "the reply keeps the request's version";
    }
    EXPECT_EQ(Sessions.Live().size(), 1u) << "no login ran";
}

INSTANTIATE_TEST_SUITE_P(Versions, RequestHandlerVersionTest,
                         ::testing::Values(TVersionCase{"Zero", 0, SClientVersionOutdated},
                                           TVersionCase{"Negative", -5, SClientVersionOutdated},
                                           TVersionCase{"Two", 2, SServerVersionOutdated},
                                           TVersionCase{"Largest", std::numeric_limits<std::int32_t>::max(),
                                                        SServerVersionOutdated}),
                         CaseName);

TEST_F(RequestHandlerTest, LoginReplyCarriesSignButNoPassword)
{
    // The name is matched without regard to case, while the reply repeats the spelling that was
    // sent.
    auto request = Login("aDmIn", "secret");
    // A sign sent by the client must be replaced: 32 characters come back, not the 7 of this one.
    request->Sign = "ignored";
    THandledRequest handled;
    const auto reply = Exchange(*request, &handled);
    auto* login = dynamic_cast<TLoginPacket*>(reply.get());
    ASSERT_TRUE(login);
    EXPECT_EQ(login->ErrorText, "");
    EXPECT_EQ(login->Sign.size(), 32u);
    EXPECT_EQ(login->Password, "");
    EXPECT_EQ(login->UserName, "aDmIn");
    EXPECT_EQ(handled.Outcome, "ok");
    EXPECT_EQ(handled.RequestName, "TLoginPacket");
    EXPECT_EQ(handled.Report.Kind, TRequestKind::Login);
    EXPECT_EQ(handled.LoginSign, login->Sign) << "the session to end when the reply is not delivered";
    EXPECT_EQ(handled.Reply.Whole().find("secret"), std::string::npos);
}

TEST_F(RequestHandlerTest, WrongPasswordAndUnknownNameGetTheSameRefusal)
{
    // One text for a wrong password, an unknown name and empty fields, so the reply does not tell
    // which names exist. Admin fails only twice here, below the five tries after which the
    // concurrency test sees a name refused unchecked.
    for (const auto& [name, password] :
         {std::pair{"Admin", "wrong"}, std::pair{"Nobody", "secret"}, std::pair{"Admin", ""}, std::pair{"", ""}}) {
        const auto reply = Exchange(*Login(name, password));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->ClassName(), "TPacket");
        EXPECT_EQ(reply->ErrorText, SInvalidLogin()) << name << "/" << password;
    }
    EXPECT_TRUE(Sessions.Live().empty());
}

TEST_F(RequestHandlerTest, UnknownSignLosesTheConnection)
{
    TActiveUserPacket sessions;
    sessions.Version = 1;
    // Has the 32 characters of a real sign, so it is refused for being unknown and not for its
    // shape.
    sessions.Sign = "0123456789abcdef0123456789abcdef";
    const auto reply = Exchange(sessions);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ErrorText, SConnectionLost());
}

TEST_F(RequestHandlerTest, ListRepliesCarryNoPasswordsOrHashes)
{
    TRegUserPacket users;
    users.Version = 1;
    users.Sign = SignOf("Admin", "secret");
    // ID -1 asks for a new user, so the reply to this change lists three: Admin, User and Third.
    users.Users.Add(UserRecord({.ID = -1, .Name = "Third", .Password = "third-password"}));
    THandledRequest handled;
    const auto reply = Exchange(users, &handled);
    auto* list = dynamic_cast<TRegUserPacket*>(reply.get());
    ASSERT_TRUE(list) << handled.Outcome;
    ASSERT_EQ(list->Users.Count(), 3);
    for (int i = 0; i < list->Users.Count(); ++i) {
        // Third's password came in with this very request, so echoing the received record would
        // bring it back here.
        EXPECT_EQ(list->Users.Items(i)->Password, "");
    }
    EXPECT_EQ(handled.Reply.Whole().find("third-password"), std::string::npos);
    EXPECT_EQ(handled.Reply.Whole().find(Scramble("$argon2", ProtocolKey)), std::string::npos);
}

// The network loop answers only requests that need neither hashing nor the database; everything else must go to a
// worker, or a login or a write to the store would hold up every other client.
TEST(RequestHandlerRouting, OnlySessionRequestsStayOnTheLoop)
{
    RegisterPacketClasses();
    // Runs the parsing step alone. Parse and TouchesOnlySessions are static, so the route is
    // chosen without a handler, a store or a session.
    const auto parse = [](const TPacket& packet) {
        const std::string body = Scramble(PacketStream(packet), ProtocolKey);
        return TRequestHandler::Parse(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    };
    TActiveUserPacket stop;
    // One listed user turns the packet from a question about sessions into an order to stop one,
    // and that moves it off the loop.
    stop.Users.Add(std::make_unique<TActiveUser>());
    TRegUserPacket users;
    // The signature is right, but the space after it reads as a class name length of 32 with only
    // 12 bytes left, so parsing fails. The refusal needs no store and may be sent from the loop.
    const std::string garbage = Scramble("TPF0 not a packet", ProtocolKey);

    EXPECT_TRUE(TRequestHandler::TouchesOnlySessions(parse(TLogoutPacket())));
    EXPECT_TRUE(TRequestHandler::TouchesOnlySessions(parse(TActiveUserPacket())));
    EXPECT_TRUE(TRequestHandler::TouchesOnlySessions(
        TRequestHandler::Parse(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size())));
    EXPECT_FALSE(TRequestHandler::TouchesOnlySessions(parse(stop))); // the stopper's rights come from the store
    EXPECT_FALSE(TRequestHandler::TouchesOnlySessions(parse(TLoginPacket())));
    // The list in users is empty, so even a plain request to see the users goes to a worker.
    EXPECT_FALSE(TRequestHandler::TouchesOnlySessions(parse(users)));
}

// The two optional members select the path: Message without Change is a refused login, neither is
// an accepted login, and Change means a good login followed by a change that Message, if set,
// refuses.
struct TBoundCase
{
    const char* Name;
    std::function<void(TLoginPacket&)> Login; // shapes a login of Admin
    std::function<void(TRegUser&)> Change;    // shapes a change of the user "User" (null: login only)
    const std::string& (*Message)();          // null: accepted
};

class RequestHandlerBoundTest : public RequestHandlerTest, public ::testing::WithParamInterface<TBoundCase>
{
};

TEST_P(RequestHandlerBoundTest, LongTextsAreRefusedAndNothingIsKept)
{
    const TBoundCase& c = GetParam();
    auto login = Login("Admin", "secret");
    c.Login(*login);
    const auto reply = Exchange(*login);
    ASSERT_TRUE(reply);
    // Counted here, before the SignOf below adds a session of its own.
    const std::size_t sessions = Sessions.Count();
    if (c.Message && !c.Change) {
        EXPECT_EQ(reply->ErrorText, c.Message());
        EXPECT_EQ(sessions, 0u);
        EXPECT_EQ(Hasher.Verifies(), 0) << "refused before any hashing";
    } else {
        EXPECT_EQ(reply->ErrorText, "");
        EXPECT_EQ(sessions, 1u);
    }
    if (!c.Change) {
        return;
    }

    TRegUserPacket users;
    users.Version = 1;
    users.Sign = SignOf("Admin", "secret");
    auto record = UserRecord({.ID = UserID, .Name = "User"});
    c.Change(*record);
    // Copied before the move below, after which record is null.
    const std::string name = record->Name;
    users.Users.Add(std::move(record));
    const auto changed = Exchange(users);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->ErrorText, c.Message ? c.Message() : std::string());
    // A refused change leaves "User" in the store, while ChangeName255 must find all 255 letters
    // kept.
    EXPECT_EQ(Store.FindByID(UserID)->Name, c.Message ? std::string("User") : name);
}

// The cases sit on both sides of the limits: a computer name of 63 characters passes and 64 fails,
// a user name of 255 passes and 256 fails. Computer1MiB shows that a text far over the limit gets
// the same answer as one just over it.
INSTANTIATE_TEST_SUITE_P(
    Texts, RequestHandlerBoundTest,
    ::testing::Values(
        TBoundCase{"Computer63", [](TLoginPacket& p) { p.Computer = std::string(63, 'C'); }, nullptr, nullptr},
        TBoundCase{"Computer64", [](TLoginPacket& p) { p.Computer = std::string(64, 'C'); }, nullptr,
                   SComputerNameTooLong},
        TBoundCase{"Computer1MiB", [](TLoginPacket& p) { p.Computer = std::string(1 << 20, 'C'); }, nullptr,
                   SComputerNameTooLong},
        TBoundCase{"LoginName256", [](TLoginPacket& p) { p.UserName = std::string(256, 'N'); }, nullptr,
                   SUserNameTooLong},
        TBoundCase{"LoginPassword256", [](TLoginPacket& p) { p.Password = std::string(256, 'P'); }, nullptr,
                   SPasswordTooLong},
        TBoundCase{"ChangeName255", [](TLoginPacket&) {}, [](TRegUser& u) { u.Name = std::string(255, 'N'); }, nullptr},
        TBoundCase{"ChangeName256", [](TLoginPacket&) {}, [](TRegUser& u) { u.Name = std::string(256, 'N'); },
                   SUserNameTooLong},
        TBoundCase{"ChangePassword256", [](TLoginPacket&) {}, [](TRegUser& u) { u.Password = std::string(256, 'P'); },
                   SPasswordTooLong}),
    CaseName);

struct TForeignChange
{
    const char* Name;
    // Takes the ID as an argument because it is known only once the fixture has stored the user,
    // after the cases were listed.
    std::function<void(TRegUserList&, std::int32_t userID)> Records; // what a plain user's request carries
};

class RequestHandlerRightsTest : public RequestHandlerTest, public ::testing::WithParamInterface<TForeignChange>
{
};

// Rights come first: a plain user's change, however malformed, is refused for rights, and nothing is hashed.
TEST_P(RequestHandlerRightsTest, APlainUsersChangeIsRefusedForRightsBeforeAnyHashing)
{
    TRegUserPacket users;
    users.Version = 1;
    users.Sign = SignOf("User", "pass");
    ASSERT_FALSE(users.Sign.empty());
    GetParam().Records(users.Users, UserID);
    // Read after the fixture's own hashing and the login, so whatever is added later comes from
    // the request under test.
    const int hashes = Hasher.Hashes();
    const auto before = Store.Users();
    const auto reply = Exchange(users);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ErrorText, SAccessDenied());
    EXPECT_EQ(Hasher.Hashes(), hashes) << "a password was hashed for a request without the rights";
    const auto after = Store.Users();
    // Asserted before the loop, which indexes both lists by the size of one.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].Name, before[i].Name);
        EXPECT_EQ(after[i].Hash, before[i].Hash);
        EXPECT_EQ(after[i].Admin, before[i].Admin);
    }
}

// Several cases have a second fault, so the reply shows which test runs first: PasswordTooLong
// sent by an admin gets SPasswordTooLong, as ChangePassword256 shows, but here it must get
// SAccessDenied.
INSTANTIATE_TEST_SUITE_P(
    Changes, RequestHandlerRightsTest,
    ::testing::Values(
        TForeignChange{"Add",
                       [](TRegUserList& l, std::int32_t) {
                           l.Add(UserRecord({.ID = -1, .Name = "New", .Admin = true, .Password = "pw"}));
                       }},
        TForeignChange{"OwnPasswordAndRights",
                       [](TRegUserList& l, std::int32_t id) {
                           // Even a record for the sender's own ID is refused.
                           l.Add(UserRecord({.ID = id, .Name = "User", .Admin = true, .Password = "pw"}));
                       }},
        TForeignChange{"TwoRecords",
                       [](TRegUserList& l, std::int32_t id) {
                           l.Add(UserRecord({.ID = id, .Name = "User", .Password = "pw"}));
                           l.Add(UserRecord({.ID = -1, .Name = "New", .Password = "pw"}));
                       }},
        TForeignChange{"NameTooLong",
                       [](TRegUserList& l, std::int32_t) {
                           l.Add(UserRecord({.ID = -1, .Name = std::string(256, 'N'), .Password = "pw"}));
                       }},
        TForeignChange{"PasswordTooLong",
                       [](TRegUserList& l, std::int32_t id) {
                           l.Add(UserRecord({.ID = id, .Name = "User", .Password = std::string(256, 'P')}));
                       }},
        TForeignChange{"AddWithoutName",
                       [](TRegUserList& l, std::int32_t) { l.Add(UserRecord({.ID = -1, .Password = "pw"})); }},
        TForeignChange{
            "UnknownID",
            [](TRegUserList& l, std::int32_t) { l.Add(UserRecord({.ID = 9999, .Name = "Ghost", .Password = "pw"})); }},
        TForeignChange{"DeleteAdmin", [](TRegUserList& l, std::int32_t) { l.Add(UserRecord({.ID = 1})); }}),
    CaseName);

TEST_F(RequestHandlerTest, FailuresFromOneAddressLockItOutForEveryName)
{
    // Thirty names with one failure each: no name comes near the five tries allowed to a single
    // name, so what gets locked is the address.
    for (int i = 0; i < 30; ++i) {
        const auto reply = Exchange(*Login("name" + std::to_string(i), "guess"), nullptr, "192.0.2.9:4000");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->ErrorText, SInvalidLogin());
    }
    const int verifies = Hasher.Verifies();
    // The right password from another port of the same address. The port is no part of what is
    // locked, so the refusal still holds.
    const auto refused = Exchange(*Login("Admin", "secret"), nullptr, "192.0.2.9:4001");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->ErrorText, SInvalidLogin()) << "the same refusal text as a wrong password";
    EXPECT_EQ(Hasher.Verifies(), verifies) << "no password is checked from a locked-out address";
    // The same name and password get in from another address, so Admin itself was never locked.
    const auto elsewhere = Exchange(*Login("Admin", "secret"), nullptr, "[2001:db8::1]:4000");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->ErrorText, "");
}

// The port has to go because it changes with each connection, and failures would otherwise not add
// up. The brackets around an IPv6 address go too, and an empty peer gives an empty address.
TEST(RequestHandlerPeerTest, AddressPartOfThePeerText)
{
    EXPECT_EQ(TRequestHandler::PeerAddress("127.0.0.1:40000"), "127.0.0.1");
    EXPECT_EQ(TRequestHandler::PeerAddress("[::1]:40000"), "::1");
    EXPECT_EQ(TRequestHandler::PeerAddress(""), "");
}

// Tries in flight at once must not get past the limit that tries one after another meet.
TEST(RequestHandlerConcurrencyTest, ConcurrentLoginsCheckNoMorePasswordsThanTheLimit)
{
    RegisterPacketClasses();
    TTempFolder folder;
    TManualClock clock;
    // Slow enough (a few ms) that every try is still in flight when the others arrive.
    TPasswordHasher hasher{TPasswordHashLimits{1, 16u << 20}};
    TUserStore store{folder.File("users.db")};
    TSessionTable sessions{clock};
    TLoginThrottle throttle{clock};
    TServerServices services{store, sessions, hasher, throttle};
    TRequestHandler handler{services};
    store.CreateFirstAdmin("Admin", hasher.Hash("secret"));
    const int before = hasher.Verifies();

    constexpr int Tries = 16;
    // The bodies are ready before any thread starts, so the threads do nothing but handle requests
    // and overlap as much as they can.
    std::vector<std::string> bodies;
    for (int i = 0; i < Tries; ++i) {
        TLoginPacket login;
        login.Version = 1;
        login.UserName = "Admin";
        login.Password = "wrong" + std::to_string(i);
        bodies.push_back(Scramble(PacketStream(login), ProtocolKey));
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Tries; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            // Spins until all 16 threads have counted themselves, so no request is handled before
            // the last thread is running.
            while (ready.load() < Tries) {
            }
            const std::string& body = bodies[static_cast<std::size_t>(i)];
            handler.Handle(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                           "192.0.2.1:" + std::to_string(1000 + i));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Of 16 tries 5 are checked and 11 refused unchecked. If a try were counted only once its
    // check had failed, all 16 could pass, since none has failed yet when the others ask.
    EXPECT_EQ(hasher.Verifies() - before, 5) << "passwords checked for one name";

    TLoginPacket right;
    right.Version = 1;
    right.UserName = "Admin";
    right.Password = "secret";
    const std::string body = Scramble(PacketStream(right), ProtocolKey);
    const auto data = reinterpret_cast<const std::uint8_t*>(body.data());
    EXPECT_FALSE(handler.Handle(data, body.size(), "192.0.2.1:1").Ok)
        << "from the guessing address the right password too waits for the lockout to pass";
    // Still 5: the right password was turned away without being checked.
    EXPECT_EQ(hasher.Verifies() - before, 5);
    EXPECT_TRUE(handler.Handle(data, body.size(), "192.0.2.2:1").Ok) << "from another address the owner gets in";
}

TEST_F(RequestHandlerTest, UsersReplyFromTheKeptListEqualsAFullEncode)
{
    // With the fixture's two users these 300 make the 302 expected below. Every third is an admin,
    // so both values of the flag are encoded. The text "hash" will do because none of them logs
    // in.
    for (int i = 0; i < 300; ++i) {
        Store.Add(1, "user" + std::to_string(i), "hash", i % 3 == 0);
    }
    TRegUserPacket users;
    users.Version = 1;
    users.Sign = SignOf("Admin", "secret");
    for (int round = 0; round < 2; ++round) { // built, then kept
        // Calls HandleBody and not Exchange because the raw frame is compared, not the decoded
        // packet.
        const THandledRequest handled = HandleBody(Scramble(PacketStream(users), ProtocolKey));
        ASSERT_TRUE(handled.Ok) << handled.Outcome;
        // Filled anew by a broker and encoded in one piece each round, with the request's version
        // and sign, so the reply put together from the kept list must match it byte for byte.
        TRegUserPacket expected;
        expected.Version = 1;
        expected.Sign = users.Sign;
        TServerBroker broker(Services);
        broker.DoRegUsers(expected);
        ASSERT_EQ(expected.Users.Count(), 302);
        EXPECT_EQ(Hex(handled.Reply.Whole()), Hex(EncodeReplyFrame(expected))) << round;
    }
}

TEST_F(RequestHandlerTest, UsersRepliesAskedAtOnceShareOneBuild)
{
    // Long enough that the requests overlap while it is built.
    for (int i = 0; i < 20000; ++i) {
        Store.Add(1, "user" + std::to_string(i), "hash", false);
    }
    TRegUserPacket users;
    users.Version = 1;
    users.Sign = SignOf("Admin", "secret");
    const std::string body = Scramble(PacketStream(users), ProtocolKey);
    constexpr int Requests = 8;
    std::vector<std::future<THandledRequest>> replies;
    for (int i = 0; i < Requests; ++i) {
        // std::launch::async gives each request its own thread; deferred calls would run one after
        // another inside get() and never overlap.
        replies.push_back(std::async(std::launch::async, [&] { return HandleBody(body); }));
    }
    // Holds all replies until the comparison is over. Were one freed earlier, its buffer's address
    // could be used again and make two builds look like one.
    std::vector<THandledRequest> handled;
    for (auto& reply : replies) {
        handled.push_back(reply.get());
    }
    for (const THandledRequest& reply : handled) {
        // Without shared segments the loop below would compare nothing and pass.
        ASSERT_TRUE(reply.Ok && !reply.Reply.Shared().empty()) << reply.Outcome;
        ASSERT_EQ(reply.Reply.Shared().size(), handled.front().Reply.Shared().size());
        for (std::size_t i = 0; i < reply.Reply.Shared().size(); ++i) {
            // Compares addresses, not contents, since two separate builds of the same list would
            // hold equal bytes.
            EXPECT_EQ(reply.Reply.Shared()[i].get(), handled.front().Reply.Shared()[i].get())
                << "the list was built more than once";
        }
    }
    // Sharing alone is not enough: the pieces must also join into a frame that decodes.
    EXPECT_TRUE(DecodeReplyFrame(handled.front().Reply.Whole()));
}

// The names of the users a users reply lists.
std::string ListedNames(const TPacket* reply)
{
    // A refusal or a null reply fails the cast and gives a text that equals no expected list, so
    // the failed comparison says what happened. Each name, the last too, is followed by a space,
    // as in the expected strings.
    const auto* users = dynamic_cast<const TRegUserPacket*>(reply);
    if (!users) {
        return "no users reply";
    }
    std::string names;
    for (int i = 0; i < users->Users.Count(); ++i) {
        names += users->Users.Items(i)->Name + " ";
    }
    return names;
}

TEST_F(RequestHandlerTest, UsersReplyFollowsEveryChangeOfTheStore)
{
    TRegUserPacket refresh;
    refresh.Version = 1;
    refresh.Sign = SignOf("Admin", "secret");
    // This first request gets the list built, so the later ones would show old names if a kept
    // list outlived a change.
    EXPECT_EQ(ListedNames(Exchange(refresh).get()), "Admin User ");

    // Through this server.
    Store.Change(1, UserID, "Renamed", "", false);
    EXPECT_EQ(ListedNames(Exchange(refresh).get()), "Admin Renamed ");
    TRegUserPacket add;
    add.Version = 1;
    add.Sign = refresh.Sign;
    add.Users.Add(UserRecord({.ID = -1, .Name = "Added", .Password = "pw"}));
    // The reply to a change already lists its result. Added stands last although it sorts before
    // Admin, so the list is not ordered by name.
    EXPECT_EQ(ListedNames(Exchange(add).get()), "Admin Renamed Added ");

    // By another process writing the file.
    sqlite3* db = nullptr;
    // A second connection straight to the file bypasses Store, which gets no call that could tell
    // it the list has changed. The next reply must show the new row all the same.
    ASSERT_EQ(sqlite3_open(Folder.File("users.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO users(name, name_key, hash, admin) VALUES('Outside', 'outside', 'h', 0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(ListedNames(Exchange(refresh).get()), "Admin Renamed Added Outside ");
}

} // namespace
