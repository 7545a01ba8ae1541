#if defined(__GNUC__) && !defined(__clang__)
// The replacements below pair malloc with free; GCC cannot see that through inlined new-expressions,
// also those of the headers below, so this comes first.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "protocol/ValueStream.h"

#include "tests/support/CaseName.h"
#include "tests/support/TestStreams.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <vector>

// ---------------------------------------------------------------------------------------------------------------
// Allocation watch: the largest single allocation made while a TAllocationWatch is alive. Lets the hostile-length
// tests prove that a declared length is refused before memory is reserved for it.

namespace {
// Global because operator new has no other way to learn of a watch. Atomic because any thread of
// the program may be allocating.
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largestAllocation{0};
} // namespace

// Replaces the allocator for the whole program this file is linked into, not just for these tests.
// The default array form calls it as well, while over-aligned types use a different overload and
// are not measured.
void* operator new(std::size_t size)
{
    if (g_watching.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends as soon as a larger value stands there.
        // With size 300 and seen 100, if another thread stores 500 first, seen becomes 500 and 300
        // is dropped.
        while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, but operator new must give a real address for size 0 too, so one
    // byte is asked for instead.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

// Not inlined, so that a checker that replaces operator new sees every block freed through operator delete.
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}

// The compiler may call this sized form where it knows the type. The size is not needed, and the
// block must go to free just like in the form above, since it came from malloc.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

class TAllocationWatch
{
public:
    TAllocationWatch()
    {
        // The old maximum is cleared before watching starts; in the other order an allocation made
        // in between could be lost. Both values are global, so only one watch may be alive at a
        // time: the first to end stops the counting for the other.
        g_largestAllocation = 0;
        g_watching = true;
    }
    ~TAllocationWatch() { g_watching = false; }
    std::size_t Largest() const { return g_largestAllocation; }
};

// ---------------------------------------------------------------------------------------------------------------
// Helpers

// A small streamable class: its own values are an integer, a text and a boolean. Counts its live instances so
// that tests can see that a failed load leaves nothing behind.
class TTestItem : public TComponent
{
    KOLVANE_DECLARE_COMPONENT()
public:
    TTestItem() { ++Live; }
    ~TTestItem() override { --Live; }

    void LoadState(TReader& reader) override
    {
        // The base part comes first, then the values in exactly the order SaveState writes them.
        // Values carry no names on the wire, so a changed order shows only as a wrong tag, or not
        // at all between values of one type.
        TComponent::LoadState(reader);
        Number = reader.GetInteger();
        Text = reader.GetString();
        Flag = reader.GetBoolean();
    }
    void SaveState(TWriter& writer) const override
    {
        TComponent::SaveState(writer);
        writer.PutInteger(Number);
        writer.PutString(Text);
        writer.PutBoolean(Flag);
    }

    std::int32_t Number = 0;
    std::string Text;
    bool Flag = false;

    // Tests compare it after failed loads. An item created by the test itself counts as well,
    // which is why one test below expects 1 and not 0.
    static inline int Live = 0;
};
KOLVANE_DEFINE_COMPONENT(TTestItem, TComponent)

// A hierarchy used only by the ancestor-registration test.
class TRegTop : public TComponent
{
    KOLVANE_DECLARE_COMPONENT()
};
// The second argument names the parent class. Through this chain, registering TRegBottom alone can
// also enter TRegMiddle and TRegTop.
KOLVANE_DEFINE_COMPONENT(TRegTop, TComponent)
class TRegMiddle : public TRegTop
{
    KOLVANE_DECLARE_COMPONENT()
};
KOLVANE_DEFINE_COMPONENT(TRegMiddle, TRegTop)
class TRegBottom : public TRegMiddle
{
    KOLVANE_DECLARE_COMPONENT()
};
KOLVANE_DEFINE_COMPONENT(TRegBottom, TRegMiddle)

// "TTestItem" in other letters: the envelope bytes up to the own values.
const std::string ItemHead = "54 50 46 30 09 54 54 65 73 74 49 74 65 6D";
// Number 5, Text "ab", Flag true.
const std::string ItemValues = "02 05 06 02 61 62 09";

class ValueStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Runs before each test of the fixture. Registering the same class again changes nothing,
        // so the repetition is harmless; without it LoadObject would not find TTestItem when its
        // test runs alone.
        RegisterStreamClass(TTestItem::StaticClass());
        TTestItem::Live = 0;
    }
};

// ---------------------------------------------------------------------------------------------------------------
// Integers

struct IntegerCase
{
    const char* Name;
    std::int32_t Value;
    const char* Bytes;
};

// A case shows as its name in test listings and failure messages (not as its raw bytes).
using ::PrintTo;

class IntegerForm : public ::testing::TestWithParam<IntegerCase>
{
};

// The bytes a writer hands over when `fill` raw bytes come before the value that `put` writes: with `fill` near
// the buffer's size the value meets the buffer's end, where the writer takes its other path.
std::string WrittenAfter(std::size_t fill, const std::function<void(TWriter&)>& put)
{
    const std::string padding(fill, 'p');
    const std::string bytes = Written([&](TWriter& w) {
        w.Write(padding.data(), padding.size());
        put(w);
    });
    // A writer that spoils earlier bytes while it hands over a full buffer is caught here, before
    // the value itself is looked at.
    EXPECT_EQ(bytes.substr(0, fill), padding);
    // substr throws when its start lies past the end. Capping the start turns output that is too
    // short into an empty string, so the caller reports a normal mismatch.
    return bytes.substr(std::min(fill, bytes.size()));
}

