/*
 * Checks the conversion between Windows-1251 and UTF-8 in both directions. The expected UTF-8 for
 * the high bytes comes from the code point table and Utf8Of, independent of the converters under
 * test. Further tests cover ASCII, whole words, characters without a Windows-1251 byte and broken
 * UTF-8, where a question mark takes the place of what can't be converted.
 */
#include "platform/Cp1251.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace {

// The code point of every byte 0x80..0xFF in Windows-1251; 0x98 has none and reads as U+FFFD.
constexpr char32_t HighHalf[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, // 80..87
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, // 88..8F
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90..97
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, // 98..9F
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, // A0..A7
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, // A8..AF
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, // B0..B7
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, // B8..BF
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, // C0..C7
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, // C8..CF
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, // D0..D7
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, // D8..DF
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, // E0..E7
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, // E8..EF
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, // F0..F7
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, // F8..FF
};

// Three bytes are the longest form needed, as the table ends at U+FFFD. U+0410 gives D0 90 (0xC0 |
// 0x10, 0x80 | 0x10), and U+20AC gives E2 82 AC.
std::string Utf8Of(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

TEST(Cp1251Test, EveryHighByteIsItsLetterAndBack)
{
    for (int b = 0x80; b < 0x100; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const char32_t c = HighHalf[b - 0x80];
        EXPECT_EQ(Cp1251ToUtf8(byte), Utf8Of(c)) << "byte " << std::hex << b;
        // Byte 0x98 is left out of the way back: it reads as U+FFFD, which converts to a question
        // mark and not to 0x98.
        if (c != 0xFFFD) {
            EXPECT_EQ(Utf8ToCp1251(Utf8Of(c)), byte) << "byte " << std::hex << b;
        }
    }
}

TEST(Cp1251Test, AsciiStaysAsItIs)
{
    for (int b = 0; b < 0x80; ++b) {
        // A string built from a count also holds the zero byte, so byte 0 is checked as real
        // content.
        const std::string byte(1, static_cast<char>(b));
        EXPECT_EQ(Cp1251ToUtf8(byte), byte) << "byte " << b;
        EXPECT_EQ(Utf8ToCp1251(byte), byte) << "byte " << b;
    }
}

TEST(Cp1251Test, RussianTextBothWays)
{
    // "Клиент" / "Нет" / "Да" and the bytes that are not letters
    EXPECT_EQ(Utf8ToCp1251("Клиент"), "\xCA\xEB\xE8\xE5\xED\xF2");
    EXPECT_EQ(Cp1251ToUtf8("\xCD\xE5\xF2"), "Нет");
    // These three lie outside the unbroken letter range 0xC0..0xFF, so an offset from the code
    // point alone would not find them.
    EXPECT_EQ(Utf8ToCp1251("Ёё№"), "\xA8\xB8\xB9");
    EXPECT_EQ(Cp1251ToUtf8("\x98"), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf8ToCp1251("\xEF\xBF\xBD"), "?");
    // One mark per character, although this one takes three bytes in UTF-8.
    EXPECT_EQ(Utf8ToCp1251("日"), "?");
}

TEST(Cp1251Test, MalformedUtf8BecomesOneMarkAndKeepsWhatFollows)
{
    // A lead byte at the very end: the converter must not look for its second byte beyond the
    // input.
    EXPECT_EQ(Utf8ToCp1251("\xD0"), "?");
    // The literal is split because "A" is a hex digit and would otherwise join the escape before
    // it. The two bytes of the cut-off sequence give one mark together.
    EXPECT_EQ(Utf8ToCp1251("\xE0\xB0"
                           "A"),
              "?A");
    // The "A" isn't a continuation byte, so it must survive and not be swallowed with the lead
    // byte.
    EXPECT_EQ(Utf8ToCp1251("\xE0"
                           "A"),
              "?A");
    // A continuation byte with no lead byte before it gets its own mark.
    EXPECT_EQ(Utf8ToCp1251("\x80"
                           "B"),
              "?B");
}

} // namespace
