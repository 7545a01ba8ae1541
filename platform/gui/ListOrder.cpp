/*
 * Stands between a TListItems and its view and translates row numbers both ways. Sorting writes a
 * permutation of the list rows to m_sorted, filtering picks from it into m_shown, and m_places is
 * the inverse of m_shown, made on demand. Without a sort column and a filter these vectors are
 * bypassed and row numbers pass through unchanged. Resets of the source rebuild everything, while
 * a sort or filter change is announced as a layout change that carries persistent indexes along.
 * Cell data comes from Qt's base proxy, which reaches the source through mapToSource.
 */
#include "platform/gui/ListOrder.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <numeric>
#include <thread>

#include <QCollator>

TListOrder::TListOrder(TListItems& items, QObject* parent) : QAbstractProxyModel(parent), m_items(items)
{
    setSourceModel(&items);
    connect(&items, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    // The order is rebuilt before endResetModel, because views ask for row counts and cells as
    // soon as the reset ends. Arranged comes last, when they have dealt with it.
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
        // Must take the same branch as the handler before the insertion, so that each begin call
        // meets its own end call. In the rows' own order a new row keeps its number, and only the
        // inverse table is out of date.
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
                // A run of list rows can lie scattered here after a sort or filter, so the whole
                // table is reported instead of the source's range.
                if (rowCount() > 0 && columnCount() > 0) {
                    emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), roles);
                }
            });
    connect(&items, &QAbstractItemModel::headerDataChanged, this, &QAbstractItemModel::headerDataChanged);
}

