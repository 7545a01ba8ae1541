/*
 * Checks TRegistry against real INI files: a test puts raw text into a temporary store or lets the
 * registry write there, then compares what the registry reports with the bytes on disk. The
 * TTempSettings object comes first in a test, since it redirects the paths that a registry opened
 * after it will use. Values are Windows-1251 text on the registry's side and UTF-8 in the file.
 * Registries that leave RootKey alone work on the machine-wide file, with the per-user file for a
 * user who cannot write that one.
 */
#include "platform/gui/Registry.h"

#include "tests/platform/gui/TempSettings.h"
#include "tests/support/ChildProcess.h"

#include <cstdio>
#include <functional>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

namespace {

// The two parts after Software select the INI file, and values directly under this key go to its
// [General] section. A further part, as in the Window key below, names a section of its own.
constexpr const char* ClientKey = "Software\\Kolvane\\KolvaneClient";
// An ordinary user for the cases that need one when the tests run as root.
constexpr uid_t NobodyId = 65534;

// Runs `body` without the rights to write the machine-wide store: in this process when it is an ordinary user's
// (the folder is made read-only), else in a child process that has dropped root. Returns body's result.
int RunAsOrdinaryUser(const TTempSettings& store, const std::function<int()>& body)
{
    // Both modes matter: a writable folder would let the file be replaced by a rename, and a
    // writable file could be changed in place.
    QFile::setPermissions(store.MachineDir() + "/Kolvane", QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                               QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(store.MachineFile(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    if (geteuid() != 0) {
        return body();
    }
    TChildOptions options;
    options.RunAs = NobodyId;
    options.Output = TChildStream::Inherit;
    options.Error = TChildStream::Inherit;
    TChildProcess child(body, options);
    const std::optional<TChildExit> exit = child.Wait();
    return exit ? exit->Code : -1;
}

} // namespace

class TRegistryTest : public QObject
{
    Q_OBJECT

private slots:
    void openKey_data();
    void openKey();
    void readString_data();
    void readString();
    void writeStringStoresText();
    void unwritableStoreDoesNotOpen();
    void ordinaryUserWritesOwnCopyOverMachineFallback();
    void currentUserKeyLivesInTheUserFileOnly();
    void deleteValueRemovesOnlyThatValue();
};

void TRegistryTest::openKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("canCreate");
    QTest::addColumn<bool>("opened");
    QTest::newRow("application key, created") << ClientKey << true << true;
    QTest::newRow("application key, missing, not created") << ClientKey << false << false;
    // This row and the next allow creation and must still fail: the key needs both parts after
    // Software, and it must start there.
    QTest::newRow("organisation only") << "Software\\Kolvane" << true << false;
    QTest::newRow("outside Software") << "System\\Kolvane\\KolvaneClient" << true << false;
}

void TRegistryTest::openKey()
{
    QFETCH(QString, key);
    QFETCH(bool, canCreate);
    QFETCH(bool, opened);
    TTempSettings store;
    TRegistry registry;
    QCOMPARE(registry.OpenKey(key.toStdString(), canCreate), opened);
    QCOMPARE(registry.Opened(), opened);
}

void TRegistryTest::readString_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("value"); // Windows-1251
    QTest::addColumn<QString>("error");

    QTest::newRow("plain text") << QByteArray("[General]\nHost=srv.example\n") << true << QByteArray("srv.example")
                                << "";
    QTest::newRow("empty text") << QByteArray("[General]\nHost=\n") << true << QByteArray("") << "";
    QTest::newRow("quoted text with a comma")
        << QByteArray("[General]\nHost=\"a, b\"\n") << true << QByteArray("a, b") << "";
    // One letter takes two bytes in the file and one in the result: D1 81 is U+0441, which
    // Windows-1251 writes as F1.
    QTest::newRow("Cyrillic text as Windows-1251")
        << QByteArray("[General]\nHost=\xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80\n") << true
        << QByteArray("\xF1\xE5\xF0\xE2\xE5\xF0") << "";
    // Reading a missing value raises no error, so ValueExists is what tells it from an empty one.
    QTest::newRow("missing") << QByteArray("[General]\nPort=1\n") << false << QByteArray("") << "";
    // QSettings splits an unquoted comma into a string list, and turns the @ forms below into
    // QByteArray, QRect and QPoint values. None of these is a string, so the read must throw.
    QTest::newRow("list") << QByteArray("[General]\nHost=a, b\n") << true << QByteArray()
                          << "Invalid data type for 'Host'";
    QTest::newRow("byte array") << QByteArray("[General]\nHost=@ByteArray(srv)\n") << true << QByteArray()
                                << "Invalid data type for 'Host'";
    QTest::newRow("rectangle") << QByteArray("[General]\nHost=@Rect(0 0 8 8)\n") << true << QByteArray()
                               << "Invalid data type for 'Host'";
    QTest::newRow("point") << QByteArray("[General]\nHost=@Point(88 90)\n") << true << QByteArray()
                           << "Invalid data type for 'Host'";
}

void TRegistryTest::readString()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, exists);
    QFETCH(QByteArray, value);
    QFETCH(QString, error);
    TTempSettings store;
    TTempSettings::WriteText(store.MachineFile(), ini);
    TRegistry registry;
    QVERIFY(registry.OpenKey(ClientKey, true));
    QCOMPARE(registry.ValueExists("Host"), exists);
    try {
        const std::string read = registry.ReadString("Host");
        // Reached when nothing was thrown, so a row that expects an error fails here; the catch
        // likewise fails a row that expects none, by comparing the message.
        QVERIFY2(error.isEmpty(), "no error raised");
        QCOMPARE(QByteArray::fromStdString(read), value);
    } catch (const ERegistryException& e) {
        QCOMPARE(QString::fromStdString(e.Message()), error);
    }
}

