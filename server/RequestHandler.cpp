#include "server/RequestHandler.h"

#include "platform/Cp1251.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/Frame.h"
#include "protocol/ProtocolKey.h"
#include "server/PasswordHash.h"
#include "server/ServerMessages.h"
#include "server/UserStore.h"

#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

namespace {

// A log-safe copy: control bytes (a newline from the wire included) become '?'.
std::string LogText(std::string_view cp1251)
{
    std::string text = Cp1251ToUtf8(cp1251);
    // Working byte by byte is fine in UTF-8: the bytes of a multi-byte character are all 0x80 or
    // above, so none is replaced.
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return text;
}

void ClearPasswords(TRegUserList& users)
{
    for (int i = 0; i < users.Count(); ++i) {
        if (TRegUser* user = users.Items(i)) {
            WipeText(user->Password);
        }
    }
}

// Passwords never leave the server, not even the one a login request brought, and are wiped once used. `kind`
// is the packet's, as KindOf read it from its class.
void ClearPasswords(TPacket& packet, TRequestKind kind)
{
    switch (kind) {
    case TRequestKind::Login:
        WipeText(static_cast<TLoginPacket&>(packet).Password);
        break;
    case TRequestKind::Sessions:
    case TRequestKind::StopSessions:
        ClearPasswords(static_cast<TActiveUserPacket&>(packet).Users);
        break;
    case TRequestKind::Users:
    case TRequestKind::AddUser:
    case TRequestKind::ChangeUser:
    case TRequestKind::DeleteUser:
        ClearPasswords(static_cast<TRegUserPacket&>(packet).Users);
        break;
    case TRequestKind::None:
    case TRequestKind::Logout:
        break;
    }
}

// The frame head for a body of `length` bytes, appended to `frame`.
void AppendLength(std::string& frame, std::size_t length)
{
    // The length counts the body alone, not the head itself.
    std::uint8_t head[FrameHeaderSize];
    EncodeFrameLength(head, length);
    frame.append(reinterpret_cast<const char*>(head), FrameHeaderSize);
}

// `list` as its writer puts it, scrambled.
std::string ScrambledList(const TRegUserList& list)
{
    TMemoryStream bytes;
    {
        TXORCryptoStream scrambler(bytes);
        scrambler.Key = ProtocolKey;
        TWriter writer(scrambler);
        list.Save(writer);
        // The writer buffers, so its bytes must be flushed through the scrambler before the memory
        // stream is read.
        writer.FlushBuffer();
    }
    return std::string(reinterpret_cast<const char*>(bytes.Memory()), bytes.Length());
}

// The reply of a list request whose broker deferred its list: the packet's own head, then the list's begin
// tag, `records`, and its end tag.
TReply EncodeListReply(const TPacket& packet, TReplySegments records)
{
    // The packet with its empty list (begin and end tag) at the end; the records go between the two.
    static const std::string emptyList = ScrambledList(TRegUserList());
    static const TSharedBytes listEnd = std::make_shared<const std::string>(emptyList, 1);
    const std::string head = EncodeReplyFrame(packet);
    if (head.size() < FrameHeaderSize + emptyList.size() ||
        head.compare(head.size() - emptyList.size(), emptyList.size(), emptyList) != 0) {
        throw std::logic_error("list reply does not end with its list");
    }
    const std::size_t bodyHead = head.size() - FrameHeaderSize - listEnd->size();
    std::size_t length = bodyHead + listEnd->size();
    for (const TSharedBytes& segment : records) {
        length += segment->size();
    }
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("list reply longer than a frame can announce");
    }
    std::string frame;
    frame.reserve(FrameHeaderSize + bodyHead);
    AppendLength(frame, length);
    frame.append(head, FrameHeaderSize, bodyHead);
    records.push_back(listEnd);
    return TReply(std::move(frame), std::move(records));
}

