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
#include "tests/support/TestServerBroker.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QWindow>

namespace {

using TFormPtr = std::unique_ptr<TClientMainForm>;

// The window's place with the frame its manager put around it, read from the native window each time (a widget's
// own frameGeometry keeps the margins it saw at its last move, which may precede the frame).
QRect FrameOf(const QWidget& window)
{
    const QWindow* native = window.windowHandle();
    return native != nullptr ? native->frameGeometry() : window.frameGeometry();
}

// The frame is known once it differs from the client area.
bool Framed(const QWidget& window)
{
    return FrameOf(window).size() != window.size();
}

std::int32_t ClosedPort()
{
    // The port is free again once the listener is closed, so connecting to it fails at once.
    std::uint16_t port = 0;
    ::close(ListenOnLoopback(TLoopback::IPv4, port));
    return port;
}

// The screen position of a list row's middle.
QPoint RowOnScreen(TListView& list, int row)
{
    // Screen coordinates are needed, as xdotool moves the real pointer and knows nothing of
    // widgets.
    return list.viewport()->mapToGlobal(list.visualRect(list.model()->index(row, 1)).center());
}

// Waits on a thread without an event loop until `condition` holds, at most 10 s.
bool WaitOnThisThread(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The pointer's cursor over `widget` once it has settled there (0 when it cannot be read).
unsigned long CursorOver(const TXDisplay& display, QWidget& widget)
{
    const QPoint at = widget.mapToGlobal(widget.rect().center());
    if (!display.Run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()))) {
        return 0;
    }
    [[maybe_unused]] const bool entered = QTest::qWaitFor([&] { return widget.underMouse(); }, 5000);
    unsigned long cursor = 0;
    [[maybe_unused]] const bool settled = QTest::qWaitFor(
        [&] {
            const unsigned long now = display.CursorSerial();
            const bool same = now != 0 && now == cursor;
            cursor = now;
            return same;
        },
        5000);
    return cursor;
}

// The first request of a users run waits in `Gate` (on the server's thread) before it is answered; the users
// requests are recorded as "7:" (deleting 7) or "-".
class TGatedServerBroker : public TTestServerBroker
{
public:
    std::function<void()> Gate;
    QStringList Requests() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    void DoRegUsers(TRegUserPacket& packet) override
    {
        const TRegUser* change = packet.Users.Count() == 1 ? packet.Users.Items(0) : nullptr;
        bool first = false;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.append(change ? QString::number(change->ID) + ':' : QStringLiteral("-"));
            first = change && m_requests.size() == 1;
        }
        if (first && Gate) {
            Gate();
        }
        TTestServerBroker::DoRegUsers(packet);
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_requests;
};

std::string Click(QPoint at, int button, int count = 1)
{
    // For the point 120,80 with button 1 and count 2 this gives "xdotool mousemove 120 80 click
    // --repeat 2 --delay 60 1". The 60 ms between clicks are short enough to count as a double
    // click.
    return "xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click --repeat " +
           std::to_string(count) + " --delay 60 " + std::to_string(button);
}

} // namespace

