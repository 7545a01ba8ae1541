#include "admin/AdminOutput.h"

#include "platform/SysUtils.h"
#include "platform/SystemText.h"
#include "platform/Utf8Text.h"

#include <algorithm>

std::optional<TOutputFormat> ParseOutputFormat(std::string_view text)
{
    if (text == "table") {
        return TOutputFormat::Table;
    }
    if (text == "csv") {
        return TOutputFormat::Csv;
    }
    if (text == "json") {
        return TOutputFormat::Json;
    }
    return std::nullopt;
}

TCell TCell::Text(std::string text)
{
    return TCell{text, text, false};
}

TCell TCell::Integer(std::int64_t value)
{
    const std::string text = IntToStr(value);
    return TCell{text, text, false};
}

// The two forms may differ: 3723004 shown as "01:02:03" stays 3723004 in csv and json.
TCell TCell::Integer(std::int64_t value, std::string shown)
{
    return TCell{std::move(shown), IntToStr(value), false};
}

TCell TCell::Boolean(bool value, std::string shownFalse, std::string shownTrue)
{
    return TCell{value ? std::move(shownTrue) : std::move(shownFalse), value ? "1" : "0", false};
}

TCell TCell::Missing()
{
    return TCell{{}, {}, true};
}

std::string EscapeControls(std::string_view text, std::string_view kept)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t cp = 0;
        const std::size_t length = DecodeUtf8(text, at, cp);
        if (length == 0) {
            out += Format("\\x%02x", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (IsControlCodePoint(cp) && (cp >= 0x80 || kept.find(static_cast<char>(cp)) == std::string_view::npos)) {
            out +=
                cp < 0x80 ? Format("\\x%02x", static_cast<unsigned>(cp)) : Format("\\u%04x", static_cast<unsigned>(cp));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

std::string TerminalText(std::string_view text)
{
    return Utf8ToLocaleText(EscapeControls(text));
}

std::string JsonString(std::string_view text)
{
    std::string out;
    AppendJsonString(out, text);
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "Да", four bytes long, has
// width 2.
std::size_t DisplayWidth(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

namespace {

// Line breaks and tabs would break a table's lines: they are shown as blanks; any other control character as
// its escape.
std::string Printable(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
    return EscapeControls(text);
}

// Every row of the table in turn, those made on demand after the stored ones.
void ForEachRow(const TRecordTable& table, const TRecordTable::TRowVisitor& visit)
{
    for (const auto& row : table.Rows) {
        visit(row);
    }
    if (table.EachRow) {
        table.EachRow(visit);
    }
}

void WriteAligned(std::ostream& out, const TRecordTable& table)
{
    const std::size_t count = table.Columns.size();
    std::vector<std::size_t> widths(count);
    for (std::size_t i = 0; i < count; ++i) {
        widths[i] = DisplayWidth(table.Columns[i].Title);
    }
    ForEachRow(table, [&](const std::vector<TCell>& row) {
        for (std::size_t i = 0; i < count && i < row.size(); ++i) {
            widths[i] = std::max(widths[i], DisplayWidth(Printable(row[i].Shown)));
        }
    });
    auto writeLine = [&](auto textOf) {
        std::string line;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string text = textOf(i);
            const std::string pad(widths[i] - DisplayWidth(text), ' ');
            if (i > 0) {
                line += "  ";
            }
            if (table.Columns[i].Kind == TCellKind::Integer) {
                line += pad + text;
            } else {
                line += text + pad;
            }
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out << Utf8ToLocaleText(line) << '\n';
    };
    writeLine([&](std::size_t i) { return table.Columns[i].Title; });
    ForEachRow(table, [&](const std::vector<TCell>& row) {
        writeLine([&](std::size_t i) { return i < row.size() ? Printable(row[i].Shown) : std::string(); });
    });
}

// A csv cell: control characters but tab and LF escaped (a CR would move a terminal's cursor back over the line)
// and a formula guarded, unless the data is wanted raw.
std::string CsvCell(const std::string& value, bool raw)
{
    return CsvField(raw ? value : GuardFormula(EscapeControls(value, "\t\n")));
}

void WriteCsv(std::ostream& out, const TRecordTable& table, bool raw)
{
    for (std::size_t i = 0; i < table.Columns.size(); ++i) {
        out << (i > 0 ? ";" : "") << CsvField(table.Columns[i].Field);
    }
    out << '\n';
    ForEachRow(table, [&](const std::vector<TCell>& row) {
        for (std::size_t i = 0; i < table.Columns.size(); ++i) {
            out << (i > 0 ? ";" : "") << (i < row.size() ? CsvCell(row[i].Value, raw) : std::string());
        }
        out << '\n';
    });
}

// Integers go out bare because Value already holds their decimal digits; texts leave the switch
// and are quoted and escaped.
std::string JsonValue(const TColumn& column, const TCell& cell)
{
    if (cell.Null) {
        return "null";
    }
    switch (column.Kind) {
    case TCellKind::Integer:
        return cell.Value;
    case TCellKind::Boolean:
        return cell.Value == "1" ? "true" : "false";
    case TCellKind::Text:
        break;
    }
    return JsonString(cell.Value);
}

void WriteJson(std::ostream& out, const TRecordTable& table)
{
    // Each object is closed once the next one (or the end) shows whether a comma follows it.
    bool any = false;
    ForEachRow(table, [&](const std::vector<TCell>& row) {
        out << (any ? "},\n  {" : "[\n  {");
        any = true;
        for (std::size_t i = 0; i < table.Columns.size(); ++i) {
            out << (i > 0 ? ", " : "") << JsonString(table.Columns[i].Field) << ": "
                << (i < row.size() ? JsonValue(table.Columns[i], row[i]) : "null");
        }
    });
    out << (any ? "}\n]\n" : "[]\n");
}

} // namespace

void WriteTable(std::ostream& out, const TRecordTable& table, TOutputFormat format, bool raw)
{
    switch (format) {
    case TOutputFormat::Table:
        WriteAligned(out, table);
        break;
    case TOutputFormat::Csv:
        WriteCsv(out, table, raw);
        break;
    case TOutputFormat::Json:
        WriteJson(out, table);
        break;
    }
    out.flush();
}
