// Inside the protocol module only: writing a run of values straight into a TWriter's buffer, and reading one
// straight from a TReader's.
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
#include <string>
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

// A record whose bytes are all in the reader's buffer is read in place in one run: Buffered gives the bytes the
// buffer holds from the reader's position to `end`, the Get...At helpers read one value each and return its end,
// or nullptr when the value is not wholly before `end` or not in the form they take (a long-form text, a wrong
// tag), and Advance consumes the bytes up to an end. A run that meets a value it does not take is read again from
// its start by the value-by-value path, which raises the failure if there is one.
class TReaderRun
{
public:
    static const std::uint8_t* Buffered(TReader& reader, const std::uint8_t*& end)
    {
        end = reader.m_buffer.data() + reader.m_end;
        return reader.m_buffer.data() + reader.m_position;
    }
    static void Advance(TReader& reader, const std::uint8_t* end)
    {
        reader.m_position = static_cast<std::size_t>(end - reader.m_buffer.data());
    }

    static const std::uint8_t* GetIntegerAt(const std::uint8_t* p, const std::uint8_t* end, std::int32_t& value)
    {
        if (end - p < 5) {
            return nullptr; // the widest form might not be all there; the value-by-value path reads it
        }
        switch (p[0]) {
        case TagInt8:
            value = static_cast<std::int8_t>(p[1]);
            return p + 2;
        case TagInt16:
            value = static_cast<std::int16_t>(DecodeFixed16(p + 1));
            return p + 3;
        case TagInt32:
            value = static_cast<std::int32_t>(DecodeFixed32(p + 1));
            return p + 5;
        default:
            return nullptr;
        }
    }
    // Short form only; reuses the string's storage.
    static const std::uint8_t* GetShortStringAt(const std::uint8_t* p, const std::uint8_t* end, std::string& text)
    {
        if (end - p < 2 || p[0] != TagShortString) {
            return nullptr;
        }
        const std::size_t length = p[1];
        if (static_cast<std::size_t>(end - p) - 2 < length) {
            return nullptr;
        }
        StoreText(text, p + 2, length);
        return p + 2 + length;
    }
    // `text` becomes the `length` bytes at `bytes`: within its storage when they fit (no call for a short copy),
    // else in one new block that takes only them (the old bytes are neither copied along nor zero-filled first).
    static void StoreText(std::string& text, const std::uint8_t* bytes, std::size_t length)
    {
        if (length > text.capacity()) {
            text.assign(reinterpret_cast<const char*>(bytes), length);
            return;
        }
        text.resize(length);
        TWriterRun::CopyTextBytes(text.data(), bytes, length);
    }
    static const std::uint8_t* GetBooleanAt(const std::uint8_t* p, const std::uint8_t* end, bool& value)
    {
        if (p == end) {
            return nullptr;
        }
        value = p[0] == TagTrue;
        return p + 1;
    }
};
