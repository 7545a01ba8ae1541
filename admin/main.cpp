// kolvane-admin: the administration of a Kolvane server from a shell.
#include "admin/AdminCommands.h"
#include "admin/ClientSettings.h"

#include <cstdlib>
#include <iostream>
#include <unistd.h>

// Connects the process's streams, terminal state and environment to RunAdmin, whose result becomes
// the exit status.
int main(int argc, char** argv)
{
    RegisterPacketClasses();
    TAdminEnvironment environment(std::cin, std::cout, std::cerr);
    environment.InTerminal = isatty(STDIN_FILENO) == 1;
    environment.OutTerminal = isatty(STDOUT_FILENO) == 1;
    environment.InFd = STDIN_FILENO;
    environment.GetEnv = [](const char* name) -> const char* { return std::getenv(name); };
    // The function itself is handed over, not its result, so the settings store is not read at
    // this point.
    environment.ClientServer = ReadClientServer;
    return RunAdmin(std::vector<std::string>(argv + 1, argv + argc), environment);
}
