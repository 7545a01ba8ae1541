// Writes the seed inputs of every fuzz target: the byte examples of docs/protocol.md and real packets of every
// kind, as bare component streams (fuzz_load_packet), reply frames (fuzz_reply_path) and plain request streams for
// the request handler's fixture (fuzz_request_handler).
//
//   fuzz_make_seeds <seeds folder>
#include "fuzz/FuzzSupport.h"
#include "platform/Cp1251.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/Frame.h"
#include "protocol/ProtocolKey.h"
#include "protocol/ValueStream.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using TSeeds = std::vector<std::pair<std::string, std::string>>;

// Narrows each number to one byte, so 0x80 to 0xFF keep their bits. Zero bytes are kept too, which
// a plain string literal would end at.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string out;
    for (int b : bytes) {
        out.push_back(static_cast<char>(b));
    }
    return out;
}

// "TPF0", the class name, an empty object name, empty properties and children, then `body`.
std::string Envelope(const std::string& className, const std::string& body, const std::string& properties = {})
{
    // The class name's length takes one byte, so a name may have at most 255 characters.
    // `properties` must come without its end mark: the first of the two closing zeros ends the
    // property list, the second the children.
    return "TPF0" + std::string(1, static_cast<char>(className.size())) + className + Bytes({0x00}) + properties +
           Bytes({0x00, 0x00}) + body;
}

std::string Stream(const TComponent& object)
{
    TMemoryStream memory;
    SaveObject(memory, object);
    return Content(memory);
}

// Works on its own copy, so `main` can still use the plain bytes. XOR with the same key undoes
// itself, which is how the fuzz target reads the body back.
std::string Scrambled(std::string bytes)
{
    for (char& c : bytes) {
        c = static_cast<char>(static_cast<std::uint8_t>(c) ^ ProtocolKey);
    }
    return bytes;
}

// Expects a body that is already scrambled; the length in front of it is read as plain bytes by
// the reply target.
std::string Frame(const std::string& body)
{
    return MakeFrame(body);
}

std::unique_ptr<TRegUser> RegUser(std::int32_t id, std::string name, std::string password, bool admin)
{
    auto user = std::make_unique<TRegUser>();
    user->ID = id;
    user->Name = std::move(name);
    user->Password = std::move(password);
    user->Admin = admin;
    return user;
}

// Both flags follow from the id, so a run of ids mixes them: 0 has both, 1 neither, 2 only Admin,
// 3 only Web, and from 6 on the pattern repeats.
std::unique_ptr<TActiveUser> Session(std::int32_t id, std::string name, std::string session, std::int32_t time)
{
    auto user = std::make_unique<TActiveUser>();
    user->ID = id;
    user->Name = std::move(name);
    user->Admin = id % 2 == 0;
    user->Session = std::move(session);
    user->Time = time;
    user->Web = id % 3 == 0;
    user->Computer = "WS-" + std::to_string(id);
    return user;
}

