// Frames: how one packet travels on a connection. One frame goes each way per connection, the same layout for
// request and reply:
//
//   offset 0, FrameHeaderSize (4) bytes   body length L, signed 32-bit little-endian, not scrambled
//   offset 4, L bytes                     the packet's component stream, every byte XORed with the protocol key
//
// Writing a frame:
//   std::uint8_t head[FrameHeaderSize];
//   EncodeFrameLength(head, body.size());        then send head and the body
//   or: std::string frame = MakeFrame(body);     head and body in one string
//
// Reading a frame, once the FrameHeaderSize head bytes are in:
//   const std::int32_t length = DecodeFrameLength(head);        may be negative: it comes from the wire
//   if (!FrameLengthAccepted(length, limit)) { give the frame up, allocating nothing for it }
//   otherwise read exactly `length` body bytes.
//
// Limits (the defaults; tests pass shorter ones):
//   MaxReplyLength           64 MiB  the largest reply body a client accepts
//   DefaultMaxRequestLength   1 MiB  the largest request body a server accepts unless configured otherwise
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::size_t FrameHeaderSize = 4;

inline constexpr std::int32_t MaxReplyLength = 64 * 1024 * 1024;
inline constexpr std::int32_t DefaultMaxRequestLength = 1024 * 1024;

// Writes the FrameHeaderSize length bytes for a body of `bodyLength` bytes (at most INT32_MAX) at `head`.
void EncodeFrameLength(std::uint8_t* head, std::size_t bodyLength);

// The body length announced by the FrameHeaderSize bytes at `head`.
std::int32_t DecodeFrameLength(const std::uint8_t* head);

// The limit policy shared by both ends: a length is taken when 0 <= length <= limit. A refused length is answered
// before anything is allocated for the body.
constexpr bool FrameLengthAccepted(std::int32_t length, std::int32_t limit)
{
    return length >= 0 && length <= limit;
}

// The whole frame for `body`: its length head, then the body bytes as they are.
std::string MakeFrame(std::string_view body);
