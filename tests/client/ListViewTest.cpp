/*
 * Checks the list's item model and its view on their own, with neither a main window nor a server.
 * The model tests count the signals that views listen to and read cells through the standard model
 * calls; the last test shows a real view and clicks on it. Each test builds its own objects, and
 * cleanup waits after each one until no top-level window is left.
 */
#include "platform/gui/ListView.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

namespace {

// Every cell follows from the number: Row(7) has caption 7, sub-items s7 and t7, and image 1.
TListItem Row(int i)
{
    return {QString::number(i), {QStringLiteral("s%1").arg(i), QStringLiteral("t%1").arg(i)}, i % 2};
}

} // namespace

class TListViewTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty()); }

    void bulkUpdateResetsViewsOnce();
    void singleAddInsertsOneRow();
    void cellsShowCaptionSubItemsAndImage();
    void clickSelectsWholeRowAndDoubleClickIsReported();
};

void TListViewTest::bulkUpdateResetsViewsOnce()
{
    TListItems items;
    items.SetColumns({"a", "b", "c"});
    QSignalSpy resets(&items, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&items, &QAbstractItemModel::rowsInserted);
    {
        // Updates nest: the end of the inner one must stay silent, and only the end of the
        // outermost one resets the views. Otherwise 1000 rows could mean 1000 redraws.
        TListUpdate outer(items);
        items.Clear();
        {
            TListUpdate inner(items);
            for (int i = 0; i < 1000; ++i) {
                items.Add(Row(i));
            }
        }
        QCOMPARE(resets.count(), 0);
    }
    QCOMPARE(resets.count(), 1);
    QCOMPARE(inserts.count(), 0);
    QCOMPARE(items.rowCount(), 1000);

    // SetRows replaces everything in one reset of its own, without a TListUpdate around it.
    items.SetRows({Row(7), Row(12)});
    QCOMPARE(resets.count(), 2);
    QCOMPARE(items.rowCount(), 2);
    QCOMPARE(items.Item(1).Caption, QStringLiteral("12"));
}

void TListViewTest::singleAddInsertsOneRow()
{
    TListItems items;
    items.SetColumns({"a"});
    items.Add(Row(0));
    // Attached after the first row is in, so only the second insertion is counted.
    QSignalSpy inserts(&items, &QAbstractItemModel::rowsInserted);
    items.Add(Row(1));
    QCOMPARE(inserts.count(), 1);
    // rowsInserted carries parent, first and last row; first and last are both 1 when a single row
    // lands at index 1.
    QCOMPARE(inserts[0][1].toInt(), 1);
    QCOMPARE(inserts[0][2].toInt(), 1);
}

void TListViewTest::cellsShowCaptionSubItemsAndImage()
{
    TImageList images;
    images.Add(QIcon(QPixmap(16, 16)));
    images.Add(QIcon(QPixmap(16, 16)));
    TListItems items;
    items.SetColumns({"No", "Name", "Rights", "Extra"});
    items.SetImages(&images);
    items.Add({"7", {"ivanov", "User"}, 1});
    // Image -1 stands for no icon, and the empty sub-items leave the other cells blank.
    items.Add({"8", {}, -1});
    QCOMPARE(items.columnCount(), 4);
    QCOMPARE(items.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Name"));
    QCOMPARE(items.data(items.index(0, 0)).toString(), QStringLiteral("7"));
    QCOMPARE(items.data(items.index(0, 1)).toString(), QStringLiteral("ivanov"));
    QCOMPARE(items.data(items.index(0, 2)).toString(), QStringLiteral("User"));
    QCOMPARE(items.data(items.index(0, 3)).toString(), QString()); // fewer sub-items than columns
    // Equal cache keys mean the very same icon, so this shows that image 1 was taken and not image
    // 0.
    QCOMPARE(items.data(items.index(0, 0), Qt::DecorationRole).value<QIcon>().cacheKey(), images.Image(1).cacheKey());
    // The icon belongs to the first column only.
    QVERIFY(!items.data(items.index(0, 1), Qt::DecorationRole).isValid());
    QVERIFY(!items.data(items.index(1, 0), Qt::DecorationRole).isValid());
    QVERIFY(!(items.flags(items.index(0, 0)) & Qt::ItemIsEditable));
}

void TListViewTest::clickSelectsWholeRowAndDoubleClickIsReported()
{
    TListView view;
    view.SetColumns({{"No", 50}, {"Name", 100}});
    view.Items().SetRows({Row(1), Row(2), Row(3)});
    view.resize(300, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.ItemIndex(), -1);

    QSignalSpy downs(&view, &TListView::MouseDown);
    const QRect second = view.visualRect(view.model()->index(1, 1));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, second.center());
    QCOMPARE(view.ItemIndex(), 1);
    QCOMPARE(view.SelectedRows(), QList<int>({1}));
    QCOMPARE(view.selectionModel()->selectedIndexes().size(), 2); // the whole row
    QCOMPARE(downs.count(), 1);
    // The third argument of MouseDown tells a double click from a single one.
    QCOMPARE(downs[0][2].toBool(), false);

    const QRect third = view.visualRect(view.model()->index(2, 0));
    // Qt Test sends a plain press before the double-click event, so several reports may arrive and
    // only the last must be marked double.
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, third.center());
    QCOMPARE(view.SelectedRows(), QList<int>({2}));
    QVERIFY(!downs.isEmpty());
    QCOMPARE(downs.last()[2].toBool(), true);

    // Selecting by index, and clearing.
    view.SetItemIndex(0);
    QCOMPARE(view.SelectedRows(), QList<int>({0}));
    // -1 clears the selection, the same value ItemIndex gives when no row is selected.
    view.SetItemIndex(-1);
    QCOMPARE(view.ItemIndex(), -1);
}

QTEST_MAIN(TListViewTest)
#include "ListViewTest.moc"
