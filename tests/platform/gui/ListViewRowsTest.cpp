// Plain rows of TListItems: every text must come back exactly as it went in, through Item() and through the
// model's cells alike.
#include "platform/gui/ListView.h"

#include <QTest>

class TListViewRowsTest : public QObject
{
    Q_OBJECT

private slots:
    void textsComeBackUnchanged_data();
    void textsComeBackUnchanged();
    void cellsPastTheRowAreEmpty();
};

void TListViewRowsTest::textsComeBackUnchanged_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("subItems");
    QTest::addColumn<int>("image");

    QTest::newRow("ascii") << QStringLiteral("17") << QStringList{"a1b2c3", "user01", "Admin"} << 1;
    QTest::newRow("cyrillic") << QString::fromUtf8("Пользователь") << QStringList{QString::fromUtf8("Да"), "x"} << 0;
    QTest::newRow("empty cells") << QString() << QStringList{"", "", "last"} << -1;
    QTest::newRow("no sub-items") << QStringLiteral("only") << QStringList{} << 0;
    // The zero is put in as a QChar, since a C string would end there. It catches storage that
    // takes zero as the end of a text.
    QTest::newRow("zero character inside")
        << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << QStringList{QString(QChar(0))} << 0;
    // The first character lies beyond 16 bits: four bytes in UTF-8, two units in a QString.
    // Counting characters instead of units would cut the text.
    QTest::newRow("two-unit character") << QString::fromUtf8("\xF0\x9F\x98\x80 smile")
                                        << QStringList{QString::fromUtf8("\xE2\x82\xAC")} << 1;
    // 70000 does not fit a 16-bit length, and 300 Cyrillic letters take 600 bytes in UTF-8, so
    // neither count may be kept in too small a field.
    QTest::newRow("longer than 65535") << QString(70000, QChar('w')) << QStringList{QString(300, QChar(0x0416))} << 0;
}

void TListViewRowsTest::textsComeBackUnchanged()
{
    QFETCH(QString, caption);
    QFETCH(QStringList, subItems);
    QFETCH(int, image);

    TListItems items;
    items.SetColumns({"c0", "c1", "c2", "c3"});
    // Puts the row under test second, where a wrong start position would show; the first row is
    // checked again below for damage.
    items.Add({QStringLiteral("first"), {QStringLiteral("x")}, 0});
    items.Add({caption, subItems, image});
    QCOMPARE(items.Count(), 2);

    const TListItem back = items.Item(1);
    QCOMPARE(back.Caption, caption);
    QCOMPARE(back.SubItems, subItems);
    QCOMPARE(back.ImageIndex, image);
    QCOMPARE(items.data(items.index(1, 0)).toString(), caption);
    // Column 0 is the caption, so sub-item i is in column i + 1. The second condition stops at the
    // last column, as sub-items beyond it have no cell.
    for (int i = 0; i < subItems.size() && i + 1 < items.columnCount(); ++i) {
        QCOMPARE(items.data(items.index(1, i + 1)).toString(), subItems[i]);
    }
    QCOMPARE(items.Item(0).Caption, QStringLiteral("first"));

    // Replaces both rows, so the row under test is now at index 0 and has gone through the bulk
    // path too.
    items.SetRows({{caption, subItems, image}});
    QCOMPARE(items.Item(0).SubItems, subItems);
}

void TListViewRowsTest::cellsPastTheRowAreEmpty()
{
    TListItems items;
    items.SetColumns({"c0", "c1", "c2"});
    items.Add({QStringLiteral("1"), {QStringLiteral("one")}, 0});
    QCOMPARE(items.data(items.index(0, 1)).toString(), QStringLiteral("one"));
    // A row may have fewer sub-items than there are columns; the cell without one gives an empty
    // text.
    QCOMPARE(items.data(items.index(0, 2)).toString(), QString());
}

QTEST_MAIN(TListViewRowsTest)
#include "ListViewRowsTest.moc"
