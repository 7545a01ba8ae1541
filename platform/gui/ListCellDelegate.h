// How a list view paints its cells.
#pragma once

#include <QStyledItemDelegate>

// Paints the cells with an image with a pixel before the image and one between image and text; the others as
// the style lays them out.
class TListCellDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Whether the cell's text needs more than its place, as paint() lays it out.
    bool CutOff(const QStyleOptionViewItem& option, const QModelIndex& index) const;
};