// Where a value starts in the tests of both writer paths: the buffer's start, and every place from where the
// value (of `size` bytes) still fits to where it starts exactly at the buffer's end.
std::vector<std::size_t> PlacesNearTheBufferEnd(std::size_t size)
{
    std::vector<std::size_t> places{0};
    // For a 5-byte value and a 4096-byte buffer the places run from 4089 to 4096, plus 0. The
    // inner min keeps the unsigned subtraction from wrapping when a value is larger than the
    // buffer; the places then start at 0.
    const std::size_t from = FilerBufferSize - std::min(FilerBufferSize, size + 2);
    for (std::size_t fill = from; fill <= FilerBufferSize; ++fill) {
        places.push_back(fill);
    }
    return places;
}

TEST_P(IntegerForm, WritesTheSmallestFormWhereverTheBufferEndFalls)
{
    const IntegerCase& c = GetParam();
    // 5 is the longest integer form, a tag and four bytes. Shorter forms are covered by the same
    // range, which reaches to the very end of the buffer.
    for (const std::size_t fill : PlacesNearTheBufferEnd(5)) {
        EXPECT_EQ(Hex(WrittenAfter(fill, [&](TWriter& w) { w.PutInteger(c.Value); })), c.Bytes) << "after " << fill;
    }
}

// A source that holds the whole value and more (the reader's path for five or more buffered bytes), and one that
// gives out one byte per read.
TEST_P(IntegerForm, ReadsBackFromALongSourceAndFromADribble)
{
    const IntegerCase& c = GetParam();
    // The first byte is read alone, so that the value is already in the reader's buffer when it is asked for.
    TMemoryStream whole;
    // Six bytes follow the value, so even the shortest form, 2 bytes, leaves at least five
    // buffered bytes when it is read.
    Fill(whole, Bytes("DD") + Bytes(c.Bytes) + Bytes("EE EE EE EE EE EE"));
    TReader fromWhole(whole);
    ASSERT_EQ(fromWhole.GetTag(), 0xDD);
    EXPECT_EQ(fromWhole.GetInteger(), c.Value);
    EXPECT_EQ(fromWhole.GetTag(), 0xEE) << "consumed exactly the value";

    // No byte is read ahead here: the tag and each byte of the number have to be fetched while the
    // value is being decoded.
    TDribbleStream dribble;
    Fill(dribble, Bytes(c.Bytes) + Bytes("EE"));
    TReader fromDribble(dribble);
    EXPECT_EQ(fromDribble.GetInteger(), c.Value);
    EXPECT_EQ(fromDribble.GetTag(), 0xEE) << "consumed exactly the value";
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, IntegerForm,
    ::testing::Values(IntegerCase{"Zero", 0, "02 00"}, IntegerCase{"MinusOne", -1, "02 FF"},
                      IntegerCase{"Int8Max", 127, "02 7F"}, IntegerCase{"Int8Min", -128, "02 80"},
                      IntegerCase{"AboveInt8", 128, "03 80 00"}, IntegerCase{"BelowInt8", -129, "03 7F FF"},
                      IntegerCase{"Port8890", 8890, "03 BA 22"}, IntegerCase{"Int16Max", 32767, "03 FF 7F"},
                      IntegerCase{"Int16Min", -32768, "03 00 80"}, IntegerCase{"AboveInt16", 32768, "04 00 80 00 00"},
                      IntegerCase{"BelowInt16", -32769, "04 FF 7F FF FF"},
                      IntegerCase{"Timeout60000", 60000, "04 60 EA 00 00"},
                      IntegerCase{"Int32Max", 2147483647, "04 FF FF FF 7F"},
                      IntegerCase{"Int32Min", -2147483647 - 1, "04 00 00 00 80"}),
    CaseName);

struct DecodeCase
{
    // These cases hold forms the writer would not choose, such as a four-byte 1, along with
    // negative numbers that need their sign extended.
    const char* Name;
    const char* Bytes;
    std::int32_t Value;
};

using ::PrintTo;

class IntegerDecode : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(IntegerDecode, SignExtendsAndAcceptsWiderForms)
{
    TMemoryStream stream;
    Fill(stream, Bytes(GetParam().Bytes));
    TReader reader(stream);
    // The number is stored lowest byte first and its top bit is the sign: 03 FE FF is 0xFFFE in 16
    // bits and must come out as -2, not as 65534.
    EXPECT_EQ(reader.GetInteger(), GetParam().Value);
    EXPECT_EQ(reader.GetTag(), 0xEE) << "consumed exactly the value";
}

INSTANTIATE_TEST_SUITE_P(Forms, IntegerDecode,
                         ::testing::Values(DecodeCase{"Int8AllOnes", "02 FF EE", -1},
                                           DecodeCase{"Int16Min", "03 00 80 EE", -32768},
                                           DecodeCase{"Int16MinusTwo", "03 FE FF EE", -2},
                                           DecodeCase{"Int32OfSmallValue", "04 01 00 00 00 EE", 1},
                                           DecodeCase{"Int16OfSmallValue", "03 05 00 EE", 5}),
                         CaseName);

// ---------------------------------------------------------------------------------------------------------------
// Texts

struct TextCase
{
    const char* Name;
    // A std::string, so that it can hold zero bytes. The case with such bytes passes its length of
    // 4 to the constructor, since a C string would end at the first zero.
    std::string Text;
    std::string Head; // the bytes before the text's own bytes
};

using ::PrintTo;

class TextForm : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(TextForm, WritesTheShortOrLongFormWhereverTheBufferEndFalls)
{
    const TextCase& c = GetParam();
    const std::size_t head = Bytes(c.Head).size();
    // Capped at 300 to keep the run short. The 9000-byte text would otherwise be written from
    // every place in the 4096-byte buffer; with the cap there are 304 places, and it crosses the
    // buffer's end from each of them.
    for (const std::size_t fill : PlacesNearTheBufferEnd(std::min<std::size_t>(c.Text.size() + head, 300))) {
        const std::string bytes = WrittenAfter(fill, [&](TWriter& w) { w.PutString(c.Text); });
        // Stops at the first wrong place instead of reporting the same fault for hundreds of
        // others.
        ASSERT_EQ(Hex(bytes.substr(0, head)), c.Head) << "after " << fill;
        ASSERT_EQ(bytes.substr(head), c.Text) << "after " << fill;
    }
}

