// The login queue's fairness: shares by source block, turns across blocks, then across the sources of a block.
#include "server/WorkerPool.h"

#include "platform/Cp1251.h"
#include "server/LoginThrottle.h"
#include "server/PasswordHash.h"
#include "server/UserStore.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Notes, in order, which jobs came back and whether they were refused as "try later".
class TRecordingOwner : public TJobOwner
{
public:
    void Complete(std::uint64_t id, THandledRequest result) override
    {
        std::lock_guard lock(m_mutex);
        (result.Outcome.find("too many logins waiting") != std::string::npos ? m_refused : m_served).push_back(id);
        m_changed.notify_all();
    }
    bool WaitForServed(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_served.size() >= count; });
    }
    std::vector<std::uint64_t> Served()
    {
        std::lock_guard lock(m_mutex);
        return m_served;
    }
    std::vector<std::uint64_t> Refused()
    {
        std::lock_guard lock(m_mutex);
        return m_refused;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::uint64_t> m_served;
    std::vector<std::uint64_t> m_refused;
};

// A login thread held at its first login until opened.
class TGate
{
public:
    void Pass()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    bool WaitForWaiting()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [this] { return m_waiting > 0; });
    }
    void Open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};

struct TFloodCase
{
    const char* Name;
    const char* Flooder; // printf pattern of the flood's addresses, %d from 1
    const char* Other;   // another client's address
};

using ::PrintTo;

class WorkerPoolLoginTest : public ::testing::TestWithParam<TFloodCase>
{
protected:
    WorkerPoolLoginTest()
    {
        RegisterPacketClasses();
        Store.CreateFirstAdmin("Admin", Hasher.Hash("secret"));
    }

    TJob Login(std::uint64_t id, const std::string& address)
    {
        auto login = std::make_unique<TLoginPacket>();
        login->Version = 1;
        login->UserName = "nobody";
        login->Password = "guess";
        TParsedRequest parsed(std::move(login));
        TJob job;
        job.Owner = &Owner;
        job.ID = id;
        job.Address = address;
        job.Peer = address;
        job.Request = std::move(parsed);
        return job;
    }

    TTempFolder Folder;
    TManualClock Clock;
    TPasswordHasher Hasher{TPasswordHashLimits::Minimal()};
    TUserStore Store{Folder.File("users.db")};
    TSessionTable Sessions{Clock};
    TLoginThrottleLimits Unlimited{1000, 1, 1, 1000, 1, 1, 1000, 1, 1};
    TLoginThrottle Throttle{Clock, Unlimited};
    TServerServices Services{Store, Sessions, Hasher, Throttle};
    TRequestHandler Handler{Services};
    TRecordingOwner Owner;
    TGate Gate;
};

// A flood from many addresses of one block takes one share of the queue and one turn in each round: another
// block's login is served right after the one in progress.
TEST_P(WorkerPoolLoginTest, AFloodFromOneBlockTakesOneShare)
{
    TWorkerLimits limits;
    limits.Workers = 1;
    limits.LoginWorkers = 1;
    limits.LoginQueue = 64;
    limits.LoginQueuePerAddress = 4;
    bool first = true;
    limits.LoginHook = [&](bool checked) {
        if (!checked && std::exchange(first, false)) {
            Gate.Pass();
        }
    };
    TWorkerPool pool(Handler, limits);
    pool.Post(Login(0, "192.0.2.1")); // holds the one login thread
    ASSERT_TRUE(Gate.WaitForWaiting());
    char address[64];
    for (int i = 1; i <= 10; ++i) {
        std::snprintf(address, sizeof address, GetParam().Flooder, i);
        pool.Post(Login(static_cast<std::uint64_t>(i), address));
    }
    pool.Post(Login(100, GetParam().Other));
    EXPECT_EQ(Owner.Refused().size(), 6u) << "the flood got more than one share of 4";
    Gate.Open();
    ASSERT_TRUE(Owner.WaitForServed(6));
    const auto served = Owner.Served();
    ASSERT_GE(served.size(), 3u);
    EXPECT_EQ(served[0], 0u);
    EXPECT_EQ(served[2], 100u) << "the other client waited behind the flood";
}

INSTANTIATE_TEST_SUITE_P(Blocks, WorkerPoolLoginTest,
                         ::testing::Values(TFloodCase{"OneIPv4Address", "198.51.100.7", "203.0.113.1"},
                                           TFloodCase{"OneIPv6Slash64", "2001:db8:1:2::%d", "2001:db8:2::1"},
                                           TFloodCase{"ManySlash64sOfOneSlash48", "2001:db8:1:%d::1", "2001:db8:2::1"}),
                         CaseName);

} // namespace

