// The main window's commands over loopback: the exact requests each one sends to a scripted peer, what the
// window shows of the replies and of failures, and whole command runs against a small serving loop.
#include "client/ClientMainUnit.h"
#include "platform/Cp1251.h"
#include "platform/SystemInfo.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/ProtocolKey.h"
#include "tests/client/ClientTestBase.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestRecords.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestServerBroker.h"
#include "tests/support/TestStreams.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Component-stream heads of the requests: "TPF0", the class name, empty name, no properties, no children.
const char* const RegUserPacketHead = "54 50 46 30 0E 54 52 65 67 55 73 65 72 50 61 63 6B 65 74 00 00 00";
// The byte after "TPF0" is the length of the class name: 0x11 is 17, the letters in
// TActiveUserPacket. Renaming a packet class therefore changes both the length and the text here.
const char* const ActiveUserPacketHead = "54 50 46 30 11 54 41 63 74 69 76 65 55 73 65 72 50 61 63 6B 65 74 00 00 00";
const char* const LoginPacketHead = "54 50 46 30 0C 54 4C 6F 67 69 6E 50 61 63 6B 65 74 00 00 00";
// ErrorText "", Version 1, Sign "S1".
const char* const SignedRequestStart = "06 00 02 01 06 02 53 31";
// Must stay in step with SignedRequestStart, which spells the same two characters as 06 02 53 31:
// a text of length 2, then "S" and "1".
const char* const TestSign = "S1";

// The unscrambled body of the one request frame the peer read.
std::string RequestBody(const TScriptedPeer& peer)
{
    // The first four bytes of a frame are not part of the scrambled body and are dropped. A
    // shorter frame gives an empty body, so the caller's comparison fails with readable hex
    // instead of substr throwing.
    const std::string frame = peer.Request();
    if (frame.size() < 4) {
        return {};
    }
    return Scramble(frame.substr(4), ProtocolKey);
}

// A QString, because QCOMPARE then prints both hex texts when they differ.
QString HexOf(const std::string& bytes)
{
    return QString::fromStdString(Hex(bytes));
}

// Joins the two parts with exactly one space. Callers append the list part with a space of their
// own, so neither part may start or end with one.
QString Expected(const char* head, const char* rest)
{
    return QString::fromLatin1(head) + ' ' + QString::fromLatin1(rest);
}

// A users reply the peer sends back: Admin (1) and ivanov (7).
std::string UsersReplyFrame()
{
    // Deliberately one user fewer than the three LogInLocally shows: when the list goes from 1, 7,
    // 12 to 1, 7, the test knows that the reply, and not the old state, was drawn.
    TRegUserPacket reply;
    reply.Version = 1;
    reply.Users.Add(UserRecord({.ID = 1, .Name = "Admin", .Admin = true}));
    reply.Users.Add(UserRecord({.ID = 7, .Name = "ivanov"}));
    return PacketFrame(reply);
}

std::string SessionsReplyFrame()
{
    // A single session, while the window starts with two or three, so a redraw from this reply
    // shows in the row count.
    TActiveUserPacket reply;
    reply.Version = 1;
    reply.Users.Add(SessionRecord({.ID = 1, .Name = "Admin", .Session = "A1B2", .Computer = "PC"}));
    return PacketFrame(reply);
}

QStringList Captions(const TListView* view)
{
    // Walks the list's items and not the view's model, so rows hidden by a filter are included.
    // The quick filter test relies on this difference.
    QStringList captions;
    for (int row = 0; row < view->Items().Count(); ++row) {
        captions.append(view->Items().Item(row).Caption);
    }
    return captions;
}

// Nothing reached the peer: no connection accepted, none waiting. A command's exchanges and dialogs all run inside
// the call that started it, so this holds as soon as the call has returned.
bool NothingSent(const TScriptedPeer& peer)
{
    // Both halves are needed: some tests only aim the window at a peer without starting it, and
    // there a stray connection would be waiting rather than accepted.
    return peer.Accepted() == 0 && !peer.HasPendingConnection();
}

// One session record of a stop request: only Session set (ID 0, empty texts, false flags, Time 0).
std::string StopRecord(const char* session)
{
    // The closing 06 04 fixes the text length at four, so the argument must have exactly four
    // characters. "A1B2" gives 02 00 06 00 06 00 08 06 04 41 31 42 32 02 00 08 06 00. The list's
    // opening 01 and closing 00 are left to the caller.
    std::string hex = "02 00 06 00 06 00 08 06 04";
    for (const char* c = session; *c != 0; ++c) {
        // Exactly enough for a space, two hex digits and the terminating zero. The cast to
        // unsigned char keeps a byte above 0x7F from being widened to a negative int and printed
        // with more digits.
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02X", static_cast<unsigned char>(*c));
        hex += byte;
    }
    return hex + " 02 00 08 06 00";
}

// A click on the list's row (as shown), with modifiers.
void ClickRow(TListView* list, int shown, Qt::KeyboardModifiers modifiers = {})
{
    // The index comes from the view's model, so the row counts as displayed, after filtering. The
    // click goes to the viewport because that is the widget which receives an item view's mouse
    // events.
    const QRect cell = list->visualRect(list->model()->index(shown, 1));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, cell.center());
}

void FocusList(TListView* list)
{
    list->activateWindow();
    list->setFocus(Qt::OtherFocusReason);
    // Activation and focus may take a few turns of the event loop, so this waits. Without focus
    // the keys sent later might not reach the commands tied to the list.
    QTRY_VERIFY(list->hasFocus());
}

// A serving end that records what each users request asked for ("7:" for deleting user 7, "-" for a plain list)
// and refuses requests about one user ID with a message.
class TRecordingServerBroker : public TTestServerBroker
{
public:
    // 0 refuses nobody in these tests, since the users they delete are 7 and 12. It is read
    // without the lock, so set it before the server starts.
    std::int32_t RefusedID = 0;
    // Returns a copy made under the lock, so the caller can walk it while a serving thread might
    // still add to the list.
    std::vector<std::string> Requests() const
    {
        const std::lock_guard<std::mutex> lock(m_recordMutex);
        return m_requests;
    }
    void DoRegUsers(TRegUserPacket& packet) override
    {
        // Only a list of exactly one record counts as a change; an empty or longer one is logged
        // as a plain "-". A deletion carries an empty name, hence "7:" with nothing after the
        // colon.
        const TRegUser* change = packet.Users.Count() == 1 ? packet.Users.Items(0) : nullptr;
        {
            // The lock covers only the note, not the base call below. The note is made before the
            // refusal is decided, so a refused request is in the list too.
            const std::lock_guard<std::mutex> lock(m_recordMutex);
            m_requests.push_back(change ? std::to_string(change->ID) + ":" + change->Name : "-");
        }
        if (change && change->ID == RefusedID) {
            // Thrown before the base class sees the packet, so the refused user stays in the
            // server's list and comes back with the final refresh. The text is converted because
            // the protocol's strings are Windows-1251.
            throw Exception(Utf8ToCp1251("Нельзя удалить этого пользователя"));
        }
        TTestServerBroker::DoRegUsers(packet);
    }

private:
    // Mutable because Requests() is const and still has to lock it.
    mutable std::mutex m_recordMutex;
    std::vector<std::string> m_requests;
};

} // namespace

