#include "admin/AdminInput.h"

#include "admin/AdminCommandLine.h"
#include "admin/AdminOutput.h"
#include "platform/Wipe.h"

#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal's settings while its echo is off, so that a signal can put them back before the program ends.
struct termios SavedTerminal;
// The descriptor whose echo is off, or -1 when there is nothing to restore. It is a volatile
// sig_atomic_t because a signal handler reads it.
volatile std::sig_atomic_t EchoOffFd = -1;

// Puts the echo back, then lets the signal take its default course, so the process still ends by
// that signal and its parent sees the usual status.
extern "C" void RestoreEchoAndRaise(int signal)
{
    if (EchoOffFd >= 0) {
        tcsetattr(EchoOffFd, TCSANOW, &SavedTerminal);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Turns the echo of a terminal off for its lifetime.
class TEchoOff
{
public:
    explicit TEchoOff(int fd) : m_fd(fd)
    {
        // SavedTerminal has to be filled before EchoOffFd is set, since the handler trusts it from
        // then on. If the settings cannot be read, m_fd becomes -1 and the destructor leaves both
        // terminal and handlers alone.
        if (tcgetattr(fd, &SavedTerminal) != 0) {
            m_fd = -1;
            return;
        }
        struct termios quiet = SavedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the Enter key, so the next output starts on a fresh line.
        quiet.c_lflag |= ECHONL;
        EchoOffFd = fd;
        // The handlers go in before the echo goes off; the other way round, a signal in between
        // would end the program with the terminal still silent.
        m_oldInt = std::signal(SIGINT, RestoreEchoAndRaise);
        m_oldTerm = std::signal(SIGTERM, RestoreEchoAndRaise);
        m_oldHup = std::signal(SIGHUP, RestoreEchoAndRaise);
        tcsetattr(fd, TCSANOW, &quiet);
    }
    TEchoOff(const TEchoOff&) = delete;
    TEchoOff& operator=(const TEchoOff&) = delete;
    ~TEchoOff()
    {
        if (m_fd < 0) {
            return;
        }
        // The reverse order of the constructor: the echo returns while the handlers are still in
        // place, and only then are the former ones put back.
        tcsetattr(m_fd, TCSANOW, &SavedTerminal);
        EchoOffFd = -1;
        std::signal(SIGINT, m_oldInt);
        std::signal(SIGTERM, m_oldTerm);
        std::signal(SIGHUP, m_oldHup);
    }

private:
    int m_fd;
    void (*m_oldInt)(int) = SIG_DFL;
    void (*m_oldTerm)(int) = SIG_DFL;
    void (*m_oldHup)(int) = SIG_DFL;
};

} // namespace

TAdminInput::TAdminInput(std::istream& in, std::ostream& prompts, bool terminal, int fd)
    : m_in(in), m_prompts(prompts), m_terminal(terminal), m_fd(fd)
{
}

std::optional<std::string> TAdminInput::ReadLine(const std::string& prompt, bool hidden)
{
    // The echo goes off before the prompt shows, so nothing typed right after it is echoed.
    std::optional<TEchoOff> echoOff;
    if (m_terminal && hidden) {
        echoOff.emplace(m_fd);
    }
    if (m_terminal) {
        m_prompts << TerminalText(prompt) << std::flush;
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(m_in, line));
    echoOff.reset();
    if (!got) {
        if (m_terminal) {
            m_prompts << '\n';
        }
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::optional<std::string> TAdminInput::LoginPassword(const std::string& user)
{
    return ReadLine("Password for " + user + ": ", true);
}

std::optional<std::string> TAdminInput::NewPassword(const std::string& user)
{
    std::optional<std::string> password = ReadLine("New password for " + user + ": ", true);
    if (password && m_terminal) {
        std::optional<std::string> again = ReadLine("Repeat the new password: ", true);
        const bool same = again && *again == *password;
        if (again) {
            WipeText(*again);
        }
        if (!same) {
            WipeText(*password);
            throw EUsageError("the two passwords differ");
        }
    }
    return password;
}

bool TAdminInput::Confirm(const std::string& question)
{
    const std::optional<std::string> answer = ReadLine(question + " [y/N] ", false);
    // No answer and an empty one both mean no; this also makes the [0] below valid.
    if (!answer || answer->empty()) {
        return false;
    }
    const char first = (*answer)[0];
    // The Russian letter takes two bytes in UTF-8, so it is compared as a prefix and not as one
    // char.
    return first == 'y' || first == 'Y' || answer->rfind("д", 0) == 0 || answer->rfind("Д", 0) == 0;
}

// Each pass of the outer loop reads one field and stops at a ';' or the end. A ';' at the end
// opens one more empty field: a;"b;c"; gives a, b;c and an empty text, and an empty line gives one
// empty field. On false, fields holds those completed before the bad one.
bool SplitCsvLine(const std::string& line, std::vector<std::string>& fields, std::string& error)
{
    fields.clear();
    std::string field;
    std::size_t i = 0;
    for (;;) {
        field.clear();
        if (i < line.size() && line[i] == '"') {
            ++i;
            for (;;) {
                if (i >= line.size()) {
                    error = "a quoted field is not closed";
                    return false;
                }
                if (line[i] == '"') {
                    // A doubled quote stands for one quote character and the field goes on; a
                    // single one closes it.
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += line[i++];
            }
            if (i < line.size() && line[i] != ';') {
                error = "text after a quoted field";
                return false;
            }
        } else {
            while (i < line.size() && line[i] != ';') {
                if (line[i] == '"') {
                    error = "a quote inside an unquoted field";
                    return false;
                }
                field += line[i++];
            }
        }
        fields.push_back(field);
        if (i >= line.size()) {
            return true;
        }
        ++i; // the ';'
    }
}

namespace {

// The next line without its LF, at most `limit` bytes of it kept; `tooLong` says the line had more. False at the
// end of the input.
bool ReadBoundedLine(std::istream& in, std::string& text, std::size_t limit, bool& tooLong)
{
    text.clear();
    tooLong = false;
    std::streambuf* buffer = in.rdbuf();
    bool any = false;
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return any;
        }
        any = true;
        if (c == '\n') {
            return true;
        }
        if (text.size() < limit) {
            text.push_back(static_cast<char>(c));
        } else {
            tooLong = true;
        }
    }
}

} // namespace

std::vector<TImportLine> ReadImportLines(std::istream& in, std::size_t maxLineBytes)
{
    std::vector<TImportLine> lines;
    std::string text;
    int number = 0;
    bool tooLong = false;
    // One byte past the limit is kept, so that a CR before the LF does not count.
    while (ReadBoundedLine(in, text, maxLineBytes + 1, tooLong)) {
        ++number;
        if (number == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) {
            text.erase(0, 3); // the byte-order mark some spreadsheets put before UTF-8
        }
        if (!tooLong && !text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        if (tooLong || text.size() > maxLineBytes) {
            TImportLine line;
            line.Line = number;
            line.Error = "the line is longer than " + std::to_string(maxLineBytes) + " bytes";
            WipeText(text);
            lines.push_back(std::move(line));
            continue;
        }
        if (text.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        TImportLine line;
        line.Line = number;
        std::vector<std::string> fields;
        if (!SplitCsvLine(text, fields, line.Error)) {
            lines.push_back(std::move(line));
            continue;
        }
        if (!fields.empty()) {
            line.Name = fields[0];
        }
        if (fields.size() != 3) {
            line.Error = "expected name;password;admin, found " + std::to_string(fields.size()) + " field" +
                         (fields.size() == 1 ? "" : "s");
        } else if (fields[2] != "0" && fields[2] != "1") {
            line.Error = "admin must be 0 or 1, not '" + fields[2] + "'";
        } else {
            line.Password = fields[1];
            line.Admin = fields[2] == "1";
        }
        for (std::string& field : fields) {
            WipeText(field);
        }
        WipeText(text);
        lines.push_back(std::move(line));
    }
    return lines;
}
