// kolvane-server: the reference server. Options are in CommandLine.h; the serving itself is TServer.
#include "platform/Cp1251.h"
#include "protocol/ConnectionUnit.h"
#include "server/AdminPassword.h"
#include "server/CommandLine.h"
#include "server/Server.h"
#include "server/UserStore.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <sys/prctl.h>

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

    // SIGINT and SIGTERM are taken by sigwait below; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        TServerConfig config;
        config.Host = options.Host;
        config.Port = options.Port;
        config.PlainListen = options.PlainListen;
        config.Tls = options.Tls;
        config.MaxConnections = options.MaxConnections;
        config.MaxConnectionsPerAddress = options.MaxConnectionsPerAddress;
        config.ReplyMemory = options.ReplyMemory;
        config.Threads = options.Threads;
        if (options.DbPath.empty()) {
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
            WipeSecret(*config.AdminPassword); // what the move left behind
        }
        for (const TListenAddress& address : server.Listening()) {
            std::cerr << "kolvane-server: listening on " << address.Text << (address.Tls ? " (TLS)" : "") << '\n';
        }
        std::cerr << std::flush;
        server.Start();

        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::cerr << "kolvane-server: " << strsignal(signal) << ", stopping\n" << std::flush;
        server.Stop();
    } catch (const EStoreError& e) {
        std::cerr << "kolvane-server: " << e.Detail() << '\n';
        return 1;
    } catch (const Exception& e) {
        std::cerr << "kolvane-server: " << e.Message() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kolvane-server: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
