#include "protocol/RecordArena.h"

#include "protocol/UsersUnit.h"
#include "tests/support/TestStreams.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <malloc.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace {

// AddressSanitizer and valgrind hold freed heap blocks back for a while (a quarantine), so they stay resident.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UnderAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool UnderAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool UnderAddressSanitizer = false;
#endif

bool FreedHeapStaysResident()
{
#if __has_include(<valgrind/valgrind.h>)
    if (RUNNING_ON_VALGRIND) {
        return true;
    }
#endif
    return UnderAddressSanitizer;
}

// What the process holds in memory: the general heap's blocks in use, and the resident pages.
std::size_t HeapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The list form of `count` sessions (or plain users), each with short texts, as a reply brings them.
std::string ListBytes(int count, bool sessions)
{
    TActiveUserList active;
    TRegUserList plain;
    TRegUserList& list = sessions ? active : plain;
    for (int i = 0; i < count; ++i) {
        auto user = sessions ? std::make_unique<TActiveUser>() : std::make_unique<TRegUser>();
        user->ID = i;
        user->Name = "user";
        list.Add(std::move(user));
    }
    return Written([&list](TWriter& w) { list.Save(w); });
}

void LoadInto(TRegUserList& list, const std::string& bytes)
{
    TMemoryStream stream;
    Fill(stream, bytes);
    TReader reader(stream);
    list.Load(reader);
}

// ---------------------------------------------------------------------------------------------------------------
// The arena itself

struct TAllocationCase
{
    const char* Name;
    std::vector<std::size_t> Sizes; // asked for in this order, round after round
};

class ArenaAllocations : public ::testing::TestWithParam<TAllocationCase>
{
};

