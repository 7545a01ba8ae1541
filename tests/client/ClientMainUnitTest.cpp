/*
 * Checks the client's main window with Qt Test: its layout, tab order, list columns and menus, and
 * how host and port pass between the settings file, the edits and the globals Host and Port. Tests
 * that need real geometry, focus or painting take a shown window from ShowForm; the others
 * construct the form without showing it. A slot whose name ends in _data supplies the rows for the
 * test named before that ending. What a list paints is examined through a paint device that
 * records rectangles instead of drawing. The form loads its settings while it is constructed and
 * writes them back when it is destroyed, so the settings tests prepare the file first and read it
 * again only after the form is gone.
 */
#include "client/ClientMainUnit.h"

#include "platform/gui/Controls.h"
#include "platform/gui/Registry.h"
#include "tests/client/ClientTestBase.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/platform/gui/TempSettings.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QTest>

namespace {

using TFormPtr = std::unique_ptr<TClientMainForm>;

// Size of the client area that the design rectangles in layout_data add up to: 536 pixels of lists
// plus the 100-pixel command column make 636.
constexpr QSize DesignSize(636, 397);

// A caption as shown, without its access key's marker.
QString Shown(QString caption)
{
    // Removes each ampersand, so the expected captions in these tests must not contain a literal
    // one.
    return caption.remove(QLatin1Char('&'));
}

// Resizes the window so that its client area (below the menu bar) is `size`.
void ResizeClient(TClientMainForm& form, QSize size)
{
    // The menu bar above it and the status bar below.
    form.resize(size + (form.size() - form.centralWidget()->size()));
    // The new size may reach the central widget only after further events, so this polls instead
    // of comparing once.
    QTRY_COMPARE(form.centralWidget()->size(), size);
}

// Returns null if the window is not exposed within QTest's waiting time, so callers verify the
// pointer before using it. The form lives as long as the returned pointer, which normally means to
// the end of the test.
TFormPtr ShowForm()
{
    auto form = std::make_unique<TClientMainForm>();
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get())) {
        return nullptr;
    }
    return form;
}

// Types `text` as key presses; QTest's own typing takes Latin-1 only.
void TypeText(QWidget* widget, const QString& text)
{
    // One press and release goes out per UTF-16 unit. The key code stays unknown because the edit
    // inserts the event's text, not its key. sendEvent delivers at once and does not take
    // ownership, so the events can live on the stack.
    for (QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &release);
    }
}

// Searches the whole child tree by objectName, so the tests depend on the names the form gives its
// widgets. Returns null if there is no such widget.
QWidget* Find(TClientMainForm& form, const QString& name)
{
    return form.findChild<QWidget*>(name);
}

// What a widget paints: each text run with the place it takes, and each image's place, in device pixels.
class TPaintLog : public QPaintDevice
{
public:
    struct TText
    {
        QString Text;
        QRectF Place;
    };

    // The engine only stores the reference to this device here, so handing it over before
    // construction has finished does no harm.
    explicit TPaintLog(QSize size) : m_size(size), m_engine(*this) {}

    QList<TText> Texts;
    QList<QRectF> Images;

    // QPaintDevice declares this function const but wants a pointer to a modifiable engine, which
    // is why m_engine is mutable.
    QPaintEngine* paintEngine() const override { return &m_engine; }

protected:
    // Reports a fixed screen, so the logged places do not depend on the machine's display. Metrics
    // without a case of their own fall through to the base class.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return m_size.width();
        case PdmHeight:
            return m_size.height();
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            // With a ratio of 1, one logical pixel is one device pixel, so logged places compare
            // directly with widget coordinates.
            return 1;
        case PdmDevicePixelRatioScaled:
            // Qt expects the ratio multiplied by its fixed scale here; for a ratio of 1 that is
            // the scale itself.
            return static_cast<int>(devicePixelRatioFScale());
        default:
            return QPaintDevice::metric(metric);
        }
    }

