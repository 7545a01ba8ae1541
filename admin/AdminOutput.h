// What the tool prints: a list of records in one of three formats. Every text is UTF-8 here.
//   table  aligned columns under a header line, values as the window shows them ("Admin"/"User", "Да"/"Нет",
//          times of day), for people
//   csv    a header line of field names, then one line per record; fields separated by ';' and quoted as
//          RFC 4180 says (a field holding ';', '"', CR or LF is put in double quotes, '"' doubled); flags as 1/0
//   json   one array of objects whose keys are the field names; integers as numbers, flags as true/false,
//          a missing value as null
#pragma once

#include <cstdint>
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
};

void WriteTable(std::ostream& out, const TRecordTable& table, TOutputFormat format);

// One csv field as RFC 4180 quotes it, with ';' as the separator.
std::string CsvField(std::string_view text);
// A JSON string literal, quotes included.
std::string JsonString(std::string_view text);
// Characters (code points) of a UTF-8 text, for aligning columns.
std::size_t DisplayWidth(std::string_view text);
// "%.2d:%.2d:%.2d" of the time of day that `milliseconds` falls on, as the window shows a session's time.
std::string TimeOfDayText(std::int32_t milliseconds);