class TWindowManagerTest : public TClientTestBase
{
    Q_OBJECT

public:
    // Only a reference is kept, so the display must outlive the test object; main declares them in
    // that order.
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
    void busyCursorShowsWhileExchangeRuns();
    void progressCancelStopsAfterRequestInFlight();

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
        // The wait runs the event loop, without which Qt would never learn of the frame. Five
        // attempts of two seconds are the limit.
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
    const QPoint centre = QApplication::primaryScreen()->availableGeometry().center();
    auto centred = [&](const QRect& place) {
        return qAbs(place.center().x() - centre.x()) <= 1 && qAbs(place.center().y() - centre.y()) <= 1;
    };
    modal.On("TAboutForm", Steps({[&](QWidget* dialog) {
                                      // The manager frames the box and moves it into place.
                                      [[maybe_unused]] const bool placed = QTest::qWaitFor(
                                          [&] { return Framed(*dialog) && centred(FrameOf(*dialog)); }, 10000);
                                      frame = FrameOf(*dialog);
                                      client = dialog->geometry();
                                  },
                                  ClickButton(QStringLiteral("OK"))}));
    about.Execute();
    QVERIFY(modal.Done());
    QVERIFY2(frame.height() > client.height(), "no frame from the window manager");
    QVERIFY2(centred(frame), qPrintable(QStringLiteral("frame %1,%2 %3x%4, screen centre %5,%6")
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
    // The last number is the left edge of the fields beside the captions in that dialog.
    for (const TColumn& column : {TColumn{editor.get(), {"Label1", "Label2", "Label3"}, 136},
                                  TColumn{&about, {"Label9", "Label2", "Label7", "Label4"}, 96}}) {
        column.Dialog->show();
        // Geometry and font are settled only once the dialog is on screen.
        QVERIFY(QTest::qWaitForWindowExposed(column.Dialog));
        const int right = column.Dialog->findChild<QLabel*>(column.Labels.first())->geometry().right();
        for (const char* name : column.Labels) {
            auto* label = column.Dialog->findChild<QLabel*>(name);
            QVERIFY2(label, name);
            // Narrower than its size hint, a label would cut its caption off.
            QVERIFY2(label->width() >= label->sizeHint().width(), name);
            QVERIFY2(label->alignment() & Qt::AlignRight, name);
            QCOMPARE(label->geometry().right(), right);
            // QRect's right() is the last pixel inside, hence the + 1. With fields at 136, a label
            // ending at 127 passes, as 127 + 1 + 8 = 136, and one ending at 128 fails.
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
    // The request goes to the manager, which answers with the least size it allows.
    QTRY_COMPARE_WITH_TIMEOUT(form->centralWidget()->size(), MainFormMinimumClient, 10000);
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
               bar->geometry().bottom() == form->height() - 1 && FrameOf(*form).contains(onScreen) &&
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
    // Ready before the key is sent, because the prompt blocks as soon as the key arrives.
    modal.On("TAuthorizationForm", ClickButton(QStringLiteral("Отмена"))).CloseUnexpected();
    QVERIFY(m_display.Run("xdotool key Return"));
    // The prompt opens and is answered inside this wait; xdotool has returned by then.
    QTRY_VERIFY(modal.Done());
    QVERIFY(modal.Unexpected().isEmpty());
}

void TWindowManagerTest::rightClickSelectsRowBeforePopup()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    LogInLocally(*form);
    // The click lands on row 1, so a selection that stays at 0 would be noticed.
    form->ListView1->SetItemIndex(0);
    // Button 3 is the right mouse button in X.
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
    modal.On("TAuthorizationForm", ReadNameAndCancel(shownName))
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
    QTest::newRow("a reply cut short: the exchange times out") << false;
}

void TWindowManagerTest::closeDuringExchangeTakesEffectAfterIt()
{
    QFETCH(bool, answered);
    TFormPtr form = ShowForm();
    QVERIFY(form);
    form->ExchangeOptions.Timeout = 1500;
    form->ExchangeOptions.FirstWait = 10000;
    LogInLocally(*form);
    // The title bar's close, through the manager, once the refresh's first request has reached the server; the
    // server answers (or starts to) once the manager has handled the close, so the request is in the window's
    // queue while the exchange still blocks it.
    std::atomic<bool> closeSent{false};
    std::atomic<bool> managerSynced{false};
    TScriptedPeer peer;
    TActiveUserPacket sessions;
    sessions.Version = 1;
    const std::string reply = PacketFrame(sessions);
    peer.ReadFrame().WaitUntil([&] { return closeSent.load(); });
    if (answered) {
        peer.Send(reply).Close();
    } else {
        peer.Send(reply.substr(0, 6)); // then nothing: the body loop's limit passes
    }
    peer.Start();
    Host = peer.Address();
    Port = peer.Port();
    TModalAnswer modal(10000);
    modal.CloseUnexpected();
    std::thread closer([&] {
        if (WaitOnThisThread([&] { return peer.Accepted() > 0; })) {
            m_display.Run("xdotool key alt+F4");
            managerSynced = m_display.SyncWithManager();
        }
        closeSent = true;
    });
    form->Button4->click();
    closer.join();
    QVERIFY2(managerSynced, "no round trip through the window manager");
    // Closed when the exchange ended: neither the refresh's second request nor a message box followed.
    QVERIFY(!form->isVisible());
    QVERIFY(peer.Finish());
    QCOMPARE(peer.Accepted(), 1);
    QVERIFY(modal.Unexpected().isEmpty());
}

void TWindowManagerTest::busyCursorShowsWhileExchangeRuns()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    LogInLocally(*form);
    QWidget* viewport = form->ListView1->viewport();
    const QPoint at = viewport->mapToGlobal(viewport->rect().center());
    QVERIFY(m_display.Run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y())));
    // The pointer over the list shows the list's own cursor once the window has seen it enter.
    QTRY_VERIFY(viewport->underMouse());
    unsigned long idle = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const unsigned long now = m_display.CursorSerial();
            const bool settled = now != 0 && now == idle;
            idle = now;
            return settled;
        },
        5000));
    if (idle == 0) {
        QSKIP("the pointer's cursor cannot be read here (no XFixes)");
    }
    // The server holds its answer until the pointer shows another cursor than before (or its step limit passes).
    std::atomic<unsigned long> during{0};
    TScriptedPeer peer;
    TActiveUserPacket sessions;
    sessions.Version = 1;
    peer.ReadFrame()
        .WaitUntil([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            during = m_display.CursorSerial();
            return during != 0 && during != idle;
        })
        .Send(PacketFrame(sessions))
        .Close();
    peer.Start();
    Host = peer.Address();
    Port = peer.Port();
    TModalAnswer modal(10000);
    modal.CloseUnexpected();
    form->Button3->click(); // nothing selected: one sessions request
    QVERIFY(peer.Finish());
    QVERIFY(modal.Unexpected().isEmpty());
    QVERIFY2(during != idle, "the pointer kept its cursor while the exchange ran");
    QTRY_COMPARE(m_display.CursorSerial(), idle);
}

