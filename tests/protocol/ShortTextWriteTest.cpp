// PutString and GetString copy short texts without calling memcpy (overlapping fixed-size copies); every length
// from 0 to past the largest of those copies, at every place near the end of the writer's buffer, must give the
// plain form and read back the same.
#include "protocol/ValueStream.h"
#include "tests/support/TestStreams.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class ShortTextWrite : public testing::TestWithParam<std::size_t>
{
};

std::string Text(std::size_t length)
{
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(static_cast<char>('a' + i % 26));
    }
    return text;
}

TEST_P(ShortTextWrite, WritesTagLengthAndEveryByte)
{
    const std::size_t length = GetParam();
    const std::string text = Text(length);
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

INSTANTIATE_TEST_SUITE_P(Lengths, ShortTextWrite, testing::Range<std::size_t>(0, 70),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return "Length" + std::to_string(info.param);
                         });

} // namespace
