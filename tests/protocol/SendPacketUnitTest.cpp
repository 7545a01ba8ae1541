#include "protocol/SendPacketUnit.h"

#include "platform/Cp1251.h"
#include "platform/SystemInfo.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"
#include "tests/support/CaseName.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestClientBroker.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestServerBroker.h"
#include "tests/support/TestStreams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <memory>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Cannot be the empty string: a cancelled login raises an exception whose message is empty, and
// Send must keep the two outcomes apart.
constexpr const char* NoException = "<no exception>";

// Short limits so that no test waits for the real minutes.
TExchangeOptions ShortLimits()
{
    // The reply limit and the tick source keep their defaults; tests that need others change the
    // returned copy.
    TExchangeOptions options;
    options.Timeout = 200;
    options.FirstWait = 200;
    return options;
}

// A logout request that notes when it is freed; it travels as a TLogoutPacket.
class TTrackedLogout : public TLogoutPacket
{
public:
    // The flag is held by reference and cleared here, so it must outlive the packet. It turns true
    // only when the destructor runs, whichever side owns the packet by then.
    explicit TTrackedLogout(bool& freed) : m_freed(freed) { m_freed = false; }
    ~TTrackedLogout() override { m_freed = true; }

private:
    bool& m_freed;
};

// A registered class that is not a packet.
class TNotAPacket : public TComponent
{
    // Registered by the fixture, so a reply naming this class gets past the class lookup and fails
    // for not being a packet, unlike one naming an unknown class.
    KOLVANE_DECLARE_COMPONENT()
};
KOLVANE_DEFINE_COMPONENT(TNotAPacket, TComponent)

std::unique_ptr<TRegUser> RegUser(std::int32_t id, const std::string& name)
{
    auto user = std::make_unique<TRegUser>();
    user->ID = id;
    user->Name = name;
    return user;
}

// The frame with its body unscrambled, as hex: length bytes, then the component stream.
std::string Unscrambled(const std::string& frame)
{
    // substr(4) throws on a string shorter than four bytes; returning text instead lets the
    // comparison fail and show what did arrive. A frame of exactly four bytes passes and gives an
    // empty body.
    if (frame.size() < 4) {
        return "short frame: " + Hex(frame);
    }
    // Scramble is its own inverse, so the call that scrambles replies elsewhere also unscrambles
    // here. The length bytes are left out because they travel in the clear.
    return Hex(frame.substr(0, 4)) + " | " + Hex(Scramble(frame.substr(4), ProtocolKey));
}

class Exchange : public testing::Test
{
protected:
    // Runs once per suite, and the parameterized fixtures derived from this one are suites of
    // their own. In a full run the registrations therefore repeat within one process and have to
    // tolerate that.
    static void SetUpTestSuite()
    {
        RegisterPacketClasses();
        RegisterStreamClass(TNotAPacket::StaticClass());
    }

    void AimAt(const std::string& host, int port)
    {
        m_socket.Host = host;
        m_socket.Port = port;
    }

    // SendPacket's outcome: the message it raised, or NoException.
    std::string Send(std::unique_ptr<TPacket> request, const TExchangeOptions& options = ShortLimits())
    {
        // The socket must be closed on both ways out, so each path checks it. Only Exception is
        // caught; anything else escapes to the test framework and fails the test. The request is
        // handed over for good, and callers can check right after Send that it was freed.
        try {
            SendPacket(m_socket, m_broker, std::move(request), options);
        } catch (const Exception& error) {
            EXPECT_FALSE(m_socket.Active());
            return error.Message();
        }
        EXPECT_FALSE(m_socket.Active());
        return NoException;
    }

    TTestClientBroker m_broker;
    TClientSocket m_socket;
};

// ---------------------------------------------------------------------------------------------------------------
// The request frame

TEST_F(Exchange, LogoutRequestFrameOnTheWire)
{
    // The expected body is 27 bytes, 0x1B: 4 of signature, 1 + 13 for the class name, 1 for an
    // empty name, 2 list ends, then an empty string (06 00), the integer 1 (02 01) and another
    // empty string (06 00).
    TScriptedPeer peer;
    TLogoutPacket reply;
    peer.ReadFrame().Send(PacketFrame(reply)).Close();
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>()), NoException);
    ASSERT_TRUE(peer.Finish()) << peer.Error();
    EXPECT_EQ(Unscrambled(peer.Request()),
              "1B 00 00 00 | 54 50 46 30 0D 54 4C 6F 67 6F 75 74 50 61 63 6B 65 74 00 00 00 "
              "06 00 02 01 06 00");
}

