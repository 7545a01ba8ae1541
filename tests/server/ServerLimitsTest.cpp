// The running server's limits on logins and sessions, through real loopback exchanges.
#include "server/EventLoop.h"
#include "server/ServerMessages.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

TEST(ServerLimitsTest, FailuresFromTheClientsAddressLockItOutAcrossNames)
{
    TServerHarness harness;
    harness.Config.Throttle.MaxAddressFailures = 3;
    harness.Start();
    for (int i = 0; i < 3; ++i) {
        TRecordingBroker sprayer;
        sprayer.UserName = "name" + std::to_string(i);
        sprayer.Password = "guess";
        ASSERT_EQ(harness.Login(sprayer), SInvalidLogin());
    }
    TRecordingBroker admin;
    EXPECT_EQ(harness.Login(admin), SInvalidLogin()) << "the right password, from the same address";
    harness.Clock.Advance(harness.Config.Throttle.AddressLockoutMs);
    EXPECT_EQ(harness.Login(admin), "");
}

TEST(ServerLimitsTest, UserBeyondTheSessionsLimitIsRefusedWithItsText)
{
    TServerHarness harness;
    harness.Config.Sessions.MaxPerUser = 2;
    harness.Start();
    TRecordingBroker first;
    TRecordingBroker second;
    TRecordingBroker third;
    ASSERT_EQ(harness.Login(first), "");
    ASSERT_EQ(harness.Login(second), "");
    EXPECT_EQ(harness.Login(third), STooManySessions());
    ASSERT_EQ(harness.RefreshSessions(first), "");
    EXPECT_EQ(first.Sessions.size(), 2u);
}

// Under a low limit of open files the server fits its connection limit to what is left and says so, once, so a
// flood of connections finds the limit (where idle ones give way), not the end of the descriptors. In a child
// process, whose limit may be lowered for good.
TEST(ServerLimitsTest, TheConnectionLimitFitsTheDescriptorsLeft)
{
    TChildOptions options;
    options.Error = TChildStream::Inherit;
    TChildProcess child(
        [] {
            std::string outcome;
            try {
                const rlimit low{64, 64};
                if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
                    throw std::runtime_error("setrlimit failed");
                }
                TServerHarness harness;
                harness.Config.Threads = 2;
                harness.Config.MaxConnections = 256;
                harness.Config.MaxConnectionsPerAddress = 256;
                harness.Config.RefusalLogInterval = std::chrono::milliseconds(50);
                harness.Start();
                TRecordingBroker observer;
                outcome = "login: " + harness.Login(observer) + "\n" + harness.Log.Text();
            } catch (const std::exception& e) {
                outcome = std::string("failed: ") + e.what();
            }
            TChildProcess::WriteOutput(outcome);
            return 0;
        },
        options);
    ASSERT_TRUE(child.Wait(std::chrono::seconds(60)));
    const std::string outcome = child.Output();
    EXPECT_EQ(outcome.rfind("login: \n", 0), 0u) << outcome;
    const auto fitted = outcome.find("serving at most ");
    ASSERT_NE(fitted, std::string::npos) << outcome;
    EXPECT_NE(outcome.find("not 256: the process may open only 64 files (ulimit -n)"), std::string::npos) << outcome;
    EXPECT_EQ(outcome.find("serving at most ", fitted + 1), std::string::npos) << "said more than once";
    EXPECT_LT(std::stoi(outcome.substr(fitted + 16)), 64);
    EXPECT_EQ(outcome.find("accept failed"), std::string::npos) << outcome;
}

struct TSourceCase
{
    const char* Name;
    const char* Address;
    const char* Source;
};

using ::PrintTo;

class ServerSourceTest : public ::testing::TestWithParam<TSourceCase>
{
};

// The per-address connection limit counts an IPv6 peer by its /64, as the login throttle does.
TEST_P(ServerSourceTest, APeerCountsAsItsSource)
{
    EXPECT_EQ(SourceOf(GetParam().Address), GetParam().Source);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ServerSourceTest,
                         ::testing::Values(TSourceCase{"V4", "192.0.2.7", "192.0.2.7"},
                                           TSourceCase{"V6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                                           TSourceCase{"V6Loopback", "::1", "::/64"},
                                           TSourceCase{"V4OnAV6Socket", "::ffff:192.0.2.7", "192.0.2.7"},
                                           TSourceCase{"NoAddress", "peer", "peer"}),
                         CaseName);

TEST(ServerSourceTest, OneSlash64SharesOneLimit)
{
    TPeerCounts peers(3, std::chrono::milliseconds(10));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(peers.Admit("2001:db8:1:2::" + std::to_string(i)));
    }
    EXPECT_FALSE(peers.Admit("2001:db8:1:2:ffff:ffff:ffff:ffff")) << "the fourth of one /64";
    EXPECT_TRUE(peers.Admit("2001:db8:1:3::1")) << "the next /64 is another source";
    peers.Release("2001:db8:1:2::2");
    EXPECT_TRUE(peers.Admit("2001:db8:1:2::99"));
    const auto summary = peers.TakeSummary(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, "refused 1 connection over 3 from one address; most from 2001:db8:1:2::/64 (1)");
}

} // namespace
