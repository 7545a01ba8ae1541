/*
 * Drives the list view with simulated mouse and keyboard input and checks what the user gets:
 * selection, sorting, the quick filter, copied and CSV text, painting, tooltips and column widths.
 * Two row numberings meet here: ItemIndex() and SelectedRows() count list rows, while the view's
 * model, visualRect() and currentIndex() count rows as shown, and the two part once the list is
 * sorted or filtered. Every test waits until its window is exposed before it clicks, types or
 * measures. Focus, tooltips and layout may settle later, so those are polled with the QTRY macros.
 */
#include "platform/gui/ListView.h"

#include "tests/platform/gui/ListFixture.h"

#include <cstdlib>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

namespace {

// Types `text` as key presses carrying each character (QTest::keyClicks takes only ASCII).
void TypeKeys(QWidget* widget, const QString& text)
{
    // The key code says nothing; the edit takes the character from the event's text.
    for (const QChar c : text) {
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Colours alike up to the shading a style gives a band.
bool Near(const QColor& a, const QColor& b)
{
    // At most 8 steps of 255 apart in each of the channels: 200 and 208 are alike, 200 and 209 are
    // not.
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
           std::abs(a.blue() - b.blue()) <= 8;
}

// The row numbers in the tests rest on this order: 0 "Яков", 1 "борис", 2 "Анна", 3 "ёж", 4
// "Борислав", with captions one higher.
const QStringList Names = CollationNames();

} // namespace

class TListViewTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs after every test function and data row; waits for windows such as a closing tooltip to
    // go, so that none of them reaches into the next test.
    void cleanup() { QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty()); }

    void clickSelectsWholeRowAndDoubleClickIsReported();
    void headerClickSortsByCollationAndSelectionFollows();
    void sortAndSelectionSurviveRefill();
    void extendedSelectionWithControlAndShift();
    void quickFilterNarrowsAndEscapeEndsIt_data();
    void quickFilterNarrowsAndEscapeEndsIt();
    void copiedTextIsTabSeparatedWithHeader();
    void csvIsQuotedWithBomAndShowsWhatIsShown();
    void csvGuardsCellsThatSpreadsheetsTakeForFormulas();
    void downWithoutSelectionSelectsFirstRow();
    void selectedHighlightRunsToTheRightEdge();
    void cutOffCellShowsItsWholeTextAsTooltip();
    void lastColumnGivesWayWhileTheColumnsFit();
};

void TListViewTest::clickSelectsWholeRowAndDoubleClickIsReported()
{
    TListView view;
    view.SetColumns({{"No", 50}, {"Name", 100}});
    view.Items().SetRows({NumberedRow(1), NumberedRow(2), NumberedRow(3)});
    view.resize(300, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.ItemIndex(), -1);

    QSignalSpy downs(&view, &TListView::MouseDown);
    // The click goes into the second column on purpose: the caption cell has to become selected
    // with it.
    const QRect second = view.visualRect(view.model()->index(1, 1));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, second.center());
    QCOMPARE(view.ItemIndex(), 1);
    QCOMPARE(view.SelectedRows(), QList<int>({1}));
    QCOMPARE(view.selectionModel()->selectedIndexes().size(), 2); // the whole row
    QCOMPARE(downs.count(), 1);
    // The third argument of MouseDown tells a double click from a single one.
    QCOMPARE(downs[0][2].toBool(), false);

    const QRect third = view.visualRect(view.model()->index(2, 0));
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, third.center());
    QCOMPARE(view.SelectedRows(), QList<int>({2}));
    // The number of reports is left open, as plain presses may be reported too; the last one must
    // be the double click.
    QVERIFY(!downs.isEmpty());
    QCOMPARE(downs.last()[2].toBool(), true);

    // Selecting by index, and clearing.
    view.SetItemIndex(0);
    QCOMPARE(view.SelectedRows(), QList<int>({0}));
    // -1 clears the selection, and reads back as the same -1 that an untouched list gives.
    view.SetItemIndex(-1);
    QCOMPARE(view.ItemIndex(), -1);
}

