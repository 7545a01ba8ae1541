// Where the tool reads what must not stand on its command line, and the import file's lines.
//
// Passwords: on a terminal they are asked for with the echo off; otherwise each one is the next line of standard
// input (a trailing CR is dropped), so a pipe carries them one per line. Texts stay UTF-8 here.
//
// Import file: no header line; each line is name;password;admin with admin 0 or 1. Fields may be quoted as
// RFC 4180 says ("a;b", "say ""hi"""); a CR before the line's end is dropped; blank lines (nothing but blanks
// and tabs) are skipped; a UTF-8 byte-order mark before the first line is dropped. A line longer than
// MaxImportLineBytes is refused as it is read, without being kept; the others go on.
#pragma once

#include "protocol/ServerReplies.h"

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

class TAdminInput
{
public:
    // `in` is standard input, `prompts` where questions go (standard error); `terminal` says whether `in` is a
    // terminal, whose echo is then turned off around each password (`fd` is its descriptor).
    TAdminInput(std::istream& in, std::ostream& prompts, bool terminal, int fd = 0);

    bool Terminal() const { return m_terminal; }

    // The login password; nothing when standard input has ended.
    std::optional<std::string> LoginPassword(const std::string& user);
    // A new password; on a terminal it is asked twice and must match (EUsageError otherwise).
    std::optional<std::string> NewPassword(const std::string& user);
    // Asks `question` (yes/no) on the terminal; a line that starts with y/Y (or the Russian "д") is yes.
    bool Confirm(const std::string& question);

private:
    std::optional<std::string> ReadLine(const std::string& prompt, bool hidden);

    std::istream& m_in;
    std::ostream& m_prompts;
    bool m_terminal;
    int m_fd;
};

// The longest import line read: room for both fields at their longest, quoted, in UTF-8.
inline constexpr std::size_t MaxImportLineBytes = 4096;

struct TImportLine
{
    int Line = 0; // 1-based line number in the file
    std::string Name;
    std::string Password;
    bool Admin = false;
    std::string Error; // why the line cannot be sent; empty for a good line
};

// Splits one line into its ';'-separated fields; false (with `error` set) for an unterminated quote or text
// after a closing quote.
bool SplitCsvLine(const std::string& line, std::vector<std::string>& fields, std::string& error);

// Every non-blank line of an import file, good or not; `maxLineBytes` is shorter only in tests.
std::vector<TImportLine> ReadImportLines(std::istream& in, std::size_t maxLineBytes = MaxImportLineBytes);
