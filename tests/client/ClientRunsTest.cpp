// The commands that act on many rows (the questions first, the window's own session and account last, the
// progress of a run), the user editor after a refusal, and the automatic refresh, against a small serving loop.
#include "client/AuthorizationUnit.h"
#include "client/ClientMainUnit.h"
#include "client/ClientWindow.h"
#include "platform/Cp1251.h"
#include "platform/SystemInfo.h"
#include "platform/gui/GuiText.h"
#include "platform/gui/Registry.h"
#include "protocol/ConnectionUnit.h"
#include "tests/client/ClientTestBase.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/platform/gui/TempSettings.h"
#include "tests/support/TestRecords.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestServerBroker.h"

#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QTimer>

namespace {

// The computer name the window's login sends, which tells its own session in the sessions list.
std::string OwnComputer()
{
    // The computer name is converted before it is cut, and code page 1251 has one byte per
    // character, so the cut can't split a letter.
    std::string computer = Utf8ToCp1251(GetComputerName(std::numeric_limits<std::size_t>::max()));
    // Taking the smaller of the two sizes keeps resize from padding a short name with zero bytes:
    // a name of 70 bytes becomes 63, one of 10 stays 10.
    computer.resize(std::min<std::size_t>(computer.size(), 63));
    return computer;
}

// A serving end that records what each request asked for: a users request as "7:" (deleting user 7),
// "-1:Name" (adding Name) or "-" (the plain list), a sessions request as the sessions it stops ("s:A,B") or "s".
// Changes of the user `RefusedID` are refused with `Refusal`.
class TRecordingServerBroker : public TTestServerBroker
{
public:
    // The ID is compared with that of the change asked for: 7 refuses changes of user 7, -1
    // refuses additions. Both fields are read without the mutex, so a test sets them before it
    // makes the request they are meant for.
    std::int32_t RefusedID = 0;
    std::string Refusal = Utf8ToCp1251("Нельзя удалить этого пользователя");

    // Returns a copy taken under the lock. A test keeps one as its "before" and later looks at
    // `Requests().mid(before.size())`, which is what was sent in between.
    QStringList Requests() const
    {
        const std::lock_guard<std::mutex> lock(m_recordMutex);
        return m_requests;
    }
    void DoActiveUsers(TActiveUserPacket& packet) override
    {
        // The signs are collected and recorded before the base class handles the packet, so the
        // record holds the request as it came, whatever the handling does to the packet.
        QStringList stops;
        for (int i = 0; i < packet.Users.Count(); ++i) {
            if (const TActiveUser* stop = packet.Users.Items(i)) {
                stops.append(QString::fromStdString(stop->Session));
            }
        }
        // The signs stay in the order of the packet: a request to stop SIGN-2 alone is recorded as
        // "s:SIGN-2".
        Record(stops.isEmpty() ? QStringLiteral("s") : QStringLiteral("s:") + stops.join(','));
        TTestServerBroker::DoActiveUsers(packet);
    }
    void DoRegUsers(TRegUserPacket& packet) override
    {
        // A packet with exactly one user counts as a change. An empty one, and also one with
        // several users, is recorded as "-".
        const TRegUser* change = packet.Users.Count() == 1 ? packet.Users.Items(0) : nullptr;
        Record(change ? QString::number(change->ID) + ':' + FromCp1251(change->Name) : QStringLiteral("-"));
        // The refusal comes after the record and before the base class: the refused request still
        // shows in Requests(), while the users stay as they were.
        if (change && change->ID == RefusedID) {
            throw Exception(Refusal);
        }
        TTestServerBroker::DoRegUsers(packet);
    }

private:
    void Record(const QString& request)
    {
        const std::lock_guard<std::mutex> lock(m_recordMutex);
        m_requests.append(request);
    }

    // Mutable because Requests() is const and still has to lock. The lock is needed since requests
    // are recorded as they are served while the test reads the list.
    mutable std::mutex m_recordMutex;
    QStringList m_requests;
};

// Reads the display texts from the model in its row order, so rows scrolled out of view are
// included too.
QStringList Column(const TListView* view, int column)
{
    QStringList texts;
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        texts.append(view->model()->index(row, column).data().toString());
    }
    return texts;
}

// The rectangle of a cell is given in viewport coordinates, so the click goes to the viewport and
// not to the list widget around it.
void ClickRow(TListView* list, int shown, Qt::KeyboardModifiers modifiers = {})
{
    const QRect cell = list->visualRect(list->model()->index(shown, 1));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, cell.center());
}

// Activating a window can take effect later, when the window system answers, so the focus is
// waited for and not just checked. The key presses that follow in the tests are meant for a list
// that has it.
void FocusList(TListView* list)
{
    list->window()->activateWindow();
    list->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(list->hasFocus());
}

// Selects the shown rows by clicks (Ctrl+click after the first).
void SelectRows(TListView* list, const QList<int>& rows)
{
    FocusList(list);
    // The first click has no modifier and so replaces an earlier selection; the Ctrl+clicks then
    // add to it.
    for (int i = 0; i < rows.size(); ++i) {
        ClickRow(list, rows[i], i == 0 ? Qt::NoModifier : Qt::ControlModifier);
    }
}

