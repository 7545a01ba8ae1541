#include "protocol/CryptoStreamUnit.h"

#include "platform/SysUtils.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStreams.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A key of the tests' own, so that the expected bytes below do not depend on the build's protocol key.
constexpr std::uint8_t TestKey = 0x5A;

// XOR with the same key undoes itself, so this serves for both directions. The cast to an unsigned
// byte keeps negative char values from being sign-extended.
std::string XorAll(std::string bytes, std::uint8_t key)
{
    for (char& c : bytes) {
        c = static_cast<char>(static_cast<std::uint8_t>(c) ^ key);
    }
    return bytes;
}

// Builds repeatable data in which misplaced blocks show up. The term i / 256 shifts each run of
// 256 bytes: byte 0 is 0 and byte 1 is 131, but byte 256 is 1, so neighbouring runs differ.
std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    }
    return bytes;
}

// A stream whose writes fail with an exception.
class TThrowingStream : public TMemoryStream
{
public:
    std::size_t Write(const void*, std::size_t) override { throw EWriteError(SWriteError); }
    // Null refuses direct access to the memory block, which sends the crypto stream to Write and
    // so to the exception.
    std::uint8_t* WriteInPlace(std::size_t) override { return nullptr; }
};

class XORCryptoStream : public testing::Test
{
protected:
    XORCryptoStream() { m_crypto.Key = TestKey; }

    // Must be declared before m_crypto, which refers to it: members are built in this order and
    // destroyed in reverse.
    TMemoryStream m_inner;
    TXORCryptoStream m_crypto{m_inner};
};

TEST_F(XORCryptoStream, WriteScramblesIntoTheInnerStreamAndLeavesTheCallersBytes)
{
    std::string bytes = Bytes("00 01 7F 80 FF A5");
    EXPECT_EQ(m_crypto.Write(bytes.data(), bytes.size()), 6u);
    // For example 00 becomes 5A, 7F becomes 25 and A5 becomes FF.
    EXPECT_EQ(Hex(Content(m_inner)), "5A 5B 25 DA A5 FF");
    EXPECT_EQ(Hex(bytes), "00 01 7F 80 FF A5");
}

TEST_F(XORCryptoStream, ReadingBackFromTheStartGivesTheOriginalBytes)
{
    const std::string bytes = Bytes("54 50 46 30 0D 00 01 FF");
    m_crypto.WriteBuffer(bytes.data(), bytes.size());
    m_crypto.SetPosition(0);
    std::string back(bytes.size(), '\0');
    EXPECT_EQ(m_crypto.Read(back.data(), back.size()), bytes.size());
    EXPECT_EQ(Hex(back), Hex(bytes));
}

// Bytes that did not pass through the crypto stream's Write are decoded all the same: 0E ^ 5A is
// 54 and 6A ^ 5A is 30.
TEST_F(XORCryptoStream, BytesPlacedInTheInnerStreamDirectlyAreDecodedOnRead)
{
    const std::string raw = Bytes("0E 0A 1C 6A");
    m_inner.WriteBuffer(raw.data(), raw.size());
    m_crypto.SetPosition(0);
    char back[4];
    ASSERT_EQ(m_crypto.Read(back, sizeof back), 4u);
    EXPECT_EQ(Hex(std::string(back, 4)), "54 50 46 30");
}

TEST_F(XORCryptoStream, PositionAndSizeAreAlwaysThoseOfTheInnerStream)
{
    m_crypto.WriteBuffer("abcdef", 6);
    EXPECT_EQ(m_crypto.Size(), 6);
    EXPECT_EQ(m_crypto.Position(), 6);
    // Written past the crypto stream, so a size or position that it kept for itself would now be
    // out of date.
    m_inner.WriteBuffer("gh", 2);
    EXPECT_EQ(m_crypto.Size(), 8);
    m_crypto.SetPosition(3);
    EXPECT_EQ(m_inner.Position(), 3);
    m_crypto.SetSize(2);
    EXPECT_EQ(m_inner.Size(), 2);
    m_inner.Clear();
    EXPECT_EQ(m_crypto.Size(), 0);
    EXPECT_EQ(m_crypto.Position(), 0);
}

