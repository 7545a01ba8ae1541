// In-memory streams for codec tests: a source that gives out few bytes per call, and a target that fails.
#pragma once

#include "platform/Classes.h"
#include "protocol/ValueStream.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

// Bytes written as a string of hex pairs, e.g. Bytes("06 05 41") (blanks ignored).
std::string Bytes(const std::string& hex);
// The inverse, "06 05 41".
std::string Hex(const std::string& bytes);

// A memory stream whose Read gives out at most `chunk` bytes per call, as TCP does.
class TDribbleStream : public TMemoryStream
{
public:
    explicit TDribbleStream(std::size_t chunk = 1) : m_chunk(chunk) {}
    std::size_t Read(void* buffer, std::size_t count) override;

private:
    std::size_t m_chunk;
};

// A memory stream that accepts only `limit` bytes in all, then takes nothing.
class TFailingStream : public TMemoryStream
{
public:
    explicit TFailingStream(std::size_t limit) : m_limit(limit) {}
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::uint8_t* WriteInPlace(std::size_t) override { return nullptr; }

private:
    std::size_t m_limit;
    std::size_t m_written = 0;
};

// A memory stream that records how many bytes each Read asked for and each Write handed over, and the size of
// each ReserveForWrite hint together with how many bytes had been written when it came.
class TRecordingStream : public TMemoryStream
{
public:
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::uint8_t* WriteInPlace(std::size_t) override { return nullptr; }
    void ReserveForWrite(std::size_t count) override;

    struct THint
    {
        std::size_t Count;
        std::size_t WrittenBefore;
    };
    std::vector<std::size_t> Reads;
    std::vector<std::size_t> Writes;
    std::vector<THint> Hints;
};

// A memory stream holding `bytes`, positioned at 0.
void Fill(TMemoryStream& stream, const std::string& bytes);
// The whole content of a memory stream.
std::string Content(const TMemoryStream& stream);

// The bytes that `put` writes through a TWriter.
std::string Written(const std::function<void(TWriter&)>& put);

// The message of the E thrown by `f`, or a marker when it throws something else or nothing.
template <class E, class F> std::string ThrownMessage(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return std::string("<other exception: ") + e.what() + ">";
    }
    return "<no exception>";
}
