#include "tests/support/TestCertificates.h"

#include "platform/tls/OpenSslHandles.h"
#include "platform/tls/Tls.h"
#include "tests/support/ScriptedPeer.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bounds a single poll, each socket receive or send, and the whole of WaitServed.
constexpr int WaitLimitMs = 5000;

std::string Pem(EVP_PKEY* key)
{
    const TOpenSsl<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string Pem(X509* certificate)
{
    const TOpenSsl<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string Fingerprint(X509* certificate)
{
    // SHA-256 writes 32 bytes here, so FingerprintBytes must not be smaller.
    std::uint8_t digest[FingerprintBytes] = {};
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    return FingerprintText(digest);
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const TOpenSsl<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension) {
        throw std::runtime_error("bad extension " + value);
    }
    X509_add_ext(certificate, extension.get(), -1);
}

// A certificate for `key` named `common`, signed by `issuerKey` as `issuer` (itself when null).
TTestKeyPair Make(const std::string& common, const std::string& names, bool authority, int fromDays, int toDays,
                  EVP_PKEY* issuerKey, X509* issuer)
{
    const TOpenSsl<EVP_PKEY> owned(EVP_EC_gen("P-256"));
    const TOpenSsl<X509> made(X509_new());
    EVP_PKEY* key = owned.get();
    X509* certificate = made.get();
    X509_set_version(certificate, 2);
    std::uint8_t serial[8];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    const TOpenSsl<BIGNUM> number(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate));
    X509_gmtime_adj(X509_getm_notBefore(certificate), static_cast<long>(fromDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(toDays) * 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common.c_str()), -1,
                               -1, 0);
    X509* signer = issuer != nullptr ? issuer : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    if (authority) {
        AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(certificate, signer, NID_subject_key_identifier, "hash");
    } else {
        AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
        if (!names.empty()) {
            AddExtension(certificate, signer, NID_subject_alt_name, names);
        }
        if (issuer != nullptr) {
            AddExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
        }
    }
    X509_sign(certificate, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return TTestKeyPair{Pem(certificate), Pem(key), Fingerprint(certificate)};
}

TOpenSsl<EVP_PKEY> ReadKey(const std::string& pem)
{
    const TOpenSsl<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return TOpenSsl<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

TOpenSsl<X509> ReadCertificate(const std::string& pem)
{
    const TOpenSsl<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return TOpenSsl<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// A hang-up or socket error also counts as ready, since poll reports those unasked; a time-out or
// a failed poll gives false.
bool WaitFor(int fd, short events)
{
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, WaitLimitMs) > 0;
}

} // namespace

TTestAuthority::TTestAuthority() : m_self(Make("Kolvane test authority", {}, true, -1, 30, nullptr, nullptr)) {}

TTestKeyPair TTestAuthority::Certify(const std::string& names, int fromDays, int toDays) const
{
    const TOpenSsl<EVP_PKEY> key = ReadKey(m_self.KeyPem);
    const TOpenSsl<X509> certificate = ReadCertificate(m_self.CertificatePem);
    return Make("Kolvane test server", names, false, fromDays, toDays, key.get(), certificate.get());
}

TTestKeyPair SelfSignedForTest(const std::string& names)
{
    return Make("Kolvane self-signed test server", names, false, -1, 30, nullptr, nullptr);
}

bool WriteTextFile(const std::string& path, const std::string& text)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Buffered data may reach the disk only at fclose, so its result counts too. It is evaluated
    // first, which closes the file even after a short write.
    return std::fclose(file) == 0 && written;
}

namespace {

TOpenSsl<SSL_CTX> ServerContext(const TTestKeyPair& keyPair)
{
    TOpenSsl<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Both take references of their own.
    SSL_CTX_use_certificate(context.get(), ReadCertificate(keyPair.CertificatePem).get());
    SSL_CTX_use_PrivateKey(context.get(), ReadKey(keyPair.KeyPem).get());
    return context;
}

} // namespace

TTlsTestPeer::TTlsTestPeer(const TTestKeyPair& keyPair) : m_context(ServerContext(keyPair))
{
    m_listen = ListenOnLoopback(TLoopback::IPv4, m_port);
    if (m_listen < 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    // Started last, because Run uses the listening socket and the context at once.
    m_thread = std::thread([this] { Run(); });
}

TTlsTestPeer::~TTlsTestPeer()
{
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

void TTlsTestPeer::UseKeyPair(const TTestKeyPair& keyPair)
{
    TOpenSsl<SSL_CTX> context = ServerContext(keyPair);
    std::lock_guard lock(m_mutex);
    m_context = std::move(context);
}

std::vector<std::string> TTlsTestPeer::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Counts recorded requests. Serve records one before it sends the reply, so true can come while
// the reply is still on its way; failed handshakes are not counted.
bool TTlsTestPeer::WaitServed(std::size_t count) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitLimitMs);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(m_mutex);
            if (m_requests.size() >= count) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Entry i belongs to entry i of Requests(), as Serve appends to both under one lock.
std::vector<bool> TTlsTestPeer::Resumed() const
{
    std::lock_guard lock(m_mutex);
    return m_resumed;
}

std::vector<std::vector<int>> TTlsTestPeer::ClientGroups() const
{
    std::lock_guard lock(m_mutex);
    return m_clientGroups;
}

void TTlsTestPeer::Run()
{
    while (!m_stop) {
        pollfd entry{m_listen, POLLIN, 0};
        // The short time-out lets the loop look at m_stop even when no client comes.
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        Serve(fd);
        ::close(fd);
    }
}

void TTlsTestPeer::Serve(int fd)
{
    // Blocking, each wait bounded by a receive and send time-out.
    timeval limit{WaitLimitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    TOpenSsl<SSL> owned;
    {
        std::lock_guard lock(m_mutex);
        owned.reset(SSL_new(m_context.get())); // holds its own reference to the context
    }
    SSL* ssl = owned.get();
    TOpenSsl<BIO> bio = NewSocketBio(fd);
    SSL_set_bio(ssl, bio.get(), bio.get());
    bio.release(); // the SSL owns it now
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        return;
    }
    std::string request;
    std::size_t wanted = 4;
    while (request.size() < wanted) {
        char buffer[4096];
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        request.append(buffer, static_cast<std::size_t>(n));
        if (request.size() >= 4 && wanted == 4) {
            const auto* head = reinterpret_cast<const std::uint8_t*>(request.data());
            wanted = 4 + (head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::size_t>(head[3]) << 24);
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        m_resumed.push_back(SSL_session_reused(ssl) == 1);
        std::vector<int> groups(static_cast<std::size_t>(SSL_get1_groups(ssl, nullptr)));
        SSL_get1_groups(ssl, groups.data());
        m_clientGroups.push_back(std::move(groups));
    }
    if (!Reply.empty()) {
        SSL_write(ssl, Reply.data(), static_cast<int>(Reply.size()));
    }
    SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    // Wait for the client to close, so the reply is never cut by a reset.
    if (WaitFor(fd, POLLIN)) {
        char rest[256];
        while (SSL_read(ssl, rest, sizeof rest) > 0) {
        }
    }
    ERR_clear_error();
}