// A click on "Отмена" while a run's request is in flight: the request is answered, the run stops after it, and
// the lists are asked for again. Meanwhile the window shows the busy cursor.
void TWindowManagerTest::progressCancelStopsAfterRequestInFlight()
{
    TFormPtr form = ShowForm();
    QVERIFY(form);
    TGatedServerBroker serverBroker;
    for (std::int32_t id : {7, 8, 9}) {
        serverBroker.AddUser(id, "user" + std::to_string(id), "pw", false);
    }
    TTestServer server(serverBroker);
    LogInLocally(*form);
    form->Broker->Sign = serverBroker.OpenSession("Admin");
    TRegUserPacket users;
    AddUsers(users.Users, {{.ID = 7, .Name = "user7"}, {.ID = 8, .Name = "user8"}, {.ID = 9, .Name = "user9"}});
    form->Broker->DoRegUsers(users);
    Host = server.Address();
    Port = server.Port();
    form->ProgressDelayMs = 0;
    QWidget* list = form->ListView2->viewport();
    const unsigned long idle = CursorOver(m_display, *list);
    if (idle == 0) {
        QSKIP("the pointer's cursor cannot be read here (no XFixes)");
    }
    const QPoint overList = list->mapToGlobal(list->rect().center());

    // Where "Отмена" is, once the dialog shows (before the first request goes out).
    std::atomic<unsigned long> dialog{0};
    std::atomic<int> cancelX{0};
    std::atomic<int> cancelY{0};
    struct TWatch : QObject
    {
        std::function<void(QProgressDialog&)> Shown;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (auto* progress = qobject_cast<QProgressDialog*>(watched); progress && event->type() == QEvent::Show) {
                Shown(*progress);
            }
            return false;
        }
    } watch;
    watch.Shown = [&](QProgressDialog& progress) {
        QPushButton* cancel = progress.findChild<QPushButton*>();
        const QPoint centre = cancel->mapTo(&progress, cancel->rect().center());
        cancelX = centre.x();
        cancelY = centre.y();
        dialog = progress.winId();
    };
    qApp->installEventFilter(&watch);
    std::atomic<unsigned long> busy{0};
    std::atomic<bool> clicked{false};
    serverBroker.Gate = [&] {
        if (!WaitOnThisThread([&] { return dialog.load() != 0; }) || !m_display.WaitViewable(dialog, 10000)) {
            return;
        }
        m_display.Run("xdotool mousemove " + std::to_string(overList.x()) + " " + std::to_string(overList.y()));
        WaitOnThisThread([&] {
            busy = m_display.CursorSerial();
            return busy != idle;
        });
        int x = cancelX;
        int y = cancelY;
        clicked = m_display.OnScreen(dialog, x, y) &&
                  m_display.Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    };
    form->ListView2->selectAll();
    TModalAnswer modal(10000);
    modal.OnMessageBox(ClickButton(QStringLiteral("&Yes"))).CloseUnexpected().Ignore("QProgressDialog");
    form->Button7->click();
    qApp->removeEventFilter(&watch);

    QVERIFY(modal.Done());
    QVERIFY2(modal.Unexpected().isEmpty(),
             qPrintable(modal.Unexpected().value(0).ClassName + ' ' + modal.Unexpected().value(0).Text));
    QVERIFY(clicked);
    QVERIFY2(busy != idle, "the window kept its cursor while the run went on");
    // The deletion in flight was answered; none followed; both lists were asked for again.
    QCOMPARE(serverBroker.Requests(), QStringList({"7:", "-"}));
    QCOMPARE(form->ListView2->Items().Count(), 4); // Admin, User and the two left
    QTRY_COMPARE(CursorOver(m_display, *list), idle);
}

int main(int argc, char* argv[])
{
    if (!TXDisplay::AllInstalled({"Xvfb", "openbox", "xprop", "xdotool"})) {
        return 77;
    }
    const TXDisplay display;
    if (!display.UseForThisProcess()) {
        return 1;
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        TWindowManagerTest test(display);
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "WindowManagerTest.moc"
