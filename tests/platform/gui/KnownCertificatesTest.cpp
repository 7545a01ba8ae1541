/*
 * Checks how a server certificate is accepted, refused, remembered and forgotten through the
 * registry and a message box. WindowTrustCheck gives a function that takes a TTlsPeer and either
 * returns a trust value or throws ESocketError. Kept and Keep read and write the stored
 * fingerprints directly, so tests can prepare and inspect them without the code under test. A
 * TTempSettings comes first in each test, before the registry is touched, and a TModalAnswer must
 * be set up before the check that may open a box.
 */
#include "platform/gui/KnownCertificates.h"

#include "platform/Cp1251.h"
#include "platform/Sockets.h"
#include "platform/gui/Registry.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/platform/gui/TempSettings.h"

#include <QTest>

namespace {

constexpr const char* ClientKey = "Software\\Kolvane\\KolvaneClient";
// Two different fingerprints of the same form: First is what a test keeps or accepts, Second
// stands for another certificate.
const std::string First =
    "01:23:45:67:89:AB:CD:EF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:FE:DC:BA:98:76:54:32:10";
const std::string Second =
    "10:32:54:76:98:BA:DC:FE:FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:EF:CD:AB:89:67:45:23:01";

TTlsPeer Peer(const std::string& fingerprint)
{
    // Host and port together make the name the fingerprint is stored under,
    // "kolvane.example:8891".
    return TTlsPeer{"kolvane.example", 8891, fingerprint, "the certificate is self-signed"};
}

// The fingerprint kept for `hostPort` under one root ("" when none).
std::string Kept(const std::string& hostPort, TRootKey root = TRootKey::HKEY_CURRENT_USER)
{
    TRegistry registry;
    registry.RootKey = root;
    // A key that does not open counts as nothing kept, so tests can compare with an empty string.
    if (!registry.OpenKey(TrustedCertificatesKey(ClientKey), false)) {
        return {};
    }
    return registry.ReadString(hostPort);
}

void Keep(const std::string& hostPort, const std::string& fingerprint, TRootKey root)
{
    TRegistry registry;
    registry.RootKey = root;
    // A failed QVERIFY leaves this helper only; the test is marked as failed, but its function
    // runs on.
    QVERIFY(registry.OpenKey(TrustedCertificatesKey(ClientKey), true));
    registry.WriteString(hostPort, fingerprint);
}

} // namespace

class TKnownCertificatesTest : public QObject
{
    Q_OBJECT

private slots:
    void firstAnswerIsAskedOnceAndKeptForTheUser();
    void declinedCertificateEndsSilentlyAndIsNotKept_data();
    void declinedCertificateEndsSilentlyAndIsNotKept();
    void keptFingerprintDecides_data();
    void keptFingerprintDecides();
    void keptOnesAreListedAndForgotten();
};

void TKnownCertificatesTest::firstAnswerIsAskedOnceAndKeptForTheUser()
{
    TTempSettings settings;
    const TTlsTrustCheck check = WindowTrustCheck(ClientKey);
    {
        TModalAnswer answer;
        // Arranged before the check, which does not return until the box is answered.
        answer.OnMessageBox(ClickButton("&Да"));
        QCOMPARE(check(Peer(First)), TTlsTrust::TrustedNow);
        QVERIFY(answer.Done());
        QVERIFY(answer.Seen(0).Text.contains(QString::fromStdString(First)));
        QVERIFY(answer.Seen(0).Text.contains("kolvane.example:8891"));
        QVERIFY(answer.Seen(0).Text.contains("kolvane-server --print-fingerprint"));
        QCOMPARE(answer.Seen(0).DefaultButton, QStringLiteral("&Нет"));
    }
    // In the user's own settings, never the machine's.
    QCOMPARE(Kept("kolvane.example:8891"), First);
    QVERIFY(!TTempSettings::ReadText(settings.UserFile()).isEmpty());
    QVERIFY(TTempSettings::ReadText(settings.MachineFile()).isNull());

    // The first answer went out of scope above, so from here on a box counts as unexpected. The
    // same check object now finds the stored fingerprint and gives Trusted, not TrustedNow.
    TModalAnswer none;
    none.CloseUnexpected();
    QCOMPARE(check(Peer(First)), TTlsTrust::Trusted);
    // Runs the event loop briefly, so that a box opened late would still be noticed.
    QTest::qWait(50);
    QVERIFY(none.Unexpected().isEmpty());
}

void TKnownCertificatesTest::declinedCertificateEndsSilentlyAndIsNotKept_data()
{
    QTest::addColumn<TModalAnswer::TAction>("answer");
    QTest::newRow("No") << ClickButton("&Нет");
    QTest::newRow("Esc") << PressKey(Qt::Key_Escape);
    QTest::newRow("Return takes the default") << PressKey(Qt::Key_Return);
    QTest::newRow("Closed") << CloseWindow();
}

