#include "protocol/RecordTexts.h"

#include "platform/SysUtils.h"
#include "tests/support/CaseName.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>

namespace {

struct TTimeCase
{
    const char* Name;
    std::int32_t Time;
    const char* Shown;
};

class TimeOfDay : public ::testing::TestWithParam<TTimeCase>
{
};

// Both forms give what "%.2d:%.2d:%.2d" gives for the parts of the time of day, negative times included.
TEST_P(TimeOfDay, ShowsThePartsAsPrintfDoes)
{
    const TTimeCase& c = GetParam();
    char buffer[TimeTextSize];
    EXPECT_EQ(TimeOfDayText(c.Time, buffer), c.Shown);
    EXPECT_EQ(TimeOfDayText(c.Time), c.Shown);
    const std::int32_t t = c.Time;
    EXPECT_EQ(TimeOfDayText(t),
              Format("%.2d:%.2d:%.2d", (t % 86400000) / 3600000, (t % 3600000) / 60000, (t % 60000) / 1000));
}

INSTANTIATE_TEST_SUITE_P(
    Times, TimeOfDay,
    ::testing::Values(TTimeCase{"Midnight", 0, "00:00:00"}, TTimeCase{"OneTwoThree", 3723000, "01:02:03"},
                      TTimeCase{"LastSecond", 86399999, "23:59:59"}, TTimeCase{"NextDay", 90000000, "01:00:00"},
                      TTimeCase{"SecondBeforeZero", -1000, "00:00:-01"},
                      TTimeCase{"NegativeHour", -3723000, "-01:-02:-03"}, TTimeCase{"Largest", INT_MAX, "20:31:23"},
                      TTimeCase{"Smallest", INT_MIN, "-20:-31:-23"}),
    CaseName);

TEST(Captions, BytesAreTheWindows1251FormsOfTheNames)
{
    EXPECT_EQ(RightsBytes(false), "User");
    EXPECT_EQ(RightsBytes(true), "Admin");
    EXPECT_EQ(YesNoBytes(false), "\xCD\xE5\xF2"); // Нет
    EXPECT_EQ(YesNoBytes(true), "\xC4\xE0");      // Да
    EXPECT_STREQ(YesNoNames[0], "Нет");
    EXPECT_STREQ(RightsNames[1], "Admin");
}

} // namespace
