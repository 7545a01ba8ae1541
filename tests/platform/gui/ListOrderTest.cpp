/*
 * Checks how a list's rows are sorted and filtered into the rows shown, and how row numbers map
 * between the two. Small row sources feed a TListItems, a TListOrder arranges it, and ShownOrder()
 * reads the result back as list row numbers to compare with an expected list. Text order follows
 * the default QLocale, state shared by the whole process, so it is set before sorting and put back
 * to C afterwards.
 */
#include "platform/gui/ListOrder.h"

#include "platform/gui/GuiText.h"

#include <string>
#include <string_view>
#include <vector>

#include <QCollator>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QTest>

namespace {

// Rows of a name (column 0, by collation) and a size (column 1, by number; shown with a unit, so that its text
// sorts otherwise than its value).
class TSizedRows : public TListRows
{
public:
    struct TRow
    {
        QString Name;
        std::int64_t Size;
    };
    explicit TSizedRows(std::vector<TRow> rows) : m_rows(std::move(rows)) {}

    int Count() const override { return static_cast<int>(m_rows.size()); }
    QString Text(int row, int column) const override
    {
        const TRow& item = m_rows[static_cast<std::size_t>(row)];
        // A column past the second gives an empty text, which is what a sort by column 7 meets.
        return column == 0 ? item.Name : (column == 1 ? QStringLiteral("%1 KB").arg(item.Size) : QString());
    }
    bool SortsByNumber(int column) const override { return column == 1; }
    std::int64_t NumberKey(int row, int column) const override
    {
        // Size itself, without the unit, so that 20 comes before 100 although "100 KB" is the
        // lesser text.
        return column == 1 ? m_rows[static_cast<std::size_t>(row)].Size : 0;
    }

private:
    std::vector<TRow> m_rows;
};

// List rows 0..5; rows 1 and 4 share their size, rows 2 and 5 share their name.
std::unique_ptr<TListRows> SizedRows()
{
    return std::make_unique<TSizedRows>(std::vector<TSizedRows::TRow>{{QString::fromUtf8("Яков"), 9},
                                                                      {QString::fromUtf8("борис"), 100},
                                                                      {QString::fromUtf8("Анна"), 20},
                                                                      {QString::fromUtf8("ёж"), 3},
                                                                      {QString::fromUtf8("Ева"), 100},
                                                                      {QString::fromUtf8("Анна"), 1000}});
}

// The list row of each shown row, checked against ShownRow() both ways.
QList<int> ShownOrder(const TListOrder& order)
{
    // Walks the shown rows from the top, then asks for the place of every list row, so that a
    // fault in either direction of the mapping shows.
    QList<int> rows;
    for (int shown = 0; shown < order.rowCount(); ++shown) {
        rows.append(order.ListRow(shown));
    }
    for (int row = 0; row < order.Total(); ++row) {
        const int shown = order.ShownRow(row);
        if (shown >= 0 && order.ListRow(shown) != row) {
            // No list row is negative, so {-2} equals no expected order and the caller's
            // comparison fails. It stands for a list row whose reported place holds another row.
            return {-2};
        }
        if (shown < 0 && rows.contains(row)) {
            // {-3} likewise: the row is among those shown, yet ShownRow() calls it hidden.
            return {-3};
        }
    }
    return rows;
}

// A list of the sized rows in two columns, under the Russian collation for the test's length.
struct TSizedList
{
    // The body runs once both members exist, so the order is already attached when the columns and
    // the rows arrive.
    TSizedList()
    {
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        items.SetColumns({"Name", "Size"});
        items.SetSource(SizedRows());
    }
    // A failed QCOMPARE returns from the test function at once; the destructor still restores the
    // locale then.
    ~TSizedList() { QLocale::setDefault(QLocale::c()); }

    // Must stay ahead of `order`, which is built on it and has to be destroyed first.
    TListItems items;
    TListOrder order{items};
};

// Rows of one text column kept as Windows-1251 bytes, which they give for sorting when `giveBytes` is set.
class TByteRows : public TListRows
{
public:
    TByteRows(std::vector<std::string> texts, bool giveBytes) : m_texts(std::move(texts)), m_giveBytes(giveBytes) {}

