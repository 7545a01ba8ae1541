// Clearing secrets: every byte a text's storage holds, its short form inside the object included.
#include "platform/Wipe.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

bool AllZero(const char* bytes, std::size_t count)
{
    return std::all_of(bytes, bytes + count, [](char c) { return c == 0; });
}

TEST(WipeTest, ClearsTheWholeStorageOfLongAndShortTexts)
{
    for (const std::size_t length : {5u, 15u, 40u, 300u}) {
        std::string secret(length, 's');
        secret.reserve(length + 20);
        secret.resize(length / 2); // bytes past the size are still the text's
        const char* storage = secret.data();
        const std::size_t capacity = secret.capacity();
        WipeText(secret);
        EXPECT_TRUE(secret.empty());
        EXPECT_EQ(secret.data(), storage) << "the storage moved, so the old one was not cleared";
        EXPECT_TRUE(AllZero(storage, capacity)) << "length " << length;
    }
}

TEST(WipeTest, ScopeClearsTheTextOnEveryExit)
{
    std::string secret = "a password long enough for the heap";
    const char* storage = secret.data();
    const std::size_t capacity = secret.capacity();
    try {
        const TWipeOnExit wipe(secret);
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(secret.empty());
    EXPECT_TRUE(AllZero(storage, capacity));
}

} // namespace