// Runs `action` on a progress dialog the moment it shows, inside the run (a modal helper that polls could come
// too late for a quick run).
class TOnProgressShown : public QObject
{
public:
    // The filter sits on the application because the dialog doesn't exist yet when the test sets
    // this up: the run creates it later. The object has to live until the run is over, and so do
    // the locals its action refers to.
    explicit TOnProgressShown(std::function<void(QProgressDialog&)> action) : m_action(std::move(action))
    {
        qApp->installEventFilter(this);
    }
    ~TOnProgressShown() override { qApp->removeEventFilter(this); }
    bool Shown = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* dialog = qobject_cast<QProgressDialog*>(watched);
        // Acts on the first show alone. The flag is set before the action is called, since an
        // action that sends input can lead to further events coming through this filter.
        if (dialog && event->type() == QEvent::Show && !Shown) {
            Shown = true;
            m_action(*dialog);
        }
        // False lets the event go on: the dialog receives its Show event after the action has run,
        // and all other events pass untouched.
        return false;
    }

private:
    std::function<void(QProgressDialog&)> m_action;
};

// Finds the timer by its object name and gives null if there is none under that name.
QTimer* AutoRefreshTimer(TClientMainForm& form)
{
    return form.findChild<QTimer*>(QStringLiteral("AutoRefreshTimer"));
}

} // namespace

// Every test gets its own serving end, server and form from init(). Logging in is left to the
// tests, so that one can add users first, or look at the form while it is logged out.
class TClientRunsTest : public TClientTestBase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void questionsBeforeActingOnRows_data();
    void questionsBeforeActingOnRows();
    void ownSessionGoesLastThenTheWindowLogsOut_data();
    void ownSessionGoesLastThenTheWindowLogsOut();
    void ownAccountGoesLastThenTheWindowLogsOut();
    void runShowsProgressAndRefreshesAtTheEnd();
    void cancelledRunStopsAndRefreshes();

    void enterAfterConfirmationAddsTheUser();
    void refusalReopensEditorWithInputKept_data();
    void refusalReopensEditorWithInputKept();
    void editorOfExistingUserTellsEmptyPasswordKeepsIt_data();
    void editorOfExistingUserTellsEmptyPasswordKeepsIt();

    void autoRefreshIsOffAndKeptPerUser();
    void autoRefreshKeepsSelectionAndScroll();
    void autoRefreshPauses_data();
    void autoRefreshPauses();
    void autoRefreshStopsAtFirstFailure();

private:
    // Logged in as Admin with the server's sign; the lists as the server has them: sessions of Admin (the window's
    // own, from this computer), ivanov and petrova; users Admin (1), User (2), ivanov (7), petrova (12).
    void LogIn();
    // Also checks the lists it receives, so a test starts from known rows.
    void RefreshFromServer();

    // The same object as m_ownedBroker, which owns it; valid from init() to cleanup().
    TRecordingServerBroker* m_serverBroker = nullptr;
    // Declared before m_server, which is built on a reference to it: members are destroyed in
    // reverse order, so the server goes first here as well.
    std::unique_ptr<TRecordingServerBroker> m_ownedBroker;
    std::unique_ptr<TTestServer> m_server;
    TClientMainForm* m_form = nullptr;
    // The sign of the window's own session. Tests compare it with the signs in the recorded
    // requests, and one uses it to end that session on the serving end.
    std::string m_ownSign;
};

void TClientRunsTest::initTestCase()
{
    // With native dialogs the boxes might not be Qt widgets, and the tests need to find their
    // buttons, read their texts and measure them.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    RegisterPacketClasses();
}

void TClientRunsTest::init()
{
    TClientTestBase::init();
    m_ownedBroker = std::make_unique<TRecordingServerBroker>();
    m_serverBroker = m_ownedBroker.get();
    // The IDs differ from the row numbers on purpose of telling them apart: row 2 of the users
    // list is user 7 and row 3 is user 12, so a row number sent in place of an ID would show in
    // the requests.
    m_serverBroker->AddUser(7, "ivanov", "pw", false);
    m_serverBroker->AddUser(12, "petrova", "pw", false);
    m_server = std::make_unique<TTestServer>(*m_serverBroker);
    m_form = OpenForm(3000);
    QVERIFY(m_form);
    // The server's port is known only once it runs, so the connection settings are filled in here,
    // before a test makes its first request.
    Host = m_server->Address();
    Port = m_server->Port();
}

void TClientRunsTest::cleanup()
{
    // The base class cleans up while the server still exists; then the server goes, and last the
    // broker it refers to.
    TClientTestBase::cleanup();
    m_server.reset();
    m_ownedBroker.reset();
}

void TClientRunsTest::LogIn()
{
    // The sessions are opened directly on the serving end, without requests from the window. Their
    // order gives the rows: Admin 0, ivanov 1, petrova 2.
    m_ownSign = m_serverBroker->OpenSession("Admin", OwnComputer());
    m_serverBroker->OpenSession("ivanov", "PC-7");
    m_serverBroker->OpenSession("petrova", "PC-12");
    TClientBroker& broker = *m_form->Broker;
    // The window takes over the session opened above under its sign, so no login dialog is needed
    // and the test knows the sign.
    broker.Sign = m_ownSign;
    TLoginPacket login;
    login.UserName = "Admin";
    broker.DoLogin(login);
    RefreshFromServer();
}

