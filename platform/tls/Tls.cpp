/*
 * Runs the client end of TLS over a socket the caller supplies. A context holds the settings, the
 * authorities and the resumable sessions by "host:port"; a session object shares it, does the
 * handshake and checks the certificate in its constructor, so an object that exists has passed
 * both. A certificate that fails verification goes to a trust check, which may accept it by
 * fingerprint. The socket is non-blocking, and each operation retries OpenSSL calls between polls
 * up to one deadline. OpenSSL's error queue belongs to the thread, so it is cleared before the
 * calls whose outcome is read from it.
 */
#include "platform/tls/Tls.h"

#include "platform/SocketError.h"
#include "platform/SocketWait.h"
#include "platform/SystemText.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// ---- The socket BIO -------------------------------------------------------------------------------------------

int SocketOf(BIO* bio)
{
    // The descriptor travels in the data pointer itself, with nothing allocated; NewSocketBio
    // stores it the same way.
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int SocketBioWrite(BIO* bio, const char* data, int length)
{
    // A retry flag left from an earlier call would make a real failure look like a wait to
    // SSL_get_error.
    BIO_clear_retry_flags(bio);
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it the process
        // would get SIGPIPE.
        const ssize_t n = ::send(SocketOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // With this flag SSL_get_error reports SSL_ERROR_WANT_WRITE and the caller polls; a
            // bare -1 is a failed connection.
            BIO_set_retry_write(bio);
        }
        return -1;
    }
}

int SocketBioRead(BIO* bio, char* data, int length)
{
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(SocketOf(bio), data, static_cast<std::size_t>(length), 0);
        // Zero is the peer's end of data and goes back without a retry flag, so that OpenSSL does
        // not wait for more.
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        }
        return -1;
    }
}

long SocketBioControl(BIO*, int command, long, void*)
{
    // Nothing is buffered here, but OpenSSL flushes the BIO during the handshake and takes
    // anything but success as a failure. Other commands are answered as unsupported.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketBioCreate(BIO* bio)
{
    // A BIO not marked as initialised is refused by OpenSSL's read and write calls.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketBioMethod()
{
    // Made once, on first use, and shared by every socket BIO. It has no destroy callback, so
    // freeing a BIO leaves the descriptor open.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
        BIO_meth_set_write(made, SocketBioWrite);
        BIO_meth_set_read(made, SocketBioRead);
        BIO_meth_set_ctrl(made, SocketBioControl);
        BIO_meth_set_create(made, SocketBioCreate);
        return made;
    }();
    return method;
}

// Ex-data slot of a client SSL: the "host:port" key of its kept session.
int KeyIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Ex-data slot of a client SSL_CTX: its TTlsClientContext.
int ContextIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A session ticket or a new session arrived: keep it for the next connection to the same server.
int OnNewSession(SSL* ssl, SSL_SESSION* session)
{
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, KeyIndex()));
    auto* context = static_cast<TTlsClientContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
    if (key == nullptr || context == nullptr || SSL_SESSION_is_resumable(session) == 0) {
        // Zero leaves the reference with OpenSSL, which drops it itself; no handle may have taken
        // the session by then.
        return 0;
    }
    context->KeepSession(*key, TOpenSsl<SSL_SESSION>(session));
    return 1; // the reference is ours now
}

// Decides whether the certificate is matched by IP address or by host name. in6_addr has room for
// either family's result, which is not used further. "::1" counts as an address, "[::1]" does not.
bool IsAddress(const std::string& host)
{
    in6_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Why the certificate check failed, in plain words.
std::string VerifyProblem(long result, const std::string& host)
{
    switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "the certificate is not made out for " + host;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "the certificate is self-signed, no known authority vouches for it";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        return "the certificate's issuer is not in the trusted authorities";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "the certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "the certificate is not valid yet";
    default:
        return "the certificate did not verify: " + FromSystemText(X509_verify_cert_error_string(result));
    }
}

} // namespace

