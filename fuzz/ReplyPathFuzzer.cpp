// The client's reply path without a network: the input is what a fake peer sends (four length bytes, then the
// body as it arrives), collected into memory and run through CompleteReply, the code SendPacket uses for every
// collected reply, against a broker that reads everything it is handed.
//
// Acceptable: a normal return, or Exception carrying the reply's error text or the exchange's own messages.
#include "fuzz/FuzzSupport.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"
#include "protocol/SendPacketUnit.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Reads every field it is given, so a record left half-built or freed too early shows up under the sanitizers.
class TReadingBroker : public TAbstractClientBroker
{
public:
    void DoAuthorize(TUserSignPacket& packet) override { Touch(packet.Sign); }
    void DoLogin(TLoginPacket& packet) override
    {
        Touch(packet.UserName);
        Touch(packet.Password);
        Touch(packet.Computer);
        if (packet.Sign != Sign) {
            Fail("login reply sign not copied into the broker");
        }
    }
    void DoLogout(TLogoutPacket&) override
    {
        if (!Sign.empty()) {
            Fail("sign still set during DoLogout");
        }
    }
    void DoActiveUsers(TActiveUserPacket& packet) override
    {
        for (int i = 0; i < packet.Users.Count(); ++i) {
            const TActiveUser* user = packet.Users.Items(i);
            if (user == nullptr) {
                Fail("empty or foreign entry in a rebuilt sessions list");
            }
            Touch(user->Name);
            Touch(user->Session);
            Touch(user->Computer);
            m_sum += static_cast<std::uint32_t>(user->Time) + user->Web;
        }
    }
    void DoRegUsers(TRegUserPacket& packet) override
    {
        for (int i = 0; i < packet.Users.Count(); ++i) {
            const TRegUser* user = packet.Users.Items(i);
            if (user == nullptr) {
                Fail("empty entry in a rebuilt users list");
            }
            Touch(user->Name);
            Touch(user->Password);
            m_sum += static_cast<std::uint32_t>(user->ID) + user->Admin;
        }
    }

private:
    void Touch(const std::string& text)
    {
        for (char c : text) {
            m_sum += static_cast<std::uint8_t>(c);
        }
    }

    std::uint32_t m_sum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool registered = (RegisterPacketClasses(), true);
    (void)registered;
    if (size < FrameHeaderSize) {
        return 0; // no length: SendPacket stops before collecting anything
    }
    const std::int32_t announced = DecodeFrameLength(data);
    if (!FrameLengthAccepted(announced, TExchangeOptions().MaxReplyLength)) {
        return 0; // refused before anything is allocated or collected
    }

    TMemoryStream memory;
    Fill(memory, data + FrameHeaderSize, size - FrameHeaderSize);
    TXORCryptoStream crypto(memory);
    crypto.Key = ProtocolKey;
    TReadingBroker broker;
    broker.Sign = "old sign";
    const std::string before = broker.Sign;
    try {
        CompleteReply(crypto, announced, broker);
    } catch (const Exception& e) {
        if (static_cast<std::int64_t>(size - FrameHeaderSize) != announced && e.Message() != SClientTimeout()) {
            Fail("a reply of the wrong size did not time out:", e.Message());
        }
        if (e.Message().empty()) {
            Fail("a failed reply raised an empty message");
        }
        if (broker.Sign != before) {
            Fail("a failed reply changed the broker's sign");
        }
    }
    return 0;
}
