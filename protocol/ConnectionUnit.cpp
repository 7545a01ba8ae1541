/*
 * Carries each request and its reply through three phases, with the streaming that moves the
 * fields in between. A client prepares a packet and saves it, the server loads and executes it,
 * and the client completes the reply. Every override calls its base first, so version, error and
 * session tests throw before a broker handler runs. The session's sign is the shared state: login
 * stores it in the broker, later requests copy it from there, and logout clears it.
 */
#include "protocol/ConnectionUnit.h"

#include "platform/Cp1251.h"
#include "platform/SysUtils.h"
#include "platform/Wipe.h"

#include <cstring>
#include <mutex>

const std::string& SServerVersionOutdated()
{
    // Converted on the first call and kept until the program ends, so the returned reference stays
    // valid; C++ makes this initialization thread-safe. The texts below work the same way.
    static const std::string text = Utf8ToCp1251("Версия сервера устарела");
    return text;
}

const std::string& SClientVersionOutdated()
{
    static const std::string text = Utf8ToCp1251("Версия клиента устарела");
    return text;
}

const std::string& SInvalidLogin()
{
    static const std::string text = Utf8ToCp1251("Неверное имя пользователя или пароль.");
    return text;
}

const std::string& SConnectionLost()
{
    static const std::string text = Utf8ToCp1251("Потеряна связь с сервером.");
    return text;
}

const std::string& SUnknownRequest()
{
    static const std::string text = Utf8ToCp1251("Неизвестный запрос.");
    return text;
}

KOLVANE_DEFINE_COMPONENT(TPacket, TComponent)
KOLVANE_DEFINE_COMPONENT(TUserSignPacket, TPacket)
KOLVANE_DEFINE_COMPONENT(TLoginPacket, TUserSignPacket)
KOLVANE_DEFINE_COMPONENT(TAuthorizedPacket, TUserSignPacket)
KOLVANE_DEFINE_COMPONENT(TLogoutPacket, TAuthorizedPacket)
KOLVANE_DEFINE_COMPONENT(TActiveUserPacket, TAuthorizedPacket)
KOLVANE_DEFINE_COMPONENT(TRegUserPacket, TAuthorizedPacket)

// TPacket

void TPacket::LoadState(TReader& reader)
{
    TComponent::LoadState(reader);
    // Fields are read by position, so this order must match SaveState exactly; a change to one
    // needs the same change in the other.
    ErrorText = reader.GetString();
    Version = reader.GetInteger();
}

void TPacket::SaveState(TWriter& writer) const
{
    TComponent::SaveState(writer);
    writer.PutString(ErrorText);
    writer.PutInteger(Version);
}

void TPacket::Prepare()
{
    ErrorText.clear();
    Version = ProtocolVersion;
}

// With ProtocolVersion 1, a request carrying 2 blames the server, while 0, the value of a packet
// that never went through Prepare, blames the client.
void TPacket::Execute()
{
    // Signed on purpose: zero and negative versions are old clients.
    if (Version > ProtocolVersion) {
        throw Exception(SServerVersionOutdated());
    }
    if (Version < ProtocolVersion) {
        throw Exception(SClientVersionOutdated());
    }
}

// Version is not looked at here, so an ErrorPacket with its default version 0 still delivers its
// message.
void TPacket::Complete()
{
    if (!ErrorText.empty()) {
        throw Exception(ErrorText);
    }
}

TAbstractClientBroker& TPacket::BoundBroker() const
{
    if (Broker == nullptr) {
        // The name is passed as length and pointer, so it need not end in a zero byte; the
        // precision argument of %.*s must be an int.
        throw Exception(
            Format("%.*s is not bound to a broker", static_cast<int>(ClassName().size()), ClassName().data()));
    }
    return *Broker;
}

// TUserSignPacket

void TUserSignPacket::LoadState(TReader& reader)
{
    TPacket::LoadState(reader);
    Sign = reader.GetString();
}

void TUserSignPacket::SaveState(TWriter& writer) const
{
    TPacket::SaveState(writer);
    writer.PutString(Sign);
}

// TLoginPacket

TLoginPacket::~TLoginPacket()
{
    // Runs before the string member is destroyed, while its buffer still belongs to this object.
    WipeText(Password);
}

void TLoginPacket::LoadState(TReader& reader)
{
    TUserSignPacket::LoadState(reader);
    UserName = reader.GetString();
    Password = reader.GetString();
    Web = reader.GetBoolean();
    Computer = reader.GetString();
}

void TLoginPacket::SaveState(TWriter& writer) const
{
    TUserSignPacket::SaveState(writer);
    writer.PutString(UserName);
    writer.PutString(Password);
    writer.PutBoolean(Web); // Web travels before Computer
    writer.PutString(Computer);
}

void TLoginPacket::Prepare()
{
    TUserSignPacket::Prepare();
    BoundBroker().DoAuthorize(*this);
}

