// Packets and brokers.
//
// Every request and reply is one of seven packet classes rooted in TPacket. Bodies, after the component part
// (class name, empty name, 00, 00), in wire order:
//   TPacket                                    ErrorText:text Version:integer
//   TUserSignPacket, TAuthorizedPacket,
//   TLogoutPacket                              ... Sign:text
//   TLoginPacket                               ... Sign UserName:text Password:text Web:boolean Computer:text
//   TActiveUserPacket                          ... Sign Users:TActiveUserList
//   TRegUserPacket                             ... Sign Users:TRegUserList
//
// Phases: Prepare (client, before sending), Execute (server, on the request), Complete (client, on the reply).
// Each runs its base class's phase first. Packets do no application work: they call their bound broker.
#pragma once

#include "protocol/UsersUnit.h"
#include "protocol/ValueStream.h"

#include <cstdint>
#include <string>

class TAbstractClientBroker;

// Messages of the version, login and session tests (Windows-1251).
const std::string& SServerVersionOutdated(); // "Версия сервера устарела"
const std::string& SClientVersionOutdated(); // "Версия клиента устарела"
const std::string& SInvalidLogin();          // "Неверное имя пользователя или пароль."
const std::string& SConnectionLost();        // "Потеряна связь с сервером."
// A packet stream that cannot be rebuilt: the serving end answers such a request with it, the client reports such
// a reply with it.
const std::string& SUnknownRequest(); // "Неизвестный запрос."

inline constexpr std::int32_t ProtocolVersion = 1;

class TPacket : public TComponent
{
    KOLVANE_DECLARE_COMPONENT()

public:
    TAbstractClientBroker* Broker = nullptr; // not owned; bound by whoever runs a phase
    std::string ErrorText;
    std::int32_t Version = 0;

    void LoadState(TReader& reader) override;
    void SaveState(TWriter& writer) const override;

    // Empties ErrorText, sets Version to 1.
    virtual void Prepare();
    // Version test: 1 passes, greater raises SServerVersionOutdated, smaller SClientVersionOutdated.
    virtual void Execute();
    // Raises Exception(ErrorText) when it is not empty.
    virtual void Complete();

protected:
    // The bound broker; a phase that needs one on an unbound packet raises Exception instead of crashing.
    TAbstractClientBroker& BoundBroker() const;
};

class TUserSignPacket : public TPacket
{
    KOLVANE_DECLARE_COMPONENT()

public:
    std::string Sign;

    void LoadState(TReader& reader) override;
    void SaveState(TWriter& writer) const override;
};

class TLoginPacket : public TUserSignPacket
{
    KOLVANE_DECLARE_COMPONENT()

public:
    // Clears the password.
    ~TLoginPacket() override;

    std::string UserName;
    std::string Password;
    std::string Computer;
    bool Web = false;

    void LoadState(TReader& reader) override;
    void SaveState(TWriter& writer) const override;

    void Prepare() override;  // inherited; Broker->DoAuthorize
    void Execute() override;  // inherited; Sign emptied; DoLogin; empty Sign raises SInvalidLogin
    void Complete() override; // inherited; Broker->Sign = Sign; DoLogin
};

class TAuthorizedPacket : public TUserSignPacket
{
    KOLVANE_DECLARE_COMPONENT()

public:
    std::uint32_t Authorized = 0; // never streamed; set by the server's DoAuthorize

    void Prepare() override; // inherited; Sign = Broker->Sign
    void Execute() override; // inherited; Authorized = 0; DoAuthorize; zero raises SConnectionLost
};

class TLogoutPacket : public TAuthorizedPacket
{
    KOLVANE_DECLARE_COMPONENT()

public:
    void Execute() override;  // inherited; DoLogout
    void Complete() override; // inherited; Broker->Sign emptied; DoLogout
};

class TActiveUserPacket : public TAuthorizedPacket
{
    KOLVANE_DECLARE_COMPONENT()

public:
    TActiveUserList Users;

    void LoadState(TReader& reader) override;
    void SaveState(TWriter& writer) const override;

    void Execute() override;  // inherited; DoActiveUsers
    void Complete() override; // inherited; DoActiveUsers
};

class TRegUserPacket : public TAuthorizedPacket
{
    KOLVANE_DECLARE_COMPONENT()

public:
    TRegUserList Users;

    void LoadState(TReader& reader) override;
    void SaveState(TWriter& writer) const override;

    void Execute() override;  // inherited; DoRegUsers
    void Complete() override; // inherited; DoRegUsers
};

class TBroker
{
public:
    TBroker() = default;
    TBroker(const TBroker&) = delete;
    TBroker& operator=(const TBroker&) = delete;
    virtual ~TBroker() = default;
};

// The interface packets call. At the client DoAuthorize fills a login request's credentials; at the server it
// judges an authorized request's sign (Authorized non-zero exactly for a live session).
class TAbstractClientBroker : public TBroker
{
public:
    std::string Sign; // the current session's sign; empty when none is open

    virtual void DoAuthorize(TUserSignPacket& packet) = 0;
    virtual void DoLogin(TLoginPacket& packet) = 0;
    virtual void DoLogout(TLogoutPacket& packet) = 0;
    virtual void DoActiveUsers(TActiveUserPacket& packet) = 0;
    virtual void DoRegUsers(TRegUserPacket& packet) = 0;
};

// Registers TLoginPacket, TLogoutPacket, TActiveUserPacket and TRegUserPacket, in that order (and so their
// ancestors). Idempotent; every program calls it once at start-up.
void RegisterPacketClasses();

// True for the seven packet classes, the only ones a stream may be rebuilt into as a packet.
bool IsPacketClass(const TComponentClass& cls);

// LoadObject restricted to the seven packet classes: any other class fails with EClassNotFound before an object is
// created. `make` must give an object of a class derived from the one asked for.
std::unique_ptr<TPacket> LoadPacket(TStream& source, const TObjectMaker& make = {});

// A plain TPacket carrying `message` in ErrorText: how a failure travels by the road of a server's error text
// (its Complete raises the message).
std::unique_ptr<TPacket> ErrorPacket(const std::string& message, std::int32_t version = 0);
