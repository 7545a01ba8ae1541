/*
 * Supplies the passwords used at start-up and runs the two command-line jobs that work on a user
 * store directly, a password reset and a copy into a shared store. A secret comes from the
 * environment or from the first line of a file or standard input, arrives as UTF-8 and is
 * converted to Windows-1251 before use. The reset then checks it, hashes it, stores the hash and,
 * on a shared store, ends the user's sessions, in that order. Helpers report failure by exception,
 * and the two Run functions turn exceptions into a line on the error stream and exit status 1.
 * Plain-text copies are overwritten with WipeText at the points where they are finished with.
 */
#include "server/AdminPassword.h"

#include "platform/Cp1251.h"
#include "platform/SysUtils.h"
#include "server/AuditLog.h"
#include "server/CommandLine.h"
#include "server/PgPool.h"
#include "server/PgSessions.h"
#include "server/PgStore.h"
#include "server/ServerMessages.h"
#include "server/UserStore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

std::optional<std::string> TakeEnvironmentSecret(const char* name)
{
    char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // A variable that is set but empty gives an engaged optional holding an empty string, which
    // callers can tell apart from an unset one.
    std::string secret(value);
    // getenv points into the environment block itself: unsetenv alone would leave the bytes there.
    sodium_memzero(value, std::strlen(value));
    ::unsetenv(name);
    return secret;
}

std::string ReadPasswordFile(const std::string& path)
{
    const bool standardInput = path == "-";
    const std::string shown = standardInput ? std::string("standard input") : path;
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw Exception("cannot read the password file " + shown + ": " + std::strerror(errno));
    }
    // Up to the first line end; a password file is small, a longer first line is refused.
    std::string line;
    line.reserve(4 * MaxPasswordBytes + 1); // never moved while it grows: no copy left behind
    char c = 0;
    bool ended = false;
    for (;;) {
        // Reading one byte at a time consumes nothing past the line end, so whatever follows on
        // standard input stays unread.
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // Saved first because close may overwrite errno before the message is built.
            const int error = errno;
            if (!standardInput) {
                ::close(fd);
            }
            WipeText(line);
            throw Exception("cannot read the password file " + shown + ": " + std::strerror(error));
        }
        // End of input counts as a line end, so a file without a final newline is accepted. The
        // test of got comes first because c still holds the previous byte when read returns 0.
        if (got == 0 || c == '\n') {
            ended = true;
            break;
        }
        // Tested after the line end, so a line of exactly 4 * MaxPasswordBytes bytes passes if a
        // newline or the end of input follows. One further byte leaves the loop with ended still
        // false.
        if (line.size() >= 4 * MaxPasswordBytes) {
            break;
        }
        line.push_back(c);
    }
    if (!standardInput) {
        ::close(fd);
    }
    // Drops the carriage return of a CRLF line end; only one is removed, so "abc\r\r\n" keeps its
    // first.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (!ended) {
        WipeText(line);
        throw Exception("the password in " + shown + " is too long");
    }
    // Reached for an empty file as well as for a blank first line, including one that held only
    // "\r".
    if (line.empty()) {
        throw Exception("the first line of " + shown + " is empty: no password");
    }
    return line;
}

namespace {

// The store a password reset changes, and the sessions of the shared one (servers may run on it).
struct TResetTarget
{
    std::unique_ptr<TUserStore> Store;
    std::unique_ptr<TSessionStore> Sessions; // none for the file: no server runs on it while the reset does
    std::string Where;                       // the store, as messages name it
};

TResetTarget OpenResetTarget(const TServerConfig& server)
{
    TResetTarget target;
    if (server.Store.empty()) {
        target.Store = std::make_unique<TUserStore>(server.DbPath, DefaultBusyTimeoutMs, TStoreCreation::ExistingOnly);
        target.Where = server.DbPath;
        return target;
    }
    TPgOptions options;
    options.Conninfo = server.Store;
    options.Timeout = server.StoreTimeout;
    options.MaxConnections = 1;
    // The engine and the sessions are given this same pool, so the reset and the ending of
    // sessions share its single connection.
    auto pool = std::make_shared<TPgPool>(std::move(options));
    target.Store = std::make_unique<TUserStore>(std::make_unique<TPgEngine>(pool));
    target.Sessions = std::make_unique<TPgSessions>(pool, TSystemClock::Instance(), server.Sessions);
    target.Where = "the " + target.Store->Describe();
    return target;
}

} // namespace

std::int32_t ResetUserPassword(const TServerConfig& server, const std::string& name, const std::string& password,
                               const TPasswordHashLimits& limits, std::ostream& out)
{
    // Both checks run before the store is opened, so a refused password never touches it. The size
    // counts the bytes as passed in, after any conversion by the caller.
    if (password.empty()) {
        throw Exception("the new password is empty");
    }
    if (password.size() > MaxPasswordBytes) {
        throw Exception("the new password is longer than " + std::to_string(MaxPasswordBytes) + " bytes");
    }
    TResetTarget target = OpenResetTarget(server);
    TPasswordHasher hasher(limits, 1, false); // no dummy hash: nothing is verified here
    std::string hash = hasher.Hash(password);
    std::int32_t id = 0;
    try {
        id = target.Store->ResetPassword(name, hash);
    } catch (const EStoreError&) {
        // Passed on unchanged, so that callers can still catch it by type and read its Detail.
        throw;
    } catch (const Exception& e) {
        // The missing user is recognised by its message text alone, so this comparison must keep
        // matching what the store raises.
        if (e.Message() == SUserNotFound()) {
            throw Exception("no user named " + Cp1251ToUtf8(name) + " in " + target.Where);
        }
        throw;
    }
    if (target.Sessions) {
        // As a change of the password through a server: the user's live sessions end.
        try {
            // The new hash is already stored here. A failure is therefore reworded to say that the
            // password did change and only the sessions remain.
            target.Sessions->EndUser(id);
        } catch (const EStoreError& e) {
            throw EStoreError("user " + Cp1251ToUtf8(name) +
                              " has a new password, but the sessions could not be ended: " + e.Detail());
        }
    }
    out << "kolvane-server: user " << Cp1251ToUtf8(name) << " (ID " << id << ") has a new password in " << target.Where
        << '\n';
    return id;
}

