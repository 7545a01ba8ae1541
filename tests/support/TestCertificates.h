// Keys and certificates made by the tests (OpenSSL's API), and a small TLS serving end on loopback.
//
//   TTestAuthority authority;
//   const TTestKeyPair server = authority.Certify("DNS:localhost,IP:127.0.0.1");
//   TTlsTestPeer peer(server);           // answers each request frame with `Reply`
//   ... connect a TLS client to 127.0.0.1:peer.Port(), trusting authority.CertificatePem() ...
#pragma once

#include "platform/tls/OpenSslHandles.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TTestKeyPair
{
    std::string CertificatePem;
    std::string KeyPem;
    std::string Fingerprint; // SHA-256, "AB:CD:..."
};

// A certificate authority of its own (EC P-256), made at construction.
class TTestAuthority
{
public:
    TTestAuthority();
    const std::string& CertificatePem() const { return m_self.CertificatePem; }
    // A server certificate for `names` (subjectAltName form: "DNS:localhost,IP:127.0.0.1"), valid from
    // `fromDays` to `toDays` days from now.
    TTestKeyPair Certify(const std::string& names, int fromDays = -1, int toDays = 30) const;

private:
    TTestKeyPair m_self;
};

// A self-signed server certificate for `names`.
TTestKeyPair SelfSignedForTest(const std::string& names = "DNS:localhost,IP:127.0.0.1");

// Writes `text` to `path` (replacing it); false on failure.
bool WriteTextFile(const std::string& path, const std::string& text);

// Serves TLS on 127.0.0.1 at a free port on its own thread, one connection after another: handshake, one request
// frame (4 length bytes, then the body) read, `Reply` sent, goodbye. Every wait is bounded.
class TTlsTestPeer
{
public:
    explicit TTlsTestPeer(const TTestKeyPair& keyPair);
    TTlsTestPeer(const TTlsTestPeer&) = delete;
    TTlsTestPeer& operator=(const TTlsTestPeer&) = delete;
    ~TTlsTestPeer();

    std::uint16_t Port() const { return m_port; }
    // Serves the next connections with `keyPair` (and new session ticket keys, so no old session resumes).
    void UseKeyPair(const TTestKeyPair& keyPair);
    // The bytes sent for every request (set before the first connection).
    std::string Reply;

    // What each served connection read (the whole frame, length included), in order.
    std::vector<std::string> Requests() const;
    // Waits (bounded) until `count` connections have been served; false when they were not.
    bool WaitServed(std::size_t count) const;
    // Whether each served connection resumed a session.
    std::vector<bool> Resumed() const;
    // The key exchange groups each served connection's client offered (OpenSSL NIDs), in its order.
    std::vector<std::vector<int>> ClientGroups() const;

private:
    void Run();
    void Serve(int fd);

    TOpenSsl<ssl_ctx_st> m_context; // guarded by m_mutex
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<bool> m_resumed;
    std::vector<std::vector<int>> m_clientGroups;
    std::thread m_thread;
};