// The descriptor stays the caller's to close. An empty handle means failure, with the reason left
// in OpenSSL's error queue.
TOpenSsl<bio_st> NewSocketBio(int fd)
{
    TOpenSsl<BIO> bio(BIO_new(SocketBioMethod()));
    if (bio) {
        BIO_set_data(bio.get(), reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    }
    return bio;
}

std::string TlsErrorText(const std::string& fallback)
{
    std::string text;
    // Takes the errors off the queue, oldest first, and leaves it empty, so a caller that needs a
    // code must peek at it before. A reason already contained in the text is not repeated: "a",
    // "b", "a" gives "a; b".
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        const std::string part = reason != nullptr ? FromSystemText(reason) : Format("error %lu", code);
        if (text.find(part) == std::string::npos) {
            text += text.empty() ? part : "; " + part;
        }
    }
    return text.empty() ? fallback : text;
}

// Writes the one form in which fingerprints are compared: upper-case pairs joined by colons, so
// that bytes 0x3F, 0x0A give "3F:0A".
std::string FingerprintText(const std::uint8_t (&digest)[FingerprintBytes])
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(FingerprintTextLength);
    for (std::size_t i = 0; i < FingerprintBytes; ++i) {
        if (i != 0) {
            text.push_back(':');
        }
        text.push_back(Digits[digest[i] >> 4]);
        text.push_back(Digits[digest[i] & 0x0F]);
    }
    return text;
}

// Brings a fingerprint typed or stored in another style to the form of FingerprintText, so that
// plain string equality decides. The prefix, the colons and the case of the digits are optional
// details; a wrong character or a wrong number of digits gives the empty string, which callers
// must not treat as a match.
std::string NormalizeFingerprint(std::string_view text)
{
    constexpr std::string_view Prefix = "SHA256:";
    if (text.size() >= Prefix.size() && SameText(text.substr(0, Prefix.size()), Prefix)) {
        text.remove_prefix(Prefix.size());
    }
    std::uint8_t digest[FingerprintBytes] = {};
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "AB:CD" and "ABCD:EF" pass, as colons may be left out; ":AB", "A:BC", "AB::CD" and "AB:"
        // fail.
        if (c == ':') {
            // Colons only between pairs of digits.
            if (digits == 0 || digits % 2 != 0 || i + 1 == text.size() || text[i + 1] == ':') {
                return {};
            }
            continue;
        }
        // The count is tested before the digit is stored, which also keeps the index below inside
        // the digest.
        if (!std::isxdigit(static_cast<unsigned char>(c)) || digits == FingerprintBytes * 2) {
            return {};
        }
        const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        // The first digit of a pair ends up in the high half: "3f" makes the byte 3, then 3 * 16 +
        // 15 = 63.
        digest[digits / 2] = static_cast<std::uint8_t>(digest[digits / 2] << 4 | value);
        ++digits;
    }
    return digits == FingerprintBytes * 2 ? FingerprintText(digest) : std::string();
}

// Names a server in messages and is also the key of kept sessions and of saved fingerprints, so
// with another form the saved ones would no longer be found. Brackets keep an IPv6 address apart
// from the port: "::1" and 443 give "[::1]:443".
std::string HostPortKey(const std::string& host, std::int32_t port)
{
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + IntToStr(port);
}

// Normalises the expected fingerprint once and keeps its own copy in the returned function.
// CheckCertificate calls that only for a certificate that did not verify, so a certificate the
// authorities vouch for passes whatever fingerprint was given.
TTlsTrustCheck TrustFingerprint(const std::string& fingerprint)
{
    const std::string expected = NormalizeFingerprint(fingerprint);
    return [expected](const TTlsPeer& peer) {
        if (!expected.empty() && peer.Fingerprint == expected) {
            return TTlsTrust::Trusted;
        }
        const std::string where = HostPortKey(peer.Host, peer.Port);
        // Reached both when no fingerprint was given and when the one given could not be read as
        // one.
        if (expected.empty()) {
            throw ESocketError("The certificate of " + where + " is refused: " + peer.Problem +
                               ". Its SHA-256 fingerprint is " + peer.Fingerprint +
                               "; give it as the trusted fingerprint only if the server printed the same");
        }
        throw ESocketError("The certificate of " + where + " is refused: " + peer.Problem +
                           ", and its SHA-256 fingerprint " + peer.Fingerprint + " is not the one given (" + expected +
                           ")");
    };
}

