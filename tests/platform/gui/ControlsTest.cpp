/*
 * Drives the GUI controls and compares the geometry, pixels, signals or text they end up with.
 * Layout tests put widgets under a TDesignedParent, resize it and read the rectangles back. The
 * bevel and click label tests paint or click real widgets, and the password test reads what the
 * edit displays. Most checks are data driven: a _data slot fills the rows and the slot of the same
 * name fetches them by column name, so names and types must agree in both. Widgets live on the
 * test's stack or below such a parent, and cleanup() waits until no window is left.
 */
#include "platform/gui/Controls.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>

namespace {

// A parent of the design size 200 x 100, laid out by a TAnchorLayout.
struct TDesignedParent
{
    // The parent starts at the design size, so offsets measured from the design and from the
    // current size agree at first.
    TDesignedParent() : layout(new TAnchorLayout(&parent, QSize(200, 100))) { parent.resize(200, 100); }

    // Lays the parent out at `size`, as a resize does.
    void Resize(QSize size)
    {
        // The parent is not shown in these tests, and Qt holds back a hidden widget's resize event
        // until it is shown, so the layout is handed the new rectangle directly.
        parent.resize(size);
        layout->setGeometry(QRect(QPoint(0, 0), size));
    }

    // Declared before the layout, because members are built in this order and the layout's
    // constructor takes the parent's address.
    QWidget parent;
    TAnchorLayout* layout;
};

// Mouse steps on a click label: press or release one button at a point.
struct TMouseStep
{
    bool Press;
    Qt::MouseButton Button;
    // In the label's own coordinates; it may lie outside the label.
    QPoint At;
};

} // namespace

// Lets steps travel through a test data column. The macro specialises a Qt template, so it has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(TMouseStep)

class TControlsTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test function and each data row. It polls for a while, since windows may go
    // away late, and fails the test if one remains that could disturb the next.
    void cleanup() { QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty()); }

    void anchoredControlsFollowTheirEdges_data();
    void anchoredControlsFollowTheirEdges();
    void alignedControlsTakeStripsTopBottomLeftRightClient();
    void autoSizedLabelsFollowTheirText_data();
    void autoSizedLabelsFollowTheirText();
    void bevelDrawsOneLoweredLineAlongItsEdge_data();
    void bevelDrawsOneLoweredLineAlongItsEdge();
    void bevelLetsClicksThrough();
    void clickLabelReportsLeftClicksInside_data();
    void clickLabelReportsLeftClicksInside();
    void passwordCharMasksEveryCharacter_data();
    void passwordCharMasksEveryCharacter();
};

void TControlsTest::anchoredControlsFollowTheirEdges_data()
{
    QTest::addColumn<int>("anchors");
    QTest::addColumn<QSize>("parent");
    QTest::addColumn<QRect>("geometry");

    // Designed at (20, 10) 50 x 30 in 200 x 100; grown by 60 x 40.
    const QSize grown(260, 140);
    // Right anchored: x = 20 + 60 = 80. Bottom anchored: y = 10 + 40 = 50. Both sides: width 50 +
    // 60 = 110, height 30 + 40 = 70. The offsets are those of the design, not shares of the new
    // size.
    QTest::newRow("top left stays") << akTopLeft << grown << QRect(20, 10, 50, 30);
    QTest::newRow("right keeps its distance to the right edge") << (akTop | akRight) << grown << QRect(80, 10, 50, 30);
    QTest::newRow("bottom keeps its distance to the bottom edge")
        << (akLeft | akBottom) << grown << QRect(20, 50, 50, 30);
    QTest::newRow("left and right stretch") << (akLeft | akRight | akTop) << grown << QRect(20, 10, 110, 30);
    QTest::newRow("all stretch both ways") << akAll << grown << QRect(20, 10, 110, 70);
    QTest::newRow("neither side keeps its offset") << 0 << grown << QRect(20, 10, 50, 30);
    // The parent is 50 narrower, so x = 20 - 50 = -30: the control may leave the parent rather
    // than shrink.
    QTest::newRow("shrunk right moves left") << (akTop | akRight) << QSize(150, 100) << QRect(-30, 10, 50, 30);
    // Width 50 - 100 and height 30 - 50 are both negative and become 0, while the position stays.
    QTest::newRow("shrunk past nothing is no size") << akAll << QSize(100, 50) << QRect(20, 10, 0, 0);
}

void TControlsTest::anchoredControlsFollowTheirEdges()
{
    QFETCH(int, anchors);
    QFETCH(QSize, parent);
    QFETCH(QRect, geometry);

    TDesignedParent designed;
    auto* control = new QWidget;
    designed.layout->AddControl(control, QRect(20, 10, 50, 30), anchors);
    // Laying out at the design size first must change nothing; the second layout then shows that
    // only the growth moves edges.
    designed.Resize(QSize(200, 100));
    QCOMPARE(control->geometry(), QRect(20, 10, 50, 30));
    designed.Resize(parent);
    QCOMPARE(control->geometry(), geometry);
}