// The login queue through the whole server.
namespace {

using namespace std::chrono_literals;

// Holds the server's login threads at one point of a login until opened.
class TLoginGate
{
public:
    void Wait()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
    }
    void Open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void Close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    bool WaitForWaiting(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [&] { return m_waiting >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_waiting = 0;
};

class ServerLoginQueueTest : public ::testing::Test
{
protected:
    // Logins held at `checked` (before or after their password check) while the gate is closed.
    void Start(bool checked)
    {
        Harness.Config.LoginQueue = 8;
        Harness.Config.LoginQueuePerAddress = 2;
        Harness.Config.LoginHook = [this, checked](bool at) {
            if (at == checked) {
                Gate.Wait();
            }
        };
        Harness.Start();
        ASSERT_EQ(Harness.Login(Admin), "");
        Gate.Close();
    }
    void TearDown() override
    {
        Gate.Open();
        for (auto& login : Logins) {
            login.wait();
        }
    }
    // A login from `source` that waits for its reply (at most 10 s).
    std::shared_future<TRawResult> StartLogin(const std::string& frame, std::string source = "127.0.0.1")
    {
        Logins.push_back(std::async(std::launch::async, [this, frame, source] {
                             return RawExchange(Harness.Port(), frame, 10s, source.c_str());
                         }).share());
        return Logins.back();
    }
    // Occupies every login thread with a held login, each from an address of its own.
    void HoldEveryLoginThread()
    {
        for (int i = 0; i < MaxConcurrentHashes; ++i) {
            StartLogin(LoginFrame("nobody" + std::to_string(i), "guess"), "127.0.1." + std::to_string(i + 1));
        }
        ASSERT_TRUE(Gate.WaitForWaiting(MaxConcurrentHashes));
    }

    TServerHarness Harness;
    TRecordingBroker Admin;
    TLoginGate Gate;
    std::vector<std::shared_future<TRawResult>> Logins;
};

TEST_F(ServerLoginQueueTest, RequestsWithoutPasswordCheckAreNotQueuedBehindLogins)
{
    Start(false);
    HoldEveryLoginThread();
    for (int i = 0; i < 4; ++i) {
        StartLogin(LoginFrame("waiting" + std::to_string(i), "guess"), "127.0.0.3");
    }
    EXPECT_EQ(Harness.RefreshUsers(Admin), "");
    EXPECT_EQ(Harness.RefreshSessions(Admin), "");
}

TEST_F(ServerLoginQueueTest, AnAddressOverItsShareIsToldToTryLaterAndOthersStillGetIn)
{
    Start(false);
    HoldEveryLoginThread();
    std::vector<std::shared_future<TRawResult>> flood;
    for (int i = 0; i < 5; ++i) {
        flood.push_back(StartLogin(LoginFrame("flood" + std::to_string(i), "guess")));
    }
    const auto answered = [&] {
        return std::count_if(flood.begin(), flood.end(),
                             [](const auto& login) { return login.wait_for(0s) == std::future_status::ready; });
    };
    // The two that fit the address's share wait behind the held threads, so no further answer can come.
    ASSERT_TRUE(WaitUntil([&] { return answered() >= 3 && Harness.Server().QueuedLogins() >= 2; }));
    EXPECT_EQ(answered(), 3) << "two of the five fit the address's share";
    EXPECT_EQ(Harness.Server().QueuedLogins(), 2u);
    for (auto& login : flood) {
        if (login.wait_for(0s) == std::future_status::ready) {
            EXPECT_EQ(ReplyError(login.get()), Cp("Сервер занят, повторите попытку позже."));
        }
    }

    auto other = StartLogin(LoginFrame("Admin", "secret", "OTHER"), "127.0.0.2");
    EXPECT_TRUE(WaitUntil([&] { return Harness.Server().QueuedLogins() == 3; })) << "queued, not refused";
    EXPECT_EQ(other.wait_for(0s), std::future_status::timeout) << "queued, not refused";
    Gate.Open();
    EXPECT_EQ(ReplyError(other.get()), "");
}

TEST_F(ServerLoginQueueTest, LoginOfAClientThatClosedIsDroppedBeforeItsPasswordCheck)
{
    Start(false);
    HoldEveryLoginThread();
    {
        TRawSocket gone(Harness.Port());
        gone.Send(LoginFrame("Admin", "secret", "GONE"));
        ASSERT_TRUE(WaitUntil([&] { return Harness.Server().OpenConnections() >= MaxConcurrentHashes + 1; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return Harness.Server().ClientsGone() == 1; })); // the loop has seen the close
    Gate.Open();
    EXPECT_TRUE(Harness.Log.WaitFor("dropped: the client closed before its password was checked"));
    ASSERT_EQ(Harness.RefreshSessions(Admin), "");
    EXPECT_EQ(Admin.SessionOf("GONE"), nullptr);
}

TEST_F(ServerLoginQueueTest, LoginWhoseClientGaveUpDuringTheCheckLeavesNoSession)
{
    Start(true);
    {
        TRawSocket gone(Harness.Port());
        gone.Send(LoginFrame("Admin", "secret", "GONE"));
        ASSERT_TRUE(Gate.WaitForWaiting(1)); // checked, the session open, the reply not yet sent
    }
    ASSERT_TRUE(WaitUntil([&] { return Harness.Server().ClientsGone() == 1; })); // the loop has seen the close
    Gate.Open();
    EXPECT_TRUE(Harness.Log.WaitFor("its session was ended"));
    ASSERT_EQ(Harness.RefreshSessions(Admin), "");
    EXPECT_EQ(Admin.SessionOf("GONE"), nullptr);
    EXPECT_NE(Admin.SessionOf("TESTPC"), nullptr);
}

} // namespace
