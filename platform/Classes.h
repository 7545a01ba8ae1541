// Byte streams.
//
// `TStream` is an abstract byte stream with four primitive operations (read, write, seek, set size); the
// position and the size are derived from seeks. `TMemoryStream` keeps its bytes in one growable block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

enum class TSeekOrigin
{
    soBeginning,
    soCurrent,
    soEnd,
};

class TStream
{
public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream() = default;

    // Reads up to `count` bytes; returns how many came (0 at the end of the data).
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes up to `count` bytes; returns how many were taken.
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    // Moves the position; returns the new position, counted from the beginning.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    virtual void SetSize(std::int64_t newSize) = 0;

    std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
    // The size as seeks report it: the end position, with the current position restored.
    std::int64_t Size();

    // Exactly `count` bytes or EReadError "Stream read error" / EWriteError "Stream write error".
    void ReadBuffer(void* buffer, std::size_t count);
    void WriteBuffer(const void* buffer, std::size_t count);

    // Optional capabilities; the defaults decline, and every stream still works through Read and Write alone.
    //
    // WriteInPlace: room for `count` bytes at the position, left as a Write of `count` bytes would leave size and
    // position, for a caller that then produces the bytes there itself; nullptr when the stream keeps no such
    // block. A class that changes what Write does (a derived stream that counts, limits or fails writes) must
    // decline it too, or its Write would be bypassed.
    virtual std::uint8_t* WriteInPlace(std::size_t count);
    // ReserveForWrite: about `count` more bytes will be written from the position; a stream may make room for
    // them at once. A hint only: nothing is written and size and position stay.
    virtual void ReserveForWrite(std::size_t count);
};

class TMemoryStream : public TStream
{
public:
    TMemoryStream() = default;
    ~TMemoryStream() override = default;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    void SetSize(std::int64_t newSize) override;
    // Extend's room.
    std::uint8_t* WriteInPlace(std::size_t count) override;
    // Reserve for the position plus `count`.
    void ReserveForWrite(std::size_t count) override;

    // Size and position 0. The block is kept, so a cleared stream refills without reallocating.
    void Clear();
    // Makes room for exactly `capacity` bytes (when it has less) without changing size or position.
    void Reserve(std::size_t capacity);
    // What Write of `count` bytes does to size and position, without the bytes: returns where they go, for a
    // caller that produces them in place (a scrambling stream encodes straight into the block).
    std::uint8_t* Extend(std::size_t count);

    // The block past the position, up to its capacity: a caller may fill up to SpareCount() bytes there and
    // then take them with Extend, which leaves them in place.
    std::uint8_t* Spare() { return m_data.get() + m_position; }
    std::size_t SpareCount() const { return m_capacity > m_position ? m_capacity - m_position : 0; }

    std::uint8_t* Memory() { return m_data.get(); }
    const std::uint8_t* Memory() const { return m_data.get(); }
    std::size_t Length() const { return m_size; }
    // Bytes the block can hold before it grows.
    std::size_t Capacity() const { return m_capacity; }

private:
    void Grow(std::size_t needed);
    void Resize(std::size_t capacity);

    struct TFree
    {
        void operator()(std::uint8_t* block) const noexcept;
    };

    // From malloc, so that Grow can realloc: a large block then grows in place or by remapping its pages,
    // without copying what it holds or touching fresh pages for it.
    std::unique_ptr<std::uint8_t, TFree> m_data;
    std::size_t m_capacity = 0;
    std::size_t m_size = 0;
    std::size_t m_position = 0;
};
