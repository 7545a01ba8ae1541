// What the tool prints: a list of records in one of three formats. Every text is UTF-8 here.
//   table  aligned columns under a header line, values as the window shows them ("Admin"/"User", "Да"/"Нет",
//          times of day), for people
//   csv    a header line of field names, then one line per record; fields separated by ';' and quoted as
//          RFC 4180 says (a field holding ';', '"', CR or LF is put in double quotes, '"' doubled); flags as 1/0
//   json   one array of objects whose keys are the field names; integers as numbers, flags as true/false,
//          a missing value as null
//
// No control character of a text reaches a terminal as it is: C0 (but where a format keeps tab and LF), DEL
// and C1 are written as escapes (\x1b, \u009b), as a table shows line breaks as blanks and json escapes what
// it must. A csv cell that a spreadsheet would take for a formula gets a leading "'". Raw csv (`raw`) keeps every
// byte of the data as it is. The table and the messages for standard error are in the locale's character set.
#pragma once

#include "platform/CsvText.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

enum class TOutputFormat
{
    Table,
    Csv,
    Json,
};

// "table", "csv", "json"; nothing for any other text.
std::optional<TOutputFormat> ParseOutputFormat(std::string_view text);

enum class TCellKind
{
    Text,
    Integer,
    Boolean,
};

struct TColumn
{
    std::string Field; // the key in csv and json
    std::string Title; // the header in a table
    TCellKind Kind = TCellKind::Text;
};

// One value: what a table shows, and what csv and json carry (for a flag "1" or "0"); a null cell has neither.
struct TCell
{
    std::string Shown;
    std::string Value;
    bool Null = false;

    static TCell Text(std::string text);
    static TCell Integer(std::int64_t value);
    // `value` shown as `shown`: a time of day shown for its milliseconds, a number shown as its row number.
    static TCell Integer(std::int64_t value, std::string shown);
    static TCell Boolean(bool value, std::string shownFalse, std::string shownTrue);
    static TCell Missing();
};

struct TRecordTable
{
    std::vector<TColumn> Columns;
    std::vector<std::vector<TCell>> Rows;
    // Rows made when they are written, after those in Rows, so that a long list is never held twice: each call
    // hands every row in turn to `row` (a format that needs two passes calls it twice).
    using TRowVisitor = std::function<void(const std::vector<TCell>& row)>;
    std::function<void(const TRowVisitor& row)> EachRow = {};
};

void WriteTable(std::ostream& out, const TRecordTable& table, TOutputFormat format, bool raw = false);

// A UTF-8 text with its control characters written as escapes: C0 and DEL as \x1b, C1 as \u009b, and a byte
// that is not UTF-8 as \xff; the characters in `kept` stay as they are.
std::string EscapeControls(std::string_view text, std::string_view kept = {});
// A text for standard error: its control characters escaped, in the locale's character set.
std::string TerminalText(std::string_view text);
// A JSON string literal, quotes included.
std::string JsonString(std::string_view text);
// Characters (code points) of a UTF-8 text, for aligning columns.
std::size_t DisplayWidth(std::string_view text);