TEST_P(TextForm, ReadsBackWhateverTheSourceGivesPerRead)
{
    const TextCase& c = GetParam();
    const std::string bytes = Written([&](TWriter& w) { w.PutString(c.Text); });

    // One byte per read splits everything, 7 splits heads and texts at uneven places, and a full
    // buffer lets short texts be taken straight from memory.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, FilerBufferSize}) {
        TDribbleStream source(chunk);
        Fill(source, "\xDD" + bytes + "\xEE");
        TReader reader(source);
        ASSERT_EQ(reader.GetTag(), 0xDD);
        // GetString has to replace this text, not add to it, and must also empty it when the text
        // read is empty.
        std::string into = "a text held before";
        reader.GetString(into);
        EXPECT_EQ(into, c.Text) << "chunk " << chunk;
        EXPECT_EQ(reader.GetTag(), 0xEE);
    }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, TextForm,
                         ::testing::Values(TextCase{"Empty", "", "06 00"}, TextCase{"Admin", "Admin", "06 05"},
                                           TextCase{"ZeroAndHighBytes", std::string("\0\xFF\x01\xC0", 4), "06 04"},
                                           TextCase{"Short254", std::string(254, 'w'), "06 FE"},
                                           TextCase{"Short255", std::string(255, 'x'), "06 FF"},
                                           TextCase{"Long256", std::string(256, 'y'), "0C 00 01 00 00"},
                                           TextCase{"LongerThanBuffer", std::string(9000, '\0'), "0C 28 23 00 00"}),
                         CaseName);

// A source that seeks only relative to its position, as any stream the codec is given may: asking for its size
// (a seek to the end) fails the test.
class TRelativeSeekStream : public TDribbleStream
{
public:
    using TDribbleStream::TDribbleStream;
    // Reports the seek but still carries it out, so the test goes on and shows further failures as
    // well.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        if (Watch && origin != TSeekOrigin::soCurrent) {
            ADD_FAILURE() << "the reader seeked other than relative to the position";
        }
        return TDribbleStream::Seek(offset, origin);
    }
    bool Watch = false; // set once the test has filled it
};

TEST(TextRead, ALongTextPastTheBufferNeedsOnlyRelativeSeeks)
{
    // Three buffers and 17 bytes, 12305 in all, so the text cannot be served from one filling of
    // the buffer and does not end on a block boundary either.
    const std::string text(3 * FilerBufferSize + 17, 't');
    const std::string bytes = Written([&](TWriter& w) { w.PutString(text); });
    TRelativeSeekStream source(1000);
    Fill(source, bytes + "\xEE\xEF");
    // Switched on only after filling, because putting the data in may seek in other ways.
    source.Watch = true;
    {
        TReader reader(source);
        EXPECT_EQ(reader.GetString(), text);
        EXPECT_EQ(reader.GetTag(), 0xEE);
    }
    // The extra byte is EE, which was read. EF was not, so the source must stand in front of it
    // even if the reader had already fetched it.
    EXPECT_EQ(source.Position(), static_cast<std::int64_t>(bytes.size() + 1)) << "stands after the last byte read";
}

TEST(TextRead, LongFormOfShortTextReadsTheSame)
{
    TMemoryStream stream;
    // The writer would use the short form for three bytes. The reader must not insist on that and
    // takes the length 3 from the four bytes after 0C.
    Fill(stream, Bytes("0C 03 00 00 00 41 42 43"));
    TReader reader(stream);
    EXPECT_EQ(reader.GetString(), "ABC");
}

TEST(TextRead, IntoExistingStringReplacesItsContent)
{
    TMemoryStream stream;
    Fill(stream, Bytes("06 02 41 42 06 00 06 01 43") + Bytes("0C 2C 01 00 00") + std::string(300, 'L') +
                     Bytes("06 03 44 45 46"));
    TReader reader(stream);
    // The same string is used for five texts of 2, 0, 1, 300 and 3 bytes (2C 01 is 300), so it has
    // to shrink, become empty, grow past its old room and shrink again.
    std::string text(40, '#');
    reader.GetString(text);
    EXPECT_EQ(text, "AB");
    reader.GetString(text);
    EXPECT_EQ(text, "");
    reader.GetString(text);
    EXPECT_EQ(text, "C");
    reader.GetString(text);
    EXPECT_EQ(text, std::string(300, 'L'));
    reader.GetString(text);
    EXPECT_EQ(text, "DEF");
}

TEST(TextWrite, ShortTextIsCutAt255Bytes)
{
    const std::string text(300, 'z');
    // This form has no tag, just one length byte, so it cannot tell more than 255. The last 45 of
    // the 300 bytes are dropped without an error.
    const std::string bytes = Written([&](TWriter& w) { w.PutShortText(text); });
    EXPECT_EQ(bytes, "\xFF" + std::string(255, 'z'));
}

// ---------------------------------------------------------------------------------------------------------------
// Booleans, list markers, tags

// PutString and GetString copy short texts without calling memcpy (overlapping fixed-size copies); every length
// from 0 to past the largest of those copies, at every place near the end of the writer's buffer, must give the
// plain form and read back the same.
class ShortTextWrite : public testing::TestWithParam<std::size_t>
{
};

std::string LetterText(std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        // Neighbouring letters differ, so a piece copied to a wrong offset shows up, which a text
        // of one repeated letter would hide.
        text.push_back(static_cast<char>('a' + i % 26));
    }
    return text;
}

