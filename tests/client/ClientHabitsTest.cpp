// The window's platform habits, offscreen with real key and mouse events: the keys (one table), access keys,
// tooltips and descriptions, the status bar, the CSV file dialog (in Russian, with its suggested name and folder)
// and the recent servers' TLS.
#include "client/CertificatesUnit.h"
#include "client/ClientMainUnit.h"
#include "client/ClientWindow.h"
#include "platform/Cp1251.h"
#include "platform/gui/KnownCertificates.h"
#include "platform/gui/Registry.h"
#include "tests/client/ClientTestBase.h"
#include "tests/platform/gui/ModalAnswer.h"
#include "tests/support/LoopbackPeer.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCompleter>
#include <QDate>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QToolTip>

namespace {

// Listens on a free loopback port just long enough to learn its number, then closes it. With no
// listener there, a connection is refused at once and a test does not wait for a timeout.
std::int32_t ClosedPort()
{
    std::uint16_t port = 0;
    ::close(ListenOnLoopback(TLoopback::IPv4, port));
    return port;
}

QString StatusText(const TClientMainForm& form, const char* name)
{
    auto* label = form.findChild<QLabel*>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<none>");
}

// The access key of a caption: the letter after its single "&", upper case; empty for none.
QString AccessKey(const QString& caption)
{
    // "&Yes" gives "Y". A "&" that ends the caption has no letter after it and counts as no key.
    const qsizetype at = caption.indexOf(QLatin1Char('&'));
    return at < 0 || at + 1 >= caption.size() ? QString() : caption.mid(at + 1, 1).toUpper();
}

// Fills the users list with `count` plain rows, the list's own (ID, name, rights).
void FillUsers(TClientMainForm& form, int count)
{
    std::vector<TListItem> rows;
    for (int i = 0; i < count; ++i) {
        // Row 0 becomes "1", "user1", "User", so the ID is one more than the row number.
        rows.push_back({QString::number(i + 1), {QStringLiteral("user%1").arg(i + 1), QStringLiteral("User")}, 0});
    }
    form.ListView2->Items().SetRows(std::move(rows));
}

} // namespace

// No test here starts a server: the logged-in state comes from LogInLocally, and requests that do
// go out are sent to a closed port. Each test, and each row of the key table, gets a new window
// from init.
class TClientHabitsTest : public TClientTestBase
{
    Q_OBJECT

private slots:
    void init();

    void keysDoWhatTheySay_data();
    void keysDoWhatTheySay();
    void everyCommandHasItsOwnAccessKey();
    void buttonsShowTooltipsAndControlsDescribeThemselves();
    void statusBarShowsServerUserRowsAndRefresh();
    void csvDialogSpeaksRussianSuggestsNameAndKeepsFolder();
    void recentServerRemembersTls();
    void trustedCertificatesAreShownAndForgotten();

private:
    TClientMainForm* m_form = nullptr;
};

void TClientHabitsTest::init()
{
    TClientTestBase::init();
    // The file dialog has to be Qt's own, since its field and buttons are looked up as child
    // widgets.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    m_form = OpenForm(3000);
    QVERIFY(m_form);
    // Focus and access keys work in the active window only, so no test begins before this one is
    // active.
    QVERIFY(QTest::qWaitForWindowActive(m_form));
}