// Every piece is aligned, writable over its whole size and apart from every other, whatever the mix of sizes
// (pieces that fit the current block, that start a new one, and that get a block of their own).
TEST_P(ArenaAllocations, AreAlignedAndApart)
{
    TRecordArena arena;
    std::vector<std::pair<unsigned char*, std::size_t>> pieces;
    std::size_t asked = 0;
    for (int round = 0; round < 200; ++round) {
        for (const std::size_t size : GetParam().Sizes) {
            auto* piece = static_cast<unsigned char*>(arena.Allocate(size));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(piece) % TRecordArena::Alignment, 0U);
            std::memset(piece, static_cast<int>(pieces.size() & 0xFF), size);
            pieces.emplace_back(piece, size);
            asked += size;
        }
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto [piece, size] = pieces[i];
        EXPECT_EQ(std::count(piece, piece + size, static_cast<unsigned char>(i & 0xFF)),
                  static_cast<std::ptrdiff_t>(size))
            << "piece " << i << " was overwritten";
    }
    std::sort(pieces.begin(), pieces.end());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i - 1].first + pieces[i - 1].second, pieces[i].first);
    }
    // What the arena holds stays within a constant share of what was asked for, plus one large block.
    EXPECT_GE(arena.HeldBytes(), asked);
    EXPECT_LE(arena.HeldBytes(), 2 * asked + (std::size_t{4} << 20));
    arena.Release();
    EXPECT_EQ(arena.HeldBytes(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ArenaAllocations,
                         ::testing::Values(TAllocationCase{"Records", {96, 160}}, TAllocationCase{"Odd", {1, 17, 33}},
                                           TAllocationCase{"Zero", {0, 8}},
                                           TAllocationCase{"OwnBlocks", {160, 3000, 160, 40000}},
                                           TAllocationCase{"OwnLargeBlock", {160, std::size_t{3} << 20, 160}}),
                         [](const ::testing::TestParamInfo<TAllocationCase>& info) { return info.param.Name; });

TEST(Arena, SwapExchangesTheBlocks)
{
    TRecordArena first;
    TRecordArena second;
    auto* piece = static_cast<char*>(first.Allocate(64));
    std::strcpy(piece, "kept");
    const std::size_t held = first.HeldBytes();
    first.Swap(second);
    EXPECT_EQ(first.HeldBytes(), 0U);
    EXPECT_EQ(second.HeldBytes(), held);
    first.Release(); // nothing of the piece's
    EXPECT_STREQ(piece, "kept");
    EXPECT_NE(second.Allocate(64), piece);
}

// ---------------------------------------------------------------------------------------------------------------
// The memory of a list's records

// A list loaded on one thread and freed on another, round after round, as a server's workers and its loop do: the
// freed memory serves the next rounds instead of piling up.
TEST(RecordMemory, ListsFreedOnAnotherThreadDoNotPileUp)
{
    constexpr int Records = 10000;
    const std::string bytes = ListBytes(Records, true);
    const auto round = [&] {
        auto list = std::make_unique<TActiveUserList>();
        std::thread maker([&] { LoadInto(*list, bytes); });
        maker.join();
        ASSERT_EQ(list->Count(), Records);
        list.reset(); // freed here, on the test's thread
    };
    round();
    round();
    const std::size_t heapBefore = HeapInUse();
    const std::size_t residentBefore = ResidentBytes();
    for (int i = 0; i < 40; ++i) {
        round();
    }
    const std::size_t heapAfter = HeapInUse();
    const std::size_t residentAfter = ResidentBytes();
    const std::size_t bound = std::size_t{Records} * sizeof(TActiveUser) * 4;
    EXPECT_LT(heapAfter - std::min(heapAfter, heapBefore), bound);
    if (!FreedHeapStaysResident()) {
        EXPECT_LT(residentAfter - std::min(residentAfter, residentBefore), bound);
    }
}

// A long list cleared or destroyed: its records' pages go back to the system at once, whichever thread made the
// records and whether or not that thread still runs.
struct TReleaseCase
{
    const char* Name;
    bool OnAnotherThread;
    bool Destroyed; // else cleared

    friend void PrintTo(const TReleaseCase& c, std::ostream* out) { *out << c.Name; }
};

class RecordMemoryRelease : public ::testing::TestWithParam<TReleaseCase>
{
};

TEST_P(RecordMemoryRelease, RecordsLeaveTheProcessWithTheList)
{
    constexpr int Records = 200000;
    const std::string bytes = ListBytes(Records, true);
    auto list = std::make_unique<TActiveUserList>();
    if (GetParam().OnAnotherThread) {
        std::thread([&] { LoadInto(*list, bytes); }).join(); // that thread has ended before its records go
    } else {
        LoadInto(*list, bytes);
    }
    ASSERT_EQ(list->Count(), Records);
    const std::size_t filled = ResidentBytes();
    if (GetParam().Destroyed) {
        list.reset();
    } else {
        list->ClearAll();
    }
    const std::size_t released = ResidentBytes();
    const std::size_t recordBytes = std::size_t{Records} * sizeof(TActiveUser);
    EXPECT_GT(filled - std::min(filled, released), recordBytes * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(Lists, RecordMemoryRelease,
                         ::testing::Values(TReleaseCase{"ClearedMadeHere", false, false},
                                           TReleaseCase{"ClearedMadeOnAnEndedThread", true, false},
                                           TReleaseCase{"DestroyedMadeHere", false, true},
                                           TReleaseCase{"DestroyedMadeOnAnEndedThread", true, true}),
                         [](const ::testing::TestParamInfo<TReleaseCase>& info) { return info.param.Name; });

// A record that counts its live instances, to see that a list frees the records it did not make.
class TCountedUser : public TRegUser
{
public:
    TCountedUser() { ++Live; }
    ~TCountedUser() override { --Live; }
    static inline int Live = 0;
};

// Records the list made (loaded, copied) and records a caller appended, side by side: each is destroyed, and
// each one's memory goes back the way it came, when the list is cleared, reloaded or destroyed.
TEST(RecordMemory, MadeAndAppendedRecordsAreEachFreedTheirWay)
{
    const std::string bytes = ListBytes(3000, false);
    TCountedUser::Live = 0;
    {
        TRegUserList list;
        for (int pass = 0; pass < 2; ++pass) {
            LoadInto(list, bytes);
            for (int i = 0; i < 1000; ++i) {
                list.Add(std::make_unique<TCountedUser>());
                list.Add(nullptr);
            }
            TRegUserList copies;
            copies.AddCopies(list);
            list.AddCopies(copies);
            EXPECT_EQ(list.Count(), 3000 + 2000 + 4000);
            EXPECT_EQ(TCountedUser::Live, 1000);
        }
        list.ClearAll();
        EXPECT_EQ(TCountedUser::Live, 0);
        list.Add(std::make_unique<TCountedUser>());
        LoadInto(list, bytes);
        EXPECT_EQ(TCountedUser::Live, 0);
        list.Add(std::make_unique<TCountedUser>());
    }
    EXPECT_EQ(TCountedUser::Live, 0);
}

// Swapped lists take their records' memory with them: the records stay readable after the other list has gone.
TEST(RecordMemory, SwapTakesTheMemoryAlong)
{
    constexpr int Records = 50000; // in blocks mapped from the system, which leave the process when given back
    const std::string bytes = ListBytes(Records, true);
    TActiveUserList kept;
    {
        TActiveUserList reply;
        LoadInto(reply, bytes);
        kept.Swap(reply);
        EXPECT_EQ(reply.Count(), 0);
    }
    ASSERT_EQ(kept.Count(), Records);
    for (int i = 0; i < Records; ++i) {
        ASSERT_EQ(kept.Items(i)->ID, i);
        ASSERT_EQ(kept.Items(i)->Name, "user");
    }
    EXPECT_EQ(Written([&kept](TWriter& w) { kept.Save(w); }), bytes);
}

} // namespace
