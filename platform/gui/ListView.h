// Report-style list views: rows of a caption, sub-items and an image, shown in columns.
//
// `TListItems` is the model (column 0 shows the caption and the row's image, column i > 0 the sub-item i - 1);
// `TListView` is a read-only view over it with column headers and whole-row single selection. Large fills go
// through BeginUpdate/EndUpdate (or SetRows): the attached views are reset once at the end instead of once per
// row.
#pragma once

#include <vector>

#include <QAbstractTableModel>
#include <QByteArray>
#include <QIcon>
#include <QList>
#include <QStringList>
#include <QTreeView>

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

class TListItems : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit TListItems(QObject* parent = nullptr);

    // Nested pairs; the views see one reset when the outermost EndUpdate runs. Use TListUpdate to end on every
    // path.
    void BeginUpdate();
    void EndUpdate();
    bool Updating() const { return m_updateCount > 0; }

    int Count() const { return static_cast<int>(m_rows.size()); }
    // A copy of the row (rows are kept packed, see TPackedRow).
    TListItem Item(int row) const;
    void Add(TListItem item);
    void Clear();
    void Reserve(int count) { m_rows.reserve(static_cast<std::size_t>(count)); }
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
    // A row as one block of UTF-8: each cell (the caption, then the sub-items) is its byte length as a varint,
    // followed by its bytes. One block per row instead of one per cell and one for the sub-item
    // list, and a byte per character for the mostly ASCII texts, keeps a 100,000-row list at about a quarter of
    // the memory; only the cells a view asks for are turned back into QString.
    struct TPackedRow
    {
        QByteArray Cells;
        int ImageIndex = -1;
    };

    static TPackedRow Pack(const TListItem& item);
    // Cell `cell` of the row (0 the caption); an empty text past its last cell.
    static QString Cell(const QByteArray& cells, int cell);

    std::vector<TPackedRow> m_rows;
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

class TListView : public QTreeView
{
    Q_OBJECT

public:
    explicit TListView(QWidget* parent = nullptr);

    TListItems& Items() { return *m_items; }
    const TListItems& Items() const { return *m_items; }

    void SetColumns(const QList<TListColumn>& columns);
    void SetSmallImages(const TImageList* images);
    // Opens `menu` (not owned) on a context-menu request; a disabled view gets none.
    void SetPopupMenu(QMenu* menu);
    QMenu* PopupMenu() const { return m_popupMenu; }

    // The selected row, or -1.
    int ItemIndex() const;
    void SetItemIndex(int row);
    // The selected rows in row order (at most one: the view selects single rows).
    QList<int> SelectedRows() const;

signals:
    // A mouse button went down on the list; `doubleClick` for the second press of a double-click.
    void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, bool doubleClick, QPoint pos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    TListItems* m_items; // owned through the Qt parent
    QMenu* m_popupMenu = nullptr;
};