// Qt Test runs keysDoWhatTheySay once for each row below, with init before each. The outcome is a
// small text language that the test takes apart by its first word, so a new kind of outcome needs
// a branch there too.
void TClientHabitsTest::keysDoWhatTheySay_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QString>("focus"); // the object with the focus before the key
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("outcome"); // "rows F-L current C", "focus NAME", "dialog CLASS", "help"
    QTest::addColumn<bool>("inView");     // the current row is in sight afterwards

    // The key and modifier columns are declared as int, and Qt Test demands the exact type, hence
    // the conversions here and in the rows.
    const int none = Qt::NoModifier;
    const int alt = Qt::AltModifier;
    QTest::newRow("Home: the first row") << true << "ListView2" << int(Qt::Key_Home) << none << "rows 0-0 current 0"
                                         << true;
    QTest::newRow("End: the last row, brought into view")
        << true << "ListView2" << int(Qt::Key_End) << none << "rows 199-199 current 199" << true;
    // The test starts from row 100 of 200, so the selection takes in both ends: 101 rows here, and
    // 100 rows for Shift+End.
    QTest::newRow("Shift+Home: selected up to the first row")
        << true << "ListView2" << int(Qt::Key_Home) << int(Qt::ShiftModifier) << "rows 0-100 current 0" << true;
    QTest::newRow("Shift+End: selected down to the last row")
        << true << "ListView2" << int(Qt::Key_End) << int(Qt::ShiftModifier) << "rows 100-199 current 199" << true;
    QTest::newRow("Ins: the editor of a new user")
        << true << "ListView2" << int(Qt::Key_Insert) << none << "dialog TAuthorizationForm" << true;
    QTest::newRow("F1: the help page") << false << "Edit2" << int(Qt::Key_F1) << none << "help" << true;
    QTest::newRow("F1 in a list: the help page") << true << "ListView1" << int(Qt::Key_F1) << none << "help" << true;
    // Qt has no named constants for Cyrillic letters; their key code is the Unicode value of the
    // capital letter, 0x0412 for В.
    QTest::newRow("Alt+В: Вход") << false << "Edit1" << int(0x0412) << alt << "dialog TAuthorizationForm" << true;
    QTest::newRow("Alt+Х: the host field") << false << "Edit1" << int(0x0425) << alt << "focus Edit2" << true;
    QTest::newRow("Alt+Р: the port field") << false << "Edit2" << int(0x0420) << alt << "focus Edit1" << true;
    QTest::newRow("Alt+Л: the users list") << true << "ListView1" << int(0x041B) << alt << "focus ListView2" << true;
    QTest::newRow("Alt+А: the sessions list") << true << "ListView2" << int(0x0410) << alt << "focus ListView1" << true;
    // A button takes keys differently from a list, so the same access key is tried from there too.
    QTest::newRow("Alt+Л from a button") << true << "Button4" << int(0x041B) << alt << "focus ListView2" << true;
    QTest::newRow("Alt+П: the Помощь menu") << false << "Edit2" << int(0x041F) << alt << "menu miHelp" << true;
}

