// A reply's segments as they go out: its size, the bytes from any offset (inside a segment, on its edge, past
// empty ones) gathered without a copy, sent through a socket in whatever parts it takes, and its shared segments
// counted once by the memory budget however many replies hold them.
#include "server/Reply.h"

#include "server/ReplyBudget.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

TSharedBytes Shared(std::string bytes)
{
    return std::make_shared<const std::string>(std::move(bytes));
}

// Own "head", then "abc", an empty segment, "defgh" and another empty one at the end.
struct TSample
{
    TSample() : Reply(std::string("head"))
    {
        for (const TSharedBytes& segment : List) {
            Reply.Append(segment);
        }
    }

    std::vector<TSharedBytes> List{Shared("abc"), Shared(""), Shared("defgh"), Shared("")};
    TReply Reply;
    const std::string Whole = "headabcdefgh";
};

TEST(ReplyTest, KnowsItsSizeItsOwnBytesAndItsSharedSegments)
{
    const TSample sample;
    EXPECT_EQ(sample.Reply.Size(), sample.Whole.size());
    EXPECT_EQ(sample.Reply.OwnSize(), 4u);
    EXPECT_EQ(sample.Reply.Whole(), sample.Whole);
    ASSERT_EQ(sample.Reply.Shared().size(), sample.List.size());
    for (std::size_t i = 0; i < sample.List.size(); ++i) {
        EXPECT_EQ(sample.Reply.Shared()[i].get(), sample.List[i].get()) << "segment " << i << " was copied";
    }
    const TReply made(std::string("head"), sample.List);
    EXPECT_EQ(made.Whole(), sample.Whole);
    EXPECT_EQ(made.OwnSize(), 4u);
    ASSERT_EQ(made.Shared().size(), sample.List.size());
    EXPECT_EQ(made.Shared()[2].get(), sample.List[2].get());
    EXPECT_TRUE(TReply().Empty());
    EXPECT_TRUE(TReply(std::string()).Empty());
    TReply sharedOnly;
    sharedOnly.Append(Shared("xyz"));
    EXPECT_EQ(sharedOnly.OwnSize(), 0u);
    EXPECT_EQ(sharedOnly.Shared().size(), 1u);
}

struct TGatherCase
{
    const char* Name;
    std::size_t Pieces; // the most one gather may fill
};

class ReplyGatherTest : public ::testing::TestWithParam<TGatherCase>
{
};

// From every offset, gathering again and again behind what was gathered yields exactly the rest of the reply,
// each piece pointing into the segment's own buffer; the contiguous part is the rest of the segment there.
TEST_P(ReplyGatherTest, FromEveryOffsetYieldsTheRestInOrderFromTheSegmentsThemselves)
{
    const TSample sample;
    const TReply& reply = sample.Reply;
    for (std::size_t offset = 0; offset <= reply.Size(); ++offset) {
        const std::string_view contiguous = reply.Contiguous(offset);
        EXPECT_EQ(contiguous.empty(), offset == reply.Size()) << "offset " << offset;
        EXPECT_EQ(std::string(contiguous), sample.Whole.substr(offset, contiguous.size())) << "offset " << offset;
        std::string gathered;
        std::size_t at = offset;
        for (int round = 0; round < 20 && at < reply.Size(); ++round) {
            std::vector<iovec> pieces(GetParam().Pieces);
            const std::size_t filled = reply.Gather(at, pieces.data(), pieces.size());
            ASSERT_GT(filled, 0u) << "offset " << offset << " gathered nothing at " << at;
            ASSERT_LE(filled, pieces.size());
            for (std::size_t i = 0; i < filled; ++i) {
                ASSERT_GT(pieces[i].iov_len, 0u) << "an empty piece at " << at;
                const auto* base = static_cast<const char*>(pieces[i].iov_base);
                bool inSegment = false;
                for (const TSharedBytes& segment : reply.Segments()) {
                    inSegment = inSegment || (base >= segment->data() &&
                                              base + pieces[i].iov_len <= segment->data() + segment->size());
                }
                EXPECT_TRUE(inSegment) << "a piece outside the segments at " << at;
                gathered.append(base, pieces[i].iov_len);
                at += pieces[i].iov_len;
            }
        }
        EXPECT_EQ(gathered, sample.Whole.substr(offset)) << "offset " << offset;
        EXPECT_EQ(reply.Gather(reply.Size(), nullptr, 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, ReplyGatherTest,
                         ::testing::Values(TGatherCase{"OnePiece", 1}, TGatherCase{"TwoPieces", 2},
                                           TGatherCase{"AllPieces", 16}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Sent through a socket that takes only part at a time, from the offset the last send reached, the reply
// arrives whole and in order.
TEST(ReplyTest, SendsFromWhereTheLastSendStoppedUntilAllArrived)
{
    TReply reply(std::string(1000, 'h'));
    reply.Append(Shared(std::string(700 * 1024, 'a')));
    reply.Append(Shared(""));
    for (int i = 0; i < 100; ++i) {
        reply.Append(Shared(std::string(1 + i * 37, static_cast<char>('b' + i % 20))));
    }
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    std::string received;
    std::size_t sent = 0;
    int partial = 0;
    char buffer[16 * 1024];
    // Every round either sends or reads something: bounded by the bytes to move.
    for (std::size_t round = 0; round < 100000 && received.size() < reply.Size(); ++round) {
        if (sent < reply.Size()) {
            const ssize_t count = reply.SendFrom(fds[0], sent);
            if (count > 0) {
                sent += static_cast<std::size_t>(count);
                partial += sent < reply.Size() ? 1 : 0;
            } else {
                ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) << errno;
            }
        }
        const ssize_t count = ::recv(fds[1], buffer, sizeof buffer, 0);
        if (count > 0) {
            received.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_GT(partial, 1) << "the socket took the reply too fast for sends from an offset";
    ASSERT_EQ(received.size(), reply.Size());
    EXPECT_TRUE(received == reply.Whole()) << "the bytes arrived out of order";
}

TEST(ReplyTest, SegmentsSharedByRepliesCountOnceInTheBudget)
{
    const TSample sample;
    TReply other(std::string(10, 'o'));
    other.Append(sample.List[2]);
    TReplyBudget budget(1000);
    TReplyLease first = budget.Hold(sample.Reply);
    TReplyLease second = budget.Hold(other);
    EXPECT_EQ(budget.Bytes(), sample.Reply.Size() + 10) << "\"defgh\" counted twice, or a reply's own bytes not";
    first.Release();
    EXPECT_EQ(budget.Bytes(), other.Size());
    second.Release();
    EXPECT_EQ(budget.Bytes(), 0u);
}

} // namespace
