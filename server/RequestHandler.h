// Turns the body of one request frame into the bytes of the reply frame. No sockets here.
//
// The body is unscrambled with the protocol key and rebuilt as one of the seven packet classes; the packet is
// bound to a fresh TServerBroker and executed. The reply is the request packet itself with ErrorText empty or,
// when Execute raises, a plain TPacket whose ErrorText is the message (Version as the request's). A body that
// cannot be rebuilt as a packet gets the error reply "Неизвестный запрос.". No reply carries a password: every
// Password field goes out empty. Bytes after the packet's last field are neither read nor examined.
//
// The lists of a users or a sessions reply are sent from their kept wire form (TUsersListCache, the session
// table's own records) as shared segments: a list reply costs neither a query nor an encode of every record, and
// no copy of them.
#pragma once

#include "server/Reply.h"
#include "server/RequestReport.h"
#include "server/ServerBroker.h"
#include "server/UserStore.h"
#include "server/UsersListCache.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct THandledRequest
{
    // The reply frame: its own bytes (4 length bytes, then the scrambled body), and behind them for a list the
    // kept records it shares with other replies. Empty when the request gets no reply.
    TReply Reply;
    // The rebuilt request's class as the log line shows it ("-" when the body could not be rebuilt); the loop
    // decides nothing by it: what the request was is Report.Kind.
    std::string_view RequestName = "-";
    std::string Outcome; // "ok", or the error text sent back, as UTF-8 (for the log; never a password)
    bool Ok = false;     // Report.Outcome is Ok
    // What the request was and did (its kind, its outcome), for the loop, the audit trail and the metrics.
    TRequestReport Report;
    // The sign of the session a login opened: the session ends when the reply is not delivered. Empty otherwise.
    std::string LoginSign;
};

// A request body rebuilt as its packet, or why it could not be.
struct TParsedRequest
{
    TParsedRequest() = default;
    // `packet` (may be null), its kind read from its class and records.
    explicit TParsedRequest(std::unique_ptr<TPacket> packet);

    std::unique_ptr<TPacket> Packet;        // null when the body is not a packet
    TRequestKind Kind = TRequestKind::None; // None also for a packet class the server does not serve
    std::string Failure;                    // why, for the log
};

class TRequestHandler
{
public:
    // Borrows `services`, which must outlive the handler. Safe to call from many threads at once.
    explicit TRequestHandler(TServerServices& services) : m_services(services), m_usersList(services.Store) {}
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

    // The result of `request` left unserved (`outcome`, `logText` for the log): with `errorText` an error reply
    // carrying it, without one no reply at all.
    static THandledRequest Unserved(const TParsedRequest& request, TRequestOutcome outcome, std::string logText,
                                    const std::string* errorText = nullptr);

    // The kept users list: where changes the store cannot see are told.
    TUsersListCache& UsersList() const { return m_usersList; }

private:
    TServerServices& m_services;
    mutable TUsersListCache m_usersList;
};

// The reply frame of `packet`: its component stream, scrambled, behind its length.
std::string EncodeReplyFrame(const TPacket& packet);
