/*
 * Converts between hex text and raw bytes, and wraps a memory stream so that tests can shorten,
 * cut off or log its transfers. The stream overrides adjust or record the byte count, then leave
 * the copying to the base class. Fill prepares a stream for reading, while Written collects what a
 * callback sends through a writer.
 */
#include "tests/support/TestStreams.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

std::string Bytes(const std::string& hex)
{
    std::string out;
    // -1 means no high digit is pending. Blanks leave it alone, so "4 1" also gives one byte.
    int nibble = -1;
    for (const char c : hex) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ') {
            continue;
        } else {
            throw std::invalid_argument("bad hex literal");
        }
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    if (nibble >= 0) {
        throw std::invalid_argument("odd hex literal");
    }
    return out;
}

std::string Hex(const std::string& bytes)
{
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Without the cast, a negative char such as F0 would widen to FFFFFFF0 and be cut to
        // "FFF".
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(bytes[i]));
        if (i != 0) {
            out.push_back(' ');
        }
        out += buf;
    }
    return out;
}

std::size_t TDribbleStream::Read(void* buffer, std::size_t count)
{
    return TMemoryStream::Read(buffer, std::min(count, m_chunk));
}

std::size_t TFailingStream::Write(const void* buffer, std::size_t count)
{
    // With limit 5 and 3 written, a count of 4 becomes 2, then later calls get 0. m_written never
    // passes m_limit, so the unsigned subtraction cannot wrap.
    const std::size_t n = std::min(count, m_limit - m_written);
    m_written += n;
    return TMemoryStream::Write(buffer, n);
}

std::size_t TRecordingStream::Read(void* buffer, std::size_t count)
{
    Reads.push_back(count);
    return TMemoryStream::Read(buffer, count);
}

std::size_t TRecordingStream::Write(const void* buffer, std::size_t count)
{
    Writes.push_back(count);
    return TMemoryStream::Write(buffer, count);
}

void TRecordingStream::ReserveForWrite(std::size_t count)
{
    Hints.push_back({count, Length()});
    TMemoryStream::ReserveForWrite(count);
}

void Fill(TMemoryStream& stream, const std::string& bytes)
{
    stream.Clear();
    stream.WriteBuffer(bytes.data(), bytes.size());
    // Rewinds, so the next read starts at the first byte.
    stream.SetPosition(0);
}

std::string Content(const TMemoryStream& stream)
{
    return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Length());
}

std::string Written(const std::function<void(TWriter&)>& put)
{
    TMemoryStream stream;
    {
        TWriter writer(stream);
        put(writer);
        // Pushes out bytes the writer still buffers before Content copies the stream.
        writer.FlushBuffer();
    }
    return Content(stream);
}
