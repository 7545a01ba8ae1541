// Inside the protocol module only: writing a run of values straight into a TWriter's buffer.
//
// A record whose fields all fit what is left of the buffer is written with one room check for the whole run
// instead of one per value: Reserve gives where `count` bytes may go (nullptr when fewer are left), the Put...At
// helpers write one value each in the forms of ValueStream.h and return its end, and Commit takes the bytes up to
// that end. TWriter's own PutInteger and PutString use the same helpers, so each form is written once.
#pragma once

#include "platform/Coding.h"
#include "protocol/ValueStream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

class TWriterRun
{
public:
    // The most one integer takes (tag and 4 bytes).
    static constexpr std::size_t MaxIntegerBytes = 5;

    static std::uint8_t* Reserve(TWriter& writer, std::size_t count)
    {
        return FilerBufferSize - writer.m_used >= count ? writer.m_buffer.data() + writer.m_used : nullptr;
    }
    static void Commit(TWriter& writer, const std::uint8_t* end)
    {
        writer.m_used = static_cast<std::size_t>(end - writer.m_buffer.data());
    }

    // The smallest integer form: 2, 3 or 5 bytes.
    static std::uint8_t* PutIntegerAt(std::uint8_t* p, std::int32_t value)
    {
        const auto bits = static_cast<std::uint32_t>(value);
        if (value >= -128 && value <= 127) {
            p[0] = TagInt8;
            p[1] = static_cast<std::uint8_t>(bits);
            return p + 2;
        }
        if (value >= -32768 && value <= 32767) {
            p[0] = TagInt16;
            EncodeFixed16(p + 1, static_cast<std::uint16_t>(bits));
            return p + 3;
        }
        p[0] = TagInt32;
        EncodeFixed32(p + 1, bits);
        return p + 5;
    }
    // A text of at most 255 bytes in short form: 2 + its length.
    static std::uint8_t* PutShortStringAt(std::uint8_t* p, std::string_view text)
    {
        p[0] = TagShortString;
        p[1] = static_cast<std::uint8_t>(text.size());
        CopyTextBytes(p + 2, text.data(), text.size());
        return p + 2 + text.size();
    }
    static std::uint8_t* PutBooleanAt(std::uint8_t* p, bool value)
    {
        *p = value ? TagTrue : TagFalse;
        return p + 1;
    }

    // memcpy without the call for the short texts records are made of: two overlapping fixed-size moves, each
    // inside both ranges, cover any length up to 32.
    static void CopyTextBytes(void* target, const void* source, std::size_t count)
    {
        auto* to = static_cast<unsigned char*>(target);
        const auto* from = static_cast<const unsigned char*>(source);
        if (count > 16 && count <= 32) {
            std::memcpy(to, from, 16);
            std::memcpy(to + count - 16, from + count - 16, 16);
        } else if (count >= 8 && count <= 16) {
            std::memcpy(to, from, 8);
            std::memcpy(to + count - 8, from + count - 8, 8);
        } else if (count >= 4 && count < 8) {
            std::memcpy(to, from, 4);
            std::memcpy(to + count - 4, from + count - 4, 4);
        } else if (count > 32) {
            std::memcpy(to, from, count);
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                to[i] = from[i];
            }
        }
    }
};
