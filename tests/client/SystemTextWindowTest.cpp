// A system error text as the window shows it, in every locale the machine can load: a connection the server
// resets during a refresh shows "Read error 104, " and the system's own words, readable, whatever character set
// the locale's texts come in.
#include "client/ClientMainUnit.h"
#include "tests/client/ClientTestBase.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestLocales.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

class TSystemTextWindowTest : public TClientTestBase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void resetConnectionReadsInEveryLocale_data();
    void resetConnectionReadsInEveryLocale();
};

void TSystemTextWindowTest::initTestCase()
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    RegisterPacketClasses();
}

void TSystemTextWindowTest::resetConnectionReadsInEveryLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("required"); // the machine must be able to build it
    QTest::addColumn<QString>("shown");
    QTest::newRow("C") << "C" << true << "Read error 104, Connection reset by peer";
    QTest::newRow("Russian UTF-8") << "ru_RU.UTF-8" << true
                                   << QString::fromUtf8("Read error 104, Соединение разорвано другой стороной");
    QTest::newRow("Russian KOI8-R") << "ru_RU.KOI8-R" << false
                                    << QString::fromUtf8("Read error 104, Соединение разорвано другой стороной");
    // é has no Windows-1251 byte.
    QTest::newRow("French Latin-1") << "fr_FR.ISO-8859-1" << false
                                    << "Read error 104, Connexion r?-initialis?e par le correspondant";
}

void TSystemTextWindowTest::resetConnectionReadsInEveryLocale()
{
    QFETCH(QString, locale);
    QFETCH(bool, required);
    QFETCH(QString, shown);
    const TLocaleScope scope(locale.toStdString());
    if (!scope.Active()) {
        QVERIFY2(!required, "the locale cannot be built (localedef, locales package)");
        QSKIP("the locale cannot be built here");
    }
    TClientMainForm* form = OpenForm(10000);
    QVERIFY(form);
    form->Broker->Sign = "S1";
    TLoginPacket login;
    login.UserName = "Admin";
    form->Broker->DoLogin(login);
    QVERIFY(form->Button4->isEnabled());

    TScriptedPeer peer;
    peer.ReadFrame().Reset();
    peer.Start();
    Host = peer.Address();
    Port = peer.Port();
    TModalAnswer modal;
    modal.OnMessageBox(PressKey(Qt::Key_Return)).CloseUnexpected();
    QTest::mouseClick(form->Button4, Qt::LeftButton);
    QVERIFY(modal.Done());
    QVERIFY(peer.Finish());
    QCOMPARE(modal.Seen(0).Title, QStringLiteral("Error"));
    QCOMPARE(modal.Seen(0).Text, shown);
}

QTEST_MAIN(TSystemTextWindowTest)
#include "SystemTextWindowTest.moc"
