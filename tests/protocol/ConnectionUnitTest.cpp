#include "protocol/ConnectionUnit.h"

#include "platform/Cp1251.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestClientBroker.h"
#include "tests/support/TestRecords.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestServerBroker.h"
#include "tests/support/TestStreams.h"

#include <climits>
#include <functional>
#include <gtest/gtest.h>

namespace {

// The message of the Exception that `action` raises, or a marker when it raises none.
std::string MessageOf(const std::function<void()>& action)
{
    try {
        // Anything thrown that is not an Exception passes through to the test framework and fails
        // the test there.
        action();
    } catch (const Exception& error) {
        return error.Message();
    }
    // A cancelled login raises an Exception whose message is empty, so the absence of an exception
    // needs a text of its own. An empty string here would make the two outcomes look alike.
    return "<no exception>";
}

// The packet as the other end sees it: written with SaveObject through a scrambling stream, rebuilt with
// LoadPacket through another one.
std::unique_ptr<TPacket> Travel(const TPacket& packet)
{
    TMemoryStream memory;
    TXORCryptoStream crypto(memory);
    crypto.Key = ProtocolKey;
    SaveObject(crypto, packet);
    // Writing leaves the shared position at the end of the data. Without this step LoadPacket
    // would start after the last byte and find no signature.
    crypto.SetPosition(0);
    return LoadPacket(crypto);
}

// Sends the packet through Travel and hands the copy back as a T. Until the cast has succeeded
// `copy` remains the owner, so a copy of the wrong class is freed on the failure path. That case
// is recorded as a failure and gives null, which the caller must test for if it wants to stop
// there.
template <class T> std::unique_ptr<T> TravelAs(const TPacket& packet)
{
    std::unique_ptr<TPacket> copy = Travel(packet);
    auto* typed = dynamic_cast<T*>(copy.get());
    if (typed == nullptr) {
        // ADD_FAILURE records the failure and carries on. The fatal assertions return without a
        // value, so they do not compile in a function that returns a pointer.
        ADD_FAILURE() << "rebuilt as " << copy->ClassName();
        return nullptr;
    }
    // Without release() both smart pointers would delete the same object.
    copy.release();
    return std::unique_ptr<T>(typed);
}

// Base fixture for the tests that load packets. The registration runs once per suite, before its
// first test, and the derived fixtures inherit it.
class Packets : public testing::Test
{
protected:
    static void SetUpTestSuite() { RegisterPacketClasses(); }
};

// ---------------------------------------------------------------------------------------------------------------
// Messages and bytes

TEST(PacketMessages, AreTheirWindows1251Bytes)
{
    // "Версия сервера устарела"
    EXPECT_EQ(Hex(SServerVersionOutdated()), "C2 E5 F0 F1 E8 FF 20 F1 E5 F0 E2 E5 F0 E0 20 F3 F1 F2 E0 F0 E5 EB E0");
    // "Версия клиента устарела"
    EXPECT_EQ(Hex(SClientVersionOutdated()), "C2 E5 F0 F1 E8 FF 20 EA EB E8 E5 ED F2 E0 20 F3 F1 F2 E0 F0 E5 EB E0");
    // "Неверное имя пользователя или пароль."
    EXPECT_EQ(Hex(SInvalidLogin()),
              "CD E5 E2 E5 F0 ED EE E5 20 E8 EC FF 20 EF EE EB FC E7 EE E2 E0 F2 E5 EB FF 20 E8 EB "
              "E8 20 EF E0 F0 EE EB FC 2E");
    // "Потеряна связь с сервером."
    EXPECT_EQ(Hex(SConnectionLost()), "CF EE F2 E5 F0 FF ED E0 20 F1 E2 FF E7 FC 20 F1 20 F1 E5 F0 E2 E5 F0 EE EC 2E");
}

using PacketBytes = Packets;

// A request prepared with no sign in the broker: its bytes on the wire.
struct TUnsignedRequest
{
    const char* Name;
    std::function<std::unique_ptr<TPacket>()> Make;
    const char* Bytes;
};

using ::PrintTo;

class UnsignedRequestBytes : public testing::TestWithParam<TUnsignedRequest>
{
protected:
    static void SetUpTestSuite() { RegisterPacketClasses(); }
};

TEST_P(UnsignedRequestBytes, AreTheClassNameAndEmptyFields)
{
    TTestClientBroker broker;
    const std::unique_ptr<TPacket> packet = GetParam().Make();
    packet->Broker = &broker;
    packet->Prepare();
    EXPECT_EQ(Hex(PacketStream(*packet)), GetParam().Bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UnsignedRequestBytes,
    testing::Values(TUnsignedRequest{"Logout", [] { return std::make_unique<TLogoutPacket>(); },
                                     "54 50 46 30 0D 54 4C 6F 67 6F 75 74 50 61 63 6B 65 74 00 00 00 "
                                     "06 00 02 01 06 00"},
                    TUnsignedRequest{"ActiveUsersRefresh", [] { return std::make_unique<TActiveUserPacket>(); },
                                     "54 50 46 30 11 54 41 63 74 69 76 65 55 73 65 72 50 61 63 6B 65 74 00 00 00 "
                                     "06 00 02 01 06 00 01 00"}),
    CaseName);

// Prepare is not called here, so Version is still 0 and is written as 02 00, where the prepared
// packets above have 02 01.
TEST_F(PacketBytes, NewPlainPacketHasEveryFieldEmpty)
{
    TPacket packet;
    EXPECT_EQ(packet.Broker, nullptr);
    EXPECT_EQ(Hex(PacketStream(packet)), "54 50 46 30 07 54 50 61 63 6B 65 74 00 00 00 06 00 02 00");
}

// The stream carries no field names, so a reader relies on the order alone and a swap of two
// fields would break it. In the expected bytes 06 01 53 is Sign "S", 09 is Web set to true and 06
// 02 50 43 is Computer "PC".
TEST_F(PacketBytes, LoginCarriesWebBeforeComputer)
{
    TLoginPacket packet;
    packet.Version = 1;
    packet.Sign = "S";
    packet.UserName = "Admin";
    packet.Password = "pw";
    packet.Computer = "PC";
    packet.Web = true;
    const std::string stream = PacketStream(packet);
    // After "TPF0", the 12-byte class name and 00 00 00: ErrorText, Version, Sign, UserName, Password, Web, Computer.
    EXPECT_EQ(Hex(stream.substr(4 + 13 + 3)), "06 00 02 01 06 01 53 06 05 41 64 6D 69 6E 06 02 70 77 09 06 02 50 43");
}

TEST_F(PacketBytes, RegUsersCarriesItsListAfterTheSign)
{
    TRegUserPacket packet;
    packet.Version = 1;
    packet.Users.Add(UserRecord({.ID = 3, .Name = "Admin", .Admin = true}));
    const std::string stream = PacketStream(packet);
    EXPECT_EQ(Hex(stream.substr(4 + 15 + 3)), "06 00 02 01 06 00 01 02 03 06 05 41 64 6D 69 6E 06 00 09 00");
}

// ---------------------------------------------------------------------------------------------------------------
// Round trip and rebuilding

TEST_F(Packets, LoginTravelsWithEveryFieldAndArrivesUnbound)
{
    TTestClientBroker broker;
    TLoginPacket packet;
    packet.Broker = &broker;
    packet.ErrorText = "E";
    packet.Version = -7;
    // 300 characters do not fit the one-byte length of a short text, which ends at 255.
    packet.Sign = std::string(300, 's'); // long text form
    packet.UserName = "Admin";
    // The explicit length keeps the zero byte inside the password. Built from the literal alone
    // the string would end after "p", and the test would not show that text is carried by length.
    packet.Password = std::string("p\0w", 3);
    packet.Computer = "PC";
    packet.Web = true;
    const auto copy = TravelAs<TLoginPacket>(packet);
    ASSERT_NE(copy, nullptr);
    // A pointer means nothing at the other end, so the copy starts without a broker and the
    // receiver binds its own.
    EXPECT_EQ(copy->Broker, nullptr);
    EXPECT_EQ(copy->ErrorText, "E");
    EXPECT_EQ(copy->Version, -7);
    EXPECT_EQ(copy->Sign, packet.Sign);
    EXPECT_EQ(copy->UserName, "Admin");
    EXPECT_EQ(copy->Password, packet.Password);
    EXPECT_EQ(copy->Computer, "PC");
    EXPECT_TRUE(copy->Web);
}

// Authorized belongs to the end that executes the request, so the sender's value is dropped: 5
// arrives as 0, while the Sign set beside it arrives intact.
TEST_F(Packets, AuthorizedIsNeverStreamed)
{
    TLogoutPacket packet;
    packet.Authorized = 5;
    packet.Sign = "SIGN-1";
    const auto copy = TravelAs<TLogoutPacket>(packet);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Authorized, 0u);
    EXPECT_EQ(copy->Sign, "SIGN-1");
}

TEST_F(Packets, ActiveUsersTravelAsSessionRecords)
{
    TActiveUserPacket packet;
    auto session = std::make_unique<TActiveUser>();
    session->ID = 2;
    session->Name = "User";
    session->Session = "SIGN-9";
    // This value is beyond the 16-bit range, so it also exercises a wider integer form than the
    // small ID does.
    session->Time = 3723000;
    session->Web = true;
    session->Computer = "PC";
    packet.Users.Add(std::move(session));
    packet.Users.Add(nullptr); // empty entries leave no trace
    const auto copy = TravelAs<TActiveUserPacket>(packet);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->Users.Count(), 1);
    const TActiveUser* back = copy->Users.Items(0);
    EXPECT_EQ(back->ID, 2);
    EXPECT_EQ(back->Name, "User");
    EXPECT_EQ(back->Session, "SIGN-9");
    EXPECT_EQ(back->Time, 3723000);
    EXPECT_TRUE(back->Web);
    EXPECT_EQ(back->Computer, "PC");
}

