// Helpers of the server tests: a hand-driven clock, a temporary folder, a log catcher, a recording client broker,
// raw loopback exchanges and sockets, a running-server harness that speaks to the server with SendPacket, and the
// fixtures several test files share.
#pragma once

#include "protocol/ConnectionUnit.h"
#include "protocol/UsersUnit.h"
#include "server/ReplySegments.h"
#include "server/Server.h"
#include "server/ServerClock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Our Russian literals, as the protocol carries them.
std::string Cp(const char* utf8);

class TManualClock : public TServerClock
{
public:
    std::int64_t MonotonicMs() override { return m_now.load(); }
    std::int32_t TimeOfDayMs() override { return m_timeOfDay.load(); }

    void Advance(std::int64_t ms) { m_now += ms; }
    void SetTimeOfDay(std::int32_t ms) { m_timeOfDay = ms; }

private:
    std::atomic<std::int64_t> m_now{1000000};
    std::atomic<std::int32_t> m_timeOfDay{3723000};
};

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TTempFolder
{
public:
    TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    ~TTempFolder();

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Collects log lines from any thread.
class TLogCatcher
{
public:
    std::function<void(const std::string&)> Sink();
    std::vector<std::string> Lines() const;
    // Everything logged, one line per line.
    std::string Text() const;
    // Waits (bounded) until a line containing `part` has been logged.
    bool WaitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A client broker that supplies credentials in DoAuthorize and keeps copies of what each Complete delivered.
class TRecordingBroker : public TAbstractClientBroker
{
public:
    struct TUserRow
    {
        std::int32_t ID = 0;
        std::string Name;
        std::string Password;
        bool Admin = false;
    };
    struct TSessionRow
    {
        std::int32_t ID = 0;
        std::string Name;
        std::string Password;
        bool Admin = false;
        std::string Session;
        std::int32_t Time = 0;
        bool Web = false;
        std::string Computer;
    };

    std::string UserName = "Admin";
    std::string Password = "secret";
    std::string Computer = "TESTPC";
    bool WebFlag = false;

    std::vector<TUserRow> Users;       // the last DoRegUsers reply
    std::vector<TSessionRow> Sessions; // the last DoActiveUsers reply
    std::string LoginReplyPassword;    // Password of the last login reply
    std::string LoginReplyUserName;
    int Completed = 0;

    // The session row whose Computer is `computer`, or nullptr.
    const TSessionRow* SessionOf(const std::string& computer) const;
    // The user row named `name`, or nullptr.
    const TUserRow* UserNamed(const std::string& name) const;

    void DoAuthorize(TUserSignPacket& packet) override;
    void DoLogin(TLoginPacket& packet) override;
    void DoLogout(TLogoutPacket& packet) override;
    void DoActiveUsers(TActiveUserPacket& packet) override;
    void DoRegUsers(TRegUserPacket& packet) override;
};

// What a raw client saw of one connection.
struct TRawResult
{
    std::string Received;        // every byte the server sent
    bool ClosedByServer = false; // the server ended the connection (FIN or RST) before the limit
    std::chrono::milliseconds Elapsed{0};
};

// Connects to 127.0.0.1:`port` (from the loopback address `source`, when given), sends `bytes` (unless empty),
// then reads until the server closes or `limit` passes.
TRawResult RawExchange(std::uint16_t port, const std::string& bytes,
                       std::chrono::milliseconds limit = std::chrono::seconds(5), const char* source = nullptr);
// A connected blocking socket to 127.0.0.1:`port` (from the loopback address `source`, when given), or -1.
int ConnectLoopback(std::uint16_t port, const char* source = nullptr);
// Polls `condition` until it holds (true) or `limit` passes (false).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Rebuilds the packet of a whole reply frame; nullptr when the frame is not one whole frame.
std::unique_ptr<TPacket> DecodeReplyFrame(const std::string& frame);
// The body of a frame carrying `packet` as it is (Prepare does not run, so Version is the packet's own).
std::string RequestFrame(const TPacket& packet);

// Status line and body of one HTTP exchange with a server's metrics listener on 127.0.0.1:`port`.
struct THttpReply
{
    std::string Status;
    std::string Body;
};
THttpReply HttpGet(std::uint16_t port, const std::string& target, const std::string& method = "GET");
// Every sample of a scrape of /metrics: "name{labels}" to its value.
std::map<std::string, double> ScrapeMetrics(std::uint16_t port);

// A server on 127.0.0.1 at a free port over a database in its own temporary folder, with cheap hashing, a
// hand-driven clock and the log caught. Admin's password is "secret".
class TServerHarness
{
public:
    TServerHarness();
    ~TServerHarness();

    // What Start uses; change it before Start (or Restart).
    TServerConfig Config;
    // Every time limit of the exchanges below.
    std::uint32_t ExchangeLimitMs = 5000;

    void Start();
    // Stops and destroys the server, then starts a new one over the same database.
    void Restart();
    void Stop();
    TServer& Server() { return *m_server; }
    std::uint16_t Port() const { return m_server->Port(); }

    // One exchange through SendPacket; returns the message it raised, empty when it returned normally.
    std::string Send(TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet);
    // Logs `broker` in with its own credentials; returns the error message, empty on success.
    std::string Login(TAbstractClientBroker& broker);
    std::string RefreshUsers(TAbstractClientBroker& broker);
    std::string RefreshSessions(TAbstractClientBroker& broker);
    // Sends a TRegUserPacket carrying one record.
    std::string ChangeUser(TAbstractClientBroker& broker, std::int32_t id, const std::string& name,
                           const std::string& password, bool admin);
    std::string StopSession(TAbstractClientBroker& broker, const std::string& session);

    TManualClock Clock;
    TLogCatcher Log;
    TTempFolder Folder;

private:
    std::unique_ptr<TServer> m_server;
};

// The records a list keeps for its replies (scrambled, as they go on the wire), read into `list` (a
// TRegUserList or TActiveUserList) as a client reads the list they make.
void LoadKeptRecords(const TReplySegments& records, TRegUserList& list);

// A loopback socket a test owns (from the loopback address `source`, when given); closed on destruction.
class TRawSocket
{
public:
    explicit TRawSocket(std::uint16_t port, const char* source = nullptr) : m_fd(ConnectLoopback(port, source)) {}
    TRawSocket(const TRawSocket&) = delete;
    TRawSocket& operator=(const TRawSocket&) = delete;
    ~TRawSocket();

    bool Connected() const { return m_fd >= 0; }
    void Send(const std::string& bytes);
    // True when the server has closed the connection within `limit`; what it sent meanwhile goes to `received`.
    bool WaitClosed(std::chrono::milliseconds limit, std::string* received = nullptr);

private:
    int m_fd;
};

// A client that asks and then never reads: a receive buffer of a few kilobytes, set before the connect.
class TSlowReader
{
public:
    TSlowReader(std::uint16_t port, const std::string& frame);
    TSlowReader(const TSlowReader&) = delete;
    TSlowReader& operator=(const TSlowReader&) = delete;
    ~TSlowReader();

private:
    int m_fd;
};

// The request frame of a login, and that of a logout (without a session).
std::string LoginFrame(const std::string& name, const std::string& password, const std::string& computer = "PC");
std::string LogoutFrame();
// The error text of the reply the connection got; "(no reply)" when it got none.
std::string ReplyError(const TRawResult& result);

// A server started for each test, and a client for Admin.
class TStartedServerTest : public ::testing::Test
{
protected:
    void SetUp() override { Harness.Start(); }

    TServerHarness Harness;
    TRecordingBroker Admin;
};

// A server with many live sessions, so a sessions list is a reply of megabytes.
class ServerLargeReplyTest : public ::testing::Test
{
protected:
    static constexpr int Sessions = 20000;

    // Opens the sessions of the many users, ending those they had: a list after that shares nothing with one
    // before.
    void OpenSessions(char fill);
    // Starts the server with the sessions open; ListFrame becomes Admin's request for the sessions list.
    void Start();

    TServerHarness Harness;
    std::string ListFrame;
};
