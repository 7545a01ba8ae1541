/*
 * Exercises the client socket and its blocking stream over real loopback connections. A scripted
 * peer plays the server: a test lays down its script, starts it, connects, and calls Finish before
 * it looks at what the peer recorded. Refused connections come from a port that is bound without
 * listening, and name lookups with several addresses from a resolver supplied by the test. The
 * expected error texts carry Linux error numbers. Where the peer waits for the client to close,
 * the socket must be closed before Finish.
 */
#include "platform/Sockets.h"

#include "tests/support/CaseName.h"
#include "tests/support/ScriptedPeer.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// For waits that are meant to run out, so it is kept short; tests that expect data use 2000 ms
// instead.
constexpr std::uint32_t ShortLimitMs = 100;

// The message of the ESocketError that `action` raises, or a marker.
template <class F> std::string ThrownMessageOf(F&& action)
{
    // Only ESocketError is caught; another exception leaves the helper and fails the test. The
    // marker makes a missing error show up in the comparison.
    try {
        action();
    } catch (const ESocketError& error) {
        return error.Message();
    }
    return "<no socket error>";
}

void ConnectTo(TClientSocket& socket, const TScriptedPeer& peer)
{
    // Host and Port have to be set before Open, which uses them. A failed assertion here ends only
    // this helper, not the calling test.
    socket.Host = peer.Address();
    socket.Port = peer.Port();
    socket.Open();
    ASSERT_TRUE(socket.Active());
}

