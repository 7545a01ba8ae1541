#include "platform/gui/ListView.h"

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

namespace {

// A cell's byte length as a varint: seven bits a byte, least significant first, the high bit set on every byte
// but the last (one byte for the short texts lists are made of).
qsizetype HeaderSize(qsizetype length)
{
    qsizetype bytes = 1;
    for (auto rest = static_cast<std::uint64_t>(length) >> 7; rest != 0; rest >>= 7) {
        ++bytes;
    }
    return bytes;
}

// UTF-8 length of a UTF-16 text (a lone surrogate counts as U+FFFD, as QString::toUtf8 writes it).
qsizetype Utf8Size(const QString& text)
{
    qsizetype size = 0;
    const qsizetype length = text.size();
    const QChar* chars = text.constData();
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = chars[i].unicode();
        if (c < 0x80) {
            size += 1;
        } else if (c < 0x800) {
            size += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < length && QChar::isLowSurrogate(chars[i + 1].unicode())) {
            size += 4;
            ++i;
        } else {
            size += 3;
        }
    }
    return size;
}

// Writes the cell (its header, then its UTF-8 bytes) at `out`; returns the end. `size` is Utf8Size(text).
char* PutCell(char* out, const QString& text, qsizetype size)
{
    auto length = static_cast<std::uint64_t>(size);
    while (length >= 0x80) {
        *out++ = static_cast<char>(0x80 | (length & 0x7F));
        length >>= 7;
    }
    *out++ = static_cast<char>(length);
    const qsizetype count = text.size();
    const QChar* chars = text.constData();
    for (qsizetype i = 0; i < count; ++i) {
        char32_t c = chars[i].unicode();
        if (c < 0x80) {
            *out++ = static_cast<char>(c);
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < count && QChar::isLowSurrogate(chars[i + 1].unicode())) {
            c = QChar::surrogateToUcs4(static_cast<char16_t>(c), chars[++i].unicode());
        } else if (QChar::isSurrogate(c)) {
            c = QChar::ReplacementCharacter;
        }
        if (c < 0x800) {
            *out++ = static_cast<char>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *out++ = static_cast<char>(0xE0 | (c >> 12));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | (c >> 18));
            *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Calls `visit(index, bytes)` for each cell until it returns false.
template <class TVisit> void ForEachCell(const QByteArray& cells, TVisit visit)
{
    const auto* data = reinterpret_cast<const unsigned char*>(cells.constData());
    const qsizetype end = cells.size();
    qsizetype at = 0;
    for (int i = 0; at < end; ++i) {
        std::uint64_t size = 0;
        for (int shift = 0; at < end; shift += 7) {
            const unsigned char byte = data[at++];
            size |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        if (!visit(i, QByteArrayView(cells.constData() + at, static_cast<qsizetype>(size)))) {
            return;
        }
        at += static_cast<qsizetype>(size);
    }
}

} // namespace

TListItems::TPackedRow TListItems::Pack(const TListItem& item)
{
    // Sizes first, so the row's block is allocated once at exactly its size and written in place.
    constexpr int InlineCells = 16;
    qsizetype sizes[InlineCells];
    const int cells = 1 + static_cast<int>(item.SubItems.size());
    auto sizeOf = [&](int cell) {
        const QString& text = cell == 0 ? item.Caption : item.SubItems[cell - 1];
        return cell < InlineCells ? sizes[cell] : Utf8Size(text);
    };
    qsizetype total = 0;
    for (int cell = 0; cell < cells; ++cell) {
        const qsizetype size = Utf8Size(cell == 0 ? item.Caption : item.SubItems[cell - 1]);
        if (cell < InlineCells) {
            sizes[cell] = size;
        }
        total += HeaderSize(size) + size;
    }
    TPackedRow row;
    row.ImageIndex = item.ImageIndex;
    row.Cells.reserve(total); // exactly: resize alone leaves room to grow
    row.Cells.resize(total);
    char* out = row.Cells.data();
    for (int cell = 0; cell < cells; ++cell) {
        out = PutCell(out, cell == 0 ? item.Caption : item.SubItems[cell - 1], sizeOf(cell));
    }
    return row;
}

QString TListItems::Cell(const QByteArray& cells, int cell)
{
    QString text;
    ForEachCell(cells, [&](int i, QByteArrayView bytes) {
        if (i != cell) {
            return true;
        }
        text = QString::fromUtf8(bytes);
        return false;
    });
    return text;
}

TListItem TListItems::Item(int row) const
{
    const TPackedRow& packed = m_rows[static_cast<std::size_t>(row)];
    TListItem item;
    item.ImageIndex = packed.ImageIndex;
    ForEachCell(packed.Cells, [&](int i, QByteArrayView bytes) {
        if (i == 0) {
            item.Caption = QString::fromUtf8(bytes);
        } else {
            item.SubItems.append(QString::fromUtf8(bytes));
        }
        return true;
    });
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
