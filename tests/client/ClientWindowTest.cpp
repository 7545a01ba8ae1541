// The main window as a Windows user handles it: keys, least sizes, fonts that fit the columns, mouse on the list
// rows, the servers and sizes it keeps, a logout the server cannot confirm, and termination signals.
#include "client/ClientWindow.h"

#include "client/ClientMainUnit.h"
#include "platform/Cp1251.h"
#include "platform/gui/Forms.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/ProtocolKey.h"
#include "tests/client/ClientTestBase.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/platform/gui/TempSettings.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestRecords.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestStreams.h"

#include <csignal>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCompleter>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QTest>

namespace {

using TFormPtr = std::unique_ptr<TClientMainForm>;

// A loopback port nobody listens on.
std::int32_t ClosedPort()
{
    // Starts at 0 and is filled in by ListenOnLoopback. Closing the socket frees the number, so a
    // connection there is refused at once. Nothing holds it afterwards: fetch it shortly before
    // the exchange.
    std::uint16_t port = 0;
    const int socket = ListenOnLoopback(TLoopback::IPv4, port);
    ::close(socket);
    return port;
}

// The middle of a list row, in the window's coordinates.
QPoint RowPoint(TClientMainForm& form, TListView& list, int row)
{
    // visualRect() answers in viewport coordinates, while the clicks go to the window itself,
    // hence the mapping.
    const QRect rect = list.visualRect(list.model()->index(row, 1));
    return list.viewport()->mapTo(&form, rect.center());
}

// The controls of the layout that must never cover one another.
QList<QWidget*> LeafControls(TClientMainForm& form)
{
    return {form.Button1, form.Button2,   form.Label4,  form.Edit2,     form.Label3,
            form.Edit1,   form.Button4,   form.Label1,  form.ListView1, form.Button3,
            form.Label2,  form.ListView2, form.Button5, form.Button6,   form.Button7};
}

// The width the view needs to show every cell of `column` whole (its protected size hint, reached the legal way).
struct TColumnHint : TListView
{
    // Naming the member through the derived class passes the protected check, and the resulting
    // pointer belongs to the base class, so it can be applied to any TListView. No TColumnHint is
    // ever created.
    static int Needed(const TListView& list, int column) { return (list.*(&TColumnHint::sizeHintForColumn))(column); }
};

// Counts the close events a widget gets (a close request, as against a plain hide).
class TCloseCounter : public QObject
{
public:
    int Count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        Count += event->type() == QEvent::Close;
        return false;
    }
};

// Drags the splitter's bar by `dy` pixels as the mouse does.
void DragSplitter(TClientMainForm& form, int dy)
{
    QSplitterHandle* handle = form.Splitter1->handle(1);
    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(100, 1));
    // Built by hand so that it carries the held left button, without which the handle ignores the
    // move. The position is relative to the handle before it moves: with dy = 40 the pointer goes
    // from y = 1 to y = 41.
    QMouseEvent move(QEvent::MouseMove, QPointF(100, 1 + dy), handle->mapToGlobal(QPointF(100, 1 + dy)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(100, 1 + dy));
}

} // namespace

// The cases that need a window take it from ShownForm() as a local, so it is destroyed before
// cleanup() checks for leftovers. The timeout of 3000 ms keeps a failing exchange short.
class TClientWindowTest : public TClientTestBase
{
    Q_OBJECT

private slots:
    void initTestCase();

    void enterClicksFocusedButton_data();
    void enterClicksFocusedButton();
    void f10OpensMenuBar();
    void controlsNeverCoverEachOther_data();
    void controlsNeverCoverEachOther();
    void columnsFitLongCyrillicNames();
    void rightClickSelectsRowBeforePopup();
    void doubleClickOnRowEditsThatUser();
    void nameWithoutWindows1251ByteIsNeverSent();
    void unconfirmedLogoutEndsSessionAfterMessage_data();
    void unconfirmedLogoutEndsSessionAfterMessage();
    void terminationSignalClosesAndKeepsSettings_data();
    void terminationSignalClosesAndKeepsSettings();
    void recentServersLatestFirstOnceEach();
    void loginRemembersServerAndHostEditCompletes();
    void windowStateKeptAcrossStarts();
    void keptStateNeverBelowMinimums();
};

