// The windows under a real X server and window manager (Xvfb and openbox, started by the test on a free display):
// frames, the size hints the manager holds the window to, and keys and clicks that arrive as X input.
#include "client/AboutUnit.h"
#include "client/AuthorizationUnit.h"
#include "client/ClientMainUnit.h"
#include "client/ClientWindow.h"
#include "platform/Cp1251.h"
#include "protocol/ConnectionUnit.h"
#include "tests/client/ClientTestBase.h"
#include "tests/client/XDisplay.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/platform/gui/TempSettings.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestRecords.h"
#include "tests/support/TestServer.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>

namespace {

using TFormPtr = std::unique_ptr<TClientMainForm>;

// The frame a window manager puts around a window is known once it differs from the client area.
bool Framed(const QWidget& window)
{
    return window.frameGeometry().size() != window.size();
}

std::int32_t ClosedPort()
{
    std::uint16_t port = 0;
    ::close(ListenOnLoopback(TLoopback::IPv4, port));
    return port;
}

// The screen position of a list row's middle.
QPoint RowOnScreen(TListView& list, int row)
{
    return list.viewport()->mapToGlobal(list.visualRect(list.model()->index(row, 1)).center());
}

std::string Click(QPoint at, int button, int count = 1)
{
    return "xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click --repeat " +
           std::to_string(count) + " --delay 60 " + std::to_string(button);
}

} // namespace

class TWindowManagerTest : public TClientTestBase
{
    Q_OBJECT

public:
    explicit TWindowManagerTest(const TXDisplay& display) : m_display(display) {}

private slots:
    void initTestCase();

    void aboutBoxFrameCentredOnScreen();
    void labelsEndTogetherClearOfTheirFields();
    void managerHoldsLeastWindowSize();
    void statusBarStaysInSightBelowTheDesignedArea();
    void f10OpensMenuBar();
    void enterClicksFocusedButton();
    void rightClickSelectsRowBeforePopup();
    void doubleClickOnRowEditsThatUser();
    void closeDuringExchangeTakesEffectAfterIt_data();
    void closeDuringExchangeTakesEffectAfterIt();

private:
    TFormPtr ShowForm();

    const TXDisplay& m_display;
};

void TWindowManagerTest::initTestCase()
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    RegisterPacketClasses();
    // The manager announces itself a moment before it frames new windows, and one mapped in between may stay
    // unframed: shown again until it is framed.
    QWidget probe;
    probe.resize(100, 100);
    bool framed = false;
    for (int attempt = 0; attempt < 5 && !framed; ++attempt) {
        probe.show();
        framed = QTest::qWaitFor([&] { return Framed(probe); }, 2000);
        probe.hide();
    }
    QVERIFY2(framed, "the window manager frames no window");
}

TFormPtr TWindowManagerTest::ShowForm()
{
    TFormPtr form = ShownForm(3000);
    if (!form) {
        return nullptr;
    }
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form.get()) || !QTest::qWaitFor([&] { return Framed(*form); }, 10000)) {
        return nullptr;
    }
    return form;
}

void TWindowManagerTest::aboutBoxFrameCentredOnScreen()
{
    TAboutForm about;
    QRect frame;
    QRect client;
    TModalAnswer modal(10000);
    modal.On("TAboutForm", Steps({[&](QWidget* dialog) {
                                      // The manager frames the box, the box moves; then it stays.
                                      [[maybe_unused]] const bool framed =
                                          QTest::qWaitFor([&] { return Framed(*dialog); }, 10000);
                                      QTest::qWait(300);
                                      frame = dialog->frameGeometry();
                                      client = dialog->geometry();
                                  },
                                  ClickButton(QStringLiteral("OK"))}));
    about.Execute();
    QVERIFY(modal.Done());
    QVERIFY2(frame.height() > client.height(), "no frame from the window manager");
    const QPoint centre = QApplication::primaryScreen()->availableGeometry().center();
    QVERIFY2(qAbs(frame.center().x() - centre.x()) <= 1 && qAbs(frame.center().y() - centre.y()) <= 1,
             qPrintable(QStringLiteral("frame %1,%2 %3x%4, screen centre %5,%6")
                            .arg(frame.x())
                            .arg(frame.y())
                            .arg(frame.width())
                            .arg(frame.height())
                            .arg(centre.x())
                            .arg(centre.y())));
}

