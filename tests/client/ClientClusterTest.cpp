// The client window against a cluster it knows by one host name with three addresses (given by the window's
// socket's resolver), one server killed between two commands: the next command goes to another address and the
// window's session holds there.
#include "client/ClientMainUnit.h"
#include "platform/Sockets.h"
#include "tests/client/ClientTestBase.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/server/ClusterServers.h"
#include "tests/server/PgTestDatabase.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

// Needs a live database and a cluster of server processes, so the checks cover the whole path from
// a button click to the packet a given server received.
class TClientClusterTest : public TClientTestBase
{
    Q_OBJECT

private slots:
    void initTestCase();
    void theNextCommandAfterAServersDeathGoesToAnotherAddress();
};

void TClientClusterTest::initTestCase()
{
    // Qt's own dialogs are widgets, which TModalAnswer can find and press; native ones are not.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    RegisterPacketClasses();
}

void TClientClusterTest::theNextCommandAfterAServersDeathGoesToAnotherAddress()
{
    TPgTestDatabase database;
    // Declared after the database, so it is destroyed first, while its database still exists.
    TClusterServers cluster(database.Conninfo());
    TClientMainForm* form = OpenForm(10000);
    QVERIFY(form);
    QStringList asked;
    form->ClientSocket.Resolver = [&asked](const std::string& host, std::int32_t port) {
        asked.append(QString::fromStdString(host));
        std::vector<TSocketAddress> addresses;
        // The order matters: the first address is the one whose server is later checked for the
        // login and killed.
        for (const char* address : TClusterServers::Addresses) {
            addresses.push_back(ResolveHost(address, port).front());
        }
        return addresses;
    };
    form->Edit2->setText(QStringLiteral("kolvane.test"));
    form->Edit1->setText(QString::number(cluster.Port));
    {
        TModalAnswer modal;
        modal.On("TAuthorizationForm", Steps({TypeIn("Edit2", QLatin1String(ClusterAdminPassword)), ClickButton("OK")}))
            .CloseUnexpected();
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QVERIFY(modal.Done());
        QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    }
    QCOMPARE(form->windowTitle(), QStringLiteral("Клиент-[kolvane.test:Admin]"));
    QVERIFY(asked.contains(QStringLiteral("kolvane.test")));
    // Kept to show after the kill that the window goes on with the same session rather than with a
    // new login.
    const std::string sign = form->Broker->Sign;
    QVERIFY(!sign.empty());
    const QStringList sessions = ItemColumn(form->ListView1, 1);
    QCOMPARE(sessions.size(), 1);
    QVERIFY2(cluster.Servers[0]->WaitFor("TLoginPacket", std::chrono::seconds(5)).has_value(),
             "the first address served the login");

    // No command is running here, so the window learns of the death only when the next click
    // starts an exchange.
    cluster.Kill(0);
    {
        TModalAnswer modal;
        // No answer is planned: a login prompt or an error box during the switch would be closed,
        // recorded and fail the check below.
        modal.CloseUnexpected();
        QTest::mouseClick(form->Button4, Qt::LeftButton); // "Обновить"
        QVERIFY2(modal.Unexpected().isEmpty(), qPrintable(modal.Unexpected().value(0).Text));
    }
    QCOMPARE(form->windowTitle(), QStringLiteral("Клиент-[kolvane.test:Admin]"));
    QCOMPARE(form->Broker->Sign, sign);
    QCOMPARE(ItemColumn(form->ListView1, 1), sessions);
    QCOMPARE(ItemColumn(form->ListView2, 1), QStringList({"Admin"}));
    // Waits up to five seconds for the second server's own record, as the window's lists alone
    // can't tell which server answered.
    QVERIFY2(cluster.Servers[1]->WaitFor("TActiveUserPacket", std::chrono::seconds(5)).has_value(),
             "the refresh went to the next address");
}

QTEST_MAIN(TClientClusterTest)
#include "ClientClusterTest.moc"
