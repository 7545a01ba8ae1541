// The server the client window last used, read from its settings (settings/ClientStore.h: "Host", "Port" and
// "MaxReplyMiB"). Without QtCore in the build the store is not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct TClientServer
{
    std::optional<std::string> Host; // Windows-1251, as the window keeps it
    std::optional<std::int32_t> Port;
    std::optional<std::int32_t> MaxReplyMiB;
};

// What the store holds; a missing, unreadable or malformed value is left out.
TClientServer ReadClientServer();
