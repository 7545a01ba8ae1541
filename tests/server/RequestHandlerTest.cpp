#include "server/RequestHandler.h"

#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"
#include "protocol/SendPacketUnit.h"
#include "server/LoginThrottle.h"
#include "server/PasswordHash.h"
#include "server/UserStore.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestStreams.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

class RequestHandlerTest : public ::testing::Test
{
protected:
    RequestHandlerTest()
    {
        RegisterPacketClasses();
        Store.CreateFirstAdmin("Admin", Hasher.Hash("secret"));
        UserID = Store.Add(1, "User", Hasher.Hash("pass"), false);
    }

    THandledRequest HandleBody(const std::string& scrambled)
    {
        return Handler.Handle(reinterpret_cast<const std::uint8_t*>(scrambled.data()), scrambled.size());
    }
    // Handles `packet` as sent (its Version as it stands) and rebuilds the reply.
    std::unique_ptr<TPacket> Exchange(const TPacket& packet, THandledRequest* handled = nullptr)
    {
        const THandledRequest result = HandleBody(Scramble(PacketStream(packet), ProtocolKey));
        if (handled)
            *handled = result;
        return DecodeReplyFrame(result.Frame);
    }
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
        auto reply = Exchange(*Login(name, password));
        auto* login = dynamic_cast<TLoginPacket*>(reply.get());
        return login ? login->Sign : std::string();
    }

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
    EXPECT_EQ(Hex(result.Frame), Hex(Bytes("2D 00 00 00") + Scramble(plain, ProtocolKey)));
    EXPECT_EQ(result.RequestClass, "TLogoutPacket");
    EXPECT_EQ(result.Outcome, "Потеряна связь с сервером.");
    EXPECT_FALSE(result.Ok);
}

struct TBadBody
{
    const char* Name;
    std::string Plain; // unscrambled bytes of the request body
};

// A case shows as its name in test listings and failure messages (not as its raw bytes).
void PrintTo(const TBadBody& c, std::ostream* os)
{
    *os << c.Name;
}

std::string LogoutStream()
{
    TLogoutPacket logout;
    logout.Version = 1;
    return PacketStream(logout);
}

class RequestHandlerBadBodyTest : public RequestHandlerTest, public ::testing::WithParamInterface<TBadBody>
{
};

TEST_P(RequestHandlerBadBodyTest, GetsUnknownRequestReply)
{
    const THandledRequest result = HandleBody(Scramble(GetParam().Plain, ProtocolKey));
    const auto reply = DecodeReplyFrame(result.Frame);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ClassName(), "TPacket");
    EXPECT_EQ(reply->ErrorText, SUnknownRequest());
    EXPECT_EQ(result.RequestClass, "-");
    EXPECT_EQ(result.Outcome.rfind("Неизвестный запрос.", 0), 0u) << result.Outcome;
    EXPECT_EQ(result.Outcome.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Garbage, RequestHandlerBadBodyTest,
    ::testing::Values(TBadBody{"Empty", ""}, TBadBody{"RandomBytes", Bytes("DE AD BE EF 00 11")},
                      TBadBody{"SignatureOnly", "TPF0"},
                      TBadBody{"UnknownClass", Bytes("54 50 46 30 08 54 55 6E 6B 6E 6F 77 6E 00 00 00 06 00 02 01")},
                      TBadBody{"ClassNameWithNewline", Bytes("54 50 46 30 04 54 0A 0D 58 00 00 00")},
                      TBadBody{"NotAPacketClass", Bytes("54 50 46 30 0A 54 43 6F 6D 70 6F 6E 65 6E 74 00 00 00")},
                      TBadBody{"TruncatedLogout", LogoutStream().substr(0, LogoutStream().size() - 1)}),
    [](const auto& info) { return std::string(info.param.Name); });