TEST_F(Exchange, ActiveUsersRequestFrameCarriesTheSign)
{
    // The sign comes from the broker, not from the packet the test creates. It lands after the
    // integer, as 06 06 and its six characters. Against the logout's 27 bytes, the class name adds
    // 4, the sign 6 and the closing 01 00 another 2, giving 39 or 0x27.
    m_broker.Sign = "SIGN-1";
    TScriptedPeer peer;
    peer.ReadFrame().Send(PacketFrame(TActiveUserPacket())).Close();
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    EXPECT_EQ(Send(std::make_unique<TActiveUserPacket>()), NoException);
    ASSERT_TRUE(peer.Finish()) << peer.Error();
    EXPECT_EQ(Unscrambled(peer.Request()),
              "27 00 00 00 | 54 50 46 30 11 54 41 63 74 69 76 65 55 73 65 72 50 61 63 6B 65 74 00 00 00 "
              "06 00 02 01 06 06 53 49 47 4E 2D 31 01 00");
}

TEST_F(Exchange, RequestBodyIsScrambledWithTheProtocolKey)
{
    TScriptedPeer peer;
    peer.ReadFrame().Send(PacketFrame(TLogoutPacket())).Close();
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>()), NoException);
    ASSERT_TRUE(peer.Finish()) << peer.Error();
    const std::string frame = peer.Request();
    // Must be an assertion that stops the test: the lines below cut the frame at byte 4 and index
    // into it.
    ASSERT_GT(frame.size(), 8u);
    // Reading the body back through a scrambling stream with the same key gives the component stream.
    TMemoryStream memory;
    Fill(memory, frame.substr(4));
    TXORCryptoStream crypto(memory);
    crypto.Key = ProtocolKey;
    char signature[4];
    ASSERT_EQ(crypto.Read(signature, 4), 4u);
    EXPECT_EQ(std::string(signature, 4), "TPF0");
    // Byte 4 is the first body byte. Checking it by plain XOR keeps the test from resting on the
    // scrambling stream alone, which could be wrong in the same way on both sides.
    EXPECT_EQ(static_cast<std::uint8_t>(frame[4]), static_cast<std::uint8_t>('T' ^ ProtocolKey));
}

// ---------------------------------------------------------------------------------------------------------------
// Replies

TEST_F(Exchange, NormalReplyIsCompletedAgainstTheBroker)
{
    m_broker.Sign = "SIGN-1";
    bool freed = false;
    TScriptedPeer peer;
    TLogoutPacket reply;
    reply.Version = 1;
    // With no Close step the peer cannot be the one that ends the connection, so ClientClosed
    // below shows that the client did.
    peer.ReadFrame().Send(PacketFrame(reply)); // then waits for the client to close
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    EXPECT_EQ(Send(std::make_unique<TTrackedLogout>(freed)), NoException);
    EXPECT_TRUE(freed);
    // Completing a logout reply clears the broker's sign, so an empty Sign together with the
    // DoLogout call shows that completion ran.
    EXPECT_EQ(m_broker.Sign, "");
    EXPECT_EQ(m_broker.CallNames(), "DoLogout");
    ASSERT_TRUE(peer.Finish()) << peer.Error();
    EXPECT_TRUE(peer.ClientClosed());
}

TEST_F(Exchange, ReplyInSeveralPiecesIsCollected)
{
    TActiveUserPacket reply;
    for (int i = 0; i < 3; ++i) {
        auto session = std::make_unique<TActiveUser>();
        session->Session = "SIGN-" + std::to_string(i);
        reply.Users.Add(std::move(session));
    }
    const std::string frame = PacketFrame(reply);
    TScriptedPeer peer;
    // The cuts fall after the 4 length bytes, after 10 more at offset 14, and after a single byte
    // at 15. The 20 ms pauses make separate reads likely and stay well below the 200 ms limits.
    peer.ReadFrame().Send(frame.substr(0, 4)).Pause(20).Send(frame.substr(4, 10)).Pause(20);
    peer.Send(frame.substr(14, 1)).Pause(20).Send(frame.substr(15)).Close();
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    EXPECT_EQ(Send(std::make_unique<TActiveUserPacket>()), NoException);
    ASSERT_EQ(m_broker.CallNames(), "DoActiveUsers");
    EXPECT_EQ(m_broker.Calls[0].UserCount, 3);
    ASSERT_TRUE(peer.Finish()) << peer.Error();
}

TEST_F(Exchange, LengthBytesSplitAcrossReadsAreJoined)
{
    const std::string frame = PacketFrame(TLogoutPacket());
    TScriptedPeer peer;
    // The pieces are one length byte, two more, and then the last length byte together with the
    // whole body, so the final piece also crosses from length to body.
    peer.ReadFrame().Send(frame.substr(0, 1)).Pause(20).Send(frame.substr(1, 2)).Pause(20).Send(frame.substr(3));
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>()), NoException);
    EXPECT_EQ(m_broker.CallNames(), "DoLogout");
    ASSERT_TRUE(peer.Finish()) << peer.Error();
}