// Compares with the fingerprint kept for the server, or asks when there is none. A different
// fingerprint throws without asking, so a changed certificate cannot be accepted by a habitual
// yes; the kept one has to be removed first.
TTlsTrustCheck TrustOnFirstUse(TKnownCertificates known)
{
    return [known = std::move(known)](const TTlsPeer& peer) {
        const std::string key = HostPortKey(peer.Host, peer.Port);
        const std::string kept = known.Load ? NormalizeFingerprint(known.Load(key)) : std::string();
        if (!kept.empty()) {
            if (kept == peer.Fingerprint) {
                return TTlsTrust::Trusted;
            }
            throw ESocketError("WARNING: the certificate of " + key +
                               " has changed and is refused. Trusted SHA-256 fingerprint: " + kept +
                               "; the server now presents: " + peer.Fingerprint +
                               ". Someone may be intercepting the connection; if the server's certificate was "
                               "replaced on purpose, remove the trusted one from the settings.");
        }
        // Without someone to ask, an unknown certificate is refused.
        if (!known.Ask || !known.Ask(peer)) {
            return TTlsTrust::Refused;
        }
        // Saved only after consent. Without a Save function the acceptance holds for this
        // connection, and the next one asks again.
        if (known.Save) {
            known.Save(key, peer.Fingerprint);
        }
        return TTlsTrust::TrustedNow;
    };
}

// ---- TTlsClientContext ----------------------------------------------------------------------------------------

namespace {

// The system's CA store, read once for the process: the bundle file, and the hashed folder looked up by name
// (a missing issuer costs one look for its file, not a read of the folder). As OpenSSL's defaults name them,
// SSL_CERT_FILE and SSL_CERT_DIR included. Never freed: contexts share it for the process's life.
X509_STORE* SystemCaStore()
{
    static X509_STORE* const store = [] {
        X509_STORE* made = X509_STORE_new();
        if (made == nullptr) {
            return made;
        }
        const char* file = std::getenv(X509_get_default_cert_file_env());
        if (file == nullptr) {
            file = X509_get_default_cert_file();
        }
        const char* folder = std::getenv(X509_get_default_cert_dir_env());
        if (folder == nullptr) {
            folder = X509_get_default_cert_dir();
        }
        // A bundle that cannot be read is passed over; the folder lookup below may still find the
        // issuers.
        if (::access(file, R_OK) == 0) {
            X509_STORE_load_file(made, file);
        }
        if (X509_LOOKUP* lookup = X509_STORE_add_lookup(made, X509_LOOKUP_hash_dir())) {
            X509_LOOKUP_add_dir(lookup, folder, X509_FILETYPE_PEM);
        }
        ERR_clear_error(); // a default that is not there is no failure
        return made;
    }();
    return store;
}

} // namespace

// Settings made here apply to every session created from this context. A failure throws, and the
// handle frees the half-made context.
TTlsClientContext::TTlsClientContext(const std::string& caFile) : m_context(SSL_CTX_new(TLS_client_method()))
{
    if (!m_context) {
        throw ESocketError("TLS is not available: " + TlsErrorText("cannot make a context"));
    }
    SSL_CTX* context = m_context.get();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // No compression, no renegotiation; a peer closing without a goodbye is an end of data like a plain one
    // (the frames carry their lengths, so a cut reply is still seen).
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let Write count progress record by record. The moving buffer lets a caller
    // repeat an unfinished write from another address, as long as the bytes are the same.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The chain is checked during the handshake and its result read afterwards, so that a certificate no
    // authority vouches for can still be put to the trust check.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_set1_groups_list(context, TlsGroups) != 1) {
        const std::string reason = TlsErrorText("not supported");
        throw ESocketError("TLS key exchange groups " + std::string(TlsGroups) + ": " + reason);
    }
    X509_STORE* system = caFile.empty() ? SystemCaStore() : nullptr;
    // The setter returns nothing, hence the comma expression yielding 1. It takes a reference of
    // its own, so freeing this context leaves the shared store alive.
    const int loaded = caFile.empty() ? (system != nullptr ? (SSL_CTX_set1_cert_store(context, system), 1) : 0)
                                      : SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr);
    if (loaded != 1) {
        const std::string reason = TlsErrorText("cannot be read");
        throw ESocketError("The trusted certificate authorities " + (caFile.empty() ? std::string() : caFile + " ") +
                           "could not be loaded: " + reason);
    }
    // The client mode makes OpenSSL call OnNewSession; without an internal store, the map in this
    // object is the place where sessions are kept.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, OnNewSession);
    // A plain pointer to this object, read back by OnNewSession. Each session holds a shared
    // pointer to its context, which keeps the pointer valid while callbacks can come.
    SSL_CTX_set_ex_data(context, ContextIndex(), this);
}

