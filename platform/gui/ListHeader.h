// The column headers of a list view.
#pragma once

#include <QHeaderView>

// A header that paints the part past its last section as an empty section, across the whole width, and points
// the sort arrow as Windows does: up (▲) for ascending, down for descending.
class TListHeader : public QHeaderView
{
    Q_OBJECT

public:
    explicit TListHeader(QWidget* parent = nullptr) : QHeaderView(Qt::Horizontal, parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
    void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override;
};
