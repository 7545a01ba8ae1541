// Servers that share a TLS ticket key: a client's session resumes on whichever of them its next connection
// reaches.
#include "platform/tls/TlsSocket.h"
#include "server/TicketKeys.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestServer.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t LimitMs = 5000;

void WriteKey(const std::string& path, char fill, mode_t mode = 0600)
{
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    const std::string bytes(TicketKeyFileBytes, fill);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

struct TKeyCase
{
    const char* Name;
    bool Shared; // both servers seal with the same key file; else each with a key of its own
};

// Starts servers[i] with TLS on hosts[i], all at one port (the first a free one, the others the same on their
// addresses); returns the port. A port free on the first address may be taken on another (by a test running
// beside this one): then they start again on another port.
template <std::size_t N> std::uint16_t StartOnOnePort(TServerHarness (&servers)[N], const char* const (&hosts)[N])
{
    constexpr int Attempts = 50;
    for (int attempt = 1;; ++attempt) {
        std::uint16_t port = 0;
        try {
            for (std::size_t i = 0; i < N; ++i) {
                servers[i].Config.Tls.Host = hosts[i];
                servers[i].Config.Tls.Port = port;
                servers[i].Start();
                port = servers[i].Server().TlsPort();
            }
            return port;
        } catch (const Exception& error) {
            if (attempt == Attempts || error.Message().find("cannot listen on") == std::string::npos) {
                throw;
            }
            for (TServerHarness& server : servers) {
                server.Stop();
            }
        }
    }
}

// One connection to the cluster's name at `port`, its addresses from `resolver`, with the client's `context` and
// the cluster's certificate `fingerprint`; whether its TLS session resumed. The reply is read through, so the
// session tickets that come before it are taken in.
bool ClusterConnectionResumed(std::uint16_t port, const TClientSocket::TResolver& resolver,
                              const std::shared_ptr<TTlsClientContext>& context, const std::string& fingerprint)
{
    TTlsClientSocket socket;
    socket.Host = "cluster.test";
    socket.Port = port;
    socket.Resolver = resolver;
    socket.Tls = true;
    socket.TlsOptions.Context = context;
    socket.TlsOptions.Trust = TrustFingerprint(fingerprint);
    socket.Open();
    TWinSocketStream stream(socket, LimitMs);
    const bool resumed = socket.TlsSession()->Resumed();
    const std::string frame = PacketFrame(TActiveUserPacket());
    stream.Write(frame.data(), frame.size());
    char buffer[4096];
    while (stream.WaitForData(LimitMs) && stream.Read(buffer, sizeof buffer) > 0) {
    }
    return resumed;
}

using ::PrintTo;

class TlsTicketKeyTest : public ::testing::TestWithParam<TKeyCase>
{
protected:
    void SetUp() override
    {
        WriteKey(Shared.File("ticket.key"), 'k');
        for (TServerHarness& server : Servers) {
            server.Config.Tls.SelfSignedFolder = Shared.Path(); // one certificate, the cluster's
            if (GetParam().Shared) {
                server.Config.Tls.TicketKeyFile = Shared.File("ticket.key");
            }
        }
        const char* const hosts[2] = {"127.0.0.2", "127.0.0.3"};
        Port = StartOnOnePort(Servers, hosts);
    }

    // One connection to the cluster's name; whether its TLS session resumed.
    bool ConnectResumed()
    {
        const auto resolver = [](const std::string&, std::int32_t port) {
            std::vector<TSocketAddress> addresses;
            for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
                addresses.push_back(ResolveHost(host, port).front());
            }
            return addresses;
        };
        return ClusterConnectionResumed(Port, resolver, Context, Servers[1].Server().TlsFingerprint());
    }

    TTempFolder Shared;
    TServerHarness Servers[2];
    std::uint16_t Port = 0;
    std::shared_ptr<TTlsClientContext> Context = std::make_shared<TTlsClientContext>();
};

INSTANTIATE_TEST_SUITE_P(Keys, TlsTicketKeyTest,
                         ::testing::Values(TKeyCase{"SharedKey", true}, TKeyCase{"OwnKeys", false}), CaseName);

TEST_P(TlsTicketKeyTest, TheNextConnectionResumesOnAnotherServerOnlyWithTheSharedKey)
{
    EXPECT_FALSE(ConnectResumed()) << "the first connection, to the first address";
    Servers[0].Stop(); // the next one reaches the second server
    EXPECT_EQ(ConnectResumed(), GetParam().Shared);
}

TEST(TlsTicketKeyFileTest, ARotatedKeyStillOpensTheTicketsOfTheOneBefore)
{
    TTempFolder folder;
    const std::string path = folder.File("ticket.key");
    WriteKey(path, 'a');
    TTicketKeys keys(path);
    const TTicketKeys::TKey before = keys.Current();
    WriteKey(path, 'b');
    std::string why;
    ASSERT_TRUE(keys.Reload(why)) << why;
    EXPECT_NE(keys.Current().Name, before.Name);
    const auto old = keys.Find(before.Name.data());
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->second) << "opened, and renewed under the new key";
    EXPECT_TRUE(keys.Find(keys.Current().Name.data())->second);

    WriteKey(path, 'c', 0644);
    EXPECT_FALSE(keys.Reload(why));
    EXPECT_NE(why.find("can be read by others"), std::string::npos) << why;
    EXPECT_EQ(keys.Current().Name[0], 'b') << "a refused file leaves the key as it was";
    ::chmod(path.c_str(), 0600);
    ::truncate(path.c_str(), 10);
    EXPECT_THROW(TTicketKeys{path}, Exception);
}

