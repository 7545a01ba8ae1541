/*
 * Turns short transfers into exceptions for any stream, and implements a memory stream over one
 * reallocated block. Writes go through Extend, which makes room, zero-fills any gap and advances
 * size and position before the bytes exist; Write then copies to the returned address. Writes and
 * SetSize enlarge the block through Grow, explicit reservations go straight to Resize, and
 * capacity never shrinks. Either route may move the block, so a pointer into it holds only until
 * the next growth.
 */
#include "platform/Classes.h"

#include "platform/SysUtils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

std::int64_t TStream::Size()
{
    const std::int64_t position = Seek(0, TSeekOrigin::soCurrent);
    const std::int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(position, TSeekOrigin::soBeginning);
    return size;
}

void TStream::ReadBuffer(void* buffer, std::size_t count)
{
    // Read is called once, so a partial transfer raises too, with the position wherever Read left
    // it.
    if (count != 0 && Read(buffer, count) != count) {
        throw EReadError(SReadError);
    }
}

void TStream::WriteBuffer(const void* buffer, std::size_t count)
{
    if (count != 0 && Write(buffer, count) != count) {
        throw EWriteError(SWriteError);
    }
}

std::uint8_t* TStream::WriteInPlace(std::size_t /*count*/)
{
    return nullptr;
}

void TStream::ReserveForWrite(std::size_t /*count*/) {}

std::uint8_t* TMemoryStream::WriteInPlace(std::size_t count)
{
    return Extend(count);
}

void TMemoryStream::ReserveForWrite(std::size_t count)
{
    // Subtracting avoids a wrapped sum; a hint too large to add is ignored, and Extend raises if
    // such a write follows.
    if (count <= std::numeric_limits<std::size_t>::max() - m_position) {
        Reserve(m_position + count);
    }
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count)
{
    // Seek may leave the position past the end, where the subtraction below would wrap.
    if (m_position >= m_size) {
        return 0;
    }
    const std::size_t n = std::min(count, m_size - m_position);
    std::memcpy(buffer, m_data.get() + m_position, n);
    m_position += n;
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count)
{
    if (count == 0) {
        return 0;
    }
    std::memcpy(Extend(count), buffer, count);
    return count;
}

std::uint8_t* TMemoryStream::Extend(std::size_t count)
{
    if (count > std::numeric_limits<std::size_t>::max() - m_position) {
        throw EStreamError("Out of memory while expanding memory stream");
    }
    // With size 10, position 15 and count 4, end is 19: bytes 10 to 14 become zero and the caller
    // gets offset 15.
    const std::size_t end = m_position + count;
    if (end > m_capacity) {
        Grow(end);
    }
    if (m_position > m_size) {
        // A write past the end fills the gap with zero bytes.
        std::memset(m_data.get() + m_size, 0, m_position - m_size);
    }
    // Taken only after Grow, which may have moved the block.
    std::uint8_t* at = m_data.get() + m_position;
    m_position = end;
    m_size = std::max(m_size, end);
    return at;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    std::int64_t base = 0;
    switch (origin) {
    case TSeekOrigin::soBeginning:
        base = 0;
        break;
    case TSeekOrigin::soCurrent:
        base = static_cast<std::int64_t>(m_position);
        break;
    case TSeekOrigin::soEnd:
        base = static_cast<std::int64_t>(m_size);
        break;
    }
    std::int64_t target = base + offset;
    if (target < 0) {
        target = 0;
    }
    m_position = static_cast<std::size_t>(target);
    return target;
}

void TMemoryStream::SetSize(std::int64_t newSize)
{
    if (newSize < 0) {
        newSize = 0;
    }
    const auto size = static_cast<std::size_t>(newSize);
    if (size > m_capacity) {
        Grow(size);
    }
    if (size > m_size) {
        // These bytes may hold old data from before a shrink or Clear.
        std::memset(m_data.get() + m_size, 0, size - m_size);
    }
    m_size = size;
    m_position = std::min(m_position, m_size);
}

void TMemoryStream::Clear()
{
    m_size = 0;
    m_position = 0;
}

void TMemoryStream::Reserve(std::size_t capacity)
{
    if (capacity > m_capacity) {
        Resize(capacity);
    }
}

void TMemoryStream::Grow(std::size_t needed)
{
    // Geometric growth, so appending piece by piece stays linear.
    std::size_t capacity = std::max<std::size_t>(m_capacity, 256);
    while (capacity < needed) {
        // From an empty block, needed 1000 gives 256, 512, 1024; when doubling would overflow,
        // needed itself is used.
        capacity = capacity > std::numeric_limits<std::size_t>::max() / 2 ? needed : capacity * 2;
    }
    Resize(capacity);
}

void TMemoryStream::Resize(std::size_t capacity)
{
    // On failure realloc leaves the old block alive and still owned by m_data, so ownership is
    // released only after success.
    void* data = std::realloc(m_data.get(), capacity);
    if (data == nullptr) {
        throw std::bad_alloc();
    }
    (void)m_data.release();
    m_data.reset(static_cast<std::uint8_t*>(data));
    m_capacity = capacity;
}

void TMemoryStream::TFree::operator()(std::uint8_t* block) const noexcept
{
    std::free(block);
}