void TClientWindowTest::initTestCase()
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    RegisterPacketClasses();
}

void TClientWindowTest::enterClicksFocusedButton_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
}

void TClientWindowTest::enterClicksFocusedButton()
{
    QFETCH(int, key);
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    // The key goes to the window, which passes it to the widget with the focus, so Button1 must
    // really have it first.
    form->Button1->setFocus();
    QTRY_VERIFY(form->Button1->hasFocus());
    // "Вход" clicked: the login prompt comes up; cancelled, it ends silently.
    TModalAnswer modal;
    modal.On("TAuthorizationForm", ClickButton(QStringLiteral("Отмена"))).CloseUnexpected();
    QTest::keyClick(form->windowHandle(), Qt::Key(key));
    QVERIFY(modal.Done());
    QVERIFY(modal.Unexpected().isEmpty());
}

void TClientWindowTest::f10OpensMenuBar()
{
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    // A line edit has the focus, so F10 must work from there as well and not be swallowed by it.
    form->Edit2->setFocus();
    QTRY_VERIFY(form->Edit2->hasFocus());
    QTest::keyClick(form->windowHandle(), Qt::Key_F10);
    // The menu bar's first menu.
    auto* first = form->findChild<QMenu*>("miService");
    QVERIFY(first);
    QCOMPARE(form->MainMenu1->actions().first(), first->menuAction());
    QTRY_VERIFY(first->isVisible());
    QCOMPARE(form->MainMenu1->activeAction(), first->menuAction());
    QTest::keyClick(first, Qt::Key_Escape);
}

void TClientWindowTest::controlsNeverCoverEachOther_data()
{
    QTest::addColumn<QSize>("client"); // asked for; the window keeps its least size
    QTest::addColumn<int>("drag");     // of the splitter's bar, pixels down
    // 1 by 1 lies below the least size in both directions, so the window must stop at its minimum;
    // 1000 pixels is more than the 397 of the design height, so the bar is pushed to its limit.
    QTest::newRow("window shrunk to nothing") << QSize(1, 1) << 0;
    QTest::newRow("least window, bar dragged to the bottom") << QSize(1, 1) << 1000;
    QTest::newRow("design window, bar dragged to the bottom") << QSize(636, 397) << 1000;
    QTest::newRow("design window, bar dragged to the top") << QSize(636, 397) << -1000;
}

void TClientWindowTest::controlsNeverCoverEachOther()
{
    QFETCH(QSize, client);
    QFETCH(int, drag);
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    // Turns a client size into a window size by adding what the menu bar and the like take. If the
    // window is 22 pixels taller than its central widget, 636 x 397 becomes 636 x 419.
    form->resize(client + (form->size() - form->centralWidget()->size()));
    if (drag != 0) {
        DragSplitter(*form, drag);
    }
    QApplication::processEvents();
    QVERIFY(form->centralWidget()->width() >= MainFormMinimumClient.width());
    QVERIFY(form->centralWidget()->height() >= MainFormMinimumClient.height());
    if (client.width() < MainFormMinimumClient.width()) {
        QCOMPARE(form->centralWidget()->size(), MainFormMinimumClient);
    }
    QVERIFY(form->Panel2->height() >= SessionsPartMinimum);
    QVERIFY(form->Panel3->height() >= UsersPartMinimum);

    const QList<QWidget*> controls = LeafControls(*form);
    for (QWidget* control : controls) {
        // Controls may have different parents, so positions are brought into the central widget's
        // coordinates before they are compared.
        const QRect place(control->mapTo(form->centralWidget(), QPoint(0, 0)), control->size());
        QVERIFY2(form->centralWidget()->rect().contains(place), qPrintable(control->objectName()));
        // An empty rectangle intersects nothing, so a control squeezed to no size would slip
        // through the overlap check below.
        QVERIFY2(control->height() > 0 && control->width() > 0, qPrintable(control->objectName()));
        for (QWidget* other : controls) {
            if (other == control) {
                continue;
            }
            const QRect otherPlace(other->mapTo(form->centralWidget(), QPoint(0, 0)), other->size());
            // Touching is allowed: a control that ends at x = 99 and one that starts at x = 100
            // share no pixel.
            QVERIFY2(!place.intersects(otherPlace),
                     qPrintable(control->objectName() + QStringLiteral(" covers ") + other->objectName()));
        }
    }
}

