// The memory of unread replies: each reply's own bytes, the buffers replies share counted once, all given back
// when the last lease on them ends.
#include "server/ReplyBudget.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace {

TSharedBytes Buffer(std::size_t size)
{
    return std::make_shared<const std::string>(size, 'x');
}

// A reply of `own` bytes of its own, then `shared`.
TReply Reply(std::size_t own, std::initializer_list<TSharedBytes> shared)
{
    TReply reply(std::string(own, 'o'));
    for (const TSharedBytes& segment : shared) {
        reply.Append(segment);
    }
    return reply;
}

TEST(ReplyBudgetTest, ASharedBufferCountsOnceAndGoesWithItsLastHolder)
{
    TReplyBudget budget(1000);
    const TSharedBytes list = Buffer(400);
    TReplyLease first = budget.Hold(Reply(10, {list}));
    TReplyLease second = budget.Hold(Reply(20, {list, Buffer(50)}));
    EXPECT_EQ(budget.Bytes(), 10u + 20u + 400u + 50u);
    EXPECT_EQ(budget.Unread(), 2u);
    first.Release();
    EXPECT_EQ(budget.Bytes(), 20u + 400u + 50u) << "the second reply still sends from the list";
    second = TReplyLease();
    EXPECT_EQ(budget.Bytes(), 0u);
    EXPECT_EQ(budget.Unread(), 0u);
}

TEST(ReplyBudgetTest, AReplyOverTheLimitIsToldSoAndGivesBackWhatItCounted)
{
    TReplyBudget budget(1000);
    TReplyLease held = budget.Hold(Reply(600, {}));
    EXPECT_TRUE(held.Fits());
    {
        TReplyLease over = budget.Hold(Reply(300, {Buffer(200)}));
        EXPECT_FALSE(over.Fits());
        TReplyLease moved = std::move(over); // a moved lease gives back once
    }
    EXPECT_EQ(budget.Bytes(), 600u);
    EXPECT_TRUE(budget.Hold(Reply(400, {})).Fits()) << "exactly the limit fits";
    EXPECT_EQ(budget.Unread(), 1u);
}

} // namespace