private:
    class TEngine : public QPaintEngine
    {
    public:
        // Claims all features so that QPainter passes transforms on to the engine instead of
        // emulating what the engine lacks.
        explicit TEngine(TPaintLog& log) : QPaintEngine(AllFeatures), m_log(log) {}
        // QPainter paints only if begin() reports success, so this must return true although there
        // is nothing to prepare.
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        Type type() const override { return User; }
        // Only the parts flagged as dirty are valid in the state, so the transform is copied when
        // its flag is set and otherwise kept from the last change. The draw functions below rely
        // on it to turn painter coordinates into device coordinates.
        void updateState(const QPaintEngineState& state) override
        {
            if (state.state() & DirtyTransform) {
                m_transform = state.transform();
            }
        }
        void drawPixmap(const QRectF& place, const QPixmap&, const QRectF&) override
        {
            m_log.Images.append(m_transform.mapRect(place));
        }
        void drawImage(const QRectF& place, const QImage&, const QRectF&, Qt::ImageConversionFlags) override
        {
            m_log.Images.append(m_transform.mapRect(place));
        }
        void drawTextItem(const QPointF& origin, const QTextItem& item) override
        {
            // A text item's origin lies on the baseline, so the box starts one ascent above it.
            // With a baseline at y 20, an ascent of 10 and a descent of 3, the box runs from 10 to
            // 23.
            const QRectF place(origin.x(), origin.y() - item.ascent(), item.width(), item.ascent() + item.descent());
            m_log.Texts.append({item.text(), m_transform.mapRect(place)});
        }

    private:
        TPaintLog& m_log;
        QTransform m_transform;
    };

    QSize m_size;
    mutable TEngine m_engine;
};

} // namespace

class TClientMainFormTest : public TClientTestBase
{
    Q_OBJECT

private slots:
    // Runs once before the tests. Dialogs drawn by Qt itself can be reached by key presses sent
    // through Qt, which native ones cannot.
    void initTestCase() { QApplication::setAttribute(Qt::AA_DontUseNativeDialogs); }

    void layout_data();
    void layout();
    void bevelLinesTheCommandColumn();
    void splitterMovesBorderBetweenLists();
    void startsLoggedOut_data();
    void startsLoggedOut();
    void tabOrderWithinContainers();
    void tabKeyVisitsEnabledControls();
    void listColumns_data();
    void listColumns();
    void designColumnsShowTheirTextWhole_data();
    void designColumnsShowTheirTextWhole();
    void listsAreReadOnlySingleRowReports();
    void menus();
    void popupMenuOpensOnlyOnEnabledList();
    void aboutMenuOpensAboutBox();
    void edit2ChangeKeepsLastGoodPort();
    void edit2ChangeSetsHostAsWindows1251();

    void settingsAtStart_data();
    void settingsAtStart();
    void firstStartWritesBothAsText();
    void valueOfWrongTypeEndsStartUp_data();
    void valueOfWrongTypeEndsStartUp();
    void unwritableStoreKeepsDefaultsSilently();
};

// Lists each control's rectangle at the design size and in a larger window, then a few cases in a
// smaller one. The numbers depend on each other: the upper part is 233 high and the splitter bar
// 3, so Panel3 starts at 236 and is 397 - 236 = 161 high, or 500 - 236 = 264 when grown.
void TClientMainFormTest::layout_data()
{
    QTest::addColumn<QSize>("client");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry"); // in the parent; an empty size checks only the place (labels)

    // Grown by 164 x 103: right-anchored controls move by 164, bottom-anchored ones by 103.
    const QSize grown(800, 500);
    struct TRow
    {
        const char* name;
        QRect design;
        QRect grown;
    };
    const TRow rows[] = {
        {"Bevel1", QRect(536, 0, 100, 397), QRect(700, 0, 100, 500)},
        {"Button1", QRect(552, 16, 75, 25), QRect(716, 16, 75, 25)},
        {"Button2", QRect(552, 48, 75, 25), QRect(716, 48, 75, 25)},
        {"Label4", QRect(548, 88, 0, 0), QRect(712, 88, 0, 0)},
        {"Edit2", QRect(547, 112, 81, 21), QRect(711, 112, 81, 21)},
        {"Label3", QRect(548, 144, 0, 0), QRect(712, 144, 0, 0)},
        {"Edit1", QRect(548, 168, 81, 21), QRect(712, 168, 81, 21)},
        {"CheckBox1", QRect(548, 200, 81, 17), QRect(712, 200, 81, 17)},
        {"Button4", QRect(552, 361, 75, 25), QRect(716, 464, 75, 25)},
        {"Panel1", QRect(0, 0, 536, 397), QRect(0, 0, 700, 500)},
        {"Splitter1", QRect(0, 0, 536, 397), QRect(0, 0, 700, 500)},
        {"Panel2", QRect(0, 0, 536, 233), QRect(0, 0, 700, 233)},
        {"Label1", QRect(8, 5, 0, 0), QRect(8, 5, 0, 0)},
        {"ListView1", QRect(0, 24, 536, 169), QRect(0, 24, 700, 169)},
        {"Button3", QRect(8, 200, 75, 25), QRect(8, 200, 75, 25)},
        {"Panel3", QRect(0, 236, 536, 161), QRect(0, 236, 700, 264)},
        {"Label2", QRect(8, 5, 0, 0), QRect(8, 5, 0, 0)},
        {"ListView2", QRect(0, 24, 536, 98), QRect(0, 24, 700, 201)},
        {"Button5", QRect(8, 129, 81, 25), QRect(8, 232, 81, 25)},
        {"Button6", QRect(96, 129, 89, 25), QRect(96, 232, 89, 25)},
        {"Button7", QRect(192, 129, 81, 25), QRect(192, 232, 81, 25)},
    };
    // Each control gives two test rows. Button4, for example, is anchored right and bottom, so it
    // goes from (552, 361) to (552 + 164, 361 + 103) = (716, 464).
    for (const TRow& row : rows) {
        QTest::addRow("design %s", row.name) << DesignSize << row.name << row.design;
        QTest::addRow("grown %s", row.name) << grown << row.name << row.grown;
    }
    // The client area is 136 narrower and 97 lower than the design, which puts the button at 552 -
    // 136 = 416 and 361 - 97 = 264.
    QTest::addRow("shrunk Button4 keeps to the bottom right")
        << QSize(500, 300) << "Button4" << QRect(416, 264, 75, 25);
    // The users part keeps its least height (its list 30 pixels); the sessions part gives up the rest.
    QTest::addRow("shrunk ListView2 keeps its least height") << QSize(500, 300) << "ListView2" << QRect(0, 24, 400, 30);
    // ListView2 at 30 pixels plus the 63 around it makes Panel3 93 high. With the 3-pixel bar, 300
    // - 93 - 3 leaves 204 for Panel2.
    QTest::addRow("shrunk Panel2 gives way") << QSize(500, 300) << "Panel2" << QRect(0, 0, 400, 204);
}