void TClientWindowTest::columnsFitLongCyrillicNames()
{
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    LogInLocally(*form);
    TRegUserPacket users;
    users.Users.Add(UserRecord({.ID = 99999, .Name = "Константинович"}));
    form->Broker->DoRegUsers(users);
    TActiveUserPacket sessions;
    sessions.Users.Add(
        SessionRecord({.ID = 1, .Name = "Константинович", .Session = "A1B2C3D4", .Computer = "Константинович"}));
    form->Broker->DoActiveUsers(sessions);

    // What each column needs to show its cells whole, in the font the window really uses: a 14-letter Cyrillic name
    // fits its 100-pixel columns (the platform's plain sans-serif fits 13).
    struct TCell
    {
        TListView* List;
        int Column;
    };
    for (const TCell& cell :
         {TCell{form->ListView2, 1}, TCell{form->ListView1, 1}, TCell{form->ListView1, 2}, TCell{form->ListView1, 6}}) {
        const int needed = TColumnHint::Needed(*cell.List, cell.Column);
        QVERIFY2(needed <= cell.List->columnWidth(cell.Column),
                 qPrintable(QStringLiteral("%1 column %2 needs %3 of %4")
                                .arg(cell.List->objectName())
                                .arg(cell.Column)
                                .arg(needed)
                                .arg(cell.List->columnWidth(cell.Column))));
    }
}

void TClientWindowTest::rightClickSelectsRowBeforePopup()
{
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    LogInLocally(*form);
    // Row 0 is selected first, so that a selection of row 1 can come only from the click.
    form->ListView1->SetItemIndex(0);
    TScriptedPeer peer;
    TActiveUserPacket reply;
    reply.Version = 1;
    // The script is set before Start(): take one request, answer with an empty session list,
    // close.
    peer.ReadFrame().Send(PacketFrame(reply)).Close();
    peer.Start();
    Host = peer.Address();
    Port = peer.Port();

    QTest::mouseClick(form->windowHandle(), Qt::RightButton, {}, RowPoint(*form, *form->ListView1, 1));
    QTRY_VERIFY(form->PopupMenu1->isVisible());
    // Selected before the menu is up, as the stop takes the selected rows.
    QCOMPARE(form->ListView1->SelectedRows(), QList<int>{1});
    TModalAnswer modal;
    modal.CloseUnexpected();
    QTest::keyClick(form->PopupMenu1, Qt::Key_Down);
    // Checked before Return, as Return runs whichever entry is highlighted.
    QCOMPARE(form->PopupMenu1->activeAction(), form->imKillUser);
    QTest::keyClick(form->PopupMenu1, Qt::Key_Return);
    QVERIFY(peer.Finish());
    QVERIFY(modal.Unexpected().isEmpty());
    // The request's one record carries the clicked row's session, C3D4.
    const std::string frame = peer.Request();
    // Guards the substr(4) below, which throws on a frame shorter than that. The first four bytes
    // are left out of the unscrambling.
    QVERIFY(frame.size() > 4);
    const QString body = QString::fromStdString(Hex(Scramble(frame.substr(4), ProtocolKey)));
    // 43 33 44 34 is "C3D4" in ASCII, with its length 04 in front. The next check looks for 41 31
    // 42 32, "A1B2", the session of row 0, which was selected before the click and must not be
    // stopped.
    QVERIFY2(body.contains(QStringLiteral("06 04 43 33 44 34")), qPrintable(body));
    QVERIFY2(!body.contains(QStringLiteral("41 31 42 32")), qPrintable(body));
}

