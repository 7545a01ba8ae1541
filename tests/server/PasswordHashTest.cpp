/*
 * Exercises password hashing from outside: a hash is made, then verified with right, wrong and
 * malformed input. Passwords are handled as raw bytes, so non-ASCII text and embedded zeros must
 * survive. The last test starts many hashes together and reads the hasher's own record of how many
 * overlapped.
 */
#include "server/PasswordHash.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

TEST(PasswordHashTest, HashIsSaltedArgon2idAndVerifies)
{
    TPasswordHasher hasher(TPasswordHashLimits::Minimal());
    const std::string first = hasher.Hash("\xEF\xE0\xF0\xEE\xEB\xFC"); // Windows-1251 "пароль"
    const std::string second = hasher.Hash("\xEF\xE0\xF0\xEE\xEB\xFC");
    EXPECT_EQ(first.rfind("$argon2id$", 0), 0u) << first;
    EXPECT_NE(first, second) << "every hash has its own salt";
    EXPECT_TRUE(hasher.Verify(first, "\xEF\xE0\xF0\xEE\xEB\xFC"));
    EXPECT_TRUE(hasher.Verify(second, "\xEF\xE0\xF0\xEE\xEB\xFC"));
    // Differs from the real password in the first byte alone, the capital form of the same letter.
    EXPECT_FALSE(hasher.Verify(first, "\xCF\xE0\xF0\xEE\xEB\xFC"));
    EXPECT_FALSE(hasher.Verify(first, ""));
}

TEST(PasswordHashTest, PasswordsWithZeroBytesAreHashedWhole)
{
    TPasswordHasher hasher(TPasswordHashLimits::Minimal());
    // The length is given explicitly because a string built from the bare literal would end at the
    // zero byte.
    const std::string hash = hasher.Hash(std::string("a\0b", 3));
    EXPECT_TRUE(hasher.Verify(hash, std::string("a\0b", 3)));
    // "a" is what would be left if hashing stopped at the zero, so it must not match.
    EXPECT_FALSE(hasher.Verify(hash, "a"));
}

TEST(PasswordHashTest, MalformedHashNeverMatches)
{
    TPasswordHasher hasher(TPasswordHashLimits::Minimal());
    // "secret" equals the password tried, which shows that a stored plain text is never accepted
    // as a hash. The last entry has the right layout but unusable salt and digest.
    for (const char* hash : {"", "secret", "$argon2id$", "$argon2id$v=19$m=8,t=1,p=1$xx$yy"}) {
        EXPECT_FALSE(hasher.Verify(hash, "secret")) << hash;
    }
}

TEST(PasswordHashTest, AtMostFourRunAtOnce)
{
    // 8 MiB per hash makes each one take long enough for the threads to overlap.
    TPasswordHasher hasher({1, 8u * 1024 * 1024});
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&hasher, i] { hasher.Hash("password" + std::to_string(i)); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(hasher.PeakConcurrency(), MaxConcurrentHashes);
    // At least one hash must have been counted, or the upper bound would hold for a counter that
    // never moves.
    EXPECT_GE(hasher.PeakConcurrency(), 1);
}

} // namespace
