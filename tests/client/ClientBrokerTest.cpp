// The window's broker: the login prompt, the caption and control states of login and logout, and how the
// sessions and users replies fill the two lists and the user cache.
#include "client/ClientMainUnit.h"
#include "platform/Cp1251.h"
#include "platform/SystemInfo.h"
#include "tests/client/ModalAnswer.h"
#include "tests/client/TempSettings.h"

#include <limits>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

using TFormPtr = std::unique_ptr<TClientMainForm>;

std::unique_ptr<TActiveUser> Session(std::int32_t id, const char* name, bool admin, const char* session,
                                     std::int32_t time, bool web, const char* computer)
{
    auto user = std::make_unique<TActiveUser>();
    user->ID = id;
    user->Name = Utf8ToCp1251(name);
    user->Password = "never-shown";
    user->Admin = admin;
    user->Session = session;
    user->Time = time;
    user->Web = web;
    user->Computer = Utf8ToCp1251(computer);
    return user;
}

std::unique_ptr<TRegUser> User(std::int32_t id, const char* name, bool admin)
{
    auto user = std::make_unique<TRegUser>();
    user->ID = id;
    user->Name = Utf8ToCp1251(name);
    user->Admin = admin;
    return user;
}

QStringList Row(const TListView* view, int row)
{
    const TListItem& item = view->Items().Item(row);
    return QStringList{item.Caption} + item.SubItems;
}

// One column of the list as shown (sorted and filtered), top to bottom.
QStringList ShownColumn(const TListView* view, int column)
{
    QStringList texts;
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        texts.append(view->model()->index(row, column).data().toString());
    }
    return texts;
}

// Four sessions whose columns sort differently by value and by text.
void FillSessions(TClientBroker& broker, bool withNegative = false)
{
    TActiveUserPacket reply;
    reply.Users.Add(Session(1, "Ёлкин", false, "S-a", 36000000, true, "PC-9"));     // 10:00:00
    reply.Users.Add(Session(2, "admin", true, "S-b", 9000000, false, "PC-10"));     // 02:30:00
    reply.Users.Add(Session(3, "Петрова", false, "S-c", 86399999, true, "pc-100")); // 23:59:59
    reply.Users.Add(Session(4, "елена", false, "S-d", 3723000, false, "ПК-ОТДЕЛ")); // 01:02:03
    if (withNegative) {
        reply.Users.Add(Session(5, "z", false, "S-e", -61000, false, "z")); // 00:-01:-01
    }
    broker.DoActiveUsers(reply);
}

QStringList Captions(const TListView* view)
{
    QStringList captions;
    for (int row = 0; row < view->Items().Count(); ++row) {
        captions.append(view->Items().Item(row).Caption);
    }
    return captions;
}

// Enabled state of every control the broker switches, by name.
QMap<QString, bool> ControlStates(TClientMainForm& form)
{
    QMap<QString, bool> states;
    for (QWidget* control :
         std::initializer_list<QWidget*>{form.Button1, form.Button2, form.Button3, form.Button4, form.Button5,
                                         form.Button6, form.Button7, form.ListView1, form.ListView2, form.Label1,
                                         form.Label2, form.Label3, form.Label4, form.Edit1, form.Edit2}) {
        states.insert(control->objectName(), control->isEnabled());
    }
    return states;
}

QMap<QString, bool> ExpectedStates(bool loggedIn)
{
    QMap<QString, bool> states;
    for (const char* name : {"Button2", "Button3", "Button4", "Button5", "Button6", "Button7", "ListView1", "ListView2",
                             "Label1", "Label2"}) {
        states.insert(QLatin1String(name), loggedIn);
    }
    for (const char* name : {"Button1", "Edit1", "Edit2", "Label3", "Label4"}) {
        states.insert(QLatin1String(name), !loggedIn);
    }
    return states;
}

} // namespace

class TClientBrokerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setAttribute(Qt::AA_DontUseNativeDialogs); }
    void init();
    void cleanup();

    void timeText_data();
    void timeText();
    void sessionsRowsAreNumberedWhateverTheIDs();
    void sessionRowShowsRightsWebAndImage_data();
    void sessionRowShowsRightsWebAndImage();
    void usersRowsAreCaptionedByID();
    void listsFillInOneUpdate();
    void columnsSortByValueOrCollation_data();
    void columnsSortByValueOrCollation();
    void sessionsSelectionFollowsItsSessionOverRefresh();
    void filterMatchesWhatTheCellsShow_data();
    void filterMatchesWhatTheCellsShow();
    void emptyRepliesEmptyListsAndCache();
    void loginSetsCaptionAndLoggedInStates();
    void logoutSetsPlainCaptionAndKeepsCache();
    void authorizeFillsLoginFromPrompt_data();
    void authorizeFillsLoginFromPrompt();
    void authorizeCancelAborts_data();
    void authorizeCancelAborts();

