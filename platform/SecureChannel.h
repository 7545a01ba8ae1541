// A channel layered over a connected client socket (TLS is one, platform/tls/): once a socket has one, every read,
// write and wait of its stream (platform/Sockets.h) goes through the channel instead of straight to the socket, so
// the frames inside are byte for byte those of the plain protocol.
//
// The socket makes its channel through TClientSocket::MakeChannel, which a socket type of the channel's library
// overrides; the program picks the channel by the socket type it uses. The plain socket makes none.
#pragma once

#include <cstddef>
#include <cstdint>

class TSecureChannel
{
public:
    TSecureChannel() = default;
    TSecureChannel(const TSecureChannel&) = delete;
    TSecureChannel& operator=(const TSecureChannel&) = delete;
    virtual ~TSecureChannel() = default;

    // The calls of TWinSocketStream, with its meanings: each bounded by `timeoutMs`, Read returns 0 at the end of
    // the data or on time-out, Write returns the count taken. Failures raise ESocketError.
    virtual std::size_t Read(void* buffer, std::size_t count, std::uint32_t timeoutMs) = 0;
    virtual std::size_t Write(const void* buffer, std::size_t count, std::uint32_t timeoutMs) = 0;
    virtual bool WaitForData(std::uint32_t timeoutMs) = 0;
};