void TClientRunsTest::RefreshFromServer()
{
    // Set up before the click: a message box would hold click() in its own event loop, and by then
    // it would be too late to arrange its closing.
    TModalAnswer modal;
    modal.CloseUnexpected();
    m_form->Button4->click();
    QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    QCOMPARE(Column(m_form->ListView1, 2), QStringList({"Admin", "ivanov", "petrova"}));
    // Only the first four users are compared, so a test may add more before it logs in.
    QCOMPARE(Column(m_form->ListView2, 1).mid(0, 4), QStringList({"Admin", "User", "ivanov", "petrova"}));
}

// Row numbers are those that LogIn() leaves: sessions 0 Admin, 1 ivanov, 2 petrova; users 0 Admin,
// 1 User, 2 ivanov, 3 petrova. Row 4 of the users is the long name that the test itself adds.
void TClientRunsTest::questionsBeforeActingOnRows_data()
{
    QTest::addColumn<bool>("sessions");    // the list acted on: sessions or users
    QTest::addColumn<QList<int>>("rows");  // the rows selected
    QTest::addColumn<QString>("question"); // a pattern; empty: no question
    // The questions end in "?", which has a meaning of its own in a pattern, so fixed texts are
    // escaped before they are matched.
    auto exact = [](const char* text) { return QRegularExpression::escape(QString::fromUtf8(text)); };
    QTest::newRow("two sessions") << true << QList<int>{1, 2} << exact("Остановить сеансы: 2?");
    QTest::newRow("every session, the own among them")
        << true << QList<int>{0, 1, 2} << exact("Остановить сеансы: 3, включая ваш сеанс?");
    QTest::newRow("the own session alone") << true << QList<int>{0} << exact("Остановить ваш сеанс?");
    QTest::newRow("one other session: no question") << true << QList<int>{1} << QString();
    QTest::newRow("one user") << false << QList<int>{2} << exact("Удалить пользователя ivanov?");
    QTest::newRow("the own account") << false << QList<int>{0} << exact("Удалить вашу учётную запись Admin?");
    QTest::newRow("two users") << false << QList<int>{2, 3} << exact("Удалить пользователей: 2?");
    QTest::newRow("two users, the own among them")
        << false << QList<int>{0, 3} << exact("Удалить пользователей: 2, включая вашу учётную запись?");
    // The name of 255 characters loses its middle; the question keeps its end.
    QTest::newRow("a long name") << false << QList<int>{4} << QStringLiteral("^Удалить пользователя a+…z+\\?$");
}

void TClientRunsTest::questionsBeforeActingOnRows()
{
    QFETCH(bool, sessions);
    QFETCH(QList<int>, rows);
    QFETCH(QString, question);
    // 128 letters "a" and 127 letters "z" make 255 characters. The user is added before LogIn(),
    // so the first refresh already shows it.
    m_serverBroker->AddUser(20, std::string(128, 'a') + std::string(127, 'z'), "pw", false);
    LogIn();
    TListView* list = sessions ? m_form->ListView1 : m_form->ListView2;
    SelectRows(list, rows);
    const QStringList before = m_serverBroker->Requests();
    int boxWidth = 0;
    TModalAnswer modal;
    if (!question.isEmpty()) {
        // The width is taken in the first step, while the box is still open; the second step
        // declines. With no question expected, nothing is registered and a box that shows up
        // counts as unexpected.
        modal.OnMessageBox(Steps(
            {[&](QWidget* box) { boxWidth = box->frameGeometry().width(); }, ClickButton(QStringLiteral("&No"))}));
    }
    modal.CloseUnexpected();
    QTest::keyClick(list, Qt::Key_Delete);

    QVERIFY(modal.Done());
    QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    // The part of the record that is new since the selection was made, so the requests of the
    // login don't count.
    const QStringList sent = m_serverBroker->Requests().mid(before.size());
    if (question.isEmpty()) {
        QCOMPARE(sent.size(), 1); // the stop, without asking
        return;
    }
    QVERIFY2(QRegularExpression(question).match(modal.Seen(0).Text).hasMatch(), qPrintable(modal.Seen(0).Text));
    QCOMPARE(modal.Seen(0).Title, QStringLiteral("Confirm"));
    // However long the name, the box fits well within the screen.
    QVERIFY2(boxWidth > 0 && boxWidth <= 640, qPrintable(QString::number(boxWidth)));
    QVERIFY(boxWidth <= QApplication::primaryScreen()->availableGeometry().width());
    // Declined: no session stopped; a declined deletion asks for the users list only.
    QCOMPARE(sent, sessions ? QStringList() : QStringList({"-"}));
    // A sign that is not empty means the window is still logged in after the declined question.
    QVERIFY(!m_form->Broker->Sign.empty());
}

void TClientRunsTest::ownSessionGoesLastThenTheWindowLogsOut_data()
{
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<QStringList>("stops"); // the sessions each request stopped, by user
    QTest::addColumn<bool>("loggedOut");
    // The other sessions go together in one request, and the own one follows in a second. Row 0 is
    // selected first, so the order doesn't come from the selection.
    QTest::newRow("every session") << QList<int>{0, 1, 2} << QStringList({"ivanov,petrova", "Admin"}) << true;
    QTest::newRow("the own one alone") << QList<int>{0} << QStringList({"Admin"}) << true;
    // Another window of the same user on this computer looks the same: stopped last, and this window goes on
    // since the server still takes its refresh.
    QTest::newRow("a look-alike of the own session") << QList<int>{3} << QStringList({"Admin"}) << false;
}

