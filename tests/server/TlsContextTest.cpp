/*
 * Tests the server's side of TLS: where its key and certificate come from, how a non-blocking
 * channel carries an exchange, and how a TLS hello is told from a plain request. The contexts are
 * made from files in a temporary folder. For an exchange, a real client session runs in a thread
 * at one end of a socket pair, while the test's own thread drives the server channel at the other
 * end and polls whenever the channel cannot go on. The client and server contexts outlive a single
 * exchange, which is what lets a second one resume.
 */
#include "server/TlsContext.h"

#include "platform/Sockets.h"
#include "platform/tls/Tls.h"
#include "protocol/ProtocolKey.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestCertificates.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

// An upper bound for the waits, reached only when something hangs; a passing run goes on as soon
// as the socket is ready.
constexpr std::uint32_t LimitMs = 5000;

// Gives an empty string for a file that cannot be opened, so a comparison with expected contents
// fails instead of throwing.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The struct starts zeroed and the result of stat is not checked: a missing file shows as mode 0
// and fails the comparison. The mask drops the file type and keeps the permission bits.
mode_t ModeOf(const std::string& path)
{
    struct stat info
    {
    };
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(TlsServerContext, MakesAPrivateKeyAndCertificateOnceThenLoadsThem)
{
    TTempFolder folder;
    bool created = false;
    const auto first = TTlsServerContext::SelfSigned(folder.Path(), created);
    EXPECT_TRUE(created);
    EXPECT_EQ(ModeOf(folder.File(SelfSignedKeyFile)), 0600u);
    EXPECT_EQ(ModeOf(folder.File(SelfSignedCertificateFile)), 0600u);
    EXPECT_EQ(first->Fingerprint().size(), FingerprintTextLength);
    const std::string key = ReadFile(folder.File(SelfSignedKeyFile));

    // `created` is still true from the first call, so the false expected below has to be written
    // by this one.
    const auto second = TTlsServerContext::SelfSigned(folder.Path(), created);
    EXPECT_FALSE(created);
    EXPECT_EQ(second->Fingerprint(), first->Fingerprint());
    EXPECT_EQ(ReadFile(folder.File(SelfSignedKeyFile)), key);
}

// The key's text is not a valid key, yet the error must name the missing certificate file. Making
// a new pair here would destroy a key that someone may still need.
TEST(TlsServerContext, ALoneKeyIsNeitherReplacedNorUsed)
{
    TTempFolder folder;
    ASSERT_TRUE(WriteTextFile(folder.File(SelfSignedKeyFile), "kept"));
    bool created = false;
    try {
        TTlsServerContext::SelfSigned(folder.Path(), created);
        FAIL() << "a certificate was made beside a lone key";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find(folder.File(SelfSignedCertificateFile) + " is missing"), std::string::npos)
            << e.Message();
    }
    EXPECT_EQ(ReadFile(folder.File(SelfSignedKeyFile)), "kept");
}

// The flags choose what is written to the two files; `Expected` is a part of the message, which is
// searched for and not compared whole.
struct TFilePair
{
    const char* Name;
    bool MatchingKey;
    bool CertificateReadable;
    const char* Expected;
};

using ::PrintTo;

class TTlsServerFilesTest : public ::testing::TestWithParam<TFilePair>
{
};

TEST_P(TTlsServerFilesTest, RefusesFilesThatDoNotMakeAPair)
{
    TTempFolder folder;
    const TTestKeyPair pair = SelfSignedForTest();
    // A second, equally valid pair: its key reads well and fails only because it belongs to
    // another certificate.
    const TTestKeyPair other = SelfSignedForTest();
    const std::string certificate = folder.File("server.crt");
    const std::string key = folder.File("server.key");
    ASSERT_TRUE(WriteTextFile(certificate, GetParam().CertificateReadable ? pair.CertificatePem : "not a certificate"));
    ASSERT_TRUE(WriteTextFile(key, GetParam().MatchingKey ? pair.KeyPem : other.KeyPem));
    try {
        TTlsServerContext::FromFiles(certificate, key);
        FAIL() << "the files were taken";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find(GetParam().Expected), std::string::npos) << e.Message();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TTlsServerFilesTest,
    ::testing::Values(TFilePair{"KeyOfAnotherCertificate", false, true, "does not belong to the certificate"},
                      TFilePair{"UnreadableCertificate", true, false, "cannot read the TLS certificate"}),
    CaseName);

