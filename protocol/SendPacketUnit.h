// One request/reply exchange over a fresh TCP connection: one frame each way (protocol/Frame.h).
#pragma once

#include "platform/Sockets.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/Frame.h"

#include <cstdint>
#include <functional>
#include <memory>

// Limit of every single socket read and write, in milliseconds. Twice it bounds the wait for the first reply
// bytes; once it is the budget of the loop that collects the reply body.
inline constexpr std::uint32_t Timeout = 60000;

// Messages of the exchange (Windows-1251).
const std::string& SCannotConnect(); // "Невозможно установить связь с сервером."
const std::string& SOpenFailed();    // "Ошибка открытия соединения."
const std::string& SClientTimeout(); // "Превышено время ожидания клиента."
// SUnknownRequest, shared with the serving end, is in ConnectionUnit.h.

// What tests may shorten or replace; the defaults are the real values.
struct TExchangeOptions
{
    std::uint32_t Timeout = ::Timeout;              // per read/write, and the body loop's budget
    std::uint32_t FirstWait = 2 * ::Timeout;        // wait for the first reply bytes
    std::function<std::uint32_t()> TickCount = {};  // empty: the system's GetTickCount
    std::int32_t MaxReplyLength = ::MaxReplyLength; // a longer (or negative) announced length: incomplete reply
    TObjectMaker MakeReply = {};                    // how the reply is made (LoadPacket); empty: its class's Create
};

// Binds `packet` to `broker`, prepares it, sends it on `socket` (Host and Port set, closed on entry), waits for
// the reply, rebuilds and completes it against `broker`. The request is owned from the call on and freed on every
// path; the socket ends closed on every path. Failures raise Exception with the user's message.
void SendPacket(TClientSocket& socket, TAbstractClientBroker& broker, std::unique_ptr<TPacket> packet,
                const TExchangeOptions& options = {});

class TCryptoStream;

// The reply's last two steps, once its body is collected: `body` is the scrambling stream over the collected
// (still scrambled) bytes and `announced` the length the reply frame announced. Too few or too many bytes give
// SClientTimeout, a stream that is not one of the packet classes gives SUnknownRequest, each carried by a plain
// TPacket; the reply is then bound to `broker` and completed, so those messages (or the reply's ErrorText) are
// raised here. SendPacket runs every collected reply through it.
void CompleteReply(TCryptoStream& body, std::int64_t announced, TAbstractClientBroker& broker,
                   const TObjectMaker& make = {});