TEST_F(Exchange, ReplyOfAnotherPacketClassIsCompletedAsItsOwnClass)
{
    TScriptedPeer peer;
    // Completion follows the class of the reply, not of the request. Had the logout's completion
    // run, Sign would be empty and DoLogout recorded.
    TPacket reply; // a quiet plain packet answering a logout
    peer.ReadFrame().Send(PacketFrame(reply)).Close();
    peer.Start();
    m_broker.Sign = "SIGN-1";
    AimAt(peer.Address(), peer.Port());
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>()), NoException);
    EXPECT_EQ(m_broker.Sign, "SIGN-1");
    EXPECT_TRUE(m_broker.Calls.empty());
}

TEST(ReplyLimit, TooLongAReplyIsNamedWithItsSizeAndTheLimit)
{
    EXPECT_EQ(Cp1251ToUtf8(SReplyTooLong(70 * 1024 * 1024 + 512 * 1024, ReplyLimitOfMiB(64))),
              "Ответ сервера (70.5 МиБ) больше предела клиента: 64 МиБ (настройка MaxReplyMiB).");
    EXPECT_TRUE(IsReplyTooLong(SReplyTooLong(1001, 1000)));
    EXPECT_FALSE(IsReplyTooLong(SClientTimeout()));
    EXPECT_EQ(ReplyLimitOfMiB(DefaultMaxReplyMiB), MaxReplyLength);
    EXPECT_EQ(ReplyLimitOfMiB(MostReplyMiB), 0x7FFFFFFF);
}

struct TReplyMiBCase
{
    const char* Name;
    const char* Text;
    std::optional<std::int32_t> Expected;
};

class ReplyMiBText : public testing::TestWithParam<TReplyMiBCase>
{
};

TEST_P(ReplyMiBText, ParsesWholeMiBInRange)
{
    EXPECT_EQ(ParseReplyMiB(GetParam().Text), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReplyMiBText,
    testing::Values(TReplyMiBCase{"One", "1", 1}, TReplyMiBCase{"Default", "64", 64},
                    TReplyMiBCase{"Most", "2047", 2047}, TReplyMiBCase{"AboveTheMost", "2048", std::nullopt},
                    TReplyMiBCase{"Zero", "0", std::nullopt}, TReplyMiBCase{"Empty", "", std::nullopt},
                    TReplyMiBCase{"Negative", "-5", std::nullopt}, TReplyMiBCase{"Fraction", "1.5", std::nullopt},
                    TReplyMiBCase{"Long", "000064", std::nullopt}),
    [](const testing::TestParamInfo<TReplyMiBCase>& info) { return info.param.Name; });

TEST_F(Exchange, ReplyAtTheLengthLimitIsAccepted)
{
    const std::string frame = PacketFrame(TLogoutPacket());
    TScriptedPeer peer;
    peer.ReadFrame().Send(frame).Close();
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    TExchangeOptions options = ShortLimits();
    // The limit applies to the body alone, so the four length bytes are taken off. The announced
    // length then equals the limit, which must still pass.
    options.MaxReplyLength = static_cast<std::int32_t>(frame.size() - 4);
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>(), options), NoException);
    EXPECT_EQ(m_broker.CallNames(), "DoLogout");
}

// Each failing reply, with what the caller sees. After every row the request is freed, no Complete ran (the
// request is a logout, whose Complete would call DoLogout) and the socket is closed.
struct TReplyFailure
{
    const char* Name;
    std::function<void(TScriptedPeer&)> Script; // after the peer has read the request frame
    // A function, so the text is produced when the test body runs and not while the parameter
    // table is being built.
    std::function<std::string()> Message;
};

// A case shows as its name in test listings and failure messages (not as its raw bytes).
using ::PrintTo;

// Exchange already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ExchangeFails : public Exchange, public testing::WithParamInterface<TReplyFailure>
{
};

TEST_P(ExchangeFails, WithTheMessageAndEverythingReleased)
{
    TScriptedPeer peer;
    peer.ReadFrame();
    GetParam().Script(peer);
    peer.Start();
    m_broker.Sign = "SIGN-1";
    AimAt(peer.Address(), peer.Port());
    bool freed = false;
    TExchangeOptions options = ShortLimits();
    // Small enough for the 1001-byte row to exceed it by one, yet far above the 27 bytes of a
    // logout body, so the other rows fail for their own reasons.
    options.MaxReplyLength = 1000;
    EXPECT_EQ(Send(std::make_unique<TTrackedLogout>(freed), options), GetParam().Message());
    EXPECT_TRUE(freed);
    EXPECT_EQ(m_broker.Sign, "SIGN-1");
    EXPECT_TRUE(m_broker.Calls.empty());
    // The result is not asserted, because in several rows the client gives up while the peer may
    // still have steps to carry out. The size check below shows that a request was sent even where
    // no reply came.
    peer.Finish();
    EXPECT_GE(peer.Request().size(), 4u);
}

// Inside this namespace the plain name Timeout means this function; the protocol's constant of the
// same name has to be written ::Timeout.
std::string Timeout()
{
    return SClientTimeout();
}