TEST_P(ShortTextWrite, WritesTagLengthAndEveryByte)
{
    const std::size_t length = GetParam();
    const std::string text = LetterText(length);
    // Shift the text across the end of the 4096-byte buffer, so both the inline and the buffered path run.
    for (std::size_t fill : {std::size_t{0}, FilerBufferSize - 40, FilerBufferSize - length - 2, FilerBufferSize - 1}) {
        TMemoryStream target;
        {
            TWriter writer(target);
            const std::string padding(fill, 'p');
            writer.Write(padding.data(), padding.size());
            writer.PutString(text);
            writer.FlushBuffer();
        }
        // Built by hand from tag 06, one length byte and the letters. A single length byte is
        // enough, because the lengths here stay below 256.
        const std::string expected =
            std::string(fill, 'p') + std::string(1, '\x06') + std::string(1, static_cast<char>(length)) + text;
        EXPECT_EQ(Content(target), expected) << "length " << length << ", after " << fill << " bytes";

        // And back, into a string that held something else (the record readers reuse their strings).
        target.SetPosition(static_cast<std::int64_t>(fill));
        TReader reader(target);
        std::string back = "previous content of some length";
        reader.GetString(back);
        EXPECT_EQ(back, text) << "length " << length << ", after " << fill << " bytes";
    }
}

// The upper end of Range is excluded, so the lengths are 0 to 69.
INSTANTIATE_TEST_SUITE_P(Lengths, ShortTextWrite, testing::Range<std::size_t>(0, 70),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return "Length" + std::to_string(info.param);
                         });

struct BooleanCase
{
    const char* Name;
    const char* Bytes;
    bool Value;
    std::uint8_t Next; // the byte read right after
};

using ::PrintTo;

class BooleanRead : public ::testing::TestWithParam<BooleanCase>
{
};

TEST_P(BooleanRead, ConsumesExactlyOneByte)
{
    TMemoryStream stream;
    Fill(stream, Bytes(GetParam().Bytes));
    TReader reader(stream);
    // Tag 09 gives true; the other tags tried here give false without an error, and their payload
    // is left alone. After 02 05 the next byte read is therefore 05, not whatever follows the
    // integer.
    EXPECT_EQ(reader.GetBoolean(), GetParam().Value);
    EXPECT_EQ(reader.GetTag(), GetParam().Next);
}

INSTANTIATE_TEST_SUITE_P(Tags, BooleanRead,
                         ::testing::Values(BooleanCase{"True", "09 EE", true, 0xEE},
                                           BooleanCase{"False", "08 EE", false, 0xEE},
                                           BooleanCase{"IntegerTagIsFalse", "02 05", false, 0x05},
                                           BooleanCase{"EndTagIsFalse", "00 EE", false, 0xEE}),
                         CaseName);

TEST(BooleanWrite, TrueAndFalseTags)
{
    // Four values in one writer give four single bytes: booleans and list marks are tags without
    // any payload.
    EXPECT_EQ(Hex(Written([](TWriter& w) {
                  w.PutBoolean(true);
                  w.PutBoolean(false);
                  w.PutListBegin();
                  w.PutListEnd();
              })),
              "09 08 01 00");
}

TEST(ListRead, AtListEndPeeksWithoutConsuming)
{
    TMemoryStream stream;
    Fill(stream, Bytes("01 00"));
    TReader reader(stream);
    EXPECT_FALSE(reader.AtListEnd());
    // Asked twice, because a look ahead that consumed the byte would answer differently the second
    // time: after 01 comes 00.
    EXPECT_FALSE(reader.AtListEnd());
    reader.GetListBegin();
    EXPECT_TRUE(reader.AtListEnd());
    EXPECT_TRUE(reader.AtListEnd());
    reader.GetListEnd();
    // With no byte left there is nothing to look at, so the question itself fails. A loop over a
    // list with no end mark stops with an error this way instead of running on.
    EXPECT_EQ(ThrownMessage<EReadError>([&] { reader.AtListEnd(); }), "Stream read error");
}

struct FailureCase
{
    const char* Name;
    const char* Bytes;
    // The read to try. Its result is thrown away, since only the error matters.
    std::function<void(TReader&)> Read;
    const char* Message;
};

using ::PrintTo;

class ReaderFailure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(ReaderFailure, RaisesReadErrorWithMessage)
{
    TMemoryStream stream;
    Fill(stream, Bytes(GetParam().Bytes));
    TReader reader(stream);
    EXPECT_EQ(ThrownMessage<EReadError>([&] { GetParam().Read(reader); }), GetParam().Message);
}

const auto GetInteger = [](TReader& r) { r.GetInteger(); };
const auto GetString = [](TReader& r) { r.GetString(); };

// The tag is checked before any payload is asked for: a lone 06 read as an integer reports a wrong
// value, not a short stream. A correct tag followed by too little data, as in 03 00, reports a
// read error instead.
INSTANTIATE_TEST_SUITE_P(
    WrongTagOrTooShort, ReaderFailure,
    ::testing::Values(
        FailureCase{"IntegerOnTextTag", "06 00 00 00 00 00", GetInteger, "Invalid property value"},
        FailureCase{"IntegerOnShortTextTag", "06", GetInteger, "Invalid property value"},
        FailureCase{"IntegerOnTrue", "09", GetInteger, "Invalid property value"},
        FailureCase{"StringOnIntegerTag", "02 41", GetString, "Invalid property value"},
        FailureCase{"StringOnIdentTag", "07 01 41", GetString, "Invalid property value"},
        FailureCase{"ListBeginOnEnd", "00", [](TReader& r) { r.GetListBegin(); }, "Invalid property value"},
        FailureCase{"ListEndOnBegin", "01", [](TReader& r) { r.GetListEnd(); }, "Invalid property value"},
        FailureCase{"IntegerOnNothing", "", GetInteger, "Stream read error"},
        FailureCase{"Int8WithoutPayload", "02", GetInteger, "Stream read error"},
        FailureCase{"Int16Halved", "03 00", GetInteger, "Stream read error"},
        FailureCase{"Int32Cut", "04 00 00 00", GetInteger, "Stream read error"},
        FailureCase{"ShortTextWithoutLength", "06", GetString, "Stream read error"},
        FailureCase{"ShortTextCut", "06 03 41 42", GetString, "Stream read error"},
        FailureCase{"LongLengthCut", "0C 05 00", GetString, "Stream read error"},
        FailureCase{"LongTextCut", "0C 05 00 00 00 41", GetString, "Stream read error"},
        FailureCase{"ShortNameCut", "05 41 42", [](TReader& r) { r.GetShortText(); }, "Stream read error"},
        FailureCase{"TagOnNothing", "", [](TReader& r) { r.GetTag(); }, "Stream read error"},
        FailureCase{"BooleanOnNothing", "", [](TReader& r) { r.GetBoolean(); }, "Stream read error"}),
    CaseName);