class TClientCommandsTest : public TClientTestBase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void editUserSendsOneRecordOrNone_data();
    void editUserSendsOneRecordOrNone();
    void editAndDeleteNeedASelectedRow_data();
    void editAndDeleteNeedASelectedRow();
    void doubleClickEditsSelectedUser_data();
    void doubleClickEditsSelectedUser();
    void stopSendsSelectedSession_data();
    void stopSendsSelectedSession();
    void stopSendsEverySelectedSessionInOneRequest_data();
    void stopSendsEverySelectedSessionInOneRequest();
    void deleteSeveralUsersAsksOnceAndSendsOneEach_data();
    void deleteSeveralUsersAsksOnceAndSendsOneEach();
    void keysRunTheirCommands_data();
    void keysRunTheirCommands();
    void editWithSeveralSelectedTakesTheCurrentRow();
    void stopCarriesTheSignsOwnBytes();
    void refreshKeyOnlyWhileLoggedIn();
    void menuItemsShowTheirKeys();
    void quickFilterShowsShownOfTotalInTitle();
    void copyPutsSelectedRowsOnClipboard();
    void saveAsCsvWritesShownRows();
    void saveAsCsvFailureShowsSystemReason();

    void loginCancelledSendsNothing();
    void failedLoginShowsServerMessageAndStops();
    void badPortTextShowsConversionError_data();
    void badPortTextShowsConversionError();
    void loginFillsBothListsWithWaitCursor();
    void logoutReturnsToLoggedOut();
    void refreshFailureStopsBeforeSecondRequest();
    void replacedListMemoryGoesBackWithIt();
    void unreachableServerShowsConnectMessage();

private:
    // The window as after a login with sign "S1": sessions A1B2 (Admin) and C3D4 (ivanov), users 1 Admin,
    // 7 ivanov and 12 petrova.
    void LogInLocally();
    // The same with a third session, E5F6 (petrova).
    void LogInThreeSessions();
    // Points the window's exchanges at the peer.
    void Aim(const TScriptedPeer& peer);
    // Scripts the peer to answer one request with `reply`, starts it and points the window at it.
    void AnswerOnce(TScriptedPeer& peer, const std::string& reply);

    // Set anew by init() before each test and each data row, so nothing done to the window carries
    // over.
    TClientMainForm* m_form = nullptr;
};

void TClientCommandsTest::initTestCase()
{
    // The CSV tests look for a "QFileDialog" and its "fileNameEdit" child, which exist as widgets
    // only when Qt draws the dialog itself.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    RegisterPacketClasses();
}

void TClientCommandsTest::init()
{
    // Declaring init() here hides the base class's one, so it has to be called by hand, and before
    // the form is opened.
    TClientTestBase::init();
    // Short limits: a broken exchange ends the test in seconds.
    m_form = OpenForm(3000);
    QVERIFY(m_form);
}

void TClientCommandsTest::LogInLocally()
{
    // Hands the broker the packets a real login would bring back, with no socket involved. The
    // window ends up logged in and filled, and a peer created later sees only the exchange under
    // test.
    TClientBroker& broker = *m_form->Broker;
    broker.Sign = TestSign;
    TLoginPacket login;
    login.UserName = "Admin";
    broker.DoLogin(login);
    TActiveUserPacket sessions;
    sessions.Users.Add(SessionRecord({.ID = 1, .Name = "Admin", .Session = "A1B2", .Computer = "PC"}));
    // Both sessions carry ID 1; the rows are told apart by their session text. The number shown in
    // the first column does not come from this ID, as the CSV test shows.
    sessions.Users.Add(SessionRecord({.ID = 1, .Name = "ivanov", .Session = "C3D4", .Computer = "PC"}));
    broker.DoActiveUsers(sessions);
    TRegUserPacket users;
    users.Users.Add(UserRecord({.ID = 1, .Name = "Admin", .Admin = true}));
    users.Users.Add(UserRecord({.ID = 7, .Name = "ivanov"}));
    users.Users.Add(UserRecord({.ID = 12, .Name = "petrova"}));
    broker.DoRegUsers(users);
}

void TClientCommandsTest::LogInThreeSessions()
{
    // The second sessions packet replaces the two rows just shown instead of adding to them, so
    // the list ends with three rows and not five.
    LogInLocally();
    TActiveUserPacket sessions;
    sessions.Users.Add(SessionRecord({.ID = 1, .Name = "Admin", .Session = "A1B2", .Computer = "PC"}));
    sessions.Users.Add(SessionRecord({.ID = 1, .Name = "ivanov", .Session = "C3D4", .Computer = "PC"}));
    sessions.Users.Add(SessionRecord({.ID = 1, .Name = "petrova", .Session = "E5F6", .Computer = "PC"}));
    m_form->Broker->DoActiveUsers(sessions);
}

void TClientCommandsTest::Aim(const TScriptedPeer& peer)
{
    // For tests that don't press the login button. A login takes its address from Edit2 and Edit1
    // instead, so those tests fill the fields.
    Host = peer.Address();
    Port = peer.Port();
}

void TClientCommandsTest::AnswerOnce(TScriptedPeer& peer, const std::string& reply)
{
    // The script has to be complete before Start. It covers a single connection, so a command that
    // needs a second exchange gets no answer from this peer, which the tests check through
    // Accepted().
    peer.ReadFrame().Send(reply).Close();
    peer.Start();
    Aim(peer);
}

