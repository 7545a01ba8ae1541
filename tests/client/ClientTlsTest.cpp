// The window's "TLS" box: where it sits, what it keeps in the settings, and a whole login over TLS against the real
// kolvane-server (KOLVANE_SERVER_EXE, set by the build) with its self-signed certificate trusted once.
#include "client/ClientMainUnit.h"
#include "platform/gui/KnownCertificates.h"
#include "platform/gui/ListView.h"
#include "platform/gui/Registry.h"
#include "protocol/SendPacketUnit.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/platform/gui/TempSettings.h"
#include "tests/support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Given to the server in its environment and typed into the login prompt, so both sides take it
// from this one place.
const char* const AdminPassword = "tls-Secret";

// Says yes to a question (noting whether a wait cursor was over it); any other box (an error) is closed, so a
// failing test goes on to report it.
TModalAnswer::TAction AnswerYes(bool& waitCursor)
{
    return [&waitCursor](QWidget* dialog) {
        waitCursor = QApplication::overrideCursor() != nullptr;
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == QStringLiteral("&Да")) {
                    button->click();
                    return;
                }
            }
        }
        dialog->close();
    };
}

// Shows the window pointed at 127.0.0.1:`port`, TLS ticked or not, with timeouts that bear a loaded machine;
// false when it was not shown.
bool ShowPointedAt(TClientMainForm& form, int port, bool tls)
{
    form.ExchangeOptions.Timeout = 10000;
    form.ExchangeOptions.FirstWait = 10000;
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        return false;
    }
    form.Edit2->setText(QStringLiteral("127.0.0.1"));
    form.Edit1->setText(QString::number(port));
    form.CheckBox1->setChecked(tls);
    return true;
}

// The real kolvane-server on loopback, plain and TLS, with its self-signed certificate.
struct TRealServer
{
    // Starts it and readies this process's client to speak to it; `why` says what went wrong.
    bool Start(QString& why)
    {
        RegisterPacketClasses();
        // Its output goes to a file: read only here, it must never hold the server up.
        TChildOptions options;
        // Port 0 lets the system choose a free port for both listeners, so the real numbers have
        // to be read from the output below. The database is a new file in the temporary directory,
        // which gives the run an empty start.
        options.Arguments = {
            Exe.toStdString(), "--listen",          "127.0.0.1:0", "--tls-listen",
            "127.0.0.1:0",     "--tls-self-signed", "--db",        Dir.filePath("users.db").toStdString()};
        options.Environment = {std::string("KOLVANE_ADMIN_PASSWORD=") + AdminPassword};
        options.Output = TChildStream::File;
        options.OutputFile = Dir.filePath("server.log").toStdString();
        options.StopSignal = SIGTERM;
        options.StopGrace = std::chrono::seconds(25);
        // A failed start arrives as an exception; it is turned into `why` and false, so the
        // caller's QVERIFY2 can show the reason.
        try {
            Process.emplace(std::move(options));
        } catch (const std::runtime_error& e) {
            why = QString::fromUtf8(e.what());
            return false;
        }
        const std::optional<std::string> plain = Process->WaitForOutput(R"(listening on 127\.0\.0\.1:(\d+)\n)");
        const std::optional<std::string> tls = Process->WaitForOutput(R"(listening on 127\.0\.0\.1:(\d+) \(TLS\))");
        // A SHA-256 digest is 32 bytes: 64 hex digits and the 31 colons between the pairs make 95
        // characters.
        const std::optional<std::string> printed = Process->WaitForOutput("SHA-256 fingerprint ([0-9A-F:]{95})");
        // A line that did not come counts as port 0, which the return below takes as failure.
        PlainPort = plain ? std::stoi(*plain) : 0;
        TlsPort = tls ? std::stoi(*tls) : 0;
        Fingerprint = QString::fromStdString(printed.value_or(""));
        why = QString::fromStdString(Process->Output());
        return PlainPort != 0 && TlsPort != 0 && !Fingerprint.isEmpty();
    }

    // Empty when the build did not say where the server is.
    const QString Exe = qEnvironmentVariable("KOLVANE_SERVER_EXE");
    // Declared before Process: members are destroyed in reverse order, so the child goes before
    // the directory with its database and log is removed.
    QTemporaryDir Dir;
    std::optional<TChildProcess> Process;
    int PlainPort = 0;
    int TlsPort = 0;
    QString Fingerprint;
};

} // namespace

