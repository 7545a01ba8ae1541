// The server's listening sockets: every address a host name resolves to, one port for all of them.
#pragma once

#include "server/Descriptor.h"

#include <cstdint>
#include <string>
#include <vector>

struct TListenAddress
{
    std::string Text; // "127.0.0.1:8890", "[::1]:8890"
    std::uint16_t Port = 0;
    bool Tls = false; // a TLS listener
};

struct TListener
{
    TDescriptor Socket; // non-blocking, listening
    TListenAddress Address;
};

// Listens on every address of `host` at `port` (0: a free port, the same one on every address). Raises
// Exception when the name does not resolve, no address can be listened on, or the port is taken.
std::vector<TListener> BindListeners(const std::string& host, std::uint16_t port);

// "127.0.0.1:8890", "[::1]:8890".
std::string AddressText(const void* sockaddrStorage);
// The address alone, without the port: "127.0.0.1", "::1".
std::string HostText(const void* sockaddrStorage);