void TClientCommandsTest::editUserSendsOneRecordOrNone_data()
{
    QTest::addColumn<QString>("sender");
    // The row is a position, not a user ID: row 1 is ivanov with ID 7, sent as 02 07, and row 2 is
    // petrova with ID 12, sent as 02 0C.
    QTest::addColumn<int>("selected"); // row of ListView2, -1 none
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<TModalAnswer::TAction>("answer");
    QTest::addColumn<QString>("users"); // the request's list, after the sign

    const QString editor = QStringLiteral("TAuthorizationForm");
    const QString box = QStringLiteral("QMessageBox");
    // Records: ID, Name, Password, Admin. The add starts from ID -1, "User", no password, no rights.
    QTest::newRow("add, OK without changes")
        << "Button6" << -1 << editor << ClickButton("OK") << "01 02 FF 06 04 55 73 65 72 06 00 08 00";
    // Row 1 is selected to show that adding ignores the selection: the record still goes out with
    // ID -1 (02 FF). The name travels as Windows-1251, four bytes CF B8 F2 F0 for four letters,
    // and the last flag changes from 08 to 09 for the rights.
    QTest::newRow("add from the menu with every field")
        << "miAdd" << 1 << editor
        << Steps({TypeIn("Edit1", QStringLiteral("Пётр")), TypeIn("Edit2", "pw"), TypeIn("Edit3", "pw"),
                  SetChecked("CheckBox1", true), ClickButton("OK")})
        << "01 02 FF 06 04 CF B8 F2 F0 06 02 70 77 09 00";
    // Cancelling does not suppress the request: an empty list, 01 00, is still sent, and its reply
    // redraws the users.
    QTest::newRow("add cancelled") << "Button6" << -1 << editor << ClickButton(QStringLiteral("Отмена")) << "01 00";
    // The editor opens on the cached record of the row's ID.
    QTest::newRow("edit, OK without changes")
        << "Button5" << 1 << editor << ClickButton("OK") << "01 02 07 06 06 69 76 61 6E 6F 76 06 00 08 00";
    // Only the flag differs from the cached record: 09 instead of 08. The password stays an empty
    // text, 06 00.
    QTest::newRow("edit from the menu, rights given")
        << "miEdit" << 2 << editor << Steps({SetChecked("CheckBox1", true), ClickButton("OK")})
        << "01 02 0C 06 07 70 65 74 72 6F 76 61 06 00 09 00";
    // The password is typed into both fields, Edit2 and Edit3, and arrives once, as 06 03 followed
    // by the three letters.
    QTest::newRow("edit with a new password")
        << "Button5" << 1 << editor << Steps({TypeIn("Edit2", "new"), TypeIn("Edit3", "new"), ClickButton("OK")})
        << "01 02 07 06 06 69 76 61 6E 6F 76 06 03 6E 65 77 08 00";
    // The same record a deletion carries.
    QTest::newRow("edit with the name cleared")
        << "Button5" << 1 << editor << Steps({TypeIn("Edit1", ""), ClickButton("OK")}) << "01 02 07 06 00 06 00 08 00";
    QTest::newRow("edit cancelled by Esc") << "Button5" << 1 << editor << PressKey(Qt::Key_Escape) << "01 00";
    QTest::newRow("delete answered Yes") << "Button7" << 1 << box << ClickButton("&Yes")
                                         << "01 02 07 06 00 06 00 08 00";
    QTest::newRow("delete answered No") << "Button7" << 1 << box << ClickButton("&No") << "01 00";
    QTest::newRow("delete from the menu, Esc") << "miDelete" << 2 << box << PressKey(Qt::Key_Escape) << "01 00";
    // Enter counts as Yes here, while Esc in the row above counts as No and sends the empty list.
    QTest::newRow("delete from the menu, Enter")
        << "miDelete" << 2 << box << PressKey(Qt::Key_Return) << "01 02 0C 06 00 06 00 08 00";
}

// Each row runs one command from its button or menu item to the redrawn list. The dialog opens and
// closes inside the click, and so does the exchange, so everything can be checked straight after
// it.
void TClientCommandsTest::editUserSendsOneRecordOrNone()
{
    QFETCH(QString, sender);
    QFETCH(int, selected);
    QFETCH(QString, dialog);
    QFETCH(TModalAnswer::TAction, answer);
    QFETCH(QString, users);
    LogInLocally();
    // -1 clears the selection, for the rows that add a user with none.
    m_form->ListView2->SetItemIndex(selected);
    QString selectedName;
    // Read before the command runs: the reply redraws the list without petrova, and row 2 would
    // then be gone.
    if (selected >= 0) {
        selectedName = m_form->ListView2->Items().Item(selected).SubItems.value(0);
    }

    TScriptedPeer peer;
    AnswerOnce(peer, UsersReplyFrame());
    TModalAnswer modal;
    // The answer must be planned before the click, because the click does not return until the
    // modal dialog has been closed.
    modal.On(dialog.toLatin1().constData(), answer).CloseUnexpected();
    QObject* source = m_form->findChild<QObject*>(sender);
    QVERIFY(source);
    if (auto* button = qobject_cast<QPushButton*>(source)) {
        // A real click takes the path a user takes, including the button's enabled state. Menu
        // items are actions and not widgets, so they are triggered instead.
        QTest::mouseClick(button, Qt::LeftButton);
    } else {
        qobject_cast<QAction*>(source)->trigger();
    }

    QVERIFY(modal.Done());
    // Finish() comes before the request is read, so that the peer is done with its script and the
    // frame is complete.
    QVERIFY(peer.Finish());
    QCOMPARE(HexOf(RequestBody(peer)), Expected(RegUserPacketHead, SignedRequestStart) + ' ' + users);
    if (dialog == QLatin1String("QMessageBox")) {
        QCOMPARE(modal.Seen(0).Title, QStringLiteral("Confirm"));
        QCOMPARE(modal.Seen(0).Text, QStringLiteral("Удалить пользователя %1?").arg(selectedName));
    }
    // The reply redraws the list and the cache; nothing else came up.
    QVERIFY(modal.Unexpected().isEmpty());
    QCOMPARE(Captions(m_form->ListView2), QStringList({"1", "7"}));
    QCOMPARE(m_form->RegUsers->Count(), 2);
    // One connection: the reply to the change already holds the new list, so no separate refresh
    // follows.
    QCOMPARE(peer.Accepted(), 1);
}

void TClientCommandsTest::editAndDeleteNeedASelectedRow_data()
{
    QTest::addColumn<QString>("sender");
    for (const char* name : {"Button5", "miEdit", "Button7", "miDelete"}) {
        QTest::newRow(name) << name;
    }
}

void TClientCommandsTest::editAndDeleteNeedASelectedRow()
{
    QFETCH(QString, sender);
    LogInLocally();
    m_form->ListView2->SetItemIndex(-1);
    TScriptedPeer peer;
    Aim(peer);
    TModalAnswer modal;
    modal.CloseUnexpected();
    // Calls the handler directly with the sender it uses to choose the command. This tests its own
    // check for a missing row, whatever state the button or menu item is in.
    m_form->EditUser(m_form->findChild<QObject*>(sender));
    QVERIFY(modal.Unexpected().isEmpty());
    QVERIFY(NothingSent(peer));
}

void TClientCommandsTest::doubleClickEditsSelectedUser_data()
{
    // The right button is a row of its own because a double click with it opens the editor too.
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("select");
    QTest::newRow("left button") << Qt::LeftButton << true;
    QTest::newRow("right button") << Qt::RightButton << true;
    QTest::newRow("nothing selected") << Qt::LeftButton << false;
}

void TClientCommandsTest::doubleClickEditsSelectedUser()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, select);
    LogInLocally();
    TListView* list = m_form->ListView2;
    list->SetItemIndex(select ? 1 : -1);
    TScriptedPeer peer;
    AnswerOnce(peer, UsersReplyFrame());
    QString shownName;
    TModalAnswer modal;
    // The dialog is planned only when a row is selected. Otherwise an editor that opened would be
    // closed as unexpected and fail the last check.
    if (select) {
        modal.On("TAuthorizationForm", ReadNameAndCancel(shownName));
    }
    modal.CloseUnexpected();
    // Below the last row: an empty part of the list, which leaves the selection as it was.
    const QPoint empty(list->viewport()->width() / 2, list->viewport()->height() - 2);
    // Guards the test itself: if the window became so small that the point fell on a row, the
    // double click would change the selection and test something else.
    QVERIFY(!list->indexAt(empty).isValid());
    QTest::mouseDClick(list->viewport(), button, {}, empty);

    if (select) {
        QVERIFY(modal.Done());
        QCOMPARE(shownName, QStringLiteral("ivanov"));
        QVERIFY(peer.Finish());
        // A cancelled editor still sends the users request, with an empty list.
        QCOMPARE(HexOf(RequestBody(peer)), Expected(RegUserPacketHead, SignedRequestStart) + " 01 00");
    } else {
        // The peer is already listening here, so a request sent by mistake would be accepted and
        // counted.
        QVERIFY(NothingSent(peer));
    }
    QVERIFY(modal.Unexpected().isEmpty());
}

