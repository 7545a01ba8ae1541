/*
 * Sets up the server side of TLS: a context with its certificate, key and SHA-256 fingerprint, and
 * a channel that runs OpenSSL step by step on one socket. SelfSigned makes the key and certificate
 * files when neither exists, then loads them as FromFiles does any other pair. In a channel,
 * Receive and Send finish the handshake before they move data; Result turns a failed OpenSSL call
 * into a TTlsStep, and Outcome turns a step into the return value and errno of recv or send.
 * OpenSSL's error queue and errno belong to the thread, so both are cleared before a call whose
 * failure they must explain.
 */
#include "server/TlsContext.h"

#include "platform/SysUtils.h"
#include "platform/tls/OpenSslHandles.h"
#include "platform/tls/Tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Validity of a made certificate.
constexpr long SelfSignedDays = 3650;
// Tickets sent after each TLS 1.3 handshake: a client makes one connection at a time, and uses a ticket once.
constexpr std::size_t TicketsPerHandshake = 1;

[[noreturn]] void Fail(const std::string& what)
{
    throw Exception(what + ": " + TlsErrorText("unknown error"));
}

bool Exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

std::string MachineName()
{
    char name[256] = {};
    // One byte short of the array, so the zero at the end stays even when the system cuts a long
    // name.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

void AddExtension(X509* certificate, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const TOpenSsl<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension) {
        Fail("cannot make the certificate");
    }
    X509_add_ext(certificate, extension.get(), -1); // adds a copy
}

// Writes `text` to a new file with mode 0600 beside `path`, then renames it into place.
void WritePrivateFile(const std::string& path, const std::string& text)
{
    // `path` is replaced only by a file that is complete and synced, so a crash does not leave
    // half a key there. What an earlier run left under the temporary name goes first, as O_EXCL
    // refuses an existing file.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Exception("cannot create " + temporary + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved at once: close and unlink may change errno.
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw Exception("cannot write " + temporary + ": " + std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw Exception("cannot write " + path + ": " + std::strerror(synced ? errno : error));
    }
}

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Makes an EC P-256 key and a self-signed certificate for this machine and loopback, as PEM texts.
void MakeSelfSigned(std::string& keyPem, std::string& certificatePem)
{
    const TOpenSsl<EVP_PKEY> key(EVP_EC_gen("P-256"));
    const TOpenSsl<X509> certificate(X509_new());
    if (!key || !certificate) {
        Fail("cannot make a key");
    }
    // The field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(certificate.get(), 2);
    std::uint8_t serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        Fail("cannot make a serial number");
    }
    // Keeps the serial below 2^127, so its DER integer needs no leading zero byte: a first byte
    // 0xF3 becomes 0x73 and 16 bytes suffice.
    serial[0] &= 0x7F;
    const TOpenSsl<BIGNUM> number(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get()));
    // Valid from an hour ago, so a client whose clock is a little behind accepts it.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60 * 60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), SelfSignedDays * 24 * 60 * 60);
    X509_set_pubkey(certificate.get(), key.get());

    const std::string machine = MachineName();
    const std::string common = "kolvane-server" + (machine.empty() ? std::string() : " on " + machine);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(certificate.get(), name);

    std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    if (!machine.empty() && machine != "localhost" && machine.find_first_of(",:") == std::string::npos) {
        names = "DNS:" + machine + "," + names;
    }
    AddExtension(certificate.get(), NID_subject_alt_name, names);
    AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
    // Signed last, since the signature covers the fields and extensions set above.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
        Fail("cannot sign the certificate");
    }

    const TOpenSsl<BIO> keyBio(BIO_new(BIO_s_mem()));
    const TOpenSsl<BIO> certificateBio(BIO_new(BIO_s_mem()));
    if (!keyBio || !certificateBio ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certificateBio.get(), certificate.get()) != 1) {
        Fail("cannot write the key and certificate");
    }
    keyPem = BioText(keyBio.get());
    certificatePem = BioText(certificateBio.get());
}

} // namespace