void TListViewTest::headerClickSortsByCollationAndSelectionFollows()
{
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    TNamesList list(Names);
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    // The list is not sorted yet, so shown row 3 is list row 3.
    list.ClickRow(3); // "ёж"
    QCOMPARE(list.view->SelectedRows(), QList<int>({3}));

    list.ClickHeader(1);
    // The alphabet's order (ё beside е), case aside; not the order of the code points.
    QCOMPARE(list.Shown(),
             QStringList({QString::fromUtf8("Анна"), QString::fromUtf8("борис"), QString::fromUtf8("Борислав"),
                          QString::fromUtf8("ёж"), QString::fromUtf8("Яков")}));
    QVERIFY(list.view->header()->isSortIndicatorShown());
    QCOMPARE(list.view->header()->sortIndicatorSection(), 1);
    QCOMPARE(list.view->header()->sortIndicatorOrder(), Qt::AscendingOrder);
    // After the ascending sort "ёж" is at shown row 3 as well as list row 3, so these two checks
    // cannot tell the numberings apart; the descending sort below does.
    QCOMPARE(list.view->SelectedRows(), QList<int>({3}));
    QCOMPARE(list.view->currentIndex().row(), 3);

    list.ClickHeader(1);
    QCOMPARE(list.view->header()->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(list.Shown().first(), QString::fromUtf8("Яков"));
    QCOMPARE(list.view->SelectedRows(), QList<int>({3}));
    // Descending puts "ёж" at shown row 1, right under "Яков", while SelectedRows() and
    // ItemIndex() still name list row 3.
    QCOMPARE(list.view->currentIndex().row(), 1);
    QCOMPARE(list.view->ItemIndex(), 3);
    QLocale::setDefault(QLocale::c());
}

void TListViewTest::sortAndSelectionSurviveRefill()
{
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    TNamesList list(Names);
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    list.ClickHeader(1);
    list.ClickRow(0);                      // "Анна", caption "3"
    list.ClickRow(4, Qt::ControlModifier); // "Яков", caption "1"
    // Shown rows 0 and 4 are list rows 2 and 0; SelectedRows() gives them rising by list row, not
    // in the order of the clicks.
    QCOMPARE(list.view->SelectedRows(), QList<int>({0, 2}));

    // A refill in another order, one row more: the rows are found again by their captions.
    list.view->Items().SetRows({{"9", {QString::fromUtf8("Вера")}, -1},
                                {"1", {QString::fromUtf8("Яков")}, -1},
                                {"3", {QString::fromUtf8("Анна")}, -1},
                                {"4", {QString::fromUtf8("ёж")}, -1}});
    QCOMPARE(list.Shown(), QStringList({QString::fromUtf8("Анна"), QString::fromUtf8("Вера"), QString::fromUtf8("ёж"),
                                        QString::fromUtf8("Яков")}));
    // Captions "1" and "3" are now list rows 1 and 2. A selection kept by number would have stayed
    // at 0 and 2 and taken in "Вера".
    QCOMPARE(list.view->SelectedRows(), QList<int>({1, 2}));
    // The current row was "Яков", the last one clicked, and it too follows its caption. Reading
    // its name through the shown row avoids a fixed position.
    QCOMPARE(list.view->model()->index(list.view->currentIndex().row(), 1).data().toString(),
             QString::fromUtf8("Яков"));
    QLocale::setDefault(QLocale::c());
}

void TListViewTest::extendedSelectionWithControlAndShift()
{
    TNamesList list(Names);
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    list.ClickRow(1);
    // Shift selects the range from the last plain click, rows 1 to 3; Control then takes row 2 out
    // without touching the others.
    list.ClickRow(3, Qt::ShiftModifier);
    QCOMPARE(list.view->SelectedRows(), QList<int>({1, 2, 3}));
    list.ClickRow(2, Qt::ControlModifier);
    QCOMPARE(list.view->SelectedRows(), QList<int>({1, 3}));
    list.view->setFocus();
    QTest::keyClick(list.view, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(list.view->SelectedRows(), QList<int>({0, 1, 2, 3, 4}));
}

void TListViewTest::quickFilterNarrowsAndEscapeEndsIt_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("lower case finds upper")
        << QString::fromUtf8("бор") << QStringList({QString::fromUtf8("борис"), QString::fromUtf8("Борислав")});
    QTest::newRow("upper case finds lower") << QString::fromUtf8("ЁЖ") << QStringList({QString::fromUtf8("ёж")});
    // No name holds a digit, so the match comes from the caption column: "3" belongs to "Анна".
    QTest::newRow("any column") << QStringLiteral("3") << QStringList({QString::fromUtf8("Анна")});
    QTest::newRow("inside a word") << QString::fromUtf8("нн") << QStringList({QString::fromUtf8("Анна")});
    QTest::newRow("nothing") << QStringLiteral("zz") << QStringList();
}

void TListViewTest::quickFilterNarrowsAndEscapeEndsIt()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, shown);
    TNamesList list(Names);
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    // Taken before the filter opens, as the reference for the list not moving.
    const QRect listPlace = list.view->geometry();
    QSignalSpy counts(list.view, &TListView::ShownChanged);
    list.view->ShowFilter();
    QLineEdit* edit = list.view->FilterEdit();
    QVERIFY(edit && edit->isVisible());
    QTRY_VERIFY(edit->hasFocus());
    // Over the list's top edge, in the list's parent; the list keeps its place.
    QCOMPARE(edit->parentWidget(), &list.parent);
    // QRect::bottom() is the last pixel row inside the rectangle, so the edit and the list share
    // one pixel line, and the rest of the edit lies above the list.
    QCOMPARE(edit->geometry().bottom(), listPlace.top());
    QCOMPARE(edit->geometry().right(), listPlace.right());
    QCOMPARE(list.view->geometry(), listPlace);

    TypeKeys(edit, typed);
    QCOMPARE(list.Shown(), shown);
    QVERIFY(!counts.isEmpty());
    // ShownChanged carries the rows shown, the rows in all and whether a filter is on: 2, 5, true
    // for "бор". Typing may send one signal per character, so the last one counts.
    QCOMPARE(counts.last()[0].toInt(), shown.size());
    QCOMPARE(counts.last()[1].toInt(), Names.size());
    QCOMPARE(counts.last()[2].toBool(), true);

    // Escape goes to the edit, not to the list: it hides the edit, shows all rows again and hands
    // the focus back.
    QTest::keyClick(edit, Qt::Key_Escape);
    QVERIFY(!edit->isVisible());
    QCOMPARE(list.Shown().size(), Names.size());
    QCOMPARE(counts.last()[2].toBool(), false);
    QTRY_VERIFY(list.view->hasFocus());
}

