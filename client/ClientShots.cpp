// Screenshot tool: shows the main window (logged out, then as its broker shows sample login and list replies), its
// status bar, the progress dialog of a run, the login prompt, the user editor (adding, and changing a user with its
// password hint), the about box, the help page and the trusted certificates in turn and saves what each shows as a
// PNG. Settings go to a
// temporary store, so a run leaves the real one alone.
//
//   kolvane-client-shots <folder>          the screenshots
//   kolvane-client-shots --icon <file>     the program icon at 256 x 256 (the installed icon)
#include "client/AboutUnit.h"
#include "client/AuthorizationUnit.h"
#include "client/CertificatesUnit.h"
#include "client/ClientImages.h"
#include "client/ClientMainUnit.h"
#include "client/ClientWindow.h"
#include "platform/Cp1251.h"
#include "platform/gui/GuiText.h"
#include "platform/gui/KnownCertificates.h"
#include "platform/gui/Registry.h"
#include "protocol/ConnectionUnit.h"

#include <cstdio>
#include <functional>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

namespace {

void Settle(QWidget& widget)
{
    widget.show();
    widget.raise();
    widget.activateWindow();
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
    }
}

bool Save(QWidget& widget, const QString& folder, const QString& name)
{
    const QString file = QDir(folder).filePath(name);
    const bool saved = widget.grab().save(file);
    std::fprintf(stderr, "%s %s\n", saved ? "saved" : "FAILED", qPrintable(file));
    return saved;
}

// Runs `show` (which opens a modal dialog) and saves the dialog once it is up, then closes it.
bool SaveModal(const std::function<void()>& show, const QString& folder, const QString& name)
{
    bool saved = false;
    QTimer timer;
    timer.setInterval(50);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog) {
            return;
        }
        timer.stop();
        Settle(*dialog);
        saved = Save(*dialog, folder, name);
        dialog->close();
    });
    timer.start();
    show();
    return saved;
}

std::unique_ptr<TActiveUser> SampleSession(std::int32_t id, const char* name, bool admin, const char* session,
                                           std::int32_t time, bool web, const char* computer)
{
    auto user = std::make_unique<TActiveUser>();
    user->ID = id;
    user->Name = Utf8ToCp1251(name);
    user->Admin = admin;
    user->Session = session;
    user->Time = time;
    user->Web = web;
    user->Computer = Utf8ToCp1251(computer);
    return user;
}

std::unique_ptr<TRegUser> SampleUser(std::int32_t id, const char* name, bool admin)
{
    auto user = std::make_unique<TRegUser>();
    user->ID = id;
    user->Name = Utf8ToCp1251(name);
    user->Admin = admin;
    return user;
}

// The window as the broker leaves it after a login as Admin and the two list replies that follow, with the
// kind of data the reference server sends (8-hex-digit session identifiers, times of day in milliseconds).
void FillSampleRows(TClientMainForm& form)
{
    TClientBroker& broker = *form.Broker;
    Host = "localhost";
    broker.Sign = "sample";
    TLoginPacket login;
    login.UserName = "Admin";
    broker.DoLogin(login);

    TActiveUserPacket sessions;
    sessions.Users.Add(SampleSession(1, "Admin", true, "4f1c2a9b", 33723000, false, "DESK-01"));
    sessions.Users.Add(SampleSession(7, "ivanov", false, "9b03e7c2", 45910000, true, "LAPTOP-7"));
    sessions.Users.Add(SampleSession(12, "petrova", false, "c3d41e0b", 49262000, false, "ПК-БУХ"));
    broker.DoActiveUsers(sessions);

    TRegUserPacket users;
    users.Users.Add(SampleUser(1, "Admin", true));
    users.Users.Add(SampleUser(7, "ivanov", false));
    users.Users.Add(SampleUser(12, "petrova", false));
    users.Users.Add(SampleUser(15, "Сидоров", true));
    broker.DoRegUsers(users);
    form.ListView2->SetItemIndex(1);
}