void TClientRunsTest::ownSessionGoesLastThenTheWindowLogsOut()
{
    QFETCH(QList<int>, rows);
    QFETCH(QStringList, stops);
    QFETCH(bool, loggedOut);
    LogIn();
    // Same user and same computer as the window's session, so the two differ in the sign alone.
    // Opened last, it becomes row 3, and the click on Button4 below brings it into the list.
    const std::string lookAlike = m_serverBroker->OpenSession("Admin", OwnComputer());
    m_form->Button4->click();
    QCOMPARE(m_form->ListView1->Items().Count(), 4);
    SelectRows(m_form->ListView1, rows);
    const QStringList before = m_serverBroker->Requests();
    TModalAnswer modal;
    modal.OnMessageBox(ClickButton(QStringLiteral("&Yes")));
    // After the window has logged itself out a second box tells so and needs its own answer. For
    // the look-alike such a box would be unexpected and fail the test.
    if (loggedOut) {
        modal.OnMessageBox(ClickButton(QStringLiteral("OK")));
    }
    modal.CloseUnexpected();
    QTest::keyClick(m_form->ListView1, Qt::Key_Delete);

    QVERIFY(modal.Done());
    QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    // The requests in order, the sessions named by their users.
    QStringList stopped;
    // Plain refreshes ("s" and "-") are skipped here, since the comparison is about which sessions
    // were stopped and in what order.
    for (const QString& request : m_serverBroker->Requests().mid(before.size())) {
        if (!request.startsWith(QLatin1String("s:"))) {
            continue;
        }
        QStringList users;
        // "s:SIGN-2" loses its first two characters and is split at the commas, which leaves the
        // sign SIGN-2.
        for (const QString& sign : request.mid(2).split(',')) {
            const std::string bytes = sign.toStdString();
            // The own session and the look-alike both count as Admin. SIGN-2 belongs to ivanov,
            // whose session LogIn() opens second; of the sessions opened here that leaves petrova.
            users.append(bytes == m_ownSign || bytes == lookAlike ? QStringLiteral("Admin")
                         : sign == QLatin1String("SIGN-2")        ? QStringLiteral("ivanov")
                                                                  : QStringLiteral("petrova"));
        }
        stopped.append(users.join(','));
    }
    QCOMPARE(stopped, stops);
    // An empty sign is the logged-out state, and Button1 is enabled together with it.
    QCOMPARE(m_form->Broker->Sign.empty(), loggedOut);
    QCOMPARE(m_form->Button1->isEnabled(), loggedOut);
    if (loggedOut) {
        QCOMPARE(modal.Seen(1).Title, QStringLiteral("Information"));
        QCOMPARE(modal.Seen(1).Text, QStringLiteral("Ваш сеанс остановлен. Чтобы продолжить, войдите снова."));
        QCOMPARE(m_form->windowTitle(), QStringLiteral("Клиент"));
    } else {
        // Four sessions less the one stopped: the list has been brought up to date without another
        // click.
        QCOMPARE(m_form->ListView1->Items().Count(), 3);
    }
}

void TClientRunsTest::ownAccountGoesLastThenTheWindowLogsOut()
{
    LogIn();
    FocusList(m_form->ListView2);
    // Row 0, the own account, is clicked first and still has to be deleted last: rows 0, 2 and 3
    // are users 1, 7 and 12, and the requests come as 7, 12, 1.
    ClickRow(m_form->ListView2, 0);
    ClickRow(m_form->ListView2, 2, Qt::ControlModifier);
    ClickRow(m_form->ListView2, 3, Qt::ControlModifier);
    const QStringList before = m_serverBroker->Requests();
    TModalAnswer modal;
    modal.OnMessageBox(ClickButton(QStringLiteral("&Yes"))).OnMessageBox(ClickButton(QStringLiteral("OK")));
    modal.CloseUnexpected();
    QTest::keyClick(m_form->ListView2, Qt::Key_Delete);

    QVERIFY(modal.Done());
    QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    QCOMPARE(modal.Seen(0).Text, QStringLiteral("Удалить пользователей: 3, включая вашу учётную запись?"));
    // The own account last, and nothing after it: its session is gone.
    QCOMPARE(m_serverBroker->Requests().mid(before.size()), QStringList({"7:", "12:", "1:"}));
    QCOMPARE(modal.Seen(1).Text, QStringLiteral("Ваша учётная запись удалена, сеанс завершён."));
    QVERIFY(m_form->Broker->Sign.empty());
    QVERIFY(m_form->Button1->isEnabled());
}

