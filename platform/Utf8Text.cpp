/*
 * Reads UTF-8 one sequence at a time and writes JSON strings from the result. AppendJsonString
 * advances through its input by the lengths DecodeUtf8 returns and picks the escape from the
 * decoded code point. A length of zero moves nothing forward, so the writer itself steps over the
 * bad byte.
 */
#include "platform/Utf8Text.h"

std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& cp)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t low = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        low = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = 0x10000;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read; `at` lies inside the text, so the subtraction
    // cannot wrap.
    if (text.size() - at < length) {
        return 0;
    }
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07. For C3 A9 that gives 3, then
    // (3 << 6) | 0x29 = 0xE9.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Catches what the lead byte alone lets through: E0 80 80 decodes to 0, below 0x800, and F4 90
    // 80 80 to 0x110000.
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    cp = code;
    return length;
}

bool IsControlCodePoint(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

void AppendJsonString(std::string& out, std::string_view utf8)
{
    static constexpr char Hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t at = 0;
    while (at < utf8.size()) {
        char32_t cp = 0;
        const std::size_t length = DecodeUtf8(utf8, at, cp);
        if (length == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            ++at;
            continue;
        }
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (IsControlCodePoint(cp)) {
                out += "\\u00";
                out.push_back(Hex[cp >> 4]);
                out.push_back(Hex[cp & 0xF]);
            } else {
                out.append(utf8, at, length);
            }
        }
        at += length;
    }
    out.push_back('"');
}