void TClientMainFormTest::layout()
{
    QFETCH(QSize, client);
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    TFormPtr form = ShowForm();
    QVERIFY(form);
    // The expected rectangles assume that resizing starts from the design size, so the initial
    // size is verified first.
    QCOMPARE(form->centralWidget()->size(), DesignSize);
    ResizeClient(*form, client);
    QWidget* widget = Find(*form, name);
    QVERIFY(widget);
    // A label's size follows from its font and text, so it is compared with the label's own size
    // hint instead of fixed numbers.
    if (geometry.size().isEmpty()) {
        QCOMPARE(widget->pos(), geometry.topLeft());
        QCOMPARE(widget->size(), widget->sizeHint());
    } else {
        QCOMPARE(widget->geometry(), geometry);
    }
}

void TClientMainFormTest::bevelLinesTheCommandColumn()
{
    TClientMainForm form;
    // The line runs along the column's left edge, between the lists and the commands.
    QCOMPARE(form.Bevel1->Shape(), TBevelShape::bsLeftLine);
}

void TClientMainFormTest::splitterMovesBorderBetweenLists()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    QSplitterHandle* handle = form->Splitter1->handle(1);
    // The bar is the 3 pixels between the parts (Qt may widen the handle's grip area around them).
    QCOMPARE(form->Panel3->y() - form->Panel2->geometry().bottom() - 1, 3);
    QVERIFY(handle->geometry().contains(QRect(0, 233, 536, 3)));

    // Drag the bar 50 pixels down.
    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(100, 1));
    // A move event has no button of its own, but it must report the left one as held, because the
    // splitter handle ignores moves without it. From y 1 at the press to 51 here makes the 50
    // pixels.
    QMouseEvent move(QEvent::MouseMove, QPointF(100, 51), handle->mapToGlobal(QPointF(100, 51)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(100, 51));

    // About 50 pixels (Qt's handle grip may shift the drag by one); the lists follow their parts.
    const int sessions = form->Panel2->height();
    // The exact result would be 233 + 50 = 283; two pixels either way are accepted. The checks
    // below build on the measured height instead of 283.
    QVERIFY2(sessions >= 281 && sessions <= 285, qPrintable(QString::number(sessions)));
    // The offsets are those of the design: 233 - 169 = 64 and 233 - 200 = 33 in the upper part,
    // 161 - 98 = 63 and 161 - 129 = 32 in the lower. With a height of 283, Panel3 starts at 286
    // and is 111 high, and ListView2 is 48 high.
    QCOMPARE(form->Panel3->geometry(), QRect(0, sessions + 3, 536, 397 - sessions - 3));
    QCOMPARE(form->ListView1->height(), sessions - 64);
    QCOMPARE(form->Button3->y(), sessions - 33);
    QCOMPARE(form->ListView2->height(), form->Panel3->height() - 63);
    QCOMPARE(form->Button5->y(), form->Panel3->height() - 32);

    // Growing the window afterwards grows the users part only.
    ResizeClient(*form, QSize(636, 497));
    QCOMPARE(form->Panel2->height(), sessions);
    QCOMPARE(form->Panel3->height(), 497 - sessions - 3);
}

