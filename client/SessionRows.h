// The sessions list's rows: the records of the last sessions reply, taken over from it.
#pragma once

#include "platform/gui/ListView.h"
#include "protocol/UsersUnit.h"

#include <string>
#include <string_view>
#include <vector>

// Row numbers count the reply's entries; empty entries show no row.
class TSessionRows : public TListRows
{
public:
    explicit TSessionRows(TActiveUserList& reply);

    int Count() const override { return m_gaps ? static_cast<int>(m_entries.size()) : m_records.Count(); }
    QString Text(int row, int column) const override;
    int ImageIndex(int row) const override { return Record(row).Admin ? 1 : 0; }
    const TActiveUser& Session(int row) const { return Record(row); }
    // The session's sign as the server sent it.
    const std::string& Sign(int row) const { return Record(row).Session; }
    bool SortsByNumber(int column) const override { return column == 0 || column == 4 || column == 5; }
    std::int64_t NumberKey(int row, int column) const override;
    bool CellBytes(int column, std::vector<std::string_view>& bytes) const override;
    QString Key(int row) const override;
    TRowMatcher Matcher(const QString& text, int columns) const override;

private:
    int Entry(int row) const { return m_gaps ? m_entries[static_cast<std::size_t>(row)] : row; }
    const TActiveUser& Record(int row) const
    {
        return static_cast<const TActiveUser&>(*static_cast<const TRegUserList&>(m_records).Items(Entry(row)));
    }

    TActiveUserList m_records;
    bool m_gaps = false;        // some entries are empty
    std::vector<int> m_entries; // then the entries with a record
};
