// The whole client against the real kolvane-server: the main window driven through its buttons and dialogs, and
// every step checked on the window's widgets and on what the server itself reports.
//
// The server's path is KOLVANE_SERVER_EXE, defined by the build; it runs on a free loopback port with its
// own temporary store.
#include "client/ClientMainUnit.h"
#include "platform/Cp1251.h"
#include "platform/gui/GuiText.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/SendPacketUnit.h"
#include "tests/client/ClientTestBase.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestRecords.h"
#include "tests/support/TestServer.h"

#include <chrono>
#include <csignal>
#include <optional>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// This one value goes to the server through its environment in initTestCase and into the login
// prompt of both tests, so the two sides agree as long as both take it from here.
const char* const AdminPassword = "e2e-Secret";

// A second client without a window: logs in with its own credentials and keeps what the lists replies carried.
class TSideBroker : public TAbstractClientBroker
{
public:
    // Plain copies of the compared fields, so they can be read after the reply packet is gone.
    struct TUser
    {
        std::int32_t ID;
        std::string Name;
        bool Admin;
    };
    struct TSession
    {
        std::string Name;
        std::string Session;
    };

    // DoAuthorize sends both as they stand, so a test sets them before the login, the name already
    // converted to Cp1251.
    std::string UserName;
    std::string Password;
    std::vector<TUser> Users;
    std::vector<TSession> Sessions;

    // The name is compared byte for byte, so it has to be in Cp1251 like the reply. The pointer
    // goes into Users and dies when the next users reply refills the vector; nullptr means there
    // is no such user.
    const TUser* UserNamed(const std::string& name) const
    {
        for (const TUser& user : Users) {
            if (user.Name == name) {
                return &user;
            }
        }
        return nullptr;
    }

    void DoAuthorize(TUserSignPacket& packet) override
    {
        // The cast is to a reference, so a packet of another class throws std::bad_cast instead of
        // being filled wrongly.
        auto& login = dynamic_cast<TLoginPacket&>(packet);
        login.UserName = UserName;
        login.Password = Password;
        // A fixed name that the first test later looks for in column 6 of the sessions list.
        login.Computer = "SIDE-PC";
    }
    // Nothing to keep here: the tests judge a login by the message Side returns and by Sign, which
    // is set without this method's help.
    void DoLogin(TLoginPacket&) override {}
    void DoLogout(TLogoutPacket&) override {}
    void DoActiveUsers(TActiveUserPacket& packet) override
    {
        // Cleared first so the vector mirrors the last reply. Without this the count would grow
        // with each request, and the fall from 2 sessions to 1 after a stop could not be seen.
        Sessions.clear();
        for (int i = 0; i < packet.Users.Count(); ++i) {
            Sessions.push_back({packet.Users.Items(i)->Name, packet.Users.Items(i)->Session});
        }
    }
    void DoRegUsers(TRegUserPacket& packet) override
    {
        Users.clear();
        for (int i = 0; i < packet.Users.Count(); ++i) {
            const TRegUser* user = packet.Users.Items(i);
            Users.push_back({user->ID, user->Name, user->Admin});
        }
    }
};

// The row whose sub-item `column - 1` reads `text`, or -1.
int RowOf(const TListView* view, int column, const QString& text)
{
    // The whole cell has to match, so "иванов" does not find the row of "иванова". With duplicates
    // the first row wins.
    return static_cast<int>(ItemColumn(view, column).indexOf(text));
}

// A click on the list's row as shown, with modifiers.
void ClickRow(TListView* list, int row, Qt::KeyboardModifiers modifiers = {})
{
    // The row is a position in the list's items, as RowOf gives it; ShownRow turns it into the
    // position on screen, which sorting or a filter can change. visualRect answers in viewport
    // coordinates, hence the click on the viewport and not on the list itself.
    const QRect cell = list->visualRect(list->model()->index(list->Order().ShownRow(row), 1));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, cell.center());
}

} // namespace

// Both tests share one server process and one store, while each gets a window of its own from
// init. The second test relies on the first having removed its user and logged out: it expects
// exactly three sessions, Admin and its own two.
class TClientEndToEndTest : public TClientTestBase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void administratorDoesTheWholeJob();
    void severalSessionsAndUsersAtOnce();

