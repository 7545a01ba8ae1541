// Memory for the records of one list, which come by the hundred thousand and go all together.
#pragma once

#include <cstddef>

// Hands out memory by bumping a pointer through blocks it owns, and gives the blocks back all at once. Nothing is
// shared: each list owns its arena, and memory taken from it is never freed piece by piece. Not thread-safe; the
// owner may move between threads.
class TRecordArena
{
public:
    // Every piece handed out starts on a multiple of this (and takes a multiple of it): enough for records, whose
    // members are integers, flags, pointers and std::string, and no more, so that they lie close together.
    static constexpr std::size_t Alignment = alignof(void*);

    TRecordArena() = default;
    TRecordArena(const TRecordArena&) = delete;
    TRecordArena& operator=(const TRecordArena&) = delete;
    ~TRecordArena() { Release(); }

    // `bytes` of fresh memory, aligned to Alignment; throws std::bad_alloc when the system has none.
    void* Allocate(std::size_t bytes);
    // Gives every block back to the system. Whatever lived in them must be gone already.
    void Release() noexcept;
    // Gives the pages of the newest block that nothing has been taken from yet back to the system (they come back
    // zeroed when taken): for an owner that is done growing.
    void ReleaseUnused() noexcept;
    // The memory the arena holds from the system.
    std::size_t HeldBytes() const { return m_held; }
    void Swap(TRecordArena& other) noexcept;

private:
    struct TBlock;

    void* AllocateInNewBlock(std::size_t bytes);

    TBlock* m_blocks = nullptr; // the newest first
    unsigned char* m_next = nullptr;
    unsigned char* m_end = nullptr;
    std::size_t m_held = 0;
};