// States which controls are usable before login and what they show. Captions are written without
// access key markers, since the test strips those before comparing buttons and labels.
void TClientMainFormTest::startsLoggedOut_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("Button1") << "Button1"
                             << "Вход" << true;
    QTest::newRow("Button2") << "Button2"
                             << "Выход" << false;
    QTest::newRow("Button3") << "Button3"
                             << "Остановить" << false;
    QTest::newRow("Button4") << "Button4"
                             << "Обновить" << false;
    QTest::newRow("Button5") << "Button5"
                             << "Изменить" << false;
    QTest::newRow("Button6") << "Button6"
                             << "Добавить" << false;
    QTest::newRow("Button7") << "Button7"
                             << "Удалить" << false;
    QTest::newRow("Label1") << "Label1"
                            << "Активные соединения" << false;
    QTest::newRow("Label2") << "Label2"
                            << "Пользователи системы" << false;
    QTest::newRow("Label3") << "Label3"
                            << "Порт" << true;
    QTest::newRow("Label4") << "Label4"
                            << "Хост" << true;
    QTest::newRow("Edit1") << "Edit1"
                           << "8890" << true;
    QTest::newRow("Edit2") << "Edit2"
                           << "localhost" << true;
    // The lists have no caption, and none of the casts in the test matches them, so only their
    // enabled state is checked.
    QTest::newRow("ListView1") << "ListView1"
                               << "" << false;
    QTest::newRow("ListView2") << "ListView2"
                               << "" << false;
}

void TClientMainFormTest::startsLoggedOut()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(bool, enabled);
    TClientMainForm form;
    // The global pointer must refer to the form as soon as its constructor has finished.
    QCOMPARE(ClientMainForm, &form);
    QCOMPARE(form.windowTitle(), QStringLiteral("Клиент"));
    QCOMPARE(form.font().pixelSize(), 11);
    QWidget* widget = Find(form, name);
    QVERIFY(widget);
    QCOMPARE(widget->isEnabled(), enabled);
    // Captions as shown: the access key's marker only underlines its letter.
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        QCOMPARE(Shown(button->text()), caption);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        QCOMPARE(Shown(label->text()), caption);
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        QCOMPARE(edit->text(), caption);
    }
}

// Follows Qt's focus chain once round, starting at Button1. The chain is a ring that also holds
// disabled widgets and ones that take no focus, so the full order can be checked while logged out.
void TClientMainFormTest::tabOrderWithinContainers()
{
    TClientMainForm form;
    const QStringList expected = {"Button1", "Button2", "ListView1", "Button3", "ListView2", "Button5",
                                  "Button6", "Button7", "Button4",   "Edit1",   "Edit2",     "CheckBox1"};
    QStringList chain;
    QWidget* widget = form.Button1;
    do {
        if (expected.contains(widget->objectName())) {
            chain.append(widget->objectName());
        } else {
            // A widget missing from the expected list must not be reachable by Tab, or it would
            // add a stop nobody listed. The central widget and the form itself are exempt.
            QVERIFY2(widget->focusPolicy() == Qt::NoFocus || !(widget->focusPolicy() & Qt::TabFocus) ||
                         widget == form.centralWidget() || widget == &form,
                     qPrintable(widget->objectName() + " takes Tab focus"));
        }
        widget = widget->nextInFocusChain();
    } while (widget != form.Button1);
    QCOMPARE(chain, expected);
}

void TClientMainFormTest::tabKeyVisitsEnabledControls()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    // QApplication::focusWidget() is null unless a window of the application is active, and the
    // key clicks below are sent to whatever it returns.
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    form->Button1->setFocus();
    QStringList visited;
    for (int i = 0; i < 3; ++i) {
        // The focus widget is looked up again for each press, since the previous Tab moved the
        // focus. Disabled controls are passed over, which is why three presses are enough to get
        // from Button1 to CheckBox1.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.append(QApplication::focusWidget()->objectName());
    }
    // Logged out, only the login button, the two edits and the TLS box take focus.
    QCOMPARE(visited, QStringList({"Edit1", "Edit2", "CheckBox1"}));
}

