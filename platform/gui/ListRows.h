// What a list view shows: `TListRows` gives its rows, read from data kept elsewhere (or the plain rows of
// `TListItem`s), each cell formatted only when something asks for it. Column 0 is a row's caption, column i > 0
// its sub-item i - 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <QString>
#include <QStringList>

struct TListItem
{
    QString Caption;
    QStringList SubItems;
    int ImageIndex = -1; // into the view's small images; -1 shows none
};

// Tells whether a row matches a filter text.
using TRowMatcher = std::function<bool(int row)>;

// The rows a list shows. Cells are formatted on each call; nothing is kept per cell.
class TListRows
{
public:
    virtual ~TListRows() = default;

    virtual int Count() const = 0;
    // The text of a cell: column 0 is the caption, column i > 0 the sub-item i - 1; empty past the row's cells.
    virtual QString Text(int row, int column) const = 0;
    virtual int ImageIndex(int /*row*/) const { return -1; }
    // The row as an item with `columns` cells.
    virtual TListItem Item(int row, int columns) const;

    // Columns that sort by value give a number per row; the others sort by their text with the locale's collation.
    virtual bool SortsByNumber(int /*column*/) const { return false; }
    virtual std::int64_t NumberKey(int /*row*/, int /*column*/) const { return 0; }
    // The Windows-1251 bytes that every row shows as its text in a column sorted by collation, when the rows keep
    // them (`bytes[row]`, valid while the rows are); false when they do not. Texts of lower-case ASCII letters and
    // digits alone then sort by these bytes where the locale's collation orders them so.
    virtual bool CellBytes(int /*column*/, std::vector<std::string_view>& /*bytes*/) const { return false; }
    // What tells a row from the others across a refill (the selection follows it); the caption by default.
    virtual QString Key(int row) const { return Text(row, 0); }
    // A test for rows of which any of the first `columns` cells contains `text`, ignoring case. The default
    // formats each cell; a list of many rows answers from its own data.
    virtual TRowMatcher Matcher(const QString& text, int columns) const;
};
