/*
 * Makes text fit for a CSV cell in two independent steps, neither calling the other. A caller that
 * needs both guards first, then quotes: a leading quote would hide the '=' from LooksLikeFormula.
 */
#include "platform/CsvText.h"

std::string CsvField(std::string_view text)
{
    if (text.find_first_of(";\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

bool LooksLikeFormula(std::string_view text)
{
    if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos) {
        return false;
    }
    const std::string_view digits = text.substr(1);
    // Only bare digits may follow the sign: "-5" is a number, but "-5.2" and a lone "-" count as
    // formulas.
    const bool number = (text.front() == '-' || text.front() == '+') && !digits.empty() &&
                        digits.find_first_not_of("0123456789") == std::string_view::npos;
    return !number;
}

std::string GuardFormula(std::string_view text)
{
    std::string guarded;
    if (LooksLikeFormula(text)) {
        guarded.reserve(text.size() + 1);
        guarded.push_back('\'');
    }
    guarded.append(text);
    return guarded;
}
