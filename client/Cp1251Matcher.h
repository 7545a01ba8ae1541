// Case-blind search in Windows-1251 texts, for the filters of lists whose cells are such texts and numbers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <QString>

// Windows-1251 bytes folded to lower case the way QString::toLower folds their characters; the bytes whose
// lower case is not in the code page stay as they are.
const std::array<unsigned char, 256>& Cp1251Lower();

// A filter text as lower-case Windows-1251 bytes. Valid is false when the text has a character outside the code
// page (no such cell can contain it).
struct TCp1251Needle
{
    explicit TCp1251Needle(const QString& text);
    bool In(std::string_view text) const;

    const std::array<unsigned char, 256>& Lower = Cp1251Lower();
    std::string Bytes;
    bool Valid = false;
    bool Numeric = false; // only digits, ':' and '-': it may be in a number or a time text
};

// `value` in decimal, written into `buffer`.
std::string_view DecimalOf(std::int64_t value, char (&buffer)[24]);