void TClientHabitsTest::keysDoWhatTheySay()
{
    QFETCH(bool, loggedIn);
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, outcome);
    QFETCH(bool, inView);
    // The login comes first, because the 200 rows replace the users it puts into the list.
    if (loggedIn) {
        LogInLocally(*m_form);
        FillUsers(*m_form, 200);
        // A row in the middle leaves room both ways, so Home and End each have to move the current
        // row and scroll to it.
        m_form->ListView2->SetItemIndex(100);
        m_form->ListView2->scrollTo(m_form->ListView2->currentIndex());
    }
    Port = ClosedPort(); // a command that goes out fails at once
    auto* target = m_form->findChild<QWidget*>(focus);
    QVERIFY(target);
    target->setFocus();
    QTRY_VERIFY(target->hasFocus());

    TModalAnswer modal(10000);
    QString shownName;
    // The class name follows the seven characters of "dialog ". The answer notes the name field
    // and cancels, so nothing is saved.
    if (outcome.startsWith(QLatin1String("dialog "))) {
        modal.On(qPrintable(outcome.mid(7)),
                 Steps({[&](QWidget* dialog) { shownName = dialog->findChild<QLineEdit*>("Edit1")->text(); },
                        ClickButton(QStringLiteral("Отмена"))}));
    }
    modal.OnMessageBox(ClickButton(QStringLiteral("OK"))); // the request that follows finds no server
    // A Cyrillic key carries its small letter as text, as a keyboard would send it: 0x0412 gives
    // "в". Home, F1 and the other named keys lie outside 0x0400-0x04FF and carry none.
    const QChar text = key >= 0x0400 && key < 0x0500 ? QChar(key).toLower() : QChar();
    // sendKeyEvent takes the text apart from the key code, which keyClick does not offer. The
    // event goes to the widget that has the focus, as a real key would.
    QTest::sendKeyEvent(QTest::Click, QApplication::focusWidget(), Qt::Key(key), text.isNull() ? QString() : text,
                        Qt::KeyboardModifiers(modifiers));

    TListView* list = m_form->ListView2;
    static const QRegularExpression rows(QStringLiteral("^rows (\\d+)-(\\d+) current (\\d+)$"));
    // "rows 100-199 current 199" becomes the list 100, 101 and so on to 199. It is compared as a
    // whole, so a gap, an extra row or another order fails.
    if (const QRegularExpressionMatch match = rows.match(outcome); match.hasMatch()) {
        QList<int> expected;
        for (int row = match.captured(1).toInt(); row <= match.captured(2).toInt(); ++row) {
            expected.append(row);
        }
        QCOMPARE(list->SelectedRows(), expected);
        QCOMPARE(list->currentIndex().row(), match.captured(3).toInt());
        if (inView) {
            // The centre of the current row has to lie inside the viewport; a row partly cut off
            // at the edge still passes.
            QVERIFY(list->viewport()->rect().contains(list->visualRect(list->currentIndex()).center()));
        }
    } else if (outcome.startsWith(QLatin1String("focus "))) {
        // The focus may move a little later than the key, so the name is polled. The six
        // characters cut off are "focus ".
        QTRY_COMPARE(QApplication::focusWidget()->objectName(), outcome.mid(6));
    } else if (outcome.startsWith(QLatin1String("dialog "))) {
        // One answer is enough: the OK registered for a message box may go unused when the dialog
        // is cancelled.
        QTRY_VERIFY(modal.Answered() >= 1);
        QCOMPARE(modal.Seen(0).ClassName, outcome.mid(7));
        if (key == Qt::Key_Insert) {
            QCOMPARE(shownName, QStringLiteral("User")); // a new user's
        }
    } else if (outcome == QLatin1String("help")) {
        QDialog* help = nullptr;
        // The help window is looked up again on each try, as it may not exist yet when the key
        // returns.
        QTRY_VERIFY((help = m_form->findChild<QDialog*>("HelpForm")) && help->isVisible());
        const QString page = help->findChild<QTextBrowser*>("HelpText")->toPlainText();
        for (const char* part : {"Ins", "F5", "Home, End", "Где хранятся настройки", "KolvaneClient.ini"}) {
            QVERIFY2(page.contains(QString::fromUtf8(part)), part);
        }
        help->close();
    } else if (outcome.startsWith(QLatin1String("menu "))) {
        auto* menu = m_form->findChild<QMenu*>(outcome.mid(5));
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        // The menu is closed again and waited for, so that an open popup does not catch the next
        // row's keys.
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());
    } else {
        // A mistyped outcome in the table fails here instead of passing unchecked.
        QFAIL(qPrintable(outcome));
    }
    // Nothing modal may be left over, or it would block the window of the next row.
    QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
}