void TClientWindowTest::doubleClickOnRowEditsThatUser()
{
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    LogInLocally(*form);
    // The other row is selected, so the name in the editor shows which row the double click took.
    form->ListView2->SetItemIndex(0);
    // The users are refreshed once the editor has closed; a closed port makes that fail at once
    // with a message box, which is why a second answer is planned.
    Port = ClosedPort();
    QString shownName;
    TModalAnswer modal;
    modal.On("TAuthorizationForm", ReadNameAndCancel(shownName))
        .OnMessageBox(ClickButton(QStringLiteral("OK"))) // the users refresh finds no server
        .CloseUnexpected();
    QTest::mouseDClick(form->windowHandle(), Qt::LeftButton, {}, RowPoint(*form, *form->ListView2, 1));
    QVERIFY(modal.Done());
    QCOMPARE(shownName, QStringLiteral("ivanov"));
    QVERIFY(modal.Unexpected().isEmpty());
}

void TClientWindowTest::nameWithoutWindows1251ByteIsNeverSent()
{
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    // Not started: it listens but accepts nothing, so a connection attempt would show as pending
    // in the checks at the end.
    TScriptedPeer peer;
    form->Edit2->setText(QString::fromStdString(peer.Address()));
    form->Edit1->setText(QString::number(peer.Port()));
    TModalAnswer modal;
    // Z and o have a Windows-1251 byte, the Latin ë has none. The refusal does not end the login,
    // so the prompt needs a second answer after the message, the cancel.
    modal.On("TAuthorizationForm", Steps({TypeIn("Edit1", QStringLiteral("Zoë")), ClickButton("OK")}))
        .OnMessageBox(ClickButton(QStringLiteral("OK")))
        .On("TAuthorizationForm", ClickButton(QStringLiteral("Отмена")))
        .CloseUnexpected();
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QVERIFY(modal.Done());
    QVERIFY(modal.Unexpected().isEmpty());
    QVERIFY(modal.Seen(1).Text.contains(QStringLiteral("«ë»")));
    // Refused in the prompt, cancelled there: no connection at all.
    QCOMPARE(peer.Accepted(), 0);
    QVERIFY(!peer.HasPendingConnection());
    QVERIFY(form->Broker->Sign.empty());
}

void TClientWindowTest::unconfirmedLogoutEndsSessionAfterMessage_data()
{
    QTest::addColumn<bool>("serverGone");
    QTest::newRow("server gone: no connection") << true;
    QTest::newRow("connection lost before the reply") << false;
}

void TClientWindowTest::unconfirmedLogoutEndsSessionAfterMessage()
{
    QFETCH(bool, serverGone);
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    LogInLocally(*form);
    TScriptedPeer peer;
    // Two ways to fail: in the first the connection is refused, in the other the peer takes the
    // request and closes without a reply.
    if (serverGone) {
        Host = "127.0.0.1";
        Port = ClosedPort();
    } else {
        peer.ReadFrame().Close();
        peer.Start();
        Host = peer.Address();
        Port = peer.Port();
    }
    // Starts as false, so a message that never shows fails the check. Button2 is read while the
    // box is open: still enabled there, disabled afterwards, which proves that the session ends
    // after the user has closed the message.
    bool loggedInDuringMessage = false;
    TModalAnswer modal;
    modal
        .OnMessageBox(Steps(
            {[&](QWidget*) { loggedInDuringMessage = form->Button2->isEnabled(); }, ClickButton(QStringLiteral("OK"))}))
        .CloseUnexpected();
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    QVERIFY(modal.Done());
    QVERIFY(modal.Unexpected().isEmpty());
    QCOMPARE(modal.Seen(0).Title, QStringLiteral("Error"));
    QVERIFY(!modal.Seen(0).Text.isEmpty());
    QVERIFY(loggedInDuringMessage);
    // Then logged out as after a confirmed logout.
    QVERIFY(form->Broker->Sign.empty());
    QCOMPARE(form->windowTitle(), QStringLiteral("Клиент"));
    QVERIFY(form->Button1->isEnabled());
    QVERIFY(!form->Button2->isEnabled());
    QVERIFY(form->Edit2->isEnabled());
    QCOMPARE(form->ListView1->Items().Count(), 0);
    QCOMPARE(form->ListView2->Items().Count(), 0);
    if (!serverGone) {
        QVERIFY(peer.Finish());
    }
}