// Each case makes its windows as local variables, so they are gone before cleanup() looks for
// leftovers. The global Tls is shared by all cases and is reset on both sides of each, or a ticked
// box would carry over into the next one.
class TClientTlsTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt then shows its dialogs as its own widgets, which the tests can find, read and click.
    void initTestCase() { QApplication::setAttribute(Qt::AA_DontUseNativeDialogs); }
    void init();
    void cleanup();

    void boxSitsUnderThePortInTheRightColumn();
    void keptInTheSettings_data();
    void keptInTheSettings();
    void boxIsLockedWhileLoggedIn();
    void exchangesGoOverTlsWhenTicked();
    void loginOverTlsAsksOnceToTrustTheServersCertificate();
    void wrongPortForTlsSaysWhatToDo_data();
    void wrongPortForTlsSaysWhatToDo();

private:
    std::unique_ptr<TTempSettings> m_store;
};

void TClientTlsTest::init()
{
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
    m_store = std::make_unique<TTempSettings>();
    Host = DefaultHost;
    Port = DefaultPort;
    Tls = false;
}

void TClientTlsTest::cleanup()
{
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
    m_store.reset();
    Tls = false;
}

void TClientTlsTest::boxSitsUnderThePortInTheRightColumn()
{
    TClientMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.CheckBox1->text(), QStringLiteral("&TLS"));
    QVERIFY(!form.CheckBox1->isChecked());
    const QRect box = form.CheckBox1->geometry();
    QCOMPARE(box.left(), form.Edit1->geometry().left());
    QVERIFY(box.top() > form.Edit1->geometry().bottom());
    QVERIFY(box.bottom() < form.Button4->geometry().top());
    QVERIFY(box.left() > form.Panel1->geometry().right());
    QVERIFY(box.right() <= form.centralWidget()->width());
    // It keeps to the right edge as the column does.
    const int fromRight = form.centralWidget()->width() - box.left();
    form.resize(form.width() + 100, form.height());
    // Compared with retries, because the resize may reach the controls only when events are
    // processed.
    QTRY_COMPARE(form.centralWidget()->width() - form.CheckBox1->geometry().left(), fromRight);
}

void TClientTlsTest::keptInTheSettings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("shown");  // the box at start
    QTest::addColumn<bool>("ticked"); // what the user leaves it at
    QTest::addColumn<QByteArray>("written");

    // An absent value stays absent while the box is off, so the file is unchanged.
    QTest::newRow("never on: no value written") << QByteArray("[General]\nHost=srv\nPort=9001\n") << false << false
                                                << QByteArray("[General]\nHost=srv\nPort=9001\n");
    QTest::newRow("ticked") << QByteArray("[General]\nHost=srv\nPort=9001\n") << false << true
                            << QByteArray("[General]\nHost=srv\nPort=9001\nTls=1\n");
    QTest::newRow("on at start") << QByteArray("[General]\nHost=srv\nPort=9001\nTls=1\n") << true << true
                                 << QByteArray("[General]\nHost=srv\nPort=9001\nTls=1\n");
    // A value that exists is rewritten as 0, not removed.
    QTest::newRow("unticked") << QByteArray("[General]\nHost=srv\nPort=9001\nTls=1\n") << true << false
                              << QByteArray("[General]\nHost=srv\nPort=9001\nTls=0\n");
    // "yes" reads as off, and although the user touches nothing, it is replaced by 0.
    QTest::newRow("not 1 is off") << QByteArray("[General]\nHost=srv\nPort=9001\nTls=yes\n") << false << false
                                  << QByteArray("[General]\nHost=srv\nPort=9001\nTls=0\n");
}

void TClientTlsTest::keptInTheSettings()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, shown);
    QFETCH(bool, ticked);
    QFETCH(QByteArray, written);
    // Written before the window exists, since the window takes its box from the file while it is
    // constructed.
    TTempSettings::WriteText(m_store->MachineFile(), ini);
    {
        // The inner block destroys the window before the file is read back, so what it writes on
        // its way out is included.
        TClientMainForm form;
        QCOMPARE(form.CheckBox1->isChecked(), shown);
        QCOMPARE(Tls, shown);
        // Where `ticked` equals `shown` this changes nothing and emits no toggle; such a row tests
        // a start and an end without any action by the user.
        form.CheckBox1->setChecked(ticked);
        QCOMPARE(Tls, ticked);
    }
    QCOMPARE(TTempSettings::ReadText(m_store->MachineFile()), written);
}

void TClientTlsTest::boxIsLockedWhileLoggedIn()
{
    TClientMainForm form;
    TLoginPacket login;
    form.Broker->DoLogin(login);
    QVERIFY(!form.CheckBox1->isEnabled());
    TLogoutPacket logout;
    form.Broker->DoLogout(logout);
    QVERIFY(form.CheckBox1->isEnabled());
}