TTlsClientContext::~TTlsClientContext() = default;

// One context for the process, made on first use under the lock. If making it throws, the pointer
// stays empty and the next call tries again.
std::shared_ptr<TTlsClientContext> TTlsClientContext::System()
{
    static std::mutex mutex;
    static std::shared_ptr<TTlsClientContext> context;
    std::lock_guard lock(mutex);
    if (!context) {
        context = std::make_shared<TTlsClientContext>();
    }
    return context;
}

// The session stays in the map, so several connections may resume from it. The caller gets a
// reference of its own, which stays valid when KeepSession or ForgetSession drops the map's one
// meanwhile.
TOpenSsl<ssl_session_st> TTlsClientContext::TakeSession(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(key);
    if (it == m_sessions.end()) {
        return nullptr;
    }
    SSL_SESSION_up_ref(it->second.get());
    return TOpenSsl<SSL_SESSION>(it->second.get());
}

// Takes over the caller's reference and replaces an older session of the same server, whose
// reference is dropped.
void TTlsClientContext::KeepSession(const std::string& key, TOpenSsl<ssl_session_st> session)
{
    std::lock_guard lock(m_mutex);
    m_sessions[key] = std::move(session);
}

void TTlsClientContext::ForgetSession(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    m_sessions.erase(key);
}

// ---- TTlsClientSession ----------------------------------------------------------------------------------------

