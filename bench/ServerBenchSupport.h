// What the server rows share: a store filled with many users, an in-process server logged in as its first
// administrator, the built server program started as a child, and the bench's own folder.
#pragma once

#include "protocol/ConnectionUnit.h"
#include "protocol/SendPacketUnit.h"
#include "server/Server.h"
#include "tests/support/ChildProcess.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

using TClock = std::chrono::steady_clock;

inline constexpr const char* AdminPassword = "secret";

double NsSince(TClock::time_point start);

// Logs in as `UserName` (the first administrator unless told); every other request carries the sign it got.
class TBenchBroker : public TAbstractClientBroker
{
public:
    std::string UserName = "Admin";

    void DoAuthorize(TUserSignPacket& packet) override;
    void DoLogin(TLoginPacket&) override {}
    void DoLogout(TLogoutPacket&) override {}
    void DoActiveUsers(TActiveUserPacket& packet) override { benchmark::DoNotOptimize(packet.Users.Count()); }
    void DoRegUsers(TRegUserPacket& packet) override { benchmark::DoNotOptimize(packet.Users.Count()); }
};

// A folder of the bench's own, removed at exit.
const std::filesystem::path& BenchFolder();

// A running in-process server with its default configuration on a free loopback port, its store in `db`.
struct TRunningServer
{
    // `observed`: with the audit trail (beside the database) and the metrics listener on.
    explicit TRunningServer(const std::string& db, bool observed = false);

    // A whole request frame of `packet`, signed with the administrator's session.
    std::string Frame(TUserSignPacket& packet) const;

    std::unique_ptr<TServer> Server;
    TBenchBroker Broker;
    TClientSocket Socket;
};

// The name of the bench's user number `i` (lowercase, so it is its own key).
std::string UserName(int i);

// Opens sessions 1 .. `count` - 1 in `server`'s table beside its administrator's, each of its own user, as many
// people logged in at once are.
void OpenSessions(TServer& server, int count);

// Fills the store at `db` (which has its first administrator) up to `count` users named UserName(1...), in one
// transaction, each with the administrator's password hash (so AdminPassword logs any of them in).
void FillStore(const std::string& db, int count);
// A store of `count` users in the bench's folder: made by a server's first start, then filled.
std::string FilledStore(const std::string& name, int count);

// Starts the server program with `arguments`, its output thrown away; throws std::runtime_error on failure. The
// server gets SIGTERM when the result goes, and SIGKILL 20 seconds later.
TChildProcess StartServer(const std::vector<std::string>& arguments);
// A port that was free a moment ago.
std::uint16_t FreePort();