void TClientRunsTest::runShowsProgressAndRefreshesAtTheEnd()
{
    LogIn();
    // Without a delay the dialog appears even though three requests to a local server may be over
    // very quickly.
    m_form->ProgressDelayMs = 0;
    // Users 2, 7 and 12. The own account stays out, so the window is still logged in at the end
    // and can ask for both lists.
    SelectRows(m_form->ListView2, {1, 2, 3});
    const QStringList before = m_serverBroker->Requests();
    QString title;
    QString label;
    QString bar;
    QStringList buttons;
    bool triedInput = false;
    TModalAnswer modal;
    // The progress dialog is expected but handled by TOnProgressShown below; unless it is ignored
    // here, it would be closed as an unexpected one.
    modal.OnMessageBox(ClickButton(QStringLiteral("&Yes"))).CloseUnexpected().Ignore("QProgressDialog");
    // The texts are copied out while the dialog is open, because the run removes it before the
    // checks are made.
    const TOnProgressShown look([&](QProgressDialog& dialog) {
        title = dialog.windowTitle();
        label = dialog.findChild<QLabel*>()->text();
        bar = dialog.findChild<QProgressBar*>()->text();
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            buttons.append(button->text());
        }
        // The window takes no command meanwhile: neither its refresh key nor a click on its button.
        QTest::keyClick(m_form->windowHandle(), Qt::Key_F5);
        // Sent to the window's handle and not to the button, so the click takes the way of real
        // input, where an open modal dialog blocks it. An event given straight to the button would
        // get past that.
        QTest::mouseClick(m_form->windowHandle(), Qt::LeftButton, {},
                          m_form->Button4->mapTo(m_form, m_form->Button4->rect().center()));
        triedInput = true;
    });
    QTest::keyClick(m_form->ListView2, Qt::Key_Delete);

    QVERIFY(modal.Done());
    QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    QCOMPARE(title, QStringLiteral("Удаление пользователей"));
    // Which user is being deleted when the dialog shows depends on timing, so any of the three
    // names is accepted, and for the same reason a count of 0 to 2 on the bar.
    QVERIFY2(QRegularExpression(QStringLiteral("^Удаление: (User|ivanov|petrova)$")).match(label).hasMatch(),
             qPrintable(label));
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-2] из 3$")).match(bar).hasMatch(), qPrintable(bar));
    QCOMPARE(buttons, QStringList({"Отмена"}));
    QVERIFY(triedInput);
    // One request each, then both lists again.
    QCOMPARE(m_serverBroker->Requests().mid(before.size()), QStringList({"2:", "7:", "12:", "s", "-"}));
    // Three of the four users are deleted, and the refresh that ends the run shows it.
    QCOMPARE(Column(m_form->ListView2, 1), QStringList({"Admin"}));
    QVERIFY(!QApplication::activeModalWidget());
    // The dialog must be gone as a child of the form, not merely hidden, or each run would leave
    // one behind.
    QVERIFY(!m_form->findChild<QProgressDialog*>());
}

void TClientRunsTest::cancelledRunStopsAndRefreshes()
{
    LogIn();
    m_form->ProgressDelayMs = 0;
    SelectRows(m_form->ListView2, {1, 2, 3});
    const int before = static_cast<int>(m_serverBroker->Requests().size());
    TModalAnswer modal;
    modal.OnMessageBox(ClickButton(QStringLiteral("&Yes"))).CloseUnexpected().Ignore("QProgressDialog");
    // -1 stands for "the dialog never showed", which the later comparison with `before` would
    // catch.
    int seenAtCancel = -1;
    const TOnProgressShown cancel([&](QProgressDialog& dialog) {
        // Counted before the click: deletions may already have been sent by the time the dialog
        // shows, and what follows this number is what came after the cancelling.
        seenAtCancel = static_cast<int>(m_serverBroker->Requests().size());
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            QTest::mouseClick(button, Qt::LeftButton);
        }
    });
    QTest::keyClick(m_form->ListView2, Qt::Key_Delete);

    QVERIFY(modal.Done());
    QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    QVERIFY(cancel.Shown);
    QVERIFY(seenAtCancel >= before);
    // No deletion after "Отмена", no message; both lists are asked for again.
    QCOMPARE(m_serverBroker->Requests().mid(seenAtCancel), QStringList({"s", "-"}));
    // The difference is the number of deletions sent before the cancelling. If one had gone out, 4
    // - 1 leaves three users; if none had, all four remain.
    QCOMPARE(m_form->ListView2->Items().Count(), 4 - (seenAtCancel - before));
    QVERIFY(!m_form->Broker->Sign.empty());
}

void TClientRunsTest::enterAfterConfirmationAddsTheUser()
{
    LogIn();
    const QStringList before = m_serverBroker->Requests();
    TModalAnswer modal;
    modal
        .On("TAuthorizationForm",
            [](QWidget* dialog) {
                // Name, Tab, password, Tab, confirmation, Enter: as a user types them.
                QWidget* name = QApplication::focusWidget();
                // Typing goes to whichever field has the focus, here and after each Tab, so the
                // test also holds the editor to its starting field and tab order.
                QTest::keyClicks(name, QStringLiteral("sidorov"));
                QTest::keyClick(name, Qt::Key_Tab);
                QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("pw1"));
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("pw1"));
                // Enter has to be pressed in the confirmation field itself; were the focus on a
                // button, the key would prove nothing about the field.
                QVERIFY(QApplication::focusWidget() == dialog->findChild<QLineEdit*>(QStringLiteral("Edit3")));
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            })
        .CloseUnexpected();
    QTest::mouseClick(m_form->Button6, Qt::LeftButton);
    QVERIFY(modal.Done());
    QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    // The addition is the only request, yet the new name is in the list: the answer to a change
    // brings the users with it, and no separate "-" follows.
    QCOMPARE(m_serverBroker->Requests().mid(before.size()), QStringList({"-1:sidorov"}));
    QVERIFY(Column(m_form->ListView2, 1).contains(QStringLiteral("sidorov")));
}

