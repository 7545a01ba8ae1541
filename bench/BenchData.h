// The data every codec row measures: 100,000 registered users and 100,000 sessions, the same records as Kolvane
// packets and as protobuf messages, and their encoded forms.
#pragma once

#include "protocol/ConnectionUnit.h"
#include "UsersPeer.pb.h"

#include <cstddef>
#include <memory>
#include <string>

inline constexpr int BenchUserCount = 100000;

// Reply packets as a server sends them: passwords empty, names and computers of realistic length.
std::unique_ptr<TRegUserPacket> MakeRegUserReply(int count = BenchUserCount);
std::unique_ptr<TActiveUserPacket> MakeActiveUserReply(int count = BenchUserCount);

kolvane_bench::RegUserList MakeRegUserMessage(int count = BenchUserCount);
kolvane_bench::ActiveUserList MakeActiveUserMessage(int count = BenchUserCount);

// The packet's component stream, scrambled with the protocol key: a reply body as it arrives.
std::string ScrambledBody(const TPacket& packet);
// Four length bytes, least significant first, then the body.
std::string FrameOf(const std::string& body);
