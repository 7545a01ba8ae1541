#include "protocol/UsersUnit.h"

#include "platform/Wipe.h"
#include "protocol/WriterRun.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------------------------------------------
// Records

namespace {

// Each record class's own fields in wire order. This is the one place that order is written: Load reads these
// lists, and Save writes them either in place in one run or value by value.
auto OwnFields(TRegUser& user)
{
    return std::tie(user.ID, user.Name, user.Password, user.Admin);
}
auto OwnFields(const TRegUser& user)
{
    return std::tie(user.ID, user.Name, user.Password, user.Admin);
}
auto OwnFields(TActiveUser& user)
{
    return std::tie(user.Session, user.Time, user.Web, user.Computer);
}
auto OwnFields(const TActiveUser& user)
{
    return std::tie(user.Session, user.Time, user.Web, user.Computer);
}

// Every field of the record, its base class's first.
auto AllFields(TActiveUser& user)
{
    return std::tuple_cat(OwnFields(static_cast<TRegUser&>(user)), OwnFields(user));
}
auto AllFields(const TRegUser& user)
{
    return OwnFields(user);
}
auto AllFields(const TActiveUser& user)
{
    return std::tuple_cat(OwnFields(static_cast<const TRegUser&>(user)), OwnFields(user));
}

void ReadField(TReader& reader, std::int32_t& value)
{
    value = reader.GetInteger();
}
void ReadField(TReader& reader, std::string& value)
{
    reader.GetString(value);
}
void ReadField(TReader& reader, bool& value)
{
    value = reader.GetBoolean();
}

const std::uint8_t* ReadAt(const std::uint8_t* p, const std::uint8_t* end, std::int32_t& value)
{
    return TReaderRun::GetIntegerAt(p, end, value);
}
const std::uint8_t* ReadAt(const std::uint8_t* p, const std::uint8_t* end, std::string& value)
{
    return TReaderRun::GetShortStringAt(p, end, value);
}
const std::uint8_t* ReadAt(const std::uint8_t* p, const std::uint8_t* end, bool& value)
{
    return TReaderRun::GetBooleanAt(p, end, value);
}

// Each field is assigned right after it is read. When the whole record is sure to be in the reader's buffer it is
// read in place in one run; a run that meets a form it does not take goes again from the record's start, value by
// value, so the fields end as that path leaves them.
template <class TFields> void ReadFields(TReader& reader, TFields fields)
{
    const std::uint8_t* end = nullptr;
    const std::uint8_t* p = TReaderRun::Buffered(reader, end);
    const bool whole =
        std::apply([&p, end](auto&... field) { return (((p = ReadAt(p, end, field)) != nullptr) && ...); }, fields);
    if (whole) {
        TReaderRun::Advance(reader, p);
        return;
    }
    std::apply([&reader](auto&... field) { (ReadField(reader, field), ...); }, fields);
}

// A field's value as the writer takes it: texts as views, taken before any byte is stored, since stores into
// the buffer may alias anything and would make the compiler fetch every string's pointer and length again.
std::int32_t FieldValue(const std::int32_t& value)
{
    return value;
}
std::string_view FieldValue(const std::string& value)
{
    return value;
}
bool FieldValue(const bool& value)
{
    return value;
}

// The bytes a value takes at most in the in-place run; a text too long for the short form gets a bound no
// buffer holds, so the record goes value by value.
constexpr std::size_t RunBound(std::int32_t)
{
    return TWriterRun::MaxIntegerBytes;
}
constexpr std::size_t RunBound(std::string_view text)
{
    return text.size() <= 255 ? 2 + text.size() : FilerBufferSize + 1;
}
constexpr std::size_t RunBound(bool)
{
    return 1;
}

std::uint8_t* PutAt(std::uint8_t* p, std::int32_t value)
{
    return TWriterRun::PutIntegerAt(p, value);
}
std::uint8_t* PutAt(std::uint8_t* p, std::string_view text)
{
    return TWriterRun::PutShortStringAt(p, text);
}
std::uint8_t* PutAt(std::uint8_t* p, bool value)
{
    return TWriterRun::PutBooleanAt(p, value);
}

void Put(TWriter& writer, std::int32_t value)
{
    writer.PutInteger(value);
}
void Put(TWriter& writer, std::string_view text)
{
    writer.PutString(text);
}
void Put(TWriter& writer, bool value)
{
    writer.PutBoolean(value);
}

// Most records fit what is left of the writer's buffer: then they are written in place in one run, with one
// room check; the others value by value.
template <class TFields> void WriteFields(TWriter& writer, const TFields& fields)
{
    const auto values = std::apply([](const auto&... field) { return std::make_tuple(FieldValue(field)...); }, fields);
    const std::size_t bound = std::apply([](const auto&... value) { return (RunBound(value) + ...); }, values);
    if (std::uint8_t* p = TWriterRun::Reserve(writer, bound)) {
        std::apply([&p](const auto&... value) { ((p = PutAt(p, value)), ...); }, values);
        TWriterRun::Commit(writer, p);
        return;
    }
    std::apply([&writer](const auto&... value) { (Put(writer, value), ...); }, values);
}

// The most a record's fields take on the wire, texts of any length included.
template <class TFields> std::size_t EncodedBound(const TFields& fields)
{
    const auto bound = [](const auto& field) -> std::size_t {
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
            return 5 + field.size();
        } else if constexpr (std::is_same_v<T, bool>) {
            return 1;
        } else {
            return TWriterRun::MaxIntegerBytes;
        }
    };
    return std::apply([&bound](const auto&... field) { return (bound(field) + ...); }, fields);
}

