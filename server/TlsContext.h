// The serving end of TLS, over OpenSSL 3: the server's key and certificate, and one connection's TLS state that
// the event loop drives without ever blocking.
//
// - TLS 1.2 at least, 1.3 preferred (the highest both ends speak is chosen); no renegotiation, no compression.
// - Session tickets, so that a client's next connection (every request is a fresh one) resumes.
// - The key and certificate come from PEM files, or are made in the data folder on first start: an EC P-256 key
//   and a self-signed certificate for this machine's name, "localhost", 127.0.0.1 and ::1, both files mode 0600.
#pragma once

#include "platform/tls/OpenSslHandles.h"
#include "protocol/Defaults.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

// File names of the made key and certificate inside the data folder.
inline constexpr const char* SelfSignedKeyFile = "tls-key.pem";
inline constexpr const char* SelfSignedCertificateFile = "tls-cert.pem";

// Where a server listens for TLS and with which key and certificate.
struct TTlsListen
{
    std::string Host = DefaultHost;    // every address it resolves to is listened on
    std::optional<std::uint16_t> Port; // none: no TLS listener; 0: a free port
    std::string CertificateFile;       // PEM, the chain behind the certificate; with KeyFile
    std::string KeyFile;               // PEM
    // Without files: the key and certificate in this folder, made there on first start.
    std::string SelfSignedFolder;
    // Session tickets sealed with the key in this file (TicketKeys.h), shared with the other servers; empty: a
    // key of this process's own.
    std::string TicketKeyFile;
};

class TTlsServerContext
{
public:
    // From the PEM files; Exception naming the file when one cannot be read or the key does not match.
    static std::unique_ptr<TTlsServerContext> FromFiles(const std::string& certificateFile, const std::string& keyFile);
    // The key and certificate in `folder`, made there when neither exists (`created` then true). Exception
    // naming the file when only one exists, or either cannot be read or written.
    static std::unique_ptr<TTlsServerContext> SelfSigned(const std::string& folder, bool& created);

    TTlsServerContext(const TTlsServerContext&) = delete;
    TTlsServerContext& operator=(const TTlsServerContext&) = delete;
    ~TTlsServerContext();

    // SHA-256 of the certificate, "AB:CD:..." (platform/tls/Tls.h).
    const std::string& Fingerprint() const { return m_fingerprint; }
    ssl_ctx_st* Native() const { return m_context.get(); }

private:
    TTlsServerContext(const std::string& certificateFile, const std::string& keyFile);

    TOpenSsl<ssl_ctx_st> m_context;
    std::string m_fingerprint;
};

// The SHA-256 fingerprint ("AB:CD:...") of the certificate the server would serve with `tls`: its files, else the
// self-signed one in SelfSignedFolder, which is never made here. Exception naming the file when it is missing or
// cannot be read, or the key does not match.
std::string ServedFingerprint(const TTlsListen& tls);

// What a step of a TLS connection needs next.
enum class TTlsStep
{
    Done,      // the step finished (for Read/Write: some bytes moved)
    WantRead,  // call again when the socket is readable
    WantWrite, // call again when the socket is writable
    Closed,    // the client ended the connection
    Failed,    // see Failure()
};

// One connection's TLS state over a non-blocking socket, which it borrows. Every call does what the socket allows
// now and says what it waits for.
class TTlsServerChannel
{
public:
    // Never raises: when TLS cannot be started (out of memory), every step fails with Failure() saying so.
    TTlsServerChannel(const TTlsServerContext& context, int fd);
    TTlsServerChannel(const TTlsServerChannel&) = delete;
    TTlsServerChannel& operator=(const TTlsServerChannel&) = delete;
    ~TTlsServerChannel();

    // Goes on with the handshake. A client whose first bytes are no TLS record (a plain client on the TLS port)
    // fails at once, with a Failure() that says so.
    TTlsStep Handshake();
    bool Established() const { return m_established; }
    // Up to `count` bytes into `buffer`; `got` is set when Done.
    TTlsStep Read(void* buffer, std::size_t count, std::size_t& got);
    // Up to `count` bytes from `buffer` (the same bytes again after a Want); `put` is set when Done.
    TTlsStep Write(const void* buffer, std::size_t count, std::size_t& put);
    // The handshake is not finished yet.
    bool Handshaking() const { return !m_established; }
    // Sends the goodbye (close_notify); Done once it is queued.
    TTlsStep Shutdown();

    bool Resumed() const;
    // Why the connection failed, in plain words.
    const std::string& Failure() const { return m_failure; }

    // recv's and send's contract over the channel, the handshake made first: > 0 the bytes moved; 0 the client
    // ended the connection (Receive only); -1 with errno EAGAIN (call again once the socket is ready for what
    // WaitsToWrite says) or EPROTO (Failure() says why).
    ssize_t Receive(void* buffer, std::size_t count);
    ssize_t Send(const void* buffer, std::size_t count);
    // What the last call that had to wait waits for: the socket to take bytes, or to bring them.
    bool WaitsToWrite() const { return m_waitsFor == TTlsStep::WantWrite; }
    bool WaitsToRead() const { return m_waitsFor == TTlsStep::WantRead; }

private:
    // Maps a step to the contract of Receive and Send.
    ssize_t Outcome(TTlsStep step, std::size_t moved);

    TTlsStep Result(int rc, const char* what);

    TOpenSsl<ssl_st> m_ssl;
    int m_fd;
    bool m_established = false;
    bool m_checkedFirstByte = false;
    TTlsStep m_waitsFor = TTlsStep::Done;
    std::string m_failure;
};

// Whether the first bytes a plain connection received are a TLS client's hello rather than a request frame:
// a handshake record header (22, 3, 0..4) whose message is a ClientHello (1), and not the scrambled start of
// an object stream that a plain request always has. Needs 6 bytes; false with fewer.
bool LooksLikeTlsHello(const std::uint8_t* data, std::size_t count, std::uint8_t protocolKey);