void TClientRunsTest::refusalReopensEditorWithInputKept_data()
{
    // Between the rows only the text of the refusal changes, so it is the text alone that decides
    // which field gets the cursor.
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("focus"); // where the reopened editor puts the cursor
    QTest::newRow("name too long") << "Слишком длинное имя пользователя."
                                   << "Edit1";
    QTest::newRow("name taken") << "Пользователь с таким именем уже существует."
                                << "Edit1";
    QTest::newRow("password missing") << "Не задан пароль пользователя."
                                      << "Edit2";
    QTest::newRow("password too long") << "Слишком длинный пароль."
                                       << "Edit2";
    QTest::newRow("last administrator's rights") << "Нельзя лишить прав последнего администратора."
                                                 << "CheckBox1";
    QTest::newRow("anything else: the name") << "Недостаточно прав."
                                             << "Edit1";
}

void TClientRunsTest::refusalReopensEditorWithInputKept()
{
    QFETCH(QString, refusal);
    QFETCH(QString, focus);
    LogIn();
    // An addition carries the ID -1, so it is refused while the plain users request that comes
    // later is still served.
    m_serverBroker->RefusedID = -1;
    m_serverBroker->Refusal = ToCp1251(refusal);
    const QStringList before = m_serverBroker->Requests();
    QString name;
    QString password;
    QString confirmation;
    bool admin = false;
    QString focused;
    TModalAnswer modal;
    // Three windows in this order: the editor, the refusal, the editor again. Seen() counts them
    // from 0, so the refusal is Seen(1).
    modal
        .On("TAuthorizationForm", Steps({TypeIn("Edit1", QStringLiteral("Сидоров")), TypeIn("Edit2", "pw"),
                                         TypeIn("Edit3", "pw"), SetChecked("CheckBox1", true), ClickButton("OK")}))
        .OnMessageBox(ClickButton("OK"))
        .On("TAuthorizationForm", Steps({[&](QWidget* dialog) {
                                             name = dialog->findChild<QLineEdit*>("Edit1")->text();
                                             password = dialog->findChild<QLineEdit*>("Edit2")->text();
                                             confirmation = dialog->findChild<QLineEdit*>("Edit3")->text();
                                             admin = dialog->findChild<QCheckBox*>("CheckBox1")->isChecked();
                                             QWidget* widget = QApplication::focusWidget();
                                             // With no widget in focus the name stays empty and
                                             // the comparison at the end fails, where reading
                                             // through a null pointer would crash.
                                             focused = widget ? widget->objectName() : QString();
                                         },
                                         ClickButton(QStringLiteral("Отмена"))}))
        .CloseUnexpected();
    QTest::mouseClick(m_form->Button6, Qt::LeftButton);

    QVERIFY(modal.Done());
    QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    QCOMPARE(modal.Seen(1).Text, refusal);
    QCOMPARE(name, QStringLiteral("Сидоров"));
    // The name and the check mark survive the refusal; both password fields come back empty and
    // have to be typed again.
    QCOMPARE(password, QString());
    QCOMPARE(confirmation, QString());
    QVERIFY(admin);
    QCOMPARE(focused, focus);
    // The refused addition, then the cancelled editor's plain users request.
    QCOMPARE(m_serverBroker->Requests().mid(before.size()), QStringList({"-1:Сидоров", "-"}));
}

void TClientRunsTest::editorOfExistingUserTellsEmptyPasswordKeepsIt_data()
{
    // The object name of what starts the editor, either a button or a menu action.
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("hint");
    QTest::newRow("edit") << "Button5" << true;
    QTest::newRow("edit from the menu") << "miEdit" << true;
    QTest::newRow("add: a password is needed") << "Button6" << false;
}

void TClientRunsTest::editorOfExistingUserTellsEmptyPasswordKeepsIt()
{
    QFETCH(QString, sender);
    QFETCH(bool, hint);
    LogIn();
    // Editing needs a chosen row, here ivanov. The row is chosen for the adding case too, so the
    // missing hint there isn't due to an empty selection.
    m_form->ListView2->SetItemIndex(2);
    bool shown = false;
    QString text;
    TModalAnswer modal;
    modal
        .On("TAuthorizationForm", Steps({[&](QWidget* dialog) {
                                             auto* label = dialog->findChild<QLabel*>(QStringLiteral("Label4"));
                                             // Read while the dialog is open, since a closed
                                             // dialog makes its labels invisible. The label keeps
                                             // its text when hidden, so the text is compared in
                                             // all cases and only the visibility differs.
                                             shown = label && label->isVisible();
                                             text = label ? label->text() : QString();
                                         },
                                         ClickButton(QStringLiteral("Отмена"))}))
        .CloseUnexpected();
    QObject* source = m_form->findChild<QObject*>(sender);
    // The cast gives null for an object that isn't a button, and the source is then triggered as a
    // menu action.
    if (auto* button = qobject_cast<QPushButton*>(source)) {
        QTest::mouseClick(button, Qt::LeftButton);
    } else {
        qobject_cast<QAction*>(source)->trigger();
    }
    QVERIFY(modal.Done());
    QCOMPARE(shown, hint);
    QCOMPARE(text, QStringLiteral("Пустые поля пароля оставляют прежний пароль."));
}

