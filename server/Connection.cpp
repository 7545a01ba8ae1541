/*
 * Drives one non-blocking socket through a single exchange as a state machine. OnReadable hands
 * what it receives to Consume, which fills the length and then the body and stops at Handling; the
 * caller then takes the body and answers through SetReply, and Send writes until the socket is
 * full or the reply is out. Receive and Transmit hide whether TLS is in use, and both report
 * errors through errno. Fail can end the exchange by storing a reason and setting Finished, while
 * the socket itself stays open until the object is destroyed.
 */
#include "server/Connection.h"

#include "platform/Cp1251.h"
#include "platform/SystemText.h"
#include "protocol/Frame.h"
#include "protocol/ProtocolKey.h"
#include "server/PasswordHash.h"
#include "server/TlsContext.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bytes taken from the socket per receive call.
constexpr std::size_t ReadChunk = 64 * 1024;

} // namespace

// One deadline field serves all phases: it starts as the frame's, SetReply replaces it with the
// reply's, and Send with the end of the drain.
TConnection::TConnection(TDescriptor fd, std::string peer, TServerTime now, TServerTime frameDeadline,
                         std::int32_t maxLength)
    : m_fd(std::move(fd)), m_peer(std::move(peer)), m_started(now), m_deadline(frameDeadline), m_maxLength(maxLength)
{
}

TConnection::~TConnection() = default;

void TConnection::UseTls(const TTlsServerContext& context)
{
    m_tls = std::make_unique<TTlsServerChannel>(context, m_fd.Get());
}

bool TConnection::TlsWaitsToWrite() const
{
    return m_tls && m_tls->WaitsToWrite();
}

bool TConnection::TlsWaitsToRead() const
{
    return m_tls && m_tls->WaitsToRead();
}

ssize_t TConnection::Receive(void* buffer, std::size_t count)
{
    return m_tls ? m_tls->Receive(buffer, count) : ::recv(m_fd.Get(), buffer, count, 0);
}

ssize_t TConnection::Transmit(const void* data, std::size_t count)
{
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; without it SIGPIPE would by
    // default end the whole process.
    return m_tls ? m_tls->Send(data, count) : ::send(m_fd.Get(), data, count, MSG_NOSIGNAL);
}

// EPROTO inside TLS marks a failure of the TLS layer, which has its own text; other errors get the
// system's message, converted to UTF-8.
std::string TConnection::IoFailure(const char* call, int error) const
{
    return m_tls && error == EPROTO ? m_tls->Failure() : Cp1251ToUtf8(SystemError(call, error));
}

bool TConnection::InTlsHandshake() const
{
    return m_tls && m_tls->Handshaking();
}

TTlsHandshake TConnection::TlsHandshake() const
{
    if (!m_tls) {
        return TTlsHandshake::None;
    }
    if (!m_tls->Established()) {
        return TTlsHandshake::Failed;
    }
    return m_tls->Resumed() ? TTlsHandshake::Resumed : TTlsHandshake::Full;
}

// Neither closes the socket nor drops the reply; the owner sees Finished and does the rest. A
// second call replaces the first reason.
void TConnection::Fail(std::string reason)
{
    m_failure = std::move(reason);
    m_state = TConnectionState::Finished;
}

