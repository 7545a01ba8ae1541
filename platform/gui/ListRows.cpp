/*
 * Builds a row's item and the filter test from the virtual Text, for sources that do not override
 * them.
 */
#include "platform/gui/ListRows.h"

TListItem TListRows::Item(int row, int columns) const
{
    TListItem item;
    item.Caption = Text(row, 0);
    for (int column = 1; column < columns; ++column) {
        item.SubItems.append(Text(row, column));
    }
    item.ImageIndex = ImageIndex(row);
    return item;
}

TRowMatcher TListRows::Matcher(const QString& text, int columns) const
{
    // Holds this, so the rows must outlive the matcher; text is copied. With 0 columns no row
    // matches.
    return [this, text, columns](int row) {
        for (int column = 0; column < columns; ++column) {
            if (Text(row, column).contains(text, Qt::CaseInsensitive)) {
                return true;
            }
        }
        return false;
    };
}
