#include "protocol/CryptoStreamUnit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <typeinfo>

namespace {

// Writes are scrambled through a stack block of this size, so no write allocates; a codec writer hands over
// at most one 4096-byte buffer at a time, which then reaches the inner stream as one write.
constexpr std::size_t EncodeChunk = 8192;

// Fixed-size inner blocks let the compiler vectorise the XOR at -O2 (its cheap cost model skips loops whose
// trip count it cannot see).
constexpr std::size_t XorBlock = 64;

// The copy that every scrambled write makes, in one pass. The reads of the caller's bytes bound it, so the build
// also carries an AVX2 version, picked at load time where the processor has it (doubling the width of each load).
[[gnu::target_clones("avx2", "default")]] void XorCopyBlocks(const std::uint8_t* __restrict source,
                                                             std::uint8_t* __restrict target, std::size_t count,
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
    // Over a memory stream (the exchange's case) the copy is encoded straight into the stream's block, which
    // then holds exactly what a write of the encoded copy would have left there.
    // Exactly a TMemoryStream: a class derived from it may write differently.
    if (typeid(Stream) == typeid(TMemoryStream)) {
        EncodeCopy(source, static_cast<TMemoryStream&>(Stream).Extend(count), count);
        return count;
    }
    // The caller's bytes are never touched: each piece is copied, encoded and written from the copy.
    std::array<std::uint8_t, EncodeChunk> copy;
    std::size_t done = 0;
    while (done < count) {
        const std::size_t piece = std::min(count - done, copy.size());
        EncodeCopy(source + done, copy.data(), piece);
        const std::size_t written = Stream.Write(copy.data(), piece);
        done += written;
        if (written != piece) {
            break;
        }
    }
    return done;
}

std::int64_t TCryptoStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    return Stream.Seek(offset, origin);
}

void TCryptoStream::SetSize(std::int64_t newSize)
{
    Stream.SetSize(newSize);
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

void XorCopy(const std::uint8_t* source, std::uint8_t* target, std::size_t count, std::uint8_t key)
{
    XorCopyBlocks(source, target, count, key);
}
