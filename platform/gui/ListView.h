// Report-style list views: rows of a caption, sub-items and an image, shown in columns.
//
// `TListRows` (platform/gui/ListRows.h) says what a list shows. `TListItems` (ListItems.h) is the table model over
// one `TListRows`. `TListView` shows the model through `TListOrder` (ListOrder.h), a proxy that sorts by a column
// and keeps the rows containing a filter text, with column headers (`TListHeader`), whole-row extended selection
// and a quick filter field.
#pragma once

#include "platform/gui/ImageList.h"
#include "platform/gui/ListItems.h"
#include "platform/gui/ListOrder.h"
#include "platform/gui/ListRows.h"

#include <QHeaderView>
#include <QList>
#include <QStringList>
#include <QTableView>

class QLineEdit;
class QMenu;

struct TListColumn
{
    QString Caption;
    int Width = 50;
};

// A table without a grid or row headers, rows of one height: it lays out nothing per row, so a refill of any size
// costs the rows in sight.
// A cell with an image keeps a pixel before the image and one between image and text, so that a 50-pixel column
// beside a 16-pixel image holds a 5-digit number.
// As in Windows list views: Home and End go to the first and last row (Shift extends the selection to it); a cell
// whose text is cut off shows its whole text as a tooltip; when the columns are wider than the list, the last one
// gives up width down to what its caption and the cells in sight need, so no horizontal scroll bar shows while
// they fit.
class TListView : public QTableView
{
    Q_OBJECT

public:
    explicit TListView(QWidget* parent = nullptr);

    // The column headers.
    QHeaderView* header() const { return horizontalHeader(); }
    // Rows of a report list have no tree lines or expanders.
    bool rootIsDecorated() const { return false; }

    TListItems& Items() { return *m_items; }
    const TListItems& Items() const { return *m_items; }
    TListOrder& Order() { return *m_order; }
    const TListOrder& Order() const { return *m_order; }

    void SetColumns(const QList<TListColumn>& columns);
    void SetSmallImages(const TImageList* images);
    // Opens `menu` (not owned) on a context-menu request; a disabled view gets none.
    void SetPopupMenu(QMenu* menu);
    QMenu* PopupMenu() const { return m_popupMenu; }

    // Sorts the shown rows by `column` (-1: the list's own order), with the header's indicator; a header click
    // does the same, ascending first and descending on the next click.
    void SortBy(int column, Qt::SortOrder order);

    // The current row when it is selected, else the first selected row in the shown order, else -1 (a list row).
    int ItemIndex() const;
    // Makes the list row current and the only one selected; -1 clears the selection.
    void SetItemIndex(int row);
    // The selected list rows, in the list's own order.
    QList<int> SelectedRows() const;

    // The quick filter field, over the list's top edge in the list's parent; shown with focus, hidden (and the
    // filter off) by Esc.
    void ShowFilter();
    void HideFilter();
    QLineEdit* FilterEdit() const { return m_filterEdit; }

    // The selected rows in the shown order, as text: a line of the column captions, then a line per row, cells
    // separated by tabs (tabs and line breaks in a cell become spaces).
    QString SelectedText() const;
    // The shown rows as CSV (RFC 4180: `;` between cells, cells with `;`, `"` or line breaks quoted, CRLF
    // line ends), headed by a line of the column captions; UTF-8 with a byte-order mark. A cell that a
    // spreadsheet would take for a formula (platform/CsvText.h) gets a leading "'".
    QByteArray ShownCsv() const;

    // Whether the text of the shown cell (a model index of the view) is cut off in its column.
    bool CellCutOff(const QModelIndex& index) const;

signals:
    // A mouse button went down on the list; `doubleClick` for the second press of a double-click.
    void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, bool doubleClick, QPoint pos);
    // The number of shown rows, the number of rows, and whether a filter narrows them.
    void ShownChanged(int shown, int total, bool filtered);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    bool viewportEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FitLastColumn();
    void PlaceFilter();
    void SetRowHeight();
    void RememberSelection();
    void RestoreSelection();

    TListItems* m_items; // owned through the Qt parent
    TListOrder* m_order; // the same
    QMenu* m_popupMenu = nullptr;
    QLineEdit* m_filterEdit = nullptr; // owned by the parent widget once made
    QStringList m_keptKeys;            // keys of the selected rows over a refill
    QString m_keptCurrent;
    int m_lastWidth = 0;    // the last column's own width (set, or given by dragging), which fitting never exceeds
    bool m_fitting = false; // the view itself is resizing the last column
};