void TClientHabitsTest::everyCommandHasItsOwnAccessKey()
{
    // The window's buttons, check box, field and list titles and the menu bar share one set of keys; each menu
    // has its own.
    QMap<QString, QString> window;
    // Maps each key to the caption that took it, so a clash can name both. A failed check leaves
    // just the lambda: that caption is not recorded, and the remaining ones are still examined.
    auto take = [](QMap<QString, QString>& keys, const QString& caption) {
        const QString key = AccessKey(caption);
        QVERIFY2(!key.isEmpty(), qPrintable(caption + " has no access key"));
        QVERIFY2(!keys.contains(key), qPrintable(caption + " takes " + key + " of " + keys.value(key)));
        keys.insert(key, caption);
    };
    // The search goes through all levels of children. Buttons hidden in the form and those
    // belonging to the menu bar itself are left out, as they are not commands of the window.
    for (QAbstractButton* button : m_form->findChildren<QAbstractButton*>()) {
        if (button->parentWidget() && button->isVisibleTo(m_form) && !qobject_cast<QMenuBar*>(button->parent())) {
            take(window, button->text());
        }
    }
    for (QLabel* label : {m_form->Label1, m_form->Label2, m_form->Label3, m_form->Label4}) {
        take(window, label->text());
        // A label cannot take the focus; its access key passes it to the buddy, so without one the
        // key would lead nowhere.
        QVERIFY2(label->buddy(), qPrintable(label->text()));
    }
    QCOMPARE(m_form->Label4->buddy(), m_form->Edit2);
    QCOMPARE(m_form->Label3->buddy(), m_form->Edit1);
    QCOMPARE(m_form->Label1->buddy(), m_form->ListView1);
    QCOMPARE(m_form->Label2->buddy(), m_form->ListView2);
    QList<QMenu*> menus{m_form->PopupMenu1, m_form->PopupMenu2};
    for (QAction* item : m_form->MainMenu1->actions()) {
        // Menu titles answer to Alt in the window itself, so they share the set of the buttons and
        // labels.
        take(window, item->text());
        menus.append(item->menu());
    }
    for (QMenu* menu : menus) {
        // A new set for each menu: a letter may serve in two menus, since their keys count only
        // while the menu is open.
        QMap<QString, QString> keys;
        for (QAction* item : menu->actions()) {
            if (!item->isSeparator()) {
                take(keys, item->text());
            }
        }
    }
}

void TClientHabitsTest::buttonsShowTooltipsAndControlsDescribeThemselves()
{
    for (QWidget* control : std::initializer_list<QWidget*>{
             m_form->Button1, m_form->Button2, m_form->Button3, m_form->Button4, m_form->Button5, m_form->Button6,
             m_form->Button7, m_form->CheckBox1, m_form->Edit1, m_form->Edit2, m_form->ListView1, m_form->ListView2}) {
        QVERIFY2(!control->accessibleDescription().isEmpty(), qPrintable(control->objectName()));
        // The check box is a QAbstractButton as well, so it needs a tooltip too; the fields and
        // lists need just the description.
        if (qobject_cast<QAbstractButton*>(control)) {
            QVERIFY2(!control->toolTip().isEmpty(), qPrintable(control->objectName()));
        }
    }
    QVERIFY(m_form->Button6->toolTip().contains(QStringLiteral("(Ins)")));
    // The mouse resting on a button brings its tooltip up.
    const QPoint middle = m_form->Button1->rect().center();
    // Two moves two pixels apart make sure the second is a real change of position, even when the
    // pointer already stood at the centre.
    QTest::mouseMove(m_form->Button1, middle - QPoint(2, 0));
    QTest::mouseMove(m_form->Button1, middle);
    QTRY_COMPARE(QToolTip::text(), m_form->Button1->toolTip());
    // The tooltip belongs to the application and not to the form, so it is taken down before the
    // next test.
    QToolTip::hideText();
}