std::string Unknown()
{
    return SUnknownRequest();
}

std::string LogoutFrame()
{
    return PacketFrame(TLogoutPacket());
}

// Builds a well-formed frame for any class name, with the same fields as an empty logout body, so
// that only the name can make the reply fail.
std::string BodyNaming(const std::string& className)
{
    TMemoryStream stream;
    // The signature goes straight to the stream while the writer keeps its bytes in a buffer, so
    // it has to be written before the flush to come first.
    stream.WriteBuffer("TPF0", 4);
    TWriter writer(stream);
    writer.PutShortText(className);
    writer.PutShortText("");
    writer.PutListEnd();
    writer.PutListEnd();
    writer.PutString("");
    writer.PutInteger(1);
    writer.PutString("");
    // Without the flush the buffered fields would be missing from Content.
    writer.FlushBuffer();
    return Frame(Scramble(Content(stream), ProtocolKey));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ExchangeFails,
    testing::Values(
        TReplyFailure{"NeverAnswers", [](TScriptedPeer&) {}, Timeout},
        TReplyFailure{"ClosesWithoutReplying", [](TScriptedPeer& p) { p.Close(); }, Timeout},
        TReplyFailure{"ResetsWithoutReplying", [](TScriptedPeer& p) { p.Reset(); },
                      [] { return std::string("Read error 104, Connection reset by peer"); }},
        TReplyFailure{"ClosesWithinTheLength", [](TScriptedPeer& p) { p.Send(Bytes("1B 00")).Close(); }, Timeout},
        TReplyFailure{"StopsWithinTheLength", [](TScriptedPeer& p) { p.Send(Bytes("1B 00")); }, Timeout},
        TReplyFailure{"ShortBodyThenSilence", [](TScriptedPeer& p) { p.Send(LogoutFrame().substr(0, 14)); }, Timeout},
        TReplyFailure{"ShortBodyThenClose", [](TScriptedPeer& p) { p.Send(LogoutFrame().substr(0, 14)).Close(); },
                      Timeout},
        TReplyFailure{"ZeroLength", [](TScriptedPeer& p) { p.Send(Bytes("00 00 00 00")); }, Unknown},
        TReplyFailure{"NegativeLength", [](TScriptedPeer& p) { p.Send(Bytes("FF FF FF FF") + "abcd"); }, Timeout},
        TReplyFailure{"LengthAboveTheLimit", [](TScriptedPeer& p) { p.Send(Frame(std::string(1001, 'x'))); },
                      [] { return SReplyTooLong(1001, 1000); }},
        TReplyFailure{"HugeLength", [](TScriptedPeer& p) { p.Send(Bytes("FF FF FF 7F")); },
                      [] { return SReplyTooLong(0x7FFFFFFF, 1000); }},
        TReplyFailure{"GarbageBody", [](TScriptedPeer& p) { p.Send(Frame("garbage, not a component stream")); },
                      Unknown},
        TReplyFailure{"UnregisteredClass", [](TScriptedPeer& p) { p.Send(BodyNaming("TNoSuchPacket")); }, Unknown},
        TReplyFailure{"RegisteredClassThatIsNoPacket", [](TScriptedPeer& p) { p.Send(BodyNaming("TNotAPacket")); },
                      Unknown},
        TReplyFailure{"UnscrambledBody", [](TScriptedPeer& p) { p.Send(Frame(PacketStream(TLogoutPacket()))); },
                      Unknown},
        TReplyFailure{"TruncatedStream",
                      [](TScriptedPeer& p) {
                          const std::string body = Scramble(PacketStream(TLogoutPacket()), ProtocolKey);
                          p.Send(Frame(body.substr(0, body.size() - 2)));
                      },
                      Unknown},
        TReplyFailure{"ServerErrorInAPlainPacket",
                      [](TScriptedPeer& p) { p.Send(ErrorFrame(Utf8ToCp1251("Доступ запрещён"))); },
                      [] { return Utf8ToCp1251("Доступ запрещён"); }},
        TReplyFailure{"ServerErrorInALogoutPacket",
                      [](TScriptedPeer& p) {
                          TLogoutPacket reply;
                          reply.ErrorText = SConnectionLost();
                          p.Send(PacketFrame(reply));
                      },
                      [] { return SConnectionLost(); }}),
    CaseName);

// The first wait for the reply has a limit of its own: a server may be slower to start answering than any later
// read may take, and a silent one is given up at that limit, not at the per-read one.
TEST_F(Exchange, AReplyStartingAfterTheReadLimitButWithinTheFirstWaitArrives)
{
    TExchangeOptions options;
    options.Timeout = 200;
    options.FirstWait = 10000;
    TScriptedPeer peer;
    peer.ReadFrame().Pause(800).Send(PacketFrame(TLogoutPacket())).Close();
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>(), options), NoException);
    ASSERT_TRUE(peer.Finish()) << peer.Error();
}

