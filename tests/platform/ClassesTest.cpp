/*
 * Pins down how TMemoryStream moves its position, reads, writes and resizes, and which errors the
 * exact-length calls raise. Each test fills a fresh stream, moves the position and compares the
 * content, size or position afterwards. The seek rules run from a table; the other tests are
 * single scenarios.
 */
#include "platform/Classes.h"

#include "platform/SysUtils.h"
#include "tests/support/CaseName.h"
#include "tests/support/TestStreams.h"

#include <gtest/gtest.h>

namespace {

struct SeekCase
{
    const char* Name;
    std::int64_t Offset;
    TSeekOrigin Origin;
    std::int64_t Expected; // from position 4 in a 10-byte stream
};

using ::PrintTo;

class MemorySeek : public ::testing::TestWithParam<SeekCase>
{
};

// Seek must return the same position that Position reports. Position is read again after Size, so
// a Size that works by seeking has to restore it.
TEST_P(MemorySeek, MovesRelativeToOrigin)
{
    TMemoryStream stream;
    Fill(stream, std::string(10, 'a'));
    stream.SetPosition(4);
    EXPECT_EQ(stream.Seek(GetParam().Offset, GetParam().Origin), GetParam().Expected);
    EXPECT_EQ(stream.Position(), GetParam().Expected);
    EXPECT_EQ(stream.Size(), 10);
    EXPECT_EQ(stream.Position(), GetParam().Expected) << "Size keeps the position";
}

// From position 4 of 10: 3 forward gives 7, -1 from the end gives 9, and 5 past the end gives 15,
// which is allowed. Going back 9 would give -5 and stops at 0.
INSTANTIATE_TEST_SUITE_P(Origins, MemorySeek,
                         ::testing::Values(SeekCase{"FromBeginning", 2, TSeekOrigin::soBeginning, 2},
                                           SeekCase{"ForwardFromCurrent", 3, TSeekOrigin::soCurrent, 7},
                                           SeekCase{"BackFromCurrent", -4, TSeekOrigin::soCurrent, 0},
                                           SeekCase{"BackFromEnd", -1, TSeekOrigin::soEnd, 9},
                                           SeekCase{"PastEnd", 5, TSeekOrigin::soEnd, 15},
                                           SeekCase{"BeforeBeginningStopsAtZero", -9, TSeekOrigin::soCurrent, 0}),
                         CaseName);

TEST(MemoryStream, ReadGivesWhatIsThereThenNothing)
{
    TMemoryStream stream;
    Fill(stream, "abc");
    char buffer[8] = {};
    EXPECT_EQ(stream.Read(buffer, 2), 2u);
    // Only one of three bytes is left, so a request for 8 gives 1, a short count and no error.
    EXPECT_EQ(stream.Read(buffer + 2, 8), 1u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(stream.Read(buffer, 8), 0u);
    // Position 10 lies beyond the 3 bytes; the count must be 0 and not wrap from 3 - 10.
    stream.Seek(10, TSeekOrigin::soBeginning);
    EXPECT_EQ(stream.Read(buffer, 8), 0u);
}

TEST(MemoryStream, WritePastEndFillsTheGapWithZeros)
{
    TMemoryStream stream;
    Fill(stream, "ab");
    // Two past the end of "ab" is position 4, so the write makes the size 5 and bytes 2 and 3
    // become the gap.
    stream.Seek(2, TSeekOrigin::soEnd);
    stream.WriteBuffer("z", 1);
    // The explicit length is needed because the literal contains zero bytes.
    EXPECT_EQ(Content(stream), std::string("ab\0\0z", 5));
    EXPECT_EQ(stream.Position(), 5);
}

TEST(MemoryStream, OverwriteInTheMiddleKeepsTheRest)
{
    TMemoryStream stream;
    Fill(stream, "abcdef");
    stream.SetPosition(2);
    stream.WriteBuffer("XY", 2);
    EXPECT_EQ(Content(stream), "abXYef");
}

TEST(MemoryStream, SetSizeTruncatesOrZeroExtends)
{
    TMemoryStream stream;
    Fill(stream, "abcdef");
    stream.SetPosition(5);
    // Position 5 would lie outside the 3 remaining bytes, so it is pulled back to 3.
    stream.SetSize(3);
    EXPECT_EQ(Content(stream), "abc");
    EXPECT_EQ(stream.Position(), 3);
    stream.SetSize(5);
    // The old "de" must not reappear when the stream grows again.
    EXPECT_EQ(Content(stream), std::string("abc\0\0", 5));
}

TEST(MemoryStream, GrowsAcrossManyWritesAndClearKeepsTheBlock)
{
    TMemoryStream stream;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        // The value wraps every 256 bytes, so a lost or shifted byte shows up in the comparison.
        const char c = static_cast<char>(i);
        stream.WriteBuffer(&c, 1);
        expected.push_back(c);
    }
    EXPECT_EQ(Content(stream), expected);
    const std::uint8_t* block = stream.Memory();
    stream.Clear();
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Position(), 0);
    stream.WriteBuffer(expected.data(), expected.size());
    // The same 5000 bytes fit the block kept by Clear, so the address must not change.
    EXPECT_EQ(stream.Memory(), block);
}

TEST(Stream, ExactReadAndWriteFailWithStreamMessages)
{
    TMemoryStream source;
    Fill(source, "abc");
    char buffer[4];
    try {
        source.ReadBuffer(buffer, 4);
        // FAIL returns from the test and throws nothing, so the handler below sees only the
        // stream's own exception.
        FAIL() << "no exception";
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Message(), "Stream read error");
    }
    TFailingStream target(2);
    try {
        target.WriteBuffer("abc", 3);
        FAIL() << "no exception";
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message(), "Stream write error");
    }
}

} // namespace
