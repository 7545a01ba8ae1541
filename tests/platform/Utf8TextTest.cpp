// JSON strings from UTF-8 texts: what JSON forbids and what a terminal would act on is escaped, and bytes that are
// no valid UTF-8 never make the text invalid.
#include "platform/Utf8Text.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

namespace {

// Input and Expected are std::string, not char pointers, so that a text may hold a zero byte, as
// the OtherControl case needs.
struct TJsonCase
{
    const char* Name;
    std::string Input;
    std::string Expected;
};

using ::PrintTo;

class JsonStringTest : public ::testing::TestWithParam<TJsonCase>
{
};

TEST_P(JsonStringTest, EscapesWhatJsonForbidsAndReplacesWhatIsNoUtf8)
{
    // The leading x shows that the text is appended and what was there stays. The quotes around
    // the string are the function's own work, so they are part of Expected.
    std::string out = "x";
    AppendJsonString(out, GetParam().Input);
    EXPECT_EQ(out, "x" + GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonStringTest,
    ::testing::Values(TJsonCase{"Plain", "anna", "\"anna\""}, TJsonCase{"Empty", "", "\"\""},
                      TJsonCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      TJsonCase{"LineBreakReturnAndTab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
                      TJsonCase{"OtherControl", std::string("a\x01") + "b" + std::string(1, '\0'),
                                "\"a\\u0001b\\u0000\""},
                      TJsonCase{"CyrillicAsIs", "Да", "\"Да\""},
                      TJsonCase{"EscapeAndDelete", "\x1b[2J\x7f", "\"\\u001b[2J\\u007f\""},
                      TJsonCase{"C1ControlEscaped",
                                "a\xC2\x9B"
                                "1m",
                                "\"a\\u009b1m\""},
                      TJsonCase{"LatinAfterC1Stays", "\xC2\xA0\xC3\xA9", "\"\xC2\xA0\xC3\xA9\""},
                      TJsonCase{"FourByteSequenceStays", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
                      TJsonCase{"StrayByte",
                                "a\xFF"
                                "b",
                                "\"a\xEF\xBF\xBD"
                                "b\""},
                      TJsonCase{"Windows1251BytesAreNoUtf8", "\xC4\xE0", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      TJsonCase{"OverlongC1", "\xE0\x82\x9B", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      TJsonCase{"Surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      TJsonCase{"CutAtTheEnd", "ok\xD0", "\"ok\xEF\xBF\xBD\""}),
    CaseName);

} // namespace
