// CSV fields and the guard against spreadsheet formulas, shared by the window's export and kolvane-admin.
#include "platform/CsvText.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

namespace {

// Cell is the raw text and Written the text after the guard; equal strings mean that the cell must
// pass unchanged.
struct TGuardCase
{
    const char* Name;
    std::string Cell;
    std::string Written;
};

using ::PrintTo;

class GuardFormulaTest : public ::testing::TestWithParam<TGuardCase>
{
};

TEST_P(GuardFormulaTest, PutsAQuoteBeforeWhatASpreadsheetWouldRun)
{
    EXPECT_EQ(GuardFormula(GetParam().Cell), GetParam().Written);
    // Ties the two functions together: a cell is reported as a formula exactly when the guard
    // changes it.
    EXPECT_EQ(LooksLikeFormula(GetParam().Cell), GetParam().Written != GetParam().Cell);
}

// A leading sign alone does not decide: "-5" and "+17" are plain numbers and stay, while "-2+3"
// and a lone "-" get the quote. An equals sign matters at the start, not inside as in "a=b".
INSTANTIATE_TEST_SUITE_P(
    Cells, GuardFormulaTest,
    ::testing::Values(TGuardCase{"Equals", "=1+1", "'=1+1"},
                      TGuardCase{"Plus", "+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
                      TGuardCase{"Minus", "-2+3", "'-2+3"}, TGuardCase{"At", "@SUM(A1:A2)", "'@SUM(A1:A2)"},
                      TGuardCase{"Tab", "\t=1", "'\t=1"}, TGuardCase{"CarriageReturn", "\r=1", "'\r=1"},
                      TGuardCase{"LoneMinus", "-", "'-"}, TGuardCase{"NegativeNumberStays", "-5", "-5"},
                      TGuardCase{"SignedNumberStays", "+17", "+17"}, TGuardCase{"PlainText", "anna", "anna"},
                      TGuardCase{"EqualsInside", "a=b", "a=b"}, TGuardCase{"Empty", "", ""},
                      TGuardCase{"Cyrillic", "=Ольга", "'=Ольга"}),
    CaseName);

struct TFieldCase
{
    const char* Name;
    std::string Input;
    std::string Expected;
};

class CsvFieldQuotingTest : public ::testing::TestWithParam<TFieldCase>
{
};

TEST_P(CsvFieldQuotingTest, QuotesOnlyWhatNeedsIt)
{
    EXPECT_EQ(CsvField(GetParam().Input), GetParam().Expected);
}

// The separator is a semicolon. An inner quote is doubled and the field then wrapped, so a single
// quote character becomes four. The last case guards first and quotes second: ="x" becomes '="x"
// and then "'=""x""".
INSTANTIATE_TEST_SUITE_P(
    Fields, CsvFieldQuotingTest,
    ::testing::Values(TFieldCase{"Plain", "anna", "anna"}, TFieldCase{"Separator", "a;b", "\"a;b\""},
                      TFieldCase{"Quote", "\"", "\"\"\"\""}, TFieldCase{"LineFeed", "a\nb", "\"a\nb\""},
                      TFieldCase{"CarriageReturn", "a\rb", "\"a\rb\""},
                      TFieldCase{"GuardedFormulaWithQuote", GuardFormula("=\"x\""), "\"'=\"\"x\"\"\""}),
    CaseName);

} // namespace
