// The client end of a TLS connection, over OpenSSL 3.
//
// A TLS socket (platform/tls/TlsSocket.h) runs its connection inside TLS when its `Tls` flag is on: the handshake
// is made when a stream is made on the connected socket, and every read and write then goes through the session
// (a channel of the socket, platform/SecureChannel.h), so the frames inside are byte for byte those of the plain
// protocol.
//
// - TLS 1.2 at least; 1.3 when the server offers it.
// - A certificate is accepted when it verifies against the system's CA store for the host name (or address)
//   the connection was opened with. Otherwise the socket's trust check decides, given the SHA-256 fingerprint
//   of the certificate; without one the certificate is refused.
// - Sessions are kept per host and port for as long as the context lives (the process-wide one: the process),
//   so the next connection to the same server resumes instead of making a full handshake.
// - The key exchange groups are this program's own (TlsGroups), whatever the system's OpenSSL configuration
//   puts first; the system's CA store is read once for the process, not for every handshake.
// - Every failure raises ESocketError (platform/SocketError.h) with a text that says what failed in plain words.
#pragma once

#include "platform/SecureChannel.h"
#include "platform/tls/OpenSslHandles.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// The key exchange groups both ends offer, most preferred first (OpenSSL's list form).
inline constexpr const char* TlsGroups = "X25519:P-256:P-384";

// Bytes of a SHA-256 digest and the length of its text "AB:CD:...:EF".
inline constexpr std::size_t FingerprintBytes = 32;
inline constexpr std::size_t FingerprintTextLength = FingerprintBytes * 3 - 1;

// The text of a SHA-256 digest: upper-case hex pairs separated by colons.
std::string FingerprintText(const std::uint8_t (&digest)[FingerprintBytes]);
// A fingerprint as a user may type it ("SHA256:" in front or not, colons or not, any case) in the form
// FingerprintText gives; empty when it is not 32 bytes of hex.
std::string NormalizeFingerprint(std::string_view text);

// The server's certificate as the trust check sees it.
struct TTlsPeer
{
    std::string Host;
    std::int32_t Port = 0;
    std::string Fingerprint; // of the certificate's DER bytes, as FingerprintText gives it
    std::string Problem;     // why the CA store does not vouch for it, in plain words
};

enum class TTlsTrust
{
    Refused,
    Trusted,
    // Trusted by an answer just given (the user was asked): the connection may have waited too long for the
    // server, so the socket layer connects once more before the exchange.
    TrustedNow,
};

// Decides on a certificate the CA store does not vouch for. May raise ESocketError with a text of its own.
using TTlsTrustCheck = std::function<TTlsTrust(const TTlsPeer&)>;

// Accepts exactly the certificate with `fingerprint` (any form NormalizeFingerprint takes).
TTlsTrustCheck TrustFingerprint(const std::string& fingerprint);

// Trust on first use, as SSH's known hosts: the fingerprint kept for "host:port" is the one accepted; with none
// kept, `Ask` is asked and a yes is kept (and answered TrustedNow); a certificate that differs from the kept one
// is refused with an ESocketError naming both fingerprints, and the kept one stays.
struct TKnownCertificates
{
    std::function<std::string(const std::string& hostPort)> Load; // empty text: none kept
    std::function<void(const std::string& hostPort, const std::string& fingerprint)> Save;
    std::function<bool(const TTlsPeer& peer)> Ask; // empty: never asked, refused
};
TTlsTrustCheck TrustOnFirstUse(TKnownCertificates known);

// A BIO over the socket `fd`, which it borrows: receives and sends as they are, sends never raising SIGPIPE
// (a closed peer gives EPIPE). Both ends of TLS use it.
TOpenSsl<bio_st> NewSocketBio(int fd);

// The reasons in OpenSSL's error queue, in plain words, joined by "; " (the queue is emptied); `fallback` when
// the queue is empty.
std::string TlsErrorText(const std::string& fallback);

// "host:port", with brackets around an IPv6 address: the key of kept fingerprints and sessions.
std::string HostPortKey(const std::string& host, std::int32_t port);

// Client settings and the sessions kept for resumption. Thread-safe; shared by the sessions made with it.
class TTlsClientContext
{
public:
    // `caFile` empty: the system's CA store; otherwise only the PEM certificates in that file. ESocketError when
    // the store or the file cannot be loaded.
    explicit TTlsClientContext(const std::string& caFile = {});
    TTlsClientContext(const TTlsClientContext&) = delete;
    TTlsClientContext& operator=(const TTlsClientContext&) = delete;
    ~TTlsClientContext();

    // The process's context over the system's CA store, made on first use.
    static std::shared_ptr<TTlsClientContext> System();

    ssl_ctx_st* Native() const { return m_context.get(); }

    // The session kept for `key` (a new reference, empty when none); kept and forgotten by the sessions.
    TOpenSsl<ssl_session_st> TakeSession(const std::string& key);
    void KeepSession(const std::string& key, TOpenSsl<ssl_session_st> session);
    void ForgetSession(const std::string& key);

private:
    TOpenSsl<ssl_ctx_st> m_context;
    std::mutex m_mutex;
    std::map<std::string, TOpenSsl<ssl_session_st>> m_sessions;
};

// What a TLS socket with the Tls flag uses.
struct TTlsClientOptions
{
    std::shared_ptr<TTlsClientContext> Context; // nullptr: TTlsClientContext::System()
    TTlsTrustCheck Trust;                       // empty: only what the CA store vouches for
};

// One TLS connection over a connected socket, which it borrows (and switches to non-blocking mode).
class TTlsClientSession : public TSecureChannel
{
public:
    // Makes the handshake within `timeoutMs` and checks the certificate; ESocketError when either fails.
    TTlsClientSession(int fd, const std::string& host, std::int32_t port, const TTlsClientOptions& options,
                      std::uint32_t timeoutMs);
    // Says goodbye (close_notify) if the socket takes it now; never waits.
    ~TTlsClientSession() override;

    std::size_t Read(void* buffer, std::size_t count, std::uint32_t timeoutMs) override;
    std::size_t Write(const void* buffer, std::size_t count, std::uint32_t timeoutMs) override;
    bool WaitForData(std::uint32_t timeoutMs) override;

    bool Resumed() const;
    // The key exchange group agreed on, as OpenSSL names it ("x25519"); empty when none is known.
    std::string Group() const;
    // "TLSv1.3", "TLSv1.2".
    std::string Version() const;
    const std::string& Fingerprint() const { return m_fingerprint; }
    TTlsTrust Trust() const { return m_trust; }

private:
    void Handshake(std::uint32_t timeoutMs);
    void CheckCertificate(const TTlsClientOptions& options);

    std::shared_ptr<TTlsClientContext> m_context;
    TOpenSsl<ssl_st> m_ssl;
    int m_fd;
    std::string m_host;
    std::int32_t m_port;
    std::string m_key;
    std::string m_fingerprint;
    TTlsTrust m_trust = TTlsTrust::Refused;
    bool m_ended = false;  // the server said goodbye or the connection broke: nothing more to read
    bool m_failed = false; // the connection broke: its session is not to be resumed
};
