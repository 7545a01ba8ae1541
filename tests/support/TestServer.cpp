#include "tests/support/TestServer.h"

#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"
#include "protocol/SendPacketUnit.h"
#include "platform/SysUtils.h"
#include "tests/support/TestStreams.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int SliceMs = 10;
constexpr int StepLimitMs = 10000;
constexpr std::uint32_t LargestRequest = 16u * 1024 * 1024;

} // namespace

std::string PacketStream(const TComponent& object)
{
    TMemoryStream stream;
    SaveObject(stream, object);
    return Content(stream);
}

std::string Scramble(std::string bytes, std::uint8_t key)
{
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
        reply = std::make_unique<TPacket>();
        reply->ErrorText = error.Message();
        reply->Version = ProtocolVersion;
    }
    memory.Clear();
    SaveObject(crypto, *reply);
    return Content(memory);
}

TTestServer::TTestServer(TAbstractClientBroker& broker, TLoopback family) : m_broker(broker), m_family(family)
{
    RegisterPacketClasses();
    m_listen = ListenOnLoopback(family, m_port);
    if (m_listen < 0) {
        throw std::runtime_error(std::string("test server cannot listen: ") + std::strerror(errno));
    }
    m_thread = std::thread([this] { Run(); });
}

TTestServer::~TTestServer()
{
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

std::string TTestServer::Address() const
{
    return m_family == TLoopback::IPv4 ? "127.0.0.1" : "::1";
}

bool TTestServer::WaitReadable(int fd, int limitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!m_stop) {
        pollfd entry{fd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, SliceMs);
        if (rc > 0) {
            return true;
        }
        if ((rc < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
    return false;
}

void TTestServer::Run()
{
    while (!m_stop) {
        if (!WaitReadable(m_listen, StepLimitMs)) {
            continue;
        }
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ServeOne(fd);
        ::close(fd);
    }
}

void TTestServer::ServeOne(int fd)
{
    auto readExactly = [&](std::string& into, std::size_t count) {
        char buffer[4096];
        while (into.size() < count) {
            if (!WaitReadable(fd, StepLimitMs)) {
                return false;
            }
            const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - into.size()), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            into.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    };

    std::string head;
    if (!readExactly(head, 4)) {
        return;
    }
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
        length = (length << 8) | static_cast<std::uint8_t>(head[static_cast<std::size_t>(i)]);
    }
    std::string body;
    if (length > LargestRequest || !readExactly(body, length)) {
        return;
    }
    const std::string reply = Frame(ServeRequestBody(body, m_broker));
    ++m_served;
    std::size_t sent = 0;
    while (sent < reply.size()) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
    // The client closes the connection once it has the reply.
    char rest[256];
    while (WaitReadable(fd, StepLimitMs) && ::recv(fd, rest, sizeof rest, 0) > 0) {
    }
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
