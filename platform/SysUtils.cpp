/*
 * Formats text, converts integers and compares names without shared state. TryStrToInt does the
 * parsing and reports failure by its result; StrToInt wraps it and raises an error whose message
 * Format builds. The parser accumulates in 64 bits, so limits are checked before narrowing.
 */
#include "platform/SysUtils.h"

#include <cstdarg>
#include <cstdio>
#include <limits>
#include <vector>

std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring consumes an argument list, so it gets the copy and args stays fresh for the second
    // pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string result;
    // A formatting error (negative length) gives an empty string, as empty output does.
    if (length > 0) {
        result.resize(static_cast<std::size_t>(length));
        std::vsnprintf(result.data(), result.size() + 1, format, args);
    }
    va_end(args);
    return result;
}

std::string IntToStr(std::int64_t value)
{
    return std::to_string(value);
}

bool TryStrToInt(std::string_view text, std::int32_t& value)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && text[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Rejects empty text, a lone sign and a bare prefix such as "$" or "0x".
    if (i == text.size()) {
        return false;
    }
    const std::int64_t base = hex ? 16 : 10;
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        magnitude = magnitude * base + digit;
        // Checked per digit so that long input cannot overflow. Decimal admits 2147483648 here
        // because its negative is valid; the final range check rejects the positive one.
        if (magnitude > (hex ? std::int64_t{0xFFFFFFFF} : std::int64_t{1} << 31)) {
            return false;
        }
    }
    std::int64_t result = negative ? -magnitude : magnitude;
    if (hex) {
        // Hex texts denote the 32-bit pattern, as the platform's conversion does.
        result = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
        if (negative) {
            result = -result;
        }
    }
    if (result < std::numeric_limits<std::int32_t>::min() || result > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    value = static_cast<std::int32_t>(result);
    return true;
}

std::int32_t StrToInt(std::string_view text)
{
    std::int32_t value = 0;
    if (!TryStrToInt(text, value)) {
        // The view need not end in a null, which %s requires, hence the string copy.
        throw EConvertError(Format(SInvalidInteger, std::string(text).c_str()));
    }
    return value;
}

bool SameText(std::string_view a, std::string_view b)
{
    // Equal lengths also keep the index into b within bounds.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char>(x - 'a' + 'A');
        }
        if (y >= 'a' && y <= 'z') {
            y = static_cast<char>(y - 'a' + 'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}
