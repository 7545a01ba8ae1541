// User records and the owning lists that carry them.
//
// Record form (no marker before a record; the list says which kind it holds):
//   TRegUser    := ID:integer Name:text Password:text Admin:boolean
//   TActiveUser := TRegUser Session:text Time:integer Web:boolean Computer:text
// List form: 01, each non-empty entry's record, 00. Empty entries leave no trace.
#pragma once

#include "protocol/RecordArena.h"
#include "protocol/ValueStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* SListIndexError = "List index out of bounds (%d)";

class TRegUser
{
public:
    TRegUser() = default;
    TRegUser(const TRegUser&) = delete;
    TRegUser& operator=(const TRegUser&) = delete;
    // Clears the password, when the record carries one.
    virtual ~TRegUser();

    std::int32_t ID = 0;
    std::string Name;
    std::string Password;
    bool Admin = false;

    // Reads the fields in wire order, assigning each right after it is read.
    virtual void Load(TReader& reader);
    virtual void Save(TWriter& writer) const;
    // Copies every field this class has that `source` has too.
    virtual void Assign(const TRegUser& source);
};

class TActiveUser : public TRegUser
{
public:
    std::string Session;
    std::int32_t Time = 0; // milliseconds; shown as the time of day
    bool Web = false;
    std::string Computer;

    void Load(TReader& reader) override;
    void Save(TWriter& writer) const override;
    // The TRegUser fields, then the session fields when `source` is a TActiveUser.
    void Assign(const TRegUser& source) override;
};

// Owns its records. An entry is a record or empty (nullptr). The records the list makes itself (Load, AddCopies)
// live in its arena; a record appended by a caller stays where the caller made it, and is deleted by the list.
class TRegUserList
{
public:
    TRegUserList() = default;
    TRegUserList(const TRegUserList&) = delete;
    TRegUserList& operator=(const TRegUserList&) = delete;
    virtual ~TRegUserList();

    int Count() const { return static_cast<int>(m_entries.size()); }
    // The entry at `index` (nullptr for an empty one); EListError "List index out of bounds (%d)" outside.
    TRegUser* Items(int index) const;
    // Appends an entry; the list takes the record. nullptr appends an empty entry.
    void Add(std::unique_ptr<TRegUser> item);
    void Reserve(std::size_t count) { m_entries.reserve(count); }
    // Exchanges the entries of the two lists and the memory behind them, without copying a record. Both must be
    // lists of the same kind.
    void Swap(TRegUserList& other) noexcept;

    // Replaces the content with the list read from the stream. On failure the records read so far stay.
    void Load(TReader& reader);
    void Save(TWriter& writer) const;
    // Appends plain TRegUser copies of every record of `other` (session fields dropped).
    void AddCopies(const TRegUserList& other);
    virtual void ClearAll();
    // Position of the first record with that ID, or -1. Empty entries never match.
    int IndexOfID(std::int32_t id) const;

protected:
    // A new record of the list's kind, for Load, made in `arena`.
    virtual TRegUser* NewItem(TRecordArena& arena) const;

private:
    // A record and who frees its memory: the list's arena (the low bit set) or the heap.
    class TEntry
    {
    public:
        static TEntry Owned(TRegUser* record) { return TEntry(reinterpret_cast<std::uintptr_t>(record)); }
        static TEntry InArena(TRegUser* record) { return TEntry(reinterpret_cast<std::uintptr_t>(record) | 1); }
        TRegUser* Record() const { return reinterpret_cast<TRegUser*>(m_bits & ~std::uintptr_t{1}); }
        bool IsInArena() const { return (m_bits & 1) != 0; }

    private:
        explicit TEntry(std::uintptr_t bits) : m_bits(bits) {}
        std::uintptr_t m_bits;
    };

    static void Free(TEntry entry) noexcept;
    // Room for one more entry, growing by doubling.
    void MakeRoom();

    std::vector<TEntry> m_entries;
    TRecordArena m_arena;
};

class TActiveUserList : public TRegUserList
{
public:
    // Entries as sessions. Load fills this list only with TActiveUser records; an entry that is not one (a plain
    // record put in through the base class, e.g. by AddCopies) reads as empty.
    TActiveUser* Items(int index) const { return dynamic_cast<TActiveUser*>(TRegUserList::Items(index)); }
    void Add(std::unique_ptr<TActiveUser> item) { TRegUserList::Add(std::move(item)); }

protected:
    TRegUser* NewItem(TRecordArena& arena) const override;
};
