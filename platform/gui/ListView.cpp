#include "ListView.h"

#include <cstdint>

#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>

TListItems::TListItems(QObject* parent) : QAbstractTableModel(parent) {}

void TListItems::BeginUpdate()
{
    if (m_updateCount++ == 0) {
        beginResetModel();
    }
}

void TListItems::EndUpdate()
{
    if (m_updateCount > 0 && --m_updateCount == 0) {
        endResetModel();
    }
}

TListItems::TPackedRow TListItems::Pack(const TListItem& item)
{
    qsizetype length = 2 + item.Caption.size();
    for (const QString& text : item.SubItems) {
        length += 2 + text.size();
    }
    TPackedRow row;
    row.ImageIndex = item.ImageIndex;
    row.Cells.reserve(length);
    auto append = [&row](const QString& text) {
        const auto size = static_cast<std::uint32_t>(text.size());
        row.Cells.append(QChar(static_cast<char16_t>(size >> 16)));
        row.Cells.append(QChar(static_cast<char16_t>(size & 0xFFFF)));
        row.Cells.append(text);
    };
    append(item.Caption);
    for (const QString& text : item.SubItems) {
        append(text);
    }
    return row;
}

QString TListItems::Cell(const QString& cells, int cell)
{
    qsizetype at = 0;
    for (int i = 0; at + 2 <= cells.size(); ++i) {
        const qsizetype size = static_cast<qsizetype>(cells[at].unicode()) << 16 | cells[at + 1].unicode();
        if (i == cell) {
            return cells.mid(at + 2, size);
        }
        at += 2 + size;
    }
    return {};
}

TListItem TListItems::Item(int row) const
{
    const QString& cells = m_rows[static_cast<std::size_t>(row)].Cells;
    TListItem item;
    item.ImageIndex = m_rows[static_cast<std::size_t>(row)].ImageIndex;
    qsizetype at = 0;
    for (int i = 0; at + 2 <= cells.size(); ++i) {
        const qsizetype size = static_cast<qsizetype>(cells[at].unicode()) << 16 | cells[at + 1].unicode();
        if (i == 0) {
            item.Caption = cells.mid(at + 2, size);
        } else {
            item.SubItems.append(cells.mid(at + 2, size));
        }
        at += 2 + size;
    }
    return item;
}

void TListItems::Add(TListItem item)
{
    if (Updating()) {
        m_rows.push_back(Pack(item));
        return;
    }
    const int row = Count();
    beginInsertRows(QModelIndex(), row, row);
    m_rows.push_back(Pack(item));
    endInsertRows();
}

void TListItems::Clear()
{
    if (Updating()) {
        m_rows.clear();
        return;
    }
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void TListItems::SetRows(std::vector<TListItem> rows)
{
    TListUpdate update(*this);
    std::vector<TPackedRow> packed;
    packed.reserve(rows.size());
    for (const TListItem& item : rows) {
        packed.push_back(Pack(item));
    }
    m_rows = std::move(packed);
}

void TListItems::SetColumns(const QStringList& captions)
{
    TListUpdate update(*this);
    m_columns = captions;
}

void TListItems::SetImages(const TImageList* images)
{
    m_images = images;
    if (!m_rows.empty()) {
        emit dataChanged(index(0, 0), index(Count() - 1, 0), {Qt::DecorationRole});
    }
}

int TListItems::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Count();
}

int TListItems::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant TListItems::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= Count()) {
        return {};
    }
    const TPackedRow& row = m_rows[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    if (role == Qt::DisplayRole) {
        return Cell(row.Cells, column);
    }
    if (role == Qt::DecorationRole && column == 0 && m_images && row.ImageIndex >= 0) {
        return m_images->Image(row.ImageIndex);
    }
    return {};
}

QVariant TListItems::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_columns.size()) {
        return m_columns[section];
    }
    return {};
}

Qt::ItemFlags TListItems::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

TListView::TListView(QWidget* parent) : QTreeView(parent), m_items(new TListItems(this))
{
    setModel(m_items);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSortingEnabled(false);
    setIconSize(QSize(16, 16));
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setSectionResizeMode(QHeaderView::Interactive);
    header()->setMinimumSectionSize(8);
}

void TListView::SetColumns(const QList<TListColumn>& columns)
{
    QStringList captions;
    for (const TListColumn& column : columns) {
        captions.append(column.Caption);
    }
    m_items->SetColumns(captions);
    for (int i = 0; i < columns.size(); ++i) {
        header()->resizeSection(i, columns[i].Width);
    }
}

void TListView::SetSmallImages(const TImageList* images)
{
    m_items->SetImages(images);
}

void TListView::SetPopupMenu(QMenu* menu)
{
    if (!m_popupMenu) {
        setContextMenuPolicy(Qt::CustomContextMenu);
        connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
            if (m_popupMenu && isEnabled()) {
                m_popupMenu->popup(viewport()->mapToGlobal(pos));
            }
        });
    }
    m_popupMenu = menu;
}

int TListView::ItemIndex() const
{
    const QList<int> rows = SelectedRows();
    return rows.isEmpty() ? -1 : rows.first();
}

void TListView::SetItemIndex(int row)
{
    if (row < 0 || row >= m_items->Count()) {
        clearSelection();
        return;
    }
    setCurrentIndex(m_items->index(row, 0));
}

QList<int> TListView::SelectedRows() const
{
    QList<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows()) {
        rows.append(index.row());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

void TListView::mousePressEvent(QMouseEvent* event)
{
    QTreeView::mousePressEvent(event);
    emit MouseDown(event->button(), event->modifiers(), false, event->position().toPoint());
}

void TListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    QTreeView::mouseDoubleClickEvent(event);
    emit MouseDown(event->button(), event->modifiers(), true, event->position().toPoint());
}