// Requests as the client sends them and replies as a server sends them, every packet kind.
TSeeds Packets()
{
    TSeeds seeds;
    const std::string sign = "5f2b9c0e4d7a8811";

    TLoginPacket login;
    login.Version = 1;
    login.UserName = "Admin";
    login.Password = "secret";
    login.Computer = "WS-01";
    seeds.emplace_back("login-request", Stream(login));
    // The request packet is reused as the reply: it gains a sign and loses the password, which no
    // reply may carry.
    login.Sign = sign;
    login.Password.clear();
    seeds.emplace_back("login-reply", Stream(login));

    TLogoutPacket logout;
    logout.Version = 1;
    logout.Sign = sign;
    seeds.emplace_back("logout", Stream(logout));

    TActiveUserPacket sessions;
    sessions.Version = 1;
    sessions.Sign = sign;
    seeds.emplace_back("sessions-refresh", Stream(sessions));
    // Only the session's text is set; the other fields keep their defaults.
    auto stop = std::make_unique<TActiveUser>();
    stop->Session = sign;
    sessions.Users.Add(std::move(stop));
    seeds.emplace_back("sessions-stop", Stream(sessions));
    // Without this the stop record would also stand in the reply seed below.
    sessions.Users.ClearAll();
    for (int i = 0; i < 20; ++i) {
        // Times run from 3723000 to 3741943, and each session text is the sign with the index
        // appended, so no two records are equal.
        sessions.Users.Add(Session(i, "user" + std::to_string(i), sign + std::to_string(i), 3723000 + i * 997));
    }
    seeds.emplace_back("sessions-reply", Stream(sessions));

    TRegUserPacket users;
    users.Version = 1;
    users.Sign = sign;
    seeds.emplace_back("users-refresh", Stream(users));
    // The source text is UTF-8 while packets hold Windows-1251, so the five letters become five
    // bytes, not ten.
    users.Users.Add(RegUser(-1, Utf8ToCp1251("Новый"), "pass", false));
    seeds.emplace_back("users-add", Stream(users));
    users.Users.ClearAll();
    users.Users.Add(RegUser(7, "", "", false));
    seeds.emplace_back("users-delete", Stream(users));
    users.Users.ClearAll();
    for (int i = 0; i < 20; ++i) {
        // Ids 0 to 76000 span the integer sizes: 0 fits 8 bits, 4000 to 32000 need 16, and from
        // 36000 (index 9) on 32 bits are needed.
        users.Users.Add(RegUser(i * 4000, "user" + std::to_string(i), "", i % 4 == 0));
    }
    users.Users.Add(RegUser(300, std::string(300, 'n'), "", true)); // long text form
    seeds.emplace_back("users-reply", Stream(users));

    TPacket error;
    error.ErrorText = Utf8ToCp1251("Неизвестный запрос.");
    error.Version = 1;
    seeds.emplace_back("error-reply", Stream(error));
    return seeds;
}

