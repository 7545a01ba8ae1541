// Three kolvane-server processes on one PostgreSQL store, listening on 127.0.0.2, 127.0.0.3 and 127.0.0.4 at one
// port: a cluster that clients know by one name with those three addresses. The first start makes the first
// administrator, Admin with ClusterAdminPassword.
#pragma once

#include "tests/server/ServerProcess.h"

#include <array>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

inline constexpr const char* ClusterAdminPassword = "secret";

class TClusterServers
{
public:
    static constexpr std::array<const char*, 3> Addresses{"127.0.0.2", "127.0.0.3", "127.0.0.4"};

    // The first server takes a free port, the others the same on their addresses. That port may be taken on
    // another address (by a test running beside this one): then they all start again on another port.
    explicit TClusterServers(const std::string& conninfo)
    {
        constexpr int Attempts = 50;
        for (int attempt = 1; !Start(conninfo, attempt == Attempts); ++attempt) {
            Servers = {};
            Port = 0;
        }
    }

    // kill -9 of server `i`, and waited for: its address refuses from now on.
    void Kill(std::size_t i)
    {
        Servers[i]->Signal(SIGKILL);
        Servers[i]->WaitExit();
    }

    std::uint16_t Port = 0;
    std::array<std::unique_ptr<TServerProcess>, 3> Servers;

private:
    // False when a server after the first found the port taken, unless `last`: then, as for any other failure,
    // std::runtime_error with the server's output.
    bool Start(const std::string& conninfo, bool last)
    {
        for (std::size_t i = 0; i < Addresses.size(); ++i) {
            const std::string address = Addresses[i];
            Servers[i] = std::make_unique<TServerProcess>(
                std::vector<std::string>{"--listen", address + ":" + std::to_string(Port), "--store", conninfo},
                std::vector<std::string>{std::string("KOLVANE_ADMIN_PASSWORD=") + ClusterAdminPassword});
            std::string pattern = "listening on " + address + ":([0-9]+)";
            for (std::size_t dot = pattern.find('.'); dot != std::string::npos; dot = pattern.find('.', dot + 2)) {
                pattern.insert(dot, "\\");
            }
            const auto port = Servers[i]->WaitFor(pattern);
            if (!port) {
                if (!last && i != 0 && Servers[i]->Text().find("Address already in use") != std::string::npos) {
                    return false;
                }
                throw std::runtime_error("kolvane-server did not start on " + address + ": " + Servers[i]->Text());
            }
            Port = static_cast<std::uint16_t>(std::stoi(*port));
        }
        return true;
    }
};
