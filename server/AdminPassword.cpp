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
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            if (!standardInput) {
                ::close(fd);
            }
            WipeText(line);
            throw Exception("cannot read the password file " + shown + ": " + std::strerror(error));
        }
        if (got == 0 || c == '\n') {
            ended = true;
            break;
        }
        if (line.size() >= 4 * MaxPasswordBytes) {
            break;
        }
        line.push_back(c);
    }
    if (!standardInput) {
        ::close(fd);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (!ended) {
        WipeText(line);
        throw Exception("the password in " + shown + " is too long");
    }
    if (line.empty()) {
        throw Exception("the first line of " + shown + " is empty: no password");
    }
    return line;
}

namespace {

// Gives the user `name` of `store` the password; `where` names the store in the messages.
std::int32_t ResetPasswordIn(TUserStore& store, const std::string& where, const std::string& name,
                             const std::string& password, const TPasswordHashLimits& limits, std::ostream& out)
{
    TPasswordHasher hasher(limits, 1, false); // no dummy hash: nothing is verified here
    std::string hash = hasher.Hash(password);
    try {
        const std::int32_t id = store.ResetPassword(name, hash);
        out << "kolvane-server: user " << Cp1251ToUtf8(name) << " (ID " << id << ") has a new password in " << where
            << '\n';
        return id;
    } catch (const EStoreError&) {
        throw;
    } catch (const Exception& e) {
        if (e.Message() == SUserNotFound()) {
            throw Exception("no user named " + Cp1251ToUtf8(name) + " in " + where);
        }
        throw;
    }
}

void CheckNewPassword(const std::string& password)
{
    if (password.empty()) {
        throw Exception("the new password is empty");
    }
    if (password.size() > MaxPasswordBytes) {
        throw Exception("the new password is longer than " + std::to_string(MaxPasswordBytes) + " bytes");
    }
}

} // namespace

std::int32_t ResetUserPassword(const std::string& dbPath, const std::string& name, const std::string& password,
                               const TPasswordHashLimits& limits, std::ostream& out)
{
    CheckNewPassword(password);
    TUserStore store(dbPath, DefaultBusyTimeoutMs, TStoreCreation::ExistingOnly);
    return ResetPasswordIn(store, dbPath, name, password, limits, out);
}

std::int32_t ResetSharedUserPassword(const std::string& conninfo, std::chrono::milliseconds timeout,
                                     const std::string& name, const std::string& password,
                                     const TPasswordHashLimits& limits, std::ostream& out)
{
    CheckNewPassword(password);
    TPgOptions options;
    options.Conninfo = conninfo;
    options.Timeout = timeout;
    options.MaxConnections = 1;
    auto pool = std::make_shared<TPgPool>(std::move(options));
    TUserStore store(std::make_unique<TPgEngine>(pool));
    const std::int32_t id = ResetPasswordIn(store, "the " + store.Describe(), name, password, limits, out);
    // Servers run on the store meanwhile: the user's sessions end, as with any change of a password.
    TPgSessions(pool, TSystemClock::Instance()).EndUser(id);
    return id;
}

std::optional<std::string> StartupAdminPassword(const TCommandLine& options)
{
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
    std::unique_ptr<TAuditLog> audit;
    const std::string name = Utf8ToCp1251(options.ResetPasswordUser);
    try {
        if (!options.AuditLog.empty()) {
            char host[256] = {};
            ::gethostname(host, sizeof host - 1);
            audit = std::make_unique<TAuditLog>(
                options.AuditLog, TServerIdentity{host, {}},
                [&err](const std::string& line) { err << "kolvane-server: " << line << '\n'; });
        }
        // Nothing from the environment is used here, but it is not left behind either.
        if (auto ignored = TakeEnvironmentSecret(AdminPasswordVariable)) {
            WipeText(*ignored);
        }
        const std::string dbPath = options.DbPath.empty() ? DefaultDbPath() : options.DbPath;
        std::string password;
        if (!options.AdminPasswordFile.empty()) {
            password = ReadPasswordFile(options.AdminPasswordFile);
        } else {
            TNoEcho noEcho;
            if (noEcho.Active()) {
                err << "New password for " << options.ResetPasswordUser << ": " << std::flush;
            }
            password = ReadPasswordFile("-");
            if (noEcho.Active()) {
                err << '\n';
            }
        }
        std::string converted = Utf8ToCp1251(password);
        WipeText(password);
        std::int32_t id = -1;
        try {
            id = options.Store.empty()
                     ? ResetUserPassword(dbPath, name, converted, TPasswordHashLimits::Interactive(), out)
                     : ResetSharedUserPassword(options.Store, options.StoreTimeout, name, converted,
                                               TPasswordHashLimits::Interactive(), out);
        } catch (...) {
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
        TUserStore file(options.DbPath);
        TPgOptions pgOptions;
        pgOptions.Conninfo = options.CopyTo;
        pgOptions.Timeout = options.StoreTimeout;
        pgOptions.MaxConnections = 1;
        TUserStore shared(std::make_unique<TPgEngine>(std::make_shared<TPgPool>(std::move(pgOptions))));
        const std::size_t copied = file.CopyTo(shared);
        out << "kolvane-server: copied " << copied << (copied == 1 ? " user" : " users") << " from " << options.DbPath
            << " into the " << shared.Describe() << '\n';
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