void TClientHabitsTest::statusBarShowsServerUserRowsAndRefresh()
{
    QStatusBar* bar = m_form->statusBar();
    // The status bar adds to the window's height and does not shrink the designed area, hence the
    // exact size below.
    QVERIFY(bar->isVisible());
    // The designed client area stays above it.
    QCOMPARE(m_form->centralWidget()->size(), QSize(636, 397));
    // QRect::bottom is the last row inside the rectangle: an area 397 high from 0 ends at 396, so
    // a bar starting at 397 passes.
    QVERIFY(bar->geometry().top() >= m_form->centralWidget()->geometry().bottom());
    QCOMPARE(StatusText(*m_form, "StatusServer"), QStringLiteral("Сервер: localhost:8890"));
    QCOMPARE(StatusText(*m_form, "StatusTls"), QStringLiteral("без TLS"));
    QCOMPARE(StatusText(*m_form, "StatusUser"), QStringLiteral("Вход не выполнен"));
    QVERIFY(!m_form->findChild<QLabel*>("StatusSessions")->isVisible());
    // It follows what the user types.
    m_form->Edit1->selectAll();
    // The old port was selected first, so the digits replace 8890 and are not added to it.
    QTest::keyClicks(m_form->Edit1, "9001");
    // A check box reacts to clicks on its box and caption, not on the empty space beside them, so
    // the click goes near the left edge and not to the centre.
    QTest::mouseClick(m_form->CheckBox1, Qt::LeftButton, {}, QPoint(6, m_form->CheckBox1->height() / 2));
    QVERIFY(m_form->CheckBox1->isChecked());
    QCOMPARE(StatusText(*m_form, "StatusServer"), QStringLiteral("Сервер: localhost:9001"));
    QCOMPARE(StatusText(*m_form, "StatusTls"), QStringLiteral("TLS"));

    LogInLocally(*m_form);
    QCOMPARE(StatusText(*m_form, "StatusUser"), QStringLiteral("Пользователь: Admin"));
    QCOMPARE(StatusText(*m_form, "StatusSessions"), QStringLiteral("Сеансы: 2 из 2"));
    QCOMPARE(StatusText(*m_form, "StatusUsers"), QStringLiteral("Пользователи: 2 из 2"));
    QVERIFY(m_form->findChild<QLabel*>("StatusSessions")->isVisible());
    // The moment itself cannot be foreseen, so only the form of the text is checked.
    static const QRegularExpression time(QStringLiteral("^Обновлено в \\d\\d:\\d\\d:\\d\\d$"));
    QVERIFY2(time.match(StatusText(*m_form, "StatusRefreshed")).hasMatch(),
             qPrintable(StatusText(*m_form, "StatusRefreshed")));
    // A filter narrows what a list shows.
    m_form->ListView2->setFocus();
    QTest::keyClick(m_form->ListView2, Qt::Key_F, Qt::ControlModifier);
    // One of the two users matches, and the total after "из" stays: the filter changes what is
    // shown, not what the list holds.
    QTest::keyClicks(m_form->ListView2->FilterEdit(), "iva");
    QCOMPARE(StatusText(*m_form, "StatusUsers"), QStringLiteral("Пользователи: 1 из 2"));

    TLogoutPacket logout;
    // Called directly on the broker, so the window takes its logged-out state without a server.
    m_form->Broker->DoLogout(logout);
    QCOMPARE(StatusText(*m_form, "StatusUser"), QStringLiteral("Вход не выполнен"));
    QVERIFY(!m_form->findChild<QLabel*>("StatusRefreshed")->isVisible());
}