TEST_F(Packets, ReadingAListPacketReplacesItsRecords)
{
    TRegUserPacket packet;
    packet.Users.Add(UserRecord({.ID = 7, .Name = "New", .Password = "x"}));
    TMemoryStream memory;
    SaveObject(memory, packet);

    TRegUserPacket target;
    target.Users.Add(UserRecord({.ID = 1, .Name = "Old", .Admin = true}));
    target.Users.Add(UserRecord({.ID = 2, .Name = "Older", .Admin = true}));
    memory.SetPosition(0);
    TReader reader(memory);
    char signature[4];
    reader.Read(signature, sizeof signature);
    EXPECT_EQ(reader.GetShortText(), "TRegUserPacket");
    reader.GetShortText();
    target.LoadState(reader);
    ASSERT_EQ(target.Users.Count(), 1);
    EXPECT_EQ(target.Users.Items(0)->Name, "New");
}

TEST_F(Packets, RegistrationMakesTheSevenClassesKnownAndIsIdempotent)
{
    // The suite's setup has registered the classes already, so this is a repeated call and must
    // change nothing.
    RegisterPacketClasses();
    const TComponentClass* seven[] = {&TPacket::StaticClass(),       &TUserSignPacket::StaticClass(),
                                      &TLoginPacket::StaticClass(),  &TAuthorizedPacket::StaticClass(),
                                      &TLogoutPacket::StaticClass(), &TActiveUserPacket::StaticClass(),
                                      &TRegUserPacket::StaticClass()};
    for (const TComponentClass* cls : seven) {
        // Addresses are compared: the lookup has to return the very object that StaticClass gives,
        // not an equal one.
        EXPECT_EQ(&FindStreamClass(cls->ClassName()), cls) << cls->ClassName();
        EXPECT_TRUE(IsPacketClass(*cls)) << cls->ClassName();
    }
    EXPECT_FALSE(IsPacketClass(TComponent::StaticClass()));
}