void TClientCommandsTest::stopSendsSelectedSession_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("users");
    // Only Session is set: ID 0, empty texts, false flags, Time 0.
    const char* stopC3D4 = "01 02 00 06 00 06 00 08 06 04 43 33 44 34 02 00 08 06 00 00";
    // The second row is used so that a command which always took the first session would send A1B2
    // and fail.
    QTest::newRow("button, second row") << "Button3" << 1 << stopC3D4;
    QTest::newRow("menu, second row") << "imKillUser" << 1 << stopC3D4;
    // Without a selection: the sessions half of a refresh.
    QTest::newRow("button, nothing selected") << "Button3" << -1 << "01 00";
}

void TClientCommandsTest::stopSendsSelectedSession()
{
    QFETCH(QString, sender);
    QFETCH(int, selected);
    QFETCH(QString, users);
    LogInLocally();
    m_form->ListView1->SetItemIndex(selected);
    TScriptedPeer peer;
    AnswerOnce(peer, SessionsReplyFrame());
    TModalAnswer modal;
    // Stopping a single session asks nothing: a confirmation box would be recorded as unexpected.
    // The question appears only when several are selected.
    modal.CloseUnexpected();
    if (sender == QLatin1String("imKillUser")) {
        m_form->imKillUser->trigger();
    } else {
        QTest::mouseClick(m_form->Button3, Qt::LeftButton);
    }
    QVERIFY(peer.Finish());
    QCOMPARE(HexOf(RequestBody(peer)), Expected(ActiveUserPacketHead, SignedRequestStart) + ' ' + users);
    // The window had two sessions and the reply has one, so the list was redrawn from the reply.
    QCOMPARE(m_form->ListView1->Items().Count(), 1);
    QCOMPARE(m_form->ListView1->Items().Item(0).SubItems.value(0), QStringLiteral("A1B2"));
    QVERIFY(modal.Unexpected().isEmpty());
}

void TClientCommandsTest::stopSendsEverySelectedSessionInOneRequest_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("users");
    QTest::addColumn<QString>("question");
    // Rows 0 and 2 leave a gap: C3D4 between them must not be sent. The records follow the list's
    // order inside one 01 ... 00 pair.
    const std::string two = "01 " + StopRecord("A1B2") + " " + StopRecord("E5F6") + " 00";
    const std::string all = "01 " + StopRecord("A1B2") + " " + StopRecord("C3D4") + " " + StopRecord("E5F6") + " 00";
    QTest::newRow("Ctrl+click, Delete") << "ctrl-click delete" << QString::fromStdString(two)
                                        << QStringLiteral("Остановить сеансы: 2?");
    QTest::newRow("Ctrl+click, button") << "ctrl-click button" << QString::fromStdString(two)
                                        << QStringLiteral("Остановить сеансы: 2?");
    QTest::newRow("Ctrl+A, Delete") << "select-all delete" << QString::fromStdString(all)
                                    << QStringLiteral("Остановить сеансы: 3?");
    QTest::newRow("Shift+click, popup item")
        << "shift-click menu" << QString::fromStdString(all) << QStringLiteral("Остановить сеансы: 3?");
}

void TClientCommandsTest::stopSendsEverySelectedSessionInOneRequest()
{
    QFETCH(QString, how);
    QFETCH(QString, users);
    QFETCH(QString, question);
    LogInThreeSessions();
    TListView* list = m_form->ListView1;
    FocusList(list);
    // Ctrl adds row 2 alone to row 0, giving two sessions, while Shift in the next branch takes
    // the range 0 to 2, giving three. Ctrl+A gives the same three without a click.
    if (how.startsWith(QLatin1String("ctrl-click"))) {
        ClickRow(list, 0);
        ClickRow(list, 2, Qt::ControlModifier);
    } else if (how.startsWith(QLatin1String("shift-click"))) {
        ClickRow(list, 0);
        ClickRow(list, 2, Qt::ShiftModifier);
    } else {
        QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    }
    TScriptedPeer peer;
    AnswerOnce(peer, SessionsReplyFrame());
    TModalAnswer modal;
    // One question covers the whole selection. The button is named with its mnemonic mark, "&Yes".
    modal.OnMessageBox(ClickButton("&Yes")).CloseUnexpected();
    if (how.endsWith(QLatin1String("delete"))) {
        QTest::keyClick(list, Qt::Key_Delete);
    } else if (how.endsWith(QLatin1String("button"))) {
        QTest::mouseClick(m_form->Button3, Qt::LeftButton);
    } else {
        m_form->imKillUser->trigger();
    }
    QVERIFY(modal.Done());
    QCOMPARE(modal.Seen(0).Text, question);
    QVERIFY(peer.Finish());
    // However many sessions are selected, one connection carries them all, unlike the deletion of
    // users, which sends one request each.
    QCOMPARE(peer.Accepted(), 1);
    QCOMPARE(HexOf(RequestBody(peer)), Expected(ActiveUserPacketHead, SignedRequestStart) + ' ' + users);
    QVERIFY(modal.Unexpected().isEmpty());
}

void TClientCommandsTest::deleteSeveralUsersAsksOnceAndSendsOneEach_data()
{
    // The ID the server refuses; 0 stands for none. The other columns give the button pressed, the
    // requests in the order they reach the server, the error box's text, or empty for no box, and
    // the users shown at the end.
    QTest::addColumn<int>("refused");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("left");
    // The lists are asked for again at the end.
    QTest::newRow("all deleted") << 0 << "&Yes" << QStringList({"7:", "12:", "-"}) << QString()
                                 << QStringList({"1", "2"});
    // The first refusal ends the run and is shown with what was done and what not.
    QTest::newRow("first refused") << 7 << "&Yes" << QStringList({"7:", "-"})
                                   << QStringLiteral("Нельзя удалить этого пользователя\n\n"
                                                     "Удалено: 0 из 2. Не удалены: ivanov, petrova.")
                                   << QStringList({"1", "2", "7", "12"});
    // Traced: "7:" succeeds, "12:" is refused, and "-" fetches the lists again. One of two is
    // done, petrova is named as left over, and the list shows 1, 2 and 12.
    QTest::newRow("second refused") << 12 << "&Yes" << QStringList({"7:", "12:", "-"})
                                    << QStringLiteral("Нельзя удалить этого пользователя\n\n"
                                                      "Удалено: 1 из 2. Не удалены: petrova.")
                                    << QStringList({"1", "2", "12"});
    // Answering No deletes nobody but still fetches the users, so the window goes from its three
    // local rows to the server's four.
    QTest::newRow("declined") << 0 << "&No" << QStringList({"-"}) << QString() << QStringList({"1", "2", "7", "12"});
}

