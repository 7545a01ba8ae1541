#include "protocol/UsersUnit.h"

#include "protocol/WriterRun.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------------------------------------------
// Record memory
//
// A list reply brings records by the hundred thousand, and they are all freed together when the packet goes.
// From the general heap that many mid-sized blocks coalesce on release and the pages go back to the system, so
// the next reply pays for faulting them in again. Records are therefore carved from chunks, and a freed record
// goes to a free list of its size class for the next one; the memory stays with the process. Builds with
// AddressSanitizer, and any run under valgrind, use the general heap, so that the checker still sees every
// record's life.

#if defined(__SANITIZE_ADDRESS__)
#define KOLVANE_RECORD_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLVANE_RECORD_POOL 0
#endif
#endif
#ifndef KOLVANE_RECORD_POOL
#define KOLVANE_RECORD_POOL 1
#endif

#if KOLVANE_RECORD_POOL
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KOLVANE_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define KOLVANE_UNDER_VALGRIND() false
#endif

namespace {

// Decided once per process, before the first record, so every record is freed the way it was taken.
bool PoolInUse()
{
    static const bool use = !KOLVANE_UNDER_VALGRIND();
    return use;
}

constexpr std::size_t PoolGranule = 16; // block sizes are multiples of this, and so is every block's address
constexpr std::size_t PoolClasses = 16; // records of up to 256 bytes are pooled
constexpr std::size_t PoolBlocksPerChunk = 256;

struct TFreeBlock
{
    TFreeBlock* Next;
};

using TFreeLists = std::array<TFreeBlock*, PoolClasses>;

// Each thread takes and frees records through free lists of its own, without a lock. The shared lists, under a
// mutex, are touched only when a thread's own list of a size runs dry (it then takes the whole shared list of that
// size) and when a thread ends (it hands its lists over), so no block is ever lost with a thread.
// Constant-initialised, with trivial destructors: safe for records freed during static destruction.
std::mutex SharedLock;
TFreeLists SharedFree{};

thread_local TFreeLists LocalFree{};
// Frees minus takes of each size since the thread last gave its list away; past LocalLimit the list goes to the
// shared ones, so a thread that frees what others take does not hoard the blocks.
thread_local std::array<std::ptrdiff_t, PoolClasses> LocalBalance{};
thread_local bool LocalEnded = false; // the thread's lists were handed over: use the shared ones from now on
constexpr std::ptrdiff_t LocalLimit = 2 * PoolBlocksPerChunk;

void Push(TFreeBlock*& list, TFreeBlock* block)
{
    block->Next = list;
    list = block;
}

// Hands the ending thread's lists to the shared ones.
struct TLocalHandover
{
    TLocalHandover() = default;
    TLocalHandover(const TLocalHandover&) = delete;
    TLocalHandover& operator=(const TLocalHandover&) = delete;
    ~TLocalHandover()
    {
        const std::lock_guard<std::mutex> guard(SharedLock);
        for (std::size_t c = 0; c < PoolClasses; ++c) {
            while (TFreeBlock* block = LocalFree[c]) {
                LocalFree[c] = block->Next;
                Push(SharedFree[c], block);
            }
        }
        LocalEnded = true;
    }
};

thread_local TLocalHandover LocalHandover;

// Moves the thread's list of `sizeClass` to the shared one.
void Spill(std::size_t sizeClass)
{
    (void)&LocalHandover; // constructed on the thread's first use, so its destructor runs at the end
    TFreeBlock* head = std::exchange(LocalFree[sizeClass], nullptr);
    LocalBalance[sizeClass] = 0;
    if (head == nullptr) {
        return;
    }
    TFreeBlock* tail = head;
    while (tail->Next != nullptr) {
        tail = tail->Next;
    }
    const std::lock_guard<std::mutex> guard(SharedLock);
    tail->Next = SharedFree[sizeClass];
    SharedFree[sizeClass] = head;
}

// A block of class `sizeClass` when the thread's own list is empty.
void* TakeSlow(std::size_t sizeClass)
{
    if (LocalEnded) {
        const std::lock_guard<std::mutex> guard(SharedLock);
        if (TFreeBlock* block = SharedFree[sizeClass]) {
            SharedFree[sizeClass] = block->Next;
            return block;
        }
    } else {
        (void)&LocalHandover; // constructed on the thread's first record, so its destructor runs at the end
        const std::lock_guard<std::mutex> guard(SharedLock);
        LocalFree[sizeClass] = std::exchange(SharedFree[sizeClass], nullptr);
    }
    if (TFreeBlock* block = LocalFree[sizeClass]) {
        LocalFree[sizeClass] = block->Next;
        return block;
    }
    const std::size_t blockSize = (sizeClass + 1) * PoolGranule;
    auto* chunk = static_cast<unsigned char*>(::operator new(blockSize* PoolBlocksPerChunk));
    TFreeLists& lists = LocalEnded ? SharedFree : LocalFree;
    const std::unique_lock<std::mutex> guard =
        LocalEnded ? std::unique_lock<std::mutex>(SharedLock) : std::unique_lock<std::mutex>();
    for (std::size_t i = PoolBlocksPerChunk - 1; i != 0; --i) {
        Push(lists[sizeClass], reinterpret_cast<TFreeBlock*>(chunk + i * blockSize));
    }
    return chunk;
}

} // namespace
#endif

