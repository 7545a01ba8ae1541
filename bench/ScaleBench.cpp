// Rows where the cost grows with the data, each against its peer in the same run:
// - the change of one user with 1,000,000 users against the same change with 10,000 (two kolvane-server
//   processes, the time until the reply's first bytes come), and the server's memory after the changes against
//   its memory before them;
// - a sessions list of 100,000 and of 1,000,000 live sessions against a minimal 4-thread epoll server sending the
//   same reply bytes, and the 1,000,000 against the 100,000;
// - a mixed load of 64 clients, each from an address of its own, on 10,000 users (2% logins, 30% users lists,
//   8% changes, the rest sessions lists), against a minimal blocking server with the same Argon2id limits and
//   permits and the same SQLite durability: latencies by kind, and the throughput without the logins.
#include "bench/BenchData.h"
#include "bench/BenchTable.h"
#include "bench/ServerBenchSupport.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/Frame.h"
#include "protocol/ProtocolKey.h"
#include "server/PasswordHash.h"
#include "server/SessionTable.h"
#include "server/UserStore.h"
#include "tests/support/LoopbackPeer.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sodium.h>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The longest reply the rows read (a client's own limit).
constexpr std::size_t ReplyReadLimit = 256u * 1024 * 1024;

// A whole reply frame from `fd` into `frame` (its memory reused); `firstBytes` gets the time from `start` until
// its first bytes came. False on a failure.
bool ReadReply(int fd, std::string& frame, TClock::time_point start, double* firstBytes)
{
    frame.resize(FrameHeaderSize);
    if (!ReadExactly(fd, frame.data(), 1)) {
        return false;
    }
    if (firstBytes != nullptr) {
        *firstBytes = NsSince(start);
    }
    if (!ReadExactly(fd, frame.data() + 1, FrameHeaderSize - 1)) {
        return false;
    }
    const std::int32_t length = DecodeFrameLength(reinterpret_cast<const std::uint8_t*>(frame.data()));
    if (length < 0 || static_cast<std::size_t>(length) > ReplyReadLimit) {
        return false;
    }
    frame.resize(FrameHeaderSize + static_cast<std::size_t>(length));
    return ReadExactly(fd, frame.data() + FrameHeaderSize, static_cast<std::size_t>(length));
}

// One exchange from 127.0.0.`source` into `reply`; false on a failure.
bool ExchangeInto(std::string& reply, std::uint16_t port, const std::string& request, std::uint8_t source = 1,
                  double* firstBytes = nullptr)
{
    const auto start = TClock::now();
    const int fd = ConnectToLoopback(port, source);
    if (fd < 0) {
        return false;
    }
    const bool done = SendAll(fd, request.data(), request.size()) && ReadReply(fd, reply, start, firstBytes);
    ::close(fd);
    return done;
}

// The same, the whole reply returned (empty on a failure).
std::string Exchange(std::uint16_t port, const std::string& request, std::uint8_t source = 1,
                     double* firstBytes = nullptr)
{
    std::string reply;
    if (!ExchangeInto(reply, port, request, source, firstBytes)) {
        reply.clear();
    }
    return reply;
}

// The reply packet of a reply frame, null when it is none or carries an error.
std::unique_ptr<TPacket> ReplyPacket(const std::string& frame)
{
    if (frame.size() < FrameHeaderSize) {
        return nullptr;
    }
    try {
        TMemoryStream body;
        body.WriteBuffer(frame.data() + FrameHeaderSize, frame.size() - FrameHeaderSize);
        body.SetPosition(0);
        TXORCryptoStream scrambler(body);
        scrambler.Key = ProtocolKey;
        auto packet = LoadPacket(scrambler);
        return packet && packet->ErrorText.empty() ? std::move(packet) : nullptr;
    } catch (const Exception&) {
        return nullptr;
    }
}

std::string SignedFrame(TUserSignPacket& packet, const std::string& sign)
{
    packet.Version = ProtocolVersion;
    packet.Sign = sign;
    return MakeFrame(ScrambledBody(packet));
}