void TClientCommandsTest::deleteSeveralUsersAsksOnceAndSendsOneEach()
{
    QFETCH(int, refused);
    QFETCH(QString, answer);
    QFETCH(QStringList, requests);
    QFETCH(QString, error);
    QFETCH(QStringList, left);
    TRecordingServerBroker serverBroker;
    // Both the refusal and the extra users are set before the server is built, so the serving side
    // starts with them in place. The broker is declared first and therefore outlives the server.
    serverBroker.RefusedID = refused;
    serverBroker.AddUser(7, "ivanov", "", false);
    serverBroker.AddUser(12, "petrova", "", false);
    TTestServer server(serverBroker);
    LogInLocally(); // users 1, 7 and 12; the server has 1, 2, 7 and 12
    // Replaces the local "S1" with the sign of a session this broker opened, under which the
    // requests that follow are sent.
    m_form->Broker->Sign = serverBroker.OpenSession("Admin");
    Host = server.Address();
    Port = server.Port();
    TListView* list = m_form->ListView2;
    FocusList(list);
    // Rows 1 and 2 are ivanov and petrova, which is also the order in which they are deleted.
    ClickRow(list, 1);
    ClickRow(list, 2, Qt::ControlModifier);

    TModalAnswer modal;
    modal.OnMessageBox(ClickButton(answer));
    // Answers are used in the order planned: the question first, then the error box if this row
    // expects one. Planning it for every row would leave an answer unused and make Done() fail.
    if (!error.isEmpty()) {
        modal.OnMessageBox(PressKey(Qt::Key_Return));
    }
    modal.CloseUnexpected();
    QTest::keyClick(list, Qt::Key_Delete);

    QVERIFY(modal.Done());
    QVERIFY(modal.Unexpected().isEmpty());
    QCOMPARE(modal.Seen(0).Text, QStringLiteral("Удалить пользователей: 2?"));
    if (!error.isEmpty()) {
        QCOMPARE(modal.Seen(1).Text, error);
    }
    QStringList seen;
    for (const std::string& request : serverBroker.Requests()) {
        seen.append(QString::fromStdString(request));
    }
    QCOMPARE(seen, requests);
    // User 2 was never in the window's local list, so seeing it proves that the rows came from the
    // server at the end.
    QCOMPARE(Captions(list), left);
}

void TClientCommandsTest::keysRunTheirCommands_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<TModalAnswer::TAction>("answer");
    QTest::addColumn<bool>("sessionsRequest");
    QTest::addColumn<QString>("users");
    // No dialog name means none is expected, and the empty action beside it is never used.
    QTest::newRow("Delete in the sessions list stops")
        << "ListView1" << int(Qt::Key_Delete) << 1 << QString() << TModalAnswer::TAction() << true
        << QString::fromStdString("01 " + StopRecord("C3D4") + " 00");
    QTest::newRow("Delete in the users list deletes") << "ListView2" << int(Qt::Key_Delete) << 1 << "QMessageBox"
                                                      << ClickButton("&Yes") << false << "01 02 07 06 00 06 00 08 00";
    // Row 2 is petrova, so the ID byte is 0C. The record goes back unchanged, since OK is pressed
    // without typing.
    QTest::newRow("Enter in the users list edits")
        << "ListView2" << int(Qt::Key_Return) << 2 << "TAuthorizationForm" << ClickButton("OK") << false
        << "01 02 0C 06 07 70 65 74 72 6F 76 61 06 00 08 00";
    QTest::newRow("keypad Enter too") << "ListView2" << int(Qt::Key_Enter) << 1 << "TAuthorizationForm"
                                      << ClickButton("OK") << false << "01 02 07 06 06 69 76 61 6E 6F 76 06 00 08 00";
}

void TClientCommandsTest::keysRunTheirCommands()
{
    QFETCH(QString, list);
    QFETCH(int, key);
    QFETCH(int, row);
    QFETCH(QString, dialog);
    QFETCH(TModalAnswer::TAction, answer);
    QFETCH(bool, sessionsRequest);
    QFETCH(QString, users);
    LogInLocally();
    TListView* view = m_form->findChild<TListView*>(list);
    QVERIFY(view);
    FocusList(view);
    // A click both selects the row and makes it current, as a user's would, and the keys act on
    // that state.
    ClickRow(view, row);
    TScriptedPeer peer;
    AnswerOnce(peer, sessionsRequest ? SessionsReplyFrame() : UsersReplyFrame());
    TModalAnswer modal;
    // Kept in a variable so that the pointer given to On stays valid while the key press runs the
    // dialog.
    const QByteArray dialogClass = dialog.toLatin1();
    if (!dialog.isEmpty()) {
        modal.On(dialogClass.constData(), answer);
    }
    modal.CloseUnexpected();
    QTest::keyClick(view, static_cast<Qt::Key>(key));
    // For the sessions row nothing was planned, so this holds without any dialog having opened.
    QVERIFY(modal.Done());
    QVERIFY(peer.Finish());
    QCOMPARE(HexOf(RequestBody(peer)),
             Expected(sessionsRequest ? ActiveUserPacketHead : RegUserPacketHead, SignedRequestStart) + ' ' + users);
    QVERIFY(modal.Unexpected().isEmpty());
}

void TClientCommandsTest::stopCarriesTheSignsOwnBytes()
{
    LogInLocally();
    // 0x98 has no character in Windows-1251: a sign read back from the shown text would come out as "?".
    TActiveUserPacket sessions;
    // Two bytes only, so the request carries 06 02 41 98. StopRecord can't build this one, because
    // its length byte is fixed at four; the expected record is therefore written out below.
    sessions.Users.Add(SessionRecord({.ID = 1, .Name = "Admin", .Session = "A\x98", .Computer = "PC"}));
    m_form->Broker->DoActiveUsers(sessions);
    m_form->ListView1->SetItemIndex(0);
    TScriptedPeer peer;
    AnswerOnce(peer, SessionsReplyFrame());
    TModalAnswer modal;
    modal.CloseUnexpected();
    QTest::mouseClick(m_form->Button3, Qt::LeftButton);
    QVERIFY(peer.Finish());
    QCOMPARE(HexOf(RequestBody(peer)), Expected(ActiveUserPacketHead, SignedRequestStart) +
                                           " 01 02 00 06 00 06 00 08 06 02 41 98 02 00 08 06 00 00");
    QVERIFY(modal.Unexpected().isEmpty());
}

void TClientCommandsTest::editWithSeveralSelectedTakesTheCurrentRow()
{
    LogInLocally();
    TListView* list = m_form->ListView2;
    FocusList(list);
    // Admin is clicked first and stays selected, so an editor that opened on the first selected
    // row would show "Admin" and fail the name check.
    ClickRow(list, 0);
    ClickRow(list, 2, Qt::ControlModifier); // current: petrova, the row clicked last
    TScriptedPeer peer;
    AnswerOnce(peer, UsersReplyFrame());
    QString shownName;
    TModalAnswer modal;
    modal.On("TAuthorizationForm", ReadNameAndCancel(shownName)).CloseUnexpected();
    QTest::keyClick(list, Qt::Key_Return);
    QVERIFY(modal.Done());
    QVERIFY(peer.Finish());
    QCOMPARE(shownName, QStringLiteral("petrova"));
    // The editor was cancelled, so the request has an empty list, and only the name it showed
    // tells which record it had opened.
    QCOMPARE(HexOf(RequestBody(peer)), Expected(RegUserPacketHead, SignedRequestStart) + " 01 00");
    QVERIFY(modal.Unexpected().isEmpty());
}

