/*
 * Assembles the server from its configuration, runs it and shuts it down. The constructor opens
 * the store, makes sure a new store has an administrator, prepares TLS and binds the listening
 * sockets, but starts no network loop. Start makes the worker pool, the state the loops share and
 * the loops themselves, then one thread per loop; Stop ends them in a fixed order. The counters
 * can be read before Start too, because each checks that its source exists.
 */
#include "server/Server.h"

#include "server/AuditLog.h"
#include "server/EventLoop.h"
#include "server/Metrics.h"
#include "server/MetricsListener.h"
#include "server/PgSessions.h"
#include "server/PgStore.h"
#include "server/PgThrottleCounters.h"
#include "server/ServerBroker.h"
#include "server/ServerEvents.h"
#include "server/TicketKeys.h"
#include "server/TlsContext.h"
#include "server/UserStore.h"
#include "server/WorkerPool.h"

#include <algorithm>
#include <dirent.h>
#include <latch>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::size_t GeneratedPasswordLength = 16;

// Returns an empty string when the name can't be read. The buffer starts zeroed and its last byte
// is withheld from gethostname, so the text stays terminated even if a long name is cut.
std::string HostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

// Letters and digits without the look-alikes 0/O, 1/l/I.
std::string RandomPassword()
{
    static constexpr char Alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string password;
    for (std::size_t i = 0; i < GeneratedPasswordLength; ++i) {
        // The minus one leaves out the literal's closing zero byte: the index runs from 0 to 56
        // over 57 characters. randombytes_uniform gives each the same chance, which a plain
        // remainder would not.
        password.push_back(Alphabet[randombytes_uniform(sizeof Alphabet - 1)]);
    }
    return password;
}

// Descriptors the process holds now.
int OpenDescriptors()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        // An unreadable folder counts as nothing open, so the caller's estimate is then too high
        // rather than missing.
        return 0;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        // Skips the entries "." and "..", which are not descriptors.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(folder);
    // With descriptors 0, 1 and 2 open, the folder's own makes four entries, and the result is 3.
    return count - 1; // the folder's own
}

// Raises the soft limit of open files to the hard one and returns how many descriptors are left for connections
// once `loops` network loops are made; -1 when there is no limit.
int DescriptorsForConnections(int loops)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    // An unprivileged process may raise its soft limit up to the hard one. If the call fails, the
    // old limit stays and the sum below uses it.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    // Limits above 2^30 count as none, which also keeps the cast to int below in range.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(1) << 30) {
        return -1;
    }
    // Each loop: its epoll set, its wake-up, and one connection accepted over the limit for a moment (the one
    // that replaces an idle one, or is refused); and a few for SQLite's and TLS's own files.
    constexpr int Spare = 16;
    // For example, a limit of 1024 with 10 descriptors open and 4 loops leaves 1024 - 10 - 12 - 16
    // = 986.
    const int left = static_cast<int>(limit.rlim_cur) - OpenDescriptors() - 3 * loops - Spare;
    // Never below 1, so a tiny limit is not mistaken for the -1 that means no limit.
    return std::max(1, left);
}

} // namespace

