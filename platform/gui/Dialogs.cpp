/*
 * Builds short-lived message boxes on the stack and blocks in exec() until they are answered, so
 * callers get a result from a plain call. The error box and the question share one way of finding
 * their owner window.
 */
#include "platform/gui/Dialogs.h"

#include "platform/SysUtils.h"
#include "platform/gui/GuiText.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {

QWidget* Owner()
{
    // An open modal dialog comes first, so a box raised from it stacks above that dialog; with no
    // active window either, the box has a null parent.
    QWidget* owner = QApplication::activeModalWidget();
    return owner ? owner : QApplication::activeWindow();
}

} // namespace

void ErrorBox(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::NoButton, Owner());
    box.setWindowModality(Qt::ApplicationModal);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

void ShowError(const Exception& error)
{
    if (!error.Message().empty()) {
        ErrorBox(FromCp1251(error.Message()));
    }
}

bool ConfirmBox(const QString& text)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), text, QMessageBox::NoButton, Owner());
    box.setWindowModality(Qt::ApplicationModal);
    QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}
