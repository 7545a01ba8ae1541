// Turns the body of one request frame into the bytes of the reply frame. No sockets here.
//
// The body is unscrambled with the protocol key and rebuilt as one of the seven packet classes; the packet is
// bound to a fresh TServerBroker and executed. The reply is the request packet itself with ErrorText empty or,
// when Execute raises, a plain TPacket whose ErrorText is the message (Version as the request's). A body that
// cannot be rebuilt as a packet gets the error reply "Неизвестный запрос.". No reply carries a password: every
// Password field goes out empty. Bytes after the packet's last field are neither read nor examined.
//
// The users list of a users reply is sent from an encoded copy that the handler keeps until the store changes
// (through this server or, as SQLite's data_version tells, another process), so a refresh of a long list costs
// neither a query and an encode nor a copy: every users reply holds the same immutable buffer as its Tail. One
// list is built at a time; requests that need a new list meanwhile wait for that build and take its result.
#pragma once

#include "server/RequestReport.h"
#include "server/ServerBroker.h"
#include "server/UserStore.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct THandledRequest
{
    std::string Frame; // the reply frame: 4 length bytes (counting Tail too), then the scrambled body up to Tail
    // Bytes that follow Frame on the wire, shared by every reply that sends them (the kept users list); null
    // when Frame is the whole reply.
    std::shared_ptr<const std::string> Tail;
    std::string RequestClass; // class of the rebuilt request, "-" when the body could not be rebuilt
    std::string Outcome;      // "ok", or the error text sent back, as UTF-8 (for the log; never a password)
    bool Ok = false;
    TRequestReport Report; // what the request was and did, for the audit trail and the metrics

    // Frame followed by Tail: the reply as the client receives it.
    std::string Whole() const { return Tail ? Frame + *Tail : Frame; }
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

    // `peer`: the client's address as the log shows it ("127.0.0.1:40000", "[::1]:40000"), empty when unknown;
    // the login throttle counts failures by its address part.
    THandledRequest Handle(const std::uint8_t* body, std::size_t size, std::string_view peer = {}) const
    {
        return Execute(Parse(body, size), peer);
    }

    // Handle in two steps: rebuild the packet, then execute it and make the reply.
    static TParsedRequest Parse(const std::uint8_t* body, std::size_t size);
    // Every wait for the store ends `StoreTimeout` after `received`.
    THandledRequest Execute(TParsedRequest request, std::string_view peer = {},
                            std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now()) const;

    // The address part of a peer text: "127.0.0.1:40000" gives "127.0.0.1", "[::1]:40000" gives "::1".
    static std::string PeerAddress(std::string_view peer);

    // True when executing `request` reads and changes only the sessions in memory (a logout, a sessions list
    // without stops, a body that is no packet): no hashing and no database, so it may run on the network loop.
    static bool TouchesOnlySessions(const TParsedRequest& request);

private:
    struct TUsersCache;

    // The reply of a users request whose broker deferred the list: its own head, the kept list as Tail.
    void EncodeUsersReply(const TRegUserPacket& packet, THandledRequest& result) const;
    // The scrambled users list as it stands in the store now.
    std::shared_ptr<const std::string> UsersListBytes() const;

    TServerServices& m_services;
    mutable std::mutex m_buildMutex; // held while a list is built: one build at a time
    mutable std::mutex m_cacheMutex;
    mutable std::shared_ptr<const std::string> m_usersBytes; // null: nothing kept
    mutable TStoreVersion m_usersVersion;
};

// The reply frame of `packet`: its component stream, scrambled, behind its length.
std::string EncodeReplyFrame(const TPacket& packet);
