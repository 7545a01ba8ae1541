#include "protocol/UsersUnit.h"

#include "platform/Wipe.h"
#include "protocol/RecordMemory.h"
#include "protocol/WriterRun.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <tuple>
#include <type_traits>
#include <unistd.h>
#include <utility>

// ---------------------------------------------------------------------------------------------------------------
// Record memory
//
// A list reply brings records by the hundred thousand, and they are all freed together when the packet or the list
// that took its records goes. Records are therefore cut one after another from large chunks of their own, mapped
// from the system: taking one is a pointer bump, and no general-heap block headers or free-list walks are paid.
// Each chunk counts the records still alive in it; the last one freed makes the chunk spare. Spare chunks are kept
// (up to a bound) for the next records, and go back to the system with ReleaseSpareRecordMemory, which the
// exchange calls when it ends. A thread's chunks after its first are asked for as huge pages: a long list then
// faults in a few pages instead of thousands, which is what giving the memory back costs the next reply. Builds
// with AddressSanitizer, and any run under valgrind, use the general heap, so that the checker still sees every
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

// Block sizes are multiples of this, and so is every block's address: a record needs no more (its members are
// integers, flags and std::string).
constexpr std::size_t PoolGranule = alignof(std::string) > alignof(void*) ? alignof(std::string) : alignof(void*);
static_assert(alignof(TActiveUser) <= PoolGranule && alignof(TRegUser) <= PoolGranule);
constexpr std::size_t PoolLargestBlock = 256;                // larger records come from the general heap
constexpr std::size_t ChunkBytes = std::size_t{1} << 21;     // chunks are aligned to their size
constexpr std::size_t ChunkSlots = ChunkBytes / PoolGranule; // more than a chunk ever holds
constexpr std::size_t SpareChunksKept = 16;                  // beyond this, an emptied chunk goes back at once

// The head of each chunk; records follow it. `Live` starts at ChunkSlots and is brought down to the records
// actually cut from it when the chunk stops being cut (full, or its thread ended); each freed record takes one
// off. Whoever brings it to zero makes the chunk spare.
struct alignas(16) TChunk
{
    std::atomic<std::size_t> Live;
    TChunk* NextSpare;
};

std::mutex SpareLock;
TChunk* SpareChunks = nullptr; // under SpareLock
std::size_t SpareCount = 0;    // under SpareLock

void UnmapChunk(TChunk* chunk)
{
    chunk->~TChunk();
    ::munmap(chunk, ChunkBytes);
}

// A chunk aligned to its size, so a record finds its chunk from its own address; `large` asks for huge pages (a
// thread that fills more than one chunk is cutting a long list).
TChunk* MapChunk(bool large)
{
    void* area = ::mmap(nullptr, 2 * ChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (start + ChunkBytes - 1) & ~(ChunkBytes - 1);
    if (aligned != start) {
        ::munmap(area, aligned - start);
    }
    const std::uintptr_t tail = aligned + ChunkBytes;
    if (const std::uintptr_t areaEnd = start + 2 * ChunkBytes; tail != areaEnd) {
        ::munmap(reinterpret_cast<void*>(tail), areaEnd - tail);
    }
#ifdef MADV_HUGEPAGE
    if (large) {
        ::madvise(reinterpret_cast<void*>(aligned), ChunkBytes, MADV_HUGEPAGE);
    }
#endif
    return reinterpret_cast<TChunk*>(aligned);
}

TChunk* TakeChunk(bool large)
{
    TChunk* chunk = nullptr;
    {
        const std::lock_guard<std::mutex> guard(SpareLock);
        if (SpareChunks != nullptr) {
            chunk = SpareChunks;
            SpareChunks = chunk->NextSpare;
            --SpareCount;
        }
    }
    if (chunk == nullptr) {
        chunk = new (MapChunk(large)) TChunk{};
    }
    chunk->Live.store(ChunkSlots, std::memory_order_relaxed);
    chunk->NextSpare = nullptr;
    return chunk;
}

void MakeSpare(TChunk* chunk)
{
    {
        const std::lock_guard<std::mutex> guard(SpareLock);
        if (SpareCount < SpareChunksKept) {
            chunk->NextSpare = SpareChunks;
            SpareChunks = chunk;
            ++SpareCount;
            return;
        }
    }
    UnmapChunk(chunk);
}

void Unreference(TChunk* chunk, std::size_t count)
{
    if (chunk->Live.fetch_sub(count, std::memory_order_acq_rel) == count) {
        MakeSpare(chunk);
    }
}

// Frees counted on this thread and not yet taken off their chunk: a list's records lie one after another, so
// freeing a list takes one count off each chunk instead of one per record. Plain data, usable at any point of the
// thread's end.
struct TPendingFrees
{
    TChunk* Chunk;
    std::size_t Count;
    bool Ended; // the thread is ending: every free is taken off at once
};

thread_local TPendingFrees Pending{};

void FlushPending()
{
    if (Pending.Chunk != nullptr) {
        Unreference(std::exchange(Pending.Chunk, nullptr), std::exchange(Pending.Count, 0));
    }
}

// The chunk a thread cuts its records from. Records may be freed on any thread.
class TCutter
{
public:
    TCutter() = default;
    TCutter(const TCutter&) = delete;
    TCutter& operator=(const TCutter&) = delete;
    ~TCutter()
    {
        Retire();
        m_ended = true;
        FlushPending();
        Pending.Ended = true;
    }

    void* Cut(std::size_t size)
    {
        if (static_cast<std::size_t>(m_end - m_next) < size) {
            Refill();
        }
        void* block = m_next;
        m_next += size;
        ++m_cut;
        if (m_ended) {
            Retire(); // a record made while the thread ends gets a chunk of its own
        }
        return block;
    }

    // Hands back the pages of the chunk beyond what has been cut from it (a huge page is split for it); they
    // fault in again when the cutting gets there.
    void ReleaseTail()
    {
        if (m_chunk == nullptr) {
            return;
        }
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(m_next) + page - 1) & ~(page - 1);
        const auto end = reinterpret_cast<std::uintptr_t>(m_end);
        if (from < end) {
            ::madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED);
        }
    }

    // Ends the current chunk, so that what is cut next does not share it: a long list then holds chunks of its own,
    // which all go back when it goes, instead of keeping a huge page alive for the records of another list.
    void EndRun()
    {
        ReleaseTail();
        Retire();
    }

