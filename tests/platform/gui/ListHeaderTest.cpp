#include "platform/gui/ListHeader.h"

#include "tests/platform/gui/ListFixture.h"

#include <QApplication>
#include <QHeaderView>
#include <QTest>

namespace {

// The rows of `image` in which any pixel differs from `before`, with the count of differing pixels in each.
QList<int> ChangedRowWidths(const QImage& before, const QImage& image, int left, int right)
{
    QList<int> widths;
    for (int y = 0; y < image.height(); ++y) {
        int count = 0;
        for (int x = left; x < right; ++x) {
            count += before.pixel(x, y) != image.pixel(x, y) ? 1 : 0;
        }
        if (count > 0) {
            widths.append(count);
        }
    }
    return widths;
}

} // namespace

class TListHeaderTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty()); }

    void pastTheLastSectionLooksAsAnEmptySection();
    void sortArrowPointsUpForAscending();
};

void TListHeaderTest::pastTheLastSectionLooksAsAnEmptySection()
{
    TNamesList list(CollationNames());
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    QHeaderView* header = list.view->header();
    const int end = header->length();
    QVERIFY(end + 20 < list.view->viewport()->width());

    // Past the last section the header looks as an empty section does: as the caption-less middle of one.
    const QImage headerImage = header->viewport()->grab().toImage();
    const int y = headerImage.height() / 2;
    const QColor inSection = headerImage.pixelColor(header->sectionViewportPosition(1) + 90, y);
    const QColor pastEnd = headerImage.pixelColor(end + 10, y);
    QCOMPARE(pastEnd, inSection);
}

void TListHeaderTest::sortArrowPointsUpForAscending()
{
    TNamesList list(CollationNames());
    QVERIFY(QTest::qWaitForWindowExposed(&list.parent));
    QHeaderView* header = list.view->header();
    // The arrow is what the sort adds to the section past its caption: narrow at the top for an ascending sort
    // (as ▲), narrow at the bottom for a descending one.
    const QImage plain = header->viewport()->grab().toImage();
    const int left = header->sectionViewportPosition(1) + header->sectionSize(1) / 2;
    const int right = header->sectionViewportPosition(1) + header->sectionSize(1);
    for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        list.ClickHeader(1);
        QCOMPARE(list.view->Order().SortOrder(), order);
        const QList<int> widths = ChangedRowWidths(plain, header->viewport()->grab().toImage(), left, right);
        QVERIFY2(widths.size() >= 3, "no sort arrow drawn");
        if (order == Qt::AscendingOrder) {
            QVERIFY2(widths.first() < widths.last(), "ascending does not show an arrow pointing up");
        } else {
            QVERIFY2(widths.first() > widths.last(), "descending does not show an arrow pointing down");
        }
    }
}

QTEST_MAIN(TListHeaderTest)
#include "ListHeaderTest.moc"
