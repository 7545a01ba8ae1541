#include "server/RequestHandler.h"

#include "platform/Cp1251.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"
#include "protocol/ConnectionUnit.h"
#include "server/ServerMessages.h"
#include "server/UserStore.h"

#include <new>

namespace {

// A log-safe copy: control bytes (a newline from the wire included) become '?'.
std::string LogText(std::string_view cp1251)
{
    std::string text = Cp1251ToUtf8(cp1251);
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return text;
}

void ClearPasswords(TRegUserList& users)
{
    for (int i = 0; i < users.Count(); ++i) {
        if (TRegUser* user = users.Items(i))
            user->Password.clear();
    }
}

// Passwords never leave the server, not even the one a login request brought.
void ClearPasswords(TPacket& packet)
{
    if (auto* login = dynamic_cast<TLoginPacket*>(&packet))
        login->Password.clear();
    else if (auto* sessions = dynamic_cast<TActiveUserPacket*>(&packet))
        ClearPasswords(sessions->Users);
    else if (auto* users = dynamic_cast<TRegUserPacket*>(&packet))
        ClearPasswords(users->Users);
}

} // namespace

std::string EncodeReplyFrame(const TPacket& packet)
{
    TMemoryStream body;
    {
        TXORCryptoStream scrambler(body);
        scrambler.Key = ProtocolKey;
        SaveObject(scrambler, packet);
    }
    const auto length = static_cast<std::uint32_t>(body.Length());
    std::string frame;
    frame.reserve(4 + body.Length());
    for (int shift = 0; shift < 32; shift += 8)
        frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    frame.append(reinterpret_cast<const char*>(body.Memory()), body.Length());
    return frame;
}

TParsedRequest TRequestHandler::Parse(const std::uint8_t* body, std::size_t size)
{
    TParsedRequest parsed;
    try {
        TMemoryStream memory;
        if (size > 0)
            memory.WriteBuffer(body, size);
        memory.SetPosition(0);
        TXORCryptoStream scrambler(memory);
        scrambler.Key = ProtocolKey;
        parsed.Packet = LoadPacket(scrambler);
        if (memory.Position() != static_cast<std::int64_t>(size))
            throw EReadError("bytes after the packet");
    } catch (const Exception& e) {
        parsed.Failure = e.Message();
    } catch (const std::bad_alloc&) {
        parsed.Failure = "out of memory";
    }
    if (!parsed.Failure.empty())
        parsed.Packet.reset();
    return parsed;
}

bool TRequestHandler::TouchesOnlySessions(const TParsedRequest& request)
{
    const TPacket* packet = request.Packet.get();
    if (packet == nullptr)
        return true;
    if (dynamic_cast<const TLogoutPacket*>(packet) != nullptr)
        return true;
    const auto* sessions = dynamic_cast<const TActiveUserPacket*>(packet);
    return sessions != nullptr && sessions->Users.Count() == 0; // stops check the rights in the database
}

THandledRequest TRequestHandler::Execute(TParsedRequest parsed) const
{
    THandledRequest result;
    result.RequestClass = "-";

    std::unique_ptr<TPacket> request = std::move(parsed.Packet);
    if (!request) {
        result.Frame = EncodeReplyFrame(*ErrorPacket(SUnknownRequest(), ProtocolVersion));
        result.Outcome = LogText(SUnknownRequest()) + " (" + LogText(parsed.Failure) + ")";
        return result;
    }

    result.RequestClass = std::string(request->ClassName());
    std::string error;
    std::string detail;
    TServerBroker broker(m_services);
    request->Broker = &broker;
    try {
        request->Execute();
    } catch (const EStoreError& e) {
        error = e.Message();
        detail = e.Detail();
    } catch (const Exception& e) {
        error = e.Message();
        if (error.empty())
            error = SServerError();
    } catch (const std::exception& e) {
        error = SServerError();
        detail = e.what();
    }
    request->Broker = nullptr;

    if (error.empty()) {
        request->ErrorText.clear();
        ClearPasswords(*request);
        try {
            result.Frame = EncodeReplyFrame(*request);
            result.Outcome = "ok";
            result.Ok = true;
            return result;
        } catch (const std::exception& e) {
            error = SServerError();
            detail = e.what();
        }
    }
    result.Frame = EncodeReplyFrame(*ErrorPacket(error, request->Version));
    result.Outcome = LogText(error);
    if (!detail.empty())
        result.Outcome += " (" + LogText(detail) + ")";
    return result;
}
