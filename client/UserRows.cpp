/*
 * Shows user records as rows of ID, name and rights, reading them from a list it does not own.
 * Null entries are looked for once, in the constructor, and Record relies on that result
 * afterwards. Adding or removing entries in the list therefore calls for a new TUserRows.
 */
#include "client/UserRows.h"

#include "client/Cp1251Matcher.h"
#include "platform/gui/GuiText.h"
#include "protocol/RecordTexts.h"

#include <memory>

TUserRows::TUserRows(const TRegUserList& records) : m_records(records)
{
    for (int i = 0; i < m_records.Count() && !m_gaps; ++i) {
        m_gaps = m_records.Items(i) == nullptr;
    }
    // With a null first among three entries, m_entries is {1, 2} and row 0 reads entry 1.
    if (m_gaps) {
        for (int i = 0; i < m_records.Count(); ++i) {
            if (m_records.Items(i)) {
                m_entries.push_back(i);
            }
        }
    }
}

QString TUserRows::Text(int row, int column) const
{
    const TRegUser& user = Record(row);
    switch (column) {
    case 0:
        return QString::number(user.ID);
    case 1:
        return FromCp1251(user.Name);
    case 2:
        return FromUtf8(RightsNames[user.Admin]);
    default:
        return {};
    }
}

bool TUserRows::CellBytes(int column, std::vector<std::string_view>& bytes) const
{
    // Name is the one column whose text the record itself stores, so a view can point to it.
    if (column != 1) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(Count()));
    for (int row = 0; row < Count(); ++row) {
        bytes[static_cast<std::size_t>(row)] = Record(row).Name;
    }
    return true;
}

TRowMatcher TUserRows::Matcher(const QString& text, int columns) const
{
    auto needle = std::make_shared<TCp1251Needle>(text);
    if (!needle->Valid || columns != 3) {
        return TListRows::Matcher(text, columns);
    }
    return [this, needle](int row) {
        const TRegUser& user = Record(row);
        char number[24];
        // The ID is formatted last, and only for a needle that could occur in it: "42" finds ID
        // 1423.
        return needle->In(user.Name) || needle->In(RightsBytes(user.Admin)) ||
               (needle->Numeric && needle->In(DecimalOf(user.ID, number)));
    };
}
