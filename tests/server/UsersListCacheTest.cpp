#include "server/UsersListCache.h"

#include "protocol/UsersUnit.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>

namespace {

// The list the records make, read back.
std::string Listed(const TReplySegments& records)
{
    TRegUserList list;
    LoadKeptRecords(records, list);
    std::string text;
    for (int i = 0; i < list.Count(); ++i) {
        const TRegUser& user = *list.Items(i);
        text += std::to_string(user.ID) + ":" + user.Name + (user.Admin ? "+" : "") + "|" + user.Password + " ";
    }
    return text;
}

// The same, as the store lists them now.
std::string Stored(TUserStore& store)
{
    std::string text;
    for (const TListedUser& user : store.ListUsers()) {
        text += std::to_string(user.ID) + ":" + user.Name + (user.Admin ? "+" : "") + "| ";
    }
    return text;
}

class UsersListCacheTest : public ::testing::Test
{
protected:
    UsersListCacheTest()
    {
        Store.CreateFirstAdmin("Admin", "hash");
        for (int i = 0; i < 200; ++i) {
            Store.Add(1, "user" + std::to_string(i), "hash", i % 4 == 0);
        }
    }

    TTempFolder Folder;
    TUserStore Store{Folder.File("users.db")};
    TUsersListCache Cache{Store, 256};
};

TEST_F(UsersListCacheTest, ChangesThroughTheStoreAreReadAloneNotTheWholeList)
{
    ASSERT_EQ(Listed(Cache.Records()), Stored(Store));
    ASSERT_EQ(Cache.WholeReads(), 1u);

    const std::int32_t added = Store.Add(1, "newcomer", "hash", false);
    EXPECT_EQ(Listed(Cache.Records()), Stored(Store)) << "add";
    Store.Change(1, 50, "renamed", "", true);
    EXPECT_EQ(Listed(Cache.Records()), Stored(Store)) << "change";
    Store.Delete(1, 20);
    Store.Delete(1, added);
    Store.Change(1, 21, "renamed-again", "", false);
    EXPECT_EQ(Listed(Cache.Records()), Stored(Store)) << "several changes, then one list";
    EXPECT_EQ(Cache.WholeReads(), 1u);
}

TEST_F(UsersListCacheTest, MoreChangesThanTheStoreRemembersReadTheListWhole)
{
    Cache.Records();
    for (std::size_t i = 0; i <= StoreChangeLogLength; ++i) {
        Store.ResetPassword("user1", "hash" + std::to_string(i));
    }
    Store.Change(1, 30, "late", "", false);
    EXPECT_EQ(Listed(Cache.Records()), Stored(Store));
    EXPECT_EQ(Cache.WholeReads(), 2u);
}

TEST_F(UsersListCacheTest, AChangeByAnotherProcessReadsTheListWhole)
{
    Cache.Records();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Folder.File("users.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE users SET name = 'outside' WHERE id = 40", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(Listed(Cache.Records()), Stored(Store));
    EXPECT_EQ(Cache.WholeReads(), 2u);
}

TEST_F(UsersListCacheTest, UsersToldOfAreReadAgainAloneAndInvalidateReadsWhole)
{
    Cache.Records();
    // As a server sharing its store with others is told of their changes: a user that is gone, one that is not.
    Cache.UsersChanged({41, 99999});
    EXPECT_EQ(Listed(Cache.Records()), Stored(Store));
    EXPECT_EQ(Cache.WholeReads(), 1u);
    Cache.Invalidate();
    EXPECT_EQ(Listed(Cache.Records()), Stored(Store));
    EXPECT_EQ(Cache.WholeReads(), 2u);
}

} // namespace