struct HostileLengthCase
{
    const char* Name;
    const char* Bytes;
};

using ::PrintTo;

class HostileLength : public ::testing::TestWithParam<HostileLengthCase>
{
};

// A long-form length from the wire must be refused before memory is reserved for it.
TEST_P(HostileLength, FailsWithoutAllocating)
{
    TMemoryStream stream;
    // The 100 bytes behind the length matter for OneMoreThanThere: it declares 0x65, that is 101,
    // and misses by a single byte. BeyondBufferAndData declares 0x100000, about a million.
    Fill(stream, Bytes(GetParam().Bytes) + std::string(100, 'q'));
    TReader reader(stream);
    // Starts after the stream and the reader exist, so their own buffers are not counted, only
    // what GetString and the error need.
    TAllocationWatch watch;
    EXPECT_EQ(ThrownMessage<EReadError>([&] { reader.GetString(); }), "Stream read error");
    // 64 KiB leaves ample room for the exception and its text, yet is far below the million bytes
    // or more that the large declared lengths would take.
    EXPECT_LT(watch.Largest(), std::size_t{64 * 1024});
}

INSTANTIATE_TEST_SUITE_P(Lengths, HostileLength,
                         ::testing::Values(HostileLengthCase{"MinusOne", "0C FF FF FF FF"},
                                           HostileLengthCase{"Int32Min", "0C 00 00 00 80"},
                                           HostileLengthCase{"Int32Max", "0C FF FF FF 7F"},
                                           HostileLengthCase{"OneMoreThanThere", "0C 65 00 00 00"},
                                           HostileLengthCase{"BeyondBufferAndData", "0C 00 00 10 00"}),
                         CaseName);

// ---------------------------------------------------------------------------------------------------------------
// Buffering

TEST(ReaderBuffer, DestructionPutsSourceBackAfterLastByteRead)
{
    TMemoryStream stream;
    Fill(stream, Bytes("02 05 06 01 41") + std::string(10000, 'r'));
    {
        TReader reader(stream);
        EXPECT_EQ(reader.GetInteger(), 5);
        EXPECT_EQ(reader.GetString(), "A");
    }
    // The reader took far more than it was asked for, but 02 05 and 06 01 41 are 5 bytes. Ending
    // the reader must bring the source back to that place, so that the next one to use it goes on
    // from there.
    EXPECT_EQ(stream.Position(), 5);
}

TEST(ReaderBuffer, FetchesSmallSourceInOneRead)
{
    TRecordingStream stream;
    Fill(stream, Bytes("02 05 06 01 41 09"));
    {
        TReader reader(stream);
        reader.GetInteger();
        reader.GetString();
        reader.GetBoolean();
    }
    // The recorded number is the size asked for, a full buffer, and not the 6 bytes that came. A
    // second entry would mean that a later value went back to the source although it was already
    // buffered.
    EXPECT_EQ(stream.Reads, std::vector<std::size_t>{FilerBufferSize});
}

TEST(WriterBuffer, HandsOverFullBlocksThenTheRestOnFlush)
{
    TRecordingStream stream;
    TWriter writer(stream);
    for (int i = 0; i < 3000; ++i) {
        writer.PutInteger(1000); // 3 bytes each, 9000 in all
    }
    // 3000 values of 3 bytes are 9000 bytes: two full blocks of 4096 go out on their own and 808
    // stay until the flush. As 4096 is no multiple of 3, some value is split between two blocks
    // and has to come out whole in the content check below.
    EXPECT_EQ(stream.Writes, (std::vector<std::size_t>{FilerBufferSize, FilerBufferSize}));
    writer.FlushBuffer();
    EXPECT_EQ(stream.Writes, (std::vector<std::size_t>{FilerBufferSize, FilerBufferSize, 9000 - 2 * FilerBufferSize}));
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        expected += Bytes("03 E8 03");
    }
    EXPECT_EQ(Content(stream), expected);
}

TEST(WriterBuffer, DestructionFlushes)
{
    TMemoryStream stream;
    {
        TWriter writer(stream);
        writer.PutString("Admin");
        // Seven bytes are still in the buffer and none in the target. Code that reads the target
        // while the writer lives has to call FlushBuffer first.
        EXPECT_EQ(stream.Length(), 0u);
    }
    EXPECT_EQ(Hex(Content(stream)), "06 05 41 64 6D 69 6E");
}

TEST(WriterBuffer, TargetTakingFewerBytesFailsTheWrite)
{
    TFailingStream onFlush(3);
    TWriter writer(onFlush);
    writer.PutString("Admin");
    // Small values are only buffered, so PutString succeeds and the error appears later, at the
    // flush. In the second half the text is larger than the buffer, so PutString itself has to
    // write and fails.
    EXPECT_EQ(ThrownMessage<EWriteError>([&] { writer.FlushBuffer(); }), "Stream write error");

    TFailingStream whenFull(100);
    TWriter full(whenFull);
    EXPECT_EQ(ThrownMessage<EWriteError>([&] { full.PutString(std::string(5000, 'w')); }), "Stream write error");
}