// A peer may pad its body: what follows the packet's last field is not examined.
TEST_F(RequestHandlerTest, BytesAfterThePacketAreIgnored)
{
    TActiveUserPacket sessions;
    sessions.Version = 1;
    sessions.Sign = SignOf("Admin", "secret");
    for (const std::string& padding : {Bytes("00"), Bytes("FF 12 00"), std::string(5000, 'x')}) {
        const THandledRequest result = HandleBody(Scramble(PacketStream(sessions) + padding, ProtocolKey));
        const auto reply = DecodeReplyFrame(result.Frame);
        ASSERT_TRUE(reply) << result.Outcome;
        EXPECT_EQ(reply->ClassName(), "TActiveUserPacket") << result.Outcome;
        EXPECT_EQ(reply->ErrorText, "");
        EXPECT_TRUE(result.Ok);
    }
}

TEST_F(RequestHandlerTest, EveryPrefixOfALoginIsRefusedCleanly)
{
    const std::string stream = PacketStream(*Login("Admin", "secret"));
    for (std::size_t length = 0; length < stream.size(); ++length) {
        const auto reply = DecodeReplyFrame(HandleBody(Scramble(stream.substr(0, length), ProtocolKey)).Frame);
        ASSERT_TRUE(reply) << length;
        EXPECT_EQ(reply->ErrorText, SUnknownRequest()) << length;
    }
    EXPECT_TRUE(Sessions.Live().empty());
}

struct TVersionCase
{
    const char* Name;
    std::int32_t Version;
    const std::string& (*Message)();
};

void PrintTo(const TVersionCase& c, std::ostream* os)
{
    *os << c.Name;
}

class RequestHandlerVersionTest : public RequestHandlerTest, public ::testing::WithParamInterface<TVersionCase>
{
};

TEST_P(RequestHandlerVersionTest, LoginAndSessionRequestsTestTheVersionFirst)
{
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
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RequestHandlerTest, LoginReplyCarriesSignButNoPassword)
{
    auto request = Login("aDmIn", "secret");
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
    EXPECT_EQ(handled.RequestClass, "TLoginPacket");
    EXPECT_EQ(handled.Frame.find("secret"), std::string::npos);
}

TEST_F(RequestHandlerTest, WrongPasswordAndUnknownNameGetTheSameRefusal)
{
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
    auto add = std::make_unique<TRegUser>();
    add->ID = -1;
    add->Name = "Third";
    add->Password = "third-password";
    users.Users.Add(std::move(add));
    THandledRequest handled;
    const auto reply = Exchange(users, &handled);
    auto* list = dynamic_cast<TRegUserPacket*>(reply.get());
    ASSERT_TRUE(list) << handled.Outcome;
    ASSERT_EQ(list->Users.Count(), 3);
    for (int i = 0; i < list->Users.Count(); ++i)
        EXPECT_EQ(list->Users.Items(i)->Password, "");
    EXPECT_EQ(handled.Frame.find("third-password"), std::string::npos);
    EXPECT_EQ(handled.Frame.find(Scramble("$argon2", ProtocolKey)), std::string::npos);
}

// The network loop answers only requests that need neither hashing nor the database; everything else must go to a
// worker, or a login or a write to the store would hold up every other client.
TEST(RequestHandlerRouting, OnlySessionRequestsStayOnTheLoop)
{
    RegisterPacketClasses();
    const auto parse = [](const TPacket& packet) {
        const std::string body = Scramble(PacketStream(packet), ProtocolKey);
        return TRequestHandler::Parse(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    };
    TActiveUserPacket stop;
    stop.Users.Add(std::make_unique<TActiveUser>());
    TRegUserPacket users;
    const std::string garbage = Scramble("TPF0 not a packet", ProtocolKey);

    EXPECT_TRUE(TRequestHandler::TouchesOnlySessions(parse(TLogoutPacket())));
    EXPECT_TRUE(TRequestHandler::TouchesOnlySessions(parse(TActiveUserPacket())));
    EXPECT_TRUE(TRequestHandler::TouchesOnlySessions(
        TRequestHandler::Parse(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size())));
    EXPECT_FALSE(TRequestHandler::TouchesOnlySessions(parse(stop))); // the stopper's rights come from the store
    EXPECT_FALSE(TRequestHandler::TouchesOnlySessions(parse(TLoginPacket())));
    EXPECT_FALSE(TRequestHandler::TouchesOnlySessions(parse(users)));
}

} // namespace