TEST_F(Exchange, ASilentServerIsGivenUpAtTheFirstWaitNotAtTheReadLimit)
{
    TExchangeOptions options;
    options.Timeout = 20000;
    options.FirstWait = 300;
    TScriptedPeer peer;
    peer.ReadFrame();
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>(), options), SClientTimeout());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(options.Timeout));
    ASSERT_TRUE(peer.Finish()) << peer.Error();
}

// The body grows past the announced length when a read straddles it: the peer sends the rest only after the
// client has taken the first piece (seen by the client's third tick request).
TEST_F(Exchange, LongerBodyThanAnnouncedFails)
{
    // Raised on the client's thread and read by the peer's wait condition on another, hence
    // atomic.
    std::atomic<int> ticks{0};
    TExchangeOptions options = ShortLimits();
    options.TickCount = [&] {
        ++ticks;
        // Real time is still returned; the wrapper only counts the requests.
        return GetTickCount();
    };
    const std::string frame = PacketFrame(TLogoutPacket());
    TScriptedPeer peer;
    // Nine bytes are the length and 5 of 27 body bytes. The second send adds the other 22 and 10
    // zero bytes, so 37 body bytes arrive where 27 were announced.
    peer.ReadFrame().Send(frame.substr(0, 9)).WaitUntil([&] { return ticks.load() >= 3; });
    peer.Send(frame.substr(9) + std::string(10, '\0'));
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>(), options), SClientTimeout());
    EXPECT_TRUE(m_broker.Calls.empty());
    ASSERT_TRUE(peer.Finish()) << peer.Error();
}

// ---------------------------------------------------------------------------------------------------------------
// The tick counter

// The counter wraps during the exchange; an elapsed test that is not an unsigned 32-bit difference ends early.
TEST_F(Exchange, TickCounterWrapDoesNotEndTheBodyLoop)
{
    std::uint32_t tick = 0xFFFFFFFEu; // the second check in the loop already sees 0
    TExchangeOptions options = ShortLimits();
    // Time moves by one per request, not by the clock, so elapsed time equals the number of
    // requests made. Reading 27 body bytes singly stays far below the limit of 200.
    options.TickCount = [&] { return tick++; };
    const std::string frame = PacketFrame(TLogoutPacket());
    TScriptedPeer peer;
    peer.ReadFrame().Send(frame.substr(0, 4));
    // One byte at a time keeps the loop turning, so that it is still running when the counter
    // passes zero.
    for (std::size_t at = 4; at < frame.size(); at += 1) {
        peer.Send(frame.substr(at, 1)).Pause(2);
    }
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>(), options), NoException);
    // The counter only goes up, so a value below its start means that it went through zero.
    EXPECT_LT(tick, 0xFFFFFFFEu); // it did wrap
    EXPECT_EQ(m_broker.CallNames(), "DoLogout");
}

// The budget is spent across the wrap: the loop stops although bytes keep dripping in.
TEST_F(Exchange, TickCounterWrapStillEndsTheBudget)
{
    // This is 64 below the wrap. The requests see 0xFFFFFFC0, then 36, then 136, and the unsigned
    // differences from the start are 100 and 200.
    std::uint32_t tick = 0xFFFFFFC0u;
    int calls = 0;
    TExchangeOptions options = ShortLimits();
    options.TickCount = [&] {
        ++calls;
        const std::uint32_t now = tick;
        tick += 100;
        return now;
    };
    TScriptedPeer peer;
    // Announces 1000 bytes while the loop below offers only 200, so the body can never be complete
    // and only the budget can end the exchange.
    peer.ReadFrame().Send(Bytes("E8 03 00 00"));
    for (int i = 0; i < 200; ++i) {
        peer.Send("x").Pause(5);
    }
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>(), options), SClientTimeout());
    // Three requests are enough by that count; the bound leaves room for two more, yet fails if
    // the loop keeps reading the drip.
    EXPECT_LE(calls, 5); // start, then 100 elapsed, then 200 >= Timeout: stop
    peer.Finish();
}

// ---------------------------------------------------------------------------------------------------------------
// Connecting

struct TConnectFailure
{
    const char* Name;
    std::string Host;
    int Port; // -1: a port that refuses
};

using ::PrintTo;

class ExchangeCannotConnect : public Exchange, public testing::WithParamInterface<TConnectFailure>
{
};

TEST_P(ExchangeCannotConnect, ReportsTheConnectionMessage)
{
    // A bound port that does not listen refuses connections, and no one else can take it meanwhile.
    const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialized, so the port is 0 and bind lets the system choose a free one. getsockname
    // then writes the chosen port back into the same structure, in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(refusing, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length);

    AimAt(GetParam().Host, GetParam().Port == -1 ? ntohs(address.sin_port) : GetParam().Port);
    bool freed = false;
    EXPECT_EQ(Send(std::make_unique<TTrackedLogout>(freed)), SCannotConnect());
    // No frame was ever sent, but the request was already handed over, so it must be freed on this
    // path too.
    EXPECT_TRUE(freed);
    EXPECT_TRUE(m_broker.Calls.empty());
    ::close(refusing);
}