// Widths are the design's. For the last column the width is an upper limit, as the test lets that
// column shrink to fit the list.
void TClientMainFormTest::listColumns_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<QList<int>>("widths");
    QTest::newRow("sessions") << "ListView1" << QStringList({"№", "Сессия", "Имя", "Права", "Время", "Веб", "Комп."})
                              << QList<int>({50, 100, 100, 50, 100, 50, 100});
    QTest::newRow("users") << "ListView2" << QStringList({"№", "Имя", "Права"}) << QList<int>({50, 100, 50});
}

void TClientMainFormTest::listColumns()
{
    QFETCH(QString, list);
    QFETCH(QStringList, captions);
    QFETCH(QList<int>, widths);
    TFormPtr form = ShowForm();
    QVERIFY(form);
    auto* view = form->findChild<TListView*>(list);
    QVERIFY(view);
    QCOMPARE(view->model()->columnCount(), captions.size());
    const int last = captions.size() - 1;
    for (int i = 0; i < captions.size(); ++i) {
        QCOMPARE(view->model()->headerData(i, Qt::Horizontal).toString(), captions[i]);
        if (i < last) {
            QCOMPARE(view->header()->sectionSize(i), widths[i]);
        }
    }
    // The last column gives up what the list lacks for the design's widths (not below its caption), so no
    // horizontal scroll bar shows.
    const int others = view->header()->length() - view->header()->sectionSize(last);
    QCOMPARE(view->header()->sectionSize(last), std::min(widths[last], view->viewport()->width() - others));
    QVERIFY(view->header()->sectionSize(last) >= view->header()->sectionSizeHint(last));
    QVERIFY(!view->horizontalScrollBar()->isVisible());
    QVERIFY(!view->header()->isHidden());
}

void TClientMainFormTest::designColumnsShowTheirTextWhole_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("text");
    // The widest of their kind: five digits (all of one width), and a 12-letter name of wide letters.
    QTest::newRow("users ID") << "ListView2" << 0 << "99999";
    QTest::newRow("users name") << "ListView2" << 1 << "Жемчужникова";
    QTest::newRow("sessions number") << "ListView1" << 0 << "99999";
    QTest::newRow("sessions name") << "ListView1" << 2 << "Жемчужникова";
}

// Paints one row into a TPaintLog and checks that the sample text appears unshortened and inside
// its cell. This is a matter of real font metrics, so the test insists on a particular face before
// it measures anything.
void TClientMainFormTest::designColumnsShowTheirTextWhole()
{
    QFETCH(QString, list);
    QFETCH(int, column);
    QFETCH(QString, text);
    TFormPtr form = ShowForm();
    QVERIFY(form);
    auto* view = form->findChild<TListView*>(list);
    QVERIFY(view);
    // The face the client takes where the design font is missing, as on a Debian machine.
    const QFontInfo face(view->font());
    QVERIFY2(face.family().startsWith(QStringLiteral("DejaVu Sans")) &&
                 face.styleName().contains(QStringLiteral("Condensed")) && face.pixelSize() == 11,
             qPrintable(face.family() + " " + face.styleName() + " " + QString::number(face.pixelSize())));
    view->setEnabled(true);
    TListItem row{"1", {}, 1}; // an administrator's image beside the caption
    const int columns = view->model()->columnCount();
    // Fills the remaining columns first, so that the element replaced below exists. Column 0 is
    // the caption and column n is SubItems[n - 1]; the sessions name in column 2 therefore goes to
    // SubItems[1].
    for (int i = 1; i < columns; ++i) {
        row.SubItems.append(QStringLiteral("-"));
    }
    (column == 0 ? row.Caption : row.SubItems[column - 1]) = text;
    view->Items().Add(row);

    // The log is as large as the viewport and the viewport is rendered at its origin, so logged
    // places and visualRect() use the same coordinates.
    TPaintLog log(view->viewport()->size());
    view->viewport()->render(&log);
    const QRect cell = view->visualRect(view->model()->index(0, column));
    QCOMPARE(cell.width(), column == 0 ? 50 : 100);
    // Picks the text run whose centre lies in the cell. A run that sticks out at the sides is
    // still found this way, so the bounds check below can report it with its numbers.
    const auto painted = std::find_if(log.Texts.begin(), log.Texts.end(), [&](const TPaintLog::TText& run) {
        return cell.contains(run.Place.center().toPoint());
    });
    QVERIFY2(painted != log.Texts.end(), "nothing painted in the cell");
    // A text too wide for its column would be painted with an ellipsis and so differ from the
    // sample.
    QCOMPARE(painted->Text, text);
    // Within the cell, and clear of the row's image in the first column.
    QVERIFY2(painted->Place.left() >= cell.left() && painted->Place.right() <= cell.right() + 1,
             qPrintable(QStringLiteral("text %1..%2 in cell %3..%4")
                            .arg(painted->Place.left())
                            .arg(painted->Place.right())
                            .arg(cell.left())
                            .arg(cell.right() + 1)));
    if (column == 0) {
        // The list holds a single row, so exactly one image may be painted. The text must start at
        // or after that image's right edge.
        QCOMPARE(log.Images.size(), 1);
        const QRectF image = log.Images.first();
        QCOMPARE(image.size(), QSizeF(16, 16));
        QVERIFY(image.left() >= cell.left());
        QVERIFY(painted->Place.left() >= image.right());
    }
}