private:
    std::unique_ptr<TTempSettings> m_store;
    TFormPtr m_form;
};

void TClientBrokerTest::init()
{
    m_store = std::make_unique<TTempSettings>();
    Host = DefaultHost;
    Port = DefaultPort;
    m_form = std::make_unique<TClientMainForm>();
    QCOMPARE(ClientMainForm, m_form.get());
    // Shown, so that the prompt opens over an active window and takes keyboard input as it would in use.
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TClientBrokerTest::cleanup()
{
    m_form.reset();
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
    m_store.reset();
}

void TClientBrokerTest::timeText_data()
{
    QTest::addColumn<int>("time");
    QTest::addColumn<QString>("text");
    QTest::newRow("midnight") << 0 << "00:00:00";
    QTest::newRow("one hour two minutes three seconds") << 3723000 << "01:02:03";
    QTest::newRow("last millisecond of the day") << 86399999 << "23:59:59";
    QTest::newRow("past one day shows the time of day") << 90000000 << "01:00:00";
    QTest::newRow("largest value") << std::numeric_limits<std::int32_t>::max() << "20:31:23";
    // Signed remainder and division truncate toward zero: each part keeps the sign.
    QTest::newRow("one second before zero") << -1000 << "00:00:-01";
    QTest::newRow("negative hour") << -3723000 << "-01:-02:-03";
}

void TClientBrokerTest::timeText()
{
    QFETCH(int, time);
    QFETCH(QString, text);
    TActiveUserPacket reply;
    reply.Users.Add(Session(1, "Admin", true, "S", time, false, "PC"));
    m_form->Broker->DoActiveUsers(reply);
    QCOMPARE(m_form->ListView1->Items().Count(), 1);
    QCOMPARE(m_form->ListView1->Items().Item(0).SubItems.value(3), text);
}

void TClientBrokerTest::sessionsRowsAreNumberedWhateverTheIDs()
{
    TActiveUserPacket reply;
    reply.Users.Add(Session(40, "Admin", true, "A1B2", 3723000, false, "DESK-01"));
    reply.Users.Add(Session(7, "Иванов", false, "C3D4", 0, false, "ПК-2"));
    reply.Users.Add(Session(40, "Admin", true, "E5F6", 86399999, false, "LAPTOP"));
    m_form->Broker->DoActiveUsers(reply);

    QCOMPARE(Captions(m_form->ListView1), QStringList({"1", "2", "3"}));
    // Caption, then Session, Name, rights, time, web, Computer; neither ID nor Password shows.
    QCOMPARE(Row(m_form->ListView1, 0), QStringList({"1", "A1B2", "Admin", "Admin", "01:02:03", "Нет", "DESK-01"}));
    QCOMPARE(Row(m_form->ListView1, 1), QStringList({"2", "C3D4", "Иванов", "User", "00:00:00", "Нет", "ПК-2"}));
    QCOMPARE(Row(m_form->ListView1, 2).value(1), QStringLiteral("E5F6"));

    // A second reply replaces the rows.
    TActiveUserPacket next;
    next.Users.Add(Session(9, "User", false, "FFFF", 0, true, "X"));
    m_form->Broker->DoActiveUsers(next);
    QCOMPARE(Captions(m_form->ListView1), QStringList({"1"}));
    QCOMPARE(Row(m_form->ListView1, 0).value(1), QStringLiteral("FFFF"));
}

void TClientBrokerTest::sessionRowShowsRightsWebAndImage_data()
{
    QTest::addColumn<bool>("admin");
    QTest::addColumn<bool>("web");
    QTest::addColumn<QString>("rights");
    QTest::addColumn<QString>("webText");
    QTest::addColumn<int>("image");
    QTest::newRow("web user") << false << true << "User"
                              << "Да" << 0;
    QTest::newRow("administrator, not web") << true << false << "Admin"
                                            << "Нет" << 1;
}

void TClientBrokerTest::sessionRowShowsRightsWebAndImage()
{
    QFETCH(bool, admin);
    QFETCH(bool, web);
    QFETCH(QString, rights);
    QFETCH(QString, webText);
    QFETCH(int, image);
    TActiveUserPacket reply;
    reply.Users.Add(Session(5, "guest", admin, "S5", 0, web, "PC"));
    m_form->Broker->DoActiveUsers(reply);
    const TListItem& row = m_form->ListView1->Items().Item(0);
    QCOMPARE(row.SubItems.value(2), rights);
    QCOMPARE(row.SubItems.value(4), webText);
    QCOMPARE(row.ImageIndex, image);
}

void TClientBrokerTest::usersRowsAreCaptionedByID()
{
    auto reply = std::make_unique<TRegUserPacket>();
    reply->Users.Add(User(7, "Admin", true));
    reply->Users.Add(User(12, "Петрова", false));
    m_form->Broker->DoRegUsers(*reply);
    // The reply goes when the exchange ends, and its memory is used again: the cache and the list hold their own.
    reply.reset();
    TRegUserPacket other;
    other.Users.Add(User(99, "other", false));
    other.Users.Add(User(98, "other", true));

    QCOMPARE(Captions(m_form->ListView2), QStringList({"7", "12"}));
    QCOMPARE(Row(m_form->ListView2, 0), QStringList({"7", "Admin", "Admin"}));
    QCOMPARE(Row(m_form->ListView2, 1), QStringList({"12", "Петрова", "User"}));
    QCOMPARE(m_form->ListView2->Items().Item(0).ImageIndex, 1);
    QCOMPARE(m_form->ListView2->Items().Item(1).ImageIndex, 0);

    const TRegUserList& cache = *m_form->RegUsers;
    QCOMPARE(cache.Count(), 2);
    QCOMPARE(cache.Items(1)->ID, 12);
    QCOMPARE(cache.Items(1)->Name, Utf8ToCp1251("Петрова"));
    QCOMPARE(cache.Items(0)->Admin, true);

    // A later reply replaces the cache rather than adding to it.
    TRegUserPacket next;
    next.Users.Add(User(3, "Solo", true));
    m_form->Broker->DoRegUsers(next);
    QCOMPARE(m_form->RegUsers->Count(), 1);
    QCOMPARE(m_form->RegUsers->Items(0)->ID, 3);
    QCOMPARE(Captions(m_form->ListView2), QStringList({"3"}));
}

void TClientBrokerTest::listsFillInOneUpdate()
{
    TListItems& sessions = m_form->ListView1->Items();
    TListItems& users = m_form->ListView2->Items();
    QSignalSpy sessionsReset(&sessions, &QAbstractItemModel::modelReset);
    QSignalSpy sessionsInserted(&sessions, &QAbstractItemModel::rowsInserted);
    QSignalSpy usersReset(&users, &QAbstractItemModel::modelReset);
    QSignalSpy usersInserted(&users, &QAbstractItemModel::rowsInserted);

    TActiveUserPacket sessionsReply;
    for (int i = 0; i < 50; ++i) {
        sessionsReply.Users.Add(Session(i, "u", false, "S", 0, false, "PC"));
    }
    m_form->Broker->DoActiveUsers(sessionsReply);
    TRegUserPacket usersReply;
    for (int i = 0; i < 50; ++i) {
        usersReply.Users.Add(User(i, "u", false));
    }
    m_form->Broker->DoRegUsers(usersReply);

    // One reset each, no per-row signals, and the update is over.
    QCOMPARE(sessionsReset.count(), 1);
    QCOMPARE(sessionsInserted.count(), 0);
    QCOMPARE(usersReset.count(), 1);
    QCOMPARE(usersInserted.count(), 0);
    QVERIFY(!sessions.Updating());
    QVERIFY(!users.Updating());
    QCOMPARE(m_form->ListView1->model()->rowCount(), 50);
    QCOMPARE(m_form->ListView2->model()->rowCount(), 50);
}

void TClientBrokerTest::columnsSortByValueOrCollation_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("descending");
    QTest::addColumn<QStringList>("shown"); // the sorted column, top to bottom
    QTest::newRow("row number descending") << 0 << true << QStringList({"4", "3", "2", "1"});
    // Russian collation: Cyrillic before Latin, ё beside е, case aside.
    QTest::newRow("name by the alphabet") << 2 << false << QStringList({"елена", "Ёлкин", "Петрова", "admin"});
    QTest::newRow("time by value") << 4 << false << QStringList({"01:02:03", "02:30:00", "10:00:00", "23:59:59"});
    QTest::newRow("web: Нет before Да") << 5 << false << QStringList({"Нет", "Нет", "Да", "Да"});
    QTest::newRow("web descending") << 5 << true << QStringList({"Да", "Да", "Нет", "Нет"});
}

