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
#include <functional>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <sys/prctl.h>

namespace {

using TSay = std::function<void(TLogLevel, const std::string&)>;

// The folder of a database file: where the data beside it (the self-signed certificate) is kept.
std::string FolderOf(const std::string& db)
{
    const std::size_t slash = db.rfind('/');
    return slash == std::string::npos ? "." : db.substr(0, slash);
}

// --print-fingerprint: the certificate's fingerprint on standard output, for comparing with what a client shows.
int RunPrintFingerprint(const TCommandLine& options, std::ostream& out, std::ostream& err)
{
    try {
        TTlsListen tls = options.Server.Tls;
        if (options.TlsSelfSigned) {
            tls.SelfSignedFolder = FolderOf(options.Server.DbPath.empty() ? DefaultDbPath() : options.Server.DbPath);
        }
        out << ServedFingerprint(tls) << '\n';
        return 0;
    } catch (const Exception& e) {
        err << "kolvane-server: " << e.Message() << '\n';
        return 1;
    }
}

// What runs instead of serving (the help, the version, a password reset, a copy, a fingerprint): its exit status.
// Nothing when the command line asks for serving.
std::optional<int> RunInsteadOfServing(const TCommandLine& options)
{
    if (options.Help) {
        std::cout << UsageText();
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
    return std::nullopt;
}

// SIGINT, SIGTERM (stop) and SIGHUP (reopen the audit log) are taken by sigwait; every thread started later
// inherits the mask.
sigset_t BlockSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return signals;
}

// The program's own lines keep their form in text ("kolvane-server: ...", no time stamp), for whoever waits for
// them; in JSON they are objects as every other line. `log` must outlive the result.
TSay MakeSay(TServerLog& log, TLogFormat format, bool journal)
{
    return [&log, format, journal](TLogLevel level, const std::string& message) {
        if (format == TLogFormat::Json) {
            log.Write(level, message);
        } else {
            if (journal) {
                std::cerr << '<' << static_cast<int>(level) << '>';
            }
            std::cerr << "kolvane-server: " << message << '\n' << std::flush;
        }
    };
}

// The server's configuration: the command line's, with the data folder and the first Admin password filled in.
TServerConfig MakeConfig(const TCommandLine& options, bool journal)
{
    TServerConfig config = options.Server;
    config.Journal = journal;
    if (config.DbPath.empty() && (config.Store.empty() || options.TlsSelfSigned)) {
        // The data folder (the self-signed certificate's too).
        config.DbPath = DefaultDbPath();
        CreateFolders(FolderOf(config.DbPath));
    }
    if (options.TlsSelfSigned) {
        config.Tls.SelfSignedFolder = FolderOf(config.DbPath);
    }
    config.AdminPassword = StartupAdminPassword(options);
    return config;
}

// Serves until SIGINT or SIGTERM; SIGHUP reopens the audit log and reads the ticket key again.
void Serve(TServerConfig config, const sigset_t& signals, const TSay& say)
{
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
        return;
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
    if (const std::optional<int> status = RunInsteadOfServing(options)) {
        return *status;
    }

    const sigset_t signals = BlockSignals();
    const bool journal = TServerLog::StandardErrorIsJournal();
    TServerLog log(options.Server.LogFormat, journal);
    const TSay say = MakeSay(log, options.Server.LogFormat, journal);
    try {
        Serve(MakeConfig(options, journal), signals, say);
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