// ---------------------------------------------------------------------------------------------------------------
// Object envelope

TEST_F(ValueStreamTest, SaveObjectWritesSignatureClassNameEmptySectionsAndOwnValues)
{
    TTestItem item;
    item.Number = 5;
    item.Text = "ab";
    item.Flag = true;
    TRecordingStream stream;
    SaveObject(stream, item);
    // After the signature and class name come three zeros: an empty object name, the end of the
    // properties and the end of the children. The item's own values follow with no mark behind
    // them.
    EXPECT_EQ(Hex(Content(stream)), ItemHead + " 00 00 00 " + ItemValues);
    EXPECT_EQ(stream.Writes.size(), 1u) << "a small object reaches the target in one write";
}

TEST_F(ValueStreamTest, SaveObjectOntoFailingTargetFails)
{
    TTestItem item;
    // An item with default values takes 22 bytes, so a target that stops at 10 cannot hold it and
    // the failure must reach the caller of SaveObject.
    TFailingStream stream(10);
    EXPECT_EQ(ThrownMessage<EWriteError>([&] { SaveObject(stream, item); }), "Stream write error");
}

TEST_F(ValueStreamTest, LoadObjectRebuildsTheObjectAndIgnoresTrailingBytes)
{
    for (const std::size_t chunk : {std::size_t{1}, FilerBufferSize}) {
        TDribbleStream stream(chunk);
        const std::string object = Bytes(ItemHead + " 00 00 00 " + ItemValues);
        // The trailing bytes look like nothing the reader knows, so reading on into them would
        // fail. With the large chunk they are fetched along with the object and have to be given
        // back.
        Fill(stream, object + std::string(5000, '\xAB'));
        std::unique_ptr<TComponent> loaded = LoadObject(stream);
        auto* item = dynamic_cast<TTestItem*>(loaded.get());
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->Number, 5);
        EXPECT_EQ(item->Text, "ab");
        EXPECT_TRUE(item->Flag);
        EXPECT_EQ(item->Name, "");
        // Lets several objects stand in one stream: after a load, the source is exactly at the
        // start of what follows.
        EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(object.size())) << "chunk " << chunk;
    }
}

struct EnvelopeCase
{
    const char* Name;
    const char* Middle; // between the signature and the own values
    const char* ObjectName;
};

using ::PrintTo;

// The parameter comes in through WithParamInterface, because the fixture already derives from Test
// and TestWithParam would bring in a second Test base.
class EnvelopeAccepted : public ValueStreamTest, public ::testing::WithParamInterface<EnvelopeCase>
{
};

TEST_P(EnvelopeAccepted, ReadsOwnValuesAfterIt)
{
    TMemoryStream stream;
    Fill(stream, Bytes("54 50 46 30 " + std::string(GetParam().Middle) + " " + ItemValues));
    std::unique_ptr<TComponent> loaded = LoadObject(stream);
    auto* item = dynamic_cast<TTestItem*>(loaded.get());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Number, 5);
    EXPECT_EQ(item->Name, GetParam().ObjectName);
    // The own values are the last bytes, so reaching the end shows that the varying middle part
    // was taken in full and no byte of it was mistaken for a value.
    EXPECT_EQ(stream.Position(), stream.Size());
}

// 09 "TTestItem"; 09 "ttestitem"
#define CLASS_NAME "09 54 54 65 73 74 49 74 65 6D "
// A byte from F0 up before the class name is read as a prefix and not as a length. F2 and FF are
// followed by an integer, F1 and F4 are not. Class and entry names match in any letter case, and a
// Name entry sets the object's name just as the name field of the envelope does.
INSTANTIATE_TEST_SUITE_P(
    Forms, EnvelopeAccepted,
    ::testing::Values(EnvelopeCase{"Plain", CLASS_NAME "00 00 00", ""},
                      EnvelopeCase{"ClassNameInOtherCase", "09 74 74 65 73 74 69 74 65 6D 00 00 00", ""},
                      EnvelopeCase{"PrefixWithoutInteger", "F1 " CLASS_NAME "00 00 00", ""},
                      EnvelopeCase{"PrefixFlag4", "F4 " CLASS_NAME "00 00 00", ""},
                      EnvelopeCase{"PrefixWithInteger", "F2 02 07 " CLASS_NAME "00 00 00", ""},
                      EnvelopeCase{"AllFlagsWithWideInteger", "FF 04 01 02 03 04 " CLASS_NAME "00 00 00", ""},
                      // "A1b"
                      EnvelopeCase{"LetterThenLettersAndDigits", CLASS_NAME "03 41 31 62 00 00", "A1b"},
                      // "_x"
                      EnvelopeCase{"Underscore", CLASS_NAME "02 5F 78 00 00", "_x"},
                      // "Tag" 02 05
                      EnvelopeCase{"TagEntry", CLASS_NAME "00 03 54 61 67 02 05 00 00", ""},
                      // "LEFT" 03 .., "top" 04 ..
                      EnvelopeCase{"LeftAndTopInOtherCase",
                                   CLASS_NAME "00 04 4C 45 46 54 03 00 01 03 74 6F 70 04 00 00 01 00 00 00", ""},
                      // "name" 06 "Obj"
                      EnvelopeCase{"NameEntry", CLASS_NAME "00 04 6E 61 6D 65 06 03 4F 62 6A 00 00", "Obj"},
                      // "Name" in the long text form, "Q"
                      EnvelopeCase{"NameEntryLongForm", CLASS_NAME "00 04 4E 61 6D 65 0C 01 00 00 00 51 00 00", "Q"}),
    CaseName);

struct LoadFailureCase
{
    const char* Name;
    std::string Bytes;
    const char* Message;
    // Given where the place of the failure is fixed: 4 after a bad signature, 12 after the
    // signature and the 8 bytes of an unknown class name, 18 after signature, class name and a bad
    // object name of 4 bytes.
    std::int64_t PositionAfter; // -1: not checked
};

