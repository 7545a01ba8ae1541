// Where the server is when nothing else names it: the client window, kolvane-admin and kolvane-server's listener
// all fall back to this host and port.
#pragma once

#include <cstdint>

inline constexpr const char* DefaultHost = "localhost";
inline constexpr std::int32_t DefaultPort = 8890;
