// Where the server's start-up takes a password from, and the password reset of its command line.
//
// A password given in the environment is copied out and then wiped in place in the process's environment block
// (which /proc/PID/environ shows to the same user), before the variable is removed. A password file holds the
// password on its first line (UTF-8, the line end not part of it); "-" reads standard input.
#pragma once

#include "server/PasswordHash.h"
#include "server/ServerConfig.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

inline constexpr const char* AdminPasswordVariable = "KOLVANE_ADMIN_PASSWORD";

// The value of the environment variable `name` (UTF-8, as given), its bytes then overwritten with zeros where
// they stand and the variable removed; nothing when it is not set.
std::optional<std::string> TakeEnvironmentSecret(const char* name);

// The first line of `path` ("-": standard input) without its line end. Raises Exception naming the file and the
// reason when it cannot be read or the line is empty.
std::string ReadPasswordFile(const std::string& path);

// Gives the user `name` (Windows-1251, ASCII case ignored) the password `password` (Windows-1251) in the store
// `server` names: the PostgreSQL store of Store, else the SQLite file DbPath, which must exist. On the file, its
// lock makes sure no server runs on it, so the user has no live session left; on the shared store servers may run,
// and the user's sessions there are ended, as a change of the password through a server ends them. Writes one line
// to `out` on success and returns the user's ID; raises Exception (EStoreError for the store, its Detail telling
// why) on failure.
std::int32_t ResetUserPassword(const TServerConfig& server, const std::string& name, const std::string& password,
                               const TPasswordHashLimits& limits, std::ostream& out);

struct TCommandLine;

// The first administrator's password for this start (Windows-1251): from --admin-password-file when given, else
// from KOLVANE_ADMIN_PASSWORD; the variable is taken out of the environment either way. Nothing when neither is
// given. Raises Exception when the file cannot be read.
std::optional<std::string> StartupAdminPassword(const TCommandLine& options);

// `kolvane-server --reset-password NAME`: the new password from --admin-password-file or standard input (asked
// for without echo on a terminal), in the store the command line names (ResetUserPassword). With --audit-log the reset,
// done or failed, is recorded there. Returns the exit status: 0 done, 1 failed (the reason on `err`).
int RunResetPassword(const TCommandLine& options, std::ostream& out, std::ostream& err);

// `kolvane-server --db FILE --copy-to URL`: copies the users of FILE (IDs and hashes as they are) into the empty
// PostgreSQL store at URL. Returns the exit status: 0 done (one line on `out`), 1 refused or failed (on `err`).
int RunCopyTo(const TCommandLine& options, std::ostream& out, std::ostream& err);