void TWindowManagerTest::labelsEndTogetherClearOfTheirFields()
{
    // In the font the program really uses here: each caption shows whole, right-aligned at one edge, at least 8
    // pixels before the field it names.
    constexpr int Gap = 8;
    const std::unique_ptr<TAuthorizationForm> editor = TAuthorizationForm::CreateEditor();
    TAboutForm about;
    struct TColumn
    {
        QWidget* Dialog;
        QList<const char*> Labels;
        int FieldsLeft;
    };
    for (const TColumn& column : {TColumn{editor.get(), {"Label1", "Label2", "Label3"}, 136},
                                  TColumn{&about, {"Label9", "Label2", "Label7", "Label4"}, 96}}) {
        column.Dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(column.Dialog));
        const int right = column.Dialog->findChild<QLabel*>(column.Labels.first())->geometry().right();
        for (const char* name : column.Labels) {
            auto* label = column.Dialog->findChild<QLabel*>(name);
            QVERIFY2(label, name);
            QVERIFY2(label->width() >= label->sizeHint().width(), name);
            QVERIFY2(label->alignment() & Qt::AlignRight, name);
            QCOMPARE(label->geometry().right(), right);
            QVERIFY2(label->geometry().right() + 1 + Gap <= column.FieldsLeft, name);
        }
        column.Dialog->hide();
    }
}

void TWindowManagerTest::managerHoldsLeastWindowSize()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    QVERIFY(m_display.Run("xdotool windowsize " + std::to_string(form->winId()) + " 60 60"));
    QTest::qWait(300);
    QCOMPARE(form->centralWidget()->size(), MainFormMinimumClient);
}

void TWindowManagerTest::statusBarStaysInSightBelowTheDesignedArea()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    QStatusBar* bar = form->statusBar();
    // Framed by the manager at the designed size, the client area keeps its design above the bar, and the bar
    // sits whole along the window's bottom edge, inside its frame.
    auto inSight = [&] {
        const QRect onScreen(bar->mapToGlobal(QPoint(0, 0)), bar->size());
        return bar->isVisible() && bar->height() >= bar->sizeHint().height() &&
               bar->geometry().bottom() == form->height() - 1 && form->frameGeometry().contains(onScreen) &&
               bar->geometry().top() > form->centralWidget()->geometry().bottom();
    };
    QCOMPARE(form->centralWidget()->size(), QSize(636, 397));
    QVERIFY(inSight());
    // The least size the manager holds the window to keeps it too.
    QVERIFY(m_display.Run("xdotool windowsize " + std::to_string(form->winId()) + " 60 60"));
    QTRY_COMPARE(form->centralWidget()->size(), MainFormMinimumClient);
    QVERIFY(inSight());
    LogInLocally(*form);
    QTRY_VERIFY(form->findChild<QLabel*>("StatusRefreshed")->isVisible());
}

void TWindowManagerTest::f10OpensMenuBar()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    auto* first = form->findChild<QMenu*>("miService"); // the menu bar's first menu
    QVERIFY(first);
    QVERIFY(m_display.Run("xdotool key F10"));
    QTRY_VERIFY(first->isVisible());
    QVERIFY(m_display.Run("xdotool key Escape"));
    QTRY_VERIFY(!first->isVisible());
}