TTlsClientSession::TTlsClientSession(int fd, const std::string& host, std::int32_t port,
                                     const TTlsClientOptions& options, std::uint32_t timeoutMs)
    : m_context(options.Context ? options.Context : TTlsClientContext::System()), m_fd(fd), m_host(host), m_port(port),
      m_key(HostPortKey(host, port))
{
    ERR_clear_error();
    m_ssl.reset(SSL_new(m_context->Native()));
    // Covers both failures with one check: without an SSL no BIO is made.
    TOpenSsl<BIO> bio = m_ssl ? NewSocketBio(fd) : nullptr;
    if (!bio) {
        throw ESocketError("TLS is not available: " + TlsErrorText("cannot make a session"));
    }
    SSL* ssl = m_ssl.get();
    SSL_set_bio(ssl, bio.get(), bio.get());
    bio.release(); // the SSL owns it now
    // Whatever fails from here on, a kept session is forgotten, so that the next attempt starts
    // with a full handshake. The destructor does not run for a constructor that throws; the
    // handles free what was made.
    try {
        // OpenSSL must return when the socket is not ready, or the timeouts could not be kept. The
        // descriptor stays non-blocking afterwards.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            const int code = errno;
            RaiseSocketError("Connect", code);
        }
        // OnNewSession reads the key through this pointer, so the member must outlive the SSL.
        SSL_set_ex_data(ssl, KeyIndex(), &m_key);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // An address is matched against the certificate's IP entries and sent without a server
        // name, which the TLS extension allows for host names only. These settings must precede
        // the handshake, which does the matching.
        if (IsAddress(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            // "*.example.org" may match, "w*.example.org" does not.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
        if (const TOpenSsl<SSL_SESSION> kept = m_context->TakeSession(m_key)) {
            SSL_set_session(ssl, kept.get()); // takes a reference of its own
        }
        Handshake(timeoutMs);
        // The handshake completes even with a certificate that does not verify, so this check has
        // to come before any data is exchanged.
        CheckCertificate(options);
    } catch (...) {
        m_context->ForgetSession(m_key);
        throw;
    }
}

TTlsClientSession::~TTlsClientSession()
{
    SSL* ssl = m_ssl.get();
    // OpenSSL forbids a shutdown after a fatal error, and before the handshake is finished there
    // is nothing to close.
    if (!m_failed && SSL_is_init_finished(ssl) == 1) {
        ERR_clear_error();
        SSL_shutdown(ssl); // queues close_notify; whatever the socket does not take now is dropped
        // The connection ended cleanly even when the goodbye could not go out: OpenSSL would otherwise mark
        // the session (the one kept for the next connection) as not resumable.
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
    }
    ERR_clear_error();
    // Freed here, while the key and the context that OnNewSession uses are still alive. The
    // descriptor is not closed.
    m_ssl.reset();
}

// Repeats SSL_connect until it finishes, with one deadline for the whole exchange and not for each
// round trip. Failures that suggest a server without TLS carry TSocketFault::NotTls, so that a
// caller can tell them from the rest.
void TTlsClientSession::Handshake(std::uint32_t timeoutMs)
{
    const auto deadline = DeadlineAfter(timeoutMs);
    const std::string where = HostPortKey(m_host, m_port);
    for (;;) {
        ERR_clear_error();
        // A value found in errno afterwards then comes from this attempt.
        errno = 0;
        const int rc = SSL_connect(m_ssl.get());
        if (rc == 1) {
            return;
        }
        const int error = SSL_get_error(m_ssl.get(), rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // Either direction may be wanted, whatever the call was meant to do, so the poll
            // follows OpenSSL's answer.
            if (!PollUntil(m_fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "Read")) {
                throw ESocketError(Format("The TLS handshake with %s did not finish within %u ms; is it a TLS port?",
                                          where.c_str(), static_cast<unsigned>(timeoutMs)));
            }
            continue;
        }
        const int code = errno;
        // Only peeked at, so that TlsErrorText can still list the reasons at the end.
        const unsigned long queued = ERR_peek_last_error();
        const bool cut = code == ECONNRESET || code == EPIPE;
        // A genuine socket error, such as a timed-out connection, gets the system's text. A reset
        // or a broken pipe goes on to the next case, because a server that does not understand the
        // greeting often just drops the connection.
        if (error == SSL_ERROR_SYSCALL && queued == 0 && code != 0 && !cut) {
            throw ESocketError(
                Format("The TLS handshake with %s failed: %s", where.c_str(), SystemErrorText(code).c_str()));
        }
        if (cut || rc == 0 || queued == 0 || ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            throw ESocketError("The server " + where +
                                   " closed the connection during the TLS handshake; it may not speak TLS on this port",
                               TSocketFault::NotTls);
        }
        // The first bytes of a plain-text answer are read as a TLS record header, where they make
        // an impossible version or length.
        if (ERR_GET_REASON(queued) == SSL_R_WRONG_VERSION_NUMBER ||
            ERR_GET_REASON(queued) == SSL_R_PACKET_LENGTH_TOO_LONG) {
            ERR_clear_error();
            throw ESocketError("The server " + where + " does not answer in TLS; it may speak the plain protocol",
                               TSocketFault::NotTls);
        }
        throw ESocketError("The TLS handshake with " + where + " failed: " + TlsErrorText("unknown error"));
    }
}

// Lets a verified certificate pass at once and puts any other to the trust check. The fingerprint
// is stored first, so it is known in both cases.
void TTlsClientSession::CheckCertificate(const TTlsClientOptions& options)
{
    const std::string where = HostPortKey(m_host, m_port);
    // Borrowed from the SSL, so it must not be freed here.
    X509* certificate = SSL_get0_peer_certificate(m_ssl.get());
    if (certificate == nullptr) {
        throw ESocketError("The server " + where + " sent no certificate");
    }
    std::uint8_t digest[FingerprintBytes] = {};
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1 || length != FingerprintBytes) {
        throw ESocketError("The certificate of " + where + " could not be read: " + TlsErrorText("no digest"));
    }
    m_fingerprint = FingerprintText(digest);
    // Covers the chain as well as the host name or address set in the constructor.
    const long result = SSL_get_verify_result(m_ssl.get());
    if (result == X509_V_OK) {
        m_trust = TTlsTrust::Trusted;
        return;
    }
    const TTlsPeer peer{m_host, m_port, m_fingerprint, VerifyProblem(result, m_host)};
    // Without a trust check the answer is a refusal. The check may also throw with a fuller
    // message of its own, which then replaces the one below.
    m_trust = options.Trust ? options.Trust(peer) : TTlsTrust::Refused;
    if (m_trust == TTlsTrust::Refused) {
        throw ESocketError("The certificate of " + where + " is refused: " + peer.Problem +
                           ". Its SHA-256 fingerprint is " + m_fingerprint);
    }
}

