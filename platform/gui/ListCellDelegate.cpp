#include "platform/gui/ListCellDelegate.h"

#include <QApplication>
#include <QPainter>

namespace {

// A cell with an image: the image this far in from the cell's left edge, the text this far after the image and
// on to the cell's right edge (the next column's text keeps the style's margin from it). The style's own margins,
// three pixels on each side of the image and of the text, leave too little of a 50-pixel column beside a
// 16-pixel image for a 5-digit number.
constexpr int ImageIndent = 1;
constexpr int ImageTextGap = 1;

// Right-to-left cells keep the style's layout.
bool HasImage(const QStyleOptionViewItem& cell)
{
    return (cell.features & QStyleOptionViewItem::HasDecoration) && !cell.icon.isNull() &&
           cell.direction == Qt::LeftToRight;
}

QRect ImagePlace(const QStyleOptionViewItem& cell)
{
    const QSize size = cell.decorationSize;
    return QRect(cell.rect.left() + ImageIndent, cell.rect.top() + (cell.rect.height() - size.height()) / 2,
                 size.width(), size.height());
}

} // namespace

void TListCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    if (!HasImage(cell)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QWidget* widget = cell.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    const QIcon icon = cell.icon;
    const QString text = cell.text;
    // The style paints the background, the selection and the focus; the image and the text follow.
    cell.icon = QIcon();
    cell.text.clear();
    cell.features &= ~(QStyleOptionViewItem::HasDecoration | QStyleOptionViewItem::HasDisplay);
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

    const bool enabled = cell.state & QStyle::State_Enabled;
    const bool selected = cell.state & QStyle::State_Selected;
    const QRect image = ImagePlace(cell);
    icon.paint(painter, image, Qt::AlignCenter,
               !enabled ? QIcon::Disabled : (selected ? QIcon::Selected : QIcon::Normal),
               cell.state & QStyle::State_Open ? QIcon::On : QIcon::Off);
    if (text.isEmpty()) {
        return;
    }
    QRect place = cell.rect;
    place.setLeft(image.right() + 1 + ImageTextGap);
    QPalette::ColorGroup group = enabled ? QPalette::Normal : QPalette::Disabled;
    if (enabled && !(cell.state & QStyle::State_Active)) {
        group = QPalette::Inactive;
    }
    painter->save();
    painter->setFont(cell.font);
    painter->setPen(cell.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(place, static_cast<int>(cell.displayAlignment) | Qt::TextSingleLine,
                      cell.fontMetrics.elidedText(text, cell.textElideMode, place.width()));
    painter->restore();
}

bool TListCellDelegate::CutOff(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    if (cell.text.isEmpty()) {
        return false;
    }
    QRect place;
    if (HasImage(cell)) {
        place = cell.rect;
        place.setLeft(ImagePlace(cell).right() + 1 + ImageTextGap);
    } else {
        const QWidget* widget = cell.widget;
        const QStyle* style = widget ? widget->style() : QApplication::style();
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        place = style->subElementRect(QStyle::SE_ItemViewItemText, &cell, widget).adjusted(margin, 0, -margin, 0);
    }
    return cell.fontMetrics.horizontalAdvance(cell.text) > place.width();
}