void TWindowManagerTest::enterClicksFocusedButton()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    form->Button1->setFocus();
    QTRY_VERIFY(form->Button1->hasFocus());
    TModalAnswer modal(10000);
    modal.On("TAuthorizationForm", ClickButton(QStringLiteral("Отмена"))).CloseUnexpected();
    QVERIFY(m_display.Run("xdotool key Return"));
    QTRY_VERIFY(modal.Done());
    QVERIFY(modal.Unexpected().isEmpty());
}

void TWindowManagerTest::rightClickSelectsRowBeforePopup()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    LogInLocally(*form);
    form->ListView1->SetItemIndex(0);
    QVERIFY(m_display.Run(Click(RowOnScreen(*form->ListView1, 1), 3)));
    QTRY_VERIFY(form->PopupMenu1->isVisible());
    QCOMPARE(form->ListView1->SelectedRows(), QList<int>{1});
    QVERIFY(m_display.Run("xdotool key Escape"));
    QTRY_VERIFY(!form->PopupMenu1->isVisible());
}

void TWindowManagerTest::doubleClickOnRowEditsThatUser()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    LogInLocally(*form);
    form->ListView2->SetItemIndex(0);
    Port = ClosedPort();
    QString shownName;
    TModalAnswer modal(10000);
    modal
        .On("TAuthorizationForm",
            Steps({[&](QWidget* dialog) { shownName = dialog->findChild<QLineEdit*>("Edit1")->text(); },
                   ClickButton(QStringLiteral("Отмена"))}))
        .OnMessageBox(ClickButton(QStringLiteral("OK"))) // the users refresh finds no server
        .CloseUnexpected();
    QVERIFY(m_display.Run(Click(RowOnScreen(*form->ListView2, 1), 1, 2)));
    QTRY_VERIFY(modal.Done());
    QCOMPARE(shownName, QStringLiteral("ivanov"));
    QVERIFY(modal.Unexpected().isEmpty());
}

void TWindowManagerTest::closeDuringExchangeTakesEffectAfterIt_data()
{
    QTest::addColumn<bool>("answered");
    QTest::newRow("late reply") << true;
    QTest::newRow("no reply: the exchange times out") << false;
}

void TWindowManagerTest::closeDuringExchangeTakesEffectAfterIt()
{
    QFETCH(bool, answered);
    TFormPtr form = ShowForm();
    QVERIFY(form);
    form->ExchangeOptions.Timeout = 1500;
    form->ExchangeOptions.FirstWait = 1500;
    LogInLocally(*form);
    // A server that answers the refresh's first request late, or never.
    TScriptedPeer peer;
    TActiveUserPacket sessions;
    sessions.Version = 1;
    if (answered) {
        peer.ReadFrame().Pause(1000).Send(PacketFrame(sessions)).Close();
    } else {
        peer.ReadFrame();
    }
    peer.Start();
    Host = peer.Address();
    Port = peer.Port();
    TModalAnswer modal(10000);
    modal.CloseUnexpected();
    // The title bar's close, through the manager, while the exchange blocks the window.
    std::thread closer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        m_display.Run("xdotool key alt+F4");
    });
    form->Button4->click();
    closer.join();
    // Closed when the exchange ended: neither the refresh's second request nor a message box followed.
    QVERIFY(!form->isVisible());
    QVERIFY(peer.Finish());
    QCOMPARE(peer.Accepted(), 1);
    QTest::qWait(200);
    QVERIFY(modal.Unexpected().isEmpty());
}

int main(int argc, char* argv[])
{
    for (const char* program : {"Xvfb", "openbox", "xprop", "xdotool"}) {
        if (!TXDisplay::Installed(program)) {
            std::fprintf(stderr, "%s is not installed (scripts/test installs it); skipped\n", program);
            return 77;
        }
    }
    const TXDisplay display;
    if (!display.Started()) {
        std::fprintf(stderr, "no X display for the test: %s\n", display.Error().c_str());
        return 1;
    }
    setenv("DISPLAY", display.Name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int status = 0;
    {
        QApplication app(argc, argv);
        TWindowManagerTest test(display);
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "WindowManagerTest.moc"
