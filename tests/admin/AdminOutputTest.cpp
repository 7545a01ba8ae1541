// The three output formats on their own: quoting, escaping, alignment of UTF-8 texts, the time of day.
#include "admin/AdminOutput.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// Serves both the CSV and the JSON suite; Expected includes the surrounding quotes wherever the
// format writes them.
struct TTextCase
{
    const char* Name;
    std::string Input;
    std::string Expected;
};

using ::PrintTo;

class CsvFieldTest : public ::testing::TestWithParam<TTextCase>
{
};

TEST_P(CsvFieldTest, QuotesOnlyWhatNeedsIt)
{
    EXPECT_EQ(CsvField(GetParam().Input), GetParam().Expected);
}

// The separator is a semicolon, which is why a comma needs no quotes. Either line break character
// on its own forces quoting, and quotes inside the text are doubled: say "hi" becomes "say
// ""hi""".
INSTANTIATE_TEST_SUITE_P(
    Fields, CsvFieldTest,
    ::testing::Values(TTextCase{"Plain", "anna", "anna"}, TTextCase{"Empty", "", ""},
                      TTextCase{"Separator", "a;b", "\"a;b\""}, TTextCase{"Quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
                      TTextCase{"LineBreak", "a\nb", "\"a\nb\""}, TTextCase{"CarriageReturn", "a\rb", "\"a\rb\""},
                      TTextCase{"CommaStaysPlain", "a,b", "a,b"}, TTextCase{"Cyrillic", "Ольга", "Ольга"}),
    CaseName);

class JsonStringTest : public ::testing::TestWithParam<TTextCase>
{
};

TEST_P(JsonStringTest, EscapesWhatJsonForbids)
{
    EXPECT_EQ(JsonString(GetParam().Input), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Strings, JsonStringTest,
                         ::testing::Values(TTextCase{"Plain", "anna", "\"anna\""},
                                           TTextCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                                           TTextCase{"LineBreakAndTab", "a\nb\tc", "\"a\\nb\\tc\""},
                                           TTextCase{"OtherControl", std::string("a\x01") + "b", "\"a\\u0001b\""},
                                           TTextCase{"CyrillicAsIs", "Да", "\"Да\""}),
                         CaseName);

TEST(TimeOfDayTextTest, ShowsTheTimeWithinOneDay)
{
    EXPECT_EQ(TimeOfDayText(0), "00:00:00");
    // The argument is in milliseconds: 3723 seconds are 1 hour, 2 minutes and 3 seconds.
    EXPECT_EQ(TimeOfDayText(3723000), "01:02:03");
    // Fractions of a second are cut off, not rounded, or the last millisecond of the day would
    // show as the next one.
    EXPECT_EQ(TimeOfDayText(86399999), "23:59:59");
    // 25 hours wrap round to 1 hour.
    EXPECT_EQ(TimeOfDayText(90000000), "01:00:00");
}

// The first heading of a column is used by CSV and JSON, the second by the table. The rows hold
// the awkward values on purpose: a separator, quotes and a line break in one name, then a missing
// number beside an empty text. A Boolean cell brings its two words for the table, false first; CSV
// writes 0 or 1 and JSON false or true.
TRecordTable Sample()
{
    return TRecordTable{
        {{"ID", "№", TCellKind::Integer}, {"Name", "Имя", TCellKind::Text}, {"Admin", "Права", TCellKind::Boolean}},
        {{TCell::Integer(7), TCell::Text("Ольга"), TCell::Boolean(true, "User", "Admin")},
         {TCell::Integer(12), TCell::Text("a;\"b\"\nc"), TCell::Boolean(false, "User", "Admin")},
         {TCell::Missing(), TCell::Text(""), TCell::Boolean(false, "User", "Admin")}}};
}

struct TFormatCase
{
    const char* Name;
    TOutputFormat Format;
    std::string Expected;
};

class WriteTableTest : public ::testing::TestWithParam<TFormatCase>
{
};

TEST_P(WriteTableTest, WritesEveryRecord)
{
    std::ostringstream out;
    WriteTable(out, Sample(), GetParam().Format);
    EXPECT_EQ(out.str(), GetParam().Expected);
}

// The missing number is blank in the table, an empty field in CSV and null in JSON. The name
// column is 7 characters wide because of a;"b" c, so Ольга gets 2 blanks of padding and 2 between
// the columns; counting its 10 bytes instead would break the alignment. The last column isn't
// padded, so no line ends in blanks.
INSTANTIATE_TEST_SUITE_P(
    Formats, WriteTableTest,
    ::testing::Values(
        // Columns as wide as their widest text in characters, numbers to the right, line breaks shown as blanks.
        TFormatCase{"Table", TOutputFormat::Table,
                    " №  Имя      Права\n"
                    " 7  Ольга    Admin\n"
                    "12  a;\"b\" c  User\n"
                    "             User\n"},
        TFormatCase{"Csv", TOutputFormat::Csv, "ID;Name;Admin\n7;Ольга;1\n12;\"a;\"\"b\"\"\nc\";0\n;;0\n"},
        TFormatCase{"Json", TOutputFormat::Json,
                    "[\n"
                    "  {\"ID\": 7, \"Name\": \"Ольга\", \"Admin\": true},\n"
                    "  {\"ID\": 12, \"Name\": \"a;\\\"b\\\"\\nc\", \"Admin\": false},\n"
                    "  {\"ID\": null, \"Name\": \"\", \"Admin\": false}\n"
                    "]\n"}),
    CaseName);

TEST(WriteTableTest, EmptyListsKeepTheirShape)
{
    TRecordTable table = Sample();
    // Only the rows go; the columns stay, so the table and CSV still print their headings. The
    // table's widths shrink to those of the headings, and JSON closes its list on the same line.
    table.Rows.clear();
    std::ostringstream table_, csv, json;
    WriteTable(table_, table, TOutputFormat::Table);
    WriteTable(csv, table, TOutputFormat::Csv);
    WriteTable(json, table, TOutputFormat::Json);
    EXPECT_EQ(table_.str(), "№  Имя  Права\n");
    EXPECT_EQ(csv.str(), "ID;Name;Admin\n");
    EXPECT_EQ(json.str(), "[]\n");
}

} // namespace