void TClientTlsTest::exchangesGoOverTlsWhenTicked()
{
    TClientMainForm form;
    // Ticked first: the second pass then also shows that the socket drops TLS again after an
    // exchange that used it.
    for (const bool ticked : {true, false}) {
        form.CheckBox1->setChecked(ticked);
        Port = 1; // nothing listens there: the exchange fails at once
        QVERIFY_THROWS_EXCEPTION(Exception, form.SendRequest(std::make_unique<TLogoutPacket>()));
        // The socket gets its TLS setting before the connection fails, so it can be read after the
        // exception.
        QCOMPARE(form.ClientSocket.Tls, ticked);
        QVERIFY(form.ClientSocket.TlsOptions.Trust);
    }
}

void TClientTlsTest::loginOverTlsAsksOnceToTrustTheServersCertificate()
{
    TRealServer server;
    if (server.Exe.isEmpty()) {
        QSKIP("KOLVANE_SERVER_EXE is not set");
    }
    QString why;
    QVERIFY2(server.Start(why), qPrintable(why));
    const int port = server.TlsPort;
    const QString fingerprint = server.Fingerprint;

    // Starts as true, so the check below also fails when the question was never answered.
    bool waitCursor = true;
    // Two logins against one server and one settings store. The first must ask about the
    // certificate, the second must find the answer in the store; the window is new in each round,
    // so nothing can be remembered in it.
    for (int round = 0; round < 2; ++round) {
        TClientMainForm form;
        QVERIFY(ShowPointedAt(form, port, true));
        TModalAnswer modal;
        modal.On("TAuthorizationForm", Steps({TypeIn("Edit2", QLatin1String(AdminPassword)), ClickButton("OK")}));
        if (round == 0) {
            // In the second round no answer is planned for a message box, so a repeated question
            // lands in Unexpected() and fails the test.
            modal.OnMessageBox(AnswerYes(waitCursor));
        }
        modal.CloseUnexpected();
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        QVERIFY(modal.Done());
        QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
        if (round == 0) {
            QCOMPARE(modal.Answered(), 2);
            QVERIFY2(!waitCursor, "the question showed under the exchange's wait cursor");
            QVERIFY2(modal.Seen(1).Text.contains(fingerprint), qPrintable(modal.Seen(1).Text));
        }
        QCOMPARE(form.windowTitle(), QStringLiteral("Клиент-[127.0.0.1:Admin]"));
        // The server still holds the first round's session, so the list has 1 entry in round 0 and
        // 2 in round 1.
        QCOMPARE(form.ListView1->Items().Count(), round + 1);
        QCOMPARE(form.ListView2->Items().Count(), 1);
    }
    TRegistry registry;
    registry.RootKey = TRootKey::HKEY_CURRENT_USER;
    QVERIFY(registry.OpenKey(TrustedCertificatesKey(SettingsKey), false));
    QCOMPARE(QString::fromStdString(registry.ReadString("127.0.0.1:" + std::to_string(port))), fingerprint);
    registry.CloseKey();

    server.Process->Signal(SIGTERM);
    QVERIFY(server.Process->Wait(std::chrono::seconds(25)));
}

void TClientTlsTest::wrongPortForTlsSaysWhatToDo_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("expected"); // %1: the port
    QTest::newRow("TLS ticked on the plain port")
        << true
        << QStringLiteral("Сервер 127.0.0.1:%1 не отвечает по TLS: похоже, на этом порту он принимает обычные "
                          "соединения. Снимите флажок «TLS» или укажите порт TLS сервера.");
    QTest::newRow("not ticked on the TLS port")
        << false
        << QStringLiteral("Сервер 127.0.0.1:%1 принимает на этом порту только соединения TLS. Отметьте флажок "
                          "«TLS» и войдите снова.");
}

void TClientTlsTest::wrongPortForTlsSaysWhatToDo()
{
    QFETCH(bool, tls);
    QFETCH(QString, expected);
    TRealServer server;
    if (server.Exe.isEmpty()) {
        QSKIP("KOLVANE_SERVER_EXE is not set");
    }
    QString why;
    QVERIFY2(server.Start(why), qPrintable(why));
    // Deliberately crossed: TLS goes to the plain port and a plain login to the TLS port.
    const int port = tls ? server.PlainPort : server.TlsPort;
    TClientMainForm form;
    QVERIFY(ShowPointedAt(form, port, tls));
    TModalAnswer modal(20000);
    // A message box is expected instead of a login: the prompt is dialog 0, the error is dialog 1
    // and must name the port used.
    modal.On("TAuthorizationForm", Steps({TypeIn("Edit2", QLatin1String(AdminPassword)), ClickButton("OK")}))
        .OnMessageBox(ClickButton("OK"))
        .CloseUnexpected();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    QVERIFY(modal.Done());
    QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    QCOMPARE(modal.Seen(1).Text, expected.arg(port));
    QCOMPARE(form.windowTitle(), QStringLiteral("Клиент"));
}

QTEST_MAIN(TClientTlsTest)
#include "ClientTlsTest.moc"