TTlsServerContext::TTlsServerContext(const std::string& certificateFile, const std::string& keyFile)
{
    // Errors left by earlier work on this thread would otherwise show up in the messages below.
    ERR_clear_error();
    m_context.reset(SSL_CTX_new(TLS_server_method()));
    if (!m_context) {
        Fail("TLS is not available");
    }
    SSL_CTX* context = m_context.get();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // With SSL_OP_IGNORE_UNEXPECTED_EOF, a client that drops the connection without a close_notify
    // counts as a normal end, so a read gives Closed rather than Failed.
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                     SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes: a reply leaves record by record as the socket takes it.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_num_tickets(context, TicketsPerHandshake);
    if (SSL_CTX_set1_groups_list(context, TlsGroups) != 1) {
        Fail(std::string("cannot offer the TLS key exchange groups ") + TlsGroups);
    }
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1) {
        Fail("cannot read the TLS certificate " + certificateFile);
    }
    TOpenSsl<EVP_PKEY> key;
    if (std::FILE* file = std::fopen(keyFile.c_str(), "rb")) {
        // No passphrase is asked for: an encrypted key is refused, as the server runs unattended.
        key.reset(PEM_read_PrivateKey(
            file, nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
        std::fclose(file);
    }
    if (!key) {
        Fail("cannot read the TLS key " + keyFile);
    }
    // Asked before the key is installed, so that a mismatched pair gets a message naming both
    // files.
    if (X509_check_private_key(SSL_CTX_get0_certificate(context), key.get()) != 1) {
        ERR_clear_error();
        throw Exception("the TLS key " + keyFile + " does not belong to the certificate " + certificateFile);
    }
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
        Fail("cannot use the TLS key " + keyFile);
    }
    std::uint8_t digest[FingerprintBytes] = {};
    unsigned int length = 0;
    X509* certificate = SSL_CTX_get0_certificate(context);
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1 ||
        length != FingerprintBytes) {
        Fail("cannot read the TLS certificate " + certificateFile);
    }
    m_fingerprint = FingerprintText(digest);
}

TTlsServerContext::~TTlsServerContext() = default;

std::unique_ptr<TTlsServerContext> TTlsServerContext::FromFiles(const std::string& certificateFile,
                                                                const std::string& keyFile)
{
    return std::unique_ptr<TTlsServerContext>(new TTlsServerContext(certificateFile, keyFile));
}

// Builds a context from the files just to read its fingerprint, then drops it. A named certificate
// file wins over the self-signed folder, and nothing is made here: a self-signed certificate that
// is not there yet is an error.
std::string ServedFingerprint(const TTlsListen& tls)
{
    if (!tls.CertificateFile.empty()) {
        return TTlsServerContext::FromFiles(tls.CertificateFile, tls.KeyFile)->Fingerprint();
    }
    const std::string base = tls.SelfSignedFolder.empty() ? std::string(".") : tls.SelfSignedFolder;
    const std::string certificateFile = base + "/" + SelfSignedCertificateFile;
    if (!Exists(certificateFile)) {
        throw Exception("there is no self-signed certificate " + certificateFile +
                        " yet; the server makes it on its first start with --tls-self-signed");
    }
    return TTlsServerContext::FromFiles(certificateFile, base + "/" + SelfSignedKeyFile)->Fingerprint();
}

std::unique_ptr<TTlsServerContext> TTlsServerContext::SelfSigned(const std::string& folder, bool& created)
{
    const std::string base = folder.empty() ? std::string(".") : folder;
    const std::string keyFile = base + "/" + SelfSignedKeyFile;
    const std::string certificateFile = base + "/" + SelfSignedCertificateFile;
    const bool haveKey = Exists(keyFile);
    const bool haveCertificate = Exists(certificateFile);
    created = false;
    // Both or neither: making a new pair beside a lone file would overwrite it. With the key there
    // and the certificate gone, the message names the certificate as missing.
    if (haveKey != haveCertificate) {
        throw Exception((haveKey ? certificateFile : keyFile) + " is missing beside " +
                        (haveKey ? keyFile : certificateFile) +
                        "; remove the other file to have a new key and certificate made");
    }
    if (!haveKey) {
        std::string keyPem;
        std::string certificatePem;
        ERR_clear_error();
        MakeSelfSigned(keyPem, certificatePem);
        // The key goes first, so a new certificate in the folder means that its key was written
        // too; ServedFingerprint tests for the certificate alone.
        WritePrivateFile(keyFile, keyPem);
        WritePrivateFile(certificateFile, certificatePem);
        OPENSSL_cleanse(keyPem.data(), keyPem.size());
        created = true;
    }
    return FromFiles(certificateFile, keyFile);
}

