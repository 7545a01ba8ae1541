#include "platform/gui/Forms.h"

#include <QApplication>
#include <QFontDatabase>

namespace {

constexpr int DesignFontPixels = 11;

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