void TClientRunsTest::autoRefreshIsOffAndKeptPerUser()
{
    // No login is made in this test: the choice can be read, changed and kept while the window is
    // logged out.
    QCOMPARE(m_form->AutoRefresh(), 0);
    QCOMPARE(m_form->miAutoRefresh->title(), QStringLiteral("Автоо&бновление"));
    QStringList captions;
    for (QAction* item : m_form->AutoRefreshItems) {
        captions.append(item->text());
        QVERIFY(item->isCheckable());
    }
    // The order matters, as the tests pick the items by index: 0 is off, 1 is 5 s, 2 is 15 s and 3
    // is 60 s.
    QCOMPARE(captions, QStringList({"&Выключено", "Каждые &5 с", "Каждые &15 с", "Каждые &60 с"}));
    QVERIFY(m_form->AutoRefreshItems[0]->isChecked());
    QVERIFY(!AutoRefreshTimer(*m_form)->isActive());

    // Chosen through the menu with keys, kept in the user's own settings, in force at the next start.
    m_form->activateWindow();
    QTRY_VERIFY(m_form->isActiveWindow());
    // Qt names a letter key by its capital, so "Б" (U+0411) is the key while the typed text is the
    // small "б", the letter marked in the menu's title.
    QTest::sendKeyEvent(QTest::Click, m_form->windowHandle(), Qt::Key(0x0411), QStringLiteral("б"),
                        Qt::AltModifier); // "Автоо&бновление"
    QTRY_VERIFY(m_form->miAutoRefresh->isVisible());
    // In the open menu the marked digit is enough: 1 belongs to 15 s, while 5 would choose the
    // item for 5 s.
    QTest::keyClick(m_form->miAutoRefresh, Qt::Key_1); // "Каждые &15 с"
    QTRY_COMPARE(m_form->AutoRefresh(), 15);
    QVERIFY(m_form->AutoRefreshItems[2]->isChecked());
    // The interval is the chosen number times AutoRefreshUnitMs. Tests make the unit small to
    // speed things up: a choice of 5 with a unit of 20 ticks every 100 ms.
    QCOMPARE(AutoRefreshTimer(*m_form)->interval(), 15 * m_form->AutoRefreshUnitMs);
    {
        TRegistry registry;
        registry.RootKey = TRootKey::HKEY_CURRENT_USER;
        QVERIFY(registry.OpenKey(WindowStateKey, false));
        QCOMPARE(registry.ReadString("AutoRefresh"), std::string("15"));
        TRegistry machine;
        // Passes if the key doesn't exist or if it exists without the value: the choice must not
        // land in the settings under SettingsKey.
        QVERIFY(!machine.OpenKey(SettingsKey, false) || !machine.ValueExists("AutoRefresh"));
    }
    // A second form built from the same settings stands for the next start of the program.
    TClientMainForm next;
    QCOMPARE(next.AutoRefresh(), 15);
    QVERIFY(next.AutoRefreshItems[2]->isChecked());
}

void TClientRunsTest::autoRefreshKeepsSelectionAndScroll()
{
    // 60 more users make 64 rows with the four usual ones, enough for the list to need scrolling.
    for (int i = 0; i < 60; ++i) {
        m_serverBroker->AddUser(100 + i, "user" + std::to_string(100 + i), "pw", false);
    }
    // The steps of LogIn() without the sessions of ivanov and petrova, which its check of the
    // sessions list would demand.
    m_ownSign = m_serverBroker->OpenSession("Admin", OwnComputer());
    TClientBroker& broker = *m_form->Broker;
    broker.Sign = m_ownSign;
    TLoginPacket login;
    login.UserName = "Admin";
    broker.DoLogin(login);
    m_form->Button4->click();
    TListView* list = m_form->ListView2;
    QCOMPARE(list->Items().Count(), 64);
    SelectRows(list, {30, 32});
    // Scrolled after the selection, because clicking rows may move the list. The middle differs
    // from both ends, so a jump to the top or the bottom would show.
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
    const int top = list->verticalScrollBar()->value();
    QVERIFY(top > 0);
    // A refresh may make the index itself stale. Only its row number is used afterwards, and the
    // index holds that as a plain value.
    const QModelIndex current = list->currentIndex();

    // Set before the refresh is switched on, since the interval is worked out from it: 5 * 20
    // gives 100 ms.
    m_form->AutoRefreshUnitMs = 20;
    const int served = m_server->Served();
    TModalAnswer modal;
    modal.CloseUnexpected();
    m_form->SetAutoRefresh(5);
    // A refresh asks for the sessions and for the users, two requests, so four more served mean
    // two refreshes.
    QTRY_VERIFY(m_server->Served() >= served + 4); // two refreshes
    // Switched off before the comparisons, so that no further refresh comes between them.
    m_form->SetAutoRefresh(0);
    QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    QCOMPARE(list->SelectedRows(), QList<int>({30, 32}));
    QCOMPARE(list->currentIndex().row(), current.row());
    QCOMPARE(list->verticalScrollBar()->value(), top);
}

void TClientRunsTest::autoRefreshPauses_data()
{
    QTest::addColumn<QString>("during");
    QTest::newRow("a dialog is open") << "dialog";
    QTest::newRow("a menu is open") << "menu";
    QTest::newRow("a run is in progress") << "run";
    QTest::newRow("logged out") << "logged out";
}