// The request that renames the bench's user number `index` to `name`, its password and rights kept.
std::string ChangeFrame(const std::string& sign, int index, const std::string& name)
{
    TRegUserPacket change;
    auto record = std::make_unique<TRegUser>();
    record->ID = index + 1; // the first administrator is 1
    record->Name = name;
    record->Admin = index % 10 == 0; // as FillStore made them
    change.Users.Add(std::move(record));
    return SignedFrame(change, sign);
}

std::string LoginFrame(const std::string& name)
{
    TLoginPacket login;
    login.Version = ProtocolVersion;
    login.UserName = name;
    login.Password = AdminPassword;
    login.Computer = "BENCH";
    return MakeFrame(ScrambledBody(login));
}

// The sign a login reply carries, empty when it is none.
std::string SignOf(const std::string& reply)
{
    const auto packet = ReplyPacket(reply);
    const auto* login = dynamic_cast<const TLoginPacket*>(packet.get());
    return login ? login->Sign : std::string();
}

// Resident memory of process `pid`, MiB.
double ResidentMiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

// ---- The change of one user ----

// kolvane-server as a process of its own on a filled store, logged in as its administrator.
struct TServerProcess
{
    TServerProcess(const std::string& store, int users) : Users(users)
    {
        Port = FreePort();
        Process.emplace(StartServer({"--listen", "127.0.0.1:" + std::to_string(Port), "--db", store}));
        Pid = Process->Pid();
        const auto until = TClock::now() + std::chrono::seconds(60);
        while (Sign.empty() && TClock::now() < until) {
            Sign = SignOf(Exchange(Port, LoginFrame("Admin")));
            if (Sign.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (Sign.empty()) {
            throw std::runtime_error("kolvane-server did not log the bench in");
        }
    }
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    std::string UsersList() const
    {
        TRegUserPacket list;
        return SignedFrame(list, Sign);
    }

    int Users;
    std::uint16_t Port = 0;
    std::optional<TChildProcess> Process;
    pid_t Pid = -1;
    std::string Sign;
    int Changes = 0;
};

constexpr int FewUsers = 10000;
constexpr int MostUsers = 1000000;

// One rename of the next of the first thousand users (back to its own name every second time); the time until
// the reply's first bytes, or a negative value on a failure.
double ChangeOne(TServerProcess& server)
{
    const int index = 1 + server.Changes % 1000;
    const bool back = (server.Changes / 1000) % 2 == 1;
    ++server.Changes;
    const std::string name = back ? UserName(index) : "renamed-" + UserName(index);
    double firstBytes = -1;
    const std::string reply = Exchange(server.Port, ChangeFrame(server.Sign, index, name), 1, &firstBytes);
    return ReplyPacket(reply) ? firstBytes : -1;
}

void ServerUserChange(benchmark::State& state)
{
    static TServerProcess few(FilledStore("change-few.db", FewUsers), FewUsers);
    static TServerProcess most(FilledStore("change-most.db", MostUsers), MostUsers);
    static const double before = [] {
        // In service: the users list was asked for and is kept.
        if (Exchange(most.Port, most.UsersList()).empty() || Exchange(few.Port, few.UsersList()).empty()) {
            throw std::runtime_error("no users list");
        }
        return ResidentMiB(most.Pid);
    }();
    std::vector<double> measured;
    std::vector<double> peer;
    bool mostFirst = true;
    for (auto _ : state) {
        double m = 0;
        double p = 0;
        if (mostFirst) {
            m = ChangeOne(most);
            p = ChangeOne(few);
        } else {
            p = ChangeOne(few);
            m = ChangeOne(most);
        }
        mostFirst = !mostFirst;
        if (m < 0 || p < 0) {
            state.SkipWithError("a change failed");
            return;
        }
        measured.push_back(m);
        peer.push_back(p);
    }
    state.counters["measured_p50"] = PercentileOf(measured, 0.5);
    state.counters["peer_p50"] = PercentileOf(peer, 0.5);
    state.counters["rss_before"] = before;
    state.counters["rss_after"] = ResidentMiB(most.Pid);
}

// ---- Sessions lists of many ----

struct TManySessions
{
    TManySessions(const std::string& name, int sessions) : Running((BenchFolder() / name).string())
    {
        OpenSessions(*Running.Server, sessions);
        TActiveUserPacket list;
        Request = Running.Frame(list);
        const std::string reply = Exchange(Running.Server->Port(), Request);
        if (reply.size() < static_cast<std::size_t>(sessions) * 20) {
            throw std::runtime_error("no sessions list");
        }
        Peer = std::make_unique<TLoopbackPeer>(reply, TLoopbackPeerOptions{.Threads = 4});
        ReplySize = reply.size();
    }
    TRunningServer Running;
    std::string Request;
    std::unique_ptr<TLoopbackPeer> Peer;
    std::size_t ReplySize = 0;
};

void ServerSessionsScale(benchmark::State& state)
{
    static TManySessions fewer("sessions-100k.db", 100000);
    static TManySessions most("sessions-1m.db", 1000000);
    std::vector<double> samples[4]; // 100k server, 100k peer, 1m server, 1m peer
    // The client reads into memory it keeps, as a client that refreshes again and again does.
    static std::string reply;
    auto exchange = [&](std::uint16_t port, const std::string& request, std::size_t size, std::vector<double>& into) {
        const auto start = TClock::now();
        if (!ExchangeInto(reply, port, request) || reply.size() != size) {
            state.SkipWithError("an exchange failed");
        }
        into.push_back(NsSince(start));
    };
    int round = 0;
    for (auto _ : state) {
        // Each pair in turn, which of the two goes first alternating.
        for (int k = 0; k < 2; ++k) {
            TManySessions& setup = k == 0 ? fewer : most;
            const bool serverFirst = (round + k) % 2 == 0;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == serverFirst) {
                    exchange(setup.Running.Server->Port(), setup.Request, setup.ReplySize, samples[2 * k]);
                } else {
                    exchange(setup.Peer->Port(), setup.Request, setup.ReplySize, samples[2 * k + 1]);
                }
            }
        }
        ++round;
    }
    state.counters["fewer_p50"] = PercentileOf(samples[0], 0.5);
    state.counters["fewer_peer_p50"] = PercentileOf(samples[1], 0.5);
    state.counters["most_p50"] = PercentileOf(samples[2], 0.5);
    state.counters["most_peer_p50"] = PercentileOf(samples[3], 0.5);
}

