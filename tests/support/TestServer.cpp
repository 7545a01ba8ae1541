/*
 * Builds scrambled protocol frames and answers them the way a server would. A request body is
 * loaded as a packet, executed against a broker and serialised again as the reply; TTestServer
 * puts that step behind a loopback socket, and ExchangeWith drives the client side.
 */
#include "tests/support/TestServer.h"

#include "platform/SysUtils.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/Frame.h"
#include "protocol/ProtocolKey.h"
#include "protocol/SendPacketUnit.h"
#include "tests/support/TestStreams.h"

std::string PacketStream(const TComponent& object)
{
    TMemoryStream stream;
    SaveObject(stream, object);
    return Content(stream);
}

std::string Scramble(std::string bytes, std::uint8_t key)
{
    // XOR undoes itself, so the same call also unscrambles: 0x41 with key 0x0F gives 0x4E, and
    // 0x4E gives 0x41 again.
    XorBytes(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), key);
    return bytes;
}

std::string PacketFrame(const TComponent& object)
{
    return Frame(Scramble(PacketStream(object), ProtocolKey));
}

std::string ErrorFrame(const std::string& message)
{
    TPacket packet;
    packet.ErrorText = message;
    packet.Version = ProtocolVersion;
    return PacketFrame(packet);
}

std::string ServeRequestBody(const std::string& scrambledRequest, TAbstractClientBroker& broker)
{
    TMemoryStream memory;
    TXORCryptoStream crypto(memory);
    crypto.Key = ProtocolKey;
    // Written to the memory stream directly, since the bytes are already scrambled; reading them
    // through `crypto` then unscrambles them.
    memory.WriteBuffer(scrambledRequest.data(), scrambledRequest.size());
    memory.SetPosition(0);

    std::unique_ptr<TPacket> reply;
    try {
        std::unique_ptr<TPacket> request = LoadPacket(crypto);
        request->Broker = &broker;
        request->Execute();
        request->ErrorText.clear();
        reply = std::move(request);
    } catch (const Exception& error) {
        // Loading may have failed before any request existed, so the error travels in a new
        // packet. Only Exception is turned into a reply; other types pass to the caller.
        reply = std::make_unique<TPacket>();
        reply->ErrorText = error.Message();
        reply->Version = ProtocolVersion;
    }
    // The stream is reused, so the request bytes must go before the reply is written.
    memory.Clear();
    SaveObject(crypto, *reply);
    return Content(memory);
}

namespace {

// Called while m_peer's arguments are being built, so the packet classes are registered before a
// first frame can reach LoadPacket.
TAbstractClientBroker& Registered(TAbstractClientBroker& broker)
{
    RegisterPacketClasses();
    return broker;
}

} // namespace

TTestServer::TTestServer(TAbstractClientBroker& broker, TLoopback family)
    : m_peer([&server = Registered(broker)](
                 const std::string& frame) { return Frame(ServeRequestBody(frame.substr(FrameHeaderSize), server)); },
             {.Family = family, .AwaitClientClose = true})
{
}

std::string ExchangeWith(std::uint16_t port, TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet,
                         std::uint32_t limitMs)
{
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = port;
    TExchangeOptions options;
    options.Timeout = limitMs;
    options.FirstWait = limitMs;
    try {
        SendPacket(socket, broker, std::move(packet), options);
    } catch (const Exception& error) {
        return error.Message().empty() ? std::string("(empty message)") : error.Message();
    }
    return {};
}
