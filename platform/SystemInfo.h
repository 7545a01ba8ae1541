// Clock and machine facts the protocol needs.
#pragma once

#include <cstdint>
#include <string>

// Milliseconds since an arbitrary start, as a 32-bit counter that wraps about every 49.7 days.
std::uint32_t GetTickCount();

// The local computer's name, at most `maxBytes` bytes (the host name; empty when it cannot be read).
std::string GetComputerName(std::size_t maxBytes = 63);
