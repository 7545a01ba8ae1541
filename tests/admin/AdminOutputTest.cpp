// The three output formats on their own: quoting, escaping, alignment of UTF-8 texts, the time of day.
#include "admin/AdminOutput.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// One text and what it must become, shared by the tests of CsvField and EscapeControls.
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

// Quotes are added for the separator, a quote or a line break, and left out otherwise, also for an
// empty field.
TEST_P(CsvFieldTest, QuotesOnlyWhatNeedsIt)
{
    EXPECT_EQ(CsvField(GetParam().Input), GetParam().Expected);
}

// The separator is ";", so a comma needs no quotes. Inside a quoted field each quote is doubled:
// say "hi" becomes "say ""hi""".
INSTANTIATE_TEST_SUITE_P(
    Fields, CsvFieldTest,
    ::testing::Values(TTextCase{"Plain", "anna", "anna"}, TTextCase{"Empty", "", ""},
                      TTextCase{"Separator", "a;b", "\"a;b\""}, TTextCase{"Quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
                      TTextCase{"LineBreak", "a\nb", "\"a\nb\""}, TTextCase{"CarriageReturn", "a\rb", "\"a\rb\""},
                      TTextCase{"CommaStaysPlain", "a,b", "a,b"}, TTextCase{"Cyrillic", "Ольга", "Ольга"}),
    CaseName);

class EscapeControlsTest : public ::testing::TestWithParam<TTextCase>
{
};

// Printable text, Cyrillic included, must come through unchanged, so the function has to read
// UTF-8 characters and not judge single bytes.
TEST_P(EscapeControlsTest, WritesEveryControlCharacterAsAnEscape)
{
    EXPECT_EQ(EscapeControls(GetParam().Input), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeControlsTest,
    ::testing::Values(TTextCase{"Plain", "Ольга-1 x", "Ольга-1 x"},
                      TTextCase{"OperatingSystemCommand", "\x1b]52;c;ZXZpbA==\x07", "\\x1b]52;c;ZXZpbA==\\x07"},
                      TTextCase{"ControlSequence", "\x1b[31mred", "\\x1b[31mred"},
                      TTextCase{"LineBreaksTabAndNul", std::string("a\r\n\t\0b", 6), "a\\x0d\\x0a\\x09\\x00b"},
                      TTextCase{"Delete", "\x7f", "\\x7f"},
                      TTextCase{"C1Introducer",
                                "\xC2\x9B"
                                "2J",
                                "\\u009b2J"},
                      TTextCase{"NotUtf8",
                                "\x9B"
                                "2J\xFF",
                                "\\x9b2J\\xff"},
                      TTextCase{"CutSequence", "a\xD0", "a\\xd0"}),
    CaseName);

// The second argument lists the controls the format itself may contain; they stay, while the
// escape character is still rewritten.
TEST(EscapeControlsTest, KeepsWhatTheFormatHas)
{
    EXPECT_EQ(EscapeControls("a\tb\r\nc\x1b", "\t\r\n"), "a\tb\r\nc\\x1b");
}

// Three records chosen for their edge cases: a Cyrillic name, which has more bytes than
// characters; a name with the separator, quotes and a line break; and a missing number beside an
// empty text.
TRecordTable Sample()
{
    // A column has two headings: the first serves Csv and Json, the second the table. A boolean
    // likewise carries its words, false before true, for the table, while Csv writes 0 or 1 and
    // Json false or true.
    return TRecordTable{
        {{"ID", "№", TCellKind::Integer}, {"Name", "Имя", TCellKind::Text}, {"Admin", "Права", TCellKind::Boolean}},
        {{TCell::Integer(7), TCell::Text("Ольга"), TCell::Boolean(true, "User", "Admin")},
         {TCell::Integer(12), TCell::Text("a;\"b\"\nc"), TCell::Boolean(false, "User", "Admin")},
         {TCell::Missing(), TCell::Text(""), TCell::Boolean(false, "User", "Admin")}}};
}

// A server's texts meant to steer a terminal or a spreadsheet.
TRecordTable Hostile()
{
    // The number -1 is there on purpose: it starts with a sign but is no text, so Csv must write
    // it without the apostrophe that "=cmd" and "@SUM" get.
    return TRecordTable{{{"ID", "ID", TCellKind::Integer}, {"Name", "Name", TCellKind::Text}},
                        {{TCell::Integer(-1), TCell::Text("=cmd|' /C calc'!A0")},
                         {TCell::Integer(2), TCell::Text("\x1b[2J\x07x\r")},
                         {TCell::Integer(3), TCell::Text("@SUM(1)\x7f")}}};
}

struct THostileCase
{
    const char* Name;
    TOutputFormat Format;
    // Passes the texts on as they came; the quoting of the format still applies.
    bool Raw;
    std::string Expected;
};

class HostileTextTest : public ::testing::TestWithParam<THostileCase>
{
};

// Writes the same records in each format and compares the whole output, as one character left
// unescaped would be enough to do harm.
TEST_P(HostileTextTest, ReachesTheOutputDefused)
{
    std::ostringstream out;
    WriteTable(out, Hostile(), GetParam().Format, GetParam().Raw);
    EXPECT_EQ(out.str(), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, HostileTextTest,
    ::testing::Values(THostileCase{"Table", TOutputFormat::Table, false,
                                   "ID  Name\n"
                                   "-1  =cmd|' /C calc'!A0\n"
                                   " 2  \\x1b[2J\\x07x\n"
                                   " 3  @SUM(1)\\x7f\n"},
                      THostileCase{"Csv", TOutputFormat::Csv, false,
                                   "ID;Name\n-1;'=cmd|' /C calc'!A0\n2;\\x1b[2J\\x07x\\x0d\n3;'@SUM(1)\\x7f\n"},
                      THostileCase{"RawCsv", TOutputFormat::Csv, true,
                                   "ID;Name\n-1;=cmd|' /C calc'!A0\n2;\"\x1b[2J\x07x\r\"\n3;@SUM(1)\x7f\n"},
                      THostileCase{"Json", TOutputFormat::Json, false,
                                   "[\n  {\"ID\": -1, \"Name\": \"=cmd|' /C calc'!A0\"},\n"
                                   "  {\"ID\": 2, \"Name\": \"\\u001b[2J\\u0007x\\r\"},\n"
                                   "  {\"ID\": 3, \"Name\": \"@SUM(1)\\u007f\"}\n]\n"}),
    CaseName);

// A table as each output format writes it.
struct TWritten
{
    std::string Table;
    std::string Csv;
    std::string Json;
};

// Uses a stream for each format, so the texts can be compared one by one, and leaves the raw
// switch at its default.
TWritten WrittenInEveryFormat(const TRecordTable& table)
{
    std::ostringstream aligned, csv, json;
    WriteTable(aligned, table, TOutputFormat::Table);
    WriteTable(csv, table, TOutputFormat::Csv);
    WriteTable(json, table, TOutputFormat::Json);
    return {aligned.str(), csv.str(), json.str()};
}

// Rows made as they are written come after the stored ones, in every format.
TEST(WriteTableTest, RowsMadeOnDemandFollowTheStoredOnes)
{
    TRecordTable table = Sample();
    // Keeps the first record, so that one stored row stands before the made ones.
    table.Rows.resize(1);
    // Hands its rows to the visitor one at a time. It runs for each of the three formats and must
    // yield the same rows every time, which holds because it keeps no state between calls.
    table.EachRow = [](const TRecordTable::TRowVisitor& row) {
        for (int id : {100, 102}) {
            row({TCell::Integer(id), TCell::Text("n"), TCell::Boolean(false, "User", "Admin")});
        }
    };
    const TWritten written = WrittenInEveryFormat(table);
    // The first column is three characters wide because of 100 and 102, so the heading and the
    // stored 7 are moved to the right as well. The widths therefore have to take in the made rows
    // before the first line is written.
    EXPECT_EQ(written.Table, "  №  Имя    Права\n  7  Ольга  Admin\n100  n      User\n102  n      User\n");
    EXPECT_EQ(written.Csv, "ID;Name;Admin\n7;Ольга;1\n100;n;0\n102;n;0\n");
    EXPECT_EQ(written.Json, "[\n"
                            "  {\"ID\": 7, \"Name\": \"Ольга\", \"Admin\": true},\n"
                            "  {\"ID\": 100, \"Name\": \"n\", \"Admin\": false},\n"
                            "  {\"ID\": 102, \"Name\": \"n\", \"Admin\": false}\n"
                            "]\n");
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

// Compares the whole text, so a change in spacing, heading or the final line break shows up too.
TEST_P(WriteTableTest, WritesEveryRecord)
{
    std::ostringstream out;
    WriteTable(out, Sample(), GetParam().Format);
    EXPECT_EQ(out.str(), GetParam().Expected);
}

// The missing ID is blank in the table and empty in Csv, where it looks just like an empty text;
// Json keeps them apart as null and "". The name a;"b" with its line break needs quotes in Csv,
// with the inner ones doubled, and backslash escapes in Json.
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

// Without records the table and Csv still write their heading, and Json writes an empty array, so
// a program that reads the output needs no special case.
TEST(WriteTableTest, EmptyListsKeepTheirShape)
{
    TRecordTable table = Sample();
    table.Rows.clear();
    const TWritten written = WrittenInEveryFormat(table);
    // With no rows to widen them, the columns are as wide as their headings.
    EXPECT_EQ(written.Table, "№  Имя  Права\n");
    EXPECT_EQ(written.Csv, "ID;Name;Admin\n");
    EXPECT_EQ(written.Json, "[]\n");
}

} // namespace