bool TTlsClientSession::Resumed() const
{
    return SSL_session_reused(m_ssl.get()) == 1;
}

// Empty when OpenSSL reports no negotiated group or has no name for it.
std::string TTlsClientSession::Group() const
{
    const int group = SSL_get_negotiated_group(m_ssl.get());
    const char* name = group > 0 ? SSL_group_to_name(m_ssl.get(), group) : nullptr;
    return name != nullptr ? name : std::string();
}

std::string TTlsClientSession::Version() const
{
    return SSL_get_version(m_ssl.get());
}

// Returns as soon as some bytes are there, which may be fewer than asked for. Zero stands for a
// timeout as well as for the end of the data; after the end, further calls return zero at once.
std::size_t TTlsClientSession::Read(void* buffer, std::size_t count, std::uint32_t timeoutMs)
{
    if (m_ended || count == 0) {
        return 0;
    }
    const auto deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        std::size_t got = 0;
        const int rc = SSL_read_ex(m_ssl.get(), buffer, count, &got);
        if (rc == 1) {
            return got;
        }
        const int error = SSL_get_error(m_ssl.get(), rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!PollUntil(m_fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "Read")) {
                return 0;
            }
            continue;
        }
        m_ended = true;
        // The peer's goodbye, or a bare close, which the context's options make equal to it. This
        // is no failure, so the destructor may still answer with a goodbye.
        if (error == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        // Keeps the destructor from attempting a shutdown on the broken connection.
        m_failed = true;
        const int code = errno;
        if (error == SSL_ERROR_SYSCALL && code != 0) {
            ERR_clear_error();
            RaiseSocketError("Read", code);
        }
        throw ESocketError("TLS read from " + HostPortKey(m_host, m_port) +
                           " failed: " + TlsErrorText("the connection broke"));
    }
}

// Returns the number of bytes taken, less than the count when time runs out. The caller must go on
// with the very next bytes, unchanged: OpenSSL may already have encrypted a record from them that
// waits to be sent.
std::size_t TTlsClientSession::Write(const void* buffer, std::size_t count, std::uint32_t timeoutMs)
{
    const auto deadline = DeadlineAfter(timeoutMs);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::size_t sent = 0;
    while (sent < count) {
        ERR_clear_error();
        errno = 0;
        std::size_t put = 0;
        // May finish after one record of at most 16384 bytes, so 40000 bytes can take three
        // rounds: 16384, 16384 and 7232.
        const int rc = SSL_write_ex(m_ssl.get(), bytes + sent, count - sent, &put);
        if (rc == 1) {
            sent += put;
            continue;
        }
        const int error = SSL_get_error(m_ssl.get(), rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!PollUntil(m_fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "Write")) {
                break;
            }
            continue;
        }
        if (sent != 0) {
            break; // part went out; the next call reports the error
        }
        m_ended = true;
        m_failed = true;
        const int code = errno;
        if (error == SSL_ERROR_SYSCALL && code != 0) {
            ERR_clear_error();
            RaiseSocketError("Write", code);
        }
        throw ESocketError("TLS write to " + HostPortKey(m_host, m_port) +
                           " failed: " + TlsErrorText("the connection broke"));
    }
    return sent;
}

// True means that Read will not have to wait, be it for data, the end or an error; false means
// that the time ran out.
bool TTlsClientSession::WaitForData(std::uint32_t timeoutMs)
{
    // Bytes already decrypted inside OpenSSL no longer show on the socket, so a poll alone could
    // wait for data that is here.
    if (m_ended || SSL_pending(m_ssl.get()) > 0) {
        return true;
    }
    // Records that carry no data (session tickets) do not count: wait until a data record has arrived.
    const auto deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        ERR_clear_error();
        std::uint8_t byte = 0;
        std::size_t got = 0;
        // Peeking works through the records that have arrived, session tickets included, and
        // leaves the data byte in place for Read.
        const int rc = SSL_peek_ex(m_ssl.get(), &byte, 1, &got);
        if (rc == 1) {
            return true;
        }
        const int error = SSL_get_error(m_ssl.get(), rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!PollUntil(m_fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "Read")) {
                return false;
            }
            continue;
        }
        return true; // the end of the data or an error: the next Read reports it
    }
}
