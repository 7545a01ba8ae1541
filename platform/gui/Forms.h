// Application-wide look and state of the forms: the design font and the override cursors.
#pragma once

#include <QCursor>
#include <QFont>

// The forms' font: "MS Sans Serif" at 11 pixels where it is installed, else a substitute at the same pixel
// height narrow enough for the designed widths: the condensed face of "DejaVu Sans" (a 5-digit number and a
// 12-letter Cyrillic name fit their designed columns), else the platform's sans-serif.
QFont DesignFont();

// Shows `shape` application-wide for its lifetime and restores the previous cursor on every path out of the
// scope: Qt::WaitCursor while an exchange blocks the window, Qt::BusyCursor (arrow with hourglass) while the
// shell opens a link.
class TOverrideCursor
{
public:
    explicit TOverrideCursor(Qt::CursorShape shape);
    TOverrideCursor(const TOverrideCursor&) = delete;
    TOverrideCursor& operator=(const TOverrideCursor&) = delete;
    ~TOverrideCursor();
};

// Takes the application's override cursor off for the scope's life, so a modal prompt opened under it shows its
// own cursors; puts the same cursor back afterwards.
class TCursorPause
{
public:
    TCursorPause();
    TCursorPause(const TCursorPause&) = delete;
    TCursorPause& operator=(const TCursorPause&) = delete;
    ~TCursorPause();

private:
    QCursor m_saved;
    bool m_paused = false;
};

class QWidget;

// From now on SIGINT and SIGTERM ask `window` to close, as its title-bar close button does, from the event loop
// (the handler itself only writes a byte to a pipe). The request goes to the window last given.
void CloseOnTerminationSignals(QWidget& window);
