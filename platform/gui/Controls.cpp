/*
 * Gives Qt widgets the behaviour of a form designer: a two-line bevel, a label that reports
 * clicks, a chosen mask character for password edits, and a layout that works from designed
 * rectangles. Adding a control to the layout records a placement, and setGeometry computes the
 * positions afresh from those records. It first cuts the edge-aligned items from the rectangle,
 * then moves or stretches the anchored ones by the difference from the design size.
 */
#include "platform/gui/Controls.h"

#include <algorithm>

#include <QCoreApplication>
#include <QHash>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>

TBevel::TBevel(QWidget* parent, TBevelShape shape) : QFrame(parent), m_shape(shape)
{
    // Clicks on the line go to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void TBevel::SetShape(TBevelShape shape)
{
    m_shape = shape;
    update();
}

void TBevel::paintEvent(QPaintEvent*)
{
    // Lowered: the shadow line on the edge, the highlight line just inside it.
    QPainter painter(this);
    const QColor shadow = palette().color(QPalette::Mid);
    const QColor light = palette().color(QPalette::Light);
    if (m_shape == TBevelShape::bsLeftLine) {
        painter.fillRect(QRect(0, 0, 1, height()), shadow);
        painter.fillRect(QRect(1, 0, 1, height()), light);
    } else {
        painter.fillRect(QRect(0, 0, width(), 1), shadow);
        painter.fillRect(QRect(0, 1, width(), 1), light);
    }
}

TClickLabel::TClickLabel(QWidget* parent) : QLabel(parent) {}

void TClickLabel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
    }
    QLabel::mousePressEvent(event);
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* event)
{
    // A click needs both the press and the release of the left button, with the pointer still
    // inside; dragging off before letting go cancels it.
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    if (event->button() == Qt::LeftButton) {
        m_pressed = false;
    }
    QLabel::mouseReleaseEvent(event);
    // Emitted last, after the flag is reset and the base class is done, so no member is touched
    // once the slots have run.
    if (click) {
        emit Click();
    }
}

namespace {

class TPasswordCharStyle : public QProxyStyle
{
public:
    explicit TPasswordCharStyle(QChar ch) : m_char(ch) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter) {
            return m_char.unicode();
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

private:
    QChar m_char;
};

} // namespace

void SetPasswordChar(QLineEdit* edit, QChar ch)
{
    // One style per mask character, owned by the application so that it outlives every edit using it.
    static QHash<char16_t, QPointer<TPasswordCharStyle>> styles;
    QPointer<TPasswordCharStyle>& style = styles[ch.unicode()];
    // The QPointer is null for a new character and also after the application object has deleted
    // the style, so a stale pointer is not handed to the edit.
    if (!style) {
        style = new TPasswordCharStyle(ch);
        style->setParent(QCoreApplication::instance());
    }
    edit->setStyle(style);
    edit->setEchoMode(QLineEdit::Password);
}

TAnchorLayout::TAnchorLayout(QWidget* parent, QSize designSize) : QLayout(parent), m_designSize(designSize)
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

TAnchorLayout::~TAnchorLayout()
{
    // takeAt passes ownership to the caller, so the items are deleted here; their widgets stay
    // with their parent widget.
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void TAnchorLayout::AddPlacement(QWidget* widget, TPlacement placement)
{
    addChildWidget(widget);
    placement.Item = new QWidgetItem(widget);
    m_items.append(placement);
    invalidate();
}

void TAnchorLayout::AddControl(QWidget* widget, QRect design, TAnchors anchors)
{
    TPlacement placement;
    placement.Design = design;
    placement.Anchors = anchors;
    // A design without width or height, such as QRect(10, 20, 0, 0), keeps its position and takes
    // its size from the size hint at each layout.
    placement.AutoSize = design.size().isEmpty();
    AddPlacement(widget, placement);
}

void TAnchorLayout::Adopt(QWidget* widget, TAnchors anchors, bool autoSize)
{
    TPlacement placement;
    // The current geometry becomes the design, so the widget must already be in its designed
    // place.
    placement.Design = widget->geometry();
    placement.Anchors = anchors;
    placement.AutoSize = autoSize;
    AddPlacement(widget, placement);
}

void TAnchorLayout::AdoptRightAligned(QLabel* label, TAnchors anchors)
{
    label->setAlignment((label->alignment() & ~Qt::AlignHorizontal_Mask) | Qt::AlignRight);
    TPlacement placement;
    placement.Design = label->geometry();
    placement.Anchors = anchors;
    placement.AutoSize = true;
    placement.KeepRight = true;
    AddPlacement(label, placement);
}

void TAnchorLayout::AddAligned(QWidget* widget, TAlign align, int extent)
{
    TPlacement placement;
    placement.Align = align;
    placement.Extent = extent;
    AddPlacement(widget, placement);
}

void TAnchorLayout::addItem(QLayoutItem* item)
{
    TPlacement placement;
    placement.Item = item;
    placement.Design = item->geometry();
    m_items.append(placement);
}

int TAnchorLayout::count() const
{
    return static_cast<int>(m_items.size());
}

QLayoutItem* TAnchorLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items[index].Item : nullptr;
}

