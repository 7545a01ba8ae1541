#include "protocol/SendPacketUnit.h"

#include "platform/Classes.h"
#include "platform/Cp1251.h"
#include "platform/SystemInfo.h"
#include "platform/Wipe.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"

#include <algorithm>
#include <cstdio>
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

std::string SReplyTooLong(std::int64_t announced, std::int32_t limit)
{
    char sizes[96];
    std::snprintf(sizes, sizeof sizes, "%.1f", static_cast<double>(announced) / (1024.0 * 1024.0));
    const std::int64_t limitMiB = (static_cast<std::int64_t>(limit) + 1024 * 1024 - 1) / (1024 * 1024);
    return Utf8ToCp1251("Ответ сервера (" + std::string(sizes) +
                        " МиБ) больше предела клиента: " + std::to_string(limitMiB) + " МиБ (настройка MaxReplyMiB).");
}

bool IsReplyTooLong(std::string_view message)
{
    static const std::string head = Utf8ToCp1251("Ответ сервера (");
    static const std::string tail = Utf8ToCp1251(" МиБ (настройка MaxReplyMiB).");
    return message.size() > head.size() + tail.size() && message.substr(0, head.size()) == head &&
           message.substr(message.size() - tail.size()) == tail;
}

std::optional<std::int32_t> ParseReplyMiB(std::string_view text)
{
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > MostReplyMiB) {
        return std::nullopt;
    }
    return value;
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

// Opens the connection; a failure to connect leaves the socket closed.
void Connect(TClientSocket& socket)
{
    try {
        socket.SetActive(true);
    } catch (...) {
        socket.SetActive(false);
        throw Exception(SCannotConnect());
    }
}

// Sends `packet` as one frame: the whole body is built in memory, scrambled, before the first byte goes out.
// The request is freed once saved; the bytes it left in `memory` are cleared.
void SendRequest(TWinSocketStream& stream, TXORCryptoStream& crypto, TMemoryStream& memory,
                 std::unique_ptr<TPacket> packet)
{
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
}

// Why the reply cannot be taken with the length it announced (`announced` false: no whole length came), or
// nothing when it can.
std::optional<std::string> LengthRefusal(bool announced, std::int32_t length, std::int32_t maxReplyLength)
{
    if (announced && length > maxReplyLength) {
        // Longer than this client takes: said so, with the limit, before anything is allocated for it.
        return SReplyTooLong(length, maxReplyLength);
    }
    if (!announced || !FrameLengthAccepted(length, maxReplyLength)) {
        // Nothing is allocated for a length that cannot be right.
        return SClientTimeout();
    }
    return std::nullopt;
}

// Receives the reply body straight into `memory`'s block, made exactly `expected` bytes long: the one receive
// buffer of the exchange, freed with the stream. Bytes beyond the expected length land in a small scratch
// block; they are counted, not kept. Gives the number of bytes that came, those beyond included.
std::size_t CollectBody(TWinSocketStream& stream, TMemoryStream& memory, std::size_t expected,
                        const TExchangeOptions& options)
{
    const auto tickCount = options.TickCount ? options.TickCount : std::function<std::uint32_t()>(GetTickCount);
    memory.Reserve(expected);
    std::uint8_t beyond[64];
    std::size_t collected = 0;

    // One budget of `Timeout` for the whole body, counted from the start tick as an unsigned 32-bit difference so
    // a wrap of the counter does not end it early; each wait and read has its own limit too.
    const std::uint32_t start = tickCount();
    while (collected != expected) {
        if (static_cast<std::uint32_t>(tickCount() - start) >= options.Timeout) {
            break;
        }
        if (!stream.WaitForData(options.Timeout)) {
            break;
        }
        // Up to the expected length each time, appended still scrambled, past the scrambling stream.
        const std::size_t room = expected - std::min(collected, expected);
        const std::size_t extra = std::min(sizeof beyond, expected - room);
        const std::size_t n = stream.ReadScattered(memory.Spare(), room, beyond, extra);
        if (n == 0) {
            break; // readable but nothing came: the server has closed, no more bytes can arrive
        }
        memory.Extend(std::min(n, room));
        collected += n;
    }
    return collected;
}

// Completes a reply that carries only `message`, so that the broker raises it.
void CompleteWithError(TAbstractClientBroker& broker, const std::string& message)
{
    const std::unique_ptr<TPacket> reply = ErrorPacket(message);
    reply->Broker = &broker;
    reply->Complete();
}

} // namespace

void SendPacket(TClientSocket& socket, TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet,
                const TExchangeOptions& options)
{
    // Bind and prepare before any connection exists; a failure here frees the request and passes unchanged.
    packet->Broker = &broker;
    packet->Prepare();

    Connect(socket);
    const TCloseOnExit closeSocket(socket);
    if (!socket.Active()) {
        throw Exception(SOpenFailed());
    }

    // Destroyed in reverse: the socket stream first, then the scrambling stream, then the memory stream.
    TMemoryStream memory;
    TXORCryptoStream crypto(memory);
    crypto.Key = ProtocolKey;
    TWinSocketStream stream(socket, options.Timeout);
    SendRequest(stream, crypto, memory, std::move(packet));

    // First wait: the server may take up to twice the per-call limit to start answering. A closed connection
    // counts as data here and then shows as a missing length.
    if (!stream.WaitForData(options.FirstWait)) {
        throw Exception(SClientTimeout());
    }
    std::int32_t length = 0;
    const bool announced = ReadReplyLength(stream, options.Timeout, length);
    if (const std::optional<std::string> refusal = LengthRefusal(announced, length, options.MaxReplyLength)) {
        CompleteWithError(broker, *refusal);
        return;
    }
    const auto expected = static_cast<std::size_t>(length);
    if (CollectBody(stream, memory, expected, options) != expected) {
        CompleteWithError(broker, SClientTimeout());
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
