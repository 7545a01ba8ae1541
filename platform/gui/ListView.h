// Report-style list views: rows of a caption, sub-items and an image, shown in columns.
//
// `TListRows` says what a list shows: its rows read from data kept elsewhere (or the plain rows of `TListItem`s),
// each cell formatted only when something asks for it. `TListItems` is the table model over one `TListRows`
// (column 0 shows the caption and the row's image, column i > 0 the sub-item i - 1). `TListView` shows the
// model through `TListOrder`, a proxy that sorts by a column and keeps the rows containing a filter text, with
// column headers, whole-row extended selection and a quick filter field. Large fills go through
// BeginUpdate/EndUpdate (or SetRows / SetSource): the attached views are reset once at the end instead of once
// per row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QAbstractProxyModel>
#include <QAbstractTableModel>
#include <QHeaderView>
#include <QIcon>
#include <QList>
#include <QStringList>
#include <QTableView>

class QLineEdit;
class QMenu;

// A list of same-sized images, addressed by index.
class TImageList
{
public:
    int Count() const { return static_cast<int>(m_images.size()); }
    void Add(const QIcon& image) { m_images.append(image); }
    // The image at `index`, or a null icon outside the list.
    QIcon Image(int index) const { return index >= 0 && index < m_images.size() ? m_images[index] : QIcon(); }

private:
    QList<QIcon> m_images;
};

struct TListItem
{
    QString Caption;
    QStringList SubItems;
    int ImageIndex = -1; // into the view's small images; -1 shows none
};

struct TListColumn
{
    QString Caption;
    int Width = 50;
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
    // What tells a row from the others across a refill (the selection follows it); the caption by default.
    virtual QString Key(int row) const { return Text(row, 0); }
    // A test for rows of which any of the first `columns` cells contains `text`, ignoring case. The default
    // formats each cell; a list of many rows answers from its own data.
    virtual TRowMatcher Matcher(const QString& text, int columns) const;
};

class TListItems : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit TListItems(QObject* parent = nullptr);
    ~TListItems() override;

    // Nested pairs; the views see one reset when the outermost EndUpdate runs. Use TListUpdate to end on every
    // path.
    void BeginUpdate();
    void EndUpdate();
    bool Updating() const { return m_updateCount > 0; }

    int Count() const { return m_rows->Count(); }
    // The row as an item: its caption, a sub-item per further column and its image.
    TListItem Item(int row) const;
    const TListRows& Rows() const { return *m_rows; }
    // Shows `rows` in place of what the list showed (nullptr shows none).
    void SetSource(std::unique_ptr<TListRows> rows);

    // Plain rows, kept by the list itself. Adding to a list with another source drops that source's rows.
    void Add(TListItem item);
    void Clear();
    void Reserve(int count);
    // Replaces all rows at once.
    void SetRows(std::vector<TListItem> rows);

    void SetColumns(const QStringList& captions);
    void SetImages(const TImageList* images); // not owned; must outlive the model

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    class TItemRows;
    TItemRows& OwnRows();

    std::unique_ptr<TListRows> m_rows;
    TItemRows* m_ownRows = nullptr; // m_rows when it holds plain rows
    QStringList m_columns;
    const TImageList* m_images = nullptr;
    int m_updateCount = 0;
};

// BeginUpdate now, EndUpdate on every path out of the scope.
class TListUpdate
{
public:
    explicit TListUpdate(TListItems& items) : m_items(items) { m_items.BeginUpdate(); }
    TListUpdate(const TListUpdate&) = delete;
    TListUpdate& operator=(const TListUpdate&) = delete;
    ~TListUpdate() { m_items.EndUpdate(); }

private:
    TListItems& m_items;
};

// The rows of a TListItems sorted by one column (or in their own order) and narrowed to those a filter text
// matches.
class TListOrder : public QAbstractProxyModel
{
    Q_OBJECT

public:
    explicit TListOrder(TListItems& items, QObject* parent = nullptr);

    // -1 keeps the rows' own order.
    int SortColumn() const { return m_sortColumn; }
    Qt::SortOrder SortOrder() const { return m_sortOrder; }
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    QString Filter() const { return m_filter; }
    // Empty shows every row.
    void SetFilter(const QString& text);
    // The rows the list has, shown or not.
    int Total() const { return m_items.Count(); }
    // The shown row of a list row, or -1.
    int ShownRow(int row) const;
    // The list row of a shown row.
    int ListRow(int shown) const;

    QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex& sourceIndex) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    // The shown rows changed (a refill, a filter, a sort).
    void Arranged();

private:
    bool Identity() const { return m_sortColumn < 0 && m_filter.isEmpty(); }
    // Sorts anew, then filters.
    void Rebuild();
    void Refilter();
    void Rearrange(const std::function<void()>& change);
    void Sorted(std::vector<int>& rows) const;

    TListItems& m_items;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    QString m_filter;
    std::vector<int> m_sorted;         // every list row in the sort's order, while sorted
    std::vector<int> m_shown;          // list row of each shown row, unless Identity()
    mutable std::vector<int> m_places; // shown row of each list row (-1 hidden), built when first asked
    mutable bool m_placesValid = false;
};

// A header that paints the part past its last section as an empty section, across the whole width, and points
// the sort arrow as Windows does: up (▲) for ascending, down for descending.
class TListHeader : public QHeaderView
{
    Q_OBJECT

public:
    explicit TListHeader(QWidget* parent = nullptr) : QHeaderView(Qt::Horizontal, parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
    void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override;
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
