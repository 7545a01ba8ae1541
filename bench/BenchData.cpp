/*
 * Builds the benchmark's records and their encoded forms. Fields derives a record from its index
 * alone, so the packet and protobuf builders hold equal data for equal counts, and repeated runs
 * measure the same input. A packet then goes through ScrambledBody to become a body, and FrameOf
 * puts the length in front of it.
 */
#include "bench/BenchData.h"

#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"

#include <cstdint>
#include <cstdio>

namespace {

struct TUserFields
{
    std::int32_t ID;
    std::string Name;
    bool Admin;
    std::string Session;
    std::int32_t Time;
    bool Web;
    std::string Computer;
};

// Index 12345 gives ID 12346, "user012345", not an admin, time 12307965, web, and computer
// "WS-02345". The time is computed in int, so i * 997 has to fit: indexes up to about 2.15 million
// do.
TUserFields Fields(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "user%06d", i);
    char session[48];
    // Four groups of eight hex digits make 32 characters. The unsigned products wrap modulo 2^32,
    // and as the first multiplier is odd, different indexes get different first groups.
    std::snprintf(session, sizeof session, "%08x%08x%08x%08x", static_cast<unsigned>(i) * 2654435761u,
                  static_cast<unsigned>(i) ^ 0x5bd1e995u, static_cast<unsigned>(i) * 40503u, 0xc0ffee00u + i);
    char computer[32];
    std::snprintf(computer, sizeof computer, "WS-%05d", i % 5000);
    return {i + 1, name, i % 10 == 0, session, (i * 997) % 86400000, i % 3 == 0, computer};
}

} // namespace

// Reserves room for all users first, so the list need not regrow while it is filled. Each user is
// then moved into the packet, which takes over its ownership.
std::unique_ptr<TRegUserPacket> MakeRegUserReply(int count)
{
    auto packet = std::make_unique<TRegUserPacket>();
    packet->Version = ProtocolVersion;
    packet->Sign = "0123456789abcdef0123456789abcdef";
    packet->Users.Reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const TUserFields f = Fields(i);
        auto user = std::make_unique<TRegUser>();
        user->ID = f.ID;
        user->Name = f.Name;
        user->Admin = f.Admin;
        packet->Users.Add(std::move(user));
    }
    return packet;
}

// Uses the same indexes as MakeRegUserReply, so session i belongs to registered user i.
std::unique_ptr<TActiveUserPacket> MakeActiveUserReply(int count)
{
    auto packet = std::make_unique<TActiveUserPacket>();
    packet->Version = ProtocolVersion;
    packet->Sign = "0123456789abcdef0123456789abcdef";
    packet->Users.Reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const TUserFields f = Fields(i);
        auto user = std::make_unique<TActiveUser>();
        user->ID = f.ID;
        user->Name = f.Name;
        user->Admin = f.Admin;
        user->Session = f.Session;
        user->Time = f.Time;
        user->Web = f.Web;
        user->Computer = f.Computer;
        packet->Users.Add(std::move(user));
    }
    return packet;
}

kolvane_bench::RegUserList MakeRegUserMessage(int count)
{
    kolvane_bench::RegUserList list;
    list.mutable_users()->Reserve(count);
    for (int i = 0; i < count; ++i) {
        const TUserFields f = Fields(i);
        // The list owns the added message; the pointer is only used to fill it in.
        kolvane_bench::RegUser* user = list.add_users();
        user->set_id(f.ID);
        user->set_name(f.Name);
        user->set_admin(f.Admin);
    }
    return list;
}

kolvane_bench::ActiveUserList MakeActiveUserMessage(int count)
{
    kolvane_bench::ActiveUserList list;
    list.mutable_users()->Reserve(count);
    for (int i = 0; i < count; ++i) {
        const TUserFields f = Fields(i);
        kolvane_bench::ActiveUser* user = list.add_users();
        user->set_id(f.ID);
        user->set_name(f.Name);
        user->set_admin(f.Admin);
        user->set_session(f.Session);
        user->set_time(f.Time);
        user->set_web(f.Web);
        user->set_computer(f.Computer);
    }
    return list;
}

std::string ScrambledBody(const TPacket& packet)
{
    TMemoryStream memory;
    TXORCryptoStream crypto(memory);
    // The key has to be set before SaveObject writes, as the bytes are scrambled on their way
    // through crypto into memory.
    crypto.Key = ProtocolKey;
    SaveObject(crypto, packet);
    // The bytes are copied out with an explicit length, since they may contain zeros and the
    // stream ends with this function.
    return std::string(reinterpret_cast<const char*>(memory.Memory()), memory.Length());
}

// The length counts the body only, not its own four bytes: a body of 300 bytes starts with 2C 01
// 00 00. Shifting byte by byte gives this order on any machine.
std::string FrameOf(const std::string& body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return frame + body;
}