// A port that is bound but not listening: connecting to it is refused, and nobody else can take it meanwhile.
class TRefusingPort
{
public:
    TRefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The port is left at 0, so the kernel picks a free one at bind, and getsockname then
        // tells which.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        // Network byte order is turned back into host order, as TClientSocket::Port expects a
        // plain number.
        m_port = ntohs(address.sin_port);
    }
    // Closing releases the port, so the object has to live until the connection attempt is over.
    ~TRefusingPort() { ::close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST(ClientSocket, OpenConnectsWithoutNagleAndClosesOnExec)
{
    TScriptedPeer peer;
    peer.Start();
    TClientSocket socket;
    ConnectTo(socket, peer);

    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(socket.Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    // Close-on-exec keeps child processes from inheriting the connection, which would otherwise
    // stay open after Close here.
    EXPECT_NE(::fcntl(socket.Handle(), F_GETFD) & FD_CLOEXEC, 0);

    socket.Close();
    EXPECT_FALSE(socket.Active());
    EXPECT_EQ(socket.Handle(), -1);
    // ClientClosed is asked only after Finish, once the peer's script has run to its end.
    ASSERT_TRUE(peer.Finish());
    EXPECT_TRUE(peer.ClientClosed());
    socket.Close(); // closing a closed socket does nothing
}

TEST(ClientSocket, DestructionClosesTheConnection)
{
    TScriptedPeer peer;
    peer.Start();
    {
        // The inner scope destroys the socket without a call to Close, so the end that the peer
        // sees comes from the destructor.
        TClientSocket socket;
        ConnectTo(socket, peer);
    }
    ASSERT_TRUE(peer.Finish());
    EXPECT_TRUE(peer.ClientClosed());
}

class LocalhostReaches : public testing::TestWithParam<TLoopback>
{
};

// A socket opened to `host` reaches a listener on the loopback address of `family`, once.
void ExpectOneConnection(TLoopback family, const std::string& host)
{
    TScriptedPeer peer(family);
    peer.Start();
    TClientSocket socket;
    socket.Host = host;
    socket.Port = peer.Port();
    socket.Open();
    EXPECT_TRUE(socket.Active());
    socket.Close();
    ASSERT_TRUE(peer.Finish());
    // One connection in total: an Open that connected twice, or probed the port first, would raise
    // the count.
    EXPECT_EQ(peer.Accepted(), 1);
}

TEST_P(LocalhostReaches, AListenerOnThatLoopbackAddress)
{
    const TLoopback family = GetParam();
    // Both conditions depend on the machine's network setup and hosts file, so their absence skips
    // the test rather than failing it.
    if (!LoopbackAvailable(family) || !LocalhostResolvesTo(family)) {
        GTEST_SKIP() << "localhost does not lead to this loopback address on this machine";
    }
    ExpectOneConnection(family, "localhost");
}

INSTANTIATE_TEST_SUITE_P(Families, LocalhostReaches, testing::Values(TLoopback::IPv4, TLoopback::IPv6),
                         ::testing::PrintToStringParamName());

class LoopbackAddressReaches : public testing::TestWithParam<TLoopback>
{
};

// By the loopback address itself, whatever localhost resolves to here.
TEST_P(LoopbackAddressReaches, AListenerOnIt)
{
    const TLoopback family = GetParam();
    if (!LoopbackAvailable(family)) {
        GTEST_SKIP() << "this machine has no loopback address of this family";
    }
    // A literal address needs no name lookup, so only the availability of the family is checked
    // before.
    ExpectOneConnection(family, family == TLoopback::IPv6 ? "::1" : "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackAddressReaches, testing::Values(TLoopback::IPv4, TLoopback::IPv6),
                         ::testing::PrintToStringParamName());

struct TOpenFailure
{
    const char* Name;
    std::string Host;
    int Port; // -1: the refusing port
};

using ::PrintTo;

class ClientSocketOpenFails : public testing::TestWithParam<TOpenFailure>
{
};

TEST_P(ClientSocketOpenFails, RaisesSocketErrorAndStaysClosed)
{
    // Created for every case, though only "Refused" uses it, and alive until the end of the test
    // so that the port stays taken during Open.
    TRefusingPort refusing;
    TClientSocket socket;
    socket.Host = GetParam().Host;
    socket.Port = GetParam().Port == -1 ? refusing.Port() : GetParam().Port;
    EXPECT_THROW(socket.Open(), ESocketError);
    EXPECT_FALSE(socket.Active());
    EXPECT_EQ(socket.Handle(), -1);
}

// 70000 does not fit into 16 bits and would turn into 4464 if merely cut off, so it has to be
// refused rather than converted. -5 stands for a negative port because -1 is the marker. Names
// under .invalid are reserved and never resolve.
INSTANTIATE_TEST_SUITE_P(Cases, ClientSocketOpenFails,
                         testing::Values(TOpenFailure{"EmptyHost", "", 8890},
                                         TOpenFailure{"UnknownHost", "kolvane-no-such-host.invalid", 8890},
                                         TOpenFailure{"PortZero", "127.0.0.1", 0},
                                         TOpenFailure{"PortAboveRange", "127.0.0.1", 70000},
                                         TOpenFailure{"NegativePort", "127.0.0.1", -5},
                                         TOpenFailure{"Refused", "127.0.0.1", -1}),
                         CaseName);

TEST(ClientSocket, RefusedConnectReportsTheSystemError)
{
    TRefusingPort refusing;
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = refusing.Port();
    try {
        socket.Open();
        FAIL() << "connected to a port nobody listens on";
    } catch (const ESocketError& error) {
        // 111 is ECONNREFUSED on Linux, and the text after it is the system's description, so the
        // exact match holds for that platform.
        EXPECT_EQ(error.Message(), "Connect error 111, Connection refused");
    }
}

// 127.0.0.1 at `port`, as a resolver would give it.
TSocketAddress LoopbackAt(int port)
{
    TSocketAddress entry;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The sockaddr_in is copied byte by byte into the entry's address storage, and Length records
    // how much of it is in use.
    std::memcpy(&entry.Address, &address, sizeof address);
    entry.Length = sizeof address;
    return entry;
}

// The port of the connection's other end.
int PeerPortOf(const TClientSocket& socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getpeername(socket.Handle(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Names the server by `host`, port 8890, and resolves it with the test's own resolver to 127.0.0.1 at `ports`, in
// that order, the same on every machine; `asked`, when given, receives the name and port asked for.
void ResolveThroughTheTest(TClientSocket& socket, const std::string& host, const std::vector<int>& ports,
                           std::string* asked = nullptr)
{
    socket.Host = host;
    socket.Port = 8890;
    // The ports are captured by value because the socket keeps the resolver after this function
    // returns. The asked pointer is merely copied, so the string behind it must outlive the call
    // to Open.
    socket.Resolver = [ports, asked](const std::string& name, std::int32_t port) {
        if (asked != nullptr) {
            *asked = name + ":" + std::to_string(port);
        }
        std::vector<TSocketAddress> addresses;
        for (const int each : ports) {
            addresses.push_back(LoopbackAt(each));
        }
        return addresses;
    };
}

// A name that resolves to several addresses, the same on every machine: the resolver is the test's.
TEST(ClientSocket, TriesTheNextAddressWhenOneRefuses)
{
    TRefusingPort refusing;
    TScriptedPeer peer;
    peer.Start();
    TClientSocket socket;
    std::string asked;
    // The refusing port stands first, so ending up at the peer's port proves that Open went on
    // after the refusal. The recorded "name:port" shows that the resolver got the socket's own
    // Host and Port.
    ResolveThroughTheTest(socket, "two-addresses.test", {refusing.Port(), peer.Port()}, &asked);
    socket.Open();
    ASSERT_TRUE(socket.Active());
    EXPECT_EQ(asked, "two-addresses.test:8890");
    EXPECT_EQ(PeerPortOf(socket), peer.Port());
    socket.Close();
    peer.Finish();
}

TEST(ClientSocket, TakesTheFirstAddressThatConnects)
{
    TScriptedPeer first;
    // Never started, so it accepts nothing; a connection made to it by mistake would be left
    // waiting for HasPendingConnection to find.
    TScriptedPeer second;
    first.Start();
    TClientSocket socket;
    ResolveThroughTheTest(socket, "two-servers.test", {first.Port(), second.Port()});
    socket.Open();
    ASSERT_TRUE(socket.Active());
    EXPECT_EQ(PeerPortOf(socket), first.Port());
    EXPECT_FALSE(second.HasPendingConnection());
    socket.Close();
    first.Finish();
}

TEST(ClientSocket, ReportsTheLastFailureWhenNoAddressConnects)
{
    TRefusingPort one;
    TRefusingPort two;
    TClientSocket socket;
    ResolveThroughTheTest(socket, "nowhere.test", {one.Port(), two.Port()});
    // With both addresses refusing, Open raises only after the list is used up, and the socket
    // stays inactive.
    EXPECT_EQ(ThrownMessageOf([&] { socket.Open(); }), "Connect error 111, Connection refused");
    EXPECT_FALSE(socket.Active());
}

TEST(SocketStream, NeedsABlockingSocket)
{
    TClientSocket socket;
    // The socket is never opened, so the error comes from its mode alone and is raised by the
    // stream's constructor.
    socket.ClientType = TClientType::ctNonBlocking;
    try {
        TWinSocketStream stream(socket, ShortLimitMs);
        FAIL() << "a stream over a non-blocking socket was created";
    } catch (const ESocketError& error) {
        EXPECT_EQ(error.Message(), "Socket must be in blocking mode");
    }
}

TEST(SocketStream, ReadReturnsWhatHasArrivedAndZeroAtTheEnd)
{
    TScriptedPeer peer;
    peer.Send("hello").Close();
    peer.Start();
    TClientSocket socket;
    ConnectTo(socket, peer);
    TWinSocketStream stream(socket, 2000);
    ASSERT_TRUE(stream.WaitForData(2000));
    char buffer[100];
    // Read returns the 5 bytes at hand and does not wait to fill the 100-byte buffer.
    ASSERT_EQ(stream.Read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // The peer's close counts as data for the wait, and the read then reports the end.
    EXPECT_TRUE(stream.WaitForData(2000));
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
    ASSERT_TRUE(peer.Finish());
}

TEST(SocketStream, ReadAndWaitGiveUpAfterTheLimit)
{
    TScriptedPeer peer; // accepts and stays silent until the client closes
    peer.Start();
    TClientSocket socket;
    ConnectTo(socket, peer);
    TWinSocketStream stream(socket, ShortLimitMs);
    EXPECT_FALSE(stream.WaitForData(ShortLimitMs));
    char buffer[16];
    // A timeout gives 0 without an exception, the same value as the end of the stream, so the
    // count alone does not tell the two apart.
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
    // The silent peer ends only when the client closes, so Finish would have nothing to wait for
    // if this came later.
    socket.Close();
    ASSERT_TRUE(peer.Finish());
}

TEST(SocketStream, ReadAfterAResetRaisesReadError)
{
    TScriptedPeer peer;
    peer.Reset();
    peer.Start();
    TClientSocket socket;
    ConnectTo(socket, peer);
    // Waiting for the peer's script first makes sure that the reset was sent before the read
    // begins.
    ASSERT_TRUE(peer.Finish());
    TWinSocketStream stream(socket, 2000);
    char buffer[16];
    try {
        stream.Read(buffer, sizeof buffer);
        FAIL() << "a reset connection read without error";
    } catch (const ESocketError& error) {
        EXPECT_EQ(error.Message(), "Read error 104, Connection reset by peer");
    }
}

// Regression guard: a write to a peer that has gone must raise, not deliver SIGPIPE and end the process.
TEST(SocketStream, WriteAfterThePeerClosedRaisesInsteadOfKillingTheProcess)
{
    TScriptedPeer peer;
    peer.Close();
    peer.Start();
    TClientSocket socket;
    ConnectTo(socket, peer);
    // The peer has closed by now, so the writes below go to a connection whose other end is gone.
    ASSERT_TRUE(peer.Finish());
    TWinSocketStream stream(socket, 2000);
    // The first writes may still be taken by the kernel; once the peer's reset is in, a write fails.
    std::string message;
    // Writes one byte at a time with a pause of 1 ms, which gives the reset time to arrive. The
    // loop ends at the first error, or after 1000 tries with an empty message that fails the
    // check.
    for (int attempt = 0; attempt < 1000 && message.empty(); ++attempt) {
        try {
            stream.Write("x", 1);
            ::usleep(1000);
        } catch (const ESocketError& error) {
            message = error.Message();
        }
    }
    // Which of the two errors appears depends on timing and on how the kernel reports the reset,
    // so both are accepted.
    EXPECT_TRUE(message == "Write error 32, Broken pipe" || message == "Write error 104, Connection reset by peer")
        << message;
}

TEST(SocketStream, WriteStopsAtTheLimitAndReportsWhatWentOut)
{
    // Declared before the peer, whose script holds a reference to it, so that it is destroyed
    // after the peer. It is atomic so that the script can check it while the test is still
    // writing.
    std::atomic<bool> written{false};
    TScriptedPeer peer; // reads nothing until the write is over
    peer.WaitUntil([&] { return written.load(); });
    peer.Start();
    TClientSocket socket;
    ConnectTo(socket, peer);
    TWinSocketStream stream(socket, ShortLimitMs);
    // 64 MiB, or 67108864 bytes, is meant to be far more than the kernel's socket buffers take
    // while the peer reads nothing, so the write cannot complete.
    const std::vector<char> big(64 * 1024 * 1024, 'x');
    const std::size_t sent = stream.Write(big.data(), big.size());
    // Releases the peer from its wait; without it Finish would wait for a script that cannot go
    // on.
    written = true;
    // Reaching the limit is not an error: the caller gets the number of bytes taken so far, above
    // zero and below the full size.
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size());
    socket.Close();
    ASSERT_TRUE(peer.Finish());
}

TEST(SocketStream, GatheredWriteSendsBothPiecesInOrder)
{
    TScriptedPeer peer;
    // 7 is the sum of both pieces, 3 + 4, so the script reads on until the second one has arrived
    // too.
    peer.ReadBytes(7);
    peer.Start();
    TClientSocket socket;
    ConnectTo(socket, peer);
    TWinSocketStream stream(socket, 2000);
    // The result counts both pieces together, not just the last one.
    EXPECT_EQ(stream.WriteGathered("abc", 3, "defg", 4), 7u);
    socket.Close();
    ASSERT_TRUE(peer.Finish());
    EXPECT_EQ(peer.Request(), "abcdefg");
}

TEST(SocketStream, CallsOnAClosedSocketRaise)
{
    TClientSocket socket;
    // Creating a stream over a closed socket is allowed, unlike over a non-blocking one; the error
    // comes with the first Read or Write.
    TWinSocketStream stream(socket, ShortLimitMs);
    char buffer[4];
    EXPECT_THROW(stream.Read(buffer, sizeof buffer), ESocketError);
    EXPECT_THROW(stream.Write("x", 1), ESocketError);
}

} // namespace
