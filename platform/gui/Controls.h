// Small controls the forms are built from, and the anchoring layout that keeps designed places on resize.
//
// Places are designed in pixels inside a parent of a fixed design size. On resize, TAnchorLayout first hands
// out the aligned controls in the order top, bottom, left, right, client (each takes its strip from what is
// left), then moves every anchored control: an edge anchored to the right or bottom keeps its distance to that
// edge of the parent, a control anchored on both opposite sides stretches, and one anchored on neither side of
// an axis keeps its designed offset.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QList>
#include <QRect>

class QLineEdit;

enum class TBevelShape
{
    bsLeftLine,
    bsTopLine,
};

// A lowered line along one edge of the control; draws nothing else and takes no input.
class TBevel : public QFrame
{
    Q_OBJECT

public:
    explicit TBevel(QWidget* parent = nullptr, TBevelShape shape = TBevelShape::bsTopLine);

    TBevelShape Shape() const { return m_shape; }
    void SetShape(TBevelShape shape);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TBevelShape m_shape;
};

// A label that reports a left-button click (press and release inside it).
class TClickLabel : public QLabel
{
    Q_OBJECT

public:
    explicit TClickLabel(QWidget* parent = nullptr);

signals:
    void Click();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool m_pressed = false;
};

// Every character of `edit` shown as `ch`: password echo with the platform style's mask replaced.
void SetPasswordChar(QLineEdit* edit, QChar ch);

enum TAnchor
{
    akLeft = 1,
    akTop = 2,
    akRight = 4,
    akBottom = 8,
};
using TAnchors = int;
inline constexpr TAnchors akTopLeft = akLeft | akTop;
inline constexpr TAnchors akAll = akLeft | akTop | akRight | akBottom;

enum class TAlign
{
    alNone,
    alTop,
    alBottom,
    alLeft,
    alRight,
    alClient,
};

class TAnchorLayout : public QLayout
{
public:
    // Lays out the children of `parent`, designed inside a parent of `designSize`.
    TAnchorLayout(QWidget* parent, QSize designSize);
    ~TAnchorLayout() override;

    // `widget` at `design`, kept by `anchors`. An empty design size takes the widget's size hint (a label
    // sizing itself to its text).
    void AddControl(QWidget* widget, QRect design, TAnchors anchors = akTopLeft);
    // `widget` at its current geometry (as a form file placed it).
    void Adopt(QWidget* widget, TAnchors anchors = akTopLeft, bool autoSize = false);
    // `label` with its right edge kept where its current geometry (as a form file placed it) ends: the text is
    // right-aligned and a text wider than the design grows to the left.
    void AdoptRightAligned(QLabel* label, TAnchors anchors = akTopLeft);
    // `widget` along one edge, `extent` wide (left, right) or high (top, bottom); client takes the rest.
    void AddAligned(QWidget* widget, TAlign align, int extent = 0);

    QSize DesignSize() const { return m_designSize; }

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    struct TPlacement
    {
        QLayoutItem* Item = nullptr;
        TAlign Align = TAlign::alNone;
        QRect Design;
        TAnchors Anchors = akTopLeft;
        int Extent = 0;
        bool AutoSize = false;
        bool KeepRight = false; // AutoSize from the design's right edge
    };

    void AddPlacement(QWidget* widget, TPlacement placement);

    QSize m_designSize;
    QList<TPlacement> m_items;
};
