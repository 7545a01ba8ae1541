#include "platform/tls/TlsSocket.h"

#include "platform/SocketError.h"

#include <cerrno>

TTlsClientSession* TTlsClientSocket::TlsSession() const
{
    // Every channel of this socket is made by MakeChannel below.
    return static_cast<TTlsClientSession*>(Channel());
}

std::unique_ptr<TSecureChannel> TTlsClientSocket::MakeChannel(std::uint32_t timeoutMs)
{
    if (!Tls) {
        return nullptr;
    }
    if (!Active()) {
        RaiseSocketError("Connect", ENOTCONN);
    }
    auto session = std::make_unique<TTlsClientSession>(Handle(), Host, Port, TlsOptions, timeoutMs);
    if (session->Trust() == TTlsTrust::TrustedNow) {
        // The user took time to answer: the server may have given up on this connection.
        session.reset();
        Close();
        Open();
        session = std::make_unique<TTlsClientSession>(Handle(), Host, Port, TlsOptions, timeoutMs);
    }
    return session;
}