// What a request is, by its class and records: the one place that tells the requests apart.
TRequestKind KindOf(const TPacket& packet)
{
    if (dynamic_cast<const TLoginPacket*>(&packet) != nullptr) {
        return TRequestKind::Login;
    }
    if (dynamic_cast<const TLogoutPacket*>(&packet) != nullptr) {
        return TRequestKind::Logout;
    }
    if (const auto* sessions = dynamic_cast<const TActiveUserPacket*>(&packet)) {
        return sessions->Users.Count() > 0 ? TRequestKind::StopSessions : TRequestKind::Sessions;
    }
    if (const auto* users = dynamic_cast<const TRegUserPacket*>(&packet)) {
        if (users->Users.Count() == 0) {
            return TRequestKind::Users;
        }
        const TRegUser* record = users->Users.Items(0);
        if (record != nullptr && record->ID == -1) {
            return TRequestKind::AddUser;
        }
        return record != nullptr && record->Name.empty() ? TRequestKind::DeleteUser : TRequestKind::ChangeUser;
    }
    return TRequestKind::None; // a class the server does not serve
}

// The packet of a request of kind Login (KindOf read the kind from its class).
const TLoginPacket& LoginOf(const TPacket& packet)
{
    return static_cast<const TLoginPacket&>(packet);
}

// What a refusal whose operation gave no reason of its own means, by where it came from.
TRequestOutcome RefusalOf(const std::string& error)
{
    if (error == SConnectionLost()) {
        return TRequestOutcome::NoSession;
    }
    if (error == SAccessDenied()) {
        return TRequestOutcome::AccessDenied;
    }
    if (error == SServerVersionOutdated() || error == SClientVersionOutdated()) {
        return TRequestOutcome::VersionMismatch;
    }
    return TRequestOutcome::Refused;
}

} // namespace

TParsedRequest::TParsedRequest(std::unique_ptr<TPacket> packet)
    : Packet(std::move(packet)), Kind(Packet ? KindOf(*Packet) : TRequestKind::None)
{
}