private:
    // One exchange of the side client; the message it raised, empty when it went through.
    std::string Side(TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet);
    // The server's users and sessions as the window's own session sees them, without opening another one.
    bool ServerState(TSideBroker& view);
    void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    // Logs the window in as Admin.
    void LogIn();

    // Declared before m_server, so it is destroyed after it: the server's store and log lie in
    // this folder.
    QTemporaryDir m_dir;
    // Optional because the process can start only once the folder is known; it stays empty when
    // the tests are skipped.
    std::optional<TChildProcess> m_server;
    // Chosen by the system at the server's start and read from its output, so it is 0 until
    // initTestCase has finished.
    std::uint16_t m_port = 0;
    TClientMainForm* m_form = nullptr;
};

void TClientEndToEndTest::initTestCase()
{
    // The answers work on Qt widgets found by class and object name, and a native dialog has none
    // to find.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    RegisterPacketClasses();
#ifdef KOLVANE_SERVER_EXE
    const std::string exe = KOLVANE_SERVER_EXE;
#else
    QSKIP("built without kolvane-server");
#endif
    QVERIFY(m_dir.isValid());
    TChildOptions options;
    // Port 0 lets the system pick a free one, so parallel runs do not collide. The store is a new
    // file in an empty folder, which is why the first test can expect Admin to be the only user.
    options.Arguments = {exe, "--listen", "127.0.0.1:0", "--db",
                         m_dir.filePath(QStringLiteral("users.db")).toStdString()};
    options.Environment = {std::string("KOLVANE_ADMIN_PASSWORD=") + AdminPassword};
    options.Output = TChildStream::File; // read only at the start: the server must not wait for it later
    options.OutputFile = m_dir.filePath(QStringLiteral("server.log")).toStdString();
    options.StopSignal = SIGTERM;
    options.StopGrace = std::chrono::seconds(25);
    // An exception leaving a Qt Test slot would end the whole program, so a failed start is turned
    // into an ordinary failure carrying its text.
    try {
        m_server.emplace(std::move(options));
    } catch (const std::runtime_error& e) {
        QFAIL(e.what());
    }
    const std::optional<std::string> port = m_server->WaitForOutput(R"(listening on 127\.0\.0\.1:(\d+))");
    QVERIFY2(port, m_server->Output().c_str());
    m_port = static_cast<std::uint16_t>(std::stoi(*port));
}

void TClientEndToEndTest::init()
{
    // The base class's init is hidden by this one, so it has to be called by hand, and before the
    // window opens. A failed check in init keeps Qt Test from running the test function, so the
    // tests use m_form without testing it.
    TClientTestBase::init();
    m_form = OpenForm(10000);
    QVERIFY(m_form);
}

void TClientEndToEndTest::cleanupTestCase()
{
    // Ends the server while its folder still exists. On an empty optional this does nothing.
    m_server.reset();
}

std::string TClientEndToEndTest::Side(TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet)
{
    // The message comes back in Cp1251, so callers compare it with converted texts.
    return ExchangeWith(m_port, broker, std::move(packet), 10000);
}

bool TClientEndToEndTest::ServerState(TSideBroker& view)
{
    // Copied anew on each call, because the window's sign changes with its login. A login of the
    // view's own would add a session and spoil the counts the tests compare.
    view.Sign = m_form->Broker->Sign;
    // The second request is not sent when the first fails, and the vectors may then hold an
    // earlier reply; callers check the result before reading them.
    return Side(view, std::make_unique<TRegUserPacket>()).empty() &&
           Side(view, std::make_unique<TActiveUserPacket>()).empty();
}

