/*
 * Takes over the records of a reply and serves them to the list as texts, sort keys, cell bytes
 * and a filter function. Rows reach their entries through Entry and Record, which consult
 * m_entries only when the constructor found gaps. Cell views and the filter function refer to this
 * object's data and must not outlive it.
 */
#include "client/SessionRows.h"

#include "client/Cp1251Matcher.h"
#include "platform/gui/GuiText.h"
#include "protocol/RecordTexts.h"

#include <memory>
#include <typeinfo>

namespace {

QString TimeText(std::int32_t time)
{
    char buffer[TimeTextSize];
    const std::string_view text = TimeOfDayText(time, buffer);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

TSessionRows::TSessionRows(TActiveUserList& reply)
{
    m_records.Swap(reply);
    // An entry that is not a session (put in through the base class) shows as an empty one: no row.
    const TRegUserList& entries = m_records;
    auto isSession = [&](int i) {
        const TRegUser* entry = entries.Items(i);
        // Record casts to TActiveUser without checking, so an entry of another class, even a
        // derived one, must be kept out here.
        return entry != nullptr && typeid(*entry) == typeid(TActiveUser);
    };
    for (int i = 0; i < entries.Count() && !m_gaps; ++i) {
        m_gaps = !isSession(i);
    }
    // For session, null, session, m_entries becomes {0, 2}, and row 1 shows number 3. Without gaps
    // it stays empty and a row is its own entry index.
    if (m_gaps) {
        for (int i = 0; i < entries.Count(); ++i) {
            if (isSession(i)) {
                m_entries.push_back(i);
            }
        }
    }
}

QString TSessionRows::Text(int row, int column) const
{
    const TActiveUser& user = Record(row);
    switch (column) {
    case 0:
        return QString::number(Entry(row) + 1);
    case 1:
        return FromCp1251(user.Session);
    case 2:
        return FromCp1251(user.Name);
    case 3:
        return FromUtf8(RightsNames[user.Admin]);
    case 4:
        return TimeText(user.Time);
    case 5:
        return FromUtf8(YesNoNames[user.Web]);
    case 6:
        return FromCp1251(user.Computer);
    default:
        return {};
    }
}

std::int64_t TSessionRows::NumberKey(int row, int column) const
{
    const TActiveUser& user = Record(row);
    if (column == 4) {
        // Reduced to one day so that the order agrees with the time shown: 90000000 sorts as
        // 3600000, one o'clock.
        return user.Time % 86400000;
    }
    if (column == 5) {
        return user.Web ? 1 : 0;
    }
    return Entry(row) + 1;
}

bool TSessionRows::CellBytes(int column, std::vector<std::string_view>& bytes) const
{
    if (column != 1 && column != 2 && column != 6) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(Count()));
    for (int row = 0; row < Count(); ++row) {
        const TActiveUser& user = Record(row);
        // The views point into the records' own strings, so nothing is copied.
        bytes[static_cast<std::size_t>(row)] = column == 1 ? user.Session : column == 2 ? user.Name : user.Computer;
    }
    return true;
}

QString TSessionRows::Key(int row) const
{
    return FromCp1251(Record(row).Session);
}

TRowMatcher TSessionRows::Matcher(const QString& text, int columns) const
{
    auto needle = std::make_shared<TCp1251Needle>(text);
    // The byte search below knows exactly these seven columns; another count, or text outside the
    // code page, goes to the general matcher.
    if (!needle->Valid || columns != 7) {
        return TListRows::Matcher(text, columns);
    }
    // The returned function outlives this call, so it shares ownership of the needle.
    return [this, needle](int row) {
        const TActiveUser& user = Record(row);
        if (needle->In(user.Session) || needle->In(user.Name) || needle->In(RightsBytes(user.Admin)) ||
            needle->In(YesNoBytes(user.Web)) || needle->In(user.Computer)) {
            return true;
        }
        // Row numbers and times consist of digits, ':' and '-', so "1a" stops here without
        // formatting either, while "12:" goes on.
        if (!needle->Numeric) {
            return false;
        }
        char number[24];
        char time[TimeTextSize];
        return needle->In(DecimalOf(Entry(row) + 1, number)) || needle->In(TimeOfDayText(user.Time, time));
    };
}