    int Count() const override { return static_cast<int>(m_texts.size()); }
    QString Text(int row, int column) const override
    {
        return column == 0 ? FromCp1251(m_texts[static_cast<std::size_t>(row)]) : QString();
    }
    // Gives one view per row, in row order, replacing what the vector held. The views point into
    // m_texts, so they hold only while this object lives and its texts stay unchanged. False means
    // that there are no bytes for the column and the cells have to be sorted by Text().
    bool CellBytes(int column, std::vector<std::string_view>& bytes) const override
    {
        if (!m_giveBytes || column != 0) {
            return false;
        }
        bytes.assign(m_texts.begin(), m_texts.end());
        return true;
    }

private:
    std::vector<std::string> m_texts;
    bool m_giveBytes;
};

// Sorts a fresh list of the texts under the current default locale. The rows get their own copy of
// the texts, so one set can be sorted with and without bytes and the results compared.
QList<int> SortedShown(const std::vector<std::string>& texts, bool giveBytes, Qt::SortOrder order)
{
    TListItems items;
    items.SetColumns({"Name"});
    items.SetSource(std::make_unique<TByteRows>(texts, giveBytes));
    TListOrder listOrder(items);
    listOrder.sort(0, order);
    return ShownOrder(listOrder);
}

} // namespace

class TListOrderTest : public QObject
{
    Q_OBJECT

private slots:
    void sortsByColumn_data();
    void sortsByColumn();
    void equalKeysKeepTheirOwnOrder_data();
    void equalKeysKeepTheirOwnOrder();
    void filterNarrowsTheOrderShown_data();
    void filterNarrowsTheOrderShown();
    void keptBytesSortAsTheCollation_data();
    void keptBytesSortAsTheCollation();
    void longListFiltersInItsOwnOrder_data();
    void longListFiltersInItsOwnOrder();
    void heldIndexesFollowTheirRows();
    void refillKeepsSortAndFilter();
};

void TListOrderTest::sortsByColumn_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<Qt::SortOrder>("order");
    QTest::addColumn<QList<int>>("shown");

    // Column -1 means no sort.
    QTest::newRow("own order") << -1 << Qt::AscendingOrder << QList<int>{0, 1, 2, 3, 4, 5};
    // The alphabet's order (ё after е), case aside; equal names in their own order both ways.
    QTest::newRow("text ascending") << 0 << Qt::AscendingOrder << QList<int>{2, 5, 1, 4, 3, 0};
    // Not the ascending list reversed, which would end in 5, 2: the two equal names stay as 2, 5.
    QTest::newRow("text descending") << 0 << Qt::DescendingOrder << QList<int>{0, 3, 4, 1, 2, 5};
    // By value, not by text ("100 KB" < "20 KB"); equal sizes in their own order both ways.
    QTest::newRow("number ascending") << 1 << Qt::AscendingOrder << QList<int>{3, 0, 2, 1, 4, 5};
    // The sizes run 1000, 100, 100, 20, 9, 3; rows 1 and 4 with size 100 keep that order.
    QTest::newRow("number descending") << 1 << Qt::DescendingOrder << QList<int>{5, 1, 4, 2, 0, 3};
    // No cell there has a text, so all keys are equal and the rows keep their own order, while
    // SortColumn() still reports 7.
    QTest::newRow("column past the last") << 7 << Qt::AscendingOrder << QList<int>{0, 1, 2, 3, 4, 5};
}

void TListOrderTest::sortsByColumn()
{
    QFETCH(int, column);
    QFETCH(Qt::SortOrder, order);
    QFETCH(QList<int>, shown);

    TSizedList list;
    QSignalSpy arranged(&list.order, &TListOrder::Arranged);
    list.order.sort(column, order);
    QCOMPARE(ShownOrder(list.order), shown);
    QCOMPARE(list.order.SortColumn(), column);
    // Checked before the next sort() call, which is not part of this count.
    QCOMPARE(arranged.count(), 1);
    // Taking the sort away must bring the own order back from any arrangement, not just from an
    // unsorted list.
    list.order.sort(-1);
    QCOMPARE(ShownOrder(list.order), QList<int>({0, 1, 2, 3, 4, 5}));
}