std::size_t EncodedBound(const TRegUser& record)
{
    if (const auto* session = dynamic_cast<const TActiveUser*>(&record)) {
        return EncodedBound(AllFields(*session));
    }
    return EncodedBound(AllFields(record));
}

} // namespace

TRegUser::~TRegUser()
{
    if (!Password.empty()) {
        WipeText(Password);
    }
}

void TRegUser::Load(TReader& reader)
{
    ReadFields(reader, OwnFields(*this));
}

void TRegUser::Save(TWriter& writer) const
{
    WriteFields(writer, AllFields(*this));
}

void TRegUser::Assign(const TRegUser& source)
{
    ID = source.ID;
    Name = source.Name;
    Password = source.Password;
    Admin = source.Admin;
}

// The base class's fields and then its own, as one run, like Save.
void TActiveUser::Load(TReader& reader)
{
    ReadFields(reader, AllFields(*this));
}

// The base class's fields and then its own, as one run: a record is written whole or value by value.
void TActiveUser::Save(TWriter& writer) const
{
    WriteFields(writer, AllFields(*this));
}

void TActiveUser::Assign(const TRegUser& source)
{
    TRegUser::Assign(source);
    if (const auto* session = dynamic_cast<const TActiveUser*>(&source)) {
        Session = session->Session;
        Time = session->Time;
        Web = session->Web;
        Computer = session->Computer;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Lists

TRegUserList::~TRegUserList()
{
    ClearAll();
}

void TRegUserList::Free(TEntry entry) noexcept
{
    TRegUser* record = entry.Record();
    if (record == nullptr) {
        return;
    }
    if (entry.IsInArena()) {
        record->~TRegUser(); // the arena keeps the memory until the list lets it go
    } else {
        delete record;
    }
}

TRegUser* TRegUserList::Items(int index) const
{
    if (index < 0 || index >= Count()) {
        throw EListError(Format(SListIndexError, index));
    }
    return m_entries[static_cast<std::size_t>(index)].Record();
}

void TRegUserList::MakeRoom()
{
    if (m_entries.size() == m_entries.capacity()) {
        m_entries.reserve(std::max<std::size_t>(16, 2 * m_entries.capacity()));
    }
}

void TRegUserList::Add(std::unique_ptr<TRegUser> item)
{
    MakeRoom(); // so that the record is never lost to a failed append
    m_entries.push_back(TEntry::Owned(item.release()));
}

void TRegUserList::Swap(TRegUserList& other) noexcept
{
    m_entries.swap(other.m_entries);
    m_arena.Swap(other.m_arena);
}

void TRegUserList::Load(TReader& reader)
{
    ClearAll();
    reader.GetListBegin();
    while (!reader.AtListEnd()) {
        MakeRoom();
        // A record whose reading fails is destroyed here; the ones appended before it stay.
        TRegUser* record = NewItem(m_arena);
        try {
            record->Load(reader);
        } catch (...) {
            record->~TRegUser();
            throw;
        }
        m_entries.push_back(TEntry::InArena(record));
    }
    reader.GetListEnd();
    // The entries grew by doubling, the records' memory by blocks: a long list gives back the room it will not use.
    constexpr std::size_t LongList = 1024;
    if (m_entries.size() >= LongList) {
        if (m_entries.capacity() - m_entries.size() > m_entries.size() / 8) {
            m_entries.shrink_to_fit();
        }
        m_arena.ReleaseUnused();
    }
}

void TRegUserList::Save(TWriter& writer) const
{
    // The target is told the list's size up front, estimated from its first records, so that a long list is
    // written into one block instead of one that grows (and is copied) as it fills.
    constexpr std::size_t Sampled = 16;
    const std::size_t count = m_entries.size();
    std::size_t largest = 0;
    for (std::size_t i = 0; i < count && i < Sampled; ++i) {
        if (const TRegUser* item = m_entries[i].Record()) {
            largest = std::max(largest, EncodedBound(*item));
        }
    }
    writer.ExpectBytes(2 + count * largest);

    // Records live apart from the list, so a long list is bound by fetching them: ask for a few ahead.
    constexpr std::size_t PrefetchAhead = 8;
    writer.PutListBegin();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + PrefetchAhead < count) {
            const auto* ahead = reinterpret_cast<const char*>(m_entries[i + PrefetchAhead].Record());
            for (std::size_t line = 0; line < sizeof(TActiveUser); line += 64) {
                __builtin_prefetch(ahead + line);
            }
        }
        if (const TRegUser* item = m_entries[i].Record()) {
            item->Save(writer);
        }
    }
    writer.PutListEnd();
}