void TClientBrokerTest::columnsSortByValueOrCollation()
{
    QFETCH(int, column);
    QFETCH(bool, descending);
    QFETCH(QStringList, shown);
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    FillSessions(*m_form->Broker);
    m_form->ListView1->Order().sort(column, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    QCOMPARE(ShownColumn(m_form->ListView1, column), shown);
    QLocale::setDefault(QLocale::c());
}

void TClientBrokerTest::sessionsSelectionFollowsItsSessionOverRefresh()
{
    FillSessions(*m_form->Broker);
    m_form->ListView2->Order().sort(0, Qt::AscendingOrder);
    TRegUserPacket users;
    for (std::int32_t id : {100, 9, 10}) {
        users.Users.Add(User(id, "u", false));
    }
    m_form->Broker->DoRegUsers(users);
    // IDs by value, not as texts ("10" < "100" < "9").
    QCOMPARE(ShownColumn(m_form->ListView2, 0), QStringList({"9", "10", "100"}));

    m_form->ListView1->SetItemIndex(2); // S-c
    TActiveUserPacket next;
    next.Users.Add(Session(3, "Петрова", false, "S-c", 0, true, "pc-100"));
    next.Users.Add(Session(5, "new", false, "S-e", 0, false, "PC"));
    m_form->Broker->DoActiveUsers(next);
    QCOMPARE(m_form->ListView1->SelectedRows(), QList<int>({0}));
    QCOMPARE(Row(m_form->ListView1, 0).value(1), QStringLiteral("S-c"));
}

void TClientBrokerTest::filterMatchesWhatTheCellsShow_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("sessions"); // the Session column of the rows kept
    QTest::newRow("Cyrillic, other case") << "ПЕТ" << QStringList({"S-c"});
    QTest::newRow("ё and Ё alike") << "ёЛ" << QStringList({"S-a"});
    QTest::newRow("е is not ё") << "ел" << QStringList({"S-d"});
    QTest::newRow("rights text") << "ADMIN" << QStringList({"S-b"});
    QTest::newRow("web text") << "да" << QStringList({"S-a", "S-c"});
    QTest::newRow("time of day") << "02:3" << QStringList({"S-b"});
    QTest::newRow("time, last digits") << "59:59" << QStringList({"S-c"});
    QTest::newRow("negative time") << "00:-01" << QStringList({"S-e"});
    QTest::newRow("row number") << "4" << QStringList({"S-d"});
    QTest::newRow("computer, Cyrillic") << "пк-от" << QStringList({"S-d"});
    QTest::newRow("computer, Latin") << "PC-10" << QStringList({"S-b", "S-c"});
    QTest::newRow("outside the code page") << "日" << QStringList();
}

