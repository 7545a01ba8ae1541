/*
 * Runs one command of the tool from its arguments to its exit status. RunAdmin parses the line and
 * turns failures into a message and a status; TCommandRunner collects the inputs, logs in, sends
 * the command's requests through a TAdminSession, logs out and then prints the result table.
 * Replies leave their lists in the runner's broker, where the commands look up users and sessions.
 * Text is UTF-8 on the command line and in the output, but Windows-1251 in requests and in the
 * broker's lists, so it is converted on each crossing.
 */
#include "admin/AdminCommands.h"

#include "admin/AdminBroker.h"
#include "admin/AdminCommandLine.h"
#include "admin/AdminInput.h"
#include "admin/AdminOutput.h"
#include "platform/Cp1251.h"
#include "platform/SystemText.h"
#include "platform/Wipe.h"
#include "protocol/Defaults.h"
#include "protocol/RecordTexts.h"
#include "protocol/ServerReplies.h"

#include <cerrno>
#include <fstream>

namespace {

// What a command leaves to print once it has logged out.
struct TCommandResult
{
    // Unset prints nothing, as after a stop; a table without rows is still passed to WriteTable.
    std::optional<TRecordTable> Table;
    int Status = ExitOk;
};

// A text of the command line as the protocol carries it; one the server could not store is refused here
// instead of reaching it with '?' in place of its characters. A secret is never repeated in the message.
// The copies a secret passes through are cleared.
std::string ToProtocol(const std::string& utf8, const std::string& what, bool secret = false)
{
    std::string text = Utf8ToCp1251(utf8);
    // The way there and back shows a loss: "Иван" returns unchanged, while a Chinese character
    // returns as something else and makes the two texts differ.
    std::string back = Cp1251ToUtf8(text);
    const bool same = back == utf8;
    if (secret) {
        WipeText(back);
    }
    if (!same) {
        if (secret) {
            // On this path text is not returned, so the secret's converted copy is cleared before
            // the throw.
            WipeText(text);
        }
        throw EUsageError(what + (secret ? "" : " '" + utf8 + "'") + " has characters that Windows-1251 cannot hold");
    }
    return text;
}

bool IsDecimal(const std::string& text)
{
    // Ten digits are enough for the largest 32-bit ID, 2147483647; a longer number is taken for a
    // name.
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The first user of that name (Windows-1251), ASCII case ignored as the server compares names.
const TRegUser* FindUserByName(const TRegUserList& users, const std::string& name)
{
    // The result points into the list and is good only until the next users reply replaces it.
    for (int i = 0; i < users.Count(); ++i) {
        const TRegUser* user = users.Items(i);
        if (user && SameText(user->Name, name)) {
            return user;
        }
    }
    return nullptr;
}

// A user named by ID (all digits) or by name (ASCII case ignored, as the server compares names).
const TRegUser* FindUser(const TRegUserList& users, const std::string& target)
{
    std::int32_t id = 0;
    // Digits that convert are looked up as an ID only: a user called "123" is not found by that
    // name. Digits that TryStrToInt refuses fall through to the lookup by name.
    if (IsDecimal(target) && TryStrToInt(target, id)) {
        const int index = users.IndexOfID(id);
        return index >= 0 ? users.Items(index) : nullptr;
    }
    return FindUserByName(users, Utf8ToCp1251(target));
}

TRecordTable UsersTable()
{
    // Columns only. The cells made by UserRow and by the overload for compact rows must keep this
    // order.
    return TRecordTable{
        {{"ID", "№", TCellKind::Integer}, {"Name", "Имя", TCellKind::Text}, {"Admin", "Права", TCellKind::Boolean}},
        {}};
}

std::vector<TCell> UserRow(const TRegUser& user)
{
    return {TCell::Integer(user.ID), TCell::Text(Cp1251ToUtf8(user.Name)),
            TCell::Boolean(user.Admin, RightsNames[0], RightsNames[1])};
}

void AddUserRow(TRecordTable& table, const TRegUser& user)
{
    table.Rows.push_back(UserRow(user));
}

// The whole list, each row made as it is written; `users` must outlive the table.
TRecordTable UsersTable(const TCompactUserRows& users)
{
    TRecordTable table = UsersTable();
    // Nothing is converted yet: the visits happen when the table is written, and each row is a
    // temporary of its call.
    table.EachRow = [&users](const TRecordTable::TRowVisitor& row) {
        users.ForEach([&](std::int32_t id, std::string_view name, bool admin) {
            row({TCell::Integer(id), TCell::Text(Cp1251ToUtf8(name)),
                 TCell::Boolean(admin, RightsNames[0], RightsNames[1])});
        });
    };
    return table;
}

// The list of sessions, each row made as it is written; `sessions` must outlive the table.
TRecordTable SessionsTable(const TActiveUserList& sessions)
{
    TRecordTable table{{{"Session", "Сессия", TCellKind::Text},
                        {"Name", "Имя", TCellKind::Text},
                        {"Admin", "Права", TCellKind::Boolean},
                        {"Time", "Время", TCellKind::Integer},
                        {"Web", "Веб", TCellKind::Boolean},
                        {"Computer", "Комп.", TCellKind::Text}},
                       {}};
    table.EachRow = [&sessions](const TRecordTable::TRowVisitor& row) {
        for (int i = 0; i < sessions.Count(); ++i) {
            // Empty places in the list are skipped.
            if (const TActiveUser* session = sessions.Items(i)) {
                row({TCell::Text(Cp1251ToUtf8(session->Session)), TCell::Text(Cp1251ToUtf8(session->Name)),
                     TCell::Boolean(session->Admin, RightsNames[0], RightsNames[1]),
                     TCell::Integer(session->Time, TimeOfDayText(session->Time)),
                     TCell::Boolean(session->Web, YesNoNames[0], YesNoNames[1]),
                     TCell::Text(Cp1251ToUtf8(session->Computer))});
            }
        }
    };
    return table;
}

// True for a failure after which no further request of this run can succeed: a plain user's refusal ends an import
// or a delete at once.
bool EndsTheRun(const EAdminError& error)
{
    // The run goes on only after a refusal that concerns one item. Other exit statuses mean that
    // the exchange itself failed. Messages are in UTF-8 by now, so SConnectionLost has to be
    // converted before the comparison.
    return error.ExitStatus() != ExitRefused || error.Message() == TextAccessDenied ||
           error.Message() == Cp1251ToUtf8(SConnectionLost());
}

// Holds the state of a single run: failures are counted up and passwords are moved out on the way,
// so an object is good for one Run.
class TCommandRunner
{
public:
    // Keeps references to both parameters, which must outlive the runner.
    TCommandRunner(const TAdminOptions& options, TAdminEnvironment& environment)
        : m_options(options), m_env(environment),
          m_input(environment.In, environment.Err, environment.InTerminal, environment.InFd)
    {
    }

    int Run()
    {
        // Must come before the session is made: it also sets the reply limit in m_env.Exchange,
        // which the session takes by value.
        ResolveServer();
        m_broker.UserName = ToProtocol(m_options.User, "the user name");
        // A missing password or an unreadable file therefore ends the run before any login.
        ReadInputs();
        TAdminSession session(m_host, m_port, m_broker, m_env.Exchange);
        if (m_options.Tls) {
            // Set before the first exchange, so that the login with its password already travels
            // inside TLS.
            session.UseTls(m_options.TlsFingerprint);
        }
        {
            // Each request after the login carries the session's sign instead.
            const TWipeOnExit wipe(m_broker.Password);
            session.Login();
        }
        TCommandResult result;
        try {
            Execute(session, result);
        } catch (...) {
            try {
                // Tried after a failure too, so that the run does not leave its session open on
                // the server.
                session.Logout();
            } catch (const Exception&) {
                // The command's own failure is the one to report.
            }
            // A delete or an import may have changed users before it broke off; the rows made so
            // far show which.
            Print(result);
            // RunAdmin takes the exit status from this exception; result.Status is not used on
            // this path.
            throw;
        }
        session.Logout();
        Print(result);
        return result.Status;
    }

private:
    // An environment without GetEnv counts as one where no variable is set.
    const char* Env(const char* name) const { return m_env.GetEnv ? m_env.GetEnv(name) : nullptr; }

    void ResolveServer()
    {
        // Host and port come from the option, else a non-empty variable, else the client's
        // settings, else the default. The settings are read on first need and at most once.
        std::optional<TClientServer> stored;
        auto store = [&]() -> const TClientServer& {
            if (!stored) {
                stored = m_env.ClientServer ? m_env.ClientServer() : TClientServer{};
            }
            return *stored;
        };
        const char* host = Env("KOLVANE_HOST");
        if (m_options.Host) {
            m_host = *m_options.Host;
        } else if (host && *host) {
            // An empty variable counts as not set.
            m_host = host;
        } else {
            m_host = store().Host.value_or(DefaultHost);
        }
        const char* port = Env("KOLVANE_PORT");
        if (m_options.Port) {
            m_port = *m_options.Port;
        } else if (port && *port) {
            const std::optional<std::int32_t> parsed = ParsePort(port);
            // A bad KOLVANE_PORT is reported, not passed over in favour of the client's port,
            // which could lead to another server.
            if (!parsed) {
                throw EUsageError(std::string("KOLVANE_PORT '") + port + "' is not a port number (1-65535)");
            }
            m_port = *parsed;
        } else {
            m_port = store().Port.value_or(DefaultPort);
        }
        // There is no variable for the limit, so the client's settings are read here unless
        // --max-reply-mib was given.
        const std::int32_t mib =
            m_options.MaxReplyMiB ? *m_options.MaxReplyMiB : store().MaxReplyMiB.value_or(DefaultMaxReplyMiB);
        m_env.Exchange.MaxReplyLength = ReplyLimitOfMiB(mib);
    }

    std::string NewPassword(const std::string& user)
    {
        std::optional<std::string> password = m_input.NewPassword(user);
        if (!password) {
            throw EUsageError("no new password for " + user +
                              (m_input.Terminal() ? "" : " (expected on the next line of standard input)"));
        }
        // An empty password cannot be sent as a new one: in a change it means that the old one is
        // kept.
        if (password->empty()) {
            throw EUsageError("the new password for " + user + " is empty");
        }
        // Clears the UTF-8 text when the function ends, also when ToProtocol throws; the converted
        // copy is what the caller gets.
        const TWipeOnExit wipe(*password);
        return ToProtocol(*password, "the new password", true);
    }

    // Everything the run reads besides the server's replies, before the first request goes out.
    void ReadInputs()
    {
        if (m_env.Password) {
            // Taken out of the environment at start: its last copy in UTF-8.
            const TWipeOnExit wipe(*m_env.Password);
            m_broker.Password = ToProtocol(*m_env.Password, "KOLVANE_PASSWORD", true);
        } else if (const char* password = Env("KOLVANE_PASSWORD")) {
            // Unlike the host and the port, a password variable that is set but empty counts as
            // given, and nobody is asked.
            m_broker.Password = ToProtocol(password, "KOLVANE_PASSWORD", true);
        } else {
            // Has to stay ahead of the switch below: when both come from standard input, the login
            // password is the first line and a new user's password the next.
            std::optional<std::string> typed = m_input.LoginPassword(m_options.User);
            if (!typed) {
                throw EUsageError("no password to log in with: set KOLVANE_PASSWORD, or give it on the terminal "
                                  "or on the first line of standard input");
            }
            const TWipeOnExit wipe(*typed);
            m_broker.Password = ToProtocol(*typed, "the password", true);
        }
        switch (m_options.Command) {
        case TAdminCommand::Add:
            // Converted before the password is asked for, so an unusable name is refused without a
            // prompt.
            m_name = ToProtocol(m_options.Arguments[0], "the user name");
            m_newPassword = NewPassword(m_options.Arguments[0]);
            break;
        case TAdminCommand::Set:
            if (m_options.NewName) {
                m_name = ToProtocol(*m_options.NewName, "the new name");
            }
            if (m_options.NewPassword) {
                m_newPassword = NewPassword(m_options.Arguments[0]);
            }
            break;
        case TAdminCommand::Import:
            ReadImportFile();
            break;
        default:
            // The other commands read nothing more; Stop and Delete work on their arguments later.
            break;
        }
    }

    void ReadImportFile()
    {
        const std::string& path = m_options.Arguments[0];
        std::ifstream file;
        // With "-" the lines come from the stream that may already have given the login password.
        std::istream* in = &m_env.In;
        if (path != "-") {
            file.open(path, std::ios::binary);
            if (!file) {
                throw EUsageError("cannot read " + path + ": " + Cp1251ToUtf8(SystemErrorText(errno)));
            }
            in = &file;
        }
        m_lines = ReadImportLines(*in);
        for (TImportLine& line : m_lines) {
            if (!line.Error.empty()) {
                // A line the reader refused stays in the list, so that Import can report it in its
                // place.
                continue;
            }
            try {
                line.Name = ToProtocol(line.Name, "the name");
                std::string password = ToProtocol(line.Password, "the password", true);
                // Cleared before the assignment, which by itself would not erase the UTF-8 bytes.
                WipeText(line.Password);
                line.Password = std::move(password);
            } catch (const EUsageError& error) {
                line.Name = Utf8ToCp1251(line.Name);
                line.Error = "the name or the password has characters that Windows-1251 cannot hold";
            }
            // The limits are counted in Windows-1251 bytes, one per character, so the check must
            // follow the conversion: a Cyrillic name of 20 letters counts as 20, not as the 40
            // bytes of its UTF-8 form.
            if (line.Error.empty() && line.Name.size() > MaxUserNameBytes) {
                line.Error = "the name is longer than " + std::to_string(MaxUserNameBytes) + " bytes";
            } else if (line.Error.empty() && line.Password.size() > MaxPasswordBytes) {
                line.Error = "the password is longer than " + std::to_string(MaxPasswordBytes) + " bytes";
            }
            if (!line.Error.empty()) {
                // This line will not be sent, so its password is not kept any longer.
                WipeText(line.Password);
            }
        }
    }

    void Execute(TAdminSession& session, TCommandResult& result)
    {
        switch (m_options.Command) {
        case TAdminCommand::None:
            // Not reached through RunAdmin, as CheckArguments has refused a line without a
            // command.
            break;
        case TAdminCommand::Sessions:
            session.RefreshSessions();
            // The table only refers to the broker's list. Nothing between here and Print may
            // refresh that list; the logout's reply leaves it alone.
            result.Table = SessionsTable(m_broker.Sessions);
            break;
        case TAdminCommand::Users:
            // Only printed: the list is kept compact, never as records.
            m_broker.CompactUsers = true;
            // CompactUsers has to be set by now, since the class of the reply object is chosen by
            // it during the exchange.
            session.RefreshUsers();
            result.Table = UsersTable(m_broker.UserRows);
            break;
        case TAdminCommand::Stop:
            Stop(session);
            break;
        case TAdminCommand::Add:
            Add(session, result);
            break;
        case TAdminCommand::Set:
            Set(session, result);
            break;
        case TAdminCommand::Delete:
            Delete(session, result);
            break;
        case TAdminCommand::Import:
            Import(session, result);
            break;
        }
    }

    void Stop(TAdminSession& session)
    {
        auto packet = std::make_unique<TActiveUserPacket>();
        if (m_options.StopUser) {
            // A stop request names sessions, not users, so the user's sessions are first looked up
            // in a fresh list.
            session.RefreshSessions();
            const std::string name = ToProtocol(*m_options.StopUser, "the user name");
            for (int i = 0; i < m_broker.Sessions.Count(); ++i) {
                const TActiveUser* live = m_broker.Sessions.Items(i);
                if (live && SameText(live->Name, name)) {
                    auto record = std::make_unique<TActiveUser>();
                    // Copied as it is, because the broker's list is already in Windows-1251;
                    // session names from the command line below need the conversion.
                    record->Session = live->Session;
                    packet->Users.Add(std::move(record));
                }
            }
            if (packet->Users.Count() == 0) {
                // An empty request would only be a refresh. Returning without a table ends the run
                // with ExitOk and no output.
                return; // nothing of that user to stop
            }
        } else {
            for (const std::string& id : m_options.Arguments) {
                auto record = std::make_unique<TActiveUser>();
                record->Session = ToProtocol(id, "the session");
                packet->Users.Add(std::move(record));
            }
        }
        // All the sessions go out together, so a refusal is an answer to the whole request.
        session.Send(std::move(packet));
    }

    // Sends a users request carrying `record`; the broker's Users hold the reply's list afterwards.
    void SendUser(TAdminSession& session, std::unique_ptr<TRegUser> record)
    {
        auto packet = std::make_unique<TRegUserPacket>();
        packet->Users.Add(std::move(record));
        // The reply replaces the broker's Users, so pointers into that list are dead after this
        // call. That is why Set keeps the ID and Delete copies its targets beforehand.
        session.Send(std::move(packet));
    }

    void Add(TAdminSession& session, TCommandResult& result)
    {
        auto record = std::make_unique<TRegUser>();
        // A new user has no ID yet; the one it gets is read from the list in the reply.
        record->ID = -1;
        record->Name = m_name;
        record->Password = std::move(m_newPassword);
        record->Admin = m_options.Admin.value_or(false);
        // A move can leave characters behind, as with a short string held inside the object
        // itself, so the source is cleared as well.
        WipeText(m_newPassword);
        SendUser(session, std::move(record));
        result.Table = UsersTable();
        // Looked up by name, the only thing known about the new user. If the list does not show
        // it, the table stays without rows.
        if (const TRegUser* added = FindUserByName(m_broker.Users, m_name)) {
            AddUserRow(*result.Table, *added);
        }
    }

    void Set(TAdminSession& session, TCommandResult& result)
    {
        // A change sends the whole record, so the name and rights that are not to change must
        // first be known.
        session.RefreshUsers();
        const TRegUser* current = FindUser(m_broker.Users, m_options.Arguments[0]);
        if (!current) {
            // Raised without asking the server, but with the status its own refusal would have.
            throw EAdminError(ExitRefused, TextUserNotFound);
        }
        auto record = std::make_unique<TRegUser>();
        record->ID = current->ID;
        record->Name = m_options.NewName ? m_name : current->Name;
        record->Password = std::move(m_newPassword); // empty keeps the old one
        WipeText(m_newPassword);
        // Without --admin or --no-admin the user's present rights are sent back.
        record->Admin = m_options.Admin.value_or(current->Admin);
        // Kept aside: record is moved away in the next line, and current does not survive the
        // reply.
        const std::int32_t id = record->ID;
        SendUser(session, std::move(record));
        result.Table = UsersTable();
        // Looked up by ID, since the name may just have changed.
        const int index = m_broker.Users.IndexOfID(id);
        if (index >= 0) {
            AddUserRow(*result.Table, *m_broker.Users.Items(index));
        }
    }

    // A failed item of a delete or an import: its row says why, and so does a line on standard error.
    void ItemFailed(const std::string& item, const std::string& message)
    {
        // The count decides the exit status at the end of Delete and Import.
        ++m_failures;
        // With a single target there is nothing to tell apart, so the message stands without the
        // item's name.
        if (m_single) {
            m_env.Err << TerminalText(message) << '\n';
        } else {
            m_env.Err << "kolvane-admin: " << TerminalText(item) << ": " << TerminalText(message) << '\n';
        }
    }

    void Delete(TAdminSession& session, TCommandResult& result)
    {
        session.RefreshUsers();
        struct TTarget
        {
            std::string Argument;
            std::int32_t ID = 0;
            std::string Name; // Windows-1251
            bool Found = false;
        };
        // All arguments are resolved against one list before the first deletion, because each
        // reply replaces that list. The same user given twice becomes two targets.
        std::vector<TTarget> targets;
        for (const std::string& argument : m_options.Arguments) {
            TTarget target;
            target.Argument = argument;
            if (const TRegUser* user = FindUser(m_broker.Users, argument)) {
                target.ID = user->ID;
                target.Name = user->Name;
                target.Found = true;
            }
            targets.push_back(std::move(target));
        }
        // Set before the loop, because ItemFailed already reads it there.
        m_single = targets.size() == 1;
        result.Table = TRecordTable{{{"ID", "ID", TCellKind::Integer},
                                     {"Name", "Name", TCellKind::Text},
                                     {"Result", "Result", TCellKind::Text}},
                                    {}};
        for (const TTarget& target : targets) {
            if (!target.Found) {
                // The argument is shown as it was typed; it is UTF-8 already and needs no
                // conversion.
                result.Table->Rows.push_back(
                    {TCell::Missing(), TCell::Text(target.Argument), TCell::Text(TextUserNotFound)});
                ItemFailed(target.Argument, TextUserNotFound);
                continue;
            }
            const std::string name = Cp1251ToUtf8(target.Name);
            auto row = [&](const std::string& outcome) {
                result.Table->Rows.push_back({TCell::Integer(target.ID), TCell::Text(name), TCell::Text(outcome)});
            };
            // Asked for each user, but only when a terminal can answer; with other input the
            // deletion goes ahead without --yes.
            if (m_input.Terminal() && !m_options.Yes &&
                !m_input.Confirm(std::string("Удалить пользователя ") + name + "?")) {
                // Declining is not a failure: it leaves the count, and with it the exit status, as
                // they were.
                row("declined");
                continue;
            }
            auto record = std::make_unique<TRegUser>();
            record->ID = target.ID; // an empty Name asks for the deletion
            try {
                SendUser(session, std::move(record));
                row("deleted");
            } catch (const EAdminError& error) {
                if (EndsTheRun(error)) {
                    // The targets not yet reached get no row; Run prints the rows made before this
                    // one.
                    throw;
                }
                row(error.Message());
                ItemFailed(name, error.Message());
            }
        }
        // With three users and one failure the status is 4 (ExitPartial); with one user who could
        // not be deleted it is 1 (ExitRefused).
        result.Status = m_failures == 0 ? ExitOk : (m_single ? ExitRefused : ExitPartial);
    }

    void Import(TAdminSession& session, TCommandResult& result)
    {
        result.Table = TRecordTable{{{"Line", "Line", TCellKind::Integer},
                                     {"Name", "Name", TCellKind::Text},
                                     {"ID", "ID", TCellKind::Integer},
                                     {"Result", "Result", TCellKind::Text}},
                                    {}};
        for (TImportLine& line : m_lines) {
            const std::string name = Cp1251ToUtf8(line.Name);
            const std::string item = "line " + std::to_string(line.Line);
            auto row = [&](TCell id, const std::string& outcome) {
                result.Table->Rows.push_back(
                    {TCell::Integer(line.Line), TCell::Text(name), std::move(id), TCell::Text(outcome)});
            };
            if (!line.Error.empty()) {
                // No request is sent for a line that failed while the file was read.
                row(TCell::Missing(), line.Error);
                ItemFailed(item, line.Error);
                continue;
            }
            auto record = std::make_unique<TRegUser>();
            record->ID = -1;
            record->Name = line.Name;
            record->Password = std::move(line.Password);
            // Each password is cleared as soon as its record has it, not at the end of the file.
            WipeText(line.Password);
            record->Admin = line.Admin;
            try {
                SendUser(session, std::move(record));
                // Each reply brings the whole list, in which the new ID is found by name. A user
                // missing there is still reported as added, only without an ID.
                const TRegUser* added = FindUserByName(m_broker.Users, line.Name);
                row(added ? TCell::Integer(added->ID) : TCell::Missing(), "added");
            } catch (const EAdminError& error) {
                if (EndsTheRun(error)) {
                    throw;
                }
                row(TCell::Missing(), error.Message());
                ItemFailed(item, error.Message());
            }
        }
        // There is no case for a single item here: even a file of one line that fails ends with
        // ExitPartial.
        result.Status = m_failures == 0 ? ExitOk : ExitPartial;
    }

    void Print(const TCommandResult& result)
    {
        if (result.Table) {
            // The terminal test concerns the output only, so "users > file" gives csv although the
            // password was typed.
            const TOutputFormat format =
                m_options.Format.value_or(m_env.OutTerminal ? TOutputFormat::Table : TOutputFormat::Csv);
            WriteTable(m_env.Out, *result.Table, format, m_options.Raw);
        }
    }

    const TAdminOptions& m_options;
    TAdminEnvironment& m_env;
    TAdminInput m_input;
    // A member, so that it outlives the session made in Run and the tables that refer to its
    // lists.
    TAdminBroker m_broker;
    std::string m_host;
    std::int32_t m_port = DefaultPort;
    std::string m_name;        // add: the new user's name; set: the new name (Windows-1251)
    std::string m_newPassword; // Windows-1251
    // After ReadImportFile the lines without an Error hold name and password in Windows-1251,
    // ready to be sent.
    std::vector<TImportLine> m_lines;
    int m_failures = 0;
    // True only for a delete with exactly one target.
    bool m_single = false;
};

} // namespace

int RunAdmin(const std::vector<std::string>& arguments, TAdminEnvironment& environment)
{
    std::ostream& err = environment.Err;
    try {
        // The runner keeps a reference to these options, so they are declared ahead of it in the
        // same block.
        const TAdminOptions options = ParseAdminCommandLine(arguments);
        if (options.Help) {
            environment.Out << AdminUsageText() << std::flush;
            return ExitOk;
        }
        if (options.Version) {
            environment.Out << "kolvane-admin " KOLVANE_VERSION "\n" << std::flush;
            return ExitOk;
        }
        TCommandRunner runner(options, environment);
        return runner.Run();
    } catch (const EUsageError& error) {
        // EUsageError and EAdminError derive from Exception, so their handlers must stand before
        // the general one.
        err << "kolvane-admin: " << TerminalText(error.Message()) << "\nTry 'kolvane-admin --help'.\n" << std::flush;
        return ExitUsage;
    } catch (const EAdminError& error) {
        err << TerminalText(error.Message()) << '\n' << std::flush;
        return error.ExitStatus();
    } catch (const Exception& error) {
        // Messages of other exceptions are in Windows-1251 and need the conversion; the two kinds
        // above already carry UTF-8.
        err << "kolvane-admin: " << TerminalText(Cp1251ToUtf8(error.Message())) << '\n' << std::flush;
        return ExitExchange;
    } catch (const std::exception& error) {
        err << "kolvane-admin: " << TerminalText(error.what()) << '\n' << std::flush;
        // Failures from the standard library, such as a lack of memory, share the status of a
        // failed exchange.
        return ExitExchange;
    }
}
