/*
 * Draws the client's pictures at run time with QPainter on transparent pixmaps. The two painting
 * helpers set pen and brush themselves, so whatever a caller draws after them needs its own. The
 * program picture is laid out on a 64-unit grid and scaled to the wanted size; the row image and
 * the padlock use pixel coordinates directly.
 */
#include "client/ClientImages.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

// A person (head and shoulders) inside `box`.
void PaintPerson(QPainter& painter, const QRectF& box, const QColor& fill, const QColor& outline)
{
    const qreal w = box.width();
    const qreal h = box.height();
    QPainterPath body;
    const QRectF shoulders(box.left() + w * 0.08, box.top() + h * 0.52, w * 0.84, h * 0.9);
    body.moveTo(shoulders.left(), box.bottom());
    // Runs clockwise from the ellipse's left end over the top to its right end. The ellipse's
    // centre lies at 0.97 of the box height (0.52 + 0.45), so short straight sides join the arc to
    // the bottom.
    body.arcTo(shoulders, 180, -180);
    body.lineTo(shoulders.right(), box.bottom());
    body.closeSubpath();
    const QRectF head(box.left() + w * 0.27, box.top() + h * 0.02, w * 0.46, h * 0.46);
    painter.setPen(QPen(outline, qMax<qreal>(1.0, w / 16.0)));
    painter.setBrush(fill);
    painter.drawPath(body);
    painter.drawEllipse(head);
}

// A rounded rectangle outlined with `outline` and shaded downwards from `top` at height `from` to `bottom` at `to`.
void PaintShadedBox(QPainter& painter, const QRectF& box, qreal radius, qreal from, qreal to, const QColor& top,
                    const QColor& bottom, const QPen& outline)
{
    // The heights are in the painter's coordinates, not relative to `box`: a box at 14 that is 16
    // high is shaded from 14 to 30.
    QLinearGradient shade(0, from, 0, to);
    shade.setColorAt(0, top);
    shade.setColorAt(1, bottom);
    painter.setPen(outline);
    painter.setBrush(shade);
    painter.drawRoundedRect(box, radius, radius);
}

QPixmap Canvas(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QPixmap ProgramPicture(int size)
{
    QPixmap pixmap = Canvas(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 64.0, size / 64.0);
    PaintShadedBox(painter, QRectF(2, 2, 60, 60), 12, 0, 64, QColor(0x3b, 0x7d, 0xd8), QColor(0x1d, 0x4e, 0x9a),
                   QPen(QColor(0x14, 0x38, 0x70), 2));
    // The rear person goes first: the two boxes overlap from x 28 to 42, where the front one must
    // cover it.
    PaintPerson(painter, QRectF(28, 12, 26, 30), QColor(0xc9, 0xdc, 0xf5), QColor(0x14, 0x38, 0x70));
    PaintPerson(painter, QRectF(10, 20, 32, 37), QColor(Qt::white), QColor(0x14, 0x38, 0x70));
    painter.end();
    return pixmap;
}

} // namespace

QIcon ProgramIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        icon.addPixmap(ProgramPicture(size));
    }
    return icon;
}

QIcon UserImage(bool admin)
{
    QPixmap pixmap = Canvas(16);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (admin) {
        PaintPerson(painter, QRectF(1, 1, 12, 14.5), QColor(0xd9, 0x5b, 0x4a), QColor(0x7a, 0x22, 0x18));
        painter.setPen(QPen(QColor(0x8a, 0x60, 0x00), 1));
        painter.setBrush(QColor(0xf6, 0xc3, 0x22));
        painter.drawEllipse(QRectF(9.5, 9.5, 6, 6));
    } else {
        PaintPerson(painter, QRectF(2, 1, 12, 14.5), QColor(0x5b, 0x8f, 0xd9), QColor(0x1d, 0x4e, 0x9a));
    }
    painter.end();
    return QIcon(pixmap);
}

QPixmap PadlockPicture()
{
    QPixmap pixmap = Canvas(32);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x6e, 0x6e, 0x6e), 3.5));
    painter.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree. The half circle ends at y 12 (3 + 18 / 2), the lines
    // carry the shackle on to 15, and the body, painted later from 14, covers their ends.
    painter.drawArc(QRectF(9, 3, 14, 18), 0, 180 * 16);
    painter.drawLine(QPointF(9, 12), QPointF(9, 15));
    painter.drawLine(QPointF(23, 12), QPointF(23, 15));
    PaintShadedBox(painter, QRectF(5, 14, 22, 16), 3, 14, 30, QColor(0xf7, 0xd0, 0x4a), QColor(0xc8, 0x8f, 0x0c),
                   QPen(QColor(0x8a, 0x60, 0x00), 1.2));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x4a, 0x32, 0x00));
    painter.drawEllipse(QRectF(14, 18.5, 4, 4));
    painter.drawRect(QRectF(15.2, 21, 1.6, 5));
    painter.end();
    return pixmap;
}
