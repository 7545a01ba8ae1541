/*
 * Keeps a reply as separate buffers with their running end offsets, so a byte offset is turned
 * into a segment by binary search. Gather lists the pieces that remain from an offset and SendFrom
 * hands them to the socket. Nothing here remembers how much was sent, so the caller must advance
 * the offset by the returned count.
 */
#include "server/Reply.h"

#include <algorithm>
#include <memory>
#include <sys/socket.h>

namespace {

// Pieces handed to one send call.
constexpr std::size_t MaxPiecesPerSend = 64;

} // namespace

TReply::TReply(std::string own, TReplySegments shared)
{
    m_segments.reserve(1 + shared.size());
    m_ends.reserve(1 + shared.size());
    Append(std::make_shared<const std::string>(std::move(own)));
    m_own = true;
    for (TSharedBytes& segment : shared) {
        Append(std::move(segment));
    }
}

void TReply::Append(TSharedBytes segment)
{
    // The size is read before the move empties the pointer. Sizes 4, 0 and 6 give ends 4, 4 and
    // 10.
    m_ends.push_back(Size() + segment->size());
    m_segments.push_back(std::move(segment));
}

std::span<const TSharedBytes> TReply::Shared() const
{
    return std::span<const TSharedBytes>(m_segments).subspan(m_own ? 1 : 0);
}

// With ends 4, 4 and 10, offset 4 gives index 2 and offset 10 gives 3, one past the last.
std::size_t TReply::SegmentAt(std::size_t offset) const
{
    // The first segment ending behind `offset`: empty segments end where they start and are passed over.
    return static_cast<std::size_t>(std::upper_bound(m_ends.begin(), m_ends.end(), offset) - m_ends.begin());
}

std::string_view TReply::Contiguous(std::size_t offset) const
{
    const std::size_t index = SegmentAt(offset);
    if (index == m_segments.size()) {
        return {};
    }
    const std::string& segment = *m_segments[index];
    return std::string_view(segment).substr(offset - (m_ends[index] - segment.size()));
}

std::size_t TReply::Gather(std::size_t offset, iovec* pieces, std::size_t count) const
{
    std::size_t filled = 0;
    for (std::size_t index = SegmentAt(offset); index < m_segments.size() && filled < count; ++index) {
        const std::string& segment = *m_segments[index];
        const std::size_t start = m_ends[index] - segment.size();
        // Only the first piece can start inside its segment; for later ones skip is 0.
        const std::size_t skip = offset > start ? offset - start : 0;
        if (segment.size() > skip) {
            pieces[filled].iov_base = const_cast<char*>(segment.data() + skip);
            pieces[filled].iov_len = segment.size() - skip;
            ++filled;
        }
    }
    return filled;
}

ssize_t TReply::SendFrom(int fd, std::size_t offset) const
{
    iovec pieces[MaxPiecesPerSend];
    msghdr message{};
    message.msg_iov = pieces;
    // A reply with more than 64 non-empty pieces left needs further calls.
    message.msg_iovlen = Gather(offset, pieces, MaxPiecesPerSend);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

std::string TReply::Whole() const
{
    std::string whole;
    whole.reserve(Size());
    for (const TSharedBytes& segment : m_segments) {
        whole += *segment;
    }
    return whole;
}