// The byte examples of docs/protocol.md, each inside a stream that reaches the code reading it.
TSeeds DocExamples()
{
    // An empty error text (06 00), version 1 (02 01) and an empty sign (06 00). The bodies of the
    // other signed packets begin with the same six bytes.
    const std::string logoutBody = Bytes({0x06, 0x00, 0x02, 0x01, 0x06, 0x00});
    // A user record in field order: id 3, the name "Admin" with its length 5, an empty password
    // and the flag true.
    const std::string record = Bytes({0x02, 0x03, 0x06, 0x05, 0x41, 0x64, 0x6D, 0x69, 0x6E, 0x06, 0x00, 0x09});
    TSeeds seeds;
    seeds.emplace_back("doc-logout", Envelope("TLogoutPacket", logoutBody));
    // 01 opens the list and 00 closes it; with nothing between them the list is empty.
    seeds.emplace_back("doc-sessions-refresh", Envelope("TActiveUserPacket", logoutBody + Bytes({0x01, 0x00})));
    seeds.emplace_back("doc-user-record",
                       Envelope("TRegUserPacket", logoutBody + Bytes({0x01}) + record + Bytes({0x00})));
    // A sessions list read with a record of the other kind.
    seeds.emplace_back("doc-record-as-session",
                       Envelope("TActiveUserPacket", logoutBody + Bytes({0x01}) + record + Bytes({0x00})));
    // Integer forms at their boundaries, as Version.
    const std::vector<std::string> integers = {Bytes({0x02, 0x80}),
                                               Bytes({0x02, 0x7F}),
                                               Bytes({0x03, 0x80, 0x00}),
                                               Bytes({0x03, 0x7F, 0xFF}),
                                               Bytes({0x03, 0xFF, 0x7F}),
                                               Bytes({0x03, 0x00, 0x80}),
                                               Bytes({0x04, 0x00, 0x80, 0x00, 0x00}),
                                               Bytes({0x04, 0xFF, 0x7F, 0xFF, 0xFF}),
                                               Bytes({0x04, 0x00, 0x00, 0x00, 0x80})};
    // The index becomes part of the seed's name. Values are stored low byte first, so the list
    // reads -128, 127, 128, -129, 32767, -32768, 32768, -32769 and -2147483648: the last value of
    // each size and the first that needs the next.
    for (std::size_t i = 0; i < integers.size(); ++i) {
        seeds.emplace_back("doc-version-" + std::to_string(i), Envelope("TPacket", Bytes({0x06, 0x00}) + integers[i]));
    }
    // Text forms: empty, long form of a short text, 255 and 256 bytes.
    seeds.emplace_back("doc-long-text",
                       Envelope("TPacket", Bytes({0x0C, 0x03, 0x00, 0x00, 0x00, 0x41, 0x42, 0x43, 0x02, 0x01})));
    // 255 is the longest text whose length fits the single byte after 06. One byte more needs 0C
    // and four length bytes, low byte first: 00 01 00 00 for 256.
    seeds.emplace_back("doc-text-255",
                       Envelope("TPacket", Bytes({0x06, 0xFF}) + std::string(255, 'a') + Bytes({0x02, 0x01})));
    seeds.emplace_back("doc-text-256", Envelope("TPacket", Bytes({0x0C, 0x00, 0x01, 0x00, 0x00}) +
                                                               std::string(256, 'b') + Bytes({0x02, 0x01})));
    // Envelope variants: a property entry, a prefix byte with its integer, a lower-case class name, a named
    // object, a bad name, an unknown class, a bad signature, a child record.
    seeds.emplace_back("doc-property-tag",
                       Envelope("TLogoutPacket", logoutBody, Bytes({0x03, 'T', 'a', 'g', 0x02, 0x05})));
    // The name's five bytes end in the dot, so nothing follows it where a nested property's name
    // would stand.
    seeds.emplace_back("doc-property-dotted",
                       Envelope("TLogoutPacket", logoutBody, Bytes({0x05, 'N', 'a', 'm', 'e', '.', 0x02, 0x05})));
    // Put together by hand because `Envelope` has no place for bytes between the signature and the
    // class name. 0D is the length of "TLogoutPacket", 13.
    seeds.emplace_back("doc-prefix", "TPF0" + Bytes({0xF2, 0x02, 0x05, 0x0D}) + "TLogoutPacket" +
                                         Bytes({0x00, 0x00, 0x00}) + logoutBody);
    seeds.emplace_back("doc-lower-case",
                       Envelope("tloginpacket", logoutBody + Bytes({0x06, 0x00, 0x06, 0x00, 0x08, 0x06, 0x00})));
    seeds.emplace_back("doc-named", "TPF0" + Bytes({0x0D}) + "TLogoutPacket" + Bytes({0x04}) + "Main" +
                                        Bytes({0x00, 0x00}) + logoutBody);
    seeds.emplace_back("doc-bad-name", "TPF0" + Bytes({0x0D}) + "TLogoutPacket" + Bytes({0x02}) + "9x" +
                                           Bytes({0x00, 0x00}) + logoutBody);
    seeds.emplace_back("doc-unknown-class", Envelope("TComponent", logoutBody));
    seeds.emplace_back("doc-bad-signature", "TPF1" + Bytes({0x0D}) + "TLogoutPacket" + Bytes({0x00, 0x00, 0x00}));
    // The byte after the properties' end is not zero, so a child begins where the children's end
    // would stand.
    seeds.emplace_back("doc-child", "TPF0" + Bytes({0x0D}) + "TLogoutPacket" + Bytes({0x00, 0x00, 0x01, 0x00}));
    seeds.emplace_back("doc-trailing", Envelope("TLogoutPacket", logoutBody + Bytes({0x41, 0x42, 0x43})));
    // Ends right after the integer's type byte, so the version has no value to read.
    seeds.emplace_back("doc-truncated", Envelope("TLogoutPacket", Bytes({0x06, 0x00, 0x02})));
    return seeds;
}

