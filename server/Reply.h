// One reply as it goes to the wire: an ordered list of immutable segments. The first may be the reply's own
// bytes (the frame's length and the packet's head); the others are buffers shared with other replies (the chunks
// of a kept list), sent from where they are, never copied.
#pragma once

#include "server/ReplySegments.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

class TReply
{
public:
    // No reply at all.
    TReply() = default;
    // A reply made of `own` bytes, which only this reply holds, then the shared segments of `shared` in order.
    explicit TReply(std::string own, TReplySegments shared = {});

    // Puts `segment` (shared, never changed again) behind the bytes so far.
    void Append(TSharedBytes segment);

    bool Empty() const { return Size() == 0; }
    // All bytes, own and shared.
    std::size_t Size() const { return m_ends.empty() ? 0 : m_ends.back(); }
    // The bytes only this reply holds.
    std::size_t OwnSize() const { return m_own ? m_segments.front()->size() : 0; }
    // Every segment in order, the own bytes first.
    const TReplySegments& Segments() const { return m_segments; }
    // The segments other replies may hold too.
    std::span<const TSharedBytes> Shared() const;

    // The bytes from `offset` to the end of the segment that holds it (empty at the end).
    std::string_view Contiguous(std::size_t offset) const;
    // Fills up to `count` of `pieces` with the bytes from `offset` on, in order, and says how many it filled.
    std::size_t Gather(std::size_t offset, iovec* pieces, std::size_t count) const;
    // Sends the bytes from `offset` on to the socket `fd` with one call (no SIGPIPE); what send gives back.
    ssize_t SendFrom(int fd, std::size_t offset) const;

    // All bytes in one string: for checks, not for the wire.
    std::string Whole() const;

private:
    // The segment that holds the byte at `offset` (Segments().size() at the end).
    std::size_t SegmentAt(std::size_t offset) const;

    TReplySegments m_segments;
    std::vector<std::size_t> m_ends; // where each segment ends, counted from the reply's first byte
    bool m_own = false;              // the first segment is the reply's own
};