void TClientMainFormTest::listsAreReadOnlySingleRowReports()
{
    TClientMainForm form;
    QCOMPARE(form.ImageList1.Count(), 2);
    for (TListView* view : {form.ListView1, form.ListView2}) {
        QCOMPARE(view->selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(view->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(view->editTriggers(), QAbstractItemView::NoEditTriggers);
        QVERIFY(!view->rootIsDecorated());
        QCOMPARE(view->iconSize(), QSize(16, 16));
        view->Items().Add({"1", {"a"}, 1});
        // Equal cache keys mean that the model hands out the very icon of the image list, here the
        // second one, which the row's image index 1 selects.
        QCOMPARE(view->model()->data(view->model()->index(0, 0), Qt::DecorationRole).value<QIcon>().cacheKey(),
                 form.ImageList1.Image(1).cacheKey());
    }
}

void TClientMainFormTest::menus()
{
    TClientMainForm form;
    QCOMPARE(form.menuBar(), form.MainMenu1);
    QCOMPARE(form.MainMenu1->objectName(), QStringLiteral("MainMenu1"));
    // "Сервис" and "Автообновление" come before "Помощь", which holds the help page before "О программе".
    auto* service = form.findChild<QMenu*>("miService");
    QVERIFY(service);
    // Comparing the whole action list fixes the order of the menus and also fails if another one
    // is added.
    QCOMPARE(form.MainMenu1->actions(),
             QList<QAction*>({service->menuAction(), form.miAutoRefresh->menuAction(), form.miHelp->menuAction()}));
    QCOMPARE(Shown(form.miHelp->title()), QStringLiteral("Помощь"));
    QCOMPARE(form.miHelp->actions(), QList<QAction*>({form.findChild<QAction*>("miHelpPage"), form.miAbout}));
    QCOMPARE(Shown(form.miAbout->text()), QStringLiteral("О программе"));
    QCOMPARE(form.ListView1->PopupMenu(), form.PopupMenu1);
    QCOMPARE(form.PopupMenu1->actions().mid(0, 1), QList<QAction*>({form.imKillUser})); // the list commands follow
    QCOMPARE(Shown(form.imKillUser->text()), QStringLiteral("Остановить"));
    QCOMPARE(form.ListView2->PopupMenu(), form.PopupMenu2);
    // Only the first three entries are compared, so further ones may follow without breaking the
    // test.
    QCOMPARE(form.PopupMenu2->actions().mid(0, 3), QList<QAction*>({form.miEdit, form.miAdd, form.miDelete}));
    QCOMPARE(Shown(form.miEdit->text()), QStringLiteral("Изменить"));
    QCOMPARE(Shown(form.miAdd->text()), QStringLiteral("Добавить"));
    QCOMPARE(Shown(form.miDelete->text()), QStringLiteral("Удалить"));
    // Looking up an item by its own object name must lead back to that item, so another object
    // found first under the same name fails the check. The casts bring actions and menus to one
    // type, which the braced list needs.
    for (QObject* item : {static_cast<QObject*>(form.imKillUser), static_cast<QObject*>(form.miEdit),
                          static_cast<QObject*>(form.miAdd), static_cast<QObject*>(form.miDelete),
                          static_cast<QObject*>(form.miAbout), static_cast<QObject*>(form.miHelp)}) {
        QCOMPARE(form.findChild<QObject*>(item->objectName()), item);
    }
}

// Sends the same context menu request twice, first while the list is disabled as at start, then
// after enabling it. Only the second may open the menu.
void TClientMainFormTest::popupMenuOpensOnlyOnEnabledList()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QWidget* viewport = form->ListView2->viewport();
    QContextMenuEvent disabledRequest(QContextMenuEvent::Mouse, QPoint(20, 20), viewport->mapToGlobal(QPoint(20, 20)));
    QApplication::sendEvent(viewport, &disabledRequest);
    QVERIFY(QApplication::activePopupWidget() == nullptr);

    form->ListView2->setEnabled(true);
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(20, 20), viewport->mapToGlobal(QPoint(20, 20)));
    // The call has to return while the menu is still open, otherwise the next line could not find
    // it as the active popup.
    QApplication::sendEvent(viewport, &request);
    QTRY_COMPARE(QApplication::activePopupWidget(), form->PopupMenu2);
    // Closes the popup before the form is destroyed, so that it does not stay active into the next
    // test.
    form->PopupMenu2->close();
}