void* TRegUser::operator new(std::size_t size)
{
#if KOLVANE_RECORD_POOL
    if (size != 0 && size <= PoolGranule * PoolClasses && PoolInUse()) {
        const std::size_t sizeClass = (size - 1) / PoolGranule;
        --LocalBalance[sizeClass];
        if (TFreeBlock* block = LocalFree[sizeClass]) {
            LocalFree[sizeClass] = block->Next;
            return block;
        }
        return TakeSlow(sizeClass);
    }
#endif
    return ::operator new(size);
}

void TRegUser::operator delete(void* block, [[maybe_unused]] std::size_t size) noexcept
{
    if (block == nullptr) {
        return;
    }
#if KOLVANE_RECORD_POOL
    if (size != 0 && size <= PoolGranule * PoolClasses && PoolInUse()) {
        const std::size_t sizeClass = (size - 1) / PoolGranule;
        auto* freed = static_cast<TFreeBlock*>(block);
        if (LocalEnded) {
            const std::lock_guard<std::mutex> guard(SharedLock);
            Push(SharedFree[sizeClass], freed);
        } else {
            Push(LocalFree[sizeClass], freed);
            if (++LocalBalance[sizeClass] > LocalLimit) {
                Spill(sizeClass);
            }
        }
        return;
    }
#endif
    // Unsized: clang does not declare the sized form unless -fsized-deallocation is given.
    ::operator delete(block);
}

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

TRegUser* TRegUserList::Items(int index) const
{
    if (index < 0 || index >= Count()) {
        throw EListError(Format(SListIndexError, index));
    }
    return m_items[static_cast<std::size_t>(index)].get();
}

void TRegUserList::Add(std::unique_ptr<TRegUser> item)
{
    m_items.push_back(std::move(item));
}

void TRegUserList::Load(TReader& reader)
{
    ClearAll();
    reader.GetListBegin();
    while (!reader.AtListEnd()) {
        // A record whose reading fails is freed here; the ones appended before it stay.
        std::unique_ptr<TRegUser> item = NewItem();
        item->Load(reader);
        m_items.push_back(std::move(item));
    }
    reader.GetListEnd();
}

void TRegUserList::Save(TWriter& writer) const
{
    // The target is told the list's size up front, estimated from its first records, so that a long list is
    // written into one block instead of one that grows (and is copied) as it fills.
    constexpr std::size_t Sampled = 16;
    const std::size_t count = m_items.size();
    std::size_t largest = 0;
    for (std::size_t i = 0; i < count && i < Sampled; ++i) {
        if (const TRegUser* item = m_items[i].get()) {
            largest = std::max(largest, EncodedBound(*item));
        }
    }
    writer.ExpectBytes(2 + count * largest);

    // Records live apart from the list, so a long list is bound by fetching them: ask for a few ahead.
    constexpr std::size_t PrefetchAhead = 8;
    writer.PutListBegin();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + PrefetchAhead < count) {
            const auto* ahead = reinterpret_cast<const char*>(m_items[i + PrefetchAhead].get());
            for (std::size_t line = 0; line < sizeof(TActiveUser); line += 64) {
                __builtin_prefetch(ahead + line);
            }
        }
        if (const TRegUser* item = m_items[i].get()) {
            item->Save(writer);
        }
    }
    writer.PutListEnd();
}

void TRegUserList::AddCopies(const TRegUserList& other)
{
    // By position and up to the count taken at the start, so that copying a list onto itself stays finite.
    const std::size_t count = other.m_items.size();
    m_items.reserve(m_items.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        if (const TRegUser* item = other.m_items[i].get()) {
            auto copy = std::make_unique<TRegUser>();
            copy->Assign(*item);
            m_items.push_back(std::move(copy));
        }
    }
}

void TRegUserList::ClearAll()
{
    m_items.clear();
}

int TRegUserList::IndexOfID(std::int32_t id) const
{
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i] && m_items[i]->ID == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// `new T` rather than make_unique: make_unique value-initialises, which zero-fills the whole record before the
// constructor sets every field anyway (the fields all have initialisers).
std::unique_ptr<TRegUser> TRegUserList::NewItem() const
{
    return std::unique_ptr<TRegUser>(new TRegUser);
}

std::unique_ptr<TRegUser> TActiveUserList::NewItem() const
{
    return std::unique_ptr<TRegUser>(new TActiveUser);
}