// A registered class that is not a packet; its constructor must never run for a packet stream.
class TForeignComponent : public TComponent
{
    KOLVANE_DECLARE_COMPONENT()

public:
    TForeignComponent() { ++Created; }
    static inline int Created = 0;
};
KOLVANE_DEFINE_COMPONENT(TForeignComponent, TComponent)

TEST_F(Packets, LoadPacketRefusesARegisteredClassThatIsNotAPacket)
{
    // With the class registered, the name lookup succeeds and the refusal must come from the
    // packet check, which has to run before any object is created.
    RegisterStreamClass(TForeignComponent::StaticClass());
    TForeignComponent foreign;
    // Building `foreign` raises the counter too, so the starting value is taken after it.
    const int before = TForeignComponent::Created;
    TMemoryStream stream;
    SaveObject(stream, foreign);
    stream.SetPosition(0);
    EXPECT_THROW(LoadPacket(stream), EClassNotFound);
    EXPECT_EQ(TForeignComponent::Created, before);
    EXPECT_FALSE(IsPacketClass(TForeignComponent::StaticClass()));
}

struct TBadStream
{
    const char* Name;
    std::string Bytes;
};

// A case shows as its name in test listings and failure messages (not as its raw bytes).
using ::PrintTo;

class LoadPacketFails : public Packets, public testing::WithParamInterface<TBadStream>
{
};

TEST_P(LoadPacketFails, WithAReadError)
{
    TMemoryStream stream;
    Fill(stream, GetParam().Bytes);
    EXPECT_THROW(LoadPacket(stream), EFilerError);
}