std::optional<std::string> StartupAdminPassword(const TCommandLine& options)
{
    // Taken even when a file is given, so the variable leaves the environment in both cases; the
    // file's password then replaces it.
    std::optional<std::string> password = TakeEnvironmentSecret(AdminPasswordVariable);
    if (!options.AdminPasswordFile.empty()) {
        if (password) {
            WipeText(*password);
        }
        password = ReadPasswordFile(options.AdminPasswordFile);
    }
    if (!password) {
        return std::nullopt;
    }
    std::string converted = Utf8ToCp1251(*password);
    WipeText(*password);
    return converted;
}

namespace {

// Standard input's echo off while it lives, when it is a terminal.
class TNoEcho
{
public:
    TNoEcho()
    {
        if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH also discards input typed but not yet read, so keys pressed before the
            // prompt don't become part of the password. If the change fails, m_active stays false
            // and the destructor leaves the terminal alone.
            m_active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    TNoEcho(const TNoEcho&) = delete;
    TNoEcho& operator=(const TNoEcho&) = delete;
    ~TNoEcho()
    {
        if (m_active) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
        }
    }
    bool Active() const { return m_active; }

private:
    termios m_saved{};
    bool m_active = false;
};

} // namespace

int RunResetPassword(const TCommandLine& options, std::ostream& out, std::ostream& err)
{
    // Declared outside the try block so that the handlers below can record a failure; it stays
    // null without an audit log or if creating it throws.
    std::unique_ptr<TAuditLog> audit;
    const std::string name = Utf8ToCp1251(options.ResetPasswordUser);
    try {
        if (!options.Server.AuditLog.empty()) {
            // Zero-filled and passed with one byte less than its size, so the name is terminated
            // even when it is cut short.
            char host[256] = {};
            ::gethostname(host, sizeof host - 1);
            audit = std::make_unique<TAuditLog>(
                options.Server.AuditLog, TServerIdentity{host, {}},
                [&err](const std::string& line) { err << "kolvane-server: " << line << '\n'; });
        }
        // Nothing from the environment is used here, but it is not left behind either.
        if (auto ignored = TakeEnvironmentSecret(AdminPasswordVariable)) {
            WipeText(*ignored);
        }
        TServerConfig server = options.Server;
        if (server.Store.empty() && server.DbPath.empty()) {
            server.DbPath = DefaultDbPath();
        }
        std::string password;
        if (!options.AdminPasswordFile.empty()) {
            password = ReadPasswordFile(options.AdminPasswordFile);
        } else {
            // Lives only for this block: echo returns when the block ends, also when reading
            // throws.
            TNoEcho noEcho;
            if (noEcho.Active()) {
                err << "New password for " << options.ResetPasswordUser << ": " << std::flush;
            }
            password = ReadPasswordFile("-");
            // The Enter key was not echoed either, so the line break is written here.
            if (noEcho.Active()) {
                err << '\n';
            }
        }
        std::string converted = Utf8ToCp1251(password);
        WipeText(password);
        std::int32_t id = -1;
        try {
            id = ResetUserPassword(server, name, converted, TPasswordHashLimits::Interactive(), out);
        } catch (...) {
            // Wipes the converted password on the failure path too, then lets the outer handlers
            // report the error.
            WipeText(converted);
            throw;
        }
        WipeText(converted);
        if (audit) {
            audit->PasswordReset(id, name, true);
        }
        return 0;
    } catch (const EStoreError& e) {
        err << "kolvane-server: " << e.Detail() << '\n';
        if (audit) {
            audit->PasswordReset(-1, name, false, e.Detail());
        }
    } catch (const Exception& e) {
        err << "kolvane-server: " << e.Message() << '\n';
        if (audit) {
            audit->PasswordReset(-1, name, false, e.Message());
        }
    } catch (const std::exception& e) {
        err << "kolvane-server: " << e.what() << '\n';
    }
    return 1;
}

int RunCopyTo(const TCommandLine& options, std::ostream& out, std::ostream& err)
{
    try {
        TUserStore file(options.Server.DbPath);
        TPgOptions pgOptions;
        pgOptions.Conninfo = options.CopyTo;
        pgOptions.Timeout = options.Server.StoreTimeout;
        pgOptions.MaxConnections = 1;
        TUserStore shared(std::make_unique<TPgEngine>(std::make_shared<TPgPool>(std::move(pgOptions))));
        // Both stores are open before copying starts, so a failure to open either one ends in a
        // handler with nothing copied.
        const std::size_t copied = file.CopyTo(shared);
        out << "kolvane-server: copied " << copied << (copied == 1 ? " user" : " users") << " from "
            << options.Server.DbPath << " into the " << shared.Describe() << '\n';
        return 0;
    } catch (const EStoreError& e) {
        err << "kolvane-server: " << e.Detail() << '\n';
    } catch (const Exception& e) {
        err << "kolvane-server: " << e.Message() << '\n';
    } catch (const std::exception& e) {
        err << "kolvane-server: " << e.what() << '\n';
    }
    return 1;
}
