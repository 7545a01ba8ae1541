// A write through TXORCryptoStream over a plain TMemoryStream is encoded straight into the stream's block; the
// inner stream must end up exactly as a write of the encoded copy would leave it, and a stream derived from
// TMemoryStream must still get its own Write.
#include "protocol/CryptoStreamUnit.h"
#include "tests/support/TestStreams.h"

#include <gtest/gtest.h>
#include <string>

namespace {

constexpr std::uint8_t Key = 0x5A;

std::string Xored(std::string bytes)
{
    for (char& c : bytes) {
        c = static_cast<char>(static_cast<std::uint8_t>(c) ^ Key);
    }
    return bytes;
}

std::string Pattern(std::size_t count)
{
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<char>(i * 7 + 1));
    }
    return bytes;
}

TEST(ScrambledWrite, OverAMemoryStreamOverwritesAppendsAndFillsAGap)
{
    TMemoryStream inner;
    Fill(inner, "ABCDEFGH");
    TXORCryptoStream crypto(inner);
    crypto.Key = Key;

    // Overwrite inside, run past the end, then leave a gap that must read as zero bytes.
    inner.SetPosition(6);
    const std::string first = Pattern(5);
    EXPECT_EQ(crypto.Write(first.data(), first.size()), first.size());
    EXPECT_EQ(inner.Position(), 11);
    inner.SetPosition(14);
    const std::string second = Pattern(10000); // several of the writer's blocks at once
    EXPECT_EQ(crypto.Write(second.data(), second.size()), second.size());

    EXPECT_EQ(Content(inner), "ABCDEF" + Xored(first) + std::string(3, '\0') + Xored(second));
    EXPECT_EQ(inner.Position(), 14 + 10000);
    EXPECT_EQ(second, Pattern(10000)); // the caller's bytes stay as they were
}

TEST(ScrambledWrite, OverADerivedStreamGoesThroughItsWrite)
{
    TFailingStream inner(3);
    TXORCryptoStream crypto(inner);
    crypto.Key = Key;
    const std::string bytes = Pattern(10);
    EXPECT_EQ(crypto.Write(bytes.data(), bytes.size()), 3u);
    EXPECT_EQ(Content(inner), Xored(bytes.substr(0, 3)));
}

} // namespace
