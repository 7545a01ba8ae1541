// Scrambling streams.
//
// A TCryptoStream sits in front of another stream: writes are encoded on a copy before they reach it, reads are
// decoded in place after they come from it. Position and size are always those of the inner stream.
// TXORCryptoStream XORs every byte with a one-byte key; the transform is its own inverse and independent of
// position or how the data is cut into calls.
#pragma once

#include "platform/Classes.h"

#include <cstddef>
#include <cstdint>

class TCryptoStream : public TStream
{
public:
    // Borrows `stream`; destroying the scrambling stream leaves it untouched.
    explicit TCryptoStream(TStream& stream) : Stream(stream) {}

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    void SetSize(std::int64_t newSize) override;
    // Passed on to the inner stream. WriteInPlace stays declined: the bytes must be encoded on their way.
    void ReserveForWrite(std::size_t count) override;

    TStream& Stream;

protected:
    virtual void Encode(std::uint8_t* buffer, std::size_t count) = 0;
    virtual void Decode(std::uint8_t* buffer, std::size_t count) = 0;
    // Write's copy and Encode in one: `count` bytes of `source` encoded into `target`. The default copies, then
    // runs Encode on the copy; a transform that can do both in one pass overrides it.
    virtual void EncodeCopy(const std::uint8_t* source, std::uint8_t* target, std::size_t count);
};

class TXORCryptoStream : public TCryptoStream
{
public:
    using TCryptoStream::TCryptoStream;

    std::uint8_t Key = 0; // set right after construction, before the first read or write

protected:
    void Encode(std::uint8_t* buffer, std::size_t count) override;
    void Decode(std::uint8_t* buffer, std::size_t count) override;
    void EncodeCopy(const std::uint8_t* source, std::uint8_t* target, std::size_t count) override;
};

// XORs `count` bytes with `key` in place; written so that the compiler vectorises it.
void XorBytes(std::uint8_t* buffer, std::size_t count, std::uint8_t key);
// `target[i] = source[i] ^ key` for `count` bytes, in one vectorised pass; the two ranges must not overlap.
void XorCopy(const std::uint8_t* source, std::uint8_t* target, std::size_t count, std::uint8_t key);
