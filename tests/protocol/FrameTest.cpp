/*
 * Checks the signed four-byte length that stands before a frame body: how it is decoded, which
 * values pass against a limit, and how it is written. Two parameter tables drive the decoding and
 * the limit checks, and the plain tests pin the default limits, compare built frames byte for byte
 * and take one length through encoding and back.
 */
#include "protocol/Frame.h"

#include "tests/support/CaseName.h"
#include "tests/support/TestStreams.h"

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace {

// The pointer leads into the string's own buffer, so the string must outlive its use.
const std::uint8_t* Head(const std::string& bytes)
{
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

struct TLengthCase
{
    const char* Name;
    std::string Head;
    std::int32_t Length;
};
using ::PrintTo;

class FrameLength : public testing::TestWithParam<TLengthCase>
{
};

TEST_P(FrameLength, DecodesTheSignedLittleEndianHead)
{
    EXPECT_EQ(DecodeFrameLength(Head(GetParam().Head)), GetParam().Length);
}

// Four different bytes show a swapped order: 01 02 03 04 must give 0x04030201. The top bit of the
// last byte is the sign, so 7F there ends the largest value and 80 the smallest.
INSTANTIATE_TEST_SUITE_P(Heads, FrameLength,
                         testing::Values(TLengthCase{"Empty", Bytes("00 00 00 00"), 0},
                                         TLengthCase{"OneThousand", Bytes("E8 03 00 00"), 1000},
                                         TLengthCase{"EveryByteCounts", Bytes("01 02 03 04"), 0x04030201},
                                         TLengthCase{"MinusOne", Bytes("FF FF FF FF"), -1},
                                         TLengthCase{"Largest", Bytes("FF FF FF 7F"), INT32_MAX},
                                         TLengthCase{"Smallest", Bytes("00 00 00 80"), INT32_MIN}),
                         CaseName);

struct TPolicyCase
{
    const char* Name;
    std::int32_t Length;
    std::int32_t Limit;
    bool Accepted;
};

class FrameLimit : public testing::TestWithParam<TPolicyCase>
{
};

TEST_P(FrameLimit, TakesLengthsFromZeroUpToTheLimit)
{
    EXPECT_EQ(FrameLengthAccepted(GetParam().Length, GetParam().Limit), GetParam().Accepted);
}

// The limit itself passes and the next value does not. INT32_MIN would slip through a check that
// negated the length or compared only its magnitude after overflow.
INSTANTIATE_TEST_SUITE_P(Lengths, FrameLimit,
                         testing::Values(TPolicyCase{"Zero", 0, 1000, true},
                                         TPolicyCase{"AtTheLimit", 1000, 1000, true},
                                         TPolicyCase{"OneAboveTheLimit", 1001, 1000, false},
                                         TPolicyCase{"MinusOne", -1, 1000, false},
                                         TPolicyCase{"Smallest", INT32_MIN, 1000, false},
                                         TPolicyCase{"ReplyCap", MaxReplyLength, MaxReplyLength, true},
                                         TPolicyCase{"AboveTheReplyCap", MaxReplyLength + 1, MaxReplyLength, false}),
                         CaseName);

TEST(Frame, DefaultLimitsAreSixtyFourMiBForRepliesAndOneMiBForRequests)
{
    EXPECT_EQ(MaxReplyLength, 67108864);
    EXPECT_EQ(DefaultMaxRequestLength, 1048576);
}

TEST(Frame, MakeFramePutsTheLengthBeforeTheBody)
{
    EXPECT_EQ(Hex(MakeFrame(Bytes("54 50 46 30 00"))), "05 00 00 00 54 50 46 30 00");
    EXPECT_EQ(Hex(MakeFrame("")), "00 00 00 00");
    // 300 is 0x012C, so two length bytes are in use and their order shows: 2C 01 00 00.
    const std::string body(300, 'x');
    EXPECT_EQ(MakeFrame(body), Bytes("2C 01 00 00") + body);
}

TEST(Frame, EncodedLengthDecodesBack)
{
    std::uint8_t head[FrameHeaderSize];
    // 70000 is 0x00011170, which puts a nonzero value in three of the four bytes.
    EncodeFrameLength(head, 70000);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(head), sizeof head)), "70 11 01 00");
    EXPECT_EQ(DecodeFrameLength(head), 70000);
}

} // namespace
