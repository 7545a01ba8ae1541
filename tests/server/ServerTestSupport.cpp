/*
 * Gives the server tests two ways to reach a server: raw loopback sockets that carry hand-made
 * frames, and a harness that runs a server in the test process and exchanges packets on behalf of
 * a broker. Raw replies come back as bytes that DecodeReplyFrame turns into packets, while harness
 * replies end in the recording broker's callbacks, which keep copies. The harness must be started
 * before its port, server or exchanges are used, because they all go through m_server. Waits poll
 * against a steady-clock deadline, and a mutex guards the caught log lines.
 */
#include "tests/server/ServerTestSupport.h"

#include "platform/Cp1251.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/Frame.h"
#include "protocol/ProtocolKey.h"
#include "protocol/SendPacketUnit.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestStreams.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

std::string Cp(const char* utf8)
{
    return Utf8ToCp1251(utf8);
}

TTempFolder::TTempFolder()
{
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and after the call it holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "kolvane-server-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TTempFolder::~TTempFolder()
{
    // With an error_code, remove_all reports a file error there instead of throwing, and an
    // exception leaving a destructor would end the test process.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::function<void(const std::string&)> TLogCatcher::Sink()
{
    // The returned function holds a plain pointer to this catcher, so the catcher must outlive
    // everything that logs through it.
    return [this](const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
    };
}

std::vector<std::string> TLogCatcher::Lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::string TLogCatcher::Text() const
{
    std::string text;
    // Lines() hands over a copy taken under the lock, so joining the text does not hold up threads
    // that are logging.
    for (const std::string& line : Lines()) {
        text += line + "\n";
    }
    return text;
}

bool TLogCatcher::WaitFor(const std::string& part, std::chrono::milliseconds limit) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The whole log is searched on each pass, so a line logged before the call counts too.
        // Looking before checking the time gives even a zero limit one look.
        if (Text().find(part) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

const TRecordingBroker::TSessionRow* TRecordingBroker::SessionOf(const std::string& computer) const
{
    for (const TSessionRow& row : Sessions) {
        if (row.Computer == computer) {
            // The pointer leads into Sessions, so the next DoActiveUsers, which clears that
            // vector, makes it invalid. If several rows match, the first one wins.
            return &row;
        }
    }
    return nullptr;
}

const TRecordingBroker::TUserRow* TRecordingBroker::UserNamed(const std::string& name) const
{
    for (const TUserRow& row : Users) {
        if (row.Name == name) {
            return &row;
        }
    }
    return nullptr;
}

void TRecordingBroker::DoAuthorize(TUserSignPacket& packet)
{
    // Only a login takes the credentials; another kind of signed packet passes through unchanged.
    if (auto* login = dynamic_cast<TLoginPacket*>(&packet)) {
        login->UserName = UserName;
        login->Password = Password;
        login->Computer = Computer;
        login->Web = WebFlag;
    }
}

void TRecordingBroker::DoLogin(TLoginPacket& packet)
{
    // The reply goes to its own fields, so UserName and Password still hold what the next login
    // will send.
    LoginReplyPassword = packet.Password;
    LoginReplyUserName = packet.UserName;
    ++Completed;
}

void TRecordingBroker::DoLogout(TLogoutPacket&)
{
    ++Completed;
}

void TRecordingBroker::DoActiveUsers(TActiveUserPacket& packet)
{
    // Clearing first keeps the rows of two replies from mixing. The fields are copied into rows,
    // so a test can read them after the packet is gone.
    Sessions.clear();
    for (int i = 0; i < packet.Users.Count(); ++i) {
        const TActiveUser* user = packet.Users.Items(i);
        Sessions.push_back(
            {user->ID, user->Name, user->Password, user->Admin, user->Session, user->Time, user->Web, user->Computer});
    }
    ++Completed;
}

void TRecordingBroker::DoRegUsers(TRegUserPacket& packet)
{
    Users.clear();
    for (int i = 0; i < packet.Users.Count(); ++i) {
        const TRegUser* user = packet.Users.Items(i);
        Users.push_back({user->ID, user->Name, user->Password, user->Admin});
    }
    ++Completed;
}

int ConnectLoopback(std::uint16_t port, const char* source)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (source != nullptr) {
        // The local port stays zero, so the system picks one and only the source address is fixed.
        // A test can thus appear as another client, for example from 127.0.0.2.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TRawResult RawExchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds limit,
                       const char* source)
{
    using Clock = std::chrono::steady_clock;
    TRawResult result;
    // Timing starts before the connect, so both the limit and Elapsed include it.
    const auto start = Clock::now();
    const int fd = ConnectLoopback(port, source);
    // Throwing here keeps a failed connection apart from a server that accepted it and sent
    // nothing.
    if (fd < 0) {
        throw std::runtime_error("cannot connect to the server");
    }
    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
        // The server may have closed already; what it sent is still read below.
    }
    for (;;) {
        // The time left is worked out anew on each pass, so a reply that trickles in, or an
        // interrupted poll, cannot stretch the limit. The cast drops fractions: 0.6 ms left
        // becomes 0 and ends the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd poller{fd, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            result.ClosedByServer = true;
            break;
        }
        result.Received.append(buffer, static_cast<std::size_t>(got));
    }
    result.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::close(fd);
    return result;
}

std::unique_ptr<TPacket> DecodeReplyFrame(const std::string& frame)
{
    if (frame.size() < FrameHeaderSize) {
        return nullptr;
    }
    const std::int32_t length = DecodeFrameLength(reinterpret_cast<const std::uint8_t*>(frame.data()));
    // The sign is tested first, because a negative length cast to size_t would become a huge
    // number. The sizes must match exactly: for length 10, a body of 9 bytes or of 11 is refused.
    if (length < 0 || frame.size() - FrameHeaderSize != static_cast<std::size_t>(length)) {
        return nullptr;
    }
    TMemoryStream memory;
    Fill(memory, frame.substr(FrameHeaderSize));
    TXORCryptoStream scrambler(memory);
    // The key has to be in place before LoadPacket pulls the first byte through the scrambler.
    scrambler.Key = ProtocolKey;
    try {
        return LoadPacket(scrambler);
    } catch (const Exception&) {
        // A body that cannot be loaded gives the same nullptr as a bad frame length, so callers
        // have one failure to check.
        return nullptr;
    }
}

std::string RequestFrame(const TPacket& packet)
{
    return PacketFrame(packet);
}

TServerHarness::TServerHarness()
{
    RegisterPacketClasses();
    Config.Host = "127.0.0.1";
    Config.Port = 0;
    Config.DbPath = Folder.File("users.db");
    Config.HashLimits = TPasswordHashLimits::Minimal();
    // The server gets a pointer to the harness's own clock and, through the sink, one to its log
    // catcher. Both must stay alive until the server is gone.
    Config.Clock = &Clock;
    Config.AdminPassword = "secret";
    Config.Log = Log.Sink();
    Config.Workers = 4;
    Config.ShutdownGrace = std::chrono::seconds(5);
}

TServerHarness::~TServerHarness()
{
    // Stopping in the destructor body ends the server while the clock, the log and the folder with
    // its database still exist.
    Stop();
}

void TServerHarness::Start()
{
    m_server = std::make_unique<TServer>(Config);
    m_server->Start();
}

void TServerHarness::Restart()
{
    // The folder, clock and log belong to the harness, so stored users, the time reached and
    // earlier log lines carry over to the new server.
    Stop();
    Start();
}

void TServerHarness::Stop()
{
    // The check allows repeated calls, such as a test's own Stop followed by the destructor's.
    if (m_server) {
        m_server->Stop();
        m_server.reset();
    }
}

std::string TServerHarness::Send(TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet)
{
    return ExchangeWith(Port(), broker, std::move(packet), ExchangeLimitMs);
}

std::string TServerHarness::Login(TAbstractClientBroker& broker)
{
    return Send(broker, std::make_unique<TLoginPacket>());
}

std::string TServerHarness::RefreshUsers(TAbstractClientBroker& broker)
{
    // A packet without records only asks for the list; ChangeUser sends the same type with a
    // record in it.
    return Send(broker, std::make_unique<TRegUserPacket>());
}

std::string TServerHarness::RefreshSessions(TAbstractClientBroker& broker)
{
    return Send(broker, std::make_unique<TActiveUserPacket>());
}

std::string TServerHarness::ChangeUser(TAbstractClientBroker& broker, std::int32_t id, const std::string& name,
                                       const std::string& password, bool admin)
{
    auto packet = std::make_unique<TRegUserPacket>();
    auto user = std::make_unique<TRegUser>();
    user->ID = id;
    user->Name = name;
    user->Password = password;
    user->Admin = admin;
    packet->Users.Add(std::move(user));
    return Send(broker, std::move(packet));
}

std::string TServerHarness::StopSession(TAbstractClientBroker& broker, const std::string& session)
{
    auto packet = std::make_unique<TActiveUserPacket>();
    auto record = std::make_unique<TActiveUser>();
    record->Session = session;
    packet->Users.Add(std::move(record));
    return Send(broker, std::move(packet));
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

THttpReply HttpGet(std::uint16_t port, const std::string& target, const std::string& method)
{
    // RawExchange reads until the server closes, so this returns early only if the server does so
    // after answering; otherwise it takes the full default limit.
    const TRawResult raw = RawExchange(port, method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    THttpReply reply;
    // Without a line end, find gives npos and substr takes everything, so an empty reply yields an
    // empty Status rather than an exception.
    reply.Status = raw.Received.substr(0, raw.Received.find("\r\n"));
    const std::size_t head = raw.Received.find("\r\n\r\n");
    if (head != std::string::npos) {
        reply.Body = raw.Received.substr(head + 4);
    }
    return reply;
}

std::map<std::string, double> ScrapeMetrics(std::uint16_t port)
{
    const THttpReply reply = HttpGet(port, "/metrics");
    if (reply.Status != "HTTP/1.1 200 OK") {
        throw std::runtime_error("scrape: " + reply.Status);
    }
    std::map<std::string, double> samples;
    std::size_t at = 0;
    while (at < reply.Body.size()) {
        const std::size_t end = reply.Body.find('\n', at);
        const std::string line = reply.Body.substr(at, end - at);
        // A last line without a newline needs its own case: npos + 1 wraps to 0 and would start
        // the body over without end.
        at = end == std::string::npos ? reply.Body.size() : end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Splitting at the last space keeps spaces inside label values in the key: jobs{name="a
        // b"} 3 gives the key jobs{name="a b"} and the value 3.
        const std::size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

void LoadKeptRecords(const TReplySegments& records, TRegUserList& list)
{
    std::string bytes = "\x01"; // a list of records, then its end marker
    for (const TSharedBytes& segment : records) {
        for (const char c : *segment) {
            // XOR with the same byte undoes the scrambling. Each byte is treated alike, so it does
            // not matter where the segments are cut; the markers around them are added
            // unscrambled.
            bytes += static_cast<char>(c ^ static_cast<char>(ProtocolKey));
        }
    }
    bytes += '\0';
    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), bytes.size());
    // Writing leaves the position at the end, so it is set back for the reader to start at the
    // list marker.
    stream.SetPosition(0);
    TReader reader(stream);
    list.Load(reader);
}

TRawSocket::~TRawSocket()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void TRawSocket::Send(const std::string& bytes)
{
    ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool TRawSocket::WaitClosed(std::chrono::milliseconds limit, std::string* received)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd poller{m_fd, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return true;
        }
        // Bytes are taken off the socket even when nobody wants them, because the end of the
        // stream only shows up after the data before it has been read.
        if (received) {
            received->append(buffer, static_cast<std::size_t>(got));
        }
    }
}

TSlowReader::TSlowReader(std::uint16_t port, const std::string& frame)
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    // With so small a buffer the client soon stops accepting data, and the rest of a large reply
    // has to wait on the server's side.
    const int size = 4096;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
}

TSlowReader::~TSlowReader()
{
    ::close(m_fd);
}

std::string LoginFrame(const std::string& name, const std::string& password, const std::string& computer)
{
    TLoginPacket login;
    login.Version = 1;
    login.UserName = name;
    login.Password = password;
    login.Computer = computer;
    return RequestFrame(login);
}

std::string LogoutFrame()
{
    TLogoutPacket logout;
    logout.Version = 1;
    return RequestFrame(logout);
}

std::string ReplyError(const TRawResult& result)
{
    const auto reply = DecodeReplyFrame(result.Received);
    // A reply that is cut short or does not decode also counts as no reply.
    return reply ? reply->ErrorText : "(no reply)";
}

void ServerLargeReplyTest::OpenSessions(char fill)
{
    TSessionStore& sessions = Harness.Server().Services().Sessions;
    for (int i = 0; i < Sessions; ++i) {
        // Ending the old sessions first keeps a second call from adding to each user's count. It
        // must also come before Epoch() is read, since a session opened with an epoch from before
        // EndUser is refused.
        sessions.EndUser(1000 + i);
        TSessionInfo info;
        info.UserID = 1000 + i;
        info.UserName = "user" + std::to_string(i);
        info.Computer = "COMPUTER-" + std::to_string(i) + std::string(40, fill);
        ASSERT_FALSE(sessions.Open(info, sessions.Epoch()).empty());
    }
}

void ServerLargeReplyTest::Start()
{
    Harness.Start();
    OpenSessions('x');
    // Admin logs in over the wire because the list request needs the Sign from a real login reply.
    const TRawResult login = RawExchange(Harness.Port(), LoginFrame("Admin", "secret"));
    const auto reply = DecodeReplyFrame(login.Received);
    const auto* packet = dynamic_cast<const TLoginPacket*>(reply.get());
    // A reply that failed to decode is a null pointer, which dynamic_cast passes on as null, so
    // this one check covers that, a wrong packet type and a refused login.
    ASSERT_TRUE(packet != nullptr && !packet->Sign.empty());
    TActiveUserPacket list;
    list.Version = 1;
    list.Sign = packet->Sign;
    ListFrame = RequestFrame(list);
}
