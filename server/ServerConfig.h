// Everything a server instance is started with. The defaults are the production values; tests shorten the
// deadlines, inject a clock and cheap password-hash limits here (never through the command line).
#pragma once

#include "protocol/Defaults.h"
#include "protocol/Frame.h"
#include "server/Log.h"
#include "server/LoginThrottle.h"
#include "server/PasswordHash.h"
#include "server/SessionTable.h"
#include "server/StoreEngine.h"
#include "server/TlsContext.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Whole request frame from accept; whole reply from the moment it is ready.
inline constexpr std::chrono::milliseconds RequestFrameDeadline{10000};
inline constexpr std::chrono::milliseconds ReplyWriteDeadline{10000};
inline constexpr int DefaultMaxConnections = 256;
// Connections open at once from one peer address.
inline constexpr int DefaultMaxConnectionsPerAddress = 32;
// Bytes of replies waiting for slow readers, all connections together.
inline constexpr std::size_t DefaultReplyMemory = std::size_t{256} * 1024 * 1024;
// Logins waiting for a password check, all together and from one block (an IPv4 address, an IPv6 /48).
inline constexpr int DefaultLoginQueue = 256;
inline constexpr int DefaultLoginQueuePerAddress = 64;
// After the reply: how long the client's leftover input is read and dropped before the connection closes.
inline constexpr std::chrono::milliseconds DefaultDrainLimit{1000};
// Refused connections are logged as one summary line per interval.
inline constexpr std::chrono::milliseconds DefaultRefusalLogInterval{10000};
// At the connection limit, connections that have had this long to send their request may be dropped for new ones.
inline constexpr std::chrono::milliseconds DefaultEvictionGrace{500};

// Where the metrics and the health check are served over plain HTTP.
struct TMetricsListen
{
    std::string Host;
    std::uint16_t Port = 0; // 0: a free port
};

struct TServerConfig
{
    std::string Host = DefaultHost;                               // every address it resolves to is listened on
    std::uint16_t Port = static_cast<std::uint16_t>(DefaultPort); // 0: a free port, the same one on every address
    bool PlainListen = true;                                      // false: no plain listener (TLS only)
    TTlsListen Tls;     // TLS listeners beside the plain ones, when Tls.Port is set
    std::string DbPath; // the users database; created when missing
    // A PostgreSQL database shared with other servers (a libpq connection string); empty: the file DbPath.
    std::string Store;
    std::chrono::milliseconds StoreTimeout = DefaultStoreTimeout; // longest wait for the store per request
    int StoreConnections = 0; // connections to the shared store at most; 0: one per worker and login thread
    int MaxConnections = DefaultMaxConnections;
    int MaxConnectionsPerAddress = DefaultMaxConnectionsPerAddress;
    std::size_t ReplyMemory = DefaultReplyMemory;
    int SendBuffer = 0; // SO_SNDBUF of a connection; 0: the system's own, which grows as needed
    int LoginQueue = DefaultLoginQueue;
    int LoginQueuePerAddress = DefaultLoginQueuePerAddress;
    int Threads = 0; // event loops; 0: one per two hardware threads (one per core)

    std::chrono::milliseconds FrameDeadline = RequestFrameDeadline;
    std::chrono::milliseconds ReplyDeadline = ReplyWriteDeadline;
    // How long a stop waits for the exchanges in flight before it closes them.
    std::chrono::milliseconds ShutdownGrace = RequestFrameDeadline + ReplyWriteDeadline;
    std::int32_t MaxRequestLength = DefaultMaxRequestLength; // longest accepted request body
    int Workers = 0; // 0: max(4, hardware threads); besides them MaxConcurrentHashes threads check passwords
    std::chrono::milliseconds DrainLimit = DefaultDrainLimit;
    std::chrono::milliseconds RefusalLogInterval = DefaultRefusalLogInterval;
    // At the connection limit, a connection this old without a whole request may give its place to a new one.
    std::chrono::milliseconds EvictionGrace = DefaultEvictionGrace;

    TPasswordHashLimits HashLimits = TPasswordHashLimits::Interactive();
    TSessionLimits Sessions;
    TLoginThrottleLimits Throttle;
    TServerClock* Clock = nullptr; // not owned, must outlive the server; nullptr: the system clock

    // First start with an empty store: the password of the user "Admin" (Windows-1251 bytes). None: a random
    // password, reported once through Log.
    std::optional<std::string> AdminPassword;
    // The audit trail's file; empty: none; "-": standard error.
    std::string AuditLog;
    // Off when not given.
    std::optional<TMetricsListen> MetricsListen;
    TLogFormat LogFormat = TLogFormat::Text;
    bool Journal = false; // text lines for journald: a "<N>" level prefix and no time stamp
    // One log line, without its newline. Empty: standard error.
    std::function<void(const std::string&)> Log;
    // Called on the event loop with the peer of every complete request before it is served (for tests).
    std::function<void(const std::string& peer)> RequestHook;
    // Called on a login thread before (false) and after (true) a login's password check (for tests).
    std::function<void(bool checked)> LoginHook;
    // Called once before the dummy hash (that unknown names are checked against) is made (for tests).
    std::function<void()> DummyHashHook;
};
