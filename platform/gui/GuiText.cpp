/*
 * Converts between 8-bit texts and QString by way of UTF-8, finds characters the 8-bit set lacks,
 * and formats dates for the user's locale.
 */
#include "platform/gui/GuiText.h"

#include "platform/Cp1251.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

QString FromCp1251(std::string_view text)
{
    const std::string utf8 = Cp1251ToUtf8(text);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string ToCp1251(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return Utf8ToCp1251(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

QString FirstCharOutsideCp1251(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is tested as one two-unit character; a lone high surrogate at the end
        // counts as one unit.
        const qsizetype length = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString ch = text.mid(i, length);
        // The converter writes '?' for what it cannot convert.
        if (ch != QLatin1String("?") && ToCp1251(ch) == "?") {
            return ch;
        }
        i += length - 1;
    }
    return {};
}

QString DateTimeToStr(const QDateTime& value)
{
    const QLocale locale;
    QString text = locale.toString(value.date(), QLocale::ShortFormat);
    if (value.time() != QTime(0, 0)) {
        // Qt's long time format carries the time-zone name ("t"), which the clock text does not show.
        QString format = locale.timeFormat(QLocale::LongFormat);
        // Drops a run of t with the blanks before it, unless a letter or quote touches it:
        // "HH:mm:ss t" becomes "HH:mm:ss".
        format.remove(QRegularExpression(QStringLiteral("\\s*(?<![A-Za-z'])t+(?![A-Za-z'])")));
        format = format.trimmed();
        text += QLatin1Char(' ') + locale.toString(value.time(), format);
    }
    return text;
}