void TClientCommandsTest::refreshKeyOnlyWhileLoggedIn()
{
    TTestServerBroker serverBroker;
    TTestServer server(serverBroker);
    Host = server.Address();
    Port = server.Port();
    TModalAnswer modal;
    modal.CloseUnexpected();
    // Logged out: the command is off, and so is its key.
    m_form->activateWindow();
    m_form->Button1->setFocus();
    // Sent to the window itself, with the focus on a button, so that the key is tried where a
    // window-wide shortcut would act.
    QTest::keyClick(m_form, Qt::Key_F5);
    QCOMPARE(server.Served(), 0);

    LogInLocally();
    m_form->Broker->Sign = serverBroker.OpenSession("Admin");
    FocusList(m_form->ListView2);
    QTest::keyClick(m_form->ListView2, Qt::Key_F5);
    // A refresh is two exchanges, sessions and then users. The server may count the second one
    // slightly after the window has its reply, so the check waits.
    QTRY_COMPARE(server.Served(), 2);
    // The server's lists: one session, the built-in users.
    QCOMPARE(m_form->ListView1->Items().Count(), 1);
    QVERIFY(modal.Unexpected().isEmpty());
}

void TClientCommandsTest::menuItemsShowTheirKeys()
{
    const struct
    {
        QAction* Item;
        const char* Key;
    } items[] = {{m_form->imKillUser, "Del"},      {m_form->miEdit, "Enter"}, // as Windows names it, not "Return"
                 {m_form->miAdd, "Ins"},           {m_form->miDelete, "Del"},
                 {m_form->miRefresh, "F5"},        {m_form->miFind1, "Ctrl+F"},
                 {m_form->miFind2, "Ctrl+F"},      {m_form->miCopy1, "Ctrl+C"},
                 {m_form->miCopy2, "Ctrl+C"},      {m_form->miSelectAll1, "Ctrl+A"},
                 {m_form->miSelectAll2, "Ctrl+A"}, {m_form->findChild<QAction*>("miHelpPage"), "F1"}};
    for (const auto& item : items) {
        // Checked first, because the help item comes from findChild, which returns null when the
        // name is not found.
        QVERIFY(item.Item);
        QCOMPARE(item.Item->shortcut().toString(QKeySequence::NativeText), QString::fromLatin1(item.Key));
    }
    // miRefresh is one action present in both popup menus. The others exist once per list, with 1
    // for the sessions and 2 for the users.
    for (QAction* item :
         {m_form->miRefresh, m_form->miFind1, m_form->miCopy1, m_form->miSelectAll1, m_form->miSaveCsv1}) {
        QVERIFY(m_form->PopupMenu1->actions().contains(item));
    }
    for (QAction* item :
         {m_form->miRefresh, m_form->miFind2, m_form->miCopy2, m_form->miSelectAll2, m_form->miSaveCsv2}) {
        QVERIFY(m_form->PopupMenu2->actions().contains(item));
    }
    QCOMPARE(m_form->miSaveCsv1->text(), QStringLiteral("&Сохранить как CSV…"));
}

void TClientCommandsTest::quickFilterShowsShownOfTotalInTitle()
{
    LogInLocally();
    TListView* list = m_form->ListView2;
    // Remembered to show that opening the filter field does not move or resize the list.
    const QRect listPlace = list->geometry();
    FocusList(list);
    QTest::keyClick(list, Qt::Key_F, Qt::ControlModifier);
    QLineEdit* edit = list->FilterEdit();
    QVERIFY(edit);
    QTRY_VERIFY(edit->isVisible() && edit->hasFocus());
    // Typed in capitals while the user is "ivanov": the filter ignores case.
    QTest::keyClicks(edit, "IV");
    QCOMPARE(Captions(list), QStringList({"1", "7", "12"})); // the list's rows stay; the view shows fewer
    QCOMPARE(list->model()->rowCount(), 1);
    // The count goes into the label above the list, which keeps its mnemonic mark in place. The
    // sessions label, checked below, must not change.
    QCOMPARE(m_form->Label2->text(), QStringLiteral("По&льзователи системы (1 из 3)"));
    QCOMPARE(list->geometry(), listPlace);
    QCOMPARE(m_form->Label1->text(), QStringLiteral("&Активные соединения"));

    // A refresh keeps the filter on the new rows.
    TRegUserPacket next;
    next.Users.Add(UserRecord({.ID = 1, .Name = "Admin", .Admin = true}));
    next.Users.Add(UserRecord({.ID = 7, .Name = "ivanov"}));
    next.Users.Add(UserRecord({.ID = 8, .Name = "Ivashka"}));
    next.Users.Add(UserRecord({.ID = 9, .Name = "x"}));
    m_form->Broker->DoRegUsers(next);
    // "ivanov" and "Ivashka" match, "Admin" and "x" do not: two of four.
    QCOMPARE(list->model()->rowCount(), 2);
    QCOMPARE(m_form->Label2->text(), QStringLiteral("По&льзователи системы (2 из 4)"));

    // Esc both hides the field and drops the filter, so all four rows return and the count leaves
    // the label.
    QTest::keyClick(edit, Qt::Key_Escape);
    QVERIFY(!edit->isVisible());
    QCOMPARE(list->model()->rowCount(), 4);
    QCOMPARE(m_form->Label2->text(), QStringLiteral("По&льзователи системы"));
}

void TClientCommandsTest::copyPutsSelectedRowsOnClipboard()
{
    LogInLocally();
    TListView* list = m_form->ListView2;
    FocusList(list);
    // Clicked from the bottom up, yet the copied text has user 1 before user 12: the rows follow
    // the list's order, not the order of selection.
    ClickRow(list, 2);
    ClickRow(list, 0, Qt::ControlModifier);
    // Emptied first, so text left over from elsewhere can't make the comparison pass.
    QApplication::clipboard()->clear();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("№\tИмя\tПрава\n1\tAdmin\tAdmin\n12\tpetrova\tUser\n"));
}

void TClientCommandsTest::saveAsCsvWritesShownRows()
{
    LogInLocally();
    // The filter is set directly, without the field. "C3" occurs only in session C3D4, so one of
    // the two rows should reach the file.
    m_form->ListView1->Order().SetFilter(QStringLiteral("C3"));
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("sessions.csv"));
    TModalAnswer modal;
    modal.On("QFileDialog", Steps({TypeIn("fileNameEdit", path), PressKey(Qt::Key_Return)})).CloseUnexpected();
    m_form->miSaveCsv1->trigger();
    QVERIFY(modal.Done());
    QVERIFY(modal.Unexpected().isEmpty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file starts with the UTF-8 byte order mark, uses semicolons and ends its lines with CR
    // LF. The row keeps number 2, its place in the whole list, though the filter shows it first
    // and its record's ID is 1. An unset time is written as 00:00:00.
    QCOMPARE(file.readAll(), QByteArray("\xEF\xBB\xBF") + QStringLiteral("№;Сессия;Имя;Права;Время;Веб;Комп.\r\n"
                                                                         "2;C3D4;ivanov;User;00:00:00;Нет;PC\r\n")
                                                              .toUtf8());
}