// ---- Mixed load ----

// A minimal blocking server: a fixed set of threads, each accepting one connection at a time and serving it to
// the end. Logins check Argon2id hashes with the server's limits and as many at once as it allows; changes are
// one SQLite transaction each on the one writing connection, in WAL with synchronous=FULL; every thread reads
// through a connection of its own, so reads never wait for a change's sync. The lists are kept encoded until a
// login (sessions) or a change (users) makes them stale. A change rebuilds the users list before its reply (the
// reply carries it), one rebuild at a time, and publishes it: the users lists asked meanwhile are sent the last
// one published without waiting.
class TMinimalServer
{
public:
    TMinimalServer(const std::string& db, int threads) : m_path(db), m_permits(MaxConcurrentHashes)
    {
        if (sqlite3_open(db.c_str(), &m_db) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + db);
        }
        sqlite3_exec(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        m_listener = ListenOnLoopback(TLoopback::IPv4, m_port, false, 1024);
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] { Serve(); });
        }
    }
    ~TMinimalServer()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        for (std::thread& thread : m_threads) {
            thread.join();
        }
        ::close(m_listener);
        sqlite3_close(m_db);
    }
    TMinimalServer(const TMinimalServer&) = delete;
    TMinimalServer& operator=(const TMinimalServer&) = delete;

    std::uint16_t Port() const { return m_port; }

