// The socket layer's failure, shared by the plain socket (platform/Sockets.h) and the channels layered over it
// (platform/SecureChannel.h).
#pragma once

#include "platform/SysUtils.h"

#include <string>
#include <utility>

// What a failure tells about the peer, where the socket layer can tell it.
enum class TSocketFault
{
    Other,
    NotTls, // a TLS handshake met a peer that does not speak TLS
};

// A socket call that could not be started: "%s error %d, %s" with "Read"/"Write"/..., errno and its text.
class ESocketError : public Exception
{
public:
    explicit ESocketError(std::string message, TSocketFault fault = TSocketFault::Other)
        : Exception(std::move(message)), m_fault(fault)
    {
    }

    TSocketFault Fault() const { return m_fault; }

private:
    TSocketFault m_fault;
};

// Raises ESocketError "`operation` error %d, %s" with `code` (an errno value) and the system's text for it.
[[noreturn]] void RaiseSocketError(const char* operation, int code);