void TListOrderTest::equalKeysKeepTheirOwnOrder_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<Qt::SortOrder>("order");
    QTest::newRow("text ascending") << 0 << Qt::AscendingOrder;
    QTest::newRow("text descending") << 0 << Qt::DescendingOrder;
    QTest::newRow("number ascending") << 1 << Qt::AscendingOrder;
    QTest::newRow("number descending") << 1 << Qt::DescendingOrder;
}

void TListOrderTest::equalKeysKeepTheirOwnOrder()
{
    QFETCH(int, column);
    QFETCH(Qt::SortOrder, order);

    // Enough rows that a sort which is not stable mixes those of one key.
    std::vector<TSizedRows::TRow> rows;
    // The keys cycle 0, 1, 2 as i grows (i = 4: 28 % 3 = 1), giving 67, 67 and 66 rows of a key.
    // Name and size come from the same key, so one check serves both columns.
    for (int i = 0; i < 200; ++i) {
        rows.push_back({QString(QChar('a' + (i * 7) % 3)), (i * 7) % 3});
    }
    TListItems items;
    items.SetColumns({"Name", "Size"});
    items.SetSource(std::make_unique<TSizedRows>(std::move(rows)));
    TListOrder listOrder(items);
    listOrder.sort(column, order);
    const QList<int> shown = ShownOrder(listOrder);
    QCOMPARE(shown.size(), 200);
    for (int i = 1; i < shown.size(); ++i) {
        // The key is worked out again from the list row number with the formula that filled the
        // rows; the two have to change together.
        const int key = shown[i] * 7 % 3;
        const int before = shown[i - 1] * 7 % 3;
        QVERIFY2(order == Qt::AscendingOrder ? before <= key : before >= key, "rows out of their key's order");
        // Rows of one key must rise by list row in a descending sort too.
        if (key == before) {
            QVERIFY2(shown[i - 1] < shown[i], "rows of one key out of their own order");
        }
    }
}

void TListOrderTest::keptBytesSortAsTheCollation_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<std::vector<std::string>>("texts");
    QTest::addColumn<QList<int>>("bytesOrder"); // the rows ascending by their bytes
    QTest::addColumn<bool>("collatedAsBytes");  // whether the collation agrees

    // Digits before letters, a text before its longer forms, equal texts in their own order.
    const std::vector<std::string> plain = {"user10", "b", "user1", "a1", "9z", "user1", "a", "user01"};
    // "9z", "a", "a1", "b", "user01", "user1" twice, "user10". The equal texts are rows 2 and 5
    // and stay in that order; "user01" precedes "user1" because '0' is less than '1'.
    const QList<int> plainOrder = {4, 6, 3, 1, 7, 2, 5, 0};
    QTest::newRow("plain, C") << QLocale::c() << plain << plainOrder << true;
    QTest::newRow("plain, English") << QLocale(QLocale::English, QLocale::UnitedStates) << plain << plainOrder << true;
    QTest::newRow("plain, Russian") << QLocale(QLocale::Russian, QLocale::Russia) << plain << plainOrder << true;
    // Russian puts Cyrillic letters first.
    QTest::newRow("Cyrillic") << QLocale(QLocale::Russian, QLocale::Russia)
                              << std::vector<std::string>{"\xE1", "a", "\xE0", "z"} << QList<int>{1, 3, 2, 0} << false;
    // Danish sorts "aa" as one letter after "z": plain texts, but not in the order of their bytes there.
    QTest::newRow("plain, Danish") << QLocale(QLocale::Danish, QLocale::Denmark)
                                   << std::vector<std::string>{"aa", "z", "ab"} << QList<int>{0, 2, 1} << false;
}