TTlsServerChannel::TTlsServerChannel(const TTlsServerContext& context, int fd)
    : m_ssl(SSL_new(context.Native())), m_fd(fd)
{
    TOpenSsl<BIO> bio = m_ssl ? NewSocketBio(fd) : nullptr;
    if (!bio) {
        // Out of memory: the connection fails at its first step, with this reason.
        m_ssl.reset();
        m_failure = "cannot start TLS: " + TlsErrorText("out of memory");
        return;
    }
    // One BIO serves both directions; given the same one twice, SSL_set_bio takes over a single
    // reference, which the one release below matches.
    SSL_set_bio(m_ssl.get(), bio.get(), bio.get());
    bio.release(); // the SSL owns it now
    SSL_set_accept_state(m_ssl.get());
}

TTlsServerChannel::~TTlsServerChannel()
{
    // Freed before the queue is cleared, so nothing that freeing adds is left for the next
    // connection on this thread.
    m_ssl.reset();
    ERR_clear_error();
}

// Sorts out a call that did not succeed. It must follow that call at once on the same thread, as
// SSL_get_error reads the error queue and errno holds the system's reason.
TTlsStep TTlsServerChannel::Result(int rc, const char* what)
{
    const int error = SSL_get_error(m_ssl.get(), rc);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return TTlsStep::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return TTlsStep::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return TTlsStep::Closed;
    case SSL_ERROR_SYSCALL:
        // No OpenSSL error is queued, so the reason is errno, which the callers set to 0
        // beforehand. Still 0 means that the connection just ended; ECONNRESET, for one, gives
        // Failed with its text in m_failure.
        if (ERR_peek_error() == 0) {
            const int code = errno;
            if (code == 0) {
                return TTlsStep::Closed;
            }
            m_failure = std::string(what) + ": " + std::strerror(code);
            return TTlsStep::Failed;
        }
        [[fallthrough]];
    default:
        m_failure = std::string(what) + ": " + TlsErrorText("unknown error");
        return TTlsStep::Failed;
    }
}

// Takes the handshake as far as the socket allows. After WantRead or WantWrite the caller waits
// for the socket and calls again; once established, further calls return Done at once.
TTlsStep TTlsServerChannel::Handshake()
{
    if (m_ssl == nullptr) {
        return TTlsStep::Failed;
    }
    if (m_established) {
        return TTlsStep::Done;
    }
    if (!m_checkedFirstByte) {
        // A TLS client starts with a handshake record; anything else is a client of the plain protocol.
        std::uint8_t first = 0;
        // Peeked, not taken: OpenSSL must still find this byte as the start of the first record.
        const ssize_t n = ::recv(m_fd, &first, 1, MSG_PEEK);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return TTlsStep::WantRead;
            }
            m_failure = std::string("TLS handshake: ") + std::strerror(errno);
            return TTlsStep::Failed;
        }
        if (n == 0) {
            return TTlsStep::Closed;
        }
        if (first != 0x16) {
            m_failure = "a plain client on the TLS port (no TLS handshake)";
            return TTlsStep::Failed;
        }
        // Later calls skip the test: once OpenSSL has consumed the first bytes, the next one in
        // the socket could be anything.
        m_checkedFirstByte = true;
    }
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(m_ssl.get());
    if (rc == 1) {
        m_established = true;
        return TTlsStep::Done;
    }
    return Result(rc, "TLS handshake");
}

TTlsStep TTlsServerChannel::Read(void* buffer, std::size_t count, std::size_t& got)
{
    got = 0;
    if (m_ssl == nullptr) {
        return TTlsStep::Failed;
    }
    ERR_clear_error();
    errno = 0;
    got = 0;
    const int rc = SSL_read_ex(m_ssl.get(), buffer, count, &got);
    return rc == 1 ? TTlsStep::Done : Result(rc, "TLS read");
}