TEST(TlsTicketKeyFileTest, AChangedFileIsTakenUpByItselfAndABadOneToldOnce)
{
    TTempFolder folder;
    const std::string path = folder.File("ticket.key");
    WriteKey(path, 'a');
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> told;
    const auto count = [&](bool ok) {
        std::lock_guard lock(mutex);
        return std::count_if(told.begin(), told.end(), [&](const auto& line) { return line.first == ok; });
    };
    TTicketKeys keys(
        path,
        [&](bool ok, const std::string& text) {
            std::lock_guard lock(mutex);
            told.emplace_back(ok, text);
        },
        std::chrono::milliseconds(20));
    const TTicketKeys::TKey before = keys.Current();

    WriteKey(path, 'b');
    ASSERT_TRUE(WaitUntil([&] { return keys.Current().Name[0] == 'b'; })) << "taken up without a reload";
    EXPECT_TRUE(keys.Find(before.Name.data())) << "the key before still opens its tickets";
    ASSERT_TRUE(WaitUntil([&] { return count(true) == 1; }));

    WriteKey(path, 'c', 0644);
    ASSERT_TRUE(WaitUntil([&] { return count(false) == 1; }));
    EXPECT_EQ(keys.Current().Name[0], 'b') << "a file others can read is not used";
    EXPECT_FALSE(WaitUntil([&] { return count(false) > 1; }, std::chrono::milliseconds(200)))
        << "told of once, not at every look (each 20 ms)";
    WriteKey(path, 'd');
    ASSERT_TRUE(WaitUntil([&] { return keys.Current().Name[0] == 'd'; }));
    ASSERT_TRUE(WaitUntil([&] { return count(true) == 2; }));
    std::lock_guard lock(mutex);
    EXPECT_NE(told.front().second.find("(the file changed)"), std::string::npos) << told.front().second;
}

// A server whose key file gets a new key: the tickets it seals from then on are another server's, that holds the
// new key, to open. Rotated by the file's change alone, or by a reload (what SIGHUP asks for).
struct TRotationCase
{
    const char* Name;
    bool Reload;
};

class TlsTicketKeyRotationTest : public ::testing::TestWithParam<TRotationCase>
{
protected:
    void SetUp() override
    {
        WriteKey(Folder.File("a.key"), 'a');
        WriteKey(Folder.File("b.key"), 'b');
        for (int i = 0; i < 2; ++i) {
            Servers[i].Config.Tls.SelfSignedFolder = Folder.Path();
            Servers[i].Config.Tls.TicketKeyFile = Folder.File(i == 0 ? "a.key" : "b.key");
        }
        Port = StartOnOnePort(Servers, Hosts);
    }

    // One connection to server `i` under the cluster's name; whether its TLS session resumed.
    bool ConnectResumed(int i)
    {
        const char* const host = Hosts[i];
        const auto resolver = [host](const std::string&, std::int32_t port) { return ResolveHost(host, port); };
        return ClusterConnectionResumed(Port, resolver, Context, Servers[1].Server().TlsFingerprint());
    }
    // Whether a ticket the first server seals now (after a full handshake) opens on the second.
    bool FirstSealsForSecond()
    {
        Context = std::make_shared<TTlsClientContext>();
        ConnectResumed(0);
        return ConnectResumed(1);
    }

    const char* const Hosts[2] = {"127.0.0.2", "127.0.0.3"};
    TTempFolder Folder;
    TServerHarness Servers[2];
    std::uint16_t Port = 0;
    std::shared_ptr<TTlsClientContext> Context = std::make_shared<TTlsClientContext>();
};

INSTANTIATE_TEST_SUITE_P(Ways, TlsTicketKeyRotationTest,
                         ::testing::Values(TRotationCase{"FileChange", false}, TRotationCase{"Reload", true}),
                         CaseName);

TEST_P(TlsTicketKeyRotationTest, TheFirstServerSealsWithTheNewKeyWithoutARestart)
{
    EXPECT_FALSE(FirstSealsForSecond()) << "each its own key before";
    ::rename(Folder.File("b.key").c_str(), Folder.File("a.key").c_str()); // the second's key, given to the first
    if (GetParam().Reload) {
        Servers[0].Server().ReloadTicketKey();
        EXPECT_TRUE(FirstSealsForSecond()) << "at once after the reload";
        EXPECT_TRUE(Servers[0].Log.WaitFor("TLS ticket key read again", std::chrono::seconds(1)));
    } else {
        EXPECT_TRUE(WaitUntil([&] { return FirstSealsForSecond(); }, std::chrono::seconds(10)));
        EXPECT_TRUE(Servers[0].Log.WaitFor("(the file changed)", std::chrono::seconds(1)));
    }
}

} // namespace
