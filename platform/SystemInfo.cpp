/*
 * Reads the monotonic clock and the host name through POSIX calls, keeping no state between calls.
 */
#include "platform/SystemInfo.h"

#include <array>
#include <cstring>
#include <time.h>
#include <unistd.h>

std::uint32_t GetTickCount()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so 4294967296 ms becomes 0; unsigned subtraction still measures
    // across that wrap.
    return static_cast<std::uint32_t>(ms);
}

std::string GetComputerName(std::size_t maxBytes)
{
    std::array<char, 256> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return {};
    }
    std::string name(buffer.data(), strnlen(buffer.data(), buffer.size()));
    if (name.size() > maxBytes) {
        name.resize(maxBytes);
    }
    return name;
}
