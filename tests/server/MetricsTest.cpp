// /metrics and /healthz of a running server: counters moved by exactly the requests made, and the health check
// following the store.
#include "server/Server.h"
#include "tests/server/ServerTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

double Sum(const std::map<std::string, double>& samples, const std::string& prefix)
{
    double sum = 0;
    for (const auto& [name, value] : samples) {
        if (name.starts_with(prefix)) {
            sum += value;
        }
    }
    return sum;
}

// Connections one address may hold; a client from another address holds them all to be refused once. More than
// the six exchanges the test makes from its own address, so that none of them is refused while the server has not
// yet seen the ones before it closed.
constexpr int HeldConnections = 8;

class MetricsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(Harness.Folder.File("data"));
        Harness.Config.DbPath = Harness.Folder.File("data/users.db");
        Harness.Config.MetricsListen = TMetricsListen{"127.0.0.1", 0};
        Harness.Config.MaxConnectionsPerAddress = HeldConnections;
        Harness.Start();
        MetricsPort = Harness.Server().MetricsPort();
        ASSERT_NE(MetricsPort, 0);
    }

    TServerHarness Harness;
    std::uint16_t MetricsPort = 0;
};

TEST_F(MetricsTest, CountersMoveByExactlyTheRequestsMade)
{
    std::map<std::string, double> before = ScrapeMetrics(MetricsPort);

    TRecordingBroker stranger;
    stranger.UserName = "nobody";
    EXPECT_NE(Harness.Login(stranger), "");
    TRecordingBroker admin;
    admin.Password = "wrong";
    EXPECT_NE(Harness.Login(admin), "");
    admin.Password = "secret";
    ASSERT_EQ(Harness.Login(admin), "");
    ASSERT_EQ(Harness.RefreshSessions(admin), "");
    ASSERT_EQ(Harness.ChangeUser(admin, -1, "bob", "pw", false), "");
    TRecordingBroker gone;
    gone.Sign = std::string(32, '0');
    EXPECT_NE(Harness.Send(gone, std::make_unique<TLogoutPacket>()), "");
    {
        // One connection more from an address that holds its limit: refused. The count must be the held ones
        // alone: the exchanges above may still be closing, and one of them counted would let the extra connection
        // be taken before the last held one.
        ASSERT_TRUE(WaitUntil([&] { return Harness.Server().OpenConnections() == 0; }));
        std::vector<int> held;
        for (int i = 0; i < HeldConnections; ++i) {
            held.push_back(ConnectLoopback(Harness.Port(), "127.0.0.2"));
            ASSERT_GE(held.back(), 0);
        }
        ASSERT_TRUE(WaitUntil([&] { return Harness.Server().OpenConnections() == HeldConnections; }));
        EXPECT_TRUE(RawExchange(Harness.Port(), "", 5s, "127.0.0.2").ClosedByServer);
        for (int fd : held) {
            ::close(fd);
        }
    }

    // Each exchange is counted once its reply is out: wait until all six are.
    std::map<std::string, double> after;
    ASSERT_TRUE(WaitUntil([&] {
        after = ScrapeMetrics(MetricsPort);
        return Sum(after, "kolvane_requests_total") - Sum(before, "kolvane_requests_total") >= 6;
    }));
    const auto moved = [&](const std::string& name) { return after[name] - before[name]; };
    EXPECT_EQ(Sum(after, "kolvane_requests_total") - Sum(before, "kolvane_requests_total"), 6);
    EXPECT_EQ(moved("kolvane_requests_total{kind=\"login\",outcome=\"unknown_name\"}"), 1);
    EXPECT_EQ(moved("kolvane_requests_total{kind=\"login\",outcome=\"wrong_password\"}"), 1);
    EXPECT_EQ(moved("kolvane_requests_total{kind=\"login\",outcome=\"ok\"}"), 1);
    EXPECT_EQ(moved("kolvane_requests_total{kind=\"sessions\",outcome=\"ok\"}"), 1);
    EXPECT_EQ(moved("kolvane_requests_total{kind=\"add_user\",outcome=\"ok\"}"), 1);
    EXPECT_EQ(moved("kolvane_requests_total{kind=\"logout\",outcome=\"no_session\"}"), 1);
    EXPECT_EQ(moved("kolvane_logins_total{outcome=\"ok\"}"), 1);
    EXPECT_EQ(moved("kolvane_logins_total{outcome=\"wrong_password\"}"), 1);
    EXPECT_EQ(moved("kolvane_request_duration_seconds_count{kind=\"login\"}"), 3);
    EXPECT_EQ(moved("kolvane_request_duration_seconds_bucket{kind=\"login\",le=\"+Inf\"}"), 3);
    // The three logins looked their name up; the addition checked its administrator and added.
    EXPECT_EQ(moved("kolvane_store_duration_seconds_count"), 4);
    EXPECT_EQ(moved("kolvane_store_errors_total"), 0);
    EXPECT_EQ(moved("kolvane_login_queue_wait_seconds_count"), 3);
    EXPECT_EQ(moved("kolvane_connections_refused_total{reason=\"per_address\"}"), 1);
    EXPECT_EQ(after["kolvane_users"], 2);
    EXPECT_EQ(after["kolvane_sessions_live"], 1);
    EXPECT_EQ(after["kolvane_reply_memory_bytes"], 0);
}

TEST_F(MetricsTest, HealthFollowsWhetherTheStoreAnswers)
{
    EXPECT_EQ(HttpGet(MetricsPort, "/healthz").Status, "HTTP/1.1 200 OK");

    const std::string data = Harness.Folder.File("data");
    std::filesystem::rename(data, data + ".away");
    const THttpReply away = HttpGet(MetricsPort, "/healthz");
    EXPECT_EQ(away.Status, "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(away.Body.find("the users store does not answer"), std::string::npos) << away.Body;
    // HEAD: the same status, no body.
    const THttpReply head = HttpGet(MetricsPort, "/healthz", "HEAD");
    EXPECT_EQ(head.Status, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(head.Body, "");

    std::filesystem::rename(data + ".away", data);
    EXPECT_EQ(HttpGet(MetricsPort, "/healthz").Status, "HTTP/1.1 200 OK");
    TRecordingBroker admin;
    EXPECT_EQ(Harness.Login(admin), "");

    EXPECT_EQ(HttpGet(MetricsPort, "/other").Status, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(HttpGet(MetricsPort, "/metrics", "POST").Status, "HTTP/1.1 405 Method Not Allowed");
    Harness.Stop();
}

} // namespace