using ::PrintTo;

class LoadFailure : public ValueStreamTest, public ::testing::WithParamInterface<LoadFailureCase>
{
};

TEST_P(LoadFailure, RaisesAndLeavesNoObject)
{
    const LoadFailureCase& c = GetParam();
    TMemoryStream stream;
    // Zeros behind the data read as empty texts and end marks, so the load fails because of the
    // content under test and not because the stream ran out.
    Fill(stream, Bytes(c.Bytes) + std::string(20, '\0'));
    std::string message;
    try {
        LoadObject(stream);
        message = "<no exception>";
    } catch (const EReadError& e) {
        // The exception's type is put in front of its text, so that one comparison checks both. An
        // exception of a further type is not caught and fails the test.
        message = "EReadError: " + e.Message();
    } catch (const EComponentError& e) {
        message = "EComponentError: " + e.Message();
    } catch (const EClassNotFound& e) {
        message = "EClassNotFound: " + e.Message();
    }
    EXPECT_EQ(message, c.Message);
    // The object may already exist when an entry fails. It must be destroyed on the way out, not
    // left behind without an owner.
    EXPECT_EQ(TTestItem::Live, 0);
    if (c.PositionAfter >= 0) {
        EXPECT_EQ(stream.Position(), c.PositionAfter);
    }
}

// Properties section of a TTestItem holding one entry, `entry` being the name and the value.
std::string WithEntry(const std::string& entry)
{
    // The leading 00 is an empty object name. The two zeros after the entry end the properties and
    // the children, so the entry is the only unusual thing in the stream.
    return "54 50 46 30 " CLASS_NAME "00 " + entry + " 00 00 " + ItemValues;
}

// Errors inside an entry name the object and the entry path as written in the stream. The class
// name stands in until the object has a name. A path below Name or Tag is called invalid, while
// one below Left, or one merely ending in Name, counts as an unknown property. The doubled single
// quotes are part of the expected text.
INSTANTIATE_TEST_SUITE_P(
    Streams, LoadFailure,
    ::testing::Values(
        LoadFailureCase{"WrongSignature", "54 50 46 31 " CLASS_NAME "00 00 00", "EReadError: Invalid stream format", 4},
        LoadFailureCase{"UnknownClass", "54 50 46 30 07 54 4E 6F 53 75 63 68 00 00 00",
                        "EClassNotFound: Class TNoSuch not found", 12},
        LoadFailureCase{"BaseClassIsNotRegistered", "54 50 46 30 0A 54 43 6F 6D 70 6F 6E 65 6E 74 00 00 00",
                        "EClassNotFound: Class TComponent not found", -1},
        LoadFailureCase{"NameStartsWithDigit", "54 50 46 30 " CLASS_NAME "03 31 61 62 00 00",
                        "EComponentError: ''1ab'' is not a valid component name", 18},
        LoadFailureCase{"NameWithBlank", "54 50 46 30 " CLASS_NAME "03 61 20 62 00 00",
                        "EComponentError: ''a b'' is not a valid component name", -1},
        LoadFailureCase{"PrefixIntegerWrongTag", "54 50 46 30 F2 06 00 " CLASS_NAME "00 00 00",
                        "EReadError: Invalid property value", -1},
        // "Color" 02 01
        LoadFailureCase{"UnknownEntry", WithEntry("05 43 6F 6C 6F 72 02 01"),
                        "EReadError: Error reading TTestItem.Color: Property does not exist", -1},
        // Name entry "Obj", then "Color": the message names the object
        LoadFailureCase{"UnknownEntryAfterName", WithEntry("04 4E 61 6D 65 06 03 4F 62 6A 05 43 6F 6C 6F 72 02 01"),
                        "EReadError: Error reading Obj.Color: Property does not exist", -1},
        // "Name.x"
        LoadFailureCase{"PathUnderName", WithEntry("06 4E 61 6D 65 2E 78 02 01"),
                        "EReadError: Error reading TTestItem.Name.x: Invalid property path", -1},
        // "tag.a.b"
        LoadFailureCase{"PathUnderTagInOtherCase", WithEntry("07 74 61 67 2E 61 2E 62 02 01"),
                        "EReadError: Error reading TTestItem.tag.a.b: Invalid property path", -1},
        // "Left.x"
        LoadFailureCase{"PathUnderLeft", WithEntry("06 4C 65 66 74 2E 78 02 01"),
                        "EReadError: Error reading TTestItem.Left.x: Property does not exist", -1},
        // "x.Name"
        LoadFailureCase{"PathEndingInName", WithEntry("06 78 2E 4E 61 6D 65 02 01"),
                        "EReadError: Error reading TTestItem.x.Name: Property does not exist", -1},
        // "Tag" with a text
        LoadFailureCase{"TagWithText", WithEntry("03 54 61 67 06 00"),
                        "EReadError: Error reading TTestItem.Tag: Invalid property value", -1},
        // "Name" with an integer
        LoadFailureCase{"NameWithInteger", WithEntry("04 4E 61 6D 65 02 01"),
                        "EReadError: Error reading TTestItem.Name: Invalid property value", -1},
        // "Name" with "9"
        LoadFailureCase{"NameEntryNotIdentifier", WithEntry("04 4E 61 6D 65 06 01 39"),
                        "EReadError: Error reading TTestItem.Name: ''9'' is not a valid component name", -1},
        // a child record: "TTestItem" with empty sections inside the children section
        LoadFailureCase{"ChildRecord", "54 50 46 30 " CLASS_NAME "00 00 " CLASS_NAME "00 00 00 00",
                        "EReadError: Invalid stream format", -1}),
    CaseName);