void TClientHabitsTest::csvDialogSpeaksRussianSuggestsNameAndKeepsFolder()
{
    // As the program starts (Qt's Russian translations come from qt6-translations-l10n).
    InitClientApplication(*qApp);
    LogInLocally(*m_form);
    Host = "::1"; // a name part a file cannot hold
    QTemporaryDir folder;
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    // The values are copied while the dialog is open, because its widgets may be gone when they
    // are compared.
    struct TSeenDialog
    {
        QString Title;
        QString Folder;
        QString Name;
        QStringList Buttons;
    };
    // Runs one whole save: it registers the answer, triggers the menu item, and lets the answer
    // note what the dialog offered before it types the target path and presses Return.
    auto save = [&](QAction* item, const QString& target, TSeenDialog& seen) {
        TModalAnswer modal(10000);
        modal.On("QFileDialog", [&](QWidget* widget) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            seen.Title = dialog->windowTitle();
            seen.Folder = dialog->directory().absolutePath();
            // Read before setText below replaces the suggestion.
            seen.Name = dialog->findChild<QLineEdit*>("fileNameEdit")->text();
            for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
                seen.Buttons.append(button->text());
            }
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            edit->setText(target);
            // The typed path is a full one, so Return accepts it in whatever folder the dialog
            // stands.
            QTest::keyClick(edit, Qt::Key_Return);
        });
        modal.CloseUnexpected();
        item->trigger();
        QTRY_VERIFY(modal.Done());
        QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        QVERIFY(modal.Unexpected().isEmpty());
    };
    TSeenDialog first;
    save(m_form->miSaveCsv2, folder.filePath(QStringLiteral("u.csv")), first);
    // A failed check inside the lambda returns from the lambda alone, so the test has to ask for
    // itself whether to go on.
    if (QTest::currentTestFailed()) {
        return;
    }
    QCOMPARE(first.Title, QStringLiteral("Сохранить как CSV"));
    // Each colon of "::1" has become an underscore, which gives "users-__1-" and the date.
    QCOMPARE(first.Name, QStringLiteral("users-__1-%1.csv").arg(today));
    // No folder has been remembered yet, so the dialog starts in the current one.
    QCOMPARE(first.Folder, QDir::currentPath());
    // The translation may or may not carry an access key, so both spellings are accepted.
    QVERIFY2(first.Buttons.contains(QStringLiteral("&Сохранить")) ||
                 first.Buttons.contains(QStringLiteral("Сохранить")),
             qPrintable(first.Buttons.join(QLatin1Char('|'))));
    QVERIFY2(first.Buttons.contains(QStringLiteral("Отмена")), qPrintable(first.Buttons.join(QLatin1Char('|'))));
    QVERIFY(QFileInfo::exists(folder.filePath(QStringLiteral("u.csv"))));
    // The next one starts where the last went, and names the sessions so.
    Host = "srv.example";
    TSeenDialog second;
    save(m_form->miSaveCsv1, folder.filePath(QStringLiteral("s.csv")), second);
    if (QTest::currentTestFailed()) {
        return;
    }
    QCOMPARE(second.Folder, QDir(folder.path()).absolutePath());
    // The dot in "srv.example" is kept: only characters that a file name cannot hold are replaced.
    QCOMPARE(second.Name, QStringLiteral("sessions-srv.example-%1.csv").arg(today));
    // The folder is the user's own setting.
    QVERIFY(TTempSettings::ReadText(Store().UserFile()).contains("CsvFolder"));
    QVERIFY(!TTempSettings::ReadText(Store().MachineFile()).contains("CsvFolder"));
}

void TClientHabitsTest::recentServerRemembersTls()
{
    // The server remembered last comes first, so the plain one takes place 1 and the TLS one moves
    // to place 2.
    RememberServer({"tls.example", 8891, true});
    RememberServer({"plain.example", 8890, false});
    QByteArray file = TTempSettings::ReadText(Store().MachineFile());
    QVERIFY2(file.contains("Recent2Tls=1"), file.constData());
    // A plain server writes no Tls entry at all, not one with the value 0.
    QVERIFY2(!file.contains("Recent1Tls"), file.constData());
    const std::vector<TServerAddress> servers = LoadRecentServers();
    QCOMPARE(servers.size(), std::size_t(2));
    QVERIFY(servers[1].Tls);
    QVERIFY(!servers[0].Tls);
    // The same server reached plainly later is one entry, without TLS.
    RememberServer({"tls.example", 8891, false});
    file = TTempSettings::ReadText(Store().MachineFile());
    // The text is sought without a number, so a flag left behind at either place would be found.
    QVERIFY2(!file.contains("Tls=1"), file.constData());
    QCOMPARE(LoadRecentServers().size(), std::size_t(2));

    // Choosing a TLS one in the host field ticks the box; a plain one clears it.
    RememberServer({"tls.example", 8891, true});
    m_form->Edit2->clear();
    m_form->Edit2->setFocus();
    QTRY_VERIFY(m_form->Edit2->hasFocus());
    QCompleter* completer = m_form->Edit2->completer();
    // The TLS server goes first, so the plain one finds the box ticked and really has to clear it.
    for (const bool tls : {true, false}) {
        QTest::keyClick(m_form->Edit2, Qt::Key_Down);
        QTRY_VERIFY(completer->popup()->isVisible());
        QTest::keyClick(completer->popup(), Qt::Key_Down);
        // The first Down in the popup reaches the first entry, tls.example, and one more reaches
        // plain.example.
        if (!tls) {
            QTest::keyClick(completer->popup(), Qt::Key_Down);
        }
        QTest::keyClick(completer->popup(), Qt::Key_Return);
        QCOMPARE(m_form->Edit2->text(), tls ? QStringLiteral("tls.example") : QStringLiteral("plain.example"));
        QCOMPARE(m_form->CheckBox1->isChecked(), tls);
        // The setting behind the check box has to follow it, not just the box on screen.
        QCOMPARE(Tls, tls);
        m_form->Edit2->clear();
        // The popup has to be gone before the next round, whose Down is meant to open it again.
        QTRY_VERIFY(!completer->popup()->isVisible());
    }
}

