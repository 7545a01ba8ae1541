#include "platform/SystemText.h"

#include "platform/Cp1251.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <netdb.h>

namespace {

bool IsUtf8(const char* codeset)
{
    return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0;
}

bool IsAscii(const char* codeset)
{
    return std::strcmp(codeset, "ANSI_X3.4-1968") == 0 || std::strcmp(codeset, "ASCII") == 0 ||
           std::strcmp(codeset, "US-ASCII") == 0;
}

// Bytes of the UTF-8 sequence that `lead` starts (1 for a byte that starts none).
std::size_t Utf8Length(unsigned char lead)
{
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 1;
}

// Converts `text` from one character set to another with iconv; where a piece does not convert, '?' takes its
// place and `skip` says how many input bytes it stood for. Nothing but plain ASCII when iconv knows neither set.
std::string Convert(std::string_view text, const char* to, const char* from, std::size_t (*skip)(unsigned char))
{
    std::string out;
    const iconv_t converter = ::iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        for (const char c : text) {
            out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
        }
        return out;
    }
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char buffer[256];
    while (inLeft > 0) {
        char* put = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t rc = ::iconv(converter, &in, &inLeft, &put, &room);
        out.append(buffer, static_cast<std::size_t>(put - buffer));
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) {
            continue;
        }
        // EILSEQ (a byte or a character the other set lacks) or EINVAL (a sequence cut short at the end).
        const std::size_t step = std::min(inLeft, skip(static_cast<unsigned char>(*in)));
        out.push_back('?');
        in += step;
        inLeft -= step;
        ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    ::iconv_close(converter);
    return out;
}

std::size_t OneByte(unsigned char)
{
    return 1;
}

} // namespace

std::string FromSystemText(std::string_view text)
{
    const char* codeset = ::nl_langinfo(CODESET);
    if (IsUtf8(codeset)) {
        return Utf8ToCp1251(text);
    }
    return Utf8ToCp1251(Convert(text, "UTF-8", codeset, OneByte));
}

std::string SystemErrorText(int code)
{
    char buffer[256];
    // The GNU strerror_r: the text, in `buffer` or in static storage.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return FromSystemText(text);
}

std::string LookupErrorText(int rc, int error)
{
    return rc == EAI_SYSTEM ? SystemErrorText(error) : FromSystemText(::gai_strerror(rc));
}

std::string SystemError(std::string_view what, int code)
{
    return std::string(what) + ": " + SystemErrorText(code);
}

std::string Utf8ToLocaleText(std::string_view text)
{
    const char* codeset = ::nl_langinfo(CODESET);
    if (IsUtf8(codeset) || IsAscii(codeset)) {
        return std::string(text);
    }
    return Convert(text, codeset, "UTF-8", Utf8Length);
}