void TControlsTest::alignedControlsTakeStripsTopBottomLeftRightClient()
{
    TDesignedParent designed;
    // Added in another order than they are handed out: the order of the kinds decides.
    auto* client = new QWidget;
    auto* right = new QWidget;
    auto* left = new QWidget;
    auto* bottom = new QWidget;
    auto* top = new QWidget;
    designed.layout->AddAligned(client, TAlign::alClient);
    designed.layout->AddAligned(right, TAlign::alRight, 30);
    designed.layout->AddAligned(left, TAlign::alLeft, 20);
    designed.layout->AddAligned(bottom, TAlign::alBottom, 15);
    designed.layout->AddAligned(top, TAlign::alTop, 10);
    // Top and bottom take the full width, leaving 120 - 10 - 15 = 95 of height for the rest. Left
    // and right take their widths from that band, so the client gets 300 - 20 - 30 = 250 from x =
    // 20.
    designed.Resize(QSize(300, 120));
    QCOMPARE(top->geometry(), QRect(0, 0, 300, 10));
    QCOMPARE(bottom->geometry(), QRect(0, 105, 300, 15));
    QCOMPARE(left->geometry(), QRect(0, 10, 20, 95));
    QCOMPARE(right->geometry(), QRect(270, 10, 30, 95));
    QCOMPARE(client->geometry(), QRect(20, 10, 250, 95));
}

void TControlsTest::autoSizedLabelsFollowTheirText_data()
{
    QTest::addColumn<bool>("rightAligned");
    QTest::addColumn<QString>("text");

    QTest::newRow("left, short") << false << QStringLiteral("ab");
    QTest::newRow("left, long") << false << QStringLiteral("a text longer than its designed place");
    QTest::newRow("right, short") << true << QStringLiteral("ab");
    QTest::newRow("right, long") << true << QStringLiteral("a text longer than its designed place");
}

void TControlsTest::autoSizedLabelsFollowTheirText()
{
    QFETCH(bool, rightAligned);
    QFETCH(QString, text);

    TDesignedParent designed;
    auto* label = new QLabel(text, &designed.parent);
    const QRect design(40, 20, 60, 16);
    if (rightAligned) {
        // The design rectangle reaches the layout only through the label's geometry, so it must be
        // set before the label is adopted.
        label->setGeometry(design);
        designed.layout->AdoptRightAligned(label);
    } else {
        // A default QSize is invalid, which here stands for the label's own size instead of a
        // designed one.
        designed.layout->AddControl(label, QRect(design.topLeft(), QSize()));
    }
    designed.Resize(QSize(200, 100));
    // Read from the label rather than written as a number, since it depends on the machine's font.
    const QSize hint = label->sizeHint();
    if (!rightAligned) {
        // Its own size, from its designed place.
        QCOMPARE(label->geometry(), QRect(design.topLeft(), hint));
        return;
    }
    // The right edge stays; a text wider than the design grows to the left, a narrower one keeps the width.
    QVERIFY(label->alignment() & Qt::AlignRight);
    // QRect::right() is left + width - 1, so both sides are 40 + 60 - 1 = 99 however wide the text
    // is.
    QCOMPARE(label->geometry().right(), design.right());
    QCOMPARE(label->width(), std::max(hint.width(), design.width()));
    QCOMPARE(label->geometry().top(), design.top());
}

void TControlsTest::bevelDrawsOneLoweredLineAlongItsEdge_data()
{
    QTest::addColumn<TBevelShape>("shape");
    QTest::newRow("left line") << TBevelShape::bsLeftLine;
    QTest::newRow("top line") << TBevelShape::bsTopLine;
}

void TControlsTest::bevelDrawsOneLoweredLineAlongItsEdge()
{
    QFETCH(TBevelShape, shape);

    QWidget parent;
    // One distinct colour per palette role, so a pixel tells which role painted it. The bevel
    // inherits the palette from its parent.
    QPalette colours = parent.palette();
    colours.setColor(QPalette::Window, Qt::blue);
    colours.setColor(QPalette::Mid, Qt::red);
    colours.setColor(QPalette::Light, Qt::green);
    parent.setPalette(colours);
    parent.resize(60, 40);
    // Built as a top line and then reshaped, so the left line row also covers a change of shape.
    auto* bevel = new TBevel(&parent, TBevelShape::bsTopLine);
    bevel->SetShape(shape);
    QCOMPARE(bevel->Shape(), shape);
    bevel->setGeometry(10, 10, 40, 20);
    // Grabbing the parent's area, not the bevel alone, lets the blue window show wherever the
    // bevel paints nothing.
    const QImage image = parent.grab(bevel->geometry()).toImage();
    // The shadow on the edge, the highlight just inside it, and nothing painted over the rest.
    const bool left = shape == TBevelShape::bsLeftLine;
    for (int along = 0; along < (left ? image.height() : image.width()); along += 5) {
        // Swaps the axes for the left line, so the same four checks serve both shapes: across
        // counts pixels inwards from the edge.
        auto at = [&](int across) { return left ? image.pixelColor(across, along) : image.pixelColor(along, across); };
        QCOMPARE(at(0), QColor(Qt::red));
        QCOMPARE(at(1), QColor(Qt::green));
        QCOMPARE(at(2), QColor(Qt::blue));
        QCOMPARE(at(10), QColor(Qt::blue));
    }
}

