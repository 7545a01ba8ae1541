/*
 * Checks a list's row store as a Qt table model: which change signals it sends as rows come in,
 * and whether texts and images come back intact by Item() and by data(). Every test sets the
 * columns of a fresh TListItems first and fills rows after. Signals are counted with spies, so the
 * point at which a spy is made decides which changes it sees.
 */
#include "platform/gui/ListItems.h"

#include "tests/platform/gui/ListFixture.h"

#include <QSignalSpy>
#include <QTest>

class TListItemsTest : public QObject
{
    Q_OBJECT

private slots:
    void bulkUpdateResetsViewsOnce();
    void singleAddInsertsOneRow();
    void cellsShowCaptionSubItemsAndImage();
    // Plain rows: every text must come back exactly as it went in, through Item() and through the model's cells
    // alike.
    void textsComeBackUnchanged_data();
    void textsComeBackUnchanged();
    void cellsPastTheRowAreEmpty();
};

void TListItemsTest::bulkUpdateResetsViewsOnce()
{
    TListItems items;
    items.SetColumns({"a", "b", "c"});
    QSignalSpy resets(&items, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&items, &QAbstractItemModel::rowsInserted);
    {
        // Updates nest: the end of the inner one must stay silent, and the end of the outer one
        // gives a single reset for the Clear() and all 1000 adds.
        TListUpdate outer(items);
        items.Clear();
        {
            TListUpdate inner(items);
            for (int i = 0; i < 1000; ++i) {
                items.Add(NumberedRow(i));
            }
        }
        QCOMPARE(resets.count(), 0);
    }
    QCOMPARE(resets.count(), 1);
    QCOMPARE(inserts.count(), 0);
    QCOMPARE(items.rowCount(), 1000);

    // SetRows() outside an update makes one reset of its own, so the count goes from 1 to 2, and
    // it replaces the 1000 rows instead of adding to them.
    items.SetRows({NumberedRow(7), NumberedRow(12)});
    QCOMPARE(resets.count(), 2);
    QCOMPARE(items.rowCount(), 2);
    QCOMPARE(items.Item(1).Caption, QStringLiteral("12"));
}

void TListItemsTest::singleAddInsertsOneRow()
{
    TListItems items;
    items.SetColumns({"a"});
    items.Add(NumberedRow(0));
    // Made after the first Add(), so that it counts just the second.
    QSignalSpy inserts(&items, &QAbstractItemModel::rowsInserted);
    items.Add(NumberedRow(1));
    QCOMPARE(inserts.count(), 1);
    // The arguments of rowsInserted are parent, first and last: a row added behind row 0 is the
    // range 1 to 1.
    QCOMPARE(inserts[0][1].toInt(), 1);
    QCOMPARE(inserts[0][2].toInt(), 1);
}

void TListItemsTest::cellsShowCaptionSubItemsAndImage()
{
    // Declared before the items, which get just a pointer to it, so that it outlives them.
    TImageList images;
    images.Add(QIcon(QPixmap(16, 16)));
    images.Add(QIcon(QPixmap(16, 16)));
    TListItems items;
    items.SetColumns({"No", "Name", "Rights", "Extra"});
    items.SetImages(&images);
    items.Add({"7", {"ivanov", "User"}, 1});
    items.Add({"8", {}, -1});
    QCOMPARE(items.columnCount(), 4);
    QCOMPARE(items.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Name"));
    QCOMPARE(items.data(items.index(0, 0)).toString(), QStringLiteral("7"));
    QCOMPARE(items.data(items.index(0, 1)).toString(), QStringLiteral("ivanov"));
    QCOMPARE(items.data(items.index(0, 2)).toString(), QStringLiteral("User"));
    QCOMPARE(items.data(items.index(0, 3)).toString(), QString()); // fewer sub-items than columns
    // QIcon has no equality operator; copies of one icon share their cache key, which also tells
    // image 1 from image 0.
    QCOMPARE(items.data(items.index(0, 0), Qt::DecorationRole).value<QIcon>().cacheKey(), images.Image(1).cacheKey());
    QVERIFY(!items.data(items.index(0, 1), Qt::DecorationRole).isValid());
    QVERIFY(!items.data(items.index(1, 0), Qt::DecorationRole).isValid());
    QVERIFY(!(items.flags(items.index(0, 0)) & Qt::ItemIsEditable));
}

void TListItemsTest::textsComeBackUnchanged_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("subItems");
    QTest::addColumn<int>("image");

    QTest::newRow("ascii") << QStringLiteral("17") << QStringList{"a1b2c3", "user01", "Admin"} << 1;
    QTest::newRow("cyrillic") << QString::fromUtf8("Пользователь") << QStringList{QString::fromUtf8("Да"), "x"} << 0;
    // Empty sub-items count as cells: dropping the two leading ones would move "last" to another
    // column.
    QTest::newRow("empty cells") << QString() << QStringList{"", "", "last"} << -1;
    QTest::newRow("no sub-items") << QStringLiteral("only") << QStringList{} << 0;
    QTest::newRow("zero character inside")
        << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << QStringList{QString(QChar(0))} << 0;
    QTest::newRow("two-unit character") << QString::fromUtf8("\xF0\x9F\x98\x80 smile")
                                        << QStringList{QString::fromUtf8("\xE2\x82\xAC")} << 1;
    // 70000 characters do not fit a 16-bit length, which would wrap to 70000 - 65536 = 4464.
    QTest::newRow("longer than 65535") << QString(70000, QChar('w')) << QStringList{QString(300, QChar(0x0416))} << 0;
}

void TListItemsTest::textsComeBackUnchanged()
{
    QFETCH(QString, caption);
    QFETCH(QStringList, subItems);
    QFETCH(int, image);

    TListItems items;
    items.SetColumns({"c0", "c1", "c2", "c3"});
    // A row ahead of the tested one shows mixed-up row offsets; it is read again below to see that
    // the second Add() left it alone.
    items.Add({QStringLiteral("first"), {QStringLiteral("x")}, 0});
    items.Add({caption, subItems, image});
    QCOMPARE(items.Count(), 2);

    const TListItem back = items.Item(1);
    QCOMPARE(back.Caption, caption);
    QCOMPARE(back.SubItems, subItems);
    QCOMPARE(back.ImageIndex, image);
    QCOMPARE(items.data(items.index(1, 0)).toString(), caption);
    // Column 0 is the caption, so sub-item i stands in column i + 1; with four columns at most
    // three sub-items have a cell.
    for (int i = 0; i < subItems.size() && i + 1 < items.columnCount(); ++i) {
        QCOMPARE(items.data(items.index(1, i + 1)).toString(), subItems[i]);
    }
    QCOMPARE(items.Item(0).Caption, QStringLiteral("first"));

    items.SetRows({{caption, subItems, image}});
    QCOMPARE(items.Item(0).SubItems, subItems);
}

void TListItemsTest::cellsPastTheRowAreEmpty()
{
    TListItems items;
    items.SetColumns({"c0", "c1", "c2"});
    items.Add({QStringLiteral("1"), {QStringLiteral("one")}, 0});
    QCOMPARE(items.data(items.index(0, 1)).toString(), QStringLiteral("one"));
    QCOMPARE(items.data(items.index(0, 2)).toString(), QString());
}

QTEST_MAIN(TListItemsTest)
#include "ListItemsTest.moc"