// Requests for the request handler's fixture: its two users and, in place of a sign, 32 'A' (the administrator's
// session) or 32 'U' (the user's).
TSeeds Requests()
{
    // The run must be exactly as long as the token the request target searches for (SignLength); a
    // shorter one would stay in place as an invalid sign.
    const std::string admin(32, 'A');
    const std::string user(32, 'U');
    TSeeds seeds;
    auto login = [&](const std::string& seed, const std::string& name, const std::string& password, int version) {
        TLoginPacket packet;
        packet.Version = version;
        packet.UserName = name;
        packet.Password = password;
        packet.Computer = "WS-01";
        seeds.emplace_back(seed, Stream(packet));
    };
    login("login-admin", "Admin", "secret", 1);
    // The fixture stores this name as "User", so the seed also exercises a name that differs in
    // case.
    login("login-user", "user", "pass", 1);
    login("login-wrong", "Admin", "nope", 1);
    login("login-version-2", "Admin", "secret", 2);
    login("login-version-0", "Admin", "secret", 0);

    // The second pair needs a real std::string: with a bare literal the two pairs would have
    // different types and the list could not be deduced.
    for (const auto& [seed, sign] : {std::pair{"logout-admin", admin}, std::pair{"logout-none", std::string()}}) {
        TLogoutPacket logout;
        logout.Version = 1;
        logout.Sign = sign;
        seeds.emplace_back(seed, Stream(logout));
    }

    TActiveUserPacket sessions;
    sessions.Version = 1;
    sessions.Sign = admin;
    seeds.emplace_back("sessions-admin", Stream(sessions));
    auto stop = std::make_unique<TActiveUser>();
    stop->Session = "0123456789abcdef";
    sessions.Users.Add(std::move(stop));
    seeds.emplace_back("sessions-stop", Stream(sessions));
    // The stop record is still in the list, so this is the same request under the ordinary user's
    // sign.
    sessions.Sign = user;
    seeds.emplace_back("sessions-stop-user", Stream(sessions));

    // Each call builds a new packet, so no record carries over from one seed to the next. A null
    // `record` leaves the list empty, which makes a plain refresh.
    auto users = [&](const std::string& seed, const std::string& sign, std::unique_ptr<TRegUser> record) {
        TRegUserPacket packet;
        packet.Version = 1;
        packet.Sign = sign;
        if (record) {
            packet.Users.Add(std::move(record));
        }
        seeds.emplace_back(seed, Stream(packet));
    };
    users("users-admin", admin, nullptr);
    users("users-user", user, nullptr);
    users("users-add", admin, RegUser(-1, "New", "x", false));
    users("users-add-user", user, RegUser(-1, "New", "x", true));
    // Id 2 stands for the fixture's "User", added after the administrator, who has id 1. The seeds
    // with id 1 below therefore aim at the account that sends them.
    users("users-change", admin, RegUser(2, "User2", "", true));
    users("users-change-password", admin, RegUser(2, "User", "new", false));
    users("users-delete", admin, RegUser(2, "", "", false));
    users("users-delete-self", admin, RegUser(1, "", "", false));
    users("users-demote-self", admin, RegUser(1, "Admin", "", false));
    return seeds;
}

// Creates missing parent folders and replaces seeds of the same name; other files in the folder
// stay. A failed write aborts the whole run.
void Write(const std::filesystem::path& folder, const TSeeds& seeds)
{
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : seeds) {
        // Binary mode keeps bytes such as 0A from being translated on Windows.
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            Fail("cannot write seed", (folder / name).string());
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seeds folder>\n", argv[0]);
        return 2;
    }
    RegisterPacketClasses();
    const std::filesystem::path root = argv[1];

    // The byte examples must come first: the broken frames below take the first entry,
    // "doc-logout", as their body.
    TSeeds streams = DocExamples();
    for (auto& seed : Packets()) {
        streams.push_back(std::move(seed));
    }
    Write(root / "fuzz_load_packet", streams);

    TSeeds frames;
    for (const auto& [name, bytes] : streams) {
        frames.emplace_back(name, Frame(Scrambled(bytes)));
    }
    // Frames whose announced length does not match the body.
    const std::string logout = Scrambled(streams.front().second);
    // The body has 27 bytes, so this frame announces 27 and holds 13, while the next one holds 29.
    // Both lead to the reply target's check for a wrong size.
    frames.emplace_back("frame-short", Frame(logout).substr(0, 4 + logout.size() / 2));
    frames.emplace_back("frame-long", Frame(logout) + "xx");
    frames.emplace_back("frame-empty", Frame(""));
    // Four FF bytes read as the length -1, so the header is written by hand instead of through
    // `Frame`.
    frames.emplace_back("frame-negative", Bytes({0xFF, 0xFF, 0xFF, 0xFF}) + logout);
    Write(root / "fuzz_reply_path", frames);
    // Built again and left unscrambled, since the request target scrambles its input itself.
    TSeeds requests = DocExamples();
    for (auto& seed : Requests()) {
        requests.push_back(std::move(seed));
    }
    Write(root / "fuzz_request_handler", requests);
    return 0;
}
