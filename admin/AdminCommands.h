// The tool's commands. Each run logs in, sends the command's requests and logs out:
//   sessions    login, sessions list, logout
//   users       login, users list, logout
//   stop S...   login, one sessions request carrying a record per session (only Session set), logout
//   stop --user login, sessions list, the same stop request for that user's sessions, logout
//   add         login, users request with ID -1 and the new user's fields, logout
//   set         login, users list, users request with the user's ID and every field (a password left empty
//               keeps the old one), logout
//   delete      login, users list, one users request per user with its ID and an empty Name, logout
//   import      login, one add request per good line, logout
#pragma once

#include "admin/ClientSettings.h"
#include "protocol/SendPacketUnit.h"

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct TAdminEnvironment
{
    TAdminEnvironment(std::istream& in, std::ostream& out, std::ostream& err) : In(in), Out(out), Err(err) {}

    std::istream& In;
    std::ostream& Out;
    std::ostream& Err;
    bool InTerminal = false;  // standard input is a terminal: passwords are asked for, deletions confirmed
    bool OutTerminal = false; // standard output is a terminal: the table format is the default
    int InFd = 0;
    // The environment's variables; nullptr for one that is not set.
    std::function<const char*(const char*)> GetEnv;
    // KOLVANE_PASSWORD as the program took it out of its environment at start (GetEnv is not asked for it
    // then); cleared once it has been read.
    std::optional<std::string> Password;
    // The client window's last server (its settings store).
    std::function<TClientServer()> ClientServer;
    TExchangeOptions Exchange;
};

// Runs the command line (without the program's name) and returns the exit status: 0 success, 1 the server
// refused, 2 usage error, 3 the server could not be reached or the exchange failed, 4 some items of an import
// or a multi-user delete failed.
int RunAdmin(const std::vector<std::string>& arguments, TAdminEnvironment& environment);
