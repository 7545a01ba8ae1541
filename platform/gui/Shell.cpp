/*
 * Passes a text to the installed replacement opener if there is one, otherwise to the desktop, and
 * returns whether it was taken.
 */
#include "platform/gui/Shell.h"

#include <QDesktopServices>
#include <QUrl>

namespace {

TShellOpen& ShellOpen()
{
    static TShellOpen open;
    return open;
}

} // namespace

bool ShellExecute(const QString& file)
{
    if (const TShellOpen& open = ShellOpen()) {
        return open(file);
    }
    const QUrl url = QUrl::fromUserInput(file);
    return url.isValid() && QDesktopServices::openUrl(url);
}

void SetShellOpen(TShellOpen open)
{
    ShellOpen() = std::move(open);
}
