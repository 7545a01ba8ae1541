// The users list's rows: the window's copies of the last users reply (RegUsers), read in place.
#pragma once

#include "platform/gui/ListView.h"
#include "protocol/UsersUnit.h"

#include <string_view>
#include <vector>

class TUserRows : public TListRows
{
public:
    // `records` outlives the rows.
    explicit TUserRows(const TRegUserList& records);

    int Count() const override { return m_gaps ? static_cast<int>(m_entries.size()) : m_records.Count(); }
    QString Text(int row, int column) const override;
    int ImageIndex(int row) const override { return Record(row).Admin ? 1 : 0; }
    bool SortsByNumber(int column) const override { return column == 0; }
    std::int64_t NumberKey(int row, int) const override { return Record(row).ID; }
    QString Key(int row) const override { return QString::number(Record(row).ID); }
    bool CellBytes(int column, std::vector<std::string_view>& bytes) const override;
    TRowMatcher Matcher(const QString& text, int columns) const override;

private:
    const TRegUser& Record(int row) const
    {
        return *m_records.Items(m_gaps ? m_entries[static_cast<std::size_t>(row)] : row);
    }

    const TRegUserList& m_records;
    bool m_gaps = false;        // some entries are empty
    std::vector<int> m_entries; // then the entries with a record
};