// Rows that give their bytes are shown in the very order the collation gives, both ways.
void TListOrderTest::keptBytesSortAsTheCollation()
{
    QFETCH(QLocale, locale);
    QFETCH(std::vector<std::string>, texts);
    QFETCH(QList<int>, bytesOrder);
    QFETCH(bool, collatedAsBytes);

    // Must come before the collator and the sorts, which take the default locale. It is restored
    // below ahead of the first QSKIP or QCOMPARE, as those can leave the function early.
    QLocale::setDefault(locale);
    const QCollator collator{QLocale()};
    // Asks the collator directly whether it puts the first three rows of the byte order in that
    // same order. Three are enough for the cases expected to differ: in "Cyrillic" the third is
    // the first Cyrillic letter, which Russian puts before "a" and "z", and "plain, Danish" has
    // just three texts.
    const bool collated = collator.compare(FromCp1251(texts[static_cast<std::size_t>(bytesOrder[0])]),
                                           FromCp1251(texts[static_cast<std::size_t>(bytesOrder[1])])) < 0 &&
                          collator.compare(FromCp1251(texts[static_cast<std::size_t>(bytesOrder[1])]),
                                           FromCp1251(texts[static_cast<std::size_t>(bytesOrder[2])])) < 0;
    const QList<int> byBytes = SortedShown(texts, true, Qt::AscendingOrder);
    const QList<int> byCollation = SortedShown(texts, false, Qt::AscendingOrder);
    // Descending is compared on its own, since equal texts keep their order and so it is not the
    // ascending list turned round.
    const QList<int> byBytesDown = SortedShown(texts, true, Qt::DescendingOrder);
    const QList<int> byCollationDown = SortedShown(texts, false, Qt::DescendingOrder);
    QLocale::setDefault(QLocale::c());
    // Skips just where a difference is expected but this system's collation has none; the case
    // would then prove nothing.
    if (!collatedAsBytes && collated) {
        QSKIP("this system's collation for the locale sorts these texts as their bytes");
    }
    QCOMPARE(byBytes, byCollation);
    QCOMPARE(byBytesDown, byCollationDown);
    // Confirms that the case is of the kind its data claims. Without it a "Cyrillic" case whose
    // collation happened to match the bytes would pass unnoticed.
    QCOMPARE(byCollation == bytesOrder, collatedAsBytes);
}

void TListOrderTest::longListFiltersInItsOwnOrder_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<Qt::SortOrder>("order");
    QTest::newRow("own order") << -1 << Qt::AscendingOrder;
    QTest::newRow("sorted down") << 0 << Qt::DescendingOrder;
}

// A list long enough to be filtered in several runs shows exactly the matching rows, in the order it had.
void TListOrderTest::longListFiltersInItsOwnOrder()
{
    QFETCH(int, column);
    QFETCH(Qt::SortOrder, order);

    // The length has to stay above what is filtered in one go, or the joining of the runs is no
    // longer tested.
    constexpr int Rows = 200000; // three runs
    std::vector<std::string> texts;
    texts.reserve(Rows);
    for (int i = 0; i < Rows; ++i) {
        std::string text(1, 'n'); // appended: GCC 12 warns falsely (-Wrestrict) on "n" + std::string at -O3
        text += std::to_string(i);
        texts.push_back(std::move(text));
    }
    TListItems items;
    items.SetColumns({"Name"});
    items.SetSource(std::make_unique<TByteRows>(texts, true));
    TListOrder listOrder(items);
    listOrder.sort(column, order);
    // The full order before filtering is the reference for the order of the filtered rows.
    const QList<int> all = ShownOrder(listOrder);
    QCOMPARE(all.size(), Rows);
    listOrder.SetFilter(QStringLiteral("77"));
    // Built by a plain substring search over the texts (row 77 is "n77", row 1770 is "n1770"), in
    // the order of `all`. Runs joined in the wrong order, or a match lost or doubled at a run's
    // edge, would make the lists differ.
    QList<int> expected;
    for (const int row : all) {
        if (texts[static_cast<std::size_t>(row)].find("77") != std::string::npos) {
            expected.append(row);
        }
    }
    QCOMPARE(ShownOrder(listOrder), expected);
}