private:
    struct TSession
    {
        std::int32_t UserID = 0;
        std::string Name;
        bool Admin = false;
        std::string ID;
        std::string Computer;
    };

    void Serve()
    {
        if (sqlite3_open_v2(m_path.c_str(), &t_reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot read " + m_path);
        }
        while (!m_stop) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            const std::string request = ReadFrame(fd);
            if (!request.empty()) {
                const TBytes reply = Answer(request);
                SendAll(fd, reply->data(), reply->size());
            }
            ::close(fd);
        }
        sqlite3_close(t_reader);
        t_reader = nullptr;
    }

    using TBytes = std::shared_ptr<const std::string>;

    static TBytes ReplyFrame(const TPacket& packet)
    {
        TMemoryStream body;
        {
            TXORCryptoStream scrambler(body);
            scrambler.Key = ProtocolKey;
            SaveObject(scrambler, packet);
        }
        return std::make_shared<const std::string>(
            MakeFrame(std::string(reinterpret_cast<const char*>(body.Memory()), body.Length())));
    }

    static TBytes ErrorFrame(const std::string& text)
    {
        TPacket error;
        error.Version = ProtocolVersion;
        error.ErrorText = text;
        return ReplyFrame(error);
    }

    TBytes Answer(const std::string& request)
    {
        const auto packet = ReplyPacket(request);
        if (auto* login = dynamic_cast<TLoginPacket*>(packet.get())) {
            return Login(*login);
        }
        auto* signed_ = dynamic_cast<TUserSignPacket*>(packet.get());
        std::optional<TSession> session;
        if (signed_ != nullptr) {
            std::lock_guard lock(m_sessionsMutex);
            const auto it = m_bySign.find(signed_->Sign);
            if (it != m_bySign.end()) {
                session = m_sessions[it->second];
            }
        }
        if (!session) {
            return ErrorFrame("no session");
        }
        if (dynamic_cast<TActiveUserPacket*>(packet.get()) != nullptr) {
            return SessionsList();
        }
        if (auto* users = dynamic_cast<TRegUserPacket*>(packet.get())) {
            if (users->Users.Count() == 1) {
                if (!session->Admin || !Change(*users->Users.Items(0))) {
                    return ErrorFrame("refused");
                }
            }
            return UsersList();
        }
        return ErrorFrame("unknown");
    }

    TBytes Login(TLoginPacket& login)
    {
        std::string hash;
        TSession session;
        {
            sqlite3_stmt* find = nullptr;
            sqlite3_prepare_v2(t_reader, "SELECT id, hash, admin FROM users WHERE name_key = ?1", -1, &find, nullptr);
            const std::string key = TUserStore::NameKey(login.UserName);
            sqlite3_bind_blob(find, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(find) == SQLITE_ROW) {
                session.UserID = sqlite3_column_int(find, 0);
                hash = reinterpret_cast<const char*>(sqlite3_column_text(find, 1));
                session.Admin = sqlite3_column_int(find, 2) != 0;
            }
            sqlite3_finalize(find);
        }
        bool valid = false;
        {
            std::unique_lock lock(m_permitMutex);
            m_permitFree.wait(lock, [&] { return m_permits > 0; });
            --m_permits;
        }
        valid =
            !hash.empty() && crypto_pwhash_str_verify(hash.c_str(), login.Password.data(), login.Password.size()) == 0;
        {
            std::lock_guard lock(m_permitMutex);
            ++m_permits;
        }
        m_permitFree.notify_one();
        if (!valid) {
            return ErrorFrame("wrong");
        }
        session.Name = login.UserName;
        session.Computer = login.Computer;
        session.ID = RandomHex(4);
        login.Sign = RandomHex(16);
        login.Password.clear();
        {
            std::lock_guard lock(m_sessionsMutex);
            m_bySign[login.Sign] = m_sessions.size();
            m_sessions.push_back(std::move(session));
            m_sessionsReply.reset();
        }
        return ReplyFrame(login);
    }

    TBytes SessionsList()
    {
        std::lock_guard lock(m_sessionsMutex);
        if (!m_sessionsReply) {
            TActiveUserPacket reply;
            reply.Version = ProtocolVersion;
            for (const TSession& session : m_sessions) {
                auto record = std::make_unique<TActiveUser>();
                record->ID = session.UserID;
                record->Name = session.Name;
                record->Admin = session.Admin;
                record->Session = session.ID;
                record->Computer = session.Computer;
                reply.Users.Add(std::move(record));
            }
            m_sessionsReply = ReplyFrame(reply);
        }
        return m_sessionsReply;
    }

    bool Change(const TRegUser& user)
    {
        std::unique_lock lock(m_dbMutex);
        sqlite3_stmt* update = nullptr;
        sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(m_db, "UPDATE users SET name = ?1, name_key = ?2, admin = ?3 WHERE id = ?4", -1, &update,
                           nullptr);
        const std::string key = TUserStore::NameKey(user.Name);
        sqlite3_bind_blob(update, 1, user.Name.data(), static_cast<int>(user.Name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(update, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(update, 3, user.Admin ? 1 : 0);
        sqlite3_bind_int(update, 4, user.ID);
        const bool done = sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(m_db) == 1;
        sqlite3_finalize(update);
        sqlite3_exec(m_db, done ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
        if (!done) {
            return false;
        }
        const std::uint64_t committed = ++m_usersVersion;
        lock.unlock();
        std::lock_guard rebuild(m_rebuildMutex);
        if (m_builtVersion < committed) { // no rebuild begun since this change was committed
            RebuildUsersList();
        }
        return true;
    }

    // Reads and encodes the users list and publishes it; under m_rebuildMutex.
    void RebuildUsersList()
    {
        const std::uint64_t version = m_usersVersion.load();
        TRegUserPacket reply;
        reply.Version = ProtocolVersion;
        sqlite3_stmt* all = nullptr;
        sqlite3_prepare_v2(t_reader, "SELECT id, name, admin FROM users ORDER BY id", -1, &all, nullptr);
        while (sqlite3_step(all) == SQLITE_ROW) {
            auto record = std::make_unique<TRegUser>();
            record->ID = sqlite3_column_int(all, 0);
            record->Name.assign(static_cast<const char*>(sqlite3_column_blob(all, 1)),
                                static_cast<std::size_t>(sqlite3_column_bytes(all, 1)));
            record->Admin = sqlite3_column_int(all, 2) != 0;
            reply.Users.Add(std::move(record));
        }
        sqlite3_finalize(all);
        TBytes bytes = ReplyFrame(reply);
        m_builtVersion = version;
        std::lock_guard lock(m_usersMutex);
        m_usersReply = std::move(bytes);
    }

    TBytes UsersList()
    {
        {
            std::lock_guard lock(m_usersMutex);
            if (m_usersReply) {
                return m_usersReply;
            }
        }
        std::lock_guard rebuild(m_rebuildMutex); // the first list: one build, the others wait for it
        bool missing = false;
        {
            std::lock_guard lock(m_usersMutex);
            missing = !m_usersReply;
        }
        if (missing) {
            RebuildUsersList();
        }
        std::lock_guard lock(m_usersMutex);
        return m_usersReply;
    }

    static thread_local sqlite3* t_reader; // the serving thread's own reading connection
    std::string m_path;
    sqlite3* m_db = nullptr; // the writing connection
    std::mutex m_dbMutex;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
    std::mutex m_permitMutex;
    std::condition_variable m_permitFree;
    int m_permits;
    std::mutex m_sessionsMutex;
    std::vector<TSession> m_sessions;
    std::map<std::string, std::size_t> m_bySign;
    TBytes m_sessionsReply;
    std::mutex m_rebuildMutex;
    std::uint64_t m_builtVersion = 0; // the changes the last rebuild began after
    std::mutex m_usersMutex;
    TBytes m_usersReply;
    std::atomic<std::uint64_t> m_usersVersion{0}; // changes committed
};

thread_local sqlite3* TMinimalServer::t_reader = nullptr;

enum TKind
{
    KindLogin,
    KindUsers,
    KindChange,
    KindSessions,
    KindCount
};

struct TMixResult
{
    std::vector<double> Latency[KindCount];
    double Rate = 0;
    long Failed = 0;
};

constexpr int MixClients = 64;
constexpr int MixUsers = 10000;
constexpr auto MixPhase = std::chrono::milliseconds(2000);

// The mixed load on `port` for MixPhase from MixClients threads, each from its own address; in per cent of
// exchanges, `logins` logins, 30 users lists, 8 changes, the rest sessions lists. `seed` fixes the sequence, so
// that both sides get the same one.
TMixResult Mix(std::uint16_t port, const std::string& sign, int logins, unsigned seed, std::atomic<int>& renames)
{
    std::vector<TMixResult> each(MixClients);
    const auto begin = TClock::now();
    const auto until = begin + MixPhase;
    std::vector<std::thread> threads;
    TRegUserPacket usersRequest;
    const std::string users = SignedFrame(usersRequest, sign);
    TActiveUserPacket sessionsRequest;
    const std::string sessions = SignedFrame(sessionsRequest, sign);
    for (int i = 0; i < MixClients; ++i) {
        threads.emplace_back([&, i] {
            TMixResult& mine = each[static_cast<std::size_t>(i)];
            std::mt19937 random(seed + static_cast<unsigned>(i));
            while (TClock::now() < until) {
                const int roll = static_cast<int>(random() % 100);
                const TKind kind = roll < logins        ? KindLogin
                                   : roll < logins + 30 ? KindUsers
                                   : roll < logins + 38 ? KindChange
                                                        : KindSessions;
                std::string request;
                // The lower half logs in, the upper half is renamed.
                if (kind == KindLogin) {
                    request = LoginFrame(UserName(1 + static_cast<int>(random() % (MixUsers / 2 - 1))));
                } else if (kind == KindChange) {
                    const int user = MixUsers / 2 + static_cast<int>(random() % (MixUsers / 2));
                    request = ChangeFrame(sign, user, "m" + std::to_string(renames++) + "-" + UserName(user));
                } else {
                    request = kind == KindUsers ? users : sessions;
                }
                const auto start = TClock::now();
                const std::string reply = Exchange(port, request, static_cast<std::uint8_t>(2 + i));
                if (ReplyPacket(reply)) {
                    mine.Latency[kind].push_back(NsSince(start));
                } else {
                    ++mine.Failed;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    TMixResult result;
    std::size_t done = 0;
    for (const TMixResult& r : each) {
        for (int k = 0; k < KindCount; ++k) {
            result.Latency[k].insert(result.Latency[k].end(), r.Latency[k].begin(), r.Latency[k].end());
            done += r.Latency[k].size();
        }
        result.Failed += r.Failed;
    }
    result.Rate = static_cast<double>(done) / (NsSince(begin) / 1e9);
    return result;
}

struct TMixSetup
{
    TMixSetup()
        : Running(FilledStore("mixed.db", MixUsers)), PeerStore(FilledStore("mixed-peer.db", MixUsers)),
          Peer(PeerStore, MixClients)
    {
        PeerSign = SignOf(Exchange(Peer.Port(), LoginFrame("Admin")));
        if (PeerSign.empty()) {
            throw std::runtime_error("the minimal server did not log the bench in");
        }
    }
    TRunningServer Running;
    std::string PeerStore;
    TMinimalServer Peer;
    std::string PeerSign;
    std::atomic<int> Renames{0};
};

void ServerMixedLoad(benchmark::State& state)
{
    static TMixSetup setup;
    const int logins = static_cast<int>(state.range(0));
    static unsigned seed = 1;
    static bool serverFirst = true;
    TMixResult measured;
    TMixResult peer;
    for (auto _ : state) {
        ++seed;
        auto server = [&] {
            measured = Mix(setup.Running.Server->Port(), setup.Running.Broker.Sign, logins, seed, setup.Renames);
        };
        auto minimal = [&] { peer = Mix(setup.Peer.Port(), setup.PeerSign, logins, seed, setup.Renames); };
        if (serverFirst) {
            server();
            minimal();
        } else {
            minimal();
            server();
        }
        serverFirst = !serverFirst;
    }
    if (measured.Failed + peer.Failed > 0) {
        const std::string failures = std::to_string(measured.Failed) + " exchanges of kolvane-server and " +
                                     std::to_string(peer.Failed) + " of the peer failed";
        state.SkipWithError(failures.c_str());
        return;
    }
    state.counters["measured_rate"] = measured.Rate;
    state.counters["peer_rate"] = peer.Rate;
    const char* names[KindCount] = {"login", "users", "change", "sessions"};
    for (int k = 0; k < KindCount; ++k) {
        state.counters[std::string(names[k]) + "_p50"] = PercentileOf(measured.Latency[k], 0.5);
        state.counters[std::string(names[k]) + "_p99"] = PercentileOf(measured.Latency[k], 0.99);
        state.counters[std::string(names[k]) + "_peer_p50"] = PercentileOf(peer.Latency[k], 0.5);
        state.counters[std::string(names[k]) + "_peer_p99"] = PercentileOf(peer.Latency[k], 0.99);
    }
}

} // namespace

BENCHMARK(ServerUserChange)->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(5)->UseRealTime();
BENCHMARK(ServerSessionsScale)->Unit(benchmark::kMillisecond)->Iterations(8)->Repetitions(3)->UseRealTime();
BENCHMARK(ServerMixedLoad)
    ->Name("ServerMixedLoad")
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(ServerMixedLoad)
    ->Name("ServerMixedLoadNoLogins")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

KOLVANE_BENCH_ROW({.Order = 90,
                   .Title = "kolvane-server change of one user, 1,000,000 users / 10,000 users (until the reply "
                            "starts, median)",
                   .Measured = {"ServerUserChange", "measured_p50"},
                   .Peer = {{"ServerUserChange", "peer_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.5});
KOLVANE_BENCH_ROW({.Order = 90,
                   .Title = "kolvane-server change of one user, 1,000,000 users (until the reply starts, median; "
                            "budget 2 ms)",
                   .Measured = {"ServerUserChange", "measured_p50"},
                   .Peer = {},
                   .Kind = TRatioTarget::ValueAtMost,
                   .Target = 2e6});
KOLVANE_BENCH_ROW({.Order = 90,
                   .Title = "kolvane-server memory at 1,000,000 users after the changes / before them (MiB)",
                   .Measured = {"ServerUserChange", "rss_after"},
                   .Peer = {{"ServerUserChange", "rss_before"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.5,
                   .Unit = TValueUnit::MiB});
KOLVANE_BENCH_ROW({.Order = 91,
                   .Title = "kolvane-server sessions list of 100,000 / a 4-thread epoll server sending the same "
                            "bytes (median)",
                   .Measured = {"ServerSessionsScale", "fewer_p50"},
                   .Peer = {{"ServerSessionsScale", "fewer_peer_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 2});
KOLVANE_BENCH_ROW({.Order = 91,
                   .Title = "kolvane-server sessions list of 1,000,000 / the same epoll server (median)",
                   .Measured = {"ServerSessionsScale", "most_p50"},
                   .Peer = {{"ServerSessionsScale", "most_peer_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 2});
KOLVANE_BENCH_ROW({.Order = 91,
                   .Title = "kolvane-server sessions list of 1,000,000 / of 100,000 (median)",
                   .Measured = {"ServerSessionsScale", "most_p50"},
                   .Peer = {{"ServerSessionsScale", "fewer_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 11});
KOLVANE_BENCH_ROW({.Order = 92,
                   .Title = "kolvane-server mixed load, 64 clients, sessions list p99 / a minimal blocking server",
                   .Measured = {"ServerMixedLoad", "sessions_p99"},
                   .Peer = {{"ServerMixedLoad", "sessions_peer_p99"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 3});
KOLVANE_BENCH_ROW({.Order = 92,
                   .Title = "kolvane-server mixed load, users list p50 / the minimal server",
                   .Measured = {"ServerMixedLoad", "users_p50"},
                   .Peer = {{"ServerMixedLoad", "users_peer_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 2});
KOLVANE_BENCH_ROW({.Order = 92,
                   .Title = "kolvane-server mixed load, change p50 / the minimal server",
                   .Measured = {"ServerMixedLoad", "change_p50"},
                   .Peer = {{"ServerMixedLoad", "change_peer_p50"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 2});
KOLVANE_BENCH_ROW({.Order = 92,
                   .Title = "kolvane-server mixed load, exchanges/s / the minimal server",
                   .Measured = {"ServerMixedLoad", "measured_rate"},
                   .Peer = {{"ServerMixedLoad", "peer_rate"}},
                   .Kind = TRatioTarget::Shown,
                   .Unit = TValueUnit::PerSec});
KOLVANE_BENCH_ROW({.Order = 92,
                   .Title = "kolvane-server mixed load without logins, exchanges/s / the minimal server",
                   .Measured = {"ServerMixedLoadNoLogins", "measured_rate"},
                   .Peer = {{"ServerMixedLoadNoLogins", "peer_rate"}},
                   .Kind = TRatioTarget::AtLeast,
                   .Target = 0.9,
                   .Unit = TValueUnit::PerSec});