// Drives a server channel on one end of a socket pair, step by step as an event loop would, until `done`.
class TChannelDriver
{
public:
    // The descriptor remains the caller's, who closes it after the driver is gone. Non-blocking
    // mode makes a call that cannot go on return at once, so the waiting happens in the driver's
    // polls.
    TChannelDriver(const TTlsServerContext& context, int fd) : m_fd(fd), m_channel(context, fd)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // A small send buffer, so that a large reply makes the channel wait for the socket to take it.
        const int size = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    TTlsServerChannel& Channel() { return m_channel; }

    // Repeats `step` while it wants the socket, waiting for what it wants; the last step's result.
    template <typename TStepFunction> TTlsStep Drive(TStepFunction step)
    {
        const auto end = steady_clock::now() + milliseconds(LimitMs);
        for (;;) {
            const TTlsStep result = step();
            // After the time limit the last result is returned although it still wants the socket,
            // so a caller that expects Done or Failed sees the hang as a mismatch.
            if ((result != TTlsStep::WantRead && result != TTlsStep::WantWrite) || steady_clock::now() > end) {
                return result;
            }
            // Waits in slices of 100 ms, so the time limit is looked at again even if the socket
            // never becomes ready.
            pollfd entry{m_fd, static_cast<short>(result == TTlsStep::WantRead ? POLLIN : POLLOUT), 0};
            ::poll(&entry, 1, 100);
        }
    }

    // Waits as a loop would for what the channel's last call waited for.
    bool WaitAsAsked()
    {
        // Has to run right after Receive or Send, before another call can change errno. Anything
        // but EAGAIN is a real failure and not worth waiting for.
        if (errno != EAGAIN) {
            return false;
        }
        // The channel is asked for the direction because TLS may have to write in order to
        // receive, or read in order to send.
        pollfd entry{m_fd, static_cast<short>(m_channel.WaitsToWrite() ? POLLOUT : POLLIN), 0};
        return ::poll(&entry, 1, LimitMs) > 0;
    }

    // Through Receive and Send, as the connection uses them: the handshake, one request of `size` bytes read,
    // `reply` written, goodbye.
    std::string Serve(std::size_t size, const std::string& reply)
    {
        std::string request;
        while (request.size() < size) {
            char buffer[256];
            const ssize_t n = m_channel.Receive(buffer, sizeof buffer);
            // An end of stream also counts as a failure here, as the request is not complete yet;
            // it is tested before WaitAsAsked because errno says nothing about it.
            if (n > 0) {
                request.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || !WaitAsAsked()) {
                ADD_FAILURE() << "receive ended: " << m_channel.Failure();
                break;
            }
        }
        std::size_t sent = 0;
        // Send may take just a part. When it takes nothing, `sent` stays as it is and the next
        // call offers the same bytes again.
        while (sent < reply.size()) {
            const ssize_t n = m_channel.Send(reply.data() + sent, reply.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (!WaitAsAsked()) {
                ADD_FAILURE() << "send ended: " << m_channel.Failure();
                break;
            }
        }
        EXPECT_EQ(Drive([&] { return m_channel.Shutdown(); }), TTlsStep::Done);
        return request;
    }

private:
    int m_fd;
    TTlsServerChannel m_channel;
};

class TTlsServerChannelTest : public ::testing::Test
{
protected:
    TTlsServerChannelTest()
    {
        bool created = false;
        // Must come before the client's context, which reads the certificate file that this call
        // writes.
        Context = TTlsServerContext::SelfSigned(Folder.Path(), created);
        // The made certificate is its own authority: a client that trusts it verifies it for "localhost".
        Client = std::make_shared<TTlsClientContext>(Folder.File(SelfSignedCertificateFile));
    }

    // One exchange between a client session and a driven server channel over a socket pair; the reply the
    // client read and whether the server resumed.
    std::string Exchange(const std::string& request, const std::string& reply, bool& resumed)
    {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        std::string got;
        // The client's calls block until the server answers, so it needs a thread of its own while
        // this one drives the server.
        std::thread client([&] {
            try {
                TTlsClientSession session(ends[1], "localhost", 8891, {Client, {}}, LimitMs);
                session.Write(request.data(), request.size(), LimitMs);
                char buffer[256];
                while (session.WaitForData(LimitMs)) {
                    const std::size_t n = session.Read(buffer, sizeof buffer, LimitMs);
                    if (n == 0) {
                        break;
                    }
                    got.append(buffer, n);
                }
            } catch (const Exception& e) {
                // An exception leaving the thread would end the whole process; as text in `got` it
                // shows up in the caller's comparison instead.
                got = "client failed: " + e.Message();
            }
            ::close(ends[1]);
        });
        {
            TChannelDriver driver(*Context, ends[0]);
            EXPECT_EQ(driver.Serve(request.size(), reply), request);
            resumed = driver.Channel().Resumed();
            ::shutdown(ends[0], SHUT_WR);
            // Waits inside the block, so the channel outlives the client's last read; `got`
            // belongs to the thread until this returns.
            client.join();
        }
        ::close(ends[0]);
        return got;
    }