// In "[::1]:40000" the bracket closes at index 4, so the three characters from index 1 are taken:
// "::1". Other text is cut at its last colon, so an IPv6 address has to come in brackets; text
// without a colon is returned whole.
std::string TRequestHandler::PeerAddress(std::string_view peer)
{
    if (!peer.empty() && peer.front() == '[') {
        const auto close = peer.find(']');
        return std::string(peer.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    const auto colon = peer.rfind(':');
    return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

std::string EncodeReplyFrame(const TPacket& packet)
{
    TMemoryStream body;
    {
        TXORCryptoStream scrambler(body);
        scrambler.Key = ProtocolKey;
        SaveObject(scrambler, packet);
    }
    std::string frame;
    frame.reserve(FrameHeaderSize + body.Length());
    AppendLength(frame, body.Length());
    frame.append(reinterpret_cast<const char*>(body.Memory()), body.Length());
    return frame;
}

TParsedRequest TRequestHandler::Parse(const std::uint8_t* body, std::size_t size)
{
    TParsedRequest parsed;
    try {
        TMemoryStream memory;
        if (size > 0) {
            memory.WriteBuffer(body, size);
        }
        memory.SetPosition(0);
        TXORCryptoStream scrambler(memory);
        scrambler.Key = ProtocolKey;
        // Bytes after the packet's last field are neither read nor examined.
        parsed = TParsedRequest(LoadPacket(scrambler));
        // The copy may hold a password (scrambled, which hides nothing).
        WipeBytes(memory.Memory(), static_cast<std::size_t>(memory.Size()));
    } catch (const Exception& e) {
        parsed.Failure = e.Message();
    } catch (const std::bad_alloc&) {
        parsed.Failure = "out of memory";
    }
    // The reader's buffer held the unscrambled request on the stack.
    WipeStack();
    if (!parsed.Failure.empty()) {
        parsed.Packet.reset();
        parsed.Kind = TRequestKind::None;
    }
    return parsed;
}

bool TRequestHandler::TouchesOnlySessions(const TParsedRequest& request)
{
    // Stops check the rights in the database.
    return !request.Packet || request.Kind == TRequestKind::Logout || request.Kind == TRequestKind::Sessions;
}

THandledRequest TRequestHandler::Unserved(const TParsedRequest& request, TRequestOutcome outcome, std::string logText,
                                          const std::string* errorText)
{
    THandledRequest result;
    if (errorText != nullptr) {
        result.Reply = TReply(EncodeReplyFrame(*ErrorPacket(*errorText, request.Packet ? request.Packet->Version : 0)));
    }
    if (request.Packet) {
        result.RequestName = request.Packet->ClassName();
    }
    result.Outcome = std::move(logText);
    result.Report.Kind = request.Kind;
    result.Report.Outcome = outcome;
    if (request.Kind == TRequestKind::Login) {
        result.Report.TargetName = LoginOf(*request.Packet).UserName;
    }
    return result;
}

THandledRequest TRequestHandler::Execute(TParsedRequest parsed, std::string_view peer,
                                         std::chrono::steady_clock::time_point received) const
{
    THandledRequest result;
    std::unique_ptr<TPacket> request = std::move(parsed.Packet);
    if (!request) {
        result.Reply = TReply(EncodeReplyFrame(*ErrorPacket(SUnknownRequest(), ProtocolVersion)));
        result.Outcome = LogText(SUnknownRequest()) + " (" + LogText(parsed.Failure) + ")";
        return result;
    }

    result.RequestName = request->ClassName();
    // Every wait for the store, all together, ends then.
    const TStoreDeadline deadline(received + m_services.StoreTimeout);
    std::string error;
    std::string detail;
    TServerBroker broker(m_services, PeerAddress(peer), true);
    TRequestOutcome failed = TRequestOutcome::ServerError;
    const TRequestKind kind = parsed.Kind; // read before Execute, which replaces the request's records
    request->Broker = &broker;
    try {
        request->Execute();
    } catch (const EStoreError& e) {
        error = e.Message();
        detail = e.Detail();
        failed = TRequestOutcome::StoreError;
    } catch (const Exception& e) {
        error = e.Message();
        if (error.empty()) {
            error = SServerError();
        } else {
            failed = broker.Refusal().value_or(RefusalOf(error));
        }
    } catch (const std::exception& e) {
        error = SServerError();
        detail = e.what();
    }
    request->Broker = nullptr;
    ClearPasswords(*request, kind); // refused or not
    result.Report = std::move(broker.Report());
    result.Report.Kind = kind;
    result.Report.Outcome = error.empty() ? TRequestOutcome::Ok : failed;

    if (error.empty()) {
        request->ErrorText.clear();
        try {
            if (broker.UsersListWanted()) {
                result.Reply = EncodeListReply(*request, m_usersList.Records());
            } else if (broker.SessionsListWanted()) {
                std::optional<TReplySegments> records = m_services.Sessions.KeptRecords();
                if (!records) {
                    throw std::logic_error("the sessions list was deferred by a store that keeps no records");
                }
                result.Reply = EncodeListReply(*request, std::move(*records));
            } else {
                result.Reply = TReply(EncodeReplyFrame(*request));
            }
            result.Outcome = "ok";
            result.Ok = true;
            if (kind == TRequestKind::Login) {
                result.LoginSign = LoginOf(*request).Sign;
            }
            return result;
        } catch (const std::exception& e) {
            error = SServerError();
            detail = e.what();
            result.Report.Outcome = TRequestOutcome::ServerError;
        }
    }
    result.Reply = TReply(EncodeReplyFrame(*ErrorPacket(error, request->Version)));
    result.Outcome = LogText(error);
    if (!detail.empty()) {
        result.Outcome += " (" + LogText(detail) + ")";
    }
    return result;
}
