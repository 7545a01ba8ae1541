// The server's TLS listeners on loopback, spoken to through the client's socket layer and SendPacket.
#include "platform/tls/OpenSslHandles.h"
#include "platform/tls/TlsSocket.h"
#include "protocol/ProtocolKey.h"
#include "protocol/SendPacketUnit.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

// Runs a real server on loopback and checks its TLS port: certificate choice, session resumption,
// mismatched clients, stalled handshakes, connection limits and what a capture on the path can
// read. The fixture's harness holds the configuration, log and folder, and the tests that alter
// the configuration do so before Harness.Start(). SendTls carries most exchanges and turns a
// raised exception into text, so an empty string means success, while the replies land in the
// broker passed in. The last test starts no server and compares request bytes taken by two
// scripted peers.
constexpr std::uint32_t LimitMs = 5000;

class TlsServerTest : public ::testing::Test
{
protected:
    TlsServerTest()
    {
        // Port 0 leaves the choice to the system, so the real port has to be read from TlsPort()
        // once the server has started.
        Harness.Config.Tls.Host = "127.0.0.1";
        Harness.Config.Tls.Port = 0;
        // The certificate goes into the harness's own folder, so it is still there after a Restart
        // within the same test.
        Harness.Config.Tls.SelfSignedFolder = Harness.Folder.Path();
        Harness.Config.Log = Harness.Log.Sink();
    }

    // Points `socket` at the server's TLS port (or `port`), trusting its certificate by fingerprint.
    void PointAtTls(TTlsClientSocket& socket, std::uint16_t port = 0)
    {
        socket.Host = "127.0.0.1";
        socket.Port = port != 0 ? port : Harness.Server().TlsPort();
        socket.Tls = true;
        socket.TlsOptions.Context = Context;
        socket.TlsOptions.Trust = TrustFingerprint(Harness.Server().TlsFingerprint());
    }

    // One exchange through SendPacket over TLS to the server's TLS port, trusting its certificate by
    // fingerprint; the message raised, empty on success.
    std::string SendTls(TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet, std::uint16_t port = 0)
    {
        TTlsClientSocket socket;
        PointAtTls(socket, port);
        TExchangeOptions options;
        options.Timeout = LimitMs;
        options.FirstWait = LimitMs;
        try {
            SendPacket(socket, broker, std::move(packet), options);
        } catch (const Exception& error) {
            return error.Message().empty() ? std::string("(empty message)") : error.Message();
        }
        return {};
    }

    TServerHarness Harness;
    TRecordingBroker Admin;
    // Shared by the connections of one test. TheNextConnectionResumes depends on this: a new
    // context for each connection would have no earlier session to resume.
    std::shared_ptr<TTlsClientContext> Context = std::make_shared<TTlsClientContext>();
};

TEST_F(TlsServerTest, LoginAndBothListsOverTls)
{
    Harness.Start();
    ASSERT_NE(Harness.Server().TlsPort(), 0);
    ASSERT_EQ(SendTls(Admin, std::make_unique<TLoginPacket>()), "");
    // The login leaves a 32-byte Sign in the broker, and the list requests below go through that
    // same broker.
    EXPECT_EQ(Admin.Sign.size(), 32u);
    ASSERT_EQ(SendTls(Admin, std::make_unique<TActiveUserPacket>()), "");
    ASSERT_EQ(Admin.Sessions.size(), 1u);
    EXPECT_EQ(Admin.Sessions[0].Name, "Admin");
    EXPECT_EQ(Admin.Sessions[0].Computer, "TESTPC");
    ASSERT_EQ(SendTls(Admin, std::make_unique<TRegUserPacket>()), "");
    ASSERT_EQ(Admin.Users.size(), 1u);
    EXPECT_EQ(Admin.Users[0].Name, "Admin");
    // The plain port serves the same store and sessions beside it.
    ASSERT_EQ(Harness.RefreshSessions(Admin), "");
    EXPECT_EQ(Admin.Sessions.size(), 1u);
    EXPECT_TRUE(Harness.Log.WaitFor("ActiveUser"));
}

