/*
 * Makes case-blind search a comparison of single bytes. The folding table is built once through
 * QString, the needle is folded when it is constructed, and the search folds the cell's bytes as
 * it scans. A needle whose Valid is false must not be searched with, because its Bytes no longer
 * stand for the text.
 */
#include "client/Cp1251Matcher.h"

#include "platform/gui/GuiText.h"

#include <algorithm>
#include <charconv>

const std::array<unsigned char, 256>& Cp1251Lower()
{
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> lower{};
        for (int b = 0; b < 256; ++b) {
            const std::string byte(1, static_cast<char>(b));
            const QString folded = FromCp1251(byte).toLower();
            const std::string back = ToCp1251(folded);
            // 0x41 (A) becomes 0x61; a result that is not one byte surviving the round trip leaves
            // the index itself.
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
        // In folds the cell's side alone, so the needle must already hold table values.
        c = static_cast<char>(Lower[static_cast<unsigned char>(c)]);
    }
    Numeric = Bytes.find_first_not_of("0123456789:-") == std::string::npos;
}

bool TCp1251Needle::In(std::string_view text) const
{
    return std::search(text.begin(), text.end(), Bytes.begin(), Bytes.end(), [this](char a, char b) {
               return Lower[static_cast<unsigned char>(a)] == static_cast<unsigned char>(b);
           }) != text.end();
}

std::string_view DecimalOf(std::int64_t value, char (&buffer)[24])
{
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return {buffer, static_cast<std::size_t>(result.ptr - buffer)};
}
