#include "bench/ServerBenchSupport.h"

#include "bench/BenchData.h"
#include "protocol/Frame.h"
#include "server/ServerBroker.h"
#include "tests/support/LoopbackPeer.h"

#include <csignal>
#include <cstdio>
#include <sqlite3.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

extern char** environ;

double NsSince(TClock::time_point start)
{
    return std::chrono::duration<double, std::nano>(TClock::now() - start).count();
}

void TBenchBroker::DoAuthorize(TUserSignPacket& packet)
{
    if (auto* login = dynamic_cast<TLoginPacket*>(&packet)) {
        login->UserName = UserName;
        login->Password = AdminPassword;
        login->Computer = "BENCH";
    }
}

// A folder of the bench's own, removed at exit.
const std::filesystem::path& BenchFolder()
{
    struct TFolder
    {
        TFolder() : Path(std::filesystem::temp_directory_path() / ("kolvane-bench-" + std::to_string(::getpid())))
        {
            std::filesystem::create_directories(Path);
        }
        ~TFolder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(Path, ignored);
        }
        std::filesystem::path Path;
    };
    static const TFolder folder;
    return folder.Path;
}

TRunningServer::TRunningServer(const std::string& db, bool observed)
{
    RegisterPacketClasses();
    TServerConfig config;
    config.Host = "127.0.0.1";
    config.Port = 0;
    config.DbPath = db;
    if (observed) {
        config.AuditLog = db + ".audit.jsonl";
        config.MetricsListen = TMetricsListen{"127.0.0.1", 0};
    }
    config.AdminPassword = AdminPassword;
    config.Log = [](const std::string&) {};
    config.MaxConnectionsPerAddress = 1024; // every client of the bench comes from the loopback address
    Server = std::make_unique<TServer>(std::move(config));
    Server->Start();
    Socket.Host = "127.0.0.1";
    Socket.Port = Server->Port();
    SendPacket(Socket, Broker, std::make_unique<TLoginPacket>());
    if (Broker.Sign.empty()) {
        throw std::runtime_error("cannot log in to the server");
    }
}

std::string TRunningServer::Frame(TUserSignPacket& packet) const
{
    packet.Version = ProtocolVersion;
    packet.Sign = Broker.Sign;
    return MakeFrame(ScrambledBody(packet));
}

std::string UserName(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "user%06d", i);
    return name;
}

void OpenSessions(TServer& server, int count)
{
    TSessionStore& table = server.Services().Sessions;
    for (int i = 1; i < count; ++i) {
        TSessionInfo info;
        info.UserID = 1000 + i;
        info.UserName = UserName(i);
        info.Computer = "WS-" + std::to_string(i % 5000);
        table.Open(std::move(info), table.Epoch());
    }
}

void FillStore(const std::string& db, int count)
{
    sqlite3* handle = nullptr;
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) {
        sqlite3_close(handle);
        throw std::runtime_error("cannot open " + db);
    }
    auto run = [&](const char* sql) {
        if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(handle));
        }
    };
    run("BEGIN IMMEDIATE");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(handle,
                       "INSERT INTO users(name, name_key, hash, admin) "
                       "SELECT ?1, ?1, hash, ?2 FROM users ORDER BY id LIMIT 1",
                       -1, &insert, nullptr);
    for (int i = 1; i < count; ++i) {
        const std::string name = UserName(i);
        sqlite3_bind_blob(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, i % 10 == 0 ? 1 : 0);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(handle));
        }
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    run("COMMIT");
    sqlite3_close(handle);
}

std::string FilledStore(const std::string& name, int count)
{
    const std::string path = (BenchFolder() / name).string();
    {
        TRunningServer first(path);
        first.Server->Stop();
    }
    FillStore(path, count);
    return path;
}

TChildProcess StartServer(const std::vector<std::string>& arguments)
{
    TChildOptions options;
    options.Arguments = {KOLVANE_SERVER_PROGRAM};
    options.Arguments.insert(options.Arguments.end(), arguments.begin(), arguments.end());
    options.Input = TChildStream::Inherit;
    options.Output = TChildStream::Null;
    options.Error = TChildStream::Null;
    options.StopSignal = SIGTERM;
    options.StopGrace = std::chrono::seconds(20);
    return TChildProcess(std::move(options));
}

std::uint16_t FreePort()
{
    std::uint16_t port = 0;
    const int fd = ListenOnLoopback(TLoopback::IPv4, port);
    ::close(fd);
    return port;
}
