/*
 * Checks the trust question a window puts to the user about an unknown server certificate, and
 * what is stored afterwards. A check made by WindowTrustCheck is called with a made-up peer, a
 * helper answers or watches for the box, and Kept then reads the settings back. Each test starts
 * with its own TTempSettings; otherwise a fingerprint kept by one test would count as known in the
 * next.
 */
#include "platform/gui/KnownCertificates.h"

#include "platform/Sockets.h"
#include "platform/gui/Registry.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/platform/gui/TempSettings.h"

#include <QTest>

namespace {

constexpr const char* ClientKey = "Software\\Kolvane\\KolvaneClient";
const std::string First =
    "01:23:45:67:89:AB:CD:EF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:FE:DC:BA:98:76:54:32:10";
const std::string Second =
    "10:32:54:76:98:BA:DC:FE:FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:EF:CD:AB:89:67:45:23:01";

TTlsPeer Peer(const std::string& fingerprint)
{
    return TTlsPeer{"kolvane.example", 8891, fingerprint, "the certificate is self-signed"};
}

// Reads the store through its own TRegistry rather than through the check, so it shows what was
// really written.
std::string Kept(const std::string& hostPort)
{
    TRegistry registry;
    // With false a missing key is not created; it reads as nothing kept, and looking leaves the
    // settings as they were.
    if (!registry.OpenKey(TrustedCertificatesKey(ClientKey), false)) {
        return {};
    }
    return registry.ReadString(hostPort);
}

} // namespace

class TKnownCertificatesTest : public QObject
{
    Q_OBJECT

private slots:
    void firstAnswerIsAskedOnceAndKept();
    void declinedCertificateIsRefusedAndNotKept_data();
    void declinedCertificateIsRefusedAndNotKept();
    void changedCertificateIsRefusedNamingBoth();
};

void TKnownCertificatesTest::firstAnswerIsAskedOnceAndKept()
{
    TTempSettings settings;
    const TTlsTrustCheck check = WindowTrustCheck(ClientKey);
    {
        TModalAnswer answer;
        answer.OnMessageBox(ClickButton("&Yes"));
        // TrustedNow means the user has just agreed; the same certificate later gives plain
        // Trusted, from the store.
        QCOMPARE(check(Peer(First)), TTlsTrust::TrustedNow);
        QVERIFY(answer.Done());
        QVERIFY(answer.Seen(0).Text.contains(QString::fromStdString(First)));
        QVERIFY(answer.Seen(0).Text.contains("kolvane.example:8891"));
        // No is the default, so pressing Return without reading does not accept the certificate.
        QCOMPARE(answer.Seen(0).DefaultButton, QStringLiteral("&No"));
    }
    QCOMPARE(Kept("kolvane.example:8891"), First);

    TModalAnswer none;
    none.CloseUnexpected();
    QCOMPARE(check(Peer(First)), TTlsTrust::Trusted);
    // Lets the event loop run for a moment, so that a box opened late would still be noticed.
    QTest::qWait(50);
    QVERIFY(none.Unexpected().isEmpty());
}

void TKnownCertificatesTest::declinedCertificateIsRefusedAndNotKept_data()
{
    QTest::addColumn<TModalAnswer::TAction>("answer");
    QTest::newRow("No") << ClickButton("&No");
    QTest::newRow("Esc") << PressKey(Qt::Key_Escape);
    QTest::newRow("Return takes the default") << PressKey(Qt::Key_Return);
    QTest::newRow("Closed") << CloseWindow();
}

void TKnownCertificatesTest::declinedCertificateIsRefusedAndNotKept()
{
    QFETCH(TModalAnswer::TAction, answer);
    TTempSettings settings;
    TModalAnswer modal;
    modal.OnMessageBox(answer);
    QCOMPARE(WindowTrustCheck(ClientKey)(Peer(First)), TTlsTrust::Refused);
    QVERIFY(modal.Done());
    QCOMPARE(Kept("kolvane.example:8891"), std::string());
}

void TKnownCertificatesTest::changedCertificateIsRefusedNamingBoth()
{
    TTempSettings settings;
    {
        // The block closes the registry before the check runs. Opening with true creates the key,
        // since the settings start empty.
        TRegistry registry;
        QVERIFY(registry.OpenKey(TrustedCertificatesKey(ClientKey), true));
        registry.WriteString("kolvane.example:8891", First);
    }
    TModalAnswer none;
    none.CloseUnexpected();
    try {
        WindowTrustCheck(ClientKey)(Peer(Second));
        QFAIL("a changed certificate was accepted");
    } catch (const ESocketError& e) {
        QVERIFY2(e.Message().find(First) != std::string::npos, e.what());
        // Both fingerprints must be named, so that the user can tell the kept certificate from the
        // presented one.
        QVERIFY2(e.Message().find(Second) != std::string::npos, e.what());
    }
    QTest::qWait(50);
    QVERIFY(none.Unexpected().isEmpty());
    // The refusal leaves the old fingerprint in place; the changed certificate does not replace
    // it.
    QCOMPARE(Kept("kolvane.example:8891"), First);
}

QTEST_MAIN(TKnownCertificatesTest)
#include "KnownCertificatesTest.moc"
