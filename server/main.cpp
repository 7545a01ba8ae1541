// kolvane-server: the reference server. Options are in CommandLine.h; the serving itself is TServer.
#include "platform/Cp1251.h"
#include "protocol/ConnectionUnit.h"
#include "server/AdminPassword.h"
#include "server/CommandLine.h"
#include "server/Log.h"
#include "server/Server.h"
#include "server/TlsContext.h"
#include "server/UserStore.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <sys/prctl.h>

namespace {

// --print-fingerprint: the certificate's fingerprint on standard output, for comparing with what a client shows.
int RunPrintFingerprint(const TCommandLine& options, std::ostream& out, std::ostream& err)
{
    try {
        TTlsListen tls = options.Tls;
        if (options.TlsSelfSigned) {
            const std::string db = options.DbPath.empty() ? DefaultDbPath() : options.DbPath;
            const std::size_t slash = db.rfind('/');
            tls.SelfSignedFolder = slash == std::string::npos ? "." : db.substr(0, slash);
        }
        out << ServedFingerprint(tls) << '\n';
        return 0;
    } catch (const Exception& e) {
        err << "kolvane-server: " << e.Message() << '\n';
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // No core dump, and no other process of the user may read this one's memory: it holds password hashes, the
    // first Admin password for a moment, and each login's password while it is checked.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    TCommandLine options;
    try {
        options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Exception& e) {
        std::cerr << "kolvane-server: " << e.Message() << "\nTry 'kolvane-server --help'.\n";
        return 2;
    }
    if (options.Help) {
        std::cout << UsageText;
        return 0;
    }
    if (options.Version) {
        std::cout << "kolvane-server " KOLVANE_VERSION "\n";
        return 0;
    }
    if (!options.ResetPasswordUser.empty()) {
        return RunResetPassword(options, std::cout, std::cerr);
    }
    if (!options.CopyTo.empty()) {
        return RunCopyTo(options, std::cout, std::cerr);
    }
    if (options.PrintFingerprint) {
        return RunPrintFingerprint(options, std::cout, std::cerr);
    }

    // SIGINT, SIGTERM (stop) and SIGHUP (reopen the audit log) are taken by sigwait below; every thread started
    // later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const bool journal = TServerLog::StandardErrorIsJournal();
    TServerLog log(options.LogFormat, journal);
    // The program's own lines keep their form in text ("kolvane-server: ...", no time stamp), for whoever waits
    // for them; in JSON they are objects as every other line.
    const auto say = [&](TLogLevel level, const std::string& message) {
        if (options.LogFormat == TLogFormat::Json) {
            log.Write(level, message);
        } else {
            std::cerr << (journal ? "<" + std::to_string(static_cast<int>(level)) + ">" : std::string())
                      << "kolvane-server: " << message << '\n'
                      << std::flush;
        }
    };
    try {
        TServerConfig config;
        config.AuditLog = options.AuditLog;
        config.MetricsListen = options.MetricsListen;
        config.LogFormat = options.LogFormat;
        config.Journal = journal;
        config.Host = options.Host;
        config.Port = options.Port;
        config.PlainListen = options.PlainListen;
        config.Tls = options.Tls;
        config.MaxConnections = options.MaxConnections;
        config.MaxConnectionsPerAddress = options.MaxConnectionsPerAddress;
        config.ReplyMemory = options.ReplyMemory;
        config.Threads = options.Threads;
        config.Store = options.Store;
        config.StoreTimeout = options.StoreTimeout;
        if (options.DbPath.empty() && (options.Store.empty() || options.TlsSelfSigned)) {
            // The data folder (the self-signed certificate's too).
            config.DbPath = DefaultDbPath();
            CreateFolders(config.DbPath.substr(0, config.DbPath.rfind('/')));
        } else {
            config.DbPath = options.DbPath;
        }
        if (options.TlsSelfSigned) {
            // The data folder: the database's.
            const std::size_t slash = config.DbPath.rfind('/');
            config.Tls.SelfSignedFolder = slash == std::string::npos ? "." : config.DbPath.substr(0, slash);
        }
        config.AdminPassword = StartupAdminPassword(options);
        config.Sessions.MaxPerUser = options.MaxSessionsPerUser;

        RegisterPacketClasses();
        TServer server(std::move(config));
        if (config.AdminPassword) {
            WipeText(*config.AdminPassword); // what the move left behind
        }
        for (const TListenAddress& address : server.Listening()) {
            say(TLogLevel::Notice, "listening on " + address.Text + (address.Tls ? " (TLS)" : ""));
        }
        for (const TListenAddress& address : server.MetricsListening()) {
            say(TLogLevel::Notice, "metrics and health on http://" + address.Text + "/metrics, /healthz");
        }
        server.Start();

        for (;;) {
            int signal = 0;
            sigwait(&signals, &signal);
            if (signal == SIGHUP) {
                server.ReopenAuditLog();
                server.ReloadTicketKey();
                continue;
            }
            say(TLogLevel::Notice, std::string(strsignal(signal)) + ", stopping");
            server.Stop(strsignal(signal));
            break;
        }
    } catch (const EStoreError& e) {
        say(TLogLevel::Error, e.Detail());
        return 1;
    } catch (const Exception& e) {
        say(TLogLevel::Error, e.Message());
        return 1;
    } catch (const std::exception& e) {
        say(TLogLevel::Error, e.what());
        return 1;
    }
    return 0;
}