// The steps build on each other: the user added here is renamed, logs in, is stopped and is then
// deleted. A failed check leaves the function at once, so later steps do not run on a wrong state.
void TClientEndToEndTest::administratorDoesTheWholeJob()
{
    TClientMainForm& form = *m_form;
    TSideBroker server; // what the server reports, through the window's own session

    // Log in as Admin: the prompt, then both lists.
    form.Edit2->setText(QStringLiteral("127.0.0.1"));
    form.Edit1->setText(QString::number(m_port));
    {
        // The answers have to be registered before the click, because the click returns only after
        // the modal dialog has closed.
        TModalAnswer modal;
        // Only the password is typed. The name stays as the prompt offers it, and the title
        // checked below shows that it was Admin.
        modal.On("TAuthorizationForm", Steps({TypeIn("Edit2", QLatin1String(AdminPassword)), ClickButton("OK")}))
            .CloseUnexpected();
        Click(form.Button1);
        QVERIFY(modal.Done());
        QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    }
    QCOMPARE(form.windowTitle(), QStringLiteral("Клиент-[127.0.0.1:Admin]"));
    QVERIFY(!form.Button1->isEnabled());
    QVERIFY(form.Button2->isEnabled());
    QVERIFY(form.ListView1->isEnabled() && form.ListView2->isEnabled());
    QVERIFY(!form.Broker->Sign.empty());
    // Column 0 here is a running number, whereas in the users list it is the server's ID.
    QCOMPARE(ItemColumn(form.ListView1, 0), QStringList({"1"}));
    QCOMPARE(ItemColumn(form.ListView1, 2), QStringList({"Admin"}));
    QCOMPARE(ItemColumn(form.ListView1, 3), QStringList({"Admin"}));
    QCOMPARE(ItemColumn(form.ListView1, 5), QStringList({"Нет"}));
    QCOMPARE(ItemColumn(form.ListView2, 1), QStringList({"Admin"}));
    QVERIFY(ServerState(server));
    QCOMPARE(server.Users.size(), 1u);
    QCOMPARE(ItemColumn(form.ListView2, 0), QStringList({QString::number(server.Users[0].ID)}));
    // The size is compared before element 0 is read: a failed QCOMPARE returns, so an empty vector
    // is not indexed.
    QCOMPARE(server.Sessions.size(), 1u);
    QCOMPARE(ItemColumn(form.ListView1, 1), QStringList({FromCp1251(server.Sessions[0].Session)}));

    // Add a user.
    {
        TModalAnswer modal;
        modal
            .On("TAuthorizationForm", Steps({TypeIn("Edit1", QStringLiteral("иванов")), TypeIn("Edit2", "pw1"),
                                             TypeIn("Edit3", "pw1"), ClickButton("OK")}))
            .CloseUnexpected();
        Click(form.Button6);
        QVERIFY(modal.Done());
        QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    }
    // The new row is there without a click on the refresh button.
    QCOMPARE(ItemColumn(form.ListView2, 1), QStringList({"Admin", "иванов"}));
    QCOMPARE(ItemColumn(form.ListView2, 2), QStringList({"Admin", "User"}));
    QVERIFY(ServerState(server));
    const TSideBroker::TUser* added = server.UserNamed(Utf8ToCp1251("иванов"));
    QVERIFY(added);
    // Copied out because the next ServerState refills Users and leaves `added` dangling. The same
    // ID after the rename proves that the record was changed and not replaced.
    const std::int32_t addedID = added->ID;
    QCOMPARE(form.ListView2->Items().Item(1).Caption, QString::number(addedID));
    QCOMPARE(form.RegUsers->Count(), 2);

    // Edit it: a new name, the password left empty (kept by the server).
    form.ListView2->SetItemIndex(RowOf(form.ListView2, 1, QStringLiteral("иванов")));
    {
        QString shownName;
        TModalAnswer modal;
        modal
            .On("TAuthorizationForm",
                Steps({[&](QWidget* dialog) { shownName = dialog->findChild<QLineEdit*>("Edit1")->text(); },
                       TypeIn("Edit1", QStringLiteral("иванова")), ClickButton("OK")}))
            .CloseUnexpected();
        Click(form.Button5);
        QVERIFY(modal.Done());
        QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
        QCOMPARE(shownName, QStringLiteral("иванов"));
    }
    QCOMPARE(ItemColumn(form.ListView2, 1), QStringList({"Admin", "иванова"}));
    QVERIFY(ServerState(server));
    QVERIFY(server.UserNamed(Utf8ToCp1251("иванова")));
    QCOMPARE(server.UserNamed(Utf8ToCp1251("иванова"))->ID, addedID);
    QVERIFY(!server.UserNamed(Utf8ToCp1251("иванов")));

    // A second client logs in as that user; a refresh shows both sessions.
    TSideBroker second;
    second.UserName = Utf8ToCp1251("иванова");
    second.Password = "pw1";
    // Logging in with the new name and the old "pw1" also proves that the empty password field
    // left the password alone.
    QCOMPARE(Side(second, std::make_unique<TLoginPacket>()), std::string());
    QVERIFY(!second.Sign.empty());
    // The window does not learn of the other client's login by itself, so the list has to be
    // refreshed first.
    Click(form.Button4);
    QCOMPARE(ItemColumn(form.ListView1, 0), QStringList({"1", "2"}));
    QVERIFY(ItemColumn(form.ListView1, 2).contains(QStringLiteral("иванова")));
    QVERIFY(ItemColumn(form.ListView1, 6).contains(QStringLiteral("SIDE-PC")));
    QVERIFY(ServerState(server));
    QCOMPARE(server.Sessions.size(), 2u);

    // Stop that session: its sign stops working.
    const int sideRow = RowOf(form.ListView1, 2, QStringLiteral("иванова"));
    QVERIFY(sideRow >= 0);
    form.ListView1->SetItemIndex(sideRow);
    {
        TModalAnswer modal;
        // No question is expected for a single session stopped by the button. A box that did
        // appear would be closed, so the click could return, and its text reported below.
        modal.CloseUnexpected();
        Click(form.Button3);
        QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    }
    QCOMPARE(ItemColumn(form.ListView1, 2), QStringList({"Admin"}));
    // The side client still sends the sign from its login, and the server now refuses it.
    QCOMPARE(Side(second, std::make_unique<TActiveUserPacket>()), Utf8ToCp1251("Потеряна связь с сервером."));
    QVERIFY(ServerState(server));
    QCOMPARE(server.Sessions.size(), 1u);
    QCOMPARE(server.Sessions[0].Name, std::string("Admin"));

    // Delete the user, answering Yes.
    form.ListView2->SetItemIndex(RowOf(form.ListView2, 1, QStringLiteral("иванова")));
    {
        TModalAnswer modal;
        modal.OnMessageBox(ClickButton("&Yes")).CloseUnexpected();
        Click(form.Button7);
        QVERIFY(modal.Done());
        QCOMPARE(modal.Seen(0).Text, QStringLiteral("Удалить пользователя иванова?"));
        QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    }
    QCOMPARE(ItemColumn(form.ListView2, 1), QStringList({"Admin"}));
    QVERIFY(ServerState(server));
    QCOMPARE(server.Users.size(), 1u);
    QVERIFY(!server.UserNamed(Utf8ToCp1251("иванова")));

    // Log out: the window is logged out and the server no longer knows the window's sign.
    const std::string windowSign = form.Broker->Sign;
    {
        TModalAnswer modal;
        modal.CloseUnexpected();
        Click(form.Button2);
        QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    }
    QCOMPARE(form.windowTitle(), QStringLiteral("Клиент"));
    QVERIFY(form.Button1->isEnabled());
    QVERIFY(!form.Button2->isEnabled());
    QVERIFY(form.Edit1->isEnabled());
    QCOMPARE(form.ListView1->Items().Count(), 0);
    QCOMPARE(form.ListView2->Items().Count(), 0);
    QVERIFY(form.Broker->Sign.empty());
    // Set by hand: ServerState would copy the window's sign, which is empty by now.
    server.Sign = windowSign;
    QCOMPARE(Side(server, std::make_unique<TRegUserPacket>()), Utf8ToCp1251("Потеряна связь с сервером."));
}