TEST_F(TlsServerTest, TheSelfSignedCertificateIsMadeAndAnnouncedOnce)
{
    Harness.Start();
    const std::string fingerprint = Harness.Server().TlsFingerprint();
    ASSERT_EQ(fingerprint.size(), FingerprintTextLength);
    EXPECT_TRUE(Harness.Log.WaitFor("SHA-256 fingerprint " + fingerprint + " (shown only this once)"));
    // The second start uses the same folder, so an equal fingerprint means the certificate was
    // kept and not made anew.
    Harness.Restart();
    EXPECT_EQ(Harness.Server().TlsFingerprint(), fingerprint);
    const std::string log = Harness.Log.Text();
    // The first and last positions agree only if the word occurs once. They would also agree at
    // npos if it were absent, but the wait before the restart fails in that case.
    EXPECT_EQ(log.find("fingerprint"), log.rfind("fingerprint")) << log;
}

TEST_F(TlsServerTest, TlsOnlyWhenPlainListeningIsOff)
{
    Harness.Config.PlainListen = false;
    Harness.Start();
    // With plain listening off, one entry is left in the list, and it must be the TLS one.
    ASSERT_EQ(Harness.Server().Listening().size(), 1u);
    EXPECT_TRUE(Harness.Server().Listening()[0].Tls);
    EXPECT_EQ(SendTls(Admin, std::make_unique<TLoginPacket>()), "");
}

TEST_F(TlsServerTest, AGivenKeyAndCertificateAreServed)
{
    const TTestAuthority authority;
    const TTestKeyPair pair = authority.Certify("IP:127.0.0.1");
    ASSERT_TRUE(WriteTextFile(Harness.Folder.File("server.crt"), pair.CertificatePem));
    ASSERT_TRUE(WriteTextFile(Harness.Folder.File("server.key"), pair.KeyPem));
    ASSERT_TRUE(WriteTextFile(Harness.Folder.File("ca.crt"), authority.CertificatePem()));
    Harness.Config.Tls.CertificateFile = Harness.Folder.File("server.crt");
    Harness.Config.Tls.KeyFile = Harness.Folder.File("server.key");
    Harness.Start();
    EXPECT_EQ(Harness.Server().TlsFingerprint(), pair.Fingerprint);
    // Verified by the authority: no trust check needed.
    Context = std::make_shared<TTlsClientContext>(Harness.Folder.File("ca.crt"));
    TTlsClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = Harness.Server().TlsPort();
    socket.Tls = true;
    socket.TlsOptions.Context = Context;
    TExchangeOptions options;
    options.Timeout = LimitMs;
    EXPECT_NO_THROW(SendPacket(socket, Admin, std::make_unique<TLoginPacket>(), options));
    EXPECT_EQ(Admin.Sign.size(), 32u);
}

TEST_F(TlsServerTest, TheNextConnectionResumes)
{
    Harness.Start();
    for (int i = 0; i < 3; ++i) {
        TTlsClientSocket socket;
        PointAtTls(socket);
        socket.Open();
        TWinSocketStream stream(socket, LimitMs);
        EXPECT_EQ(socket.TlsSession()->Resumed(), i > 0) << "connection " << i;
        // Read the reply through, so the session tickets that come before it are taken in.
        const std::string frame = PacketFrame(TActiveUserPacket());
        stream.Write(frame.data(), frame.size());
        char buffer[4096];
        while (stream.WaitForData(LimitMs) && stream.Read(buffer, sizeof buffer) > 0) {
        }
    }
}

// A handshake with the server's TLS port from a bare OpenSSL client offering only `groups`; true when it succeeds,
// `agreed` then the group agreed on.
bool HandshakeOffering(std::uint16_t port, const char* groups, std::string& agreed)
{
    const TOpenSsl<SSL_CTX> context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set1_groups_list(context.get(), groups);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool done = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const TOpenSsl<SSL> ssl(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), fd);
        done = SSL_connect(ssl.get()) == 1;
        if (done) {
            const char* name = SSL_group_to_name(ssl.get(), SSL_get_negotiated_group(ssl.get()));
            agreed = name != nullptr ? name : "";
        }
    }
    ::close(fd);
    return done;
}

TEST_F(TlsServerTest, KeyExchangeGroupsAreTheServersOwn)
{
    Harness.Start();
    TTlsClientSocket socket;
    PointAtTls(socket);
    socket.Open();
    TWinSocketStream stream(socket, LimitMs);
    EXPECT_EQ(socket.TlsSession()->Group(), "x25519");
    socket.Close();

    std::string agreed;
    EXPECT_TRUE(HandshakeOffering(Harness.Server().TlsPort(), "P-384:X25519", agreed));
    EXPECT_EQ(agreed, "secp384r1") << "the client's key share in a group the server takes";
    EXPECT_FALSE(HandshakeOffering(Harness.Server().TlsPort(), "P-521", agreed))
        << "a group outside the server's own was taken";
}

