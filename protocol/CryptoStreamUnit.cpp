#include "protocol/CryptoStreamUnit.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Fixed-size inner blocks let the compiler vectorise the XOR at -O2 (its cheap cost model skips loops whose
// trip count it cannot see); the build's own instruction set is used, so every architecture compiles it.
constexpr std::size_t XorBlock = 64;

} // namespace

std::size_t TCryptoStream::Read(void* buffer, std::size_t count)
{
    const std::size_t n = Stream.Read(buffer, count);
    Decode(static_cast<std::uint8_t*>(buffer), n);
    return n;
}

std::size_t TCryptoStream::Write(const void* buffer, std::size_t count)
{
    if (count == 0) {
        return Stream.Write(buffer, 0);
    }
    const auto* source = static_cast<const std::uint8_t*>(buffer);
    // An inner stream that keeps its bytes in a block of its own (a memory stream) takes the encoded copy made
    // straight in that block: the same bytes, size and position as a write of the copy would leave.
    if (std::uint8_t* room = Stream.WriteInPlace(count)) {
        EncodeCopy(source, room, count);
        return count;
    }
    // The caller's bytes are never touched: one fresh block takes the encoded copy, which goes to the inner
    // stream in one write; what that write takes is the count returned.
    const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[count]);
    EncodeCopy(source, copy.get(), count);
    return Stream.Write(copy.get(), count);
}

std::int64_t TCryptoStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    return Stream.Seek(offset, origin);
}

void TCryptoStream::SetSize(std::int64_t newSize)
{
    Stream.SetSize(newSize);
}

void TCryptoStream::ReserveForWrite(std::size_t count)
{
    Stream.ReserveForWrite(count);
}

void TCryptoStream::EncodeCopy(const std::uint8_t* source, std::uint8_t* target, std::size_t count)
{
    std::memcpy(target, source, count);
    Encode(target, count);
}

void TXORCryptoStream::EncodeCopy(const std::uint8_t* source, std::uint8_t* target, std::size_t count)
{
    XorCopy(source, target, count, Key);
}

void TXORCryptoStream::Encode(std::uint8_t* buffer, std::size_t count)
{
    XorBytes(buffer, count, Key);
}

void TXORCryptoStream::Decode(std::uint8_t* buffer, std::size_t count)
{
    XorBytes(buffer, count, Key);
}

void XorBytes(std::uint8_t* buffer, std::size_t count, std::uint8_t key)
{
    std::size_t i = 0;
    for (; count - i >= XorBlock; i += XorBlock) {
        std::uint8_t* block = buffer + i;
        for (std::size_t j = 0; j < XorBlock; ++j) {
            block[j] ^= key;
        }
    }
    for (; i < count; ++i) {
        buffer[i] ^= key;
    }
}

void XorCopy(const std::uint8_t* __restrict source, std::uint8_t* __restrict target, std::size_t count,
             std::uint8_t key)
{
    std::size_t i = 0;
    for (; count - i >= XorBlock; i += XorBlock) {
        const std::uint8_t* from = source + i;
        std::uint8_t* to = target + i;
        for (std::size_t j = 0; j < XorBlock; ++j) {
            to[j] = from[j] ^ key;
        }
    }
    for (; i < count; ++i) {
        target[i] = source[i] ^ key;
    }
}