void TLoginPacket::Execute()
{
    TUserSignPacket::Execute();
    // A sign that arrives with a login counts for nothing: only DoLogin may issue one.
    Sign.clear();
    BoundBroker().DoLogin(*this);
    // The sign doubles as the result of DoLogin: a handler rejects a login simply by leaving it
    // empty.
    if (Sign.empty()) {
        throw Exception(SInvalidLogin());
    }
}

void TLoginPacket::Complete()
{
    // An error reply throws here, so a failed login leaves the broker's current sign untouched.
    TUserSignPacket::Complete();
    TAbstractClientBroker& broker = BoundBroker();
    // Stored before the handler is called, so DoLogin already finds the new session in the broker.
    broker.Sign = Sign;
    broker.DoLogin(*this);
}

// TAuthorizedPacket

void TAuthorizedPacket::Prepare()
{
    TUserSignPacket::Prepare();
    Sign = BoundBroker().Sign;
}

void TAuthorizedPacket::Execute()
{
    TUserSignPacket::Execute();
    // Reset so that a value left from an earlier run cannot pass the test below; DoAuthorize must
    // set it anew.
    Authorized = 0;
    BoundBroker().DoAuthorize(*this);
    if (Authorized == 0) {
        throw Exception(SConnectionLost());
    }
}

// TLogoutPacket

void TLogoutPacket::Execute()
{
    TAuthorizedPacket::Execute();
    BoundBroker().DoLogout(*this);
}

void TLogoutPacket::Complete()
{
    TAuthorizedPacket::Complete();
    TAbstractClientBroker& broker = BoundBroker();
    // Cleared only after the reply proved free of errors, and before DoLogout, which therefore
    // sees a broker without a session.
    broker.Sign.clear();
    broker.DoLogout(*this);
}

// TActiveUserPacket

void TActiveUserPacket::LoadState(TReader& reader)
{
    TAuthorizedPacket::LoadState(reader);
    Users.Load(reader);
}

void TActiveUserPacket::SaveState(TWriter& writer) const
{
    TAuthorizedPacket::SaveState(writer);
    Users.Save(writer);
}

void TActiveUserPacket::Execute()
{
    // Throws for a dead session, so the list handler runs only for authorized requests.
    TAuthorizedPacket::Execute();
    BoundBroker().DoActiveUsers(*this);
}

void TActiveUserPacket::Complete()
{
    TAuthorizedPacket::Complete();
    BoundBroker().DoActiveUsers(*this);
}

// TRegUserPacket

void TRegUserPacket::LoadState(TReader& reader)
{
    TAuthorizedPacket::LoadState(reader);
    Users.Load(reader);
}

void TRegUserPacket::SaveState(TWriter& writer) const
{
    TAuthorizedPacket::SaveState(writer);
    Users.Save(writer);
}

void TRegUserPacket::Execute()
{
    TAuthorizedPacket::Execute();
    BoundBroker().DoRegUsers(*this);
}

void TRegUserPacket::Complete()
{
    TAuthorizedPacket::Complete();
    BoundBroker().DoRegUsers(*this);
}

// Registration and rebuilding

void RegisterPacketClasses()
{
    static std::once_flag once;
    // Concurrent callers wait until the registration is done; if it throws, the flag stays unset
    // and the next call tries again.
    std::call_once(once, [] {
        RegisterStreamClass(TLoginPacket::StaticClass());
        RegisterStreamClass(TLogoutPacket::StaticClass());
        RegisterStreamClass(TActiveUserPacket::StaticClass());
        RegisterStreamClass(TRegUserPacket::StaticClass());
    });
}

bool IsPacketClass(const TComponentClass& cls)
{
    // Classes are compared by address, so a class derived from one of these does not match; a new
    // packet class must be added here as well as registered.
    return &cls == &TPacket::StaticClass() || &cls == &TUserSignPacket::StaticClass() ||
           &cls == &TLoginPacket::StaticClass() || &cls == &TAuthorizedPacket::StaticClass() ||
           &cls == &TLogoutPacket::StaticClass() || &cls == &TActiveUserPacket::StaticClass() ||
           &cls == &TRegUserPacket::StaticClass();
}

std::unique_ptr<TPacket> LoadPacket(TStream& source, const TObjectMaker& make)
{
    // The cast below is unchecked and relies on this filter, and on `make` keeping to its
    // contract.
    std::unique_ptr<TComponent> object = LoadObject(source, IsPacketClass, make);
    // Every packet class derives from TPacket, so the filter leaves nothing else.
    return std::unique_ptr<TPacket>(static_cast<TPacket*>(object.release()));
}

std::unique_ptr<TPacket> ErrorPacket(const std::string& message, std::int32_t version)
{
    // No broker is bound, which is enough for Complete; with an empty message Complete would raise
    // nothing.
    auto packet = std::make_unique<TPacket>();
    packet->ErrorText = message;
    packet->Version = version;
    return packet;
}
