/*
 * Drives a list that keeps encoded records by integer key and hands them out as segments of shared
 * bytes. The tests join the segments and compare them with what a plain map or a literal says they
 * should hold. Segments taken earlier are kept across later changes, which shows both that their
 * bytes stay as they were and which chunks a change replaced.
 */
#include "server/EncodedList.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>

namespace {

std::string Joined(const TReplySegments& segments)
{
    std::string bytes;
    for (const TSharedBytes& segment : segments) {
        bytes += *segment;
    }
    return bytes;
}

std::string Joined(const std::map<std::int64_t, std::string>& records)
{
    std::string bytes;
    for (const auto& [key, record] : records) {
        bytes += record;
    }
    return bytes;
}

// Random puts (appends, inserts, replacements) and erases against a plain map, with segments taken between them.
TEST(EncodedListTest, SegmentsAlwaysHoldTheRecordsInKeyOrder)
{
    TEncodedList list(64); // small chunks: many splits and rebuilds
    std::map<std::int64_t, std::string> expected;
    std::mt19937 random(7);
    TReplySegments held; // a reply holding the chunks of an earlier state
    std::string heldBytes;
    for (int step = 0; step < 5000; ++step) {
        const std::int64_t key = static_cast<std::int64_t>(random() % 400);
        const int what = static_cast<int>(random() % 10);
        if (what < 6) {
            const std::string record(1 + random() % 20, static_cast<char>('a' + step % 26));
            list.Put(key, record);
            expected[key] = record;
        } else {
            // Often the key is absent, and the erase must then leave the list as it was, just as
            // the map does.
            list.Erase(key);
            expected.erase(key);
        }
        if (step % 7 == 0) {
            ASSERT_EQ(Joined(list.Segments()), Joined(expected)) << "step " << step;
            ASSERT_EQ(list.Count(), expected.size());
            ASSERT_EQ(list.Bytes(), Joined(expected).size());
        }
        // What is held here has lived through the last 50 steps of changes. At step 0 both sides
        // are still empty.
        if (step % 50 == 0) {
            ASSERT_EQ(Joined(held), heldBytes) << "a change reached a chunk that a reply holds, step " << step;
            held = list.Segments();
            heldBytes = Joined(held);
        }
    }
}

TEST(EncodedListTest, AChangeCopiesOnlyTheChunkItFallsIn)
{
    TEncodedList list(100);
    for (int key = 0; key < 100; ++key) {
        list.Put(key, std::string(10, 'r'));
    }
    // A copy, not a reference: it keeps the old chunks alive for the comparison below.
    const TReplySegments before = list.Segments();
    ASSERT_GT(before.size(), 5u);
    list.Put(50, "changed");
    list.Erase(51);
    const TReplySegments& after = list.Segments();
    ASSERT_EQ(after.size(), before.size());
    int replaced = 0;
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Compares the handles, not the bytes, so a chunk rebuilt with equal content would count
        // as replaced too.
        replaced += after[i] != before[i] ? 1 : 0;
    }
    EXPECT_EQ(replaced, 1);
}

TEST(EncodedListTest, ErasingEveryRecordLeavesNoChunk)
{
    TEncodedList list(32);
    for (int key = 0; key < 50; ++key) {
        list.Put(key, "record");
    }
    for (int key = 0; key < 50; ++key) {
        list.Erase(key);
    }
    EXPECT_TRUE(list.Segments().empty());
    EXPECT_EQ(list.Count(), 0u);
    // An emptied list must still be able to start a first chunk again.
    list.Put(7, "again");
    EXPECT_EQ(Joined(list.Segments()), "again");
}

} // namespace