void TListViewTest::copiedTextIsTabSeparatedWithHeader()
{
    TNamesList list({QStringLiteral("a\tb"), QStringLiteral("two\nlines"), QStringLiteral("c")});
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    list.ClickRow(0);
    list.ClickRow(1, Qt::ControlModifier);
    // A tab or line break inside a cell turns into a space, as it would otherwise split the cell
    // or the row when pasted. The header line comes along, and the unselected third row does not.
    QCOMPARE(list.view->SelectedText(), QStringLiteral("No\tName\n1\ta b\n2\ttwo lines\n"));
}

void TListViewTest::csvIsQuotedWithBomAndShowsWhatIsShown()
{
    TNamesList list({QStringLiteral("plain"), QStringLiteral("a;b"), QString::fromUtf8("say \"да\""),
                     QStringLiteral("x\ny"), QStringLiteral("skip")});
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    // "a" keeps rows 1 to 3; "x\ny" and "skip" have none. The filter is set past the quick
    // filter's edit, directly on the order.
    list.view->Order().SetFilter(QStringLiteral("a"));
    list.ClickHeader(0);
    list.ClickHeader(0); // descending
    // The byte order mark is put in front as raw bytes because QString::fromUtf8() drops one at
    // the start of its input. Cells with a semicolon, a quote or a line break are quoted, and
    // quotes inside are doubled; "plain" stays bare.
    const QByteArray expected = QByteArray("\xEF\xBB\xBF") + QString::fromUtf8("No;Name\r\n"
                                                                               "3;\"say \"\"да\"\"\"\r\n"
                                                                               "2;\"a;b\"\r\n"
                                                                               "1;plain\r\n")
                                                                 .toUtf8();
    QCOMPARE(list.view->ShownCsv(), expected);
    list.view->Order().SetFilter(QStringLiteral("x"));
    // Unlike in the copied text, the line break stays as it is, since the quotes hold the cell
    // together.
    QCOMPARE(list.view->ShownCsv(), QByteArray("\xEF\xBB\xBFNo;Name\r\n4;\"x\ny\"\r\n"));
}