void TConnection::OnReadable()
{
    std::uint8_t chunk[ReadChunk];
    if (m_state == TConnectionState::Draining) {
        for (;;) {
            // Reads the raw socket even inside TLS: the bytes are thrown away, so there is no need
            // to decrypt them.
            const ssize_t got = ::recv(m_fd.Get(), chunk, sizeof chunk, 0);
            if (got > 0) {
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            m_state = TConnectionState::Finished; // closed by the client, or reset: either way done
            return;
        }
    }
    // What was read of a request (a login's password, scrambled) does not stay behind on the loop's stack.
    std::size_t used = 0;
    struct TWipe
    {
        std::uint8_t* Bytes;
        std::size_t& Used;
        ~TWipe() { WipeBytes(Bytes, Used); }
    } wipe{chunk, used};
    while (m_state == TConnectionState::ReadingLength || m_state == TConnectionState::ReadingBody) {
        // A whole small frame, length and body, usually comes in one receive.
        const std::size_t want =
            m_state == TConnectionState::ReadingLength ? ReadChunk : std::min(ReadChunk, m_bodyLength - m_body.size());
        // In ReadingBody at least one byte is missing, as a zero-length body goes straight to
        // Handling. So want is never 0, and a result of 0 can only mean that the client closed.
        const ssize_t got = Receive(chunk, want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            Fail(IoFailure("recv", errno));
            return;
        }
        if (got == 0) {
            const bool nothing = m_state == TConnectionState::ReadingLength && m_lengthRead == 0;
            const bool handshake = m_tls && m_tls->Handshaking();
            Fail(handshake ? "closed by the client within the TLS handshake"
                 : nothing ? "closed by the client before a request"
                           : "closed by the client within the request");
            return;
        }
        // Each receive overwrites the chunk from its start, so the largest one counts: after 100
        // bytes and then 40, bytes 40 to 99 still hold the first receive's data.
        used = std::max(used, static_cast<std::size_t>(got));
        Consume(chunk, static_cast<std::size_t>(got));
    }
}

void TConnection::Consume(const std::uint8_t* data, std::size_t count)
{
    if (m_state == TConnectionState::ReadingLength) {
        if (!m_tls && m_lengthRead == 0 && LooksLikeTlsHello(data, count, ProtocolKey)) {
            Fail("a TLS client on the plain port");
            return;
        }
        const std::size_t take = std::min(count, sizeof(m_lengthBytes) - m_lengthRead);
        std::copy(data, data + take, m_lengthBytes + m_lengthRead);
        m_lengthRead += take;
        data += take;
        count -= take;
        if (m_lengthRead < sizeof(m_lengthBytes)) {
            return;
        }
        const std::int32_t length = DecodeFrameLength(m_lengthBytes);
        // Checked while still signed: cast first, a length of -1 would become a huge body size.
        if (!FrameLengthAccepted(length, m_maxLength)) {
            Fail("request length " + std::to_string(length) + " refused");
            return;
        }
        m_bodyLength = static_cast<std::size_t>(length);
        m_state = m_bodyLength == 0 ? TConnectionState::Handling : TConnectionState::ReadingBody;
    }
    if (m_state == TConnectionState::ReadingBody && count > 0) {
        // Surplus can come here only when length and body shared one receive: with a 10-byte body
        // and 15 bytes left, 10 are taken.
        const std::size_t take = std::min(count, m_bodyLength - m_body.size());
        m_body.insert(m_body.end(), data, data + take);
        if (m_body.size() == m_bodyLength) {
            m_state = TConnectionState::Handling;
        }
    }
    // Bytes behind the frame are not part of the request: they are dropped.
}

std::vector<std::uint8_t> TConnection::TakeBody()
{
    return std::move(m_body);
}

void TConnection::SetReply(TReply reply, TServerTime deadline, std::chrono::milliseconds drainLimit)
{
    m_drainLimit = drainLimit;
    m_reply = std::move(reply);
    m_sent = 0;
    m_deadline = deadline;
    m_state = TConnectionState::Writing;
    Send();
}

void TConnection::OnWritable()
{
    if (m_state == TConnectionState::Writing) {
        Send();
    }
}

ssize_t TConnection::TransmitReply()
{
    if (m_tls) {
        const std::string_view rest = m_reply.Contiguous(m_sent);
        return Transmit(rest.data(), rest.size());
    }
    return m_reply.SendFrom(m_fd.Get(), m_sent);
}

void TConnection::Send()
{
    // m_sent keeps the place between calls: if the socket takes 60000 of 100000 bytes, the next
    // OnWritable goes on at 60000. An empty reply skips the loop and goes straight to the
    // shutdown.
    while (m_sent < m_reply.Size()) {
        const ssize_t sent = TransmitReply();
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            Fail(IoFailure("send", errno));
            return;
        }
        m_sent += static_cast<std::size_t>(sent);
    }
    // Everything is queued: end our direction so the client sees the end of the data behind the reply, and read
    // on until the client closes: closing with unread input would reset the connection and could destroy the
    // reply before the client has read it. Inside TLS the goodbye goes first (if the socket cannot take it now,
    // the client still sees the end of the data).
    if (m_tls) {
        m_tls->Shutdown();
    }
    ::shutdown(m_fd.Get(), SHUT_WR);
    m_written = true;
    // Releases the reply's memory now rather than after the drain, which can last until the client
    // closes.
    m_reply = TReply();
    m_sent = 0;
    m_state = TConnectionState::Draining;
    m_deadline = std::chrono::steady_clock::now() + m_drainLimit;
}