void TRegistryTest::writeStringStoresText()
{
    TTempSettings store;
    {
        // The inner scope destroys the registry before the file is read, as QSettings may hold
        // changes back until it syncs or is destroyed.
        TRegistry registry;
        QVERIFY(registry.OpenKey(ClientKey, true));
        registry.WriteString("Port", "8890");
        registry.WriteString("Host", "\xF1\xE5\xF0\xE2\xE5\xF0");
    }
    const QByteArray text = TTempSettings::ReadText(store.MachineFile());
    QVERIFY2(text.contains("Port=8890\n"), text.constData());
    QVERIFY2(text.contains("Host=\xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80\n"), text.constData());
    QSettings check(store.MachineFile(), QSettings::IniFormat);
    // A value stored as a byte array would carry an @ByteArray tag and come back with another
    // type.
    QCOMPARE(check.value("Port").typeId(), QMetaType::QString);
}

void TRegistryTest::currentUserKeyLivesInTheUserFileOnly()
{
    TTempSettings store;
    // The machine-wide file holds the same key and value: the user's key neither reads nor changes it.
    TTempSettings::WriteText(store.MachineFile(), "[Window]\nWidth=1\n");
    TRegistry registry;
    registry.RootKey = TRootKey::HKEY_CURRENT_USER;
    // Has to come before the creating call below: it shows that the section in the machine-wide
    // file does not count as the user's key.
    QVERIFY(!registry.OpenKey("Software\\Kolvane\\KolvaneClient\\Window", false));
    QVERIFY(registry.OpenKey("Software\\Kolvane\\KolvaneClient\\Window", true));
    QVERIFY(!registry.ValueExists("Width"));
    registry.WriteString("Width", "700");
    registry.CloseKey();
    QVERIFY(TTempSettings::ReadText(store.UserFile()).contains("[Window]\nWidth=700\n"));
    QCOMPARE(TTempSettings::ReadText(store.MachineFile()), QByteArray("[Window]\nWidth=1\n"));
}

void TRegistryTest::deleteValueRemovesOnlyThatValue()
{
    TTempSettings store;
    TRegistry registry;
    QVERIFY(registry.OpenKey(ClientKey, true));
    registry.WriteString("Host", "h");
    registry.WriteString("Recent1", "h:1");
    registry.DeleteValue("Recent1");
    // Deleting a name that was never written must pass silently; an exception would fail the test.
    registry.DeleteValue("Missing");
    QVERIFY(!registry.ValueExists("Recent1"));
    QVERIFY(registry.ValueExists("Host"));
    const QByteArray text = TTempSettings::ReadText(store.MachineFile());
    QVERIFY2(!text.contains("Recent1"), text.constData());
}

void TRegistryTest::unwritableStoreDoesNotOpen()
{
    TTempSettings store;
    store.MakeUnwritable();
    TRegistry registry;
    QVERIFY(!registry.OpenKey(ClientKey, true));
    // With no key open, reads act as if the value were missing, while a write throws instead of
    // being lost.
    QVERIFY(!registry.ValueExists("Host"));
    QCOMPARE(registry.ReadString("Host"), std::string());
    QVERIFY_THROWS_EXCEPTION(ERegistryException, registry.WriteString("Host", "x"));
}

void TRegistryTest::ordinaryUserWritesOwnCopyOverMachineFallback()
{
    TTempSettings store;
    TTempSettings::WriteText(store.MachineFile(), "[General]\nHost=machine\nPort=7000\n");
    // The ordinary user must reach the folders and own the per-user one.
    const QString root = QFileInfo(store.MachineDir()).absolutePath();
    // QTemporaryDir creates its folder for the owner alone, which would keep the child process
    // out.
    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                    QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
    QDir().mkpath(store.UserDir());
    if (geteuid() == 0 && chown(store.UserDir().toLocal8Bit().constData(), NobodyId, NobodyId) != 0) {
        QSKIP("cannot hand the per-user folder to an ordinary user");
    }

    // Each check owns one bit, so the result names the checks that failed even when it comes back
    // as a child's exit code: 18 is 2 + 16, both reads of Host. All six together give 63, which
    // fits an exit code.
    const int failed = RunAsOrdinaryUser(store, [] {
        int failures = 0;
        {
            TRegistry registry;
            failures |= registry.OpenKey(ClientKey, true) ? 0 : 1;
            // Nothing of the user's own yet: the machine-wide values show through.
            failures |= registry.ReadString("Host") == "machine" ? 0 : 2;
            failures |= registry.ReadString("Port") == "7000" ? 0 : 4;
            registry.WriteString("Host", "mine");
        }
        TRegistry again;
        failures |= again.OpenKey(ClientKey, true) ? 0 : 8;
        failures |= again.ReadString("Host") == "mine" ? 0 : 16;
        // The fallback works per value: Port still comes from the machine-wide file although the
        // user now has a file of their own.
        failures |= again.ReadString("Port") == "7000" ? 0 : 32;
        return failures;
    });
    QCOMPARE(failed, 0);
    QCOMPARE(TTempSettings::ReadText(store.MachineFile()), QByteArray("[General]\nHost=machine\nPort=7000\n"));
    QVERIFY(TTempSettings::ReadText(store.UserFile()).contains("Host=mine\n"));
}

QTEST_GUILESS_MAIN(TRegistryTest)
#include "RegistryTest.moc"