// Brings up the parts in the order they depend on each other. The log and the clock read m_config,
// not the parameter, which has been moved from by then.
TServer::TServer(TServerConfig config)
    : m_config(std::move(config)), m_log(m_config.LogFormat, m_config.Journal, m_config.Log),
      m_clock(m_config.Clock ? *m_config.Clock : TSystemClock::Instance())
{
    m_hasher = std::make_unique<TPasswordHasher>(m_config.HashLimits, MaxConcurrentHashes, false);
    m_hasher->SetBeforeDummy(m_config.DummyHashHook);
    // An empty Store setting selects the database file at DbPath with sessions kept by this
    // process; otherwise its text is a PostgreSQL connection string, and users and sessions share
    // one connection pool.
    if (m_config.Store.empty()) {
        m_store = std::make_unique<TUserStore>(m_config.DbPath);
        m_sessions = std::make_unique<TSessionTable>(m_clock, m_config.Sessions);
    } else {
        TPgOptions options;
        options.Conninfo = m_config.Store;
        options.Timeout = m_config.StoreTimeout;
        // By default there is one connection for each ordinary worker and each login worker,
        // matching the limits Start gives the worker pool.
        options.MaxConnections =
            m_config.StoreConnections > 0 ? m_config.StoreConnections : WorkerCount() + MaxConcurrentHashes;
        options.Log = [this](bool trouble, const std::string& line) {
            LogLine(trouble ? TLogLevel::Error : TLogLevel::Notice, line);
        };
        m_pool = std::make_shared<TPgPool>(std::move(options));
        m_store = std::make_unique<TUserStore>(std::make_unique<TPgEngine>(m_pool));
        m_sessions = std::make_unique<TPgSessions>(m_pool, m_clock, m_config.Sessions);
    }
    // The pool exists only in the PostgreSQL branch above, so the failure counters live in the
    // same place as the sessions.
    if (m_pool) {
        m_throttle = std::make_unique<TLoginThrottle>(std::make_unique<TPgThrottleCounters>(m_pool), m_config.Throttle);
    } else {
        m_throttle = std::make_unique<TLoginThrottle>(m_clock, m_config.Throttle);
    }
    m_services = std::make_unique<TServerServices>(
        TServerServices{*m_store, *m_sessions, *m_hasher, *m_throttle, m_config.StoreTimeout});
    // The handler borrows the services, so they are made first and must outlive it.
    m_handler = std::make_unique<TRequestHandler>(*m_services);

    // Only a store without users gets the first administrator. An empty given password counts as
    // none, and a random one is made instead.
    if (m_store->Empty()) {
        const bool generated = !m_config.AdminPassword || m_config.AdminPassword->empty();
        std::string password = generated ? RandomPassword() : *m_config.AdminPassword;
        // When the store reports that it did not create the user, nothing is logged, so no
        // password is announced that would not work.
        if (m_store->CreateFirstAdmin("Admin", m_hasher->Hash(password))) {
            if (generated) {
                std::string line = "created user Admin with password " + password + " (shown only this once)";
                LogLine(TLogLevel::Notice, line);
                WipeText(line);
            } else {
                LogLine(TLogLevel::Notice, "created user Admin with the given password");
            }
        }
        WipeText(password);
    } else if (m_config.AdminPassword) {
        // The reset command is suggested only for a database file, since it takes the file's path.
        if (m_config.Store.empty()) {
            LogLine(TLogLevel::Warning,
                    "the given Admin password is ignored: " + m_config.DbPath +
                        " already has users (it applies to a new database only; to change a password: "
                        "kolvane-server --db " +
                        m_config.DbPath + " --reset-password NAME)");
        } else {
            LogLine(TLogLevel::Warning, "the given Admin password is ignored: the " + m_store->Describe() +
                                            " already has users (it applies to a new database only)");
        }
    }
    // Used: it is not kept for the server's life.
    if (m_config.AdminPassword) {
        WipeText(*m_config.AdminPassword);
        m_config.AdminPassword.reset();
    }
    if (config.AdminPassword) {
        WipeText(*config.AdminPassword); // what the move left behind
    }

    if (m_config.Tls.Port) {
        const TTlsListen& tls = m_config.Tls;
        // Naming either file selects the file pair; the self-signed certificate is used only when
        // both are empty.
        if (!tls.CertificateFile.empty() || !tls.KeyFile.empty()) {
            m_tls = TTlsServerContext::FromFiles(tls.CertificateFile, tls.KeyFile);
        } else {
            bool created = false;
            m_tls = TTlsServerContext::SelfSigned(tls.SelfSignedFolder, created);
            // The fingerprint is logged only on creation; later runs with the same certificate
            // leave it to TlsFingerprint.
            if (created) {
                LogLine(TLogLevel::Notice,
                        "created a self-signed TLS certificate in " +
                            (tls.SelfSignedFolder.empty() ? std::string(".") : tls.SelfSignedFolder) +
                            ", SHA-256 fingerprint " + m_tls->Fingerprint() + " (shown only this once)");
            }
        }
        if (!tls.TicketKeyFile.empty()) {
            m_ticketKeys = std::make_unique<TTicketKeys>(tls.TicketKeyFile, [this](bool ok, const std::string& text) {
                LogLine(ok ? TLogLevel::Notice : TLogLevel::Error, text);
            });
            m_ticketKeys->Install(m_tls->Native());
        }
    }
    // Plain listeners go in first and TLS ones after them. Start relies on this order when it
    // gives the loops a single index where TLS begins.
    if (m_config.PlainListen) {
        m_listeners = BindListeners(m_config.Host, m_config.Port);
    }
    if (m_tls) {
        for (TListener& listener : BindListeners(m_config.Tls.Host, *m_config.Tls.Port)) {
            listener.Address.Tls = true;
            m_listeners.push_back(std::move(listener));
        }
    }
    if (m_listeners.empty()) {
        throw Exception("nothing to listen on: plain listening is off and no TLS address is given");
    }
    // Copied because Stop empties m_listeners, while TlsPort goes on answering from m_addresses.
    for (const TListener& listener : m_listeners) {
        m_addresses.push_back(listener.Address);
    }

    if (m_config.MetricsListen) {
        m_metrics = std::make_unique<TServerMetrics>();
        // The gauges are callbacks into this object. The worker pool and the loops' shared state
        // don't exist until Start, so the gauges that need them give 0 before that.
        m_metrics->SetGauges({
            .OpenConnections = [this] { return static_cast<double>(OpenConnections()); },
            .ReplyMemoryBytes = [this] { return static_cast<double>(UnreadReplyBytes()); },
            .LoginQueueDepth = [this] { return m_workers ? static_cast<double>(m_workers->QueuedLogins()) : 0.0; },
            .LiveSessions = [this] { return static_cast<double>(m_sessions->Count()); },
            .Users = [this] { return static_cast<double>(m_store->Count()); },
        });
        m_metricsListener =
            std::make_unique<TMetricsListener>(m_config.MetricsListen->Host, m_config.MetricsListen->Port,
                                               TMetricsHandlers{.Metrics = [this] { return m_metrics->Scrape(); },
                                                                .Problem = [this] { return HealthProblem(); }});
    }
    // Comes after binding, because the identity lists the addresses actually listened on.
    if (!m_config.AuditLog.empty()) {
        TServerIdentity identity;
        identity.Host = HostName();
        for (const TListenAddress& address : m_addresses) {
            identity.Listen.push_back(address.Text);
        }
        m_audit = std::make_unique<TAuditLog>(m_config.AuditLog, std::move(identity),
                                              [this](const std::string& line) { LogLine(TLogLevel::Error, line); });
    }
    // Takes plain pointers, null for metrics or an audit trail that is switched off; both must
    // therefore be made before it.
    m_events = std::make_unique<TServerEventSink>(m_log, m_metrics.get(), m_audit.get());
}

