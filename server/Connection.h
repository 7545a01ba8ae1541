// One client connection of the server: read one request frame, hand it on, write one reply frame, close.
//
// Frame: 4 bytes of body length L (signed 32-bit little-endian), then L scrambled body bytes. A length below 0
// or above the limit is refused before anything is allocated for it; the body buffer grows only with the bytes
// that have actually arrived. The socket is non-blocking: OnReadable and OnWritable do what the socket allows
// now and never wait. Deadlines are the caller's to enforce: the whole request frame must arrive by the deadline
// set at accept (one deadline for the frame, not a timer per read), the whole reply must be written by the
// deadline set with the reply.
#pragma once

#include "protocol/Frame.h"
#include "server/Descriptor.h"
#include "server/Metrics.h"
#include "server/Reply.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class TTlsServerChannel;
class TTlsServerContext;

using TServerTime = std::chrono::steady_clock::time_point;

enum class TConnectionState
{
    ReadingLength,
    ReadingBody,
    Handling, // the frame is complete and with a worker; the socket is not watched
    Writing,
    Draining, // the reply is written and our side shut down: what the client still sends is read and dropped
    Finished, // the client closed after its reply, or the connection failed: close it
};

class TConnection
{
public:
    // Takes the connected non-blocking socket `fd`.
    TConnection(TDescriptor fd, std::string peer, TServerTime now, TServerTime frameDeadline, std::int32_t maxLength);
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;
    ~TConnection();

    // Runs the connection inside TLS with `context` (borrowed, outlives the connection): the handshake comes
    // first, while the request frame is read and under its deadline. Call before the first OnReadable.
    void UseTls(const TTlsServerContext& context);
    // A TLS step waits for the socket to take bytes (while reading), or to bring them (while writing).
    bool TlsWaitsToWrite() const;
    bool TlsWaitsToRead() const;
    // Inside TLS and its handshake not done yet.
    bool InTlsHandshake() const;
    // No whole request frame has come yet.
    bool Unfinished() const
    {
        return m_state == TConnectionState::ReadingLength || m_state == TConnectionState::ReadingBody;
    }
    // How the TLS handshake went so far: None on a plain connection, Failed while it is not done.
    TTlsHandshake TlsHandshake() const;

    int Fd() const { return m_fd.Get(); }
    const std::string& Peer() const { return m_peer; }
    TServerTime Started() const { return m_started; }
    TConnectionState State() const { return m_state; }
    TServerTime Deadline() const { return m_deadline; }
    // Why the connection ended early (for the log); empty after a normal exchange.
    const std::string& Failure() const { return m_failure; }

    // Reads what has arrived. Afterwards the state is ReadingLength/ReadingBody (wait for more), Handling (the
    // frame is complete: TakeBody) or Finished (refused length, peer closed early, socket error). While Draining,
    // drops what has arrived; Finished once the client has closed.
    void OnReadable();
    std::vector<std::uint8_t> TakeBody();

    // Starts writing the whole reply with one send; what the socket does not take now waits for OnWritable.
    // Once all of it is written, our side is shut down and the state is Draining until the client closes or
    // `drainLimit` (from then) passes. Afterwards the state is Writing, Draining or Finished. Shared segments go
    // out from their own buffers.
    void SetReply(TReply reply, TServerTime deadline, std::chrono::milliseconds drainLimit);
    void OnWritable();
    // The reply being written (empty once written).
    const TReply& Reply() const { return m_reply; }
    // True once the whole reply was handed to the socket (its memory is then given back).
    bool ReplyWritten() const { return m_written; }

    // Ends the connection with `reason` (for instance a passed deadline).
    void Fail(std::string reason);

private:
    // Takes received bytes into the length, then the body; bytes behind the frame are dropped.
    void Consume(const std::uint8_t* data, std::size_t count);
    void Send();
    // Sends what is left of the reply: several segments in one call where the socket allows.
    ssize_t TransmitReply();
    // recv and send, or their TLS counterparts; the failure text of an error they gave.
    ssize_t Receive(void* buffer, std::size_t count);
    ssize_t Transmit(const void* data, std::size_t count);
    std::string IoFailure(const char* call, int error) const;

    TDescriptor m_fd;
    std::unique_ptr<TTlsServerChannel> m_tls; // destroyed before the socket closes
    std::string m_peer;
    TServerTime m_started;
    TServerTime m_deadline;
    std::int32_t m_maxLength;
    TConnectionState m_state = TConnectionState::ReadingLength;
    std::uint8_t m_lengthBytes[FrameHeaderSize] = {};
    std::size_t m_lengthRead = 0;
    std::size_t m_bodyLength = 0;
    std::vector<std::uint8_t> m_body;
    TReply m_reply;
    std::size_t m_sent = 0; // bytes of m_reply sent
    bool m_written = false;
    std::chrono::milliseconds m_drainLimit{0};
    std::string m_failure;
};
