/*
 * Fills the header strip past the last visible section with an empty one after Qt has painted its
 * own, and swaps the two sort arrow directions whenever a section's style option is made.
 */
#include "platform/gui/ListHeader.h"

#include <QPainter>
#include <QStyleOptionHeader>

void TListHeader::paintEvent(QPaintEvent* event)
{
    QHeaderView::paintEvent(event);
    int end = 0;
    // Goes through the sections in visual order from the right; the first one not hidden ends
    // furthest right. With all of them hidden, end stays 0 and the empty section takes the whole
    // width.
    for (int i = count() - 1; i >= 0; --i) {
        const int logical = logicalIndex(i);
        if (!isSectionHidden(logical)) {
            end = sectionViewportPosition(logical) + sectionSize(logical);
            break;
        }
    }
    const int width = viewport()->width();
    if (end >= width) {
        return;
    }
    // The rest of the width as one more section without a caption.
    QPainter painter(viewport());
    QStyleOptionHeader option;
    option.initFrom(this);
    option.orientation = Qt::Horizontal;
    option.state |= QStyle::State_Raised | QStyle::State_Horizontal;
    if (isEnabled()) {
        option.state |= QStyle::State_Enabled;
    }
    option.rect = QRect(end, 0, width - end, viewport()->height());
    option.section = count();
    option.position = QStyleOptionHeader::End;
    style()->drawControl(QStyle::CE_Header, &option, &painter, this);
}

void TListHeader::initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const
{
    // The base call sets sortIndicator, so the swap must follow it; a section without an arrow
    // matches neither case.
    QHeaderView::initStyleOptionForIndex(option, logicalIndex);
    // Qt's header points the arrow the other way round.
    if (option->sortIndicator == QStyleOptionHeader::SortDown) {
        option->sortIndicator = QStyleOptionHeader::SortUp;
    } else if (option->sortIndicator == QStyleOptionHeader::SortUp) {
        option->sortIndicator = QStyleOptionHeader::SortDown;
    }
}