namespace {

constexpr std::string_view PlainCharacters = "0123456789abcdefghijklmnopqrstuvwxyz";

bool IsPlain(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Whether the collation orders texts of lower-case ASCII letters and digits as their bytes: every such text of one
// and two characters is checked (made here in byte order), which finds the letters and pairs of letters a language
// sorts apart.
bool CollatesPlainAsBytes(const QCollator& collator)
{
    // The probes come out as "0", "00", "01" up to "0z", then "1", "10" and so on: 36 single
    // characters and 36 * 36 pairs, 1332 texts. Comparing neighbours is enough, since an order
    // that rises at each step rises throughout.
    std::vector<QString> probes;
    for (const char first : PlainCharacters) {
        probes.push_back(QString(QLatin1Char(first)));
        for (const char second : PlainCharacters) {
            probes.push_back(QString(QLatin1Char(first)) + QLatin1Char(second));
        }
    }
    for (std::size_t i = 1; i < probes.size(); ++i) {
        if (collator.compare(probes[i - 1], probes[i]) >= 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// Expects rows to hold 0 to n - 1 for the whole list, as Rebuild fills it, because the key vectors
// are indexed by list row. Keys are read once per row up front, not at each comparison.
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
            // Descending swaps the operands instead of reversing the result, so equal rows keep
            // their list order both ways: keys 5, 3, 5 give rows 1, 0, 2 ascending and 0, 2, 1
            // descending.
            return descending ? kb < ka : ka < kb;
        });
        return;
    }
    QCollator collator{QLocale()};
    // A long list of plain texts sorts by the bytes the rows keep, without a text and a collation key per row.
    std::vector<std::string_view> bytes;
    // The checks run from the column's own answer to the collation probe, and the first that fails
    // leads to the collation keys below. The views in bytes point into the source's rows, which
    // must stay unchanged until the sort is done.
    if (source.CellBytes(column, bytes) && bytes.size() == rows.size() &&
        std::all_of(bytes.begin(), bytes.end(), IsPlain) && CollatesPlainAsBytes(collator)) {
        std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
            const std::string_view ka = bytes[static_cast<std::size_t>(a)];
            const std::string_view kb = bytes[static_cast<std::size_t>(b)];
            return descending ? kb < ka : ka < kb;
        });
        return;
    }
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
    // A sort column past the present columns leaves m_sorted empty; Refilter then lists the rows
    // in their own order, though Identity() stays false.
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
    // In the rows' own order the index functions read the source directly, so the memory of
    // m_shown is given back.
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
    // A filter only narrows the order the sort made: each keystroke is one pass over the rows, a long list's
    // shared out in runs among a few threads (a matcher only reads the rows), joined in the order of the runs.
    const TRowMatcher matches = m_items.Rows().Matcher(m_filter, m_items.columnCount());
    const auto pass = [&](int from, int to, std::vector<int>& shown) {
        for (int i = from; i < to; ++i) {
            const int row = sorted ? m_sorted[static_cast<std::size_t>(i)] : i;
            if (matches(row)) {
                shown.push_back(row);
            }
        }
    };
    constexpr int RowsPerRun = 1 << 16;
    // Below 131072 rows there is one run, on this thread. 200000 rows make 200000 / 65536 = 3 runs
    // if the machine reports at least 3 threads, and 4 is the limit. hardware_concurrency may
    // return 0, which the inner clamp raises to 1.
    const int runs =
        std::clamp(count / RowsPerRun, 1, std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4));
    if (runs == 1) {
        pass(0, count, m_shown);
        return;
    }
    // Sized before the threads start, so each run writes to its own element and no lock is needed.
    std::vector<std::vector<int>> found(static_cast<std::size_t>(runs));
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(runs));
    std::vector<std::thread> threads;
    const auto bound = [count, runs](int run) {
        // Multiplied in 64 bits, as count * run can exceed an int. With 200000 rows in 3 runs the
        // bounds are 0, 66666, 133333 and 200000, so no row is missed or taken twice.
        return static_cast<int>(static_cast<std::int64_t>(count) * run / runs);
    };
    for (int run = 1; run < runs; ++run) {
        threads.emplace_back([&, run] {
            try {
                pass(bound(run), bound(run + 1), found[static_cast<std::size_t>(run)]);
            } catch (...) {
                // An exception that leaves a thread's function ends the program, so it is kept
                // here and thrown again on the calling thread.
                failures[static_cast<std::size_t>(run)] = std::current_exception();
            }
        });
    }
    try {
        // Run 0 writes straight to m_shown, so found[0] stays empty and the later runs are
        // appended behind it.
        pass(0, bound(1), m_shown);
    } catch (...) {
        failures[0] = std::current_exception();
    }
    // Joined before anything is rethrown: the threads use local variables by reference, and
    // destroying a thread not yet joined ends the program.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    for (const std::vector<int>& rows : found) {
        m_shown.insert(m_shown.end(), rows.begin(), rows.end());
    }
}

void TListOrder::Rearrange(const std::function<void()>& change)
{
    // Emitted before the persistent indexes are read, since selection models and views may make
    // theirs in answer to it.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<int> listRows;
    listRows.reserve(static_cast<std::size_t>(before.size()));
    for (const QModelIndex& index : before) {
        // List rows do not depend on the arrangement, so they link both sides: ListRow must read
        // the old order before change() runs, and ShownRow the new one after it.
        listRows.push_back(ListRow(index.row()));
    }
    change();
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const int shown = ShownRow(listRows[static_cast<std::size_t>(i)]);
        // A row the filter now hides gets an invalid index, which drops it from a selection that
        // held it.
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
        // The sort is untouched by a new filter, so m_sorted is used again and only the filter
        // pass runs.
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
        // Inverts m_shown in one pass, after which each lookup is a single read. With 3 list rows
        // and m_shown {2, 0}, m_places becomes {1, -1, 0}: row 1 is hidden.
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
    // The row of an invalid index is -1 and comes back as -1, so callers can pass
    // currentIndex().row() unchecked.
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
        // Asked of the source by section, without mapping a cell, so the captions stay when the
        // filter leaves no row to map.
        return m_items.headerData(section, orientation, role);
    }
    return role == Qt::DisplayRole ? QVariant(section + 1) : QVariant();
}
