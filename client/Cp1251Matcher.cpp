#include "client/Cp1251Matcher.h"

#include "platform/gui/GuiText.h"

#include <algorithm>
#include <charconv>
#include <cstring>

const std::array<unsigned char, 256>& Cp1251Lower()
{
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> lower{};
        for (int b = 0; b < 256; ++b) {
            const std::string byte(1, static_cast<char>(b));
            const QString folded = FromCp1251(byte).toLower();
            const std::string back = ToCp1251(folded);
            lower[static_cast<std::size_t>(b)] = back.size() == 1 && FromCp1251(back) == folded
                                                     ? static_cast<unsigned char>(back[0])
                                                     : static_cast<unsigned char>(b);
        }
        return lower;
    }();
    return table;
}

TCp1251Needle::TCp1251Needle(const QString& text)
{
    const QString folded = text.toLower();
    Bytes = ToCp1251(folded);
    Valid = FromCp1251(Bytes) == folded;
    for (char& c : Bytes) {
        c = static_cast<char>(Lower[static_cast<unsigned char>(c)]);
    }
    Numeric = Bytes.find_first_not_of("0123456789:-") == std::string::npos;
    if (!Bytes.empty()) {
        for (int b = 0; b < 256; ++b) {
            if (Lower[static_cast<std::size_t>(b)] == static_cast<unsigned char>(Bytes[0])) {
                m_starts.push_back(static_cast<char>(b));
            }
        }
    }
}

const char* TCp1251Needle::FindStart(const char* from, const char* to) const
{
    // A byte or two (a letter's two cases) in the usual case: searched for as such, many bytes at a time.
    const char* found = nullptr;
    for (const char start : m_starts) {
        const auto length = static_cast<std::size_t>((found != nullptr ? found : to) - from);
        if (const void* at = std::memchr(from, start, length)) {
            found = static_cast<const char*>(at);
        }
    }
    return found;
}

bool TCp1251Needle::In(std::string_view text) const
{
    const std::size_t length = Bytes.size();
    if (length == 0) {
        return true;
    }
    if (text.size() < length) {
        return false;
    }
    const auto* needle = reinterpret_cast<const unsigned char*>(Bytes.data());
    const char* from = text.data();
    const char* const to = text.data() + (text.size() - length + 1); // the last start, and one past it
    while (const char* at = FindStart(from, to)) {
        std::size_t i = 1;
        while (i < length && Lower[static_cast<unsigned char>(at[i])] == needle[i]) {
            ++i;
        }
        if (i == length) {
            return true;
        }
        from = at + 1;
    }
    return false;
}

std::string_view DecimalOf(std::int64_t value, char (&buffer)[24])
{
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return {buffer, static_cast<std::size_t>(result.ptr - buffer)};
}