void TClientMainFormTest::aboutMenuOpensAboutBox()
{
    TClientMainForm form;
    TModalAnswer answer;
    // The answer has to be in place before the action is triggered, because a modal box holds up
    // trigger() until something closes it.
    answer.On("TAboutForm", PressKey(Qt::Key_Escape));
    form.miAbout->trigger();
    QVERIFY(answer.Done());
    QCOMPARE(answer.Seen(0).Title, QStringLiteral("О программе"));
}

// Edits the port in Edit1 and watches the global Port. A text that is not a whole number stays in
// the edit but leaves Port alone: after 12, both "12x" and an empty edit keep 12.
void TClientMainFormTest::edit2ChangeKeepsLastGoodPort()
{
    TClientMainForm form;
    form.Edit1->selectAll();
    QTest::keyClick(form.Edit1, Qt::Key_Delete);
    QTest::keyClicks(form.Edit1, "12");
    QCOMPARE(Port, 12);
    QTest::keyClicks(form.Edit1, "x");
    QCOMPARE(form.Edit1->text(), QStringLiteral("12x"));
    QCOMPARE(Port, 12);
    form.Edit1->clear();
    QCOMPARE(Port, 12);
    QTest::keyClicks(form.Edit1, "-5");
    // A leading minus is accepted as part of the number, so Port follows to a negative value.
    QCOMPARE(Port, -5);
}

void TClientMainFormTest::edit2ChangeSetsHostAsWindows1251()
{
    {
        TClientMainForm form;
        form.Edit2->clear();
        QCOMPARE(Host, std::string());
        TypeText(form.Edit2, QStringLiteral("сервер"));
        // Host holds Windows-1251, one byte per Cyrillic letter, so the six letters make six
        // bytes. The settings file has the same word in UTF-8, two bytes per letter and twelve in
        // all, so it is converted on the way out.
        QCOMPARE(Host, std::string("\xF1\xE5\xF0\xE2\xE5\xF0"));
    }
    // Written back at exit, as text.
    QVERIFY(TTempSettings::ReadText(Store().MachineFile())
                .contains("Host=\xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80\n"));
}

// Pairs a settings file with what the window shows and what the file holds after exit. A missing
// or unreadable value is replaced by its default, which is also written back.
void TClientMainFormTest::settingsAtStart_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QByteArray>("written"); // the file after exit

    QTest::newRow("no store") << QByteArray() << "localhost"
                              << "8890" << QByteArray("[General]\nHost=localhost\nPort=8890\n");
    QTest::newRow("both values") << QByteArray("[General]\nHost=srv\nPort=9001\n") << "srv"
                                 << "9001" << QByteArray("[General]\nHost=srv\nPort=9001\n");
    QTest::newRow("port abc") << QByteArray("[General]\nHost=srv\nPort=abc\n") << "srv"
                              << "8890" << QByteArray("[General]\nHost=srv\nPort=8890\n");
    // The value must be a number as a whole: 12x gives the default 8890, not 12.
    QTest::newRow("port 12x") << QByteArray("[General]\nPort=12x\n") << "localhost"
                              << "8890" << QByteArray("[General]\nHost=localhost\nPort=8890\n");
    QTest::newRow("host missing") << QByteArray("[General]\nPort=9001\n") << "localhost"
                                  << "9001" << QByteArray("[General]\nHost=localhost\nPort=9001\n");
    QTest::newRow("port missing") << QByteArray("[General]\nHost=srv\n") << "srv"
                                  << "8890" << QByteArray("[General]\nHost=srv\nPort=8890\n");
    // An empty host counts as present, so it stays empty instead of becoming localhost as in the
    // row where the key is missing.
    QTest::newRow("empty host") << QByteArray("[General]\nHost=\nPort=9001\n") << ""
                                << "9001" << QByteArray("[General]\nHost=\nPort=9001\n");
}