TEST_F(XORCryptoStream, EmptyWriteAndReadAtTheEndMoveNothing)
{
    EXPECT_EQ(m_crypto.Write("x", 0), 0u);
    EXPECT_EQ(m_inner.Size(), 0);
    m_crypto.WriteBuffer("ab", 2);
    char c = 'q';
    EXPECT_EQ(m_crypto.Read(&c, 1), 0u);
    // Decoding must cover the bytes actually read and not the size asked for; otherwise this
    // untouched byte would be XORed.
    EXPECT_EQ(c, 'q');
}

TEST(XORCryptoStreamLifetime, DestroyingItLeavesTheInnerStreamAsItWas)
{
    TMemoryStream inner;
    {
        TXORCryptoStream crypto(inner);
        crypto.Key = TestKey;
        crypto.WriteBuffer("\x01\x02\x03", 3);
        crypto.SetPosition(1);
    }
    // The inner stream outlives the crypto stream, which refers to it without owning it.
    EXPECT_EQ(Hex(Content(inner)), "5B 58 59");
    EXPECT_EQ(inner.Position(), 1);
}

// However the bytes are cut into writes and reads, the inner stream holds the same bytes.
struct TCut
{
    const char* Name;
    std::size_t Piece;
};

// A case shows as its name in test listings and failure messages (not as its raw bytes).
using ::PrintTo;

class XORCryptoStreamCuts : public testing::TestWithParam<TCut>
{
};