// Two servers the user trusts and one the machine's administrator placed for everyone.
void KeepSampleCertificates()
{
    struct TSample
    {
        const char* HostPort;
        const char* Fingerprint;
        TRootKey Root;
    };
    for (const TSample& sample :
         {TSample{"localhost:8891",
                  "AD:3C:87:6F:D6:FE:8C:EE:E0:01:E6:25:6D:75:B5:23:05:14:E3:1E:93:F7:8A:4F:E7:98:22:56:8A:D8:B7:D7",
                  TRootKey::HKEY_CURRENT_USER},
          TSample{"srv-01.office.local:8891",
                  "5E:19:C0:42:7B:AA:03:D8:61:F4:2E:9C:B7:10:88:3A:C5:6D:E2:04:9F:71:B3:28:4A:D6:0E:95:1C:67:F0:8B",
                  TRootKey::HKEY_CURRENT_USER},
          TSample{"gate.office.local:8891",
                  "17:E4:9A:2C:D3:58:B0:6F:41:8E:C7:25:FA:03:6B:D9:92:4E:0C:B5:7A:E8:31:C6:5D:A0:19:F7:83:2B:64:DE",
                  TRootKey::HKEY_LOCAL_MACHINE}}) {
        TRegistry registry;
        registry.RootKey = sample.Root;
        if (registry.OpenKey(TrustedCertificatesKey(SettingsKey), true)) {
            registry.WriteString(sample.HostPort, sample.Fingerprint);
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    InitClientApplication(app);
    const QStringList args = QApplication::arguments();

    if (args.size() == 3 && args[1] == QLatin1String("--icon")) {
        return ProgramIcon().pixmap(256, 256).save(args[2]) ? 0 : 1;
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: kolvane-client-shots <folder> | --icon <file>\n");
        return 2;
    }
    const QString folder = args[1];
    QDir().mkpath(folder);

    QTemporaryDir store;
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, store.filePath(QStringLiteral("system")));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, store.filePath(QStringLiteral("user")));

    bool ok = true;
    {
        TClientMainForm form;
        Settle(form);
        ok &= Save(form, folder, QStringLiteral("main.png"));
        FillSampleRows(form);
        Settle(form);
        ok &= Save(form, folder, QStringLiteral("main-logged-in.png"));
        ok &= Save(*form.statusBar(), folder, QStringLiteral("status-bar.png"));
        // Sessions sorted by time, latest first; users by name, filtered to those containing "ov".
        form.ListView1->SortBy(4, Qt::DescendingOrder);
        form.ListView2->SortBy(1, Qt::AscendingOrder);
        form.ListView2->ShowFilter();
        form.ListView2->FilterEdit()->setText(QStringLiteral("ov"));
        Settle(form);
        ok &= Save(form, folder, QStringLiteral("main-sorted-filtered.png"));
        form.ListView2->HideFilter();

        // A run of 20 deletions, 7 of them done.
        {
            const std::unique_ptr<QProgressDialog> progress =
                MakeRunProgress(&form, QString::fromUtf8("Удаление пользователей"), 20);
            progress->setMinimumDuration(0);
            SetRunProgress(*progress, QString::fromUtf8("Удаление: petrova"), 7);
            Settle(*progress);
            ok &= Save(*progress, folder, QStringLiteral("progress.png"));
            progress->hide();
        }

        ok &= SaveModal(
            [] {
                auto login = TAuthorizationForm::CreateLogin();
                login->SetValues(0, "Admin");
                login->Execute();
            },
            folder, QStringLiteral("login.png"));
        ok &= SaveModal(
            [] {
                auto editor = TAuthorizationForm::CreateEditor();
                editor->SetValues(0, "User");
                editor->SetValues(1, "secret");
                editor->Execute();
            },
            folder, QStringLiteral("editor.png"));
        ok &= SaveModal(
            [] {
                auto editor = TAuthorizationForm::CreateEditor();
                editor->ShowKeepPasswordHint();
                editor->SetValues(0, "ivanov");
                editor->Execute();
            },
            folder, QStringLiteral("editor-change.png"));
        ok &= SaveModal(
            [] {
                TAboutForm about;
                about.Execute();
            },
            folder, QStringLiteral("about.png"));

        // The help page names the settings files where they are by default.
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, QStringLiteral("/etc/xdg"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QDir::homePath() + QStringLiteral("/.config"));
        ShowHelpPage(form);
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, store.filePath(QStringLiteral("system")));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, store.filePath(QStringLiteral("user")));
        if (auto* help = form.findChild<QDialog*>(QStringLiteral("HelpForm"))) {
            Settle(*help);
            ok &= Save(*help, folder, QStringLiteral("help.png"));
            help->close();
        } else {
            ok = false;
        }
        KeepSampleCertificates();
        ok &= SaveModal(
            [&form] {
                TCertificatesForm certificates(SettingsKey, &form);
                certificates.exec();
            },
            folder, QStringLiteral("certificates.png"));
    }
    return ok ? 0 : 1;
}
