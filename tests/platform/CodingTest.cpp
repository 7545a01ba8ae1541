/*
 * Checks the fixed-width 16-bit and 32-bit integer encoding against byte sequences written out by
 * hand. Encoding and decoding are each compared with those bytes rather than only with each other,
 * so a byte order reversed in both would still fail. The value tables feed the parameterised
 * tests, and a last test covers odd offsets.
 */
#include "platform/Coding.h"

#include "tests/support/CaseName.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace {

using ::PrintTo;

// A value and its bytes, least significant first.
template <class TValue> struct TFixedCase
{
    const char* Name;
    TValue Value;
    std::array<std::uint8_t, sizeof(TValue)> Bytes;
};

using TFixed32Case = TFixedCase<std::uint32_t>;
using TFixed16Case = TFixedCase<std::uint16_t>;
using Fixed32 = testing::TestWithParam<TFixed32Case>;
using Fixed16 = testing::TestWithParam<TFixed16Case>;

TEST_P(Fixed32, EncodesLeastSignificantByteFirst)
{
    std::array<std::uint8_t, 4> bytes{};
    EncodeFixed32(bytes.data(), GetParam().Value);
    EXPECT_EQ(bytes, GetParam().Bytes);
}

TEST_P(Fixed32, DecodesItsBytes)
{
    EXPECT_EQ(DecodeFixed32(GetParam().Bytes.data()), GetParam().Value);
}

TEST_P(Fixed32, CharBuffersHoldTheSameBytes)
{
    // Goes through char, which may be signed, so bytes such as 0x80 and 0xFF would show a sign
    // extension while decoding.
    std::string text(4, '\0');
    EncodeFixed32(text.data(), GetParam().Value);
    EXPECT_EQ(text, std::string(GetParam().Bytes.begin(), GetParam().Bytes.end()));
    EXPECT_EQ(DecodeFixed32(text.data()), GetParam().Value);
}

// The distinct bytes expose any swapped position, and the high bits expose sign extension. 64 MiB
// is 0x04000000, so only the last byte is set.
INSTANTIATE_TEST_SUITE_P(Values, Fixed32,
                         testing::Values(TFixed32Case{"Zero", 0, {0x00, 0x00, 0x00, 0x00}},
                                         TFixed32Case{"EveryByteDistinct", 0x04030201, {0x01, 0x02, 0x03, 0x04}},
                                         TFixed32Case{"HighBitOfEachByte", 0x80808080, {0x80, 0x80, 0x80, 0x80}},
                                         TFixed32Case{"MinusOne", 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
                                         TFixed32Case{"SmallestNegative", 0x80000000, {0x00, 0x00, 0x00, 0x80}},
                                         TFixed32Case{"SixtyFourMiB", 64u * 1024 * 1024, {0x00, 0x00, 0x00, 0x04}}),
                         CaseName);

TEST_P(Fixed16, EncodesAndDecodesLeastSignificantByteFirst)
{
    std::array<std::uint8_t, 2> bytes{};
    EncodeFixed16(bytes.data(), GetParam().Value);
    EXPECT_EQ(bytes, GetParam().Bytes);
    EXPECT_EQ(DecodeFixed16(GetParam().Bytes.data()), GetParam().Value);
}

// 8890 is 0x22BA, since 0x22 * 256 + 0xBA = 8704 + 186, and so the low byte 0xBA comes first.
// 0xFF7F is -129 when read as a signed 16-bit number.
INSTANTIATE_TEST_SUITE_P(Values, Fixed16,
                         testing::Values(TFixed16Case{"Port8890", 8890, {0xBA, 0x22}},
                                         TFixed16Case{"MinusOneHundredTwentyNine", 0xFF7F, {0x7F, 0xFF}},
                                         TFixed16Case{"HighBitOnly", 0x8000, {0x00, 0x80}}),
                         CaseName);

// The values start at offsets 1 and 5, both odd, so neither is aligned. Byte 0 has to stay zero,
// which shows that nothing is written before the given address.
TEST(Coding, NeedsNoAlignment)
{
    std::array<std::uint8_t, 7> bytes{};
    EncodeFixed32(bytes.data() + 1, 0xA1B2C3D4);
    EncodeFixed16(bytes.data() + 5, 0xE5F6);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 7>{0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0xF6, 0xE5}));
    EXPECT_EQ(DecodeFixed32(bytes.data() + 1), 0xA1B2C3D4u);
    EXPECT_EQ(DecodeFixed16(bytes.data() + 5), 0xE5F6u);
}

} // namespace