void TRegUserList::AddCopies(const TRegUserList& other)
{
    // By position and up to the count taken at the start, so that copying a list onto itself stays finite.
    const std::size_t count = other.m_entries.size();
    m_entries.reserve(m_entries.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        if (const TRegUser* item = other.m_entries[i].Record()) {
            TRegUser* record = new (m_arena.Allocate(sizeof(TRegUser))) TRegUser;
            try {
                record->Assign(*item);
            } catch (...) {
                record->~TRegUser();
                throw;
            }
            m_entries.push_back(TEntry::InArena(record));
        }
    }
}

void TRegUserList::ClearAll()
{
    for (const TEntry entry : m_entries) {
        Free(entry);
    }
    m_entries.clear();
    m_arena.Release();
}

int TRegUserList::IndexOfID(std::int32_t id) const
{
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const TRegUser* record = m_entries[i].Record();
        if (record != nullptr && record->ID == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

static_assert(alignof(TRegUser) <= TRecordArena::Alignment && alignof(TActiveUser) <= TRecordArena::Alignment);

// Placement without value-initialisation: the fields all have initialisers.
TRegUser* TRegUserList::NewItem(TRecordArena& arena) const
{
    return new (arena.Allocate(sizeof(TRegUser))) TRegUser;
}

TRegUser* TActiveUserList::NewItem(TRecordArena& arena) const
{
    return new (arena.Allocate(sizeof(TActiveUser))) TActiveUser;
}