TEST_F(TlsServerTest, HandshakesAreCountedFullResumedAndFailed)
{
    Harness.Config.MetricsListen = TMetricsListen{"127.0.0.1", 0};
    Harness.Start();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(SendTls(Admin, std::make_unique<TLoginPacket>()), ""); // the first full, the others resumed
    }
    EXPECT_TRUE(RawExchange(Harness.Server().TlsPort(), PacketFrame(TLoginPacket()), seconds(5)).ClosedByServer);

    const std::uint16_t port = Harness.Server().MetricsPort();
    std::map<std::string, double> samples;
    ASSERT_TRUE(WaitUntil([&] {
        samples = ScrapeMetrics(port);
        return samples["kolvane_tls_handshakes_total{result=\"full\"}"] +
                   samples["kolvane_tls_handshakes_total{result=\"resumed\"}"] +
                   samples["kolvane_tls_handshakes_total{result=\"failed\"}"] >=
               4;
    }));
    EXPECT_EQ(samples["kolvane_tls_handshakes_total{result=\"full\"}"], 1);
    EXPECT_EQ(samples["kolvane_tls_handshakes_total{result=\"resumed\"}"], 2);
    EXPECT_EQ(samples["kolvane_tls_handshakes_total{result=\"failed\"}"], 1);
    EXPECT_EQ(samples["kolvane_logins_total{outcome=\"ok\"}"], 3);
}

TEST_F(TlsServerTest, APlainClientOnTheTlsPortIsClosedAtOnce)
{
    Harness.Config.RefusalLogInterval = milliseconds(50);
    Harness.Start();
    const auto result = RawExchange(Harness.Server().TlsPort(), PacketFrame(TLoginPacket()), seconds(5));
    EXPECT_TRUE(result.ClosedByServer);
    EXPECT_LT(result.Elapsed, milliseconds(5000)) << "left to the frame deadline";
    EXPECT_EQ(result.Received, "");
    // Summed up with the other failed handshakes of its interval.
    EXPECT_TRUE(Harness.Log.WaitFor(
        "closed 1 connection within the TLS handshake; most from 127.0.0.1 (1); the latest: a plain client on the "
        "TLS port"))
        << Harness.Log.Text();
}

TEST_F(TlsServerTest, ATlsClientOnThePlainPortEndsQuicklyWithAClearText)
{
    Harness.Start();
    const auto start = steady_clock::now();
    // The explicit port sends the TLS handshake to the plain listener. SendTls hands the failure
    // back as text, which is searched for the wording a user would see.
    const std::string message = SendTls(Admin, std::make_unique<TLoginPacket>(), Harness.Port());
    EXPECT_NE(message.find("closed the connection during the TLS handshake"), std::string::npos) << message;
    EXPECT_LT(steady_clock::now() - start, milliseconds(5000)) << "left to the frame deadline";
    EXPECT_TRUE(Harness.Log.WaitFor("closed: a TLS client on the plain port"));
}

// A connection that sends a handshake record's first bytes and nothing more.
int StallInHandshake(std::uint16_t port)
{
    const int fd = ConnectLoopback(port);
    // A TLS record header is five bytes long, so after these three the server knows neither the
    // length nor the content and has to wait for more.
    const char start[] = {0x16, 0x03, 0x01};
    EXPECT_EQ(::send(fd, start, sizeof start, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof start));
    // The caller owns the descriptor and has to close it.
    return fd;
}