void TClientWindowTest::terminationSignalClosesAndKeepsSettings_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT (Ctrl-C)") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TClientWindowTest::terminationSignalClosesAndKeepsSettings()
{
    QFETCH(int, signal);
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    // Only typed into the edit so far, so finding it in the file at the end shows that an exit by
    // signal saves the settings too.
    form->Edit2->setText(QStringLiteral("server.example"));
    TCloseCounter closes;
    form->installEventFilter(&closes);
    // Must come before raise(): by default both signals end the process, and the test run with it.
    CloseOnTerminationSignals(*form);
    QVERIFY(std::raise(signal) == 0);
    QTRY_VERIFY(!form->isVisible());
    QCOMPARE(closes.Count, 1);
    form->removeEventFilter(&closes);
    form.reset();
    QVERIFY(TTempSettings::ReadText(Store().MachineFile()).contains("Host=server.example"));
}

void TClientWindowTest::recentServersLatestFirstOnceEach()
{
    // The first one: one value, no empty places for the others.
    RememberServer({"only", 1});
    QVERIFY(!TTempSettings::ReadText(Store().MachineFile()).contains("Recent2"));

    // With 10 kept, host0 to host11 leave host11 down to host2. host5:9005 then moves to the front
    // without a second entry, and host5:1234 goes before it as a new one and pushes out host2. The
    // result is host5:1234, host5:9005, host11, host10, host9, host8, host7, host6, host4, host3,
    // so index 9 is host3.
    for (int i = 0; i < RecentServersKept + 2; ++i) {
        RememberServer({"host" + std::to_string(i), 9000 + i});
    }
    RememberServer({"host5", 9005});
    // Another port on a known host is another server.
    RememberServer({"host5", 1234});
    const std::vector<TServerAddress> servers = LoadRecentServers();
    QCOMPARE(static_cast<int>(servers.size()), RecentServersKept);
    QCOMPARE(servers[0].Host, std::string("host5"));
    QCOMPARE(servers[0].Port, 1234);
    QCOMPARE(servers[1].Host, std::string("host5"));
    QCOMPARE(servers[1].Port, 9005);
    QCOMPARE(servers[2].Host, std::string("host11"));
    QCOMPARE(servers[9].Host, std::string("host3"));
    // Beside "Host" and "Port" in the same store, each as text.
    const QByteArray file = TTempSettings::ReadText(Store().MachineFile());
    QVERIFY2(file.contains("Recent1=host5:1234"), file.constData());
    QVERIFY2(file.contains("Recent10=host3:9003"), file.constData());
}

