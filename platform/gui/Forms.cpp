/*
 * Picks the forms' font, scopes the application's override cursor, and turns termination signals
 * into an orderly window close. The signal path has two halves: the handler writes one byte to a
 * socket pair, and a notifier in the event loop reads it and calls close(), since Qt calls are not
 * allowed inside a signal handler. The font and cursor parts need an existing QApplication.
 */
#include "platform/gui/Forms.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFontDatabase>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

namespace {

constexpr int DesignFontPixels = 11;

// The pipe from the signal handler to the event loop: [0] read by the loop, [1] written by the handler.
int SignalPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int)
{
    // write() may change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a close request.
    [[maybe_unused]] const ssize_t written = write(SignalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

QFont DesignFont()
{
    QFont font;
    const QStringList families = QFontDatabase::families();
    if (families.contains(QStringLiteral("MS Sans Serif"))) {
        font = QFont(QStringLiteral("MS Sans Serif"));
    } else if (families.contains(QStringLiteral("DejaVu Sans")) &&
               QFontDatabase::styles(QStringLiteral("DejaVu Sans")).contains(QStringLiteral("Condensed"))) {
        // The plain face is about a sixth wider than the design font.
        font = QFont(QStringLiteral("DejaVu Sans"));
        font.setStretch(QFont::SemiCondensed);
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setStyleHint(QFont::SansSerif);
    }
    font.setPixelSize(DesignFontPixels);
    return font;
}

TOverrideCursor::TOverrideCursor(Qt::CursorShape shape)
{
    QApplication::setOverrideCursor(shape);
}

TOverrideCursor::~TOverrideCursor()
{
    QApplication::restoreOverrideCursor();
}

TCursorPause::TCursorPause()
{
    if (const QCursor* cursor = QApplication::overrideCursor()) {
        // Copied before the pop, which destroys the cursor the pointer refers to.
        m_saved = *cursor;
        m_paused = true;
        QApplication::restoreOverrideCursor();
    }
}

TCursorPause::~TCursorPause()
{
    if (m_paused) {
        QApplication::setOverrideCursor(m_saved);
    }
}

void CloseOnTerminationSignals(QWidget& window)
{
    // The pair is made once and reused by later calls; if it cannot be made, the signals keep
    // their previous handling.
    if (SignalPipe[0] < 0) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPipe) != 0) {
            return;
        }
        for (int end : SignalPipe) {
            // Non-blocking ends keep the handler from hanging on a full buffer and the loop from
            // hanging on an empty one.
            fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
        }
    }
    auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, &window);
    QPointer<QWidget> target(&window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [target] {
        char bytes[16];
        // Takes up to 16 pending bytes at once, so several quick signals can end in one close
        // request.
        [[maybe_unused]] const ssize_t read = ::read(SignalPipe[0], bytes, sizeof bytes);
        if (target) {
            target->close();
        }
    });
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
