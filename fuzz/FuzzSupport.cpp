/*
 * Moves bytes between raw fuzz input and memory streams, and turns a failed check into an abort.
 */
#include "fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>

void Fill(TMemoryStream& stream, const std::uint8_t* data, std::size_t size)
{
    stream.Clear();
    // With no bytes, `data` is not touched at all.
    if (size != 0) {
        stream.WriteBuffer(data, size);
    }
    stream.SetPosition(0);
}

std::string Content(const TMemoryStream& stream)
{
    return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Length());
}

void Fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
    std::abort();
}
