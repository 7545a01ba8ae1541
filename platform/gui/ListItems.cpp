/*
 * Feeds Qt's views from one replaceable row source: requests for a cell go to m_rows, which is
 * either a source handed to SetSource or a TItemRows made here. Changes of source or columns run
 * inside a model reset, counted so that nested ones merge into one. A single Add to plain rows
 * outside an update is announced as a row insertion instead.
 */
#include "platform/gui/ListItems.h"

#include <algorithm>

// Rows kept as items by the list itself.
class TListItems::TItemRows : public TListRows
{
public:
    std::vector<TListItem> Rows;

    int Count() const override { return static_cast<int>(Rows.size()); }
    QString Text(int row, int column) const override
    {
        const TListItem& item = Rows[static_cast<std::size_t>(row)];
        // Column 3 reads SubItems[2]; value() gives an empty text for a row with fewer sub-items.
        return column == 0 ? item.Caption : item.SubItems.value(column - 1);
    }
    int ImageIndex(int row) const override { return Rows[static_cast<std::size_t>(row)].ImageIndex; }
    TListItem Item(int row, int) const override { return Rows[static_cast<std::size_t>(row)]; }
};

TListItems::TListItems(QObject* parent) : QAbstractTableModel(parent)
{
    auto own = std::make_unique<TItemRows>();
    // m_rows owns the object. m_ownRows is a second pointer to it that reaches Rows without a
    // cast, and must change whenever m_rows does.
    m_ownRows = own.get();
    m_rows = std::move(own);
}

TListItems::~TListItems() = default;

void TListItems::BeginUpdate()
{
    if (m_updateCount++ == 0) {
        beginResetModel();
    }
}

void TListItems::EndUpdate()
{
    // An EndUpdate without its BeginUpdate is ignored, so the count does not fall below 0.
    if (m_updateCount > 0 && --m_updateCount == 0) {
        endResetModel();
    }
}

TListItem TListItems::Item(int row) const
{
    return m_rows->Item(row, static_cast<int>(m_columns.size()));
}

void TListItems::SetSource(std::unique_ptr<TListRows> rows)
{
    // The reset starts before the old rows go, so handlers of modelAboutToBeReset can still read
    // them; TListView saves the keys of its selection there.
    const TListUpdate update(*this);
    if (rows) {
        m_rows = std::move(rows);
        m_ownRows = nullptr;
    } else {
        auto own = std::make_unique<TItemRows>();
        m_ownRows = own.get();
        m_rows = std::move(own);
    }
}

TListItems::TItemRows& TListItems::OwnRows()
{
    if (!m_ownRows) {
        SetSource(nullptr);
    }
    return *m_ownRows;
}

void TListItems::Add(TListItem item)
{
    if (Updating() || !m_ownRows) {
        // With another source shown, OwnRows opens an update inside this one, so the views still
        // get one reset, with the new row in place.
        const TListUpdate update(*this);
        OwnRows().Rows.push_back(std::move(item));
        return;
    }
    // beginInsertRows needs the position before the vector grows: with 5 rows the new one is row
    // 5.
    const int row = Count();
    beginInsertRows(QModelIndex(), row, row);
    m_ownRows->Rows.push_back(std::move(item));
    endInsertRows();
}

void TListItems::Clear()
{
    SetSource(nullptr);
}

void TListItems::Reserve(int count)
{
    if (m_ownRows) {
        m_ownRows->Rows.reserve(static_cast<std::size_t>(std::max(count, 0)));
    }
}

void TListItems::SetRows(std::vector<TListItem> rows)
{
    const TListUpdate update(*this);
    OwnRows().Rows = std::move(rows);
}

void TListItems::SetColumns(const QStringList& captions)
{
    const TListUpdate update(*this);
    m_columns = captions;
}

void TListItems::SetImages(const TImageList* images)
{
    m_images = images;
    if (Count() > 0) {
        // Images show in column 0 alone, so only the decoration of that column is reported as
        // changed.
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
    if (role == Qt::DisplayRole) {
        return m_rows->Text(index.row(), index.column());
    }
    if (role == Qt::DecorationRole && index.column() == 0 && m_images) {
        const int image = m_rows->ImageIndex(index.row());
        if (image >= 0) {
            return m_images->Image(image);
        }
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
