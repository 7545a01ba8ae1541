/*
 * Checks how numbers are read from text, how a format string is filled and how two texts are
 * compared without regard to case. Number parsing is driven by a table: one parameterised body
 * takes a row and either compares the result or catches EConvertError and checks its whole
 * message. The other tests call Format and SameText directly and share no state.
 */
#include "platform/SysUtils.h"

#include "platform/Cp1251.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

namespace {

struct StrToIntCase
{
    const char* Name;
    const char* Text;
    bool Converts;
    std::int32_t Value;
};

using ::PrintTo;

class StrToIntTest : public ::testing::TestWithParam<StrToIntCase>
{
};

TEST_P(StrToIntTest, ConvertsOrRaisesConvertError)
{
    const StrToIntCase& c = GetParam();
    if (c.Converts) {
        EXPECT_EQ(StrToInt(c.Text), c.Value);
        return;
    }
    try {
        StrToInt(c.Text);
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), std::string("'") + c.Text + "' is not a valid integer value");
    }
}

// Decimal text must fit the signed 32-bit range, but hex is taken as a bit pattern: $FFFFFFFF
// gives -1, while 2147483648 is refused. The lowest value is written as -2147483647 - 1 because
// 2147483648 does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Texts, StrToIntTest,
    ::testing::Values(StrToIntCase{"Port", "8890", true, 8890}, StrToIntCase{"Zero", "0", true, 0},
                      StrToIntCase{"Plus", "+5", true, 5}, StrToIntCase{"Max", "2147483647", true, 2147483647},
                      StrToIntCase{"Min", "-2147483648", true, -2147483647 - 1},
                      StrToIntCase{"DollarHex", "$1F", true, 31}, StrToIntCase{"HexAllOnes", "$FFFFFFFF", true, -1},
                      StrToIntCase{"ZeroXHex", "0x10", true, 16}, StrToIntCase{"AboveMax", "2147483648", false, 0},
                      StrToIntCase{"BelowMin", "-2147483649", false, 0}, StrToIntCase{"Empty", "", false, 0},
                      StrToIntCase{"SignOnly", "-", false, 0}, StrToIntCase{"TrailingBlank", "8890 ", false, 0},
                      StrToIntCase{"Letters", "abc", false, 0}, StrToIntCase{"DigitsThenLetter", "12a", false, 0},
                      StrToIntCase{"HexTooWide", "$100000000", false, 0}),
    CaseName);

TEST(FormatTest, FillsPlaceholders)
{
    EXPECT_EQ(Format("List index out of bounds (%d)", -1), "List index out of bounds (-1)");
    EXPECT_EQ(Format("Class %s not found", "TX"), "Class TX not found");
    EXPECT_EQ(Format("%s", ""), "");
    EXPECT_EQ(Format("%s", std::string(1000, 'x').c_str()), std::string(1000, 'x'));
}

TEST(SameTextTest, IgnoresAsciiCaseOnly)
{
    EXPECT_TRUE(SameText("TLoginPacket", "tloginpacket"));
    EXPECT_FALSE(SameText("Tag", "Tags"));
    EXPECT_FALSE(SameText("\xC0", "\xE0")) << "Cyrillic letters are not folded";
    // The codes 0x5B and 0x7B differ by 0x20, just as A and a do, so folding by that bit alone
    // would wrongly match them.
    EXPECT_FALSE(SameText("[", "{"));
}

} // namespace