// All five rows must give the same message, whether the host, the port or the connection itself is
// at fault. The .invalid ending is reserved and never resolves. 70000 is above 65535; cut to 16
// bits it would become 4464, a usable port.
INSTANTIATE_TEST_SUITE_P(Cases, ExchangeCannotConnect,
                         testing::Values(TConnectFailure{"Refused", "127.0.0.1", -1},
                                         TConnectFailure{"EmptyHost", "", 8890},
                                         TConnectFailure{"UnknownHost", "kolvane-no-such-host.invalid", 8890},
                                         TConnectFailure{"PortZero", "127.0.0.1", 0},
                                         TConnectFailure{"PortAboveRange", "127.0.0.1", 70000}),
                         CaseName);

// Compared as hex because this source holds UTF-8 while the messages carry one byte per character:
// the first letter is CD here but D0 9D in UTF-8.
TEST_F(Exchange, MessagesAreTheirWindows1251Bytes)
{
    // "Невозможно установить связь с сервером."
    EXPECT_EQ(Hex(SCannotConnect()),
              "CD E5 E2 EE E7 EC EE E6 ED EE 20 F3 F1 F2 E0 ED EE E2 E8 F2 FC 20 F1 E2 FF E7 FC 20 F1 "
              "20 F1 E5 F0 E2 E5 F0 EE EC 2E");
    // "Ошибка открытия соединения."
    EXPECT_EQ(Hex(SOpenFailed()), "CE F8 E8 E1 EA E0 20 EE F2 EA F0 FB F2 E8 FF 20 F1 EE E5 E4 E8 ED E5 ED E8 FF 2E");
    // "Превышено время ожидания клиента."
    EXPECT_EQ(Hex(SClientTimeout()),
              "CF F0 E5 E2 FB F8 E5 ED EE 20 E2 F0 E5 EC FF 20 EE E6 E8 E4 E0 ED E8 FF 20 EA EB E8 "
              "E5 ED F2 E0 2E");
    // "Неизвестный запрос."
    EXPECT_EQ(Hex(SUnknownRequest()), "CD E5 E8 E7 E2 E5 F1 F2 ED FB E9 20 E7 E0 EF F0 EE F1 2E");
}

// Bytes the heap holds in use right now, mapped blocks included (0 where the allocator does not say).
std::size_t HeapInUse()
{
    // Large blocks are usually mapped on their own and counted in hblkhd, not in uordblks, so a
    // body of several megabytes could be missed without the sum. The figure covers the whole
    // process, the peer's thread included.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The most the heap held in use above `base` while the peer waited, sampled from the peer's thread.
class THeapPeak
{
public:
    // What the heap holds before the exchange starts, taken once everything else of the test is in place.
    void SetBase() { m_base = HeapInUse(); }
    // Call SetBase before the peer starts: m_base is a plain value that the sampling thread must
    // not race with.
    std::size_t Base() const { return m_base; }
    // A peer step that samples until `done` holds.
    std::function<bool()> SampleUntil(const std::atomic<bool>& done)
    {
        // Holds this object and the flag by reference, so both must live until the peer has
        // finished. Each call takes a sample before it reports the flag, so at least one is taken
        // even if the flag is already set.
        return [this, &done] {
            const std::size_t now = HeapInUse();
            std::size_t seen = m_peak.load();
            // A failed exchange reloads seen with the current peak, so the loop ends once the
            // sample is stored or a higher one is already there.
            while (now > seen && !m_peak.compare_exchange_weak(seen, now)) {
            }
            return done.load();
        };
    }
    // Both values are unsigned, so a peak below the base gives 0 and not a huge wrapped number.
    std::size_t AboveBase() const { return m_peak.load() > m_base ? m_peak.load() - m_base : 0; }

private:
    std::size_t m_base = 0;
    std::atomic<std::size_t> m_peak{0};
};

TEST_F(Exchange, ARefusedReplyLengthAllocatesNothingForTheBody)
{
    const std::int32_t limit = 32 * 1024 * 1024;
    TScriptedPeer peer;
    std::atomic<bool> done{false};
    THeapPeak peak;
    std::uint8_t head[FrameHeaderSize];
    EncodeFrameLength(head, static_cast<std::size_t>(limit) + 1);
    peer.ReadFrame()
        .Send(std::string(reinterpret_cast<const char*>(head), sizeof head))
        .WaitUntil(peak.SampleUntil(done));
    peak.SetBase();
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    TExchangeOptions options = ShortLimits();
    options.MaxReplyLength = limit;
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>(), options), SReplyTooLong(std::int64_t{limit} + 1, limit));
    done = true;
    peer.Finish();
    EXPECT_LT(peak.AboveBase(), std::size_t{4 * 1024 * 1024});
}