void TListOrderTest::filterNarrowsTheOrderShown_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<int>("column");
    QTest::addColumn<QList<int>>("shown");

    QTest::newRow("any case") << QString::fromUtf8("АНН") << -1 << QList<int>{2, 5};
    // "100" is found inside "1000 KB" too, hence row 5.
    QTest::newRow("second column") << QStringLiteral("100") << -1 << QList<int>{1, 4, 5};
    // The filter reads the shown text, unit and space included, without regard to case: "20 KB"
    // and "100 KB" hold "0 k", "9 KB" and "3 KB" do not.
    QTest::newRow("inside a cell") << QStringLiteral("0 k") << -1 << QList<int>{1, 2, 4, 5};
    QTest::newRow("in the sort's order") << QStringLiteral("100") << 1 << QList<int>{1, 4, 5};
    // Of the matching rows 1, 2, 4 and 5 both "Анна" come first, then "борис" and "Ева".
    QTest::newRow("in the sort's order by name") << QStringLiteral("0 K") << 0 << QList<int>{2, 5, 1, 4};
    QTest::newRow("nothing") << QStringLiteral("zz") << 0 << QList<int>{};
    QTest::newRow("empty shows all") << QString() << 1 << QList<int>{3, 0, 2, 1, 4, 5};
}

void TListOrderTest::filterNarrowsTheOrderShown()
{
    QFETCH(QString, filter);
    QFETCH(int, column);
    QFETCH(QList<int>, shown);

    TSizedList list;
    // The sort is in place before the filter, so the filter has to keep an arrangement it did not
    // make.
    list.order.sort(column);
    list.order.SetFilter(filter);
    QCOMPARE(ShownOrder(list.order), shown);
    QCOMPARE(list.order.rowCount(), shown.size());
    QCOMPARE(list.order.Total(), 6);
    // A hidden row has no place, so ShownRow() must be negative for exactly the rows missing from
    // `shown`.
    for (int row = 0; row < list.order.Total(); ++row) {
        QCOMPARE(list.order.ShownRow(row) >= 0, shown.contains(row));
    }
    // One past the end on either side gives -1: list row 6 of six, and the shown row just behind
    // the last, which is shown row 0 when nothing matches.
    QCOMPARE(list.order.ShownRow(6), -1);
    QCOMPARE(list.order.ListRow(static_cast<int>(shown.size())), -1);
    if (!shown.isEmpty()) {
        // The column must pass through unchanged while the row is mapped; with nothing shown there
        // is no first row to ask for.
        QCOMPARE(list.order.mapToSource(list.order.index(0, 1)), list.items.index(shown.first(), 1));
    }
}

void TListOrderTest::heldIndexesFollowTheirRows()
{
    TSizedList list;
    // Taken before any sort, when shown rows and list rows are the same: "Анна" is list row 2 and
    // "борис" list row 1.
    const QPersistentModelIndex anna(list.order.index(2, 1));
    const QPersistentModelIndex boris(list.order.index(1, 0));
    list.order.sort(1, Qt::DescendingOrder);
    // By size descending the list rows are 5, 1, 4, 2, 0, 3, so list row 2 is at place 3.
    QCOMPARE(anna.row(), 3);
    QCOMPARE(anna.column(), 1);
    QCOMPARE(list.order.mapToSource(anna).row(), 2);
    list.order.SetFilter(QString::fromUtf8("нн"));
    // The filter leaves list rows 5 and 2, both "Анна", so the held one moves up to place 1.
    QCOMPARE(anna.row(), 1);
    QVERIFY(!boris.isValid()); // filtered out
}

void TListOrderTest::refillKeepsSortAndFilter()
{
    TSizedList list;
    list.order.sort(1);
    list.order.SetFilter(QStringLiteral("0"));
    // Made after the sort and the filter, so that it counts just what the refill causes.
    QSignalSpy arranged(&list.order, &TListOrder::Arranged);
    list.items.SetSource(std::make_unique<TSizedRows>(
        std::vector<TSizedRows::TRow>{{QStringLiteral("a"), 50}, {QStringLiteral("b"), 7}, {QStringLiteral("c"), 10}}));
    // Sort and filter are applied to the new rows in one arrangement, not one each.
    QCOMPARE(arranged.count(), 1);
    // "7 KB" has no zero and drops out; of the others 10 (row 2) comes before 50 (row 0).
    QCOMPARE(ShownOrder(list.order), QList<int>({2, 0}));
}

QTEST_MAIN(TListOrderTest)
#include "ListOrderTest.moc"
