/*
 * Converts body lengths to and from the four-byte head and assembles whole frames.
 */
#include "protocol/Frame.h"

#include "platform/Coding.h"

void EncodeFrameLength(std::uint8_t* head, std::size_t bodyLength)
{
    EncodeFixed32(head, static_cast<std::uint32_t>(bodyLength));
}

std::int32_t DecodeFrameLength(const std::uint8_t* head)
{
    // Head bytes FF FF FF FF come back as -1, which FrameLengthAccepted refuses.
    return static_cast<std::int32_t>(DecodeFixed32(head));
}

std::string MakeFrame(std::string_view body)
{
    std::string frame(FrameHeaderSize + body.size(), '\0');
    EncodeFrameLength(reinterpret_cast<std::uint8_t*>(frame.data()), body.size());
    body.copy(frame.data() + FrameHeaderSize, body.size());
    return frame;
}