TEST_F(TlsServerTest, AHandshakeStallerIsCutAtTheFrameDeadlineWhileOthersAreServed)
{
    Harness.Config.FrameDeadline = milliseconds(3000);
    Harness.Config.RefusalLogInterval = milliseconds(50);
    Harness.Start();
    const auto start = steady_clock::now();
    const int staller = StallInHandshake(Harness.Server().TlsPort());
    // Others go on being served meanwhile, over TLS and in plain: the staller is still open once they are done.
    for (int i = 0; i < 5; ++i) {
        TRecordingBroker broker;
        EXPECT_EQ(SendTls(broker, std::make_unique<TLoginPacket>()), "");
        EXPECT_EQ(Harness.Login(broker), "");
    }
    pollfd open{staller, POLLIN, 0};
    EXPECT_EQ(::poll(&open, 1, 0), 0) << "the exchanges waited for the staller";
    // The staller is cut when its deadline passes, not before.
    char byte = 0;
    timeval limit{10, 0};
    ::setsockopt(staller, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_LE(::recv(staller, &byte, 1, 0), 0);
    const auto cut = steady_clock::now() - start;
    EXPECT_GE(cut, milliseconds(2950));
    EXPECT_LT(cut, milliseconds(9000));
    ::close(staller);
    EXPECT_TRUE(Harness.Log.WaitFor("within the TLS handshake; most from 127.0.0.1 (1); the latest: request not "
                                    "complete within 3000 ms"))
        << Harness.Log.Text();
}

// A flood of broken handshakes leaves one log line per interval, not one per connection.
TEST_F(TlsServerTest, BrokenHandshakesAreSummedUpInTheLog)
{
    Harness.Config.RefusalLogInterval = milliseconds(60000);
    Harness.Start();
    const std::size_t before = Harness.Log.Lines().size();
    // One at a time, each until the server has closed it: fifty at once would pass the limit per address (a
    // count of open connections at 0 says nothing of those still waiting to be accepted).
    for (int i = 0; i < 50; ++i) {
        const int fd = ConnectLoopback(Harness.Server().TlsPort());
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string junk = "\x16\x03\x01\x00\x05hello";
        ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buffer[256];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return Harness.Server().OpenConnections() == 0; }));
    TRecordingBroker broker;
    EXPECT_EQ(SendTls(broker, std::make_unique<TLoginPacket>()), "");
    ASSERT_TRUE(Harness.Log.WaitFor("TLoginPacket ok"));
    EXPECT_EQ(Harness.Log.Lines().size(), before + 1) << Harness.Log.Text();
}

TEST_F(TlsServerTest, TheLimitPerAddressCountsTlsConnections)
{
    Harness.Config.MaxConnectionsPerAddress = 2;
    Harness.Start();
    const int first = StallInHandshake(Harness.Server().TlsPort());
    const int second = StallInHandshake(Harness.Server().TlsPort());
    // Once both are taken in, a third connection from the address is refused.
    const auto accepted = steady_clock::now() + seconds(5);
    // A connect succeeds as soon as the system has queued the connection, possibly before the
    // server accepts it. Without this wait the third connection might be counted before the two
    // stallers.
    while (Harness.Server().OpenConnections() < 2 && steady_clock::now() < accepted) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(Harness.Server().OpenConnections(), 2u);
    EXPECT_NE(SendTls(Admin, std::make_unique<TLoginPacket>()), "");
    ::close(first);
    ::close(second);
    // Once they are gone the address is served again.
    const auto end = steady_clock::now() + seconds(5);
    // Any text that is not empty will do; it makes the loop run at least once.
    std::string message = "not tried";
    // The server notices the two closes in its own time, so refusals are tolerated for up to five
    // seconds.
    while (!message.empty() && steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(20));
        message = SendTls(Admin, std::make_unique<TLoginPacket>());
    }
    EXPECT_EQ(message, "");
}

