/*
 * Turns a table of records into aligned text, csv or json. The TCell factories fix both forms of a
 * value up front: Shown feeds the aligned table, Value feeds csv and json. WriteTable picks a
 * writer by format and flushes the stream afterwards. The writers walk the columns rather than the
 * cells, so a row shorter than the column list is filled up with blanks, empty fields or nulls,
 * and extra cells are ignored.
 */
#include "admin/AdminOutput.h"

#include "platform/SysUtils.h"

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

// Text without a separator, quote or line break passes unchanged. Otherwise it is wrapped and its
// quotes doubled: a"b becomes "a""b".
std::string CsvField(std::string_view text)
{
    if (text.find_first_of(";\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        // char may be signed, and then UTF-8 bytes from 0x80 up would be negative and pass the
        // test for control characters. As unsigned values they fail it and are copied as they are.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += Format("\\u%04x", byte);
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "Да", four bytes long, has
// width 2.
std::size_t DisplayWidth(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Whole days are dropped by the first remainder: 90000000 ms is 25 hours and gives "01:00:00".
// Fractions of a second are cut off, not rounded.
std::string TimeOfDayText(std::int32_t milliseconds)
{
    const std::int32_t hours = (milliseconds % 86400000) / 3600000;
    const std::int32_t minutes = (milliseconds % 3600000) / 60000;
    const std::int32_t seconds = (milliseconds % 60000) / 1000;
    return Format("%.2d:%.2d:%.2d", hours, minutes, seconds);
}

namespace {

// Control characters would break a table's lines; they are shown as blanks there (csv and json keep them).
std::string Printable(std::string text)
{
    // One blank replaces one byte, so the text keeps its width.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
    return text;
}

// Works in two passes: the first finds each column's widest text, title included, and the second
// writes the lines.
void WriteAligned(std::ostream& out, const TRecordTable& table)
{
    const std::size_t count = table.Columns.size();
    std::vector<std::size_t> widths(count);
    for (std::size_t i = 0; i < count; ++i) {
        widths[i] = DisplayWidth(table.Columns[i].Title);
    }
    for (const auto& row : table.Rows) {
        for (std::size_t i = 0; i < count && i < row.size(); ++i) {
            widths[i] = std::max(widths[i], DisplayWidth(Printable(row[i].Shown)));
        }
    }
    auto writeLine = [&](auto textOf) {
        std::string line;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string text = textOf(i);
            // The subtraction is unsigned, so no text may be wider than its column. That holds
            // because the widths were measured on the same Printable text that is written here.
            const std::string pad(widths[i] - DisplayWidth(text), ' ');
            if (i > 0) {
                line += "  ";
            }
            // Numbers are aligned right so that their digits line up; the rest is aligned left.
            if (table.Columns[i].Kind == TCellKind::Integer) {
                line += pad + text;
            } else {
                line += text + pad;
            }
        }
        // Drops the padding after the last text. For a line of blanks only, find_last_not_of gives
        // npos, npos + 1 wraps to 0, and the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    };
    writeLine([&](std::size_t i) { return table.Columns[i].Title; });
    for (const auto& row : table.Rows) {
        writeLine([&](std::size_t i) { return i < row.size() ? Printable(row[i].Shown) : std::string(); });
    }
}

void WriteCsv(std::ostream& out, const TRecordTable& table)
{
    for (std::size_t i = 0; i < table.Columns.size(); ++i) {
        out << (i > 0 ? ";" : "") << CsvField(table.Columns[i].Field);
    }
    out << '\n';
    for (const auto& row : table.Rows) {
        for (std::size_t i = 0; i < table.Columns.size(); ++i) {
            // A missing cell has an empty Value, so csv shows it just like an empty text.
            out << (i > 0 ? ";" : "") << (i < row.size() ? CsvField(row[i].Value) : std::string());
        }
        out << '\n';
    }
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
    if (table.Rows.empty()) {
        out << "[]\n";
        return;
    }
    out << "[\n";
    for (std::size_t r = 0; r < table.Rows.size(); ++r) {
        const auto& row = table.Rows[r];
        out << "  {";
        for (std::size_t i = 0; i < table.Columns.size(); ++i) {
            out << (i > 0 ? ", " : "") << JsonString(table.Columns[i].Field) << ": "
                << (i < row.size() ? JsonValue(table.Columns[i], row[i]) : "null");
        }
        // JSON allows no comma after the last element, so the last row closes without one.
        out << (r + 1 < table.Rows.size() ? "},\n" : "}\n");
    }
    out << "]\n";
}

} // namespace

void WriteTable(std::ostream& out, const TRecordTable& table, TOutputFormat format)
{
    switch (format) {
    case TOutputFormat::Table:
        WriteAligned(out, table);
        break;
    case TOutputFormat::Csv:
        WriteCsv(out, table);
        break;
    case TOutputFormat::Json:
        WriteJson(out, table);
        break;
    }
    out.flush();
}