void TClientBrokerTest::filterMatchesWhatTheCellsShow()
{
    QFETCH(QString, text);
    QFETCH(QStringList, sessions);
    FillSessions(*m_form->Broker, true);
    m_form->ListView1->Order().SetFilter(text);
    QCOMPARE(ShownColumn(m_form->ListView1, 1), sessions);
}

void TClientBrokerTest::emptyRepliesEmptyListsAndCache()
{
    TActiveUserPacket sessions;
    sessions.Users.Add(Session(1, "Admin", true, "S", 0, false, "PC"));
    m_form->Broker->DoActiveUsers(sessions);
    TRegUserPacket users;
    users.Users.Add(User(1, "Admin", true));
    m_form->Broker->DoRegUsers(users);

    TActiveUserPacket noSessions;
    m_form->Broker->DoActiveUsers(noSessions);
    TRegUserPacket noUsers;
    m_form->Broker->DoRegUsers(noUsers);
    QCOMPARE(m_form->ListView1->Items().Count(), 0);
    QCOMPARE(m_form->ListView2->Items().Count(), 0);
    QCOMPARE(m_form->RegUsers->Count(), 0);
}

void TClientBrokerTest::loginSetsCaptionAndLoggedInStates()
{
    TActiveUserPacket sessions;
    sessions.Users.Add(Session(1, "Admin", true, "S", 0, false, "PC"));
    m_form->Broker->DoActiveUsers(sessions);
    TRegUserPacket users;
    users.Users.Add(User(1, "Admin", true));
    m_form->Broker->DoRegUsers(users);

    // The host as typed, not resolved; the name as the reply carries it.
    Host = Utf8ToCp1251("сервер.local");
    TLoginPacket reply;
    reply.UserName = Utf8ToCp1251("Иван");
    m_form->Broker->DoLogin(reply);

    QCOMPARE(m_form->windowTitle(), QStringLiteral("Клиент-[сервер.local:Иван]"));
    QCOMPARE(ControlStates(*m_form), ExpectedStates(true));
    QCOMPARE(m_form->ListView1->Items().Count(), 0);
    QCOMPARE(m_form->ListView2->Items().Count(), 0);
    // Menu items are not the broker's.
    QVERIFY(m_form->miAbout->isEnabled());
}