// Each case breaks the stream at a different stage. NoSignature ends its signature in 31 instead
// of 30, UnknownClass names a class that is not registered, TruncatedBody stops after ErrorText so
// that Version is missing, and VersionNotAnInteger has the text marker 06 where the integer marker
// 02 belongs.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadPacketFails,
    testing::Values(TBadStream{"Empty", ""}, TBadStream{"NoSignature", Bytes("54 50 46 31 07 54 50 61 63 6B 65 74")},
                    TBadStream{"UnknownClass", Bytes("54 50 46 30 04 54 46 6F 6F 00 00 00 06 00 02 01")},
                    TBadStream{"TruncatedBody", Bytes("54 50 46 30 07 54 50 61 63 6B 65 74 00 00 00 06 00")},
                    TBadStream{"VersionNotAnInteger",
                               Bytes("54 50 46 30 07 54 50 61 63 6B 65 74 00 00 00 06 00 06 00")}),
    CaseName);

struct TPrefixCase
{
    const char* Name;
    std::string Prefix; // the bytes between the signature and the class name
};

using ::PrintTo;

class LoadPacketPrefix : public Packets, public testing::WithParamInterface<TPrefixCase>
{
};

// The prefix of the outermost object is read and ignored on the road the exchange and the server use.
TEST_P(LoadPacketPrefix, IsSkippedBeforeTheClassName)
{
    TMemoryStream stream;
    // The prefix goes between the signature and the length byte of the class name. If too few or
    // too many of its bytes were skipped, the name and the fields after it would be read out of
    // step.
    Fill(stream, Bytes("54 50 46 30") + GetParam().Prefix +
                     Bytes("0D 54 4C 6F 67 6F 75 74 50 61 63 6B 65 74 00 00 00 06 00 02 01 06 04 53 49 47 4E"));
    const std::unique_ptr<TPacket> packet = LoadPacket(stream);
    // Comparing class objects demands exactly TLogoutPacket, where a dynamic_cast would also
    // accept a descendant. It also makes the static_cast below valid.
    ASSERT_EQ(&packet->ClassType(), &TLogoutPacket::StaticClass());
    EXPECT_EQ(packet->Version, 1);
    EXPECT_EQ(static_cast<TLogoutPacket&>(*packet).Sign, "SIGN");
}

// The low half of the first byte holds the flags. When flag 2 is set an integer follows, with its
// own marker: 02 05 has one byte of value, 03 00 01 two and 04 00 00 01 00 four. FF contains flag
// 2 as well, so it is followed by 02 7F, while F0, F1 and F4 stand alone.
INSTANTIATE_TEST_SUITE_P(Prefixes, LoadPacketPrefix,
                         testing::Values(TPrefixCase{"NoFlags", Bytes("F0")}, TPrefixCase{"Flag1", Bytes("F1")},
                                         TPrefixCase{"Flag4", Bytes("F4")},
                                         TPrefixCase{"Flag2WithInt8", Bytes("F2 02 05")},
                                         TPrefixCase{"Flag2WithInt16", Bytes("F2 03 00 01")},
                                         TPrefixCase{"Flag2WithInt32", Bytes("F2 04 00 00 01 00")},
                                         TPrefixCase{"AllFlags", Bytes("FF 02 7F")}),
                         CaseName);

// The stream spells the name "tloginpacket" in small letters, and it must still lead to
// TLoginPacket.
TEST_F(Packets, LoadPacketFindsTheClassWhateverTheLetterCase)
{
    TMemoryStream stream;
    Fill(stream, Bytes("54 50 46 30 0C 74 6C 6F 67 69 6E 70 61 63 6B 65 74 00 00 00 "
                       "06 00 02 01 06 00 06 00 06 00 08 06 00"));
    const std::unique_ptr<TPacket> packet = LoadPacket(stream);
    EXPECT_EQ(&packet->ClassType(), &TLoginPacket::StaticClass());
}

