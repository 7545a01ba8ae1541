// The server's request handler: bytes in, reply frame out, no sockets.
//
// The input is a plain component stream (scrambled here, as it would arrive). Every input meets a fresh server
// state: a store with the administrator "Admin" (password "secret") and the user "User" (password "pass"), each
// with one live session. Where the input holds 32 'A' or 32 'U' characters, the sign of the administrator's or the
// user's session takes their place, so the fuzzer reaches the authorized requests too.
//
// Checked: the handler never raises, the reply frame's length matches its body, the body rebuilds as a packet,
// and no reply carries a password.
#include "fuzz/FuzzSupport.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/Frame.h"
#include "protocol/ProtocolKey.h"
#include "server/LoginThrottle.h"
#include "server/PasswordHash.h"
#include "server/RequestHandler.h"
#include "server/ServerClock.h"
#include "server/SessionTable.h"
#include "server/UserStore.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

class TFixedClock : public TServerClock
{
public:
    std::int64_t MonotonicMs() override { return 1000000; }
    std::int32_t TimeOfDayMs() override { return 3723000; }
};

struct TFixture
{
    TFixture()
    {
        const char* shm = "/dev/shm";
        const std::filesystem::path base = std::filesystem::exists(shm) ? shm : std::filesystem::temp_directory_path();
        Folder = base / ("kolvane-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(Folder);
        AdminHash = Hasher.Hash("secret");
        UserHash = Hasher.Hash("pass");
    }
    ~TFixture()
    {
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }

    std::filesystem::path Folder;
    TPasswordHasher Hasher{TPasswordHashLimits::Minimal()};
    std::string AdminHash;
    std::string UserHash;
};

TFixture& Fixture()
{
    static TFixture fixture;
    return fixture;
}

void Replace(std::string& bytes, char letter, const std::string& sign)
{
    const std::string token(SignLength, letter);
    for (std::size_t at = bytes.find(token); at != std::string::npos; at = bytes.find(token, at + sign.size())) {
        bytes.replace(at, token.size(), sign);
    }
}

void CheckNoPassword(const TRegUserList& users)
{
    for (int i = 0; i < users.Count(); ++i) {
        if (const TRegUser* user = users.Items(i); user != nullptr && !user->Password.empty()) {
            Fail("a reply carries a password");
        }
    }
}

void CheckReply(const std::string& frame)
{
    if (frame.size() < FrameHeaderSize) {
        Fail("reply frame without a length");
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(frame.data());
    const std::int32_t length = DecodeFrameLength(p);
    if (!FrameLengthAccepted(length, MaxReplyLength)) {
        Fail("reply length a client refuses");
    }
    if (static_cast<std::size_t>(length) != frame.size() - FrameHeaderSize) {
        Fail("reply length does not match its body");
    }
    TMemoryStream memory;
    Fill(memory, p + FrameHeaderSize, frame.size() - FrameHeaderSize);
    TXORCryptoStream crypto(memory);
    crypto.Key = ProtocolKey;
    std::unique_ptr<TPacket> reply;
    try {
        reply = LoadPacket(crypto);
    } catch (const std::exception& e) {
        Fail("the reply does not rebuild:", e.what());
    }
    if (auto* login = dynamic_cast<TLoginPacket*>(reply.get()); login != nullptr && !login->Password.empty()) {
        Fail("a login reply carries the password");
    }
    if (auto* users = dynamic_cast<TRegUserPacket*>(reply.get())) {
        CheckNoPassword(users->Users);
    }
    if (auto* sessions = dynamic_cast<TActiveUserPacket*>(reply.get())) {
        CheckNoPassword(sessions->Users);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool registered = (RegisterPacketClasses(), true);
    (void)registered;
    TFixture& fixture = Fixture();

    const std::filesystem::path database = fixture.Folder / "users.db";
    std::error_code ignored;
    std::filesystem::remove(database, ignored);
    TFixedClock clock;
    TUserStore store(database.string());
    store.CreateFirstAdmin("Admin", fixture.AdminHash);
    const std::int32_t userID = store.Add(1, "User", fixture.UserHash, false);
    TSessionTable sessions(clock);
    TLoginThrottle throttle(clock);
    TServerServices services{store, sessions, fixture.Hasher, throttle};

    TSessionInfo admin;
    admin.UserID = 1;
    admin.UserName = "Admin";
    admin.Admin = true;
    admin.Computer = "PC";
    const std::string adminSign = sessions.Open(admin, sessions.Epoch());
    TSessionInfo user;
    user.UserID = userID;
    user.UserName = "User";
    user.Computer = "PC";
    const std::string userSign = sessions.Open(user, sessions.Epoch());

    std::string body(reinterpret_cast<const char*>(data), size);
    Replace(body, 'A', adminSign);
    Replace(body, 'U', userSign);
    for (char& c : body) {
        c = static_cast<char>(static_cast<std::uint8_t>(c) ^ ProtocolKey);
    }

    const TRequestHandler handler(services);
    const THandledRequest handled = handler.Handle(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    CheckReply(handled.Reply.Whole());
    return 0;
}
