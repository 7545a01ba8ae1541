// A client socket that can run its connection inside TLS (platform/tls/Tls.h): what a program that speaks TLS uses
// in place of the plain TClientSocket (platform/Sockets.h), everywhere a TClientSocket is taken.
#pragma once

#include "platform/Sockets.h"
#include "platform/tls/Tls.h"

#include <cstdint>
#include <memory>

class TTlsClientSocket : public TClientSocket
{
public:
    // Off: the plain protocol. On: the connection runs inside TLS, whose handshake a stream made on the open socket
    // makes (StartChannel); closing ends the session.
    bool Tls = false;
    TTlsClientOptions TlsOptions;

    // The TLS session of the open socket; nullptr for a plain one or before StartChannel.
    TTlsClientSession* TlsSession() const;

protected:
    // With the Tls flag: the handshake on the open socket within `timeoutMs` (ESocketError "Connect error %d, %s"
    // on a closed socket, or when the handshake or the certificate fails); a certificate trusted by an answer just
    // given is followed by a fresh connection and handshake, since the server may have given up meanwhile.
    std::unique_ptr<TSecureChannel> MakeChannel(std::uint32_t timeoutMs) override;
};