// Does nothing when no ticket key file was configured. A failed reload is only logged, and serving
// goes on.
void TServer::ReloadTicketKey()
{
    if (!m_ticketKeys) {
        return;
    }
    std::string why;
    if (m_ticketKeys->Reload(why)) {
        LogLine(TLogLevel::Notice, "TLS ticket key read again from " + m_config.Tls.TicketKeyFile);
    } else {
        LogLine(TLogLevel::Error, why + "; the key before stays in use");
    }
}

void TServer::ReopenAuditLog()
{
    if (m_audit) {
        m_audit->Reopen();
    }
}

std::vector<TListenAddress> TServer::MetricsListening() const
{
    return m_metricsListener ? m_metricsListener->Listening() : std::vector<TListenAddress>();
}

std::uint16_t TServer::MetricsPort() const
{
    return m_metricsListener ? m_metricsListener->Port() : 0;
}

// An empty result means healthy. The store is asked only while the server is serving, so a start
// or a stop is reported as such and not as a store failure.
std::string TServer::HealthProblem() const
{
    if (!m_serving.load()) {
        return "not serving (starting or stopping)";
    }
    const std::string problem = m_store->Problem();
    return problem.empty() ? std::string() : "the users store does not answer: " + problem;
}

int TServer::WorkerCount() const
{
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
    const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    // Unset, 2 hardware threads give 4 workers and 16 give 16; a configured number is used as it
    // is, even below 4.
    return m_config.Workers > 0 ? m_config.Workers : std::max(4, hardware);
}

// The port of the first TLS address, or 0 when there is none.
std::uint16_t TServer::TlsPort() const
{
    for (const TListenAddress& address : m_addresses) {
        if (address.Tls) {
            return address.Port;
        }
    }
    return 0;
}

std::string TServer::TlsFingerprint() const
{
    return m_tls ? m_tls->Fingerprint() : std::string();
}

// A std::thread destroyed while still joinable ends the process, so the threads are joined here
// unless Stop has already run.
TServer::~TServer()
{
    Stop();
}

// The shared state is made by Start and kept after Stop, so this gives 0 before the start and can
// still be read after the end.
std::size_t TServer::OpenConnections() const
{
    return m_shared ? m_shared->Connections.load() : 0;
}

std::size_t TServer::QueuedLogins() const
{
    return m_workers ? m_workers->QueuedLogins() : 0;
}

std::size_t TServer::ClientsGone() const
{
    return m_shared ? m_shared->ClientsGone.load() : 0;
}

std::size_t TServer::UnreadReplyBytes() const
{
    return m_shared ? m_shared->Replies.Bytes() : 0;
}

std::size_t TServer::UnreadReplies() const
{
    return m_shared ? m_shared->Replies.Unread() : 0;
}

void TServer::LogLine(TLogLevel level, const std::string& message)
{
    m_log.Write(level, message);
}