void TClientEndToEndTest::LogIn()
{
    m_form->Edit2->setText(QStringLiteral("127.0.0.1"));
    m_form->Edit1->setText(QString::number(m_port));
    TModalAnswer modal;
    modal.On("TAuthorizationForm", Steps({TypeIn("Edit2", QLatin1String(AdminPassword)), ClickButton("OK")}))
        .CloseUnexpected();
    Click(m_form->Button1);
    QVERIFY(modal.Done());
    QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    QVERIFY(!m_form->Broker->Sign.empty());
}

void TClientEndToEndTest::severalSessionsAndUsersAtOnce()
{
    TClientMainForm& form = *m_form;
    LogIn();
    TSideBroker server;
    // Two users, each logged in from a client of its own.
    const char* const names[] = {"сидоров", "кузнецова"};
    std::vector<std::unique_ptr<TSideBroker>> sides;
    for (const char* name : names) {
        // This test has not called ServerState yet, so the view still has no sign of its own to
        // add users with.
        server.Sign = form.Broker->Sign;
        auto packet = std::make_unique<TRegUserPacket>();
        // The ID -1 goes with a user the server does not have yet; the login below shows that the
        // record was created.
        packet->Users.Add(UserRecord({.ID = -1, .Name = name, .Password = "pw"}));
        QCOMPARE(Side(server, std::move(packet)), std::string());
        auto side = std::make_unique<TSideBroker>();
        side->UserName = Utf8ToCp1251(name);
        side->Password = "pw";
        QCOMPARE(Side(*side, std::make_unique<TLoginPacket>()), std::string());
        // Kept to the end of the test, since each client's sign is tried again after the stop.
        sides.push_back(std::move(side));
    }
    form.activateWindow();
    form.ListView1->setFocus();
    // Activation and focus arrive through the event loop, so the check is repeated until they do.
    QTRY_VERIFY(form.ListView1->hasFocus());
    QTest::keyClick(form.ListView1, Qt::Key_F5);
    // Admin's session and the two side sessions.
    QCOMPARE(form.ListView1->Items().Count(), 3);

    // Both side sessions in one stop request, by Ctrl+click and Delete.
    const int first = RowOf(form.ListView1, 2, QString::fromUtf8(names[0]));
    const int second = RowOf(form.ListView1, 2, QString::fromUtf8(names[1]));
    QVERIFY(first >= 0 && second >= 0);
    // A plain click selects this row alone, and the Ctrl+click adds the second one to it.
    ClickRow(form.ListView1, first);
    ClickRow(form.ListView1, second, Qt::ControlModifier);
    QCOMPARE(form.ListView1->SelectedRows().size(), 2);
    {
        TModalAnswer modal;
        modal.OnMessageBox(ClickButton("&Yes")).CloseUnexpected();
        QTest::keyClick(form.ListView1, Qt::Key_Delete);
        QVERIFY(modal.Done());
        QCOMPARE(modal.Seen(0).Text, QStringLiteral("Остановить сеансы: 2?"));
        QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    }
    QCOMPARE(ItemColumn(form.ListView1, 2), QStringList({"Admin"}));
    for (const auto& side : sides) {
        // Each client is asked with its own sign, so a request that had stopped just one of the
        // two would be noticed.
        QCOMPARE(Side(*side, std::make_unique<TActiveUserPacket>()), Utf8ToCp1251("Потеряна связь с сервером."));
    }
    QVERIFY(ServerState(server));
    QCOMPARE(server.Sessions.size(), 1u);

    // Both users deleted: one question, then one request each.
    QVERIFY(ItemColumn(form.ListView2, 1).contains(QString::fromUtf8(names[0])));
    form.activateWindow(); // back from the question
    form.ListView2->setFocus();
    QTRY_VERIFY(form.ListView2->hasFocus());
    ClickRow(form.ListView2, RowOf(form.ListView2, 1, QString::fromUtf8(names[0])));
    ClickRow(form.ListView2, RowOf(form.ListView2, 1, QString::fromUtf8(names[1])), Qt::ControlModifier);
    {
        TModalAnswer modal;
        modal.OnMessageBox(ClickButton("&Yes")).CloseUnexpected();
        QTest::keyClick(form.ListView2, Qt::Key_Delete);
        QVERIFY(modal.Done());
        QCOMPARE(modal.Seen(0).Text, QStringLiteral("Удалить пользователей: 2?"));
        QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    }
    QCOMPARE(ItemColumn(form.ListView2, 1), QStringList({"Admin"}));
    // The window's list could be right by itself, so the server is asked as well.
    QVERIFY(ServerState(server));
    QCOMPARE(server.Users.size(), 1u);
}

// Supplies main with a QApplication. The .moc include has to follow the class, because a Q_OBJECT
// class defined in a .cpp file needs its generated code in the same file.
QTEST_MAIN(TClientEndToEndTest)
#include "ClientEndToEndTest.moc"
