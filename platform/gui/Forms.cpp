#include "platform/gui/Forms.h"

#include <QApplication>
#include <QFontDatabase>

namespace {

constexpr int DesignFontPixels = 11;

} // namespace

QFont DesignFont()
{
    QFont font;
    if (QFontDatabase::families().contains(QStringLiteral("MS Sans Serif"))) {
        font = QFont(QStringLiteral("MS Sans Serif"));
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setStyleHint(QFont::SansSerif);
    }
    font.setPixelSize(DesignFontPixels);
    return font;
}

TBusyCursor::TBusyCursor()
{
    QApplication::setOverrideCursor(Qt::BusyCursor);
}

TBusyCursor::~TBusyCursor()
{
    QApplication::restoreOverrideCursor();
}
