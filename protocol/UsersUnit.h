// User records and the owning lists that carry them.
//
// Record form (no marker before a record; the list says which kind it holds):
//   TRegUser    := ID:integer Name:text Password:text Admin:boolean
//   TActiveUser := TRegUser Session:text Time:integer Web:boolean Computer:text
// List form: 01, each non-empty entry's record, 00. Empty entries leave no trace.
#pragma once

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

    // Records of every class come from a pool that keeps their memory for reuse (see UsersUnit.cpp).
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;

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

// Owns its records. An entry is a record or empty (nullptr).
class TRegUserList
{
public:
    TRegUserList() = default;
    TRegUserList(const TRegUserList&) = delete;
    TRegUserList& operator=(const TRegUserList&) = delete;
    virtual ~TRegUserList() = default;

    int Count() const { return static_cast<int>(m_items.size()); }
    // The entry at `index` (nullptr for an empty one); EListError "List index out of bounds (%d)" outside.
    TRegUser* Items(int index) const;
    // Appends an entry; the list takes the record. nullptr appends an empty entry.
    void Add(std::unique_ptr<TRegUser> item);
    void Reserve(std::size_t count) { m_items.reserve(count); }
    // Exchanges the entries of the two lists, without copying a record. Both must be lists of the same kind.
    void Swap(TRegUserList& other) noexcept { m_items.swap(other.m_items); }

    // Replaces the content with the list read from the stream. On failure the records read so far stay.
    void Load(TReader& reader);
    void Save(TWriter& writer) const;
    // Appends plain TRegUser copies of every record of `other` (session fields dropped).
    void AddCopies(const TRegUserList& other);
    virtual void ClearAll();
    // Position of the first record with that ID, or -1. Empty entries never match.
    int IndexOfID(std::int32_t id) const;

protected:
    // A new record of the list's kind, for Load.
    virtual std::unique_ptr<TRegUser> NewItem() const;

private:
    std::vector<std::unique_ptr<TRegUser>> m_items;
};

class TActiveUserList : public TRegUserList
{
public:
    // Entries as sessions. Load fills this list only with TActiveUser records; an entry that is not one (a plain
    // record put in through the base class, e.g. by AddCopies) reads as empty.
    TActiveUser* Items(int index) const { return dynamic_cast<TActiveUser*>(TRegUserList::Items(index)); }
    void Add(std::unique_ptr<TActiveUser> item) { TRegUserList::Add(std::move(item)); }

protected:
    std::unique_ptr<TRegUser> NewItem() const override;
};