void TClientMainFormTest::settingsAtStart()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QByteArray, written);
    // A null array stands for having no file at all, which differs from an empty file, so nothing
    // is written in that case.
    if (!ini.isNull()) {
        TTempSettings::WriteText(Store().MachineFile(), ini);
    }
    {
        TClientMainForm form;
        QCOMPARE(form.Edit2->text(), host);
        QCOMPARE(form.Edit1->text(), port);
        // fromStdString reads UTF-8 while Host is Windows-1251. The two agree for ASCII, so the
        // host names in the rows must stay within it.
        QCOMPARE(QString::fromStdString(Host), host);
        QCOMPARE(QString::number(Port), port);
    }
    QCOMPARE(TTempSettings::ReadText(Store().MachineFile()), written);
}

void TClientMainFormTest::firstStartWritesBothAsText()
{
    // Creating and destroying the form at once is a complete start and exit, which is enough to
    // have the settings written.
    delete new TClientMainForm;
    QSettings written(Store().MachineFile(), QSettings::IniFormat);
    // QSettings reads plain INI text back as a QString. A value stored as bytes would appear as
    // @ByteArray(...) and come back with that type instead.
    QCOMPARE(written.value("Host").typeId(), QMetaType::QString);
    QCOMPARE(written.value("Port").typeId(), QMetaType::QString);
    QCOMPARE(written.value("Port").toString(), QStringLiteral("8890"));
}

// Uses INI notations that QSettings turns into other types: an unquoted comma makes a string list,
// @ByteArray a byte array and @Point a point. The last row has a valid port, so only the host can
// cause the error.
void TClientMainFormTest::valueOfWrongTypeEndsStartUp_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("message");
    QTest::newRow("port as a list") << QByteArray("[General]\nPort=88, 90\n") << "Invalid data type for 'Port'";
    QTest::newRow("port as bytes") << QByteArray("[General]\nPort=@ByteArray(8890)\n")
                                   << "Invalid data type for 'Port'";
    QTest::newRow("host as a point") << QByteArray("[General]\nHost=@Point(1 2)\nPort=1\n")
                                     << "Invalid data type for 'Host'";
}

void TClientMainFormTest::valueOfWrongTypeEndsStartUp()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, message);
    TTempSettings::WriteText(Store().MachineFile(), ini);
    try {
        // The constructor is expected to throw. The form's destructor does not run for an object
        // that was never completed, so the write at exit does not happen and the file must still
        // match the input.
        TClientMainForm form;
        QFAIL("the window was created");
    } catch (const ERegistryException& e) {
        QCOMPARE(QString::fromStdString(e.Message()), message);
    }
    // The form no longer exists after the exception, so the global pointer must not keep its
    // address.
    QVERIFY(ClientMainForm == nullptr);
    // Nothing was written back.
    QCOMPARE(TTempSettings::ReadText(Store().MachineFile()), ini);
}

// Starts and closes the form on a store that cannot be written. The defaults must still appear,
// edits must still take effect in memory, and no message box may come up.
void TClientMainFormTest::unwritableStoreKeepsDefaultsSilently()
{
    Store().MakeUnwritable();
    TModalAnswer anyBox(500);
    // The handler is there to notice a box, not because one is expected; it would also close the
    // box so that the test could not hang on it.
    anyBox.OnMessageBox(PressKey(Qt::Key_Escape));
    {
        TClientMainForm form;
        QCOMPARE(form.Edit2->text(), QStringLiteral("localhost"));
        QCOMPARE(form.Edit1->text(), QStringLiteral("8890"));
        form.Edit1->setText("9001");
    }
    // Port is a global and keeps the edited value after the form is gone, even though it could not
    // be stored.
    QCOMPARE(Port, 9001);
    // Counted after the form's destruction, so a box shown while writing at exit would be noticed
    // as well as one at start.
    QCOMPARE(anyBox.Answered(), 0);
}

// Generates main() with a QApplication and runs the slots of the class. The moc file included
// below is needed because a class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_MAIN(TClientMainFormTest)
#include "ClientMainUnitTest.moc"
