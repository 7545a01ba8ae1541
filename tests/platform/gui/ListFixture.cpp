/*
 * Supplies rows, names and a small shown list for list view tests. TNamesList fills a view once;
 * tests then click its header or rows and read the names back through Shown() in the model's
 * current order.
 */
#include "tests/platform/gui/ListFixture.h"

#include <vector>

#include <QHeaderView>
#include <QTest>

TListItem NumberedRow(int i)
{
    // Row 3, for example, is "3" with "s3" and "t3", and 3 % 2 = 1 as its last value.
    return {QString::number(i), {QStringLiteral("s%1").arg(i), QStringLiteral("t%1").arg(i)}, i % 2};
}

QStringList CollationNames()
{
    // Mixed case, a shared beginning and ё, which lies outside the а to я range in Unicode, so
    // sorting by code points gives a different order from Russian collation.
    return {QString::fromUtf8("Яков"), QString::fromUtf8("борис"), QString::fromUtf8("Анна"), QString::fromUtf8("ёж"),
            QString::fromUtf8("Борислав")};
}

TNamesList::TNamesList(const QStringList& names)
{
    parent.resize(320, 220);
    view = new TListView(&parent);
    view->setObjectName(QStringLiteral("Names"));
    view->setGeometry(0, 24, 320, 196);
    view->SetColumns({{"No", 40}, {"Name", 100}});
    std::vector<TListItem> rows;
    for (int i = 0; i < names.size(); ++i) {
        rows.push_back({QString::number(i + 1), {names[i]}, -1});
    }
    view->Items().SetRows(std::move(rows));
    parent.show();
}

QStringList TNamesList::Shown() const
{
    QStringList shown;
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        shown.append(view->model()->index(row, 1).data().toString());
    }
    return shown;
}

void TNamesList::ClickHeader(int column)
{
    QHeaderView* header = view->header();
    // The middle of the section, away from the borders where a press would start a column resize.
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
}

void TNamesList::ClickRow(int shown, Qt::KeyboardModifiers modifiers)
{
    const QRect cell = view->visualRect(view->model()->index(shown, 1));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, cell.center());
}
