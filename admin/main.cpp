// kolvane-admin: the administration of a Kolvane server from a shell.
#include "admin/AdminCommands.h"
#include "admin/ClientSettings.h"
#include "platform/Wipe.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Takes a secret out of the environment: getenv points into the environment block itself, which unsetenv leaves
// as it is, so the whole entry (NAME=value) is cleared there once the variable is gone, and /proc/PID/environ no
// longer shows it.
std::optional<std::string> TakeVariable(const char* name)
{
    char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string taken(value);
    const std::size_t nameLength = std::strlen(name);
    char* entry = value - nameLength - 1;
    const std::size_t entryLength = nameLength + 1 + std::strlen(value);
    ::unsetenv(name);
    WipeBytes(entry, entryLength);
    return taken;
}

} // namespace

int main(int argc, char** argv)
{
    // No core file and no other user's ptrace: the passwords pass through this process's memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The system's error texts in the user's language and character set; numbers stay as C writes them.
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");

    RegisterPacketClasses();
    TAdminEnvironment environment(std::cin, std::cout, std::cerr);
    environment.Password = TakeVariable("KOLVANE_PASSWORD");
    environment.InTerminal = isatty(STDIN_FILENO) == 1;
    environment.OutTerminal = isatty(STDOUT_FILENO) == 1;
    environment.InFd = STDIN_FILENO;
    environment.GetEnv = [](const char* name) -> const char* { return std::getenv(name); };
    environment.ClientServer = ReadClientServer;
    return RunAdmin(std::vector<std::string>(argv + 1, argv + argc), environment);
}