void TListViewTest::csvGuardsCellsThatSpreadsheetsTakeForFormulas()
{
    TNamesList list({QStringLiteral("=HYPERLINK(\"http://x\")"), QStringLiteral("+cmd"), QStringLiteral("-5"),
                     QStringLiteral("@SUM(A1)"), QStringLiteral("a=b")});
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    // An apostrophe goes before a leading =, + or @, inside the quotes where the cell is quoted as
    // well. "-5" stays a plain number, and in "a=b" the sign is not at the start.
    QCOMPARE(list.view->ShownCsv(), QByteArray("\xEF\xBB\xBFNo;Name\r\n"
                                               "1;\"'=HYPERLINK(\"\"http://x\"\")\"\r\n"
                                               "2;'+cmd\r\n"
                                               "3;-5\r\n"
                                               "4;'@SUM(A1)\r\n"
                                               "5;a=b\r\n"));
}

void TListViewTest::downWithoutSelectionSelectsFirstRow()
{
    TNamesList list(Names);
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    // Sorted first, so that the first row shown need not be list row 0.
    list.ClickHeader(1);
    list.view->setFocus();
    QTRY_VERIFY(list.view->hasFocus());
    QVERIFY(list.view->SelectedRows().isEmpty());
    QTest::keyClick(list.view, Qt::Key_Down);
    // The first row as shown ("Анна" under any collation that puts А first).
    QCOMPARE(list.view->selectionModel()->selectedRows().size(), 1);
    // The selection model counts shown rows, so 0 is the top row whichever list row it holds.
    QCOMPARE(list.view->selectionModel()->selectedRows().first().row(), 0);
    QCOMPARE(list.view->currentIndex().row(), 0);
    QTest::keyClick(list.view, Qt::Key_Down);
    // The first press lands on the top row instead of passing it; just the second one moves down,
    // and the selection moves along without growing.
    QCOMPARE(list.view->currentIndex().row(), 1);
    QCOMPARE(list.view->selectionModel()->selectedRows().size(), 1);
}