TEST_F(ValueStreamTest, TruncationAnywhereFailsWithReadErrorAndNoObject)
{
    TTestItem item;
    item.Number = 100000;
    item.Text = std::string(300, 't');
    item.Flag = true;
    TMemoryStream full;
    SaveObject(full, item);
    // A properties entry in the middle, so that truncation inside it is covered too.
    std::string bytes = Content(full);
    // 15 is the place behind the signature (4), the class name (10) and the empty object name (1),
    // where the properties start. The inserted entry is Tag with a four-byte integer, 9 bytes in
    // all.
    bytes.insert(4 + 10 + 1, Bytes("03 54 61 67 04 01 02 03 04"));
    {
        // The edited bytes must load as a whole first. Otherwise the cuts below could fail because
        // of a misplaced entry and prove nothing.
        TMemoryStream whole;
        Fill(whole, bytes);
        ASSERT_NE(LoadObject(whole), nullptr);
    }
    // Cuts the object after every possible number of bytes, from none to one short of complete,
    // with 3 bytes per read so that reads rarely match the borders between values.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        TDribbleStream cut(3);
        Fill(cut, bytes.substr(0, length));
        EXPECT_THROW(LoadObject(cut), EReadError) << "prefix of " << length << " bytes";
        // The one left is the item declared at the top of this test. A higher number would mean
        // that a failed load left an object behind.
        EXPECT_EQ(TTestItem::Live, 1);
        // A declared text length beyond the data is refused before the text is read, so not every byte is taken.
        EXPECT_LE(cut.Position(), static_cast<std::int64_t>(length));
    }
}

TEST_F(ValueStreamTest, TruncatedEntryValueIsReportedAsEntryFailure)
{
    TMemoryStream stream;
    Fill(stream, Bytes("54 50 46 30 " CLASS_NAME "00 03 54 61 67 03 05"));
    // The value 03 05 lacks its second byte. The plain read error is passed on with the entry's
    // name in front, so the message tells where the data broke off.
    EXPECT_EQ(ThrownMessage<EReadError>([&] { LoadObject(stream); }), "Error reading TTestItem.Tag: Stream read error");
}

// ---------------------------------------------------------------------------------------------------------------
// Class registry

TEST(Registry, EntersAncestorsBelowTComponent)
{
    RegisterStreamClass(TRegBottom::StaticClass());
    // Addresses are compared, since a class is known by its one class object and not by an equal
    // name.
    EXPECT_EQ(&FindStreamClass("TRegBottom"), &TRegBottom::StaticClass());
    EXPECT_EQ(&FindStreamClass("tregmiddle"), &TRegMiddle::StaticClass());
    EXPECT_EQ(&FindStreamClass("TREGTOP"), &TRegTop::StaticClass());
    // Registration climbs the ancestors and stops before TComponent, so the bare base class cannot
    // be created from a stream. GetStreamClass answers null for an unknown name, where
    // FindStreamClass throws.
    EXPECT_EQ(GetStreamClass("TComponent"), nullptr);
    EXPECT_TRUE(TRegBottom::StaticClass().InheritsFrom(TRegTop::StaticClass()));

    // Creating by name must give exactly the class asked for, so the result is a TRegMiddle but
    // not the TRegBottom that brought it into the registry.
    std::unique_ptr<TComponent> created = FindStreamClass("TRegMiddle").Create();
    EXPECT_NE(dynamic_cast<TRegMiddle*>(created.get()), nullptr);
    EXPECT_EQ(dynamic_cast<TRegBottom*>(created.get()), nullptr);
}

TEST(Registry, SameClassTwiceChangesNothing)
{
    RegisterStreamClass(TTestItem::StaticClass());
    // The registry lives as long as the process and other tests enter this class too, so
    // registering it again must not count as a name clash.
    EXPECT_NO_THROW(RegisterStreamClass(TTestItem::StaticClass()));
    EXPECT_EQ(&FindStreamClass("TTestItem"), &TTestItem::StaticClass());
}

TEST(Registry, DifferentClassWithSameNameInOtherCaseIsRefused)
{
    RegisterStreamClass(TTestItem::StaticClass());
    // Static, so that the lambda below can use it without capturing it. Its create function
    // returns null, which does not matter here because the class is refused.
    static const TComponentClass impostor("TTESTITEM", &TComponent::StaticClass(),
                                          []() -> std::unique_ptr<TComponent> { return nullptr; });
    EXPECT_EQ(ThrownMessage<EFilerError>([] { RegisterStreamClass(impostor); }),
              "A class named TTESTITEM already exists");
    // The refused class must not have pushed out the first one, even when asked for in the refused
    // spelling.
    EXPECT_EQ(&FindStreamClass("TTESTITEM"), &TTestItem::StaticClass());
}

TEST(Registry, UnknownNameIsNotFound)
{
    EXPECT_EQ(ThrownMessage<EClassNotFound>([] { FindStreamClass("TNowhere"); }), "Class TNowhere not found");
    EXPECT_EQ(GetStreamClass("TNowhere"), nullptr);
}

TEST(Ident, EmptyOrLetterOrUnderscoreThenWordCharacters)
{
    // An empty name is allowed because objects may have none, as in the envelopes above with 00 in
    // the name's place.
    EXPECT_TRUE(IsValidIdent(""));
    EXPECT_TRUE(IsValidIdent("_a1"));
    EXPECT_TRUE(IsValidIdent("Z9"));
    EXPECT_FALSE(IsValidIdent("1a"));
    EXPECT_FALSE(IsValidIdent("a-b"));
    EXPECT_FALSE(IsValidIdent("a.b"));
    // The length is given so that the zero byte belongs to the name. A check that stops at the
    // zero would see only "a" and accept it.
    EXPECT_FALSE(IsValidIdent(std::string("a\0", 2)));
    // A byte above the ASCII range is no letter here, so names do not depend on a character set.
    EXPECT_FALSE(IsValidIdent("\xC0"));
}

} // namespace