// A maker gives the object of the class the stream names, which then reads its own state; without an answer the
// class's own Create does.
TEST_F(Packets, LoadPacketMakesTheObjectWithTheMaker)
{
    struct TCountingUsers : TRegUserPacket
    {
        int Read = 0;
        void LoadState(TReader& reader) override
        {
            TRegUserPacket::LoadState(reader);
            Read = Users.Count();
        }
    };
    TRegUserPacket users;
    users.Users.Add(std::make_unique<TRegUser>());
    users.Users.Add(std::make_unique<TRegUser>());
    TMemoryStream stream;
    SaveObject(stream, users);
    std::vector<std::string> asked;
    const TObjectMaker make = [&](const TComponentClass& cls) -> std::unique_ptr<TComponent> {
        asked.emplace_back(cls.ClassName());
        if (&cls == &TRegUserPacket::StaticClass()) {
            return std::make_unique<TCountingUsers>();
        }
        return nullptr;
    };
    stream.SetPosition(0);
    const std::unique_ptr<TPacket> made = LoadPacket(stream, make);
    const auto* counting = dynamic_cast<const TCountingUsers*>(made.get());
    ASSERT_NE(counting, nullptr);
    EXPECT_EQ(counting->Read, 2);

    TMemoryStream logout;
    SaveObject(logout, TLogoutPacket());
    logout.SetPosition(0);
    EXPECT_EQ(&LoadPacket(logout, make)->ClassType(), &TLogoutPacket::StaticClass());
    EXPECT_EQ(asked, (std::vector<std::string>{"TRegUserPacket", "TLogoutPacket"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Execute at the server, on requests that have travelled

enum class TRequestKind
{
    Login,
    Logout,
    ActiveUsers,
    RegUsers,
};

// Makes an empty request of the given kind. Its Version is 0, which Execute refuses, so tests that
// want to get past the version check set it to 1 themselves.
std::unique_ptr<TPacket> NewRequest(TRequestKind kind)
{
    switch (kind) {
    case TRequestKind::Login:
        return std::make_unique<TLoginPacket>();
    case TRequestKind::Logout:
        return std::make_unique<TLogoutPacket>();
    case TRequestKind::ActiveUsers:
        return std::make_unique<TActiveUserPacket>();
    case TRequestKind::RegUsers:
        return std::make_unique<TRegUserPacket>();
    }
    return nullptr;
}

// These texts become parts of test names, so they must be unique and made of letters, digits or
// underscores.
const char* KindName(TRequestKind kind)
{
    switch (kind) {
    case TRequestKind::Login:
        return "Login";
    case TRequestKind::Logout:
        return "Logout";
    case TRequestKind::ActiveUsers:
        return "ActiveUsers";
    case TRequestKind::RegUsers:
        return "RegUsers";
    }
    return "?";
}

// The broker operation a request's Execute reaches once it has passed the version and session tests.
const char* OperationName(TRequestKind kind)
{
    // The texts must equal the names that TTestServerBroker records in Calls(), since
    // ALiveSignReachesTheOperation compares the two.
    switch (kind) {
    case TRequestKind::Login:
        return "DoLogin";
    case TRequestKind::Logout:
        return "DoLogout";
    case TRequestKind::ActiveUsers:
        return "DoActiveUsers";
    case TRequestKind::RegUsers:
        return "DoRegUsers";
    }
    return "?";
}

// Declared beside the enum so that the test framework finds it by argument-dependent lookup and
// prints the name instead of a number.
void PrintTo(TRequestKind kind, std::ostream* os)
{
    *os << KindName(kind);
}

struct TVersionCase
{
    const char* Name;
    std::int32_t Version;
    bool Newer; // true: the server's version message, false: the client's
};

using ::PrintTo;

class VersionTest : public Packets, public testing::WithParamInterface<std::tuple<TRequestKind, TVersionCase>>
{
};

// Version 1 is the accepted one. A higher number means that the server is behind and a lower one
// that the client is, and the message names the side to update.
TEST_P(VersionTest, RaisesBeforeAnyBrokerOperation)
{
    const auto [kind, version] = GetParam();
    TTestServerBroker server;
    std::unique_ptr<TPacket> request = NewRequest(kind);
    request->Version = version.Version;
    // The login gets a user name and password so that an empty login cannot be what fails; the
    // version has to be the cause.
    if (auto* login = dynamic_cast<TLoginPacket*>(request.get())) {
        login->UserName = "Admin";
        login->Password = "secret";
    }
    std::unique_ptr<TPacket> arrived = Travel(*request);
    arrived->Broker = &server;
    EXPECT_EQ(MessageOf([&] { arrived->Execute(); }),
              version.Newer ? SServerVersionOutdated() : SClientVersionOutdated());
    // Not even the session test may have run, because DoAuthorize would show up in this list.
    EXPECT_TRUE(server.Calls().empty());
}

// Combine pairs each of the four kinds with each of the five versions, which gives 20 tests with
// names such as Login_Zero. The two INT32 limits catch a comparison done by subtraction, as
// INT32_MIN - 1 overflows.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionTest,
    testing::Combine(testing::Values(TRequestKind::Login, TRequestKind::Logout, TRequestKind::ActiveUsers,
                                     TRequestKind::RegUsers),
                     testing::Values(TVersionCase{"Zero", 0, false}, TVersionCase{"Negative", -5, false},
                                     TVersionCase{"Two", 2, true}, TVersionCase{"Largest", INT32_MAX, true},
                                     TVersionCase{"Smallest", INT32_MIN, false})),
    [](const auto& info) {
        return std::string(KindName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).Name;
    });

TEST_F(Packets, VersionOnePasses)
{
    TPacket packet;
    packet.Version = 1;
    // The arrived packet has no broker, so this also shows that Execute of a plain packet does not
    // need one.
    EXPECT_NO_THROW(Travel(packet)->Execute());
}

TEST_F(Packets, LoginWithValidCredentialsGetsASign)
{
    TTestServerBroker server;
    TLoginPacket request;
    request.Version = 1;
    request.UserName = "Admin";
    request.Password = "secret";
    const auto arrived = TravelAs<TLoginPacket>(request);
    arrived->Broker = &server;
    arrived->Execute();
    // Execute writes the new sign into the request object itself, which can then go back as the
    // reply.
    EXPECT_FALSE(arrived->Sign.empty());
    EXPECT_TRUE(server.IsLive(arrived->Sign));
    // DoAuthorize is absent: a login does not go through the session test.
    EXPECT_EQ(server.Calls(), std::vector<std::string>{"DoLogin"});
}

TEST_F(Packets, LoginWithAnArrivingSignButWrongPasswordFails)
{
    TTestServerBroker server;
    TLoginPacket request;
    request.Version = 1;
    request.Sign = server.OpenSession("Admin"); // a live sign counts for nothing in a login
    request.UserName = "Admin";
    request.Password = "wrong";
    const auto arrived = TravelAs<TLoginPacket>(request);
    arrived->Broker = &server;
    EXPECT_EQ(MessageOf([&] { arrived->Execute(); }), SInvalidLogin());
    // The live sign that arrived must be gone after the failure, or the packet would still carry a
    // valid session.
    EXPECT_TRUE(arrived->Sign.empty());
}

class SessionTest : public Packets, public testing::WithParamInterface<TRequestKind>
{
};

TEST_P(SessionTest, ADeadSignLosesTheConnectionBeforeTheOperation)
{
    TTestServerBroker server;
    std::unique_ptr<TPacket> request = NewRequest(GetParam());
    request->Version = 1;
    // The cast is unchecked. It holds because SessionTest is instantiated with Logout, ActiveUsers
    // and RegUsers; a kind that is not a TAuthorizedPacket must not be added to that list.
    static_cast<TAuthorizedPacket&>(*request).Sign = "SIGN-DEAD";
    std::unique_ptr<TPacket> arrived = Travel(*request);
    arrived->Broker = &server;
    EXPECT_EQ(MessageOf([&] { arrived->Execute(); }), SConnectionLost());
    // The session test was the last broker call, so the operation itself was not reached.
    EXPECT_EQ(server.Calls(), std::vector<std::string>{"DoAuthorize"});
}

TEST_P(SessionTest, ALiveSignReachesTheOperation)
{
    TTestServerBroker server;
    // OpenSession does not appear in Calls(), so the list checked below holds what Execute did and
    // nothing else.
    const std::string sign = server.OpenSession("Admin");
    std::unique_ptr<TPacket> request = NewRequest(GetParam());
    request->Version = 1;
    static_cast<TAuthorizedPacket&>(*request).Sign = sign;
    std::unique_ptr<TPacket> arrived = Travel(*request);
    arrived->Broker = &server;
    arrived->Execute();
    const std::vector<std::string> calls = server.Calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"DoAuthorize", OperationName(GetParam())}));
    // Authorized does not travel, so a value other than 0 can only have been set by Execute at
    // this end.
    EXPECT_NE(static_cast<TAuthorizedPacket&>(*arrived).Authorized, 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, SessionTest,
                         testing::Values(TRequestKind::Logout, TRequestKind::ActiveUsers, TRequestKind::RegUsers),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// ---------------------------------------------------------------------------------------------------------------
// Prepare and Complete at the client

TEST_F(Packets, PrepareSetsVersionEmptiesErrorAndCopiesTheSign)
{
    TTestClientBroker broker;
    broker.Sign = "SIGN-4";
    TRegUserPacket packet;
    packet.Broker = &broker;
    // Both fields start with leftover values to show that Prepare overwrites them rather than
    // filling in what is empty.
    packet.ErrorText = "stale";
    packet.Sign = "other";
    packet.Prepare();
    EXPECT_EQ(packet.ErrorText, "");
    EXPECT_EQ(packet.Version, 1);
    EXPECT_EQ(packet.Sign, "SIGN-4");
    EXPECT_TRUE(broker.Calls.empty());

    broker.Sign.clear();
    // A packet can be prepared again. The second call copies the now empty sign and does not keep
    // the earlier one.
    packet.Prepare();
    EXPECT_EQ(packet.Sign, "");
}

TEST_F(Packets, LoginPrepareAsksTheBrokerForCredentials)
{
    TTestClientBroker broker;
    broker.UserName = "User";
    broker.Password = "pass";
    TLoginPacket packet;
    packet.Broker = &broker;
    packet.Prepare();
    // At the client DoAuthorize supplies the credentials, while at the server the call of the same
    // name tests the session.
    EXPECT_EQ(broker.CallNames(), "DoAuthorize");
    EXPECT_EQ(packet.UserName, "User");
    EXPECT_EQ(packet.Password, "pass");
    EXPECT_EQ(packet.Computer, "TESTPC");
    EXPECT_EQ(packet.Version, 1);
}

TEST_F(Packets, ACancelledLoginPrepareRaisesAnEmptyMessage)
{
    TTestClientBroker broker;
    broker.CancelLogin = true;
    TLoginPacket packet;
    packet.Broker = &broker;
    // The empty text differs from MessageOf's marker, so this proves that an exception was raised.
    EXPECT_EQ(MessageOf([&] { packet.Prepare(); }), "");
}

// A reply with an error text raises it before any broker operation and leaves the broker's sign alone.
class ErrorReply : public Packets, public testing::WithParamInterface<TRequestKind>
{
};

TEST_P(ErrorReply, RaisesItsTextAndTouchesNothing)
{
    TTestClientBroker broker;
    broker.Sign = "SIGN-OLD";
    std::unique_ptr<TPacket> reply = NewRequest(GetParam());
    reply->ErrorText = "boom";
    // TUserSignPacket is the base that all four kinds share, the login included, so this cast fits
    // every parameter of the suite.
    static_cast<TUserSignPacket&>(*reply).Sign = "SIGN-NEW";
    std::unique_ptr<TPacket> arrived = Travel(*reply);
    arrived->Broker = &broker;
    EXPECT_EQ(MessageOf([&] { arrived->Complete(); }), "boom");
    // The error text is raised before the sign is taken over, so the client keeps the session it
    // had.
    EXPECT_EQ(broker.Sign, "SIGN-OLD");
    EXPECT_TRUE(broker.Calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, ErrorReply,
                         testing::Values(TRequestKind::Login, TRequestKind::Logout, TRequestKind::ActiveUsers,
                                         TRequestKind::RegUsers),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// How a reply's Complete leaves the broker's sign, and what it calls with which sign in place.
struct TSignCase
{
    const char* Name;
    bool Login;            // a login reply, else a logout reply
    const char* ReplySign; // the sign the reply carries
    const char* Before;    // the broker's sign before
    const char* After;     // the broker's sign after, as the call saw it too
};

using ::PrintTo;

class SignReply : public testing::TestWithParam<TSignCase>
{
protected:
    static void SetUpTestSuite() { RegisterPacketClasses(); }
};

TEST_P(SignReply, SetsTheSignBeforeTheCall)
{
    const TSignCase& row = GetParam();
    TTestClientBroker broker;
    broker.Sign = row.Before;
    std::unique_ptr<TPacket> reply;
    if (row.Login) {
        auto login = std::make_unique<TLoginPacket>();
        login->Sign = row.ReplySign;
        reply = std::move(login);
    } else {
        auto logout = std::make_unique<TLogoutPacket>();
        logout->Sign = row.ReplySign;
        reply = std::move(logout);
    }
    const auto arrived = Travel(*reply);
    arrived->Broker = &broker;
    arrived->Complete();
    EXPECT_EQ(broker.Sign, row.After);
    ASSERT_EQ(broker.CallNames(), row.Login ? "DoLogin" : "DoLogout");
    EXPECT_EQ(broker.Calls[0].SignThen, row.After);
}

INSTANTIATE_TEST_SUITE_P(Replies, SignReply,
                         testing::Values(TSignCase{"LoginSetsTheNewSign", true, "SIGN-NEW", "SIGN-OLD", "SIGN-NEW"},
                                         TSignCase{"LoginWithAnEmptySignEmptiesIt", true, "", "SIGN-OLD", ""},
                                         TSignCase{"LogoutEmptiesTheSign", false, "SIGN-1", "SIGN-1", ""}),
                         CaseName);

TEST_F(Packets, ListRepliesHandTheirRecordsToTheBroker)
{
    TTestClientBroker broker;
    TRegUserPacket regs;
    regs.Users.Add(UserRecord({.ID = 1, .Name = "Admin", .Admin = true}));
    regs.Users.Add(UserRecord({.ID = 2, .Name = "User"}));
    const auto regsArrived = Travel(regs);
    regsArrived->Broker = &broker;
    regsArrived->Complete();

    TActiveUserPacket sessions;
    const auto sessionsArrived = Travel(sessions);
    sessionsArrived->Broker = &broker;
    sessionsArrived->Complete();

    ASSERT_EQ(broker.CallNames(), "DoRegUsers DoActiveUsers");
    EXPECT_EQ(broker.Calls[0].UserCount, 2);
    EXPECT_EQ(broker.Calls[1].UserCount, 0);
}

TEST_F(Packets, PlainPacketCompletesQuietlyOrRaisesItsText)
{
    TPacket quiet;
    EXPECT_NO_THROW(Travel(quiet)->Complete());
    TPacket failed;
    failed.ErrorText = SConnectionLost();
    EXPECT_EQ(MessageOf([&] { Travel(failed)->Complete(); }), SConnectionLost());
}

// Prepare and Complete of a logout need the broker, so with none bound they must raise an
// Exception that callers can catch. A plain packet completes without one.
TEST_F(Packets, APhaseOnAnUnboundPacketRaisesInsteadOfCrashing)
{
    TLogoutPacket packet;
    EXPECT_THROW(packet.Prepare(), Exception);
    EXPECT_THROW(packet.Complete(), Exception);
}

// The whole road of a session: login, lists, logout, each request and reply travelling as bytes.
TEST_F(Packets, ASessionThroughTheServingStep)
{
    TTestServerBroker server;
    TTestClientBroker client;
    // Plays one request and its reply. The client end prepares and scrambles the request,
    // ServeRequestBody turns those bytes into the scrambled reply, and the client end loads and
    // completes it. An error at the server comes back as the reply's ErrorText, so it is raised
    // here by Complete and not by the serving call.
    auto exchange = [&](std::unique_ptr<TPacket> request) {
        request->Broker = &client;
        request->Prepare();
        TMemoryStream memory;
        TXORCryptoStream crypto(memory);
        crypto.Key = ProtocolKey;
        SaveObject(crypto, *request);
        const std::string replyBody = ServeRequestBody(Content(memory), server);
        // The same memory is used for the reply, so the request must be cleared first; bytes left
        // from a longer request would follow a shorter reply.
        memory.Clear();
        memory.WriteBuffer(replyBody.data(), replyBody.size());
        crypto.SetPosition(0);
        std::unique_ptr<TPacket> reply = LoadPacket(crypto);
        reply->Broker = &client;
        reply->Complete();
    };

    exchange(std::make_unique<TLoginPacket>());
    // Kept as a copy because the logout empties client.Sign, and the old value is needed below.
    const std::string sign = client.Sign;
    EXPECT_TRUE(server.IsLive(sign));
    exchange(std::make_unique<TActiveUserPacket>());
    exchange(std::make_unique<TRegUserPacket>());
    exchange(std::make_unique<TLogoutPacket>());
    EXPECT_EQ(client.Sign, "");
    EXPECT_FALSE(server.IsLive(sign));
    EXPECT_EQ(client.CallNames(), "DoAuthorize DoLogin DoActiveUsers DoRegUsers DoLogout");
    // Calls counts from the login's DoAuthorize at 0, so index 2 is DoActiveUsers with the one
    // open session and index 3 is DoRegUsers.
    EXPECT_EQ(client.Calls[2].UserCount, 1);
    EXPECT_EQ(client.Calls[3].UserCount, 2);

    // After the logout the old sign is dead: the next list request comes back with the session message.
    client.Sign = sign;
    EXPECT_EQ(MessageOf([&] { exchange(std::make_unique<TActiveUserPacket>()); }), SConnectionLost());
    // The failed request leaves the client's sign in place; Complete raised the error before
    // changing anything.
    EXPECT_EQ(client.Sign, sign);
}

} // namespace
