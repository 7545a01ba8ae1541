// Turns the body of one request frame into the bytes of the reply frame. No sockets here.
//
// The body is unscrambled with the protocol key and rebuilt as one of the seven packet classes; the packet is
// bound to a fresh TServerBroker and executed. The reply is the request packet itself with ErrorText empty or,
// when Execute raises, a plain TPacket whose ErrorText is the message (Version as the request's). A body that
// cannot be rebuilt as a packet gets the error reply "Неизвестный запрос.". No reply carries a password: every
// Password field goes out empty.
#pragma once

#include "server/ServerBroker.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct THandledRequest
{
    std::string Frame;        // the whole reply frame: 4 length bytes, then the scrambled body
    std::string RequestClass; // class of the rebuilt request, "-" when the body could not be rebuilt
    std::string Outcome;      // "ok", or the error text sent back, as UTF-8 (for the log; never a password)
    bool Ok = false;
};

// A request body rebuilt as its packet, or why it could not be.
struct TParsedRequest
{
    std::unique_ptr<TPacket> Packet; // null when the body is not a packet
    std::string Failure;             // why, for the log
};

class TRequestHandler
{
public:
    // Borrows `services`, which must outlive the handler. Safe to call from many threads at once.
    explicit TRequestHandler(TServerServices& services) : m_services(services) {}
    TRequestHandler(const TRequestHandler&) = delete;
    TRequestHandler& operator=(const TRequestHandler&) = delete;

    THandledRequest Handle(const std::uint8_t* body, std::size_t size) const { return Execute(Parse(body, size)); }

    // Handle in two steps: rebuild the packet, then execute it and make the reply.
    static TParsedRequest Parse(const std::uint8_t* body, std::size_t size);
    THandledRequest Execute(TParsedRequest request) const;

    // True when executing `request` reads and changes only the sessions in memory (a logout, a sessions list
    // without stops, a body that is no packet): no hashing and no database, so it may run on the network loop.
    static bool TouchesOnlySessions(const TParsedRequest& request);

private:
    TServerServices& m_services;
};

// The reply frame of `packet`: its component stream, scrambled, behind its length.
std::string EncodeReplyFrame(const TPacket& packet);