void TClientWindowTest::loginRemembersServerAndHostEditCompletes()
{
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    // Host holds Windows-1251 bytes, while the edit shows Unicode, so the name is tested in both
    // forms. Both globals are set before the login, which remembers the server they name.
    Host = Utf8ToCp1251("сервер.local");
    Port = 7001;
    LogInLocally(*form);
    // Logged out again, the host edit offers it.
    TLogoutPacket logout;
    form->Broker->DoLogout(logout);
    form->Edit2->clear();
    // Another port than the remembered one, so that 7001 further down can come only from the
    // chosen entry.
    form->Edit1->setText(QStringLiteral("8890"));
    form->Edit2->setFocus();
    QTRY_VERIFY(form->Edit2->hasFocus());
    // Sent as key events with text: a completer opens on typing and not on setText(), and Qt::Key
    // has no code for these letters, so the text alone carries them.
    for (QChar ch : QStringLiteral("сер")) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(form->Edit2, &press);
    }
    QCompleter* completer = form->Edit2->completer();
    QVERIFY(completer);
    QTRY_VERIFY(completer->popup()->isVisible());
    QCOMPARE(completer->completionCount(), 1);
    QCOMPARE(completer->popup()->model()->index(0, 0).data().toString(), QStringLiteral("сервер.local:7001"));
    // Down highlights the first entry and Return takes it; the entry is then split, the host into
    // Edit2 and the port into Edit1.
    QTest::keyClick(completer->popup(), Qt::Key_Down);
    QTest::keyClick(completer->popup(), Qt::Key_Return);
    QCOMPARE(form->Edit2->text(), QStringLiteral("сервер.local"));
    QCOMPARE(form->Edit1->text(), QStringLiteral("7001"));
    QCOMPARE(Port, 7001);

    // Down in the empty edit lists every recent server.
    RememberServer({"10.0.0.5", 8890});
    form->Edit2->clear();
    // The old popup must be gone first, or the next check would see it and not the one that Down
    // opens.
    QTRY_VERIFY(!completer->popup()->isVisible());
    QTest::keyClick(form->Edit2, Qt::Key_Down);
    QTRY_VERIFY(completer->popup()->isVisible());
    QCOMPARE(completer->completionCount(), 2);
    QCOMPARE(completer->popup()->model()->index(0, 0).data().toString(), QStringLiteral("10.0.0.5:8890"));
    QTest::keyClick(completer->popup(), Qt::Key_Escape);
}

void TClientWindowTest::windowStateKeptAcrossStarts()
{
    QSize size;
    int sessions = 0;
    {
        // The block destroys this window, and its state must be in the settings by then; the
        // second window below reads it back.
        TFormPtr form = ShownForm(3000);
        QVERIFY(form);
        form->resize(760, 560);
        QTRY_COMPARE(form->size(), QSize(760, 560));
        DragSplitter(*form, 40);
        form->ListView1->setColumnWidth(2, 140);
        form->ListView2->setColumnWidth(1, 180);
        size = form->size();
        sessions = form->Panel2->height();
        QVERIFY(sessions > 233);
    }
    // In the user's own settings, not in the machine-wide file.
    QVERIFY(TTempSettings::ReadText(Store().UserFile()).contains("Splitter="));
    QVERIFY(!TTempSettings::ReadText(Store().MachineFile()).contains("Splitter="));
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    QCOMPARE(form->size(), size);
    QCOMPARE(form->Panel2->height(), sessions);
    QCOMPARE(form->ListView1->columnWidth(2), 140);
    // Not changed in the first window, so it keeps its design width of 50.
    QCOMPARE(form->ListView1->columnWidth(0), 50);
    QCOMPARE(form->ListView2->columnWidth(1), 180);
}

void TClientWindowTest::keptStateNeverBelowMinimums()
{
    // Written before the window is created, which reads it. Splitter=2 is below the least height;
    // in Columns1 "x" is no number and falls back to 50, 0 is raised to ColumnMinimum, and the 3s
    // in Columns2 are raised in the same way.
    TTempSettings::WriteText(Store().UserFile(), "[Window]\nWidth=10\nHeight=10\nSplitter=2\nColumns1=x 0 1\n"
                                                 "Columns2=3 3 3\n");
    TFormPtr form = ShownForm(3000);
    QVERIFY(form);
    QVERIFY(form->centralWidget()->width() >= MainFormMinimumClient.width());
    QVERIFY(form->centralWidget()->height() >= MainFormMinimumClient.height());
    QVERIFY(form->Panel2->height() >= SessionsPartMinimum);
    QCOMPARE(form->ListView1->columnWidth(0), 50); // not a number: the design width stays
    QCOMPARE(form->ListView1->columnWidth(1), ColumnMinimum);
    for (int column = 0; column < 3; ++column) {
        QCOMPARE(form->ListView2->columnWidth(column), ColumnMinimum);
    }
}

QTEST_MAIN(TClientWindowTest)
#include "ClientWindowTest.moc"