void TListViewTest::selectedHighlightRunsToTheRightEdge()
{
    TNamesList list(Names);
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    list.ClickRow(1);
    QHeaderView* header = list.view->header();
    const int end = header->length();
    // Needs bare space to the right of the last column, or there would be nothing past the columns
    // to sample.
    QVERIFY(end + 20 < list.view->viewport()->width());

    // The selected row's highlight runs on to the list's right edge; the other rows stay plain there.
    const QImage rows = list.view->viewport()->grab().toImage();
    const QRect selected = list.view->visualRect(list.view->model()->index(1, 1));
    const QRect plain = list.view->visualRect(list.view->model()->index(2, 1));
    // The reference colour is taken at the right end of the last cell, away from the start of its
    // short text.
    const QColor highlight = rows.pixelColor(selected.right() - 2, selected.center().y());
    QVERIFY(Near(rows.pixelColor(end + 10, selected.center().y()), highlight));
    QVERIFY(Near(rows.pixelColor(list.view->viewport()->width() - 2, selected.center().y()), highlight));
    // Without this check a view painted in one colour all over would pass the two above.
    QVERIFY(!Near(rows.pixelColor(end + 10, plain.center().y()), highlight));
}

void TListViewTest::cutOffCellShowsItsWholeTextAsTooltip()
{
    const QString longName = QStringLiteral("Konstantinopolsky-Rimsky-Korsakov");
    TNamesList list({QStringLiteral("Ann"), longName});
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    QVERIFY(!list.view->CellCutOff(list.view->model()->index(0, 1)));
    QVERIFY(list.view->CellCutOff(list.view->model()->index(1, 1)));
    // The mouse resting on the cut-off cell brings its whole text up; on a whole one nothing.
    auto rest = [&](int row) {
        // Two moves a pixel apart make sure that the view sees the mouse move within the cell,
        // even if it was already there.
        const QPoint at = list.view->visualRect(list.view->model()->index(row, 1)).center();
        QTest::mouseMove(list.view->viewport(), at - QPoint(1, 0));
        QTest::mouseMove(list.view->viewport(), at);
    };
    rest(1);
    // Tooltips come up after a delay, so this polls instead of checking once.
    QTRY_COMPARE(QToolTip::text(), longName);
    rest(0);
    QTRY_VERIFY(!QToolTip::isVisible());
    // A column wide enough shows it whole: no tooltip is due.
    list.view->setColumnWidth(1, 280);
    // The text is the same as before; just the column's width of 280 decides that it now fits.
    QVERIFY(!list.view->CellCutOff(list.view->model()->index(1, 1)));
}

void TListViewTest::lastColumnGivesWayWhileTheColumnsFit()
{
    QWidget parent;
    parent.resize(400, 200);
    // The parent owns the view and deletes it when it goes out of scope.
    auto* view = new TListView(&parent);
    view->setGeometry(0, 0, 400, 200);
    // 420 pixels of columns in a list of less: the last one gives way, no scroll bar.
    view->SetColumns({{"No", 120}, {"Name", 200}, {"Host", 100}});
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    // The first two columns take 320 of at most 400 pixels, so the last one has to shrink from 100
    // to 80 or less.
    QTRY_VERIFY(view->header()->length() <= view->viewport()->width());
    QVERIFY(!view->horizontalScrollBar()->isVisible());
    // The other columns must not pay for the lack of room.
    QCOMPARE(view->columnWidth(0), 120);
    QCOMPARE(view->columnWidth(1), 200);
    // A wider list gives it back, never more than its own width.
    view->setGeometry(0, 0, 600, 200);
    // 600 pixels have room for all 420; the last column goes back to its own 100 and does not
    // stretch over the remaining space.
    QTRY_COMPARE(view->columnWidth(2), 100);
    view->setGeometry(0, 0, 400, 200);
    QTRY_VERIFY(view->columnWidth(2) < 100);
    // Cells that need the width keep it: then the list scrolls.
    view->Items().SetRows({{QStringLiteral("1"), {QStringLiteral("n"), QStringLiteral("a-very-long-host-name")}, -1}});
    // The long host name does not fit a narrower column, so the full 100 pixels come back although
    // the list is still 400 wide; the 420 pixels then need the scroll bar.
    QTRY_COMPARE(view->columnWidth(2), 100);
    QTRY_VERIFY(view->horizontalScrollBar()->isVisible());
}

QTEST_MAIN(TListViewTest)
#include "ListViewTest.moc"