void TClientCommandsTest::saveAsCsvFailureShowsSystemReason()
{
    LogInLocally();
    // A place no file can be made in, whoever runs the test.
    const QString path = QStringLiteral("/proc/kolvane-list.csv");
    TModalAnswer modal;
    modal.On("QFileDialog", Steps({TypeIn("fileNameEdit", path), PressKey(Qt::Key_Return)}))
        .OnMessageBox(PressKey(Qt::Key_Return));
    m_form->miSaveCsv2->trigger();
    QVERIFY(modal.Done());
    // Only the start is compared, because the reason that follows is the system's own text and can
    // differ between machines. The next check makes sure that some reason is there.
    QVERIFY(modal.Seen(1).Text.startsWith(QStringLiteral("Не удалось сохранить файл /proc/kolvane-list.csv: ")));
    QVERIFY(modal.Seen(1).Text.size() > QStringLiteral("Не удалось сохранить файл /proc/kolvane-list.csv: ").size());
    QVERIFY(!QFile::exists(path));
}

void TClientCommandsTest::loginCancelledSendsNothing()
{
    TScriptedPeer peer;
    // A login reads its target from these fields, so they point at the peer. It is never started:
    // a connection attempt would simply wait there and be seen by NothingSent.
    m_form->Edit2->setText(QString::fromStdString(peer.Address()));
    m_form->Edit1->setText(QString::number(peer.Port()));
    TModalAnswer modal;
    modal.On("TAuthorizationForm", ClickButton(QStringLiteral("Отмена"))).CloseUnexpected();
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);

    QVERIFY(modal.Done());
    QVERIFY(modal.Unexpected().isEmpty());
    QVERIFY(NothingSent(peer));
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Клиент"));
    QVERIFY(m_form->Button1->isEnabled());
    QVERIFY(!m_form->Button2->isEnabled());
    QVERIFY(m_form->Edit1->isEnabled());
    // Cancelling must leave no half login behind: no sign, the title unchanged and the address
    // fields still open for editing.
    QVERIFY(m_form->Broker->Sign.empty());
}

void TClientCommandsTest::failedLoginShowsServerMessageAndStops()
{
    TScriptedPeer peer;
    peer.ReadFrame().Send(ErrorFrame(Utf8ToCp1251("Неверное имя пользователя или пароль."))).Close();
    peer.Start();
    m_form->Edit2->setText(QString::fromStdString(peer.Address()));
    m_form->Edit1->setText(QString::number(peer.Port()));
    // Both flags start as true, so a step that never ran fails the checks below just as a visible
    // wait cursor would.
    bool cursorDuringPrompt = true;
    bool cursorDuringBox = true;
    TModalAnswer modal;
    // The cursor is read as the first step, while the dialog is still open. An override cursor
    // covers the whole application, so one left set would show over the prompt or the message box.
    modal
        .On("TAuthorizationForm",
            Steps({[&](QWidget*) { cursorDuringPrompt = QApplication::overrideCursor() != nullptr; },
                   TypeIn("Edit2", "wrong"), ClickButton("OK")}))
        .OnMessageBox(
            Steps({[&](QWidget*) { cursorDuringBox = QApplication::overrideCursor() != nullptr; }, ClickButton("OK")}))
        .CloseUnexpected();
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);

    QVERIFY(modal.Done());
    QVERIFY(peer.Finish());
    QCOMPARE(modal.Seen(1).Title, QStringLiteral("Error"));
    QCOMPARE(modal.Seen(1).Text, QStringLiteral("Неверное имя пользователя или пароль."));
    QVERIFY(!cursorDuringPrompt);
    QVERIFY(!cursorDuringBox);
    // The login request: no sign, the prompt's name and password, Web false, then the computer's name.
    std::string computer = Utf8ToCp1251(GetComputerName(std::numeric_limits<std::size_t>::max()));
    // The cut is made after the conversion to Windows-1251, where a character is one byte, so 63
    // counts both. The min keeps resize from padding a shorter name with zero bytes.
    computer.resize(std::min<std::size_t>(computer.size(), 63));
    // After the empty sign come "Admin" and "wrong", both of length 05, then 08 for Web false. The
    // last 06 opens the computer's name, whose length byte is built from its real size: a
    // ten-letter name starts with 0A.
    QCOMPARE(HexOf(RequestBody(peer)),
             Expected(LoginPacketHead, "06 00 02 01 06 00 06 05 41 64 6D 69 6E 06 05 77 72 6F 6E 67 08 06") + ' ' +
                 HexOf(std::string(1, static_cast<char>(computer.size())) + computer));
    // No sessions or users request followed; the window stays logged out.
    QCOMPARE(peer.Accepted(), 1);
    QVERIFY(!peer.HasPendingConnection());
    QVERIFY(m_form->Broker->Sign.empty());
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Клиент"));
    QVERIFY(m_form->Button1->isEnabled());
    QVERIFY(modal.Unexpected().isEmpty());
}

void TClientCommandsTest::badPortTextShowsConversionError_data()
{
    QTest::addColumn<QString>("port");
    QTest::newRow("trailing letter") << "12x";
    QTest::newRow("cyrillic") << "12я";
    QTest::newRow("empty") << "";
}

void TClientCommandsTest::badPortTextShowsConversionError()
{
    QFETCH(QString, port);
    TScriptedPeer peer;
    m_form->Edit2->setText(QString::fromStdString(peer.Address()));
    m_form->Edit1->setText(QString::number(peer.Port()));
    m_form->Edit1->setText(port);
    TModalAnswer modal;
    modal.OnMessageBox(ClickButton("OK")).CloseUnexpected();
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);

    QVERIFY(modal.Done());
    // The message quotes the field as typed, so an empty field gives '' and the Cyrillic letter
    // must come through undamaged.
    QCOMPARE(modal.Seen(0).Text, QStringLiteral("'%1' is not a valid integer value").arg(port));
    // No prompt came and nothing was sent.
    QVERIFY(modal.Unexpected().isEmpty());
    // The port is converted before the prompt opens, so a wrong one costs the user no typing and
    // causes no connection.
    QVERIFY(NothingSent(peer));
}

void TClientCommandsTest::loginFillsBothListsWithWaitCursor()
{
    TTestServerBroker serverBroker;
    TTestServer server(serverBroker);
    m_form->Edit2->setText(QString::fromStdString(server.Address()));
    m_form->Edit1->setText(QString::number(server.Port()));
    // The lists are filled inside the exchanges: the cursor then is the one the user sees while they run.
    QList<Qt::CursorShape> cursorsWhileFilling;
    const QObject watching; // ends the watch with the test
    for (TListView* list : {m_form->ListView1, m_form->ListView2}) {
        // The model is reset when a reply fills the list, which happens in the middle of the
        // exchange. The lambda writes to local variables by reference, so tying the connection to
        // a local object cuts it before they are gone.
        connect(&list->Items(), &QAbstractItemModel::modelReset, &watching, [&] {
            const QCursor* cursor = QApplication::overrideCursor();
            // BitmapCursor stands for "no override cursor"; it differs from WaitCursor, so that
            // case fails the loop below.
            cursorsWhileFilling.append(cursor ? cursor->shape() : Qt::BitmapCursor);
        });
    }
    TModalAnswer modal;
    modal.On("TAuthorizationForm", Steps({TypeIn("Edit2", "secret"), ClickButton("OK")})).CloseUnexpected();
    QTest::mouseClick(m_form->Button1, Qt::LeftButton);

    QVERIFY(modal.Done());
    QVERIFY(modal.Unexpected().isEmpty());
    // Three requests: the login, the sessions and the users.
    QCOMPARE(server.Served(), 3);
    QVERIFY(!m_form->Broker->Sign.empty());
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Клиент-[127.0.0.1:Admin]"));
    QVERIFY(!m_form->Button1->isEnabled());
    QVERIFY(m_form->Button2->isEnabled());
    QVERIFY(!m_form->Edit1->isEnabled());
    QCOMPARE(m_form->ListView1->Items().Count(), 1);
    // SubItems starts after the caption: 0 is the session, 1 the name, 2 the rights and 3 the
    // time.
    QCOMPARE(m_form->ListView1->Items().Item(0).SubItems.value(1), QStringLiteral("Admin"));
    QCOMPARE(m_form->ListView1->Items().Item(0).SubItems.value(3), QStringLiteral("01:02:03"));
    QCOMPARE(Captions(m_form->ListView2), QStringList({"1", "2"}));
    // Without this the loop would pass on an empty list, having checked nothing.
    QVERIFY(!cursorsWhileFilling.isEmpty());
    for (Qt::CursorShape shape : cursorsWhileFilling) {
        QCOMPARE(shape, Qt::WaitCursor);
    }
    // Each wait cursor that was set must also be removed, or the application would keep showing it
    // after the login.
    QVERIFY(QApplication::overrideCursor() == nullptr);
}

