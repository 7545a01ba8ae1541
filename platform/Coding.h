// Fixed-width little-endian integers in byte buffers.
//
//   EncodeFixed16(dst, v)   writes the 2 bytes of v at dst, least significant first
//   EncodeFixed32(dst, v)   writes the 4 bytes of v at dst, least significant first
//   DecodeFixed16(src)      reads 2 such bytes back as an unsigned value
//   DecodeFixed32(src)      reads 4 such bytes back as an unsigned value
//
// A signed value goes through its two's complement bits: EncodeFixed32(dst, static_cast<std::uint32_t>(v)) and
// static_cast<std::int32_t>(DecodeFixed32(src)). Neither dst nor src needs any alignment; the byte-wise forms
// below compile to single loads and stores on little-endian machines and stay correct on any other.
#pragma once

#include <cstdint>

inline void EncodeFixed16(std::uint8_t* dst, std::uint16_t value)
{
    dst[0] = static_cast<std::uint8_t>(value);
    dst[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void EncodeFixed32(std::uint8_t* dst, std::uint32_t value)
{
    dst[0] = static_cast<std::uint8_t>(value);
    dst[1] = static_cast<std::uint8_t>(value >> 8);
    dst[2] = static_cast<std::uint8_t>(value >> 16);
    dst[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint16_t DecodeFixed16(const std::uint8_t* src)
{
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(src[0]) | static_cast<std::uint16_t>(src[1]) << 8);
}

inline std::uint32_t DecodeFixed32(const std::uint8_t* src)
{
    return static_cast<std::uint32_t>(src[0]) | static_cast<std::uint32_t>(src[1]) << 8 |
           static_cast<std::uint32_t>(src[2]) << 16 | static_cast<std::uint32_t>(src[3]) << 24;
}

// The same on char buffers (std::string storage).
inline void EncodeFixed32(char* dst, std::uint32_t value)
{
    EncodeFixed32(reinterpret_cast<std::uint8_t*>(dst), value);
}

inline std::uint32_t DecodeFixed32(const char* src)
{
    return DecodeFixed32(reinterpret_cast<const std::uint8_t*>(src));
}