// A second call does nothing. Threads start only after everything they use has been made.
void TServer::Start()
{
    if (m_started) {
        return;
    }
    m_started = true;
    const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    // One loop per core: hardware threads come two to a core on most machines, and the workers, the login
    // threads and the clients of the same machine need the rest.
    const int loops = m_config.Threads > 0 ? m_config.Threads : std::max(1, (hardware + 1) / 2);
    const int descriptors = DescriptorsForConnections(loops);
    // A negative count means no limit. The setting is lowered here, before the loops' shared state
    // is built from the configuration.
    if (descriptors >= 0 && descriptors < m_config.MaxConnections) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        LogLine(TLogLevel::Warning, "serving at most " + std::to_string(descriptors) + " connections at once, not " +
                                        std::to_string(m_config.MaxConnections) + ": the process may open only " +
                                        std::to_string(limit.rlim_cur) +
                                        " files (ulimit -n), the rest are needed otherwise");
        m_config.MaxConnections = descriptors;
    }
    TWorkerLimits limits;
    limits.Workers = WorkerCount();
    limits.LoginWorkers = MaxConcurrentHashes;
    limits.LoginQueue = m_config.LoginQueue;
    limits.LoginQueuePerAddress = m_config.LoginQueuePerAddress;
    limits.LoginHook = m_config.LoginHook;
    m_workers = std::make_unique<TWorkerPool>(*m_handler, limits);
    m_shared = std::unique_ptr<TLoopShared>(new TLoopShared{m_config, *m_handler, *m_sessions, *m_workers, *m_events});
    m_shared->Tls = m_tls.get();
    // The number of plain listeners is also the index of the first TLS one: two plain and one TLS
    // give 2. Without TLS it equals the size of the list, so no index reaches it.
    m_shared->FirstTlsListener = static_cast<std::size_t>(
        std::count_if(m_listeners.begin(), m_listeners.end(), [](const TListener& l) { return !l.Address.Tls; }));
    // Each loop gets the descriptors of all the listeners; m_listeners still owns and closes them.
    std::vector<int> listeners;
    for (const TListener& listener : m_listeners) {
        listeners.push_back(listener.Socket.Get());
    }
    for (int i = 0; i < loops; ++i) {
        m_loops.push_back(std::make_unique<TEventLoop>(*m_shared, listeners));
    }
    // Counts one for each loop. Stop waits on it before closing the listeners, so it has to exist
    // before the first thread runs.
    m_released = std::make_unique<std::latch>(static_cast<std::ptrdiff_t>(m_loops.size()));
    for (auto& loop : m_loops) {
        TEventLoop* running = loop.get();
        m_loopThreads.emplace_back([this, running] { running->Run(*m_released); });
    }
    // Serving already: the dummy hash that unknown names are checked against is made meanwhile. Last, so its
    // memory (the hash's own megabytes, touched page by page) does not hold up starting the threads above.
    m_dummyMaker = std::thread([this] {
        // An exception leaving a thread's function would end the process, so a failed hash becomes
        // a warning.
        try {
            m_hasher->PrepareDummy();
        } catch (const std::exception& e) {
            LogLine(TLogLevel::Warning, std::string("dummy hash not made yet: ") + e.what());
        }
    });
    if (m_audit) {
        m_audit->ServerStarted();
    }
    // Set before the metrics listener starts, so that its first health check doesn't find a server
    // that is still starting.
    m_serving = true;
    if (m_metricsListener) {
        m_metricsListener->Start();
    }
}

// Only the first call has an effect, so the destructor may follow an explicit Stop. The health
// check reports the stop at once, before any loop has ended.
void TServer::Stop(std::string_view reason)
{
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    m_serving = false;
    // Without Start there are no threads to join and no latch to wait on.
    if (!m_started) {
        return;
    }
    // All loops are asked before any is waited for, so they wind down side by side rather than one
    // after another.
    for (auto& loop : m_loops) {
        loop->RequestStop();
    }
    // No loop watches the listeners any more: closing them refuses new connections.
    m_released->wait();
    m_listeners.clear();
    // The loops end before the workers are stopped, because they use the pool through their shared
    // state.
    for (std::thread& thread : m_loopThreads) {
        thread.join();
    }
    m_loopThreads.clear();
    m_workers->Stop();
    // Start always makes this thread, so it can be joined; a hash still being computed is waited
    // for.
    m_dummyMaker.join();
    if (m_metricsListener) {
        m_metricsListener->Stop();
    }
    // Written after the loops, the workers and the metrics listener have been stopped, so the
    // closing record comes after what they did.
    if (m_audit) {
        m_audit->ServerStopped(reason);
    }
}
