// The system's own texts (the descriptions of error numbers, of lookup failures, of TLS failures) as they enter a
// message, and a message as it leaves for a terminal.
//
// The C library words its texts in the user's language and writes them in the character set of the locale
// (nl_langinfo(CODESET) of LC_CTYPE): UTF-8, KOI8-R, ISO-8859-1 or plain ASCII. Messages are Windows-1251 bytes,
// so every system text passes through FromSystemText once, where it joins a message; a character that
// Windows-1251 cannot hold, or a byte that does not decode in the locale's set, becomes '?'.
#pragma once

#include <string>
#include <string_view>

// A text of the system, in the locale's character set, as Windows-1251 bytes.
std::string FromSystemText(std::string_view text);

// The system's description of the error number `code` (strerror), as Windows-1251 bytes. Thread-safe.
std::string SystemErrorText(int code);

// The description of a getaddrinfo result `rc` (gai_strerror; for EAI_SYSTEM that of the error number `error`),
// as Windows-1251 bytes.
std::string LookupErrorText(int rc, int error);

// "what: <the description of code>": the one form of a failed system call in a message (Windows-1251).
std::string SystemError(std::string_view what, int code);

// A UTF-8 text in the character set of the locale, for a terminal: UTF-8 as it is, also under the C locale (whose
// set is plain ASCII, and whose terminal is taken to be UTF-8, as most are); any other set gets the text
// converted, '?' for a character it cannot hold.
std::string Utf8ToLocaleText(std::string_view text);
