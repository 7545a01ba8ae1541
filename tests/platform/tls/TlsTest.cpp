/*
 * Runs the TLS client against servers started inside the test, with certificates made on the spot.
 * Exchange carries the TLS cases: it connects, sends one framed request and reads the reply, while
 * the peer records what reached it. The handshake runs when the stream is built on an opened
 * socket, and a refusal arrives as an ESocketError from there. Three ways to trust are covered: a
 * known authority, trust on first use with a stored fingerprint, and a fingerprint given in
 * advance. Smaller tests cover plain and silent servers, fingerprint texts and the shared CA
 * store.
 */
#include "platform/tls/Tls.h"

#include "platform/tls/TlsSocket.h"
#include "tests/support/CaseName.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestCertificates.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono;

constexpr std::uint32_t LimitMs = 5000;

// A frame as the plain protocol sends it: four length bytes, then the body.
const std::string RequestBytes = Frame("scrambled request body");
const std::string ReplyBytes = Frame("scrambled reply body");

// A file under the temporary folder, removed at destruction.
class TTempFile
{
public:
    explicit TTempFile(const std::string& text)
    {
        // mkstemp fills in the X characters in place, so the pattern has to be a writable array.
        // The descriptor is closed at once because WriteTextFile works by path.
        char pattern[] = "/tmp/kolvane-tls-XXXXXX";
        const int fd = ::mkstemp(pattern);
        ::close(fd);
        m_path = pattern;
        WriteTextFile(m_path, text);
    }
    ~TTempFile() { ::unlink(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A client context that trusts only the test authority (in place of the system's CA store).
class TTlsClientTest : public ::testing::Test
{
protected:
    TTlsClientTest()
        : m_caFile(Authority.CertificatePem()), Context(std::make_shared<TTlsClientContext>(m_caFile.Path()))
    {
    }

    // One request/reply over TLS through the socket layer; the reply as read.
    std::string Exchange(TTlsClientSocket& socket, const std::string& host, std::uint16_t port)
    {
        socket.Host = host;
        socket.Port = port;
        socket.Tls = true;
        socket.TlsOptions.Context = Context;
        socket.Open();
        // Needs the socket open, and performs the handshake within the limit before any request
        // byte is written.
        TWinSocketStream stream(socket, LimitMs);
        EXPECT_EQ(stream.Write(RequestBytes.data(), RequestBytes.size()), RequestBytes.size());
        std::string reply;
        char buffer[256];
        // The reply may come in pieces. A timeout or a close ends the loop with what has arrived,
        // and the caller's comparison then fails.
        while (reply.size() < ReplyBytes.size() && stream.WaitForData(LimitMs)) {
            const std::size_t n = stream.Read(buffer, sizeof buffer);
            if (n == 0) {
                break;
            }
            reply.append(buffer, n);
        }
        return reply;
    }

    // Members are initialized in the order of declaration, and each needs the one before: the
    // authority's certificate goes into the file, and the context is built from that file's path.
    // Reordering them would use an object before it exists.
    TTestAuthority Authority;

private:
    TTempFile m_caFile;

protected:
    std::shared_ptr<TTlsClientContext> Context;
};

TEST_F(TTlsClientTest, CarriesTheFramesUnchangedWhenTheAuthorityVouches)
{
    TTlsTestPeer peer(Authority.Certify("DNS:localhost,IP:127.0.0.1"));
    peer.Reply = ReplyBytes;
    TTlsClientSocket socket;
    EXPECT_EQ(Exchange(socket, "127.0.0.1", peer.Port()), ReplyBytes);
    ASSERT_NE(socket.TlsSession(), nullptr);
    EXPECT_EQ(socket.TlsSession()->Trust(), TTlsTrust::Trusted);
    EXPECT_EQ(socket.TlsSession()->Version(), "TLSv1.3");
    socket.Close();
    EXPECT_EQ(socket.TlsSession(), nullptr);
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0], RequestBytes);
}

TEST_F(TTlsClientTest, TheNextConnectionToTheSameServerResumes)
{
    TTlsTestPeer peer(Authority.Certify("DNS:localhost"));
    peer.Reply = ReplyBytes;
    for (int i = 0; i < 3; ++i) {
        TTlsClientSocket socket;
        // Each round uses a new socket, and the shared Context is what links them. A TLS 1.3
        // server sends its session ticket after the handshake, so the client gets it while reading
        // the reply; a round cut short could leave the next one nothing to resume.
        ASSERT_EQ(Exchange(socket, "localhost", peer.Port()), ReplyBytes);
        EXPECT_EQ(socket.TlsSession()->Resumed(), i > 0) << "connection " << i;
    }
    EXPECT_EQ(peer.Resumed(), (std::vector<bool>{false, true, true}));
}

struct TRefusal
{
    const char* Name;
    // What the server presents: from the test authority, another authority, or itself.
    enum class TIssuer
    {
        Authority,
        Stranger,
        Itself,
    } Issuer;
    const char* Names;
    // Days relative to now: -20 to -10 ended ten days ago, -1 to 30 is valid today. Used for
    // certificates from the test authority; the other two issuers are given the names alone.
    int FromDays;
    int ToDays;
    const char* Host;
    const char* Expected;
};

using ::PrintTo;

class TTlsRefusalTest : public TTlsClientTest, public ::testing::WithParamInterface<TRefusal>
{
};

TEST_P(TTlsRefusalTest, RefusesBeforeAnyRequestByteLeaves)
{
    const TRefusal& row = GetParam();
    const TTestAuthority stranger;
    const TTestKeyPair pair = row.Issuer == TRefusal::TIssuer::Authority
                                  ? Authority.Certify(row.Names, row.FromDays, row.ToDays)
                              : row.Issuer == TRefusal::TIssuer::Stranger ? stranger.Certify(row.Names)
                                                                          : SelfSignedForTest(row.Names);
    TTlsTestPeer peer(pair);
    peer.Reply = ReplyBytes;
    TTlsClientSocket socket;
    try {
        Exchange(socket, row.Host, peer.Port());
        FAIL() << "the certificate was accepted";
    } catch (const ESocketError& e) {
        EXPECT_NE(e.Message().find("is refused"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(row.Expected), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(pair.Fingerprint), std::string::npos) << e.Message();
    }
    socket.Close();
    ASSERT_TRUE(peer.WaitServed(1));
    // One connection with an empty request: the peer was reached, yet no request data came
    // through. Waiting first makes sure that the peer has finished recording.
    EXPECT_EQ(peer.Requests(), std::vector<std::string>{""});
}

// Each row spoils one thing. WrongAddress is the subtle one: the certificate does name localhost,
// but a connection made by number is checked against the IP entries, and the one there is a
// different address.
INSTANTIATE_TEST_SUITE_P(Certificates, TTlsRefusalTest,
                         ::testing::Values(TRefusal{"WrongHostName", TRefusal::TIssuer::Authority, "DNS:other.example",
                                                    -1, 30, "localhost", "not made out for localhost"},
                                           TRefusal{"WrongAddress", TRefusal::TIssuer::Authority,
                                                    "DNS:localhost,IP:10.1.2.3", -1, 30, "127.0.0.1",
                                                    "not made out for 127.0.0.1"},
                                           TRefusal{"Expired", TRefusal::TIssuer::Authority, "DNS:localhost", -20, -10,
                                                    "localhost", "expired"},
                                           TRefusal{"UnknownAuthority", TRefusal::TIssuer::Stranger, "DNS:localhost",
                                                    -1, 30, "localhost", "issuer is not in the trusted authorities"},
                                           TRefusal{"SelfSigned", TRefusal::TIssuer::Itself, "DNS:localhost", -1, 30,
                                                    "localhost", "self-signed"}),
                         CaseName);

// A settings store in memory for the trust-on-first-use check.
struct TKnownStore
{
    // Maps host and port, as in localhost:8891, to the fingerprint accepted for it.
    std::map<std::string, std::string> Kept;
    int Asked = 0;
    bool Answer = true;

    TTlsTrustCheck Check()
    {
        // The callbacks hold this object's address, so the store has to outlive the sockets that
        // use them. The lookup asks count first, because operator[] alone would insert an empty
        // entry and Kept would no longer be empty after a mere query.
        return TrustOnFirstUse({[this](const std::string& key) { return Kept.count(key) ? Kept[key] : ""; },
                                [this](const std::string& key, const std::string& value) { Kept[key] = value; },
                                [this](const TTlsPeer&) {
                                    ++Asked;
                                    return Answer;
                                }});
    }
};

TEST_F(TTlsClientTest, ASelfSignedCertificateIsAskedForOnceThenAChangedOneIsRefused)
{
    const TTestKeyPair first = SelfSignedForTest();
    const TTestKeyPair second = SelfSignedForTest();
    TTlsTestPeer peer(first);
    peer.Reply = ReplyBytes;
    TKnownStore store;
    const std::string key = "localhost:" + std::to_string(peer.Port());

    for (int i = 0; i < 2; ++i) {
        TTlsClientSocket socket;
        socket.TlsOptions.Trust = store.Check();
        ASSERT_EQ(Exchange(socket, "localhost", peer.Port()), ReplyBytes);
    }
    EXPECT_EQ(store.Asked, 1);
    EXPECT_EQ(store.Kept[key], first.Fingerprint);
    ASSERT_TRUE(peer.WaitServed(3));
    // The answer took a while, so the first exchange went over a fresh connection: the one asked on carried none.
    EXPECT_EQ(peer.Requests(), (std::vector<std::string>{"", RequestBytes, RequestBytes}));

    peer.UseKeyPair(second);
    TTlsClientSocket socket;
    socket.TlsOptions.Trust = store.Check();
    try {
        Exchange(socket, "localhost", peer.Port());
        FAIL() << "a changed certificate was accepted";
    } catch (const ESocketError& e) {
        EXPECT_NE(e.Message().find("has changed"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(first.Fingerprint), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(second.Fingerprint), std::string::npos) << e.Message();
    }
    // A changed certificate is refused without a question, and the stored fingerprint stays, so a
    // later attempt is measured against the first one too.
    EXPECT_EQ(store.Asked, 1);
    EXPECT_EQ(store.Kept[key], first.Fingerprint);
    socket.Close();
    ASSERT_TRUE(peer.WaitServed(4));
    EXPECT_EQ(peer.Requests().back(), "");
}

TEST_F(TTlsClientTest, ACertificateTheUserDeclinesIsRefusedAndNotKept)
{
    TTlsTestPeer peer(SelfSignedForTest());
    TKnownStore store;
    store.Answer = false;
    TTlsClientSocket socket;
    socket.TlsOptions.Trust = store.Check();
    EXPECT_THROW(Exchange(socket, "localhost", peer.Port()), ESocketError);
    EXPECT_EQ(store.Asked, 1);
    // Had the fingerprint been stored in spite of the answer, the next connection would pass
    // unasked.
    EXPECT_TRUE(store.Kept.empty());
}

TEST_F(TTlsClientTest, AGivenFingerprintAcceptsOnlyThatCertificate)
{
    const TTestKeyPair pair = SelfSignedForTest();
    TTlsTestPeer peer(pair);
    peer.Reply = ReplyBytes;
    {
        TTlsClientSocket socket;
        std::string typed = pair.Fingerprint;
        // Typed the way a user might: lower case with an algorithm prefix. The cast matters since
        // tolower is undefined for negative char values.
        for (char& c : typed) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        socket.TlsOptions.Trust = TrustFingerprint("SHA256:" + typed);
        EXPECT_EQ(Exchange(socket, "localhost", peer.Port()), ReplyBytes);
    }
    TTlsClientSocket socket;
    // Well formed but taken from another certificate, so the refusal comes from the comparison and
    // not from the parsing.
    socket.TlsOptions.Trust = TrustFingerprint(SelfSignedForTest().Fingerprint);
    EXPECT_THROW(Exchange(socket, "localhost", peer.Port()), ESocketError);
}

// A plain server answers what it reads as a frame, or closes: the client must end quickly with a clear text.
struct TPlainPeer
{
    const char* Name;
    bool Answers; // sends a plain frame at once; otherwise reads a little and closes
    const char* Expected;
};

using ::PrintTo;

// Starts `peer` and a TLS handshake with it, given up after `limitMs`: the error's text, or "the handshake
// succeeded".
std::string HandshakeError(TScriptedPeer& peer, int limitMs)
{
    peer.Start();
    TTlsClientSocket socket;
    socket.Host = peer.Address();
    socket.Port = peer.Port();
    socket.Tls = true;
    // Outside the try block: a failed TCP connection is a broken test setup and must not pass for
    // a handshake error.
    socket.Open();
    try {
        TWinSocketStream stream(socket, limitMs);
    } catch (const ESocketError& e) {
        return e.Message();
    }
    return "the handshake succeeded";
}

class TTlsOnPlainTest : public ::testing::TestWithParam<TPlainPeer>
{
};

TEST_P(TTlsOnPlainTest, EndsQuicklyWithAClearText)
{
    TScriptedPeer peer;
    if (GetParam().Answers) {
        peer.ReadBytes(6).Send(ReplyBytes).Close();
    } else {
        peer.ReadBytes(6).Close();
    }
    const auto start = steady_clock::now();
    const std::string error = HandshakeError(peer, LimitMs);
    EXPECT_NE(error.find(GetParam().Expected), std::string::npos) << error;
    // Well under the 5000 ms limit, so the error must come from noticing the plain server and not
    // from waiting it out.
    EXPECT_LT(steady_clock::now() - start, seconds(2));
    EXPECT_TRUE(peer.Finish());
}

INSTANTIATE_TEST_SUITE_P(Peers, TTlsOnPlainTest,
                         ::testing::Values(TPlainPeer{"AnswersInPlain", true, "does not answer in TLS"},
                                           TPlainPeer{"Closes", false,
                                                      "closed the connection during the TLS handshake"}),
                         CaseName);

TEST(TlsHandshake, ASilentServerIsGivenUpAtTheLimit)
{
    TScriptedPeer peer;
    // Longer than the 200 ms limit below, so the client gives up while the peer still holds the
    // connection open.
    peer.Pause(600);
    const auto start = steady_clock::now();
    const std::string error = HandshakeError(peer, 200);
    EXPECT_NE(error.find("did not finish within 200 ms"), std::string::npos) << error;
    // Measured before Finish, which may wait for the rest of the pause. The lower bound leaves 10
    // ms for timer rounding.
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(190));
    EXPECT_LT(elapsed, milliseconds(1000));
    peer.Finish();
}

struct TFingerprintText
{
    const char* Name;
    const char* Typed;
    const char* Normal; // empty: refused
};

using ::PrintTo;

class TFingerprintTest : public ::testing::TestWithParam<TFingerprintText>
{
};

// The normal form: 32 bytes, the size of a SHA-256 digest, as upper-case hex pairs with a colon
// between them.
constexpr const char* Normal =
    "01:23:45:67:89:AB:CD:EF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:FE:DC:BA:98:76:54:32:10";

TEST_P(TFingerprintTest, NormalizesWhatAUserTypes)
{
    EXPECT_EQ(NormalizeFingerprint(GetParam().Typed), GetParam().Normal);
}

// The short row has 62 digits, which make 31 bytes, and the long one 66, which make 33, where 32
// are required. In the text that starts with 012: the colon splits the pair 23.
INSTANTIATE_TEST_SUITE_P(
    Texts, TFingerprintTest,
    ::testing::Values(
        TFingerprintText{"AsPrinted", Normal, Normal},
        TFingerprintText{"LowerCaseWithoutColons", "0123456789abcdef00112233445566778899aabbccddeefffedcba9876543210",
                         Normal},
        TFingerprintText{"WithPrefix",
                         "sha256:01:23:45:67:89:AB:CD:EF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:FE:DC:BA:98:"
                         "76:54:32:10",
                         Normal},
        TFingerprintText{"OneByteShort", "0123456789abcdef00112233445566778899aabbccddeefffedcba98765432", ""},
        TFingerprintText{"OneByteLong", "0123456789abcdef00112233445566778899aabbccddeefffedcba987654321000", ""},
        TFingerprintText{"NotHex", "0123456789abcdef00112233445566778899aabbccddeefffedcba98765432zz", ""},
        TFingerprintText{"ColonInsideAPair", "012:3456789abcdef00112233445566778899aabbccddeefffedcba9876543210", ""},
        TFingerprintText{"Empty", "", ""}),
    CaseName);

TEST_F(TTlsClientTest, OffersItsOwnKeyExchangeGroupsInItsOrder)
{
    TTlsTestPeer peer(Authority.Certify("DNS:localhost,IP:127.0.0.1"));
    peer.Reply = ReplyBytes;
    TTlsClientSocket socket;
    EXPECT_EQ(Exchange(socket, "127.0.0.1", peer.Port()), ReplyBytes);
    // Read before Close, which drops the session. The first group in the client's list is the one
    // agreed on.
    EXPECT_EQ(socket.TlsSession()->Group(), "x25519");
    socket.Close();
    ASSERT_EQ(peer.ClientGroups().size(), 1u);
    EXPECT_EQ(peer.ClientGroups()[0], (std::vector<int>{NID_X25519, NID_X9_62_prime256v1, NID_secp384r1}));
}

TEST(TlsCaStore, TheSystemStoreIsReadOnceForEveryContext)
{
    TTlsClientContext first;
    TTlsClientContext second;
    // Checked first, because two null pointers would compare equal below.
    ASSERT_NE(SSL_CTX_get_cert_store(first.Native()), nullptr);
    // Equal pointers show that the contexts share one loaded store instead of reading the system's
    // certificates again.
    EXPECT_EQ(SSL_CTX_get_cert_store(first.Native()), SSL_CTX_get_cert_store(second.Native()));
    EXPECT_EQ(SSL_CTX_get_cert_store(first.Native()), SSL_CTX_get_cert_store(TTlsClientContext::System()->Native()));
}

TEST(TlsKeys, HostAndPortKeyBracketsIPv6)
{
    EXPECT_EQ(HostPortKey("localhost", 8891), "localhost:8891");
    // An IPv6 address has colons itself, so without brackets the port could not be told apart.
    EXPECT_EQ(HostPortKey("::1", 8891), "[::1]:8891");
}

} // namespace