// A broker that notes the heap in use when the reply reaches it: the exchange's working blocks are all alive then.
class THeapNotingBroker : public TTestClientBroker
{
public:
    void DoLogout(TLogoutPacket& packet) override
    {
        // Read before the base class records the call, so the record's own allocations are not
        // counted.
        InUseAtComplete = HeapInUse();
        TTestClientBroker::DoLogout(packet);
    }
    // Stays 0 if no logout is completed.
    std::size_t InUseAtComplete = 0;
};

TEST_F(Exchange, TheReplyIsHeldInOneBlockFreedWhenTheExchangeEnds)
{
    // The reply's body is about `size` bytes, most of them its Sign; rebuilt, the Sign takes `size` bytes again.
    constexpr std::size_t size = 8 * 1024 * 1024;
    TLogoutPacket reply;
    reply.Sign = std::string(size, 's');
    const std::string frame = PacketFrame(reply);
    // clear alone keeps the capacity, so shrink_to_fit asks for the 8 MiB to be given back before
    // the base is measured.
    reply.Sign.clear();
    reply.Sign.shrink_to_fit();

    TScriptedPeer peer;
    std::atomic<bool> done{false};
    THeapPeak peak;
    // Half the body, a pause the client spends waiting with its buffers taken, then the rest.
    peer.ReadFrame()
        .Send(frame.substr(0, frame.size() / 2))
        .WaitUntil(peak.SampleUntil(done))
        .Send(frame.substr(frame.size() / 2))
        .Close();
    THeapNotingBroker broker;
    peak.SetBase();
    const std::size_t base = peak.Base();
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    TExchangeOptions options = ShortLimits();
    // The test's own thread is blocked in SendPacket, so another one has to end the peer's wait.
    // The 50 ms give the sampler time to run and stay below the client's 200 ms limits.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;
    });
    // Calls SendPacket directly because Send always passes the fixture's broker, and this test
    // needs the one that notes the heap.
    EXPECT_NO_THROW(SendPacket(m_socket, broker, std::make_unique<TLogoutPacket>(), options));
    release.join();
    peer.Finish();
    // Measured once both threads have ended, so what they held while running does not count.
    const std::size_t after = HeapInUse();
    if (base == 0 && after == 0) {
        GTEST_SKIP() << "the allocator does not report what it holds";
    }
    // While collecting: one block of the announced length (the peer holds its frame copy as well).
    EXPECT_LT(peak.AboveBase(), size + size / 2);
    // At Complete: that block and the rebuilt Sign.
    EXPECT_LT(broker.InUseAtComplete - std::min(broker.InUseAtComplete, base), 2 * size + size / 2);
    // Afterwards: nothing of the exchange is kept.
    EXPECT_LT(after - std::min(after, base), size / 2);
}

TEST(ExchangeDefaults, AreTheProtocolsLimits)
{
    const TExchangeOptions options;
    // The leading :: is needed to reach the protocol's constant, since this namespace has a
    // function called Timeout.
    EXPECT_EQ(::Timeout, 60000u);
    EXPECT_EQ(options.Timeout, 60000u);
    EXPECT_EQ(options.FirstWait, 120000u);
    EXPECT_EQ(options.MaxReplyLength, 64 * 1024 * 1024);
    EXPECT_FALSE(options.TickCount) << "the system's tick count";
}

TEST_F(Exchange, CancelledPrepareOpensNoConnection)
{
    TScriptedPeer peer; // listening, never started: a connection would wait in its queue
    AimAt(peer.Address(), peer.Port());
    m_broker.CancelLogin = true;
    // An empty string is the message of an exception that was raised, not a quiet success, which
    // would give NoException.
    EXPECT_EQ(Send(std::make_unique<TLoginPacket>()), "");
    EXPECT_EQ(m_broker.CallNames(), "DoAuthorize");
    EXPECT_FALSE(peer.HasPendingConnection());
}

TEST_F(Exchange, NonBlockingSocketFailsAfterConnectingAndEndsClosed)
{
    TScriptedPeer peer;
    peer.Start();
    AimAt(peer.Address(), peer.Port());
    // Set before the connection is made, yet it is reported only after connecting: the peer must
    // see a client arrive and then close. The fixture is built anew for each test, so the setting
    // does not carry over.
    m_socket.ClientType = TClientType::ctNonBlocking;
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>()), "Socket must be in blocking mode");
    ASSERT_TRUE(peer.Finish()) << peer.Error();
    EXPECT_TRUE(peer.ClientClosed());
}

class ExchangeViaLocalhost : public Exchange, public testing::WithParamInterface<TLoopback>
{
};

