#include "protocol/RecordArena.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

// The memory checkers are told which parts of a block are handed out, so that a read past a record or into a
// given-back block is reported as it would be for the general heap.
#if defined(__SANITIZE_ADDRESS__)
#define KOLVANE_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLVANE_ARENA_ASAN 1
#endif
#endif
#ifdef KOLVANE_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#define KOLVANE_ARENA_HIDE(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KOLVANE_ARENA_SHOW(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#elif __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KOLVANE_ARENA_HIDE(p, n) VALGRIND_MAKE_MEM_NOACCESS((p), (n))
#define KOLVANE_ARENA_SHOW(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#else
#define KOLVANE_ARENA_HIDE(p, n) ((void)(p), (void)(n))
#define KOLVANE_ARENA_SHOW(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Blocks grow eightfold from the first, which a list of a few records fills, to the large block. The first comes
// from the general heap; the others are mapped from the system, so that their pages leave the process with the
// list instead of staying behind in the heap, and the large ones on a boundary of their size and asked for as
// huge pages: a long list then faults in a few pages instead of thousands.
constexpr std::size_t FirstBlockBytes = 4096;
constexpr std::size_t GrowthFactor = 8;
constexpr std::size_t MappedBlockBytes = 2 * FirstBlockBytes;
constexpr std::size_t LargeBlockBytes = std::size_t{1} << 21;
// A request above this share of the next block gets a block of its own, so the current block is not cut short.
constexpr std::size_t OwnBlockShare = 4;

std::size_t PageBytes()
{
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// `bytes` (a multiple of the page size) mapped on a boundary of LargeBlockBytes when it is that large.
void* MapBlock(std::size_t bytes)
{
    const bool large = bytes >= LargeBlockBytes;
    const std::size_t slack = large ? LargeBlockBytes : 0;
    void* area = ::mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<std::uintptr_t>(area);
    std::uintptr_t aligned = start;
    if (large) {
        aligned = (start + LargeBlockBytes - 1) & ~(LargeBlockBytes - 1);
        if (aligned != start) {
            ::munmap(area, aligned - start);
        }
        const std::uintptr_t tail = aligned + bytes;
        if (const std::uintptr_t areaEnd = start + bytes + slack; tail != areaEnd) {
            ::munmap(reinterpret_cast<void*>(tail), areaEnd - tail);
        }
#ifdef MADV_HUGEPAGE
        ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#endif
    }
    return reinterpret_cast<void*>(aligned);
}

} // namespace

struct alignas(TRecordArena::Alignment) TRecordArena::TBlock
{
    TBlock* Next;
    std::size_t Bytes; // the whole block, this head included
    bool Mapped;       // from mmap, else from operator new
};

void TRecordArena::Release() noexcept
{
    TBlock* block = std::exchange(m_blocks, nullptr);
    while (block != nullptr) {
        // The head is read whole before the checkers are told the block is plain memory again.
        TBlock* next = block->Next;
        const std::size_t bytes = block->Bytes;
        const bool mapped = block->Mapped;
        KOLVANE_ARENA_SHOW(block, bytes);
        if (mapped) {
            ::munmap(block, bytes);
        } else {
            ::operator delete (block, std::align_val_t{Alignment});
        }
        block = next;
    }
    m_next = m_end = nullptr;
    m_held = 0;
}

void TRecordArena::ReleaseUnused() noexcept
{
    if (m_blocks == nullptr || !m_blocks->Mapped) {
        return;
    }
    const std::uintptr_t page = PageBytes();
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(m_next) + page - 1) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(m_end);
    if (from < end) {
        // A huge page is split for it.
        ::madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED);
    }
}

void TRecordArena::Swap(TRecordArena& other) noexcept
{
    std::swap(m_blocks, other.m_blocks);
    std::swap(m_next, other.m_next);
    std::swap(m_end, other.m_end);
    std::swap(m_held, other.m_held);
}

void* TRecordArena::Allocate(std::size_t bytes)
{
    bytes = bytes == 0 ? Alignment : (bytes + Alignment - 1) & ~(Alignment - 1);
    if (static_cast<std::size_t>(m_end - m_next) < bytes) {
        return AllocateInNewBlock(bytes);
    }
    void* memory = m_next;
    m_next += bytes;
    KOLVANE_ARENA_SHOW(memory, bytes);
    return memory;
}

void* TRecordArena::AllocateInNewBlock(std::size_t bytes)
{
    std::size_t blockBytes = m_held == 0 ? FirstBlockBytes : GrowthFactor * m_held;
    blockBytes = blockBytes > LargeBlockBytes ? LargeBlockBytes : blockBytes;
    const bool own = bytes > (blockBytes - sizeof(TBlock)) / OwnBlockShare;
    if (own) {
        blockBytes = sizeof(TBlock) + bytes;
    }
    const bool mapped = blockBytes >= MappedBlockBytes;
    if (mapped) {
        blockBytes = (blockBytes + PageBytes() - 1) & ~(PageBytes() - 1);
    }
    void* memory = mapped ? MapBlock(blockBytes) : ::operator new (blockBytes, std::align_val_t{Alignment});
    auto* block = new (memory) TBlock{nullptr, blockBytes, mapped};
    m_held += blockBytes;
    unsigned char* start = reinterpret_cast<unsigned char*>(block) + sizeof(TBlock);
    if (own && m_blocks != nullptr) {
        // Behind the newest block, whose room stays in use.
        block->Next = m_blocks->Next;
        m_blocks->Next = block;
        KOLVANE_ARENA_SHOW(start, bytes);
        return start;
    }
    block->Next = m_blocks;
    m_blocks = block;
    m_next = start + bytes;
    m_end = reinterpret_cast<unsigned char*>(block) + blockBytes;
    KOLVANE_ARENA_HIDE(m_next, static_cast<std::size_t>(m_end - m_next));
    KOLVANE_ARENA_SHOW(start, bytes);
    return start;
}
