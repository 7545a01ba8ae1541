#include "protocol/SendPacketUnit.h"

#include "platform/Classes.h"
#include "platform/Cp1251.h"
#include "platform/SystemInfo.h"
#include "platform/Wipe.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"

#if defined(__GLIBC__)
#endif

#include <algorithm>
#include <utility>

const std::string& SCannotConnect()
{
    static const std::string text = Utf8ToCp1251("Невозможно установить связь с сервером.");
    return text;
}

const std::string& SOpenFailed()
{
    static const std::string text = Utf8ToCp1251("Ошибка открытия соединения.");
    return text;
}

const std::string& SClientTimeout()
{
    static const std::string text = Utf8ToCp1251("Превышено время ожидания клиента.");
    return text;
}

namespace {

// Closes the socket when the exchange ends, whichever way it ends.
class TCloseOnExit
{
public:
    explicit TCloseOnExit(TClientSocket& socket) : m_socket(socket) {}
    TCloseOnExit(const TCloseOnExit&) = delete;
    TCloseOnExit& operator=(const TCloseOnExit&) = delete;
    ~TCloseOnExit() { m_socket.SetActive(false); }

private:
    TClientSocket& m_socket;
};

// Reads the four length bytes. The first read may bring fewer; the rest is read with the same per-call limits.
// False when the connection ends or goes quiet before all four came.
bool ReadReplyLength(TWinSocketStream& stream, std::uint32_t timeout, std::int32_t& length)
{
    std::uint8_t head[FrameHeaderSize];
    std::size_t got = stream.Read(head, sizeof head);
    while (got > 0 && got < sizeof head) {
        if (!stream.WaitForData(timeout)) {
            return false;
        }
        const std::size_t n = stream.Read(head + got, sizeof head - got);
        if (n == 0) {
            return false;
        }
        got += n;
    }
    if (got != sizeof head) {
        return false;
    }
    length = DecodeFrameLength(head);
    return true;
}

} // namespace

void SendPacket(TClientSocket& socket, TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet,
                const TExchangeOptions& options)
{
    const auto tickCount = options.TickCount ? options.TickCount : std::function<std::uint32_t()>(GetTickCount);

    // Bind and prepare before any connection exists; a failure here frees the request and passes unchanged.
    packet->Broker = &broker;
    packet->Prepare();

    try {
        socket.SetActive(true);
    } catch (...) {
        socket.SetActive(false);
        throw Exception(SCannotConnect());
    }
    const TCloseOnExit closeSocket(socket);
    if (!socket.Active()) {
        throw Exception(SOpenFailed());
    }

    // Destroyed in reverse: the socket stream first, then the scrambling stream, then the memory stream.
    TMemoryStream memory;
    TXORCryptoStream crypto(memory);
    crypto.Key = ProtocolKey;
    TWinSocketStream stream(socket, options.Timeout);

    // The whole request body is built in memory, scrambled, before the first byte goes out.
    SaveObject(crypto, *packet);
    packet.reset();
    crypto.SetPosition(0);
    const auto requestLength = static_cast<std::uint32_t>(crypto.Size());
    std::uint8_t head[FrameHeaderSize];
    EncodeFrameLength(head, requestLength);
    // Length and body leave in one gathered send; the count is not checked, a short request shows in the reply.
    stream.WriteGathered(head, sizeof head, memory.Memory(), requestLength);
    // A login or a user change carries a password: the scrambling hides nothing, so the bytes are cleared.
    WipeBytes(memory.Memory(), requestLength);
    memory.Clear();

    // First wait: the server may take up to twice the per-call limit to start answering. A closed connection
    // counts as data here and then shows as a missing length.
    if (!stream.WaitForData(options.FirstWait)) {
        throw Exception(SClientTimeout());
    }

    std::int32_t length = 0;
    if (!ReadReplyLength(stream, options.Timeout, length) || !FrameLengthAccepted(length, options.MaxReplyLength)) {
        // Nothing is allocated for a length that cannot be right.
        const std::unique_ptr<TPacket> reply = ErrorPacket(SClientTimeout());
        reply->Broker = &broker;
        reply->Complete();
        return;
    }

    // The body is received straight into the memory stream's block, made exactly the announced length: the one
    // receive buffer of the exchange, freed with the stream. Bytes beyond the announced length land in a small
    // scratch block; they are counted, not kept, and make the reply too long.
    const auto expected = static_cast<std::size_t>(length);
    memory.Reserve(expected);
    std::uint8_t beyond[64];
    std::size_t collected = 0;

    // Body loop: one budget of `Timeout` for the whole body, counted from the start tick as an unsigned 32-bit
    // difference so a wrap of the counter does not end it early; each wait and read has its own limit too.
    const std::uint32_t start = tickCount();
    for (;;) {
        if (collected == expected) {
            break;
        }
        if (static_cast<std::uint32_t>(tickCount() - start) >= options.Timeout) {
            break;
        }
        if (!stream.WaitForData(options.Timeout)) {
            break;
        }
        // Up to the announced length each time, appended still scrambled, past the scrambling stream.
        const std::size_t room = expected - std::min(collected, expected);
        const std::size_t extra = std::min(sizeof beyond, expected - room);
        const std::size_t n = stream.ReadScattered(memory.Spare(), room, beyond, extra);
        if (n == 0) {
            break; // readable but nothing came: the server has closed, no more bytes can arrive
        }
        memory.Extend(std::min(n, room));
        collected += n;
    }

    if (collected != expected) {
        const std::unique_ptr<TPacket> reply = ErrorPacket(SClientTimeout());
        reply->Broker = &broker;
        reply->Complete();
        return;
    }
    CompleteReply(crypto, length, broker, options.MakeReply);
}

void CompleteReply(TCryptoStream& body, std::int64_t announced, TAbstractClientBroker& broker, const TObjectMaker& make)
{
    std::unique_ptr<TPacket> reply;
    try {
        if (body.Size() != announced) {
            throw Exception(SClientTimeout());
        }
        try {
            body.SetPosition(0);
            reply = LoadPacket(body, make);
        } catch (...) {
            throw Exception(SUnknownRequest());
        }
    } catch (const Exception& error) {
        reply = ErrorPacket(error.Message());
    }
    reply->Broker = &broker;
    reply->Complete();
}
