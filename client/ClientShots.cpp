// Screenshot tool: shows the main window, the login prompt, the user editor and the about box in turn and saves
// what each shows as a PNG. Settings go to a temporary store, so a run leaves the real one alone.
//
//   kolvane-client-shots <folder>          the screenshots
//   kolvane-client-shots --icon <file>     the program icon at 256 x 256 (the installed icon)
#include "AboutUnit.h"
#include "AuthorizationUnit.h"
#include "ClientImages.h"
#include "ClientMainUnit.h"
#include "GuiText.h"

#include <cstdio>
#include <functional>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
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

void FillSampleRows(TClientMainForm& form)
{
    for (QWidget* control :
         std::initializer_list<QWidget*>{form.ListView1, form.ListView2, form.Label1, form.Label2, form.Button2,
                                         form.Button3, form.Button4, form.Button5, form.Button6, form.Button7}) {
        control->setEnabled(true);
    }
    for (QWidget* control :
         std::initializer_list<QWidget*>{form.Button1, form.Edit1, form.Edit2, form.Label3, form.Label4}) {
        control->setEnabled(false);
    }
    form.setWindowTitle(Tr("Клиент-[localhost:Admin]"));
    form.ListView1->Items().SetRows({
        {Tr("1"), {Tr("4F1C2A"), Tr("Admin"), Tr("Admin"), Tr("01:02:03"), Tr("Нет"), Tr("DESK-01")}, 1},
        {Tr("2"), {Tr("9B03E7"), Tr("ivanov"), Tr("User"), Tr("12:45:10"), Tr("Да"), Tr("LAPTOP-7")}, 0},
    });
    form.ListView2->Items().SetRows({
        {Tr("1"), {Tr("Admin"), Tr("Admin")}, 1},
        {Tr("7"), {Tr("ivanov"), Tr("User")}, 0},
        {Tr("12"), {Tr("petrova"), Tr("User")}, 0},
    });
    form.ListView2->SetItemIndex(1);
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
                TAboutForm about;
                about.Execute();
            },
            folder, QStringLiteral("about.png"));
    }
    return ok ? 0 : 1;
}