void TClientHabitsTest::trustedCertificatesAreShownAndForgotten()
{
    // Both hosts get the same fingerprint, so the rows can be told apart by the host alone, as
    // when one of them is forgotten.
    const std::string fingerprint =
        "01:23:45:67:89:AB:CD:EF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:FE:DC:BA:98:76:54:32:10";
    for (const char* hostPort : {"a.example:8891", "b.example:8891"}) {
        TRegistry registry;
        registry.RootKey = TRootKey::HKEY_CURRENT_USER;
        QVERIFY(registry.OpenKey(TrustedCertificatesKey(SettingsKey), true));
        registry.WriteString(hostPort, fingerprint);
    }
    QStringList shown;
    QString question;
    // The three answers follow the nesting of the windows: the certificates dialog gets Delete,
    // the question opens on top of it and is answered, and then the same dialog, still open, is
    // met a second time.
    TModalAnswer modal(10000);
    modal
        .On("TCertificatesForm",
            [&](QWidget* widget) {
                // The answer is registered for this class name, which is what the unchecked cast
                // relies on.
                auto* dialog = static_cast<TCertificatesForm*>(widget);
                for (int row = 0; row < dialog->ListView1->Items().Count(); ++row) {
                    const TListItem item = dialog->ListView1->Items().Item(row);
                    shown.append(item.Caption + QLatin1Char(' ') + item.SubItems.join(QLatin1Char(' ')));
                }
                // The first row is selected: Delete forgets it after the question.
                dialog->ListView1->setFocus();
                QTest::keyClick(dialog->ListView1, Qt::Key_Delete);
            })
        .OnMessageBox(Steps({[&](QWidget* box) { question = qobject_cast<QMessageBox*>(box)->text(); },
                             ClickButton(QStringLiteral("&Yes"))}))
        .On("TCertificatesForm", [&](QWidget* widget) {
            auto* dialog = static_cast<TCertificatesForm*>(widget);
            // Noted after the deletion, so the third entry of `shown` is the number of rows left,
            // "1".
            shown.append(QString::number(dialog->ListView1->Items().Count()));
            QTest::mouseClick(dialog->Button2, Qt::LeftButton);
        });
    modal.CloseUnexpected();
    m_form->findChild<QAction*>("miCertificates")->trigger();
    QVERIFY(modal.Done());
    QVERIFY(modal.Unexpected().isEmpty());
    const QString fp = QString::fromStdString(fingerprint);
    // Two rows as first shown, then the count after the deletion, in the order the answers added
    // them.
    QCOMPARE(shown, QStringList({QStringLiteral("a.example:8891 %1 вы").arg(fp),
                                 QStringLiteral("b.example:8891 %1 вы").arg(fp), QStringLiteral("1")}));
    QVERIFY2(question.contains(QStringLiteral("a.example:8891")), qPrintable(question));
    // Read from the settings and not from the dialog, to prove that the certificate was forgotten
    // there and that the other host kept its own.
    const std::vector<TKeptCertificate> left = KeptCertificates(SettingsKey);
    QCOMPARE(left.size(), std::size_t(1));
    QCOMPARE(left[0].HostPort, std::string("b.example:8891"));
}

QTEST_MAIN(TClientHabitsTest)
#include "ClientHabitsTest.moc"