void TKnownCertificatesTest::declinedCertificateEndsSilentlyAndIsNotKept()
{
    QFETCH(TModalAnswer::TAction, answer);
    TTempSettings settings;
    TModalAnswer modal;
    modal.OnMessageBox(answer);
    try {
        WindowTrustCheck(ClientKey)(Peer(First));
        QFAIL("a declined certificate was accepted");
    } catch (const ESocketError& e) {
        QCOMPARE(e.Message(), std::string()); // the user chose it: nothing to show
    }
    // Shows that the question was really asked, and that the exception did not come before it.
    QVERIFY(modal.Done());
    QCOMPARE(Kept("kolvane.example:8891"), std::string());
    QCOMPARE(Kept("kolvane.example:8891", TRootKey::HKEY_LOCAL_MACHINE), std::string());
}

void TKnownCertificatesTest::keptFingerprintDecides_data()
{
    // The root travels as an int, which Qt's test data knows already, and is cast back in the
    // test.
    QTest::addColumn<int>("root");
    QTest::addColumn<bool>("same");
    QTest::newRow("the user's own, same") << int(TRootKey::HKEY_CURRENT_USER) << true;
    QTest::newRow("the user's own, changed") << int(TRootKey::HKEY_CURRENT_USER) << false;
    QTest::newRow("the machine's, same") << int(TRootKey::HKEY_LOCAL_MACHINE) << true;
    QTest::newRow("the machine's, changed") << int(TRootKey::HKEY_LOCAL_MACHINE) << false;
}

void TKnownCertificatesTest::keptFingerprintDecides()
{
    QFETCH(int, root);
    QFETCH(bool, same);
    TTempSettings settings;
    Keep("kolvane.example:8891", First, static_cast<TRootKey>(root));
    TModalAnswer none;
    none.CloseUnexpected();
    if (same) {
        QCOMPARE(WindowTrustCheck(ClientKey)(Peer(First)), TTlsTrust::Trusted);
    } else {
        try {
            WindowTrustCheck(ClientKey)(Peer(Second));
            QFAIL("a changed certificate was accepted");
        } catch (const ESocketError& e) {
            // The message is in Windows-1251, so it is decoded before it is compared with the
            // Russian text.
            const QString text = QString::fromUtf8(Cp1251ToUtf8(e.Message()));
            QVERIFY2(text.startsWith(QStringLiteral("ВНИМАНИЕ: сертификат сервера kolvane.example:8891 изменился")),
                     qPrintable(text));
            QVERIFY2(text.contains(QString::fromStdString(First)), qPrintable(text));
            QVERIFY2(text.contains(QString::fromStdString(Second)), qPrintable(text));
            QVERIFY2(text.contains(QStringLiteral("«Доверенные сертификаты»")), qPrintable(text));
        }
    }
    QTest::qWait(50);
    QVERIFY(none.Unexpected().isEmpty());
    // Whichever way the check went, the stored value is still First: a changed certificate does
    // not replace it.
    QCOMPARE(Kept("kolvane.example:8891", static_cast<TRootKey>(root)), First);
}

void TKnownCertificatesTest::keptOnesAreListedAndForgotten()
{
    TTempSettings settings;
    Keep("b.example:8891", First, TRootKey::HKEY_CURRENT_USER);
    Keep("a.example:8891", Second, TRootKey::HKEY_CURRENT_USER);
    Keep("c.example:8891", First, TRootKey::HKEY_LOCAL_MACHINE);
    Keep("a.example:8891", First, TRootKey::HKEY_LOCAL_MACHINE); // the user's own one counts
    // Sorted by name, though b was written before a. The last field marks the machine's entries: c
    // is true, while a appears once, with the user's Second.
    const std::vector<TKeptCertificate> expected = {
        {"a.example:8891", Second, false}, {"b.example:8891", First, false}, {"c.example:8891", First, true}};
    QCOMPARE(KeptCertificates(ClientKey), expected);

    QVERIFY(ForgetCertificate(ClientKey, expected[1]));
    QVERIFY(ForgetCertificate(ClientKey, expected[2])); // the machine's store is writable here
    // Forgetting b from the user's store and c from the machine's leaves a, still with the user's
    // value.
    const std::vector<TKeptCertificate> left = {{"a.example:8891", Second, false}};
    QCOMPARE(KeptCertificates(ClientKey), left);
    QCOMPARE(Kept("b.example:8891"), std::string());
    QCOMPARE(Kept("c.example:8891", TRootKey::HKEY_LOCAL_MACHINE), std::string());
}

QTEST_MAIN(TKnownCertificatesTest)
#include "KnownCertificatesTest.moc"