// A loopback relay in front of a port: forwards one connection both ways and keeps what went through, as a capture
// on the path would see it.
class TCapturingRelay
{
public:
    explicit TCapturingRelay(std::uint16_t target) : m_target(target)
    {
        // Listening begins, and m_port is filled in, before the thread starts. Port() is therefore
        // valid as soon as the constructor returns, and an early client waits in the queue.
        m_listen = ListenOnLoopback(TLoopback::IPv4, m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~TCapturingRelay()
    {
        // The thread uses m_listen, so it has to end before the descriptor is closed. A thread
        // already joined by Captured() is skipped.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_listen);
    }
    std::uint16_t Port() const { return m_port; }
    // Both directions, once the connection has ended (joins the relay).
    std::string Captured()
    {
        // m_captured has no lock. Joining first means the relay thread has finished writing, and a
        // second call finds nothing to join and returns the same bytes.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_captured;
    }

private:
    void Run()
    {
        pollfd waiting{m_listen, POLLIN, 0};
        // Gives up after five seconds without a client, so that a join cannot wait forever.
        if (::poll(&waiting, 1, 5000) <= 0) {
            return;
        }
        const int client = ::accept(m_listen, nullptr, nullptr);
        const int server = ConnectLoopback(m_target);
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool open[2] = {true, true};
        const auto end = steady_clock::now() + seconds(5);
        // Runs until both directions have ended. The 100 ms poll limit brings an idle relay back
        // often enough to notice the five-second end.
        while ((open[0] || open[1]) && steady_clock::now() < end && ::poll(ends, 2, 100) >= 0) {
            for (int i = 0; i < 2; ++i) {
                if (!open[i] || (ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                char buffer[16384];
                const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    open[i] = false;
                    // An ended socket would report POLLIN on every poll and spin the loop. Only
                    // the other end's sending side is shut down, so bytes may still flow the
                    // opposite way.
                    ends[i].events = 0;
                    ::shutdown(ends[1 - i].fd, SHUT_WR);
                    continue;
                }
                // One thread serves both directions, so requests and replies are stored in the
                // order they were read.
                m_captured.append(buffer, static_cast<std::size_t>(n));
                ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
        ::close(client);
        ::close(server);
    }

    std::uint16_t m_target;
    std::uint16_t m_port = 0;
    int m_listen = -1;
    std::string m_captured;
    std::thread m_thread;
};

std::string Unscrambled(std::string bytes)
{
    // Scrambling a second time with the same key restores the text. The plain control below finds
    // its password only if this holds.
    return Scramble(std::move(bytes), ProtocolKey);
}

TEST_F(TlsServerTest, ACaptureOnThePathShowsNoPasswordOrSign)
{
    Harness.Start();
    // The plain exchange, as a control: unscrambled, the capture shows the password.
    TRecordingBroker plainAdmin;
    plainAdmin.Password = "secret";
    {
        TCapturingRelay relay(Harness.Port());
        EXPECT_EQ(ExchangeWith(relay.Port(), plainAdmin, std::make_unique<TLoginPacket>()), "");
        const std::string captured = Unscrambled(relay.Captured());
        EXPECT_NE(captured.find("secret"), std::string::npos);
        EXPECT_NE(captured.find(plainAdmin.Sign), std::string::npos);
    }
    TRecordingBroker tlsAdmin;
    tlsAdmin.Password = "secret";
    TCapturingRelay relay(Harness.Server().TlsPort());
    // The relay passes bytes on without ending TLS itself, so the client still meets the server's
    // own certificate and its fingerprint matches.
    EXPECT_EQ(SendTls(tlsAdmin, std::make_unique<TLoginPacket>(), relay.Port()), "");
    // Settled before the searches, because an empty Sign would be found at position 0 of any text.
    ASSERT_EQ(tlsAdmin.Sign.size(), 32u);
    const std::string captured = relay.Captured();
    // The capture is searched as it stands and unscrambled, so a request sent merely scrambled
    // would be caught too.
    for (const std::string& view : {captured, Unscrambled(captured)}) {
        EXPECT_EQ(view.find("secret"), std::string::npos);
        EXPECT_EQ(view.find(tlsAdmin.Sign), std::string::npos);
    }
}

// The bytes of a request inside TLS are the plain protocol's, byte for byte.
TEST(SendPacketOverTls, CarriesTheRequestBytesOfThePlainProtocol)
{
    RegisterPacketClasses();
    TRecordingBroker broker;
    TScriptedPeer plain;
    plain.ReadFrame().Close();
    plain.Start();
    {
        TClientSocket socket;
        socket.Host = plain.Address();
        socket.Port = plain.Port();
        TExchangeOptions options;
        options.Timeout = LimitMs;
        EXPECT_THROW(SendPacket(socket, broker, std::make_unique<TLoginPacket>(), options), Exception);
    }
    ASSERT_TRUE(plain.Finish());

    const TTestKeyPair pair = SelfSignedForTest("IP:127.0.0.1");
    TTlsTestPeer peer(pair);
    {
        TTlsClientSocket socket;
        socket.Host = "127.0.0.1";
        socket.Port = peer.Port();
        socket.Tls = true;
        socket.TlsOptions.Trust = TrustFingerprint(pair.Fingerprint);
        TExchangeOptions options;
        options.Timeout = LimitMs;
        EXPECT_THROW(SendPacket(socket, broker, std::make_unique<TLoginPacket>(), options), Exception);
    }
    ASSERT_TRUE(peer.WaitServed(1));
    ASSERT_FALSE(plain.Request().empty());
    EXPECT_EQ(peer.Requests()[0], plain.Request());
}

} // namespace