void TControlsTest::bevelLetsClicksThrough()
{
    QWidget parent;
    parent.resize(100, 60);
    auto* button = new QPushButton(QStringLiteral("Go"), &parent);
    button->setGeometry(10, 10, 80, 30);
    auto* bevel = new TBevel(&parent, TBevelShape::bsLeftLine);
    bevel->setGeometry(0, 0, 100, 60); // over the button
    bevel->raise();
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QSignalSpy clicks(button, &QPushButton::clicked);
    // Sent to the window, not to the button, so that Qt itself looks for the widget under the
    // point. That point lies in both the bevel and the button; a click sent straight to the button
    // would pass even if the bevel blocked it.
    QTest::mouseClick(parent.windowHandle(), Qt::LeftButton, {}, QPoint(50, 25));
    QCOMPARE(clicks.count(), 1);
    QVERIFY(!bevel->hasFocus());
}

void TControlsTest::clickLabelReportsLeftClicksInside_data()
{
    QTest::addColumn<QList<TMouseStep>>("steps");
    QTest::addColumn<int>("clicks");

    const QPoint inside(3, 3);
    // The label starts at x = 30, so this is x = 10 of the parent: off the label but still in the
    // window.
    const QPoint outside(-20, 3);
    QTest::newRow("left click") << QList<TMouseStep>{{true, Qt::LeftButton, inside}, {false, Qt::LeftButton, inside}}
                                << 1;
    QTest::newRow("right click") << QList<TMouseStep>{{true, Qt::RightButton, inside}, {false, Qt::RightButton, inside}}
                                 << 0;
    QTest::newRow("press that leaves the label")
        << QList<TMouseStep>{{true, Qt::LeftButton, inside}, {false, Qt::LeftButton, outside}} << 0;
    QTest::newRow("release without a press") << QList<TMouseStep>{{false, Qt::LeftButton, inside}} << 0;
    QTest::newRow("left press, right release")
        << QList<TMouseStep>{{true, Qt::LeftButton, inside}, {false, Qt::RightButton, inside}} << 0;
    QTest::newRow("two clicks") << QList<TMouseStep>{{true, Qt::LeftButton, inside},
                                                     {false, Qt::LeftButton, inside},
                                                     {true, Qt::LeftButton, inside},
                                                     {false, Qt::LeftButton, inside}}
                                << 2;
}

void TControlsTest::clickLabelReportsLeftClicksInside()
{
    QFETCH(QList<TMouseStep>, steps);
    QFETCH(int, clicks);

    QWidget parent;
    parent.resize(100, 40);
    auto* label = new TClickLabel(&parent);
    label->setText(QStringLiteral("link"));
    label->setGeometry(30, 10, 60, 20);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QSignalSpy spy(label, &TClickLabel::Click);
    // Steps go straight to the label, even for a point outside it, as a real release does while
    // the pressed widget holds the mouse.
    for (const TMouseStep& step : steps) {
        if (step.Press) {
            QTest::mousePress(label, step.Button, {}, step.At);
        } else {
            QTest::mouseRelease(label, step.Button, {}, step.At);
        }
    }
    QCOMPARE(spy.count(), clicks);
}

void TControlsTest::passwordCharMasksEveryCharacter_data()
{
    QTest::addColumn<QChar>("mask");
    QTest::newRow("star") << QChar('*');
    QTest::newRow("hash") << QChar('#');
    QTest::newRow("black circle") << QChar(0x25CF);
    QTest::newRow("cyrillic letter") << QChar(0x0416);
}

void TControlsTest::passwordCharMasksEveryCharacter()
{
    QFETCH(QChar, mask);

    QLineEdit edit;
    QLineEdit other;
    SetPasswordChar(&edit, mask);
    // The second edit takes a different mask in every row: '#' when the first has '*', otherwise
    // '*'. A mask shared between edits would therefore show up below.
    SetPasswordChar(&other, mask == QChar('*') ? QChar('#') : QChar('*'));
    const QString secret = QString::fromUtf8("пароль 12");
    edit.setText(secret);
    other.setText(secret);
    QCOMPARE(edit.echoMode(), QLineEdit::Password);
    QCOMPARE(edit.text(), secret);
    // One mask per character, not per UTF-8 byte: the nine characters, space and digits included,
    // give nine masks.
    QCOMPARE(edit.displayText(), QString(secret.size(), mask));
    // Each edit keeps its own mask.
    QCOMPARE(other.displayText(), QString(secret.size(), mask == QChar('*') ? QChar('#') : QChar('*')));
    // The edit has to be passed along, because the style's answer differs from one edit to
    // another.
    QCOMPARE(edit.style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, &edit), int(mask.unicode()));
}

QTEST_MAIN(TControlsTest)
#include "ControlsTest.moc"