    TTempFolder Folder;
    std::unique_ptr<TTlsServerContext> Context;
    std::shared_ptr<TTlsClientContext> Client;
};

TEST_F(TTlsServerChannelTest, ServesAnExchangeAndTheNextOneResumesByTicket)
{
    const std::string request = Frame(std::string(3000, 'q'));
    const std::string reply = Frame(std::string(100000, 'r'));
    // Starts as the opposite of what the first exchange must report, so a value that was never
    // written would be noticed.
    bool resumed = true;
    EXPECT_EQ(Exchange(request, reply, resumed), reply);
    EXPECT_FALSE(resumed);
    EXPECT_EQ(Exchange(request, reply, resumed), reply);
    EXPECT_TRUE(resumed);
}

TEST_F(TTlsServerChannelTest, APlainClientFailsTheHandshakeAtOnceWithAClearReason)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const std::string plain = Frame("\xF3\xF7\xE1\x97");
    ASSERT_EQ(::write(ends[1], plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
    {
        TChannelDriver driver(*Context, ends[0]);
        // Called once, without Drive: the plain bytes are already in the socket, so the channel
        // has to fail on them and not ask for more. The client's end stays open, so a closed
        // connection cannot be the cause.
        EXPECT_EQ(driver.Channel().Handshake(), TTlsStep::Failed);
        EXPECT_EQ(driver.Channel().Failure(), "a plain client on the TLS port (no TLS handshake)");
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

// The first bytes of a real client's hello, captured from a client session writing into a socket pair.
std::string ClientHelloStart()
{
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    std::thread client([&] {
        try {
            // Nobody answers, so the handshake fails after at most about 200 ms; the hello it sent
            // before that is what is wanted, and the exception is expected.
            TTlsClientSession session(ends[1], "localhost", 8891, {}, 200);
        } catch (const Exception&) {
        }
    });
    char head[6] = {};
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the six are there or the
    // stream ends.
    while (got < sizeof head) {
        const ssize_t n = ::read(ends[0], head + got, sizeof head - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(ends[0]);
    // The reading end is closed first, so the client fails on it without waiting out its limit;
    // its own end is closed only once the thread no longer uses it.
    client.join();
    ::close(ends[1]);
    return std::string(head, got);
}

struct THead
{
    const char* Name;
    // A std::string and not a C string, because a head may contain zero bytes.
    std::string Bytes;
    bool Tls;
};

using ::PrintTo;

class TTlsHelloTest : public ::testing::TestWithParam<THead>
{
};

TEST_P(TTlsHelloTest, TellsAClientHelloFromARequestFrame)
{
    const std::string& bytes = GetParam().Bytes;
    EXPECT_EQ(LooksLikeTlsHello(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), ProtocolKey),
              GetParam().Tls);
}

// A plain frame whose length (790) starts like a TLS record, then the scrambled "TPF0".
std::string PlainFrameLikeARecord()
{
    // The explicit length keeps the two zero bytes, at which a plain literal would stop. Read from
    // the lowest byte up, the length is 22 + 3 * 256 = 790, while 0x16 0x03 is also how a TLS
    // handshake record begins.
    std::string frame("\x16\x03\x00\x00", 4);
    for (char c : std::string("TPF0")) {
        frame.push_back(static_cast<char>(c ^ ProtocolKey));
    }
    return frame;
}

// The heads are built when the test framework registers the cases, so the client of the first row
// runs before any test body. The second row begins like a record and can be told apart only by its
// later bytes. Four bytes are too few to decide, and that counts as not TLS.
INSTANTIATE_TEST_SUITE_P(Heads, TTlsHelloTest,
                         ::testing::Values(THead{"RealClientHello", ClientHelloStart(), true},
                                           THead{"PlainFrameOfRecordLikeLength", PlainFrameLikeARecord(), false},
                                           THead{"PlainLoginFrame", Frame(std::string("\xF3\xF7\xE1\x97", 4)), false},
                                           THead{"TooShortToTell", std::string("\x16\x03\x01\x01", 4), false}),
                         CaseName);

} // namespace
