// A minimal serving end for exchange tests, and helpers that build protocol frames by hand.
//
// TTestServer listens on loopback at a free port and serves connections on its own thread (a TLoopbackPeer): it
// reads one request frame (four length bytes, least significant first, then the scrambled body), rebuilds the
// request with LoadPacket, binds the broker it was given, runs Execute and sends back the request itself, or a
// plain TPacket carrying the message when rebuilding or Execute raised. Then it waits for the client to close.
//
//   TTestServerBroker serverBroker;
//   TTestServer server(serverBroker);
//   TClientSocket socket;
//   socket.Host = server.Address();
//   socket.Port = server.Port();
//   SendPacket(socket, clientBroker, std::make_unique<TLoginPacket>(), options);
//
// RegisterPacketClasses() must have run (the constructor calls it).
#pragma once

#include "protocol/ConnectionUnit.h"
#include "tests/support/LoopbackPeer.h"

#include <cstdint>
#include <memory>
#include <string>

// The component stream of `object`, unscrambled, as SaveObject writes it.
std::string PacketStream(const TComponent& object);
// Every byte XORed with `key`.
std::string Scramble(std::string bytes, std::uint8_t key);
// A whole frame carrying `object`: length, then its component stream scrambled with the protocol key.
std::string PacketFrame(const TComponent& object);
// A frame carrying a plain TPacket whose ErrorText is `message` (Version 1).
std::string ErrorFrame(const std::string& message);

// One SendPacket exchange with a server on 127.0.0.1:`port`, every time limit `limitMs`. Returns the message
// raised, "(empty message)" for an exception without one, and an empty text when the exchange succeeded.
std::string ExchangeWith(std::uint16_t port, TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet,
                         std::uint32_t limitMs = 5000);

// The serving step without a socket: one scrambled request body in, one scrambled reply body out.
std::string ServeRequestBody(const std::string& scrambledRequest, TAbstractClientBroker& broker);

class TTestServer
{
public:
    // Borrows `broker`, which must outlive the server.
    explicit TTestServer(TAbstractClientBroker& broker, TLoopback family = TLoopback::IPv4);

    std::uint16_t Port() const { return m_peer.Port(); }
    std::string Address() const { return m_peer.Address(); }
    // Requests answered so far.
    int Served() const { return m_peer.Served(); }

private:
    TLoopbackPeer m_peer;
};