QLayoutItem* TAnchorLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size()) {
        return nullptr;
    }
    return m_items.takeAt(index).Item;
}

QSize TAnchorLayout::sizeHint() const
{
    return m_designSize;
}

QSize TAnchorLayout::minimumSize() const
{
    // Lets the window shrink below the design size, which makes the deltas in setGeometry
    // negative.
    return QSize(0, 0);
}

namespace {

void Place(QLayoutItem* item, const QRect& rect)
{
    // Shrinking can push a length below zero: a stretched control 100 wide with a delta of -150
    // comes to -50 and is set to 0.
    const QRect bounded(rect.topLeft(), QSize(std::max(rect.width(), 0), std::max(rect.height(), 0)));
    // Setting the widget directly also places a hidden one, which QWidgetItem::setGeometry would
    // skip.
    if (QWidget* widget = item->widget()) {
        widget->setGeometry(bounded);
    } else {
        item->setGeometry(bounded);
    }
}

// One axis of an anchored control: its designed start and length, moved or stretched by `delta`.
void Anchor(int& start, int& length, int delta, bool nearEdge, bool farEdge)
{
    // With start 10, length 80 and delta 50, both edges give length 130, the far edge alone gives
    // start 60, and the near edge alone or neither changes nothing.
    if (farEdge) {
        if (nearEdge) {
            length += delta;
        } else {
            start += delta;
        }
    }
}

} // namespace

void TAnchorLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);

    QRect rest = rect;
    // The order decides the corners: top and bottom take the full width before left and right
    // share the height between them, and the client gets the rest. Within one alignment, items
    // follow the order in which they were added.
    for (TAlign align : {TAlign::alTop, TAlign::alBottom, TAlign::alLeft, TAlign::alRight, TAlign::alClient}) {
        for (const TPlacement& p : std::as_const(m_items)) {
            if (p.Align != align) {
                continue;
            }
            QRect place;
            switch (align) {
            case TAlign::alTop:
                place = QRect(rest.left(), rest.top(), rest.width(), p.Extent);
                rest.setTop(rest.top() + p.Extent);
                break;
            case TAlign::alBottom:
                // QRect::bottom() is the last row inside, hence the + 1: with rows 0 to 99 and an
                // extent of 20 the item starts at 80, and the rest ends at 79.
                place = QRect(rest.left(), rest.bottom() + 1 - p.Extent, rest.width(), p.Extent);
                rest.setBottom(rest.bottom() - p.Extent);
                break;
            case TAlign::alLeft:
                place = QRect(rest.left(), rest.top(), p.Extent, rest.height());
                rest.setLeft(rest.left() + p.Extent);
                break;
            case TAlign::alRight:
                place = QRect(rest.right() + 1 - p.Extent, rest.top(), p.Extent, rest.height());
                rest.setRight(rest.right() - p.Extent);
                break;
            case TAlign::alClient:
                // The rest is not reduced, so several client items would share the same rectangle.
                place = rest;
                break;
            case TAlign::alNone:
                break;
            }
            Place(p.Item, place);
        }
    }

    const int dx = rect.width() - m_designSize.width();
    const int dy = rect.height() - m_designSize.height();
    for (const TPlacement& p : std::as_const(m_items)) {
        if (p.Align != TAlign::alNone) {
            continue;
        }
        const QSize size = p.AutoSize ? p.Item->sizeHint() : p.Design.size();
        // Holds the designed right edge while the text grows to the left: with x 50, width 40 and
        // a hint of 60, x becomes 89 + 1 - 60 = 30. A smaller hint keeps the designed width.
        int w = p.KeepRight ? std::max(size.width(), p.Design.width()) : size.width();
        int x = p.KeepRight ? p.Design.right() + 1 - w : p.Design.x();
        int y = p.Design.y();
        int h = size.height();
        Anchor(x, w, dx, p.Anchors & akLeft, p.Anchors & akRight);
        Anchor(y, h, dy, p.Anchors & akTop, p.Anchors & akBottom);
        Place(p.Item, QRect(rect.x() + x, rect.y() + y, w, h));
    }
}