// Done may mean less than `count`: with partial writes on, 40000 bytes can give a `put` of 16384,
// one full record, and the caller sends the rest. After WantWrite or WantRead the same bytes must
// be offered again, though they may have moved in memory.
TTlsStep TTlsServerChannel::Write(const void* buffer, std::size_t count, std::size_t& put)
{
    put = 0;
    if (m_ssl == nullptr) {
        return TTlsStep::Failed;
    }
    ERR_clear_error();
    errno = 0;
    put = 0;
    const int rc = SSL_write_ex(m_ssl.get(), buffer, count, &put);
    return rc == 1 ? TTlsStep::Done : Result(rc, "TLS write");
}

TTlsStep TTlsServerChannel::Shutdown()
{
    if (m_ssl == nullptr) {
        return TTlsStep::Failed;
    }
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_shutdown(m_ssl.get());
    // A negative result goes to Result: WantWrite, when the socket is full, asks for another call.
    if (rc >= 0) {
        return TTlsStep::Done; // 0: our goodbye is queued; the client's is not awaited
    }
    return Result(rc, "TLS shutdown");
}

// Follows recv and send: a count, 0 for the end, or -1 with errno. EAGAIN stands for both waits,
// so m_waitsFor keeps which one it is: a TLS read may have to wait until the socket is writable,
// and a write until it is readable.
ssize_t TTlsServerChannel::Outcome(TTlsStep step, std::size_t moved)
{
    m_waitsFor = step == TTlsStep::WantRead || step == TTlsStep::WantWrite ? step : TTlsStep::Done;
    switch (step) {
    case TTlsStep::Done:
        return static_cast<ssize_t>(moved);
    case TTlsStep::WantRead:
    case TTlsStep::WantWrite:
        errno = EAGAIN;
        return -1;
    case TTlsStep::Closed:
        return 0;
    case TTlsStep::Failed:
        break;
    }
    errno = EPROTO;
    return -1;
}

ssize_t TTlsServerChannel::Receive(void* buffer, std::size_t count)
{
    if (!m_established) {
        const TTlsStep step = Handshake();
        if (step != TTlsStep::Done) {
            return Outcome(step, 0);
        }
    }
    std::size_t got = 0;
    const TTlsStep step = Read(buffer, count, got);
    return Outcome(step, got);
}

ssize_t TTlsServerChannel::Send(const void* buffer, std::size_t count)
{
    if (!m_established) {
        const TTlsStep step = Handshake();
        // Outcome would turn Closed into 0, which from a send reads as nothing written rather than
        // as an end, so it becomes a failure with its own text.
        if (step == TTlsStep::Closed) {
            m_failure = "TLS handshake: the client ended the connection";
            return Outcome(TTlsStep::Failed, 0);
        }
        if (step != TTlsStep::Done) {
            return Outcome(step, 0);
        }
    }
    std::size_t put = 0;
    const TTlsStep step = Write(buffer, count, put);
    if (step == TTlsStep::Closed) {
        m_failure = "TLS write: the client ended the connection";
        return Outcome(TTlsStep::Failed, 0);
    }
    return Outcome(step, put);
}

bool TTlsServerChannel::Resumed() const
{
    return m_ssl != nullptr && SSL_session_reused(m_ssl.get()) == 1;
}

bool LooksLikeTlsHello(const std::uint8_t* data, std::size_t count, std::uint8_t protocolKey)
{
    if (count < 6) {
        return false;
    }
    // A record of type handshake, version 3.0 to 3.4, whose first message is a ClientHello; bytes
    // 3 and 4 are the length.
    const bool record = data[0] == 0x16 && data[1] == 0x03 && data[2] <= 0x04 && data[5] == 0x01;
    // Plain protocol bytes can look the same for one key: 'P' ^ 0x51 is 0x01 and 'T' ^ 0x51 is
    // 0x05. With protocolKey 0x51, a record whose length ends in 0x05 is therefore not taken for
    // TLS.
    const bool objectStream = data[4] == static_cast<std::uint8_t>('T' ^ protocolKey) &&
                              data[5] == static_cast<std::uint8_t>('P' ^ protocolKey);
    return record && !objectStream;
}