// Each case brings the window into a state that should hold refreshes back, lets the timer tick
// there, switches it off and compares the requests sent. A refresh that slipped through would add
// "s" and "-" to them.
void TClientRunsTest::autoRefreshPauses()
{
    QFETCH(QString, during);
    LogIn();
    // A timer that runs at every turn of the event loop: a refresh would come at the first chance.
    m_form->AutoRefreshUnitMs = 0;
    int ticks = 0;
    QTimer* timer = AutoRefreshTimer(*m_form);
    QVERIFY(timer);
    // A second handler beside the form's own. It proves that the timer went on ticking and the
    // refresh was held back, and not that the timer had simply stopped.
    connect(timer, &QTimer::timeout, timer, [&ticks] { ++ticks; });
    const QStringList before = m_serverBroker->Requests();
    QStringList expected;
    if (during == QLatin1String("dialog")) {
        bool waited = false;
        TModalAnswer modal;
        modal.On("TAboutForm", [&](QWidget* dialog) {
            // qWaitFor keeps events going inside the open dialog until five ticks have come, or
            // gives up after 5000 ms.
            waited = QTest::qWaitFor([&] { return ticks >= 5; }, 5000);
            m_form->SetAutoRefresh(0); // before the dialog closes: afterwards a refresh is due
            dialog->close();
        });
        // No events are handled between this line and the opening of the dialog, so a tick can't
        // come before it is open.
        m_form->SetAutoRefresh(5);
        m_form->miAbout->trigger();
        QVERIFY(modal.Done());
        QVERIFY(waited);
    } else if (during == QLatin1String("menu")) {
        m_form->SetAutoRefresh(5);
        // popup() returns at once, unlike exec(), so the test itself waits with the menu open and
        // closes it afterwards.
        m_form->PopupMenu2->popup(m_form->ListView2->mapToGlobal(QPoint(10, 10)));
        QTRY_VERIFY(m_form->PopupMenu2->isVisible());
        // Starts the count again, so that five ticks are certain to fall within the time the menu
        // is open.
        ticks = 0;
        QTRY_VERIFY(ticks >= 5);
        m_form->PopupMenu2->close();
    } else if (during == QLatin1String("run")) {
        SelectRows(m_form->ListView2, {2, 3});
        int busyTicks = 0;
        // Counts the ticks that find the form busy; without at least one the case would not have
        // tried what it is about.
        connect(timer, &QTimer::timeout, timer, [&busyTicks, this] { busyTicks += m_form->Busy() ? 1 : 0; });
        m_form->SetAutoRefresh(5);
        TModalAnswer modal;
        modal.OnMessageBox(ClickButton(QStringLiteral("&Yes"))).CloseUnexpected();
        QTest::keyClick(m_form->ListView2, Qt::Key_Delete);
        QVERIFY(modal.Done());
        QVERIFY(busyTicks > 0); // it came while the requests ran
        // Cuts the handlers added by this test before `busyTicks`, which one of them refers to,
        // goes out of scope at the end of the block.
        QObject::disconnect(timer, nullptr, timer, nullptr);
        // Two deletions and the one refresh that ends a run. An automatic refresh in between would
        // add another pair.
        expected = QStringList({"7:", "12:", "s", "-"});
    } else {
        m_form->Button2->click();
        QVERIFY(m_form->Broker->Sign.empty());
        // The logout itself leaves no entry, because only sessions and users requests are
        // recorded, so the list stays empty.
        expected = QStringList({});
        m_form->SetAutoRefresh(5);
        ticks = 0;
        QTRY_VERIFY(ticks >= 5);
    }
    // Comes right after the state has ended, before the event loop turns again; with an interval
    // of 0 the next turn would already bring a refresh.
    m_form->SetAutoRefresh(0);
    QStringList sent = m_serverBroker->Requests().mid(before.size());
    QCOMPARE(sent, expected);
}

void TClientRunsTest::autoRefreshStopsAtFirstFailure()
{
    LogIn();
    // 60 * 20 gives 1200 ms until the first refresh, which leaves time to end the session and to
    // prepare the answer to the message.
    m_form->AutoRefreshUnitMs = 20;
    m_form->SetAutoRefresh(60);
    // The server ends the window's session: the next refresh is refused.
    TLogoutPacket logout;
    // Ended directly on the serving end, so the window knows nothing of it and still sends its old
    // sign.
    logout.Sign = m_ownSign;
    m_serverBroker->DoLogout(logout);
    TModalAnswer modal(10000);
    modal.OnMessageBox(ClickButton(QStringLiteral("OK"))).CloseUnexpected();
    QTRY_VERIFY_WITH_TIMEOUT(modal.Done(), 10000);
    QCOMPARE(modal.Seen(0).Text, QStringLiteral("Потеряна связь с сервером."));
    // The failure switches the refresh off in the running window, menu mark and timer included, so
    // the message doesn't come again at the next tick.
    QCOMPARE(m_form->AutoRefresh(), 0);
    QVERIFY(m_form->AutoRefreshItems[0]->isChecked());
    QVERIFY(!AutoRefreshTimer(*m_form)->isActive());
    const int served = m_server->Served();
    QVERIFY(modal.Unexpected().isEmpty());
    // The kept choice stays for the next start.
    TRegistry registry;
    registry.RootKey = TRootKey::HKEY_CURRENT_USER;
    QVERIFY(registry.OpenKey(WindowStateKey, false));
    // The window now reads 0 while the settings still say 60: switching off after a failure
    // doesn't count as the user's choice and isn't written down.
    QCOMPARE(registry.ReadString("AutoRefresh"), std::string("60"));
    QCOMPARE(m_server->Served(), served);
}

// This macro makes the main function with a QApplication, which the widgets need. The .moc file is
// included below because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TClientRunsTest)
#include "ClientRunsTest.moc"