void TClientBrokerTest::logoutSetsPlainCaptionAndKeepsCache()
{
    TLoginPacket login;
    login.UserName = "Admin";
    m_form->Broker->DoLogin(login);
    TActiveUserPacket sessions;
    sessions.Users.Add(Session(1, "Admin", true, "S", 0, false, "PC"));
    m_form->Broker->DoActiveUsers(sessions);
    TRegUserPacket users;
    users.Users.Add(User(1, "Admin", true));
    users.Users.Add(User(7, "ivanov", false));
    m_form->Broker->DoRegUsers(users);

    TLogoutPacket logout;
    m_form->Broker->DoLogout(logout);

    QCOMPARE(m_form->windowTitle(), QStringLiteral("Клиент"));
    QCOMPARE(ControlStates(*m_form), ExpectedStates(false));
    QCOMPARE(m_form->ListView1->Items().Count(), 0);
    QCOMPARE(m_form->ListView2->Items().Count(), 0);
    QCOMPARE(m_form->RegUsers->Count(), 2);
    QCOMPARE(m_form->RegUsers->Items(1)->Name, std::string("ivanov"));
}

void TClientBrokerTest::authorizeFillsLoginFromPrompt_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::newRow("typed name and password") << QStringLiteral("Пётр") << "p@ss";
    // Nothing is checked here: the server judges.
    QTest::newRow("empty name and password") << ""
                                             << "";
}

void TClientBrokerTest::authorizeFillsLoginFromPrompt()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QString shownName = QStringLiteral("unset");
    QString shownPassword = QStringLiteral("unset");
    TModalAnswer answer;
    answer.On("TAuthorizationForm", Steps({[&](QWidget* dialog) {
                                               shownName = dialog->findChild<QLineEdit*>("Edit1")->text();
                                               shownPassword = dialog->findChild<QLineEdit*>("Edit2")->text();
                                           },
                                           TypeIn("Edit1", name), TypeIn("Edit2", password), ClickButton("OK")}));
    TLoginPacket request;
    request.Web = true;
    request.Computer = "stale";
    m_form->Broker->DoAuthorize(request);
    QVERIFY(answer.Done());

    QCOMPARE(shownName, QStringLiteral("Admin"));
    QCOMPARE(shownPassword, QString());
    QCOMPARE(request.UserName, Utf8ToCp1251(name.toStdString()));
    QCOMPARE(request.Password, Utf8ToCp1251(password.toStdString()));
    QCOMPARE(request.Web, false);
    std::string computer = Utf8ToCp1251(GetComputerName(std::numeric_limits<std::size_t>::max()));
    computer.resize(std::min<std::size_t>(computer.size(), 63));
    QCOMPARE(request.Computer, computer);
    QVERIFY(!request.Computer.empty());
}

void TClientBrokerTest::authorizeCancelAborts_data()
{
    QTest::addColumn<TModalAnswer::TAction>("cancel");
    QTest::newRow("cancel button") << ClickButton(QStringLiteral("Отмена"));
    QTest::newRow("escape") << PressKey(Qt::Key_Escape);
    QTest::newRow("close button") << CloseWindow();
}

void TClientBrokerTest::authorizeCancelAborts()
{
    QFETCH(TModalAnswer::TAction, cancel);
    const QString titleBefore = m_form->windowTitle();
    const QMap<QString, bool> statesBefore = ControlStates(*m_form);
    TModalAnswer answer;
    answer.On("TAuthorizationForm", Steps({TypeIn("Edit2", "typed"), cancel})).CloseUnexpected();
    TLoginPacket request;
    request.UserName = "old";
    request.Password = "old";
    bool raised = false;
    try {
        m_form->Broker->DoAuthorize(request);
    } catch (const Exception& error) {
        raised = true;
        QCOMPARE(error.Message(), std::string());
    }
    QVERIFY(raised);
    QVERIFY(answer.Done());
    QCOMPARE(request.UserName, std::string());
    QCOMPARE(request.Password, std::string());
    // The dialog was freed on the way out.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        QVERIFY(!widget->inherits("TAuthorizationForm"));
    }
    QVERIFY(answer.Unexpected().isEmpty());
    QCOMPARE(m_form->windowTitle(), titleBefore);
    QCOMPARE(ControlStates(*m_form), statesBefore);
}

QTEST_MAIN(TClientBrokerTest)
#include "ClientBrokerTest.moc"
