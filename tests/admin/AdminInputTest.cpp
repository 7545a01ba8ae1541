// Import files line by line, and passwords read from a stream that is not a terminal.
#include "admin/AdminInput.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// A text that holds exactly one line worth reporting, together with what the reader must make of
// it.
struct TImportCase
{
    const char* Name;
    std::string Text;
    // The number in the file, counted from 1 with the blank lines included.
    int Line;
    std::string UserName;
    // Compared for good lines only, so the rows with an error leave it empty whatever the line
    // held.
    std::string Password;
    bool Admin;
    std::string Error; // empty: a good line
};

using ::PrintTo;

class ImportLineTest : public ::testing::TestWithParam<TImportCase>
{
};

// Reads the text through the same function the import uses and compares the single entry. Bad
// lines are entries too, with Error set, and not exceptions.
TEST_P(ImportLineTest, ReadsOrRefusesTheLine)
{
    const TImportCase& row = GetParam();
    std::istringstream in(row.Text);
    const std::vector<TImportLine> lines = ReadImportLines(in);
    // ASSERT stops the test here on a wrong count; going on would index an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Line, row.Line);
    // Also checked for refused lines: the name survives when the fields could be split, as in
    // "anna;pw", and is empty when the quoting is broken.
    EXPECT_EQ(lines[0].Name, row.UserName);
    EXPECT_EQ(lines[0].Error, row.Error);
    if (row.Error.empty()) {
        EXPECT_EQ(lines[0].Password, row.Password);
        EXPECT_EQ(lines[0].Admin, row.Admin);
    }
}

// A doubled quote inside a quoted field stands for one, so "p""q" reads as p"q. The byte order
// mark is a literal of its own because a hex escape takes every hex digit that follows, and
// "\xBFanna" would swallow the first "a".
INSTANTIATE_TEST_SUITE_P(
    Lines, ImportLineTest,
    ::testing::Values(
        TImportCase{"Plain", "anna;pw;0\n", 1, "anna", "pw", false, ""},
        TImportCase{"Administrator", "boris;pw;1", 1, "boris", "pw", true, ""},
        TImportCase{"ByteOrderMarkDropped",
                    "\xEF\xBB\xBF"
                    "anna;pw;0\n",
                    1, "anna", "pw", false, ""},
        TImportCase{"CarriageReturnDropped", "anna;pw;1\r\n", 1, "anna", "pw", true, ""},
        TImportCase{"QuotedFields", "\"a;b\";\"p\"\"q\";0\n", 1, "a;b", "p\"q", false, ""},
        TImportCase{"EmptyPasswordLeftToTheServer", "anna;;0\n", 1, "anna", "", false, ""},
        TImportCase{"BlankLinesSkippedButCounted", "\n  \nanna;pw;0\n", 3, "anna", "pw", false, ""},
        TImportCase{"TabsOnlyLineIsBlank", "\t\t\r\n \t\nanna;pw;0\n", 3, "anna", "pw", false, ""},
        TImportCase{"TooFewFields", "anna;pw\n", 1, "anna", "", false, "expected name;password;admin, found 2 fields"},
        TImportCase{"TooManyFields", "anna;pw;0;x\n", 1, "anna", "", false,
                    "expected name;password;admin, found 4 fields"},
        TImportCase{"AdminNotABit", "anna;pw;true\n", 1, "anna", "", false, "admin must be 0 or 1, not 'true'"},
        TImportCase{"UnclosedQuote", "\"anna;pw;0\n", 1, "", "", false, "a quoted field is not closed"},
        TImportCase{"TextAfterQuote", "\"anna\"x;pw;0\n", 1, "", "", false, "text after a quoted field"},
        TImportCase{"StrayQuote", "an\"na;pw;0\n", 1, "", "", false, "a quote inside an unquoted field"}),
    CaseName);

// A line over the limit is refused as it is read, and the lines after it are read as ever.
TEST(ImportLineTest, LineOverTheLimitIsRefusedAndReadingGoesOn)
{
    // With a limit of 8 the first line just fits: "a;1234;0" is 8 bytes, and the carriage return
    // after it is not counted. The second line has 9.
    std::istringstream in("a;1234;0\r\n"
                          "a;12345;0\n"
                          "b;1;0\n");
    const std::vector<TImportLine> lines = ReadImportLines(in, 8);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].Error, "");
    EXPECT_EQ(lines[0].Password, "1234");
    EXPECT_EQ(lines[1].Line, 2);
    EXPECT_EQ(lines[1].Error, "the line is longer than 8 bytes");
    // Nothing of the refused line is kept, not even the name that stood within the first 8 bytes.
    EXPECT_EQ(lines[1].Name, "");
    EXPECT_EQ(lines[2].Line, 3);
    EXPECT_EQ(lines[2].Name, "b");
    EXPECT_EQ(lines[2].Error, "");
}

// Off a terminal the passwords share one stream, so the order of the calls decides who gets which
// line: the login password has to be asked for before any new one.
TEST(AdminInputTest, PasswordsAreTheNextLinesInTurn)
{
    std::istringstream in("login\r\nnew\n");
    std::ostringstream prompts;
    TAdminInput input(in, prompts, false);
    EXPECT_EQ(input.LoginPassword("Admin"), "login");
    EXPECT_EQ(input.NewPassword("anna"), "new");
    // The input is used up. The result is empty and not an empty text, so a missing password can
    // be told from a blank line.
    EXPECT_EQ(input.NewPassword("anna"), std::nullopt);
    EXPECT_EQ(prompts.str(), ""); // nothing is asked off a terminal
}

} // namespace
