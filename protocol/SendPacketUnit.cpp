#include "protocol/SendPacketUnit.h"

#include "platform/Classes.h"
#include "platform/Cp1251.h"
#include "platform/SystemInfo.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"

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

// The memory stream and the receive buffer of an exchange are kept for the next one on the same thread, so that
// a large reply is not mapped and faulted in afresh each time. An exchange takes them over for its duration (a
// nested exchange, which finds none, makes its own) and hands them back cleared; blocks above KeptBufferLimit
// are freed instead of kept.
constexpr std::size_t KeptBufferLimit = 16 * 1024 * 1024;

struct TSpareBuffers
{
    std::unique_ptr<TMemoryStream> Memory;
    std::unique_ptr<std::uint8_t[]> Receive;
    std::size_t ReceiveSize = 0;
};

thread_local TSpareBuffers Spare;

class TExchangeBuffers
{
public:
    TExchangeBuffers()
        : m_memory(Spare.Memory ? std::move(Spare.Memory) : std::make_unique<TMemoryStream>()),
          m_receive(std::move(Spare.Receive)), m_receiveSize(std::exchange(Spare.ReceiveSize, 0))
    {
        m_memory->Clear();
    }
    TExchangeBuffers(const TExchangeBuffers&) = delete;
    TExchangeBuffers& operator=(const TExchangeBuffers&) = delete;
    ~TExchangeBuffers()
    {
        if (m_memory->Capacity() <= KeptBufferLimit) {
            m_memory->Clear();
            Spare.Memory = std::move(m_memory);
        }
        if (m_receiveSize <= KeptBufferLimit) {
            Spare.Receive = std::move(m_receive);
            Spare.ReceiveSize = m_receiveSize;
        }
    }

    TMemoryStream& Memory() { return *m_memory; }
    // A receive buffer of at least `size` bytes.
    std::uint8_t* Receive(std::size_t size)
    {
        if (!m_receive || m_receiveSize < size) {
            m_receive.reset(); // the old block goes before the new one is taken
            m_receiveSize = 0;
            m_receive.reset(new std::uint8_t[size]);
            m_receiveSize = size;
        }
        return m_receive.get();
    }

private:
    std::unique_ptr<TMemoryStream> m_memory;
    std::unique_ptr<std::uint8_t[]> m_receive;
    std::size_t m_receiveSize;
};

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
    TExchangeBuffers buffers;
    TMemoryStream& memory = buffers.Memory();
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
    memory.Clear();

    // First wait: the server may take up to twice the per-call limit to start answering. A closed connection
    // counts as data here and then shows as a missing length.
    if (!stream.WaitForData(options.FirstWait)) {
        throw Exception(SClientTimeout());
    }

    std::unique_ptr<TPacket> reply;
    std::int32_t length = 0;
    if (!ReadReplyLength(stream, options.Timeout, length) || !FrameLengthAccepted(length, options.MaxReplyLength)) {
        // Nothing is allocated for a length that cannot be right.
        reply = ErrorPacket(SClientTimeout());
    } else {
        const auto expected = static_cast<std::int64_t>(length);
        const auto readSize = static_cast<std::size_t>(length);
        std::uint8_t* const buffer = buffers.Receive(readSize);
        memory.Reserve(readSize);

        // Body loop: one budget of `Timeout` for the whole body, counted from the start tick as an unsigned 32-bit
        // difference so a wrap of the counter does not end it early; each wait and read has its own limit too.
        const std::uint32_t start = tickCount();
        for (;;) {
            if (crypto.Size() == expected) {
                break;
            }
            if (static_cast<std::uint32_t>(tickCount() - start) >= options.Timeout) {
                break;
            }
            if (!stream.WaitForData(options.Timeout)) {
                break;
            }
            // Up to the whole announced length each time, appended still scrambled, past the scrambling stream.
            const std::size_t n = stream.Read(buffer, readSize);
            if (n == 0) {
                break; // readable but nothing came: the server has closed, no more bytes can arrive
            }
            memory.WriteBuffer(buffer, n);
        }

        CompleteReply(crypto, expected, broker);
        return;
    }

    reply->Broker = &broker;
    reply->Complete();
}

void CompleteReply(TCryptoStream& body, std::int64_t announced, TAbstractClientBroker& broker)
{
    std::unique_ptr<TPacket> reply;
    try {
        if (body.Size() != announced) {
            throw Exception(SClientTimeout());
        }
        try {
            body.SetPosition(0);
            reply = LoadPacket(body);
        } catch (...) {
            throw Exception(SUnknownRequest());
        }
    } catch (const Exception& error) {
        reply = ErrorPacket(error.Message());
    }
    reply->Broker = &broker;
    reply->Complete();
}
