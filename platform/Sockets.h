// Blocking TCP client socket and a time-bounded stream over it.
//
// `TClientSocket` holds `Host` and `Port`; opening resolves the host (every address getaddrinfo gives, tried in
// turn) and connects, blocking. `TWinSocketStream` reads and writes the connected socket with a time limit per
// call, through the socket's channel when it has one (platform/SecureChannel.h). Neither ever raises SIGPIPE: a
// write to a closed peer fails with ESocketError (platform/SocketError.h) instead.
#pragma once

#include "platform/Classes.h"
#include "platform/SecureChannel.h"
#include "platform/SocketError.h"
#include "platform/SysUtils.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

enum class TClientType
{
    ctNonBlocking,
    ctBlocking,
};

// One address a host name resolves to, with the port filled in.
struct TSocketAddress
{
    sockaddr_storage Address{};
    socklen_t Length = 0;
};

class TClientSocket
{
public:
    // How Host and Port become the addresses to try, in order; raises ESocketError when the name is unknown.
    using TResolver = std::function<std::vector<TSocketAddress>(const std::string& host, std::int32_t port)>;

    TClientSocket() = default;
    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;
    virtual ~TClientSocket();

    std::string Host;
    std::int32_t Port = 0;
    TClientType ClientType = TClientType::ctBlocking;
    // Empty: the system's resolver (ResolveHost). Tests put in their own.
    TResolver Resolver;

    bool Active() const { return m_fd >= 0; }
    // true opens (raises ESocketError on any failure and stays closed), false closes.
    void SetActive(bool active);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }

    // The connected descriptor, -1 when closed.
    int Handle() const { return m_fd; }

    // Makes the channel of the open socket (MakeChannel) within `timeoutMs` unless it is made already; nothing for
    // a socket that runs the plain protocol. A stream made on the socket calls it; closing ends the channel.
    void StartChannel(std::uint32_t timeoutMs);
    // The channel of the open socket; nullptr for the plain protocol or before StartChannel.
    TSecureChannel* Channel() const { return m_channel.get(); }

protected:
    // The channel the open socket is to run inside, its handshake made within `timeoutMs` (ESocketError when it
    // fails); nullptr: the plain protocol, which is all this class speaks. May close and reopen the socket.
    virtual std::unique_ptr<TSecureChannel> MakeChannel(std::uint32_t timeoutMs);

private:
    void Connect();

    int m_fd = -1;
    std::unique_ptr<TSecureChannel> m_channel;
};

// Every address the system's resolver gives for `host` (a name or a dotted address) at `port`, in its order.
// ESocketError "Lookup error %d, %s" when it gives none.
std::vector<TSocketAddress> ResolveHost(const std::string& host, std::int32_t port);

class TWinSocketStream : public TStream
{
public:
    // Borrows `socket`, which must stay open while the stream is used. `timeoutMs` bounds each single call.
    // Raises ESocketError "Socket must be in blocking mode" for a non-blocking socket. It makes the socket's
    // channel (StartChannel), and every call below goes through the channel when there is one.
    TWinSocketStream(TClientSocket& socket, std::uint32_t timeoutMs);
    ~TWinSocketStream() override = default;

    // One receive of up to `count` bytes within the time limit; 0 at the end of the data or on time-out.
    // ESocketError "Read error %d, %s" when the receive cannot be started (e.g. the connection was reset).
    std::size_t Read(void* buffer, std::size_t count) override;
    // The same receive into two buffers, the first filled before the second. Returns the total count.
    std::size_t ReadScattered(void* first, std::size_t firstCount, void* second, std::size_t secondCount);
    // Sends the bytes within the time limit; returns the count sent (less when the time ran out, 0 when
    // nothing could go out). ESocketError "Write error %d, %s" when the send cannot be started.
    std::size_t Write(const void* buffer, std::size_t count) override;
    // The same for two buffers sent back to back in one gathered send, so a length prefix and its body leave
    // together. Returns the total count sent.
    std::size_t WriteGathered(const void* first, std::size_t firstCount, const void* second, std::size_t secondCount);
    // Socket streams have no position: Seek returns 0, SetSize does nothing.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    void SetSize(std::int64_t newSize) override;

    // True when data has arrived or the peer has closed, within `timeoutMs`.
    bool WaitForData(std::uint32_t timeoutMs);

    std::uint32_t TimeOut() const { return m_timeout; }

private:
    TClientSocket& m_socket;
    std::uint32_t m_timeout;
};