TEST_P(ExchangeViaLocalhost, ReachesAServerOnThatLoopbackAddress)
{
    const TLoopback family = GetParam();
    // Both checks are needed: the machine may have the address while localhost resolves only to
    // the other family.
    if (!LoopbackAvailable(family) || !LocalhostResolvesTo(family)) {
        GTEST_SKIP() << "localhost does not lead to this loopback address on this machine";
    }
    TTestServerBroker serverBroker;
    TTestServer server(serverBroker, family);
    AimAt("localhost", server.Port());
    EXPECT_EQ(Send(std::make_unique<TLoginPacket>()), NoException);
    // The sign was issued by the server and stored by the client's completion, so finding it live
    // on the server ties both ends of the login together.
    EXPECT_TRUE(serverBroker.IsLive(m_broker.Sign));
}

// The lambda gives the cases readable names; the default would number them.
INSTANTIATE_TEST_SUITE_P(Families, ExchangeViaLocalhost, testing::Values(TLoopback::IPv4, TLoopback::IPv6),
                         [](const auto& info) { return info.param == TLoopback::IPv4 ? "IPv4" : "IPv6"; });

TEST_F(Exchange, NumericIPv6HostReachesAnIPv6Server)
{
    // Unlike the localhost test, a numeric address needs no name lookup, so only the address
    // itself has to be available.
    if (!LoopbackAvailable(TLoopback::IPv6)) {
        GTEST_SKIP() << "no ::1 on this machine";
    }
    TTestServerBroker serverBroker;
    TTestServer server(serverBroker, TLoopback::IPv6);
    AimAt("::1", server.Port());
    EXPECT_EQ(Send(std::make_unique<TLoginPacket>()), NoException);
    EXPECT_TRUE(serverBroker.IsLive(m_broker.Sign));
}

// ---------------------------------------------------------------------------------------------------------------
// Against the serving loop

TEST_F(Exchange, ASessionAgainstTheTestServer)
{
    TTestServerBroker serverBroker;
    TTestServer server(serverBroker);
    AimAt(server.Address(), server.Port());

    m_broker.Password = "wrong";
    // The refused login counts as an authorization but not as a completed login, which is why
    // DoAuthorize appears twice and DoLogin once below.
    EXPECT_EQ(Send(std::make_unique<TLoginPacket>()), SInvalidLogin());
    EXPECT_EQ(m_broker.Sign, "");

    m_broker.Password = "secret";
    EXPECT_EQ(Send(std::make_unique<TLoginPacket>()), NoException);
    // Copied now because the logout below clears the broker's Sign, and the stale sign check needs
    // the old value.
    const std::string sign = m_broker.Sign;
    EXPECT_TRUE(serverBroker.IsLive(sign));

    auto add = std::make_unique<TRegUserPacket>();
    add->Users.Add(RegUser(-1, "Guest"));
    EXPECT_EQ(Send(std::move(add)), NoException);
    EXPECT_EQ(Send(std::make_unique<TActiveUserPacket>()), NoException);
    EXPECT_EQ(Send(std::make_unique<TLogoutPacket>()), NoException);
    EXPECT_EQ(m_broker.Sign, "");
    EXPECT_FALSE(serverBroker.IsLive(sign));

    m_broker.Sign = sign; // a stale sign
    EXPECT_EQ(Send(std::make_unique<TRegUserPacket>()), SConnectionLost());
    // A failed request leaves the client's sign alone; only a completed logout clears it.
    EXPECT_EQ(m_broker.Sign, sign);

    ASSERT_EQ(m_broker.CallNames(), "DoAuthorize DoAuthorize DoLogin DoRegUsers DoActiveUsers DoLogout");
    // Index 3 is DoRegUsers: the test broker's two initial users and the added Guest. Index 4 is
    // DoActiveUsers, with this one session.
    EXPECT_EQ(m_broker.Calls[3].UserCount, 3);
    EXPECT_EQ(m_broker.Calls[4].UserCount, 1);
    // Counts exchanges, not successes: two logins, the added user, the active users, the logout
    // and the request with the stale sign.
    EXPECT_EQ(server.Served(), 6);
}

TEST_F(Exchange, ALargeReplyArrivesWhole)
{
    TTestServerBroker serverBroker;
    for (int id = 10; id < 5010; ++id) {
        serverBroker.AddUser(id, "user" + std::to_string(id), std::string(40, 'p'), id % 2 == 0);
    }
    // The session is opened directly on the server's broker, so no login exchange takes place and
    // DoRegUsers is the only call recorded.
    const std::string sign = serverBroker.OpenSession("Admin");
    TTestServer server(serverBroker);
    AimAt(server.Address(), server.Port());
    m_broker.Sign = sign;
    EXPECT_EQ(Send(std::make_unique<TRegUserPacket>()), NoException);
    ASSERT_EQ(m_broker.CallNames(), "DoRegUsers");
    // Ids 10 to 5009 make 5000 users, and the two initial ones bring the list to 5002.
    EXPECT_EQ(m_broker.Calls[0].UserCount, 5002);
}

} // namespace
