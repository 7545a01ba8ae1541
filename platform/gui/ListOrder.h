// The proxy between a list view and its `TListItems`: it sorts by a column and keeps the rows containing a filter
// text.
#pragma once

#include "platform/gui/ListItems.h"

#include <functional>
#include <vector>

#include <QAbstractProxyModel>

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