private:
    void Retire()
    {
        if (m_chunk != nullptr) {
            Unreference(std::exchange(m_chunk, nullptr), ChunkSlots - m_cut);
            m_next = m_end = nullptr;
        }
    }

    void Refill()
    {
        Retire();
        m_chunk = TakeChunk(m_filled++ > 0);
        m_next = reinterpret_cast<unsigned char*>(m_chunk) + sizeof(TChunk);
        m_end = reinterpret_cast<unsigned char*>(m_chunk) + ChunkBytes;
        m_cut = 0;
    }

    TChunk* m_chunk = nullptr;
    unsigned char* m_next = nullptr;
    unsigned char* m_end = nullptr;
    std::size_t m_cut = 0;
    std::size_t m_filled = 0;
    bool m_ended = false;
};

thread_local TCutter Cutter;

void Free(TChunk* chunk)
{
    if (chunk == Pending.Chunk) {
        ++Pending.Count;
        return;
    }
    if (Pending.Ended) {
        Unreference(chunk, 1);
        return;
    }
    (void)&Cutter; // made on the thread's first use, so the thread's end runs its destructor, which flushes
    FlushPending();
    Pending.Chunk = chunk;
    Pending.Count = 1;
}

bool Pooled(std::size_t size)
{
    return size != 0 && size <= PoolLargestBlock && PoolInUse();
}

} // namespace
#endif

void* TRegUser::operator new(std::size_t size)
{
#if KOLVANE_RECORD_POOL
    if (Pooled(size)) {
        return Cutter.Cut((size + PoolGranule - 1) & ~(PoolGranule - 1));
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
    if (Pooled(size)) {
        Free(reinterpret_cast<TChunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(ChunkBytes - 1)));
        return;
    }
#endif
    // Unsized: clang does not declare the sized form unless -fsized-deallocation is given.
    ::operator delete(block);
}

namespace {

void EndRecordRun()
{
#if KOLVANE_RECORD_POOL
    if (PoolInUse()) {
        Cutter.EndRun();
    }
#endif
}

} // namespace

bool RecordPoolInUse()
{
#if KOLVANE_RECORD_POOL
    return PoolInUse();
#else
    return false;
#endif
}

bool ReleaseSpareRecordMemory()
{
    bool released = false;
#if KOLVANE_RECORD_POOL
    FlushPending();
    Cutter.ReleaseTail();
    TChunk* spare = nullptr;
    {
        const std::lock_guard<std::mutex> guard(SpareLock);
        spare = std::exchange(SpareChunks, nullptr);
        SpareCount = 0;
    }
    while (spare != nullptr) {
        TChunk* next = spare->NextSpare;
        UnmapChunk(spare);
        spare = next;
        released = true;
    }
#endif
    return released;
}

void ReleaseSpareMemory()
{
    const bool released = ReleaseSpareRecordMemory();
#if defined(__GLIBC__)
    if (released) {
        ::malloc_trim(0);
    }
#else
    (void)released;
#endif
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
    // The entries grew by doubling: a long list gives back the room it will not use.
    constexpr std::size_t LongList = 1024;
    if (m_items.size() >= LongList) {
        if (m_items.capacity() - m_items.size() > m_items.size() / 8) {
            m_items.shrink_to_fit();
        }
        EndRecordRun();
    }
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