TEST_P(XORCryptoStreamCuts, GiveTheSameInnerBytes)
{
    const std::string plain = Pattern(20000);
    TMemoryStream inner;
    TXORCryptoStream crypto(inner);
    crypto.Key = TestKey;
    for (std::size_t at = 0; at < plain.size(); at += GetParam().Piece) {
        // The last piece may be shorter. With pieces of 7 the loop covers 19999 bytes and leaves
        // 1, and without the limit it would read past the end of `plain`.
        const std::size_t piece = std::min(GetParam().Piece, plain.size() - at);
        ASSERT_EQ(crypto.Write(plain.data() + at, piece), piece);
    }
    ASSERT_EQ(Content(inner), XorAll(plain, TestKey));

    crypto.SetPosition(0);
    std::string back;
    std::vector<char> buffer(GetParam().Piece);
    while (back.size() < plain.size()) {
        const std::size_t n = crypto.Read(buffer.data(), buffer.size());
        // A read that returns nothing would keep this loop running for ever, so it ends the test
        // instead.
        ASSERT_GT(n, 0u);
        back.append(buffer.data(), n);
    }
    EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(Pieces, XORCryptoStreamCuts,
                         testing::Values(TCut{"OneByte", 1}, TCut{"Seven", 7}, TCut{"WriterBuffer", 4096},
                                         TCut{"JustOverABlock", 8193}, TCut{"Whole", 20000}),
                         CaseName);

TEST(XORCryptoStreamWrite, ALargeWriteKeepsTheCallersBufferAndScramblesEveryByte)
{
    // The extra 3 bytes give the large block an uneven end.
    const std::string plain = Pattern(4 * 1024 * 1024 + 3);
    std::string caller = plain;
    TMemoryStream inner;
    TXORCryptoStream crypto(inner);
    crypto.Key = TestKey;
    EXPECT_EQ(crypto.Write(caller.data(), caller.size()), caller.size());
    EXPECT_EQ(caller, plain);
    EXPECT_EQ(Content(inner), XorAll(plain, TestKey));
}

TEST(XORCryptoStreamWrite, ReturnsWhatTheInnerStreamTookAndKeepsTheCallersBuffer)
{
    TFailingStream inner(3);
    TXORCryptoStream crypto(inner);
    crypto.Key = TestKey;
    std::string bytes = Bytes("00 01 02 03 04");
    // The inner stream takes 3 of the 5 bytes, and Write reports that count without raising.
    // WriteBuffer below turns the same shortfall into an exception.
    EXPECT_EQ(crypto.Write(bytes.data(), bytes.size()), 3u);
    EXPECT_EQ(Hex(bytes), "00 01 02 03 04");
    EXPECT_EQ(Hex(Content(inner)), "5A 5B 58");
    EXPECT_THROW(crypto.WriteBuffer(bytes.data(), bytes.size()), EWriteError);
}

// An inner stream that takes at most `limit` bytes per call and records what each call was handed.
class TPartialTaker : public TMemoryStream
{
public:
    explicit TPartialTaker(std::size_t limit) : m_limit(limit) {}
    std::size_t Write(const void* buffer, std::size_t count) override
    {
        // Records the count that was asked for, before the limit cuts it.
        Handed.push_back(count);
        return TMemoryStream::Write(buffer, std::min(count, m_limit));
    }
    std::uint8_t* WriteInPlace(std::size_t) override { return nullptr; }

    std::vector<std::size_t> Handed;

private:
    std::size_t m_limit;
};

TEST(XORCryptoStreamWrite, HandsTheWholeCopyOverInOneWriteAndReturnsItsCount)
{
    const std::string plain = Pattern(20000);
    TPartialTaker inner(10000);
    TXORCryptoStream crypto(inner);
    crypto.Key = TestKey;
    EXPECT_EQ(crypto.Write(plain.data(), plain.size()), 10000u);
    // One entry of 20000 shows that the data was neither split into blocks nor offered again after
    // the short write; the rest is left to the caller.
    EXPECT_EQ(inner.Handed, std::vector<std::size_t>{20000});
    EXPECT_EQ(Content(inner), XorAll(plain.substr(0, 10000), TestKey));
}

// Over a plain memory stream the copy is encoded straight into the stream's block: the stream must end up
// exactly as a write of the encoded copy would leave it.
TEST(XORCryptoStreamWrite, OverAMemoryStreamOverwritesAppendsAndFillsAGap)
{
    TMemoryStream inner;
    Fill(inner, "ABCDEFGH");
    TXORCryptoStream crypto(inner);
    crypto.Key = TestKey;

    // Overwrite inside, run past the end, then leave a gap that must read as zero bytes.
    inner.SetPosition(6);
    const std::string first = Pattern(5);
    EXPECT_EQ(crypto.Write(first.data(), first.size()), first.size());
    EXPECT_EQ(inner.Position(), 11);
    // The first write covers positions 6 to 10 and ends at 11, so moving to 14 leaves three bytes
    // unwritten. They are zero in the inner stream itself, not scrambled zeros.
    inner.SetPosition(14);
    const std::string second = Pattern(10000); // several of the writer's blocks at once
    EXPECT_EQ(crypto.Write(second.data(), second.size()), second.size());

    EXPECT_EQ(Content(inner), "ABCDEF" + XorAll(first, TestKey) + std::string(3, '\0') + XorAll(second, TestKey));
    EXPECT_EQ(inner.Position(), 14 + 10000);
    EXPECT_EQ(second, Pattern(10000)); // the caller's bytes stay as they were
}

TEST(XORCryptoStreamWrite, AFailureOfTheInnerStreamPassesUnchanged)
{
    TThrowingStream inner;
    TXORCryptoStream crypto(inner);
    crypto.Key = TestKey;
    std::string bytes = Bytes("10 20");
    // The exception is caught by hand because its message is checked as well as its type.
    try {
        crypto.Write(bytes.data(), bytes.size());
        FAIL() << "the inner failure was swallowed";
    } catch (const EWriteError& error) {
        EXPECT_EQ(error.Message(), "Stream write error");
    }
    EXPECT_EQ(Hex(bytes), "10 20");
}

// Lengths around the vectorised block size, where a bulk loop and its tail meet.
class XorBytesLengths : public testing::TestWithParam<std::size_t>
{
};

TEST_P(XorBytesLengths, ChangeExactlyTheFirstCountBytes)
{
    const std::size_t count = GetParam();
    // The 8 spare bytes behind the range would show a loop that runs past `count`.
    const std::string plain = Pattern(count + 8);
    std::string buffer = plain;
    XorBytes(reinterpret_cast<std::uint8_t*>(buffer.data()), count, 0xC3);
    EXPECT_EQ(buffer.substr(0, count), XorAll(plain.substr(0, count), 0xC3));
    EXPECT_EQ(buffer.substr(count), plain.substr(count));
}

// The counts sit one below, at and one above 16, 64 and 128. 0 must change nothing, and 1000 joins
// many full blocks with a tail.
INSTANTIATE_TEST_SUITE_P(Counts, XorBytesLengths, testing::Values(0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000),
                         [](const auto& info) { return "Count" + std::to_string(info.param); });

} // namespace
