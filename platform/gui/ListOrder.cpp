#include "platform/gui/ListOrder.h"

#include <algorithm>
#include <numeric>

#include <QCollator>

TListOrder::TListOrder(TListItems& items, QObject* parent) : QAbstractProxyModel(parent), m_items(items)
{
    setSourceModel(&items);
    connect(&items, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(&items, &QAbstractItemModel::modelReset, this, [this] {
        Rebuild();
        endResetModel();
        emit Arranged();
    });
    // Single rows come only into plain lists; outside their own order the rows are laid out anew.
    connect(&items, &QAbstractItemModel::rowsAboutToBeInserted, this, [this](const QModelIndex&, int first, int last) {
        if (Identity()) {
            beginInsertRows(QModelIndex(), first, last);
        } else {
            beginResetModel();
        }
    });
    connect(&items, &QAbstractItemModel::rowsInserted, this, [this] {
        if (Identity()) {
            m_placesValid = false;
            endInsertRows();
        } else {
            Rebuild();
            endResetModel();
        }
        emit Arranged();
    });
    connect(&items, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                if (rowCount() > 0 && columnCount() > 0) {
                    emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), roles);
                }
            });
    connect(&items, &QAbstractItemModel::headerDataChanged, this, &QAbstractItemModel::headerDataChanged);
}

void TListOrder::Sorted(std::vector<int>& rows) const
{
    const TListRows& source = m_items.Rows();
    const int column = m_sortColumn;
    const bool descending = m_sortOrder == Qt::DescendingOrder;
    if (source.SortsByNumber(column)) {
        std::vector<std::int64_t> keys(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            keys[i] = source.NumberKey(static_cast<int>(i), column);
        }
        std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
            const auto ka = keys[static_cast<std::size_t>(a)];
            const auto kb = keys[static_cast<std::size_t>(b)];
            return descending ? kb < ka : ka < kb;
        });
        return;
    }
    QCollator collator{QLocale()};
    std::vector<QCollatorSortKey> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        keys.push_back(collator.sortKey(source.Text(static_cast<int>(i), column)));
    }
    std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
        const int order = keys[static_cast<std::size_t>(a)].compare(keys[static_cast<std::size_t>(b)]);
        return descending ? order > 0 : order < 0;
    });
}

void TListOrder::Rebuild()
{
    m_sorted.clear();
    m_sorted.shrink_to_fit();
    if (m_sortColumn >= 0 && m_sortColumn < m_items.columnCount()) {
        m_sorted.resize(static_cast<std::size_t>(m_items.Count()));
        std::iota(m_sorted.begin(), m_sorted.end(), 0);
        Sorted(m_sorted);
    }
    Refilter();
}

void TListOrder::Refilter()
{
    m_placesValid = false;
    m_places.clear();
    m_shown.clear();
    if (Identity()) {
        m_shown.shrink_to_fit();
        return;
    }
    const int count = m_items.Count();
    const bool sorted = !m_sorted.empty();
    if (m_filter.isEmpty()) {
        if (sorted) {
            m_shown = m_sorted;
        } else {
            m_shown.resize(static_cast<std::size_t>(count));
            std::iota(m_shown.begin(), m_shown.end(), 0);
        }
        return;
    }
    // A filter only narrows the order the sort made: each keystroke is one pass over the rows.
    const TRowMatcher matches = m_items.Rows().Matcher(m_filter, m_items.columnCount());
    for (int i = 0; i < count; ++i) {
        const int row = sorted ? m_sorted[static_cast<std::size_t>(i)] : i;
        if (matches(row)) {
            m_shown.push_back(row);
        }
    }
}

void TListOrder::Rearrange(const std::function<void()>& change)
{
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<int> listRows;
    listRows.reserve(static_cast<std::size_t>(before.size()));
    for (const QModelIndex& index : before) {
        listRows.push_back(ListRow(index.row()));
    }
    change();
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const int shown = ShownRow(listRows[static_cast<std::size_t>(i)]);
        after.append(shown < 0 ? QModelIndex() : createIndex(shown, before[i].column()));
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    emit Arranged();
}

void TListOrder::sort(int column, Qt::SortOrder order)
{
    Rearrange([&] {
        m_sortColumn = column;
        m_sortOrder = order;
        Rebuild();
    });
}

void TListOrder::SetFilter(const QString& text)
{
    if (text == m_filter) {
        return;
    }
    Rearrange([&] {
        m_filter = text;
        Refilter();
    });
}

int TListOrder::ShownRow(int row) const
{
    if (row < 0 || row >= m_items.Count()) {
        return -1;
    }
    if (Identity()) {
        return row;
    }
    if (!m_placesValid) {
        m_places.assign(static_cast<std::size_t>(m_items.Count()), -1);
        for (std::size_t shown = 0; shown < m_shown.size(); ++shown) {
            m_places[static_cast<std::size_t>(m_shown[shown])] = static_cast<int>(shown);
        }
        m_placesValid = true;
    }
    return m_places[static_cast<std::size_t>(row)];
}

int TListOrder::ListRow(int shown) const
{
    if (shown < 0 || shown >= rowCount()) {
        return -1;
    }
    return Identity() ? shown : m_shown[static_cast<std::size_t>(shown)];
}

QModelIndex TListOrder::mapToSource(const QModelIndex& proxyIndex) const
{
    if (!proxyIndex.isValid()) {
        return {};
    }
    const int row = ListRow(proxyIndex.row());
    return row < 0 ? QModelIndex() : m_items.index(row, proxyIndex.column());
}

QModelIndex TListOrder::mapFromSource(const QModelIndex& sourceIndex) const
{
    if (!sourceIndex.isValid()) {
        return {};
    }
    const int shown = ShownRow(sourceIndex.row());
    return shown < 0 ? QModelIndex() : createIndex(shown, sourceIndex.column());
}

QModelIndex TListOrder::index(int row, int column, const QModelIndex& parent) const
{
    const int rows = Identity() ? m_items.Count() : static_cast<int>(m_shown.size());
    if (parent.isValid() || row < 0 || row >= rows || column < 0 || column >= m_items.columnCount()) {
        return {};
    }
    return createIndex(row, column);
}

Qt::ItemFlags TListOrder::flags(const QModelIndex& index) const
{
    // Every row of a list is alike.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

QModelIndex TListOrder::parent(const QModelIndex&) const
{
    return {};
}

int TListOrder::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid()) {
        return 0;
    }
    return Identity() ? m_items.Count() : static_cast<int>(m_shown.size());
}

int TListOrder::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_items.columnCount();
}

QVariant TListOrder::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        return m_items.headerData(section, orientation, role);
    }
    return role == Qt::DisplayRole ? QVariant(section + 1) : QVariant();
}