void TClientCommandsTest::logoutReturnsToLoggedOut()
{
    TTestServerBroker serverBroker;
    TTestServer server(serverBroker);
    LogInLocally();
    // The server gets a sign of its own session, so the logout is a normal exchange and not a
    // refused one.
    m_form->Broker->Sign = serverBroker.OpenSession("Admin");
    Host = server.Address();
    Port = server.Port();
    TModalAnswer modal;
    modal.CloseUnexpected();
    QTest::mouseClick(m_form->Button2, Qt::LeftButton);

    QVERIFY(modal.Unexpected().isEmpty());
    QVERIFY(m_form->Broker->Sign.empty());
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Клиент"));
    QVERIFY(m_form->Button1->isEnabled());
    QVERIFY(!m_form->Button2->isEnabled());
    QVERIFY(!m_form->ListView2->isEnabled());
    // The list view is emptied and disabled, but the cached records in RegUsers stay at three.
    // Code that reads the cache can't take its contents as a sign of being logged in.
    QCOMPARE(m_form->ListView2->Items().Count(), 0);
    QCOMPARE(m_form->RegUsers->Count(), 3);
}

void TClientCommandsTest::refreshFailureStopsBeforeSecondRequest()
{
    LogInLocally();
    TScriptedPeer peer;
    // The peer answers the sessions request, the first half of a refresh, with an error. The users
    // request must then not be sent, hence the single connection checked below.
    AnswerOnce(peer, ErrorFrame(Utf8ToCp1251("Потеряна связь с сервером.")));
    TModalAnswer modal;
    modal.OnMessageBox(ClickButton("OK")).CloseUnexpected();
    QTest::mouseClick(m_form->Button4, Qt::LeftButton);

    QVERIFY(modal.Done());
    QVERIFY(peer.Finish());
    QCOMPARE(modal.Seen(0).Text, QStringLiteral("Потеряна связь с сервером."));
    QCOMPARE(HexOf(RequestBody(peer)), Expected(ActiveUserPacketHead, SignedRequestStart) + " 01 00");
    QCOMPARE(peer.Accepted(), 1);
    QVERIFY(!peer.HasPendingConnection());
    // The window keeps what it showed.
    QCOMPARE(m_form->ListView1->Items().Count(), 2);
    // Two sessions and three users, as after the local login: a failed reply clears nothing.
    QCOMPARE(m_form->ListView2->Items().Count(), 3);
    QVERIFY(modal.Unexpected().isEmpty());
}

namespace {

// What the process holds in its resident pages.
std::size_t ResidentBytes()
{
    // The second number in statm is the count of resident pages, which is multiplied by the page
    // size. An unreadable or short file gives 0, and the comparison in the test then fails instead
    // of passing by accident.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() < 2
               ? 0
               : static_cast<std::size_t>(fields[1].toULongLong()) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace

// A refresh that replaces a long list: the old records' memory goes back to the system with them.
void TClientCommandsTest::replacedListMemoryGoesBackWithIt()
{
    LogInLocally();
    constexpr int Sessions = 40000; // several blocks of records that only this list uses
    // Runs only the sessions exchange, without the users half of a refresh, so little else touches
    // memory between the two measurements. Each call has its own peer on its own port, so the
    // window is aimed again every time.
    const auto refresh = [this](const TActiveUserPacket& reply) {
        TScriptedPeer peer;
        peer.ReadFrame().Send(PacketFrame(reply));
        peer.Start();
        Aim(peer);
        m_form->SendRequest(std::make_unique<TActiveUserPacket>());
        QVERIFY(peer.Finish());
    };
    {
        // Lives in its own block so that the test's copy of the 40000 records is destroyed before
        // the first measurement.
        TActiveUserPacket many;
        for (int i = 0; i < Sessions; ++i) {
            std::string sign(1, 'S'); // appended: GCC 12 warns falsely (-Wrestrict) on "S" + std::string at -O3
            // A different sign for every record, from S0 to S39999.
            sign += std::to_string(i);
            many.Users.Add(SessionRecord({.ID = i, .Name = "user", .Session = sign}));
        }
        refresh(many);
    }
    QCOMPARE(m_form->ListView1->Items().Count(), Sessions);
    const std::size_t shown = ResidentBytes();

    TActiveUserPacket one;
    AddSessions(one.Users, {{.Name = "Admin", .Session = "A1B2"}});
    refresh(one);
    QCOMPARE(m_form->ListView1->Items().Count(), 1);
    const std::size_t replaced = ResidentBytes();
    // Counts the record objects alone, not the memory of their texts. Were a record 100 bytes,
    // that would be 4,000,000, and the drop would have to exceed 3,000,000; the spare quarter
    // allows for pages still partly in use.
    const std::size_t recordBytes = std::size_t{Sessions} * sizeof(TActiveUser);
    // The first comparison guards the subtraction: the sizes are unsigned, so growth instead of a
    // drop would wrap round to a huge number and pass.
    QVERIFY2(shown > replaced && shown - replaced > recordBytes * 3 / 4, "the replaced list's memory was still kept");
}

void TClientCommandsTest::unreachableServerShowsConnectMessage()
{
    LogInLocally();
    {
        // The peer is destroyed at the end of the block, while the address and port that Aim
        // copied stay set. The refresh then finds nobody listening.
        TScriptedPeer closed; // a port that was free a moment ago and has no listener now
        Aim(closed);
    }
    TModalAnswer modal;
    modal.OnMessageBox(ClickButton("OK")).CloseUnexpected();
    // Refresh works only while logged in, which is why the test logs in locally first.
    QTest::mouseClick(m_form->Button4, Qt::LeftButton);
    QVERIFY(modal.Done());
    QCOMPARE(modal.Seen(0).Text, QStringLiteral("Невозможно установить связь с сервером."));
    // One box only: the failure of the first request ends the refresh, so a second message for the
    // users list must not follow.
    QVERIFY(modal.Unexpected().isEmpty());
}

QTEST_MAIN(TClientCommandsTest)
#include "ClientCommandsTest.moc"
