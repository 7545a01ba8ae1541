#include "server/UserStore.h"

#include "server/PasswordHash.h"
#include "server/PgStore.h"
#include "server/ServerMessages.h"
#include "tests/server/PgTestDatabase.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/CaseName.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestStreams.h"

#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads one value with a connection of its own, as another process would see the file.
std::string Query(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    // Without the create flag a missing file is not made by accident; the query then yields an
    // empty string.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        // Taken as a blob with its byte count, so zero bytes inside the value survive. The copy
        // has to be made before the statement is finalized, which ends the life of this pointer.
        const auto* text = sqlite3_column_blob(stmt, 0);
        value.assign(static_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

// Changes the file behind the store's back, through a connection that is closed again before
// returning.
void Exec(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// "1 Admin A; 2 User -": the store's users in a comparable form.
std::string Listing(TUserStore& store)
{
    std::string text;
    for (const TStoredUser& user : store.Users()) {
        if (!text.empty()) {
            text += "; ";
        }
        // The hash is included, so a changed password shows as well. The fixture's store reads "1
        // Admin A hash-admin; 2 User - hash-user".
        text += std::to_string(user.ID) + " " + user.Name + (user.Admin ? " A" : " -") + " " + user.Hash;
    }
    return text;
}

enum class TEngineKind
{
    Sqlite,
    Postgres,
};

struct TEngineCase
{
    const char* Name;
    TEngineKind Kind;
};

using ::PrintTo;

const auto Engines =
    ::testing::Values(TEngineCase{"SQLite", TEngineKind::Sqlite}, TEngineCase{"PostgreSQL", TEngineKind::Postgres});

// One store of either engine, opened afresh on demand over the same data.
class TStoreUnderTest
{
public:
    explicit TStoreUnderTest(TEngineKind kind) : Kind(kind)
    {
        if (kind == TEngineKind::Postgres) {
            Database = std::make_unique<TPgTestDatabase>();
        }
    }

    std::unique_ptr<TUserStore> Open() const
    {
        if (Kind == TEngineKind::Sqlite) {
            return std::make_unique<TUserStore>(Folder.File("users.db"));
        }
        TPgOptions options;
        options.Conninfo = Database->Conninfo();
        return std::make_unique<TUserStore>(std::make_unique<TPgEngine>(std::make_shared<TPgPool>(options)));
    }
    // Runs `sql` on a connection of its own, as another program would.
    void Raw(const std::string& sql) const
    {
        if (Kind == TEngineKind::Sqlite) {
            Exec(Folder.File("users.db"), sql.c_str());
        } else {
            Database->Query(sql);
        }
    }

    TEngineKind Kind;
    TTempFolder Folder;
    std::unique_ptr<TPgTestDatabase> Database;
};

class UserStoreEngineTest
{
protected:
    explicit UserStoreEngineTest(TEngineKind kind) : Under(kind), Store(Under.Open())
    {
        Store->CreateFirstAdmin("Admin", "hash-admin");
        UserID = Store->Add(1, "User", "hash-user", false);
    }

    TStoreUnderTest Under;
    std::unique_ptr<TUserStore> Store;
    std::int32_t UserID = 0;
};

// The behaviour both engines share.
class UserStoreTest : public UserStoreEngineTest, public ::testing::TestWithParam<TEngineCase>
{
protected:
    UserStoreTest() : UserStoreEngineTest(GetParam().Kind) {}
};

INSTANTIATE_TEST_SUITE_P(Engines, UserStoreTest, Engines, CaseName);

// What only the SQLite file does.
class UserStoreFileFixture : public UserStoreEngineTest, public ::testing::Test
{
protected:
    UserStoreFileFixture() : UserStoreEngineTest(TEngineKind::Sqlite) {}
    const TTempFolder& Folder = Under.Folder;
};

TEST_F(UserStoreFileFixture, NewFileIsVersionedWalAndPrivate)
{
    const std::string path = Folder.File("users.db");
    EXPECT_EQ(Store->SchemaVersion(), 1);
    EXPECT_EQ(Query(path, "PRAGMA journal_mode"), "wal");
    struct stat info
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_P(UserStoreTest, NamesKeepTheirBytesAcrossAReopen)
{
    // Windows-1251 "Иванов", a 0x98 byte (no character) and a zero byte must come back byte for byte.
    const std::string name = Bytes("C8 E2 E0 ED EE E2 98 00 41");
    const std::int32_t id = Store->Add(1, name, "hash", true);
    Store.reset();
    const auto reopened = Under.Open();
    const auto user = reopened->FindByID(id);
    ASSERT_TRUE(user);
    EXPECT_EQ(Hex(user->Name), Hex(name));
    EXPECT_TRUE(user->Admin);
    EXPECT_EQ(user->Hash, "hash");
    ASSERT_TRUE(reopened->FindByName(Bytes("E8 E2 E0 ED EE E2 98 00 61")) == std::nullopt)
        << "only A..Z fold: Cyrillic case is not folded";
    ASSERT_TRUE(reopened->FindByName(Bytes("C8 E2 E0 ED EE E2 98 00 61")));
}

TEST_P(UserStoreTest, NameKeyLowersOnlyAsciiLetters)
{
    EXPECT_EQ(Hex(TUserStore::NameKey(Bytes("41 5A 61 7A 40 5B C0 E0"))), "61 7A 61 7A 40 5B C0 E0");
}

TEST_P(UserStoreTest, FindByNameIgnoresAsciiCase)
{
    const auto user = Store->FindByName("aDMIN");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->ID, 1);
    EXPECT_EQ(user->Name, "Admin");
}

TEST_P(UserStoreTest, IdsAreNeverReused)
{
    Store->Delete(1, UserID);
    EXPECT_GT(Store->Add(1, "Other", "hash", false), UserID);
}

TEST_P(UserStoreTest, ChangeReportsWhetherPasswordOrRightsChanged)
{
    EXPECT_FALSE(Store->Change(1, UserID, "Renamed", "", false));
    EXPECT_EQ(Store->FindByID(UserID)->Hash, "hash-user") << "an empty hash keeps the stored one";
    EXPECT_TRUE(Store->Change(1, UserID, "Renamed", "hash-new", false));
    EXPECT_EQ(Store->FindByID(UserID)->Hash, "hash-new");
    EXPECT_TRUE(Store->Change(1, UserID, "Renamed", "", true));
    EXPECT_TRUE(Store->FindByID(UserID)->Admin);
}

TEST_P(UserStoreTest, RenamingToOwnNameInOtherCaseIsAllowed)
{
    Store->Change(1, UserID, "USER", "", false);
    EXPECT_EQ(Store->FindByID(UserID)->Name, "USER");
}

TEST_P(UserStoreTest, FirstAdminOnlyIntoAnEmptyStore)
{
    EXPECT_FALSE(Store->CreateFirstAdmin("Second", "hash"));
    EXPECT_FALSE(Store->FindByName("Second"));
}

TEST_P(UserStoreTest, CommittedChangesSurviveAReopen)
{
    Store->Change(1, UserID, "Kept", "hash-kept", true);
    Store.reset();
    EXPECT_EQ(Listing(*Under.Open()), "1 Admin A hash-admin; 2 Kept A hash-kept");
}

TEST_P(UserStoreTest, NewerSchemaIsRefusedNamingBothVersions)
{
    Store.reset();
    Under.Raw(GetParam().Kind == TEngineKind::Sqlite ? "PRAGMA user_version=2"
                                                     : "UPDATE kolvane_schema SET version = 2");
    try {
        Under.Open();
        FAIL() << "opened";
    } catch (const EStoreError& e) {
        EXPECT_NE(e.Detail().find("schema version 2"), std::string::npos) << e.Detail();
        EXPECT_NE(e.Detail().find("newer than this server's 1"), std::string::npos) << e.Detail();
    }
}

TEST(UserStoreFileTest, NotADatabaseIsRefused)
{
    TTempFolder folder;
    const std::string path = folder.File("junk.db");
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fputs("this is certainly not an SQLite database file, it is just some text long enough", file);
    std::fclose(file);
    try {
        TUserStore store(path);
        FAIL() << "opened";
    } catch (const EStoreError& e) {
        // The message is the general server error, while the detail says which file kind was at
        // fault.
        EXPECT_EQ(e.Message(), SServerError());
        EXPECT_NE(e.Detail().find("users database"), std::string::npos);
    }
}

// A store made once, with users enough to fill several pages, then closed (its journal folded into the file).
void MakeStore(const std::string& path)
{
    TUserStore store(path);
    store.CreateFirstAdmin("Admin", "hash-admin");
    for (int i = 0; i < 200; ++i) {
        store.Add(1, "user" + std::to_string(i), std::string(80, 'h'), false);
    }
}

// Overwrites page `page` (from 1) of the file at `path` with bytes that are no b-tree page.
void Scribble(const std::string& path, std::int64_t page)
{
    const std::int64_t size = std::stoll(Query(path, "PRAGMA page_size"));
    FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fseek(file, static_cast<long>((page - 1) * size), SEEK_SET);
    for (std::int64_t i = 0; i < size; ++i) {
        std::fputc(static_cast<int>((i * 7919 + 13) & 0xFF), file);
    }
    std::fclose(file);
}

struct TDamage
{
    const char* Name;
    std::function<void(const std::string& path)> Damage;
    const char* Expected; // in the refusal, after the file's path
};

class UserStoreDamageTest : public ::testing::TestWithParam<TDamage>
{
};

// An existing file is never taken for a new store: damaged or foreign, it is refused, and left as it is.
TEST_P(UserStoreDamageTest, IsRefusedNamingTheFileAndTheCheckAndLeftAsItIs)
{
    TTempFolder folder;
    const std::string path = folder.File("users.db");
    GetParam().Damage(path);
    struct stat before
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    try {
        TUserStore store(path);
        FAIL() << "opened";
    } catch (const EStoreError& e) {
        EXPECT_NE(e.Detail().find(path + GetParam().Expected), std::string::npos) << e.Detail();
    }
    struct stat after
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size) << "the refused file was changed";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the refused file was written";
}

INSTANTIATE_TEST_SUITE_P(
    Files, UserStoreDamageTest,
    ::testing::Values(TDamage{"TruncatedToNothing",
                              [](const std::string& path) {
                                  MakeStore(path);
                                  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
                              },
                              " is empty (0 bytes)"},
                      TDamage{"UsersTableOverwritten",
                              [](const std::string& path) {
                                  MakeStore(path);
                                  Scribble(path, std::stoll(Query(
                                                     path, "SELECT rootpage FROM sqlite_schema WHERE name = 'users'")));
                              },
                              " failed PRAGMA quick_check"},
                      TDamage{"LastPageOverwritten",
                              [](const std::string& path) {
                                  MakeStore(path);
                                  Scribble(path, std::stoll(Query(path, "PRAGMA page_count")));
                              },
                              " failed PRAGMA quick_check"},
                      TDamage{"HeaderOverwritten",
                              [](const std::string& path) {
                                  MakeStore(path);
                                  Scribble(path, 1);
                              },
                              " failed PRAGMA quick_check"},
                      TDamage{"AnotherProgramsDatabase",
                              [](const std::string& path) {
                                  sqlite3* db = nullptr;
                                  sqlite3_open(path.c_str(), &db);
                                  sqlite3_exec(db, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES(1)",
                                               nullptr, nullptr, nullptr);
                                  sqlite3_close(db);
                              },
                              " is an SQLite database without a users table"}),
    CaseName);

TEST(UserStoreFileTest, AStoreThatMustExistIsNotCreated)
{
    TTempFolder folder;
    const std::string path = folder.File("users.db");
    try {
        TUserStore store(path, DefaultBusyTimeoutMs, TStoreCreation::ExistingOnly);
        FAIL() << "opened";
    } catch (const EStoreError& e) {
        EXPECT_NE(e.Detail().find(path + " does not exist"), std::string::npos) << e.Detail();
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a file was made";
    EXPECT_NE(::access(TUserStore::LockPath(path).c_str(), F_OK), 0) << "a lock file was made";
}

// Every refusal: its message, and the store exactly as it was.
struct TRefusal
{
    const char* Name;
    // Receives the fixture's store and the ID of its ordinary user.
    std::function<void(TUserStore&, std::int32_t userID)> Change;
    // A function and not a text, called only when the refusal is compared.
    const std::string& (*Message)();
};

class UserStoreRefusalTest : public UserStoreEngineTest,
                             public ::testing::TestWithParam<std::tuple<TEngineCase, TRefusal>>
{
protected:
    UserStoreRefusalTest() : UserStoreEngineTest(std::get<0>(GetParam()).Kind) {}
};

TEST_P(UserStoreRefusalTest, RefusesAndChangesNothing)
{
    const std::string before = Listing(*Store);
    try {
        std::get<1>(GetParam()).Change(*Store, UserID);
        FAIL() << "no refusal";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), std::get<1>(GetParam()).Message());
    }
    EXPECT_EQ(Listing(*Store), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, UserStoreRefusalTest,
    ::testing::Combine(
        Engines,
        ::testing::Values(
            TRefusal{"AddByNonAdmin", [](TUserStore& s, std::int32_t u) { s.Add(u, "New", "h", false); },
                     SAccessDenied},
            TRefusal{"AddByUnknownActor", [](TUserStore& s, std::int32_t) { s.Add(99, "New", "h", false); },
                     SAccessDenied},
            TRefusal{"ChangeByNonAdmin", [](TUserStore& s, std::int32_t u) { s.Change(u, u, "X", "", true); },
                     SAccessDenied},
            TRefusal{"DeleteByNonAdmin", [](TUserStore& s, std::int32_t u) { s.Delete(u, 1); }, SAccessDenied},
            TRefusal{"AddWithoutName", [](TUserStore& s, std::int32_t) { s.Add(1, "", "h", false); }, SUserNameMissing},
            TRefusal{"AddWithoutPassword", [](TUserStore& s, std::int32_t) { s.Add(1, "New", "", false); },
                     SPasswordMissing},
            TRefusal{"AddTakenName", [](TUserStore& s, std::int32_t) { s.Add(1, "user", "h", false); }, SUserExists},
            TRefusal{"RenameToTakenName", [](TUserStore& s, std::int32_t u) { s.Change(1, u, "ADMIN", "", false); },
                     SUserExists},
            TRefusal{"ChangeUnknownID", [](TUserStore& s, std::int32_t) { s.Change(1, 77, "Ghost", "", false); },
                     SUserNotFound},
            TRefusal{"DeleteUnknownID", [](TUserStore& s, std::int32_t) { s.Delete(1, 77); }, SUserNotFound},
            TRefusal{"DeleteLastAdmin", [](TUserStore& s, std::int32_t) { s.Delete(1, 1); }, SLastAdminDelete},
            TRefusal{"DemoteLastAdmin", [](TUserStore& s, std::int32_t) { s.Change(1, 1, "Admin", "", false); },
                     SLastAdminRights})),
    [](const auto& info) { return std::string(std::get<0>(info.param).Name) + "_" + std::get<1>(info.param).Name; });

TEST_P(UserStoreTest, SecondAdminMakesTheFirstRemovable)
{
    Store->Change(1, UserID, "User", "", true);
    Store->Change(1, 1, "Admin", "", false);
    EXPECT_FALSE(Store->FindByID(1)->Admin);
    Store->Delete(UserID, 1);
    EXPECT_FALSE(Store->FindByID(1));
}

TEST_F(UserStoreFileFixture, SecondStoreOnTheSameFileIsRefusedUntilTheFirstCloses)
{
    const std::string path = Folder.File("users.db");
    try {
        TUserStore second(path);
        FAIL() << "two stores opened one file";
    } catch (const EStoreError& e) {
        EXPECT_NE(e.Detail().find(path + " is in use by another server"), std::string::npos) << e.Detail();
        EXPECT_NE(e.Detail().find(TUserStore::LockPath(path)), std::string::npos) << e.Detail();
    }
    EXPECT_EQ(Listing(*Store), "1 Admin A hash-admin; 2 User - hash-user") << "the refused open changed nothing";
    Store.reset();
    EXPECT_NO_THROW(TUserStore reopened(path));
}

// The lock sits on the file, so no other name of it gets past it.
TEST_F(UserStoreFileFixture, ASecondStoreThroughAnotherNameOfTheFileIsRefused)
{
    const std::string path = Folder.File("users.db");
    const std::string symbolic = Folder.File("symbolic.db");
    ASSERT_EQ(::symlink(path.c_str(), symbolic.c_str()), 0);
    const std::string hard = Folder.File("hard.db");
    ASSERT_EQ(::link(path.c_str(), hard.c_str()), 0);
    for (const std::string& other : {symbolic, hard}) {
        try {
            TUserStore second(other, DefaultBusyTimeoutMs);
            FAIL() << "a second store opened the file as " << other;
        } catch (const EStoreError& e) {
            EXPECT_NE(e.Detail().find(other + " is in use by another server"), std::string::npos) << e.Detail();
        }
    }
    EXPECT_EQ(Listing(*Store), "1 Admin A hash-admin; 2 User - hash-user");
    Store.reset();
    // Alone, the file with two names is still refused: each name would get a journal of its own.
    for (const std::string& name : {path, hard}) {
        try {
            TUserStore again(name);
            FAIL() << "opened a file with two hard links as " << name;
        } catch (const EStoreError& e) {
            EXPECT_NE(e.Detail().find(name + " has 2 hard links"), std::string::npos) << e.Detail();
        }
    }
    ASSERT_EQ(::unlink(hard.c_str()), 0);
    TUserStore reopened(symbolic);
    EXPECT_EQ(Listing(reopened), "1 Admin A hash-admin; 2 User - hash-user");
}

TEST_P(UserStoreTest, ResetPasswordReplacesOnlyThatUsersHash)
{
    EXPECT_EQ(Store->ResetPassword("uSeR", "hash-new"), UserID);
    EXPECT_EQ(Listing(*Store), "1 Admin A hash-admin; 2 User - hash-new");
    try {
        Store->ResetPassword("Nobody", "x");
        FAIL() << "reset an unknown user";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), SUserNotFound());
    }
}

TEST_P(UserStoreTest, ListedUsersCarryNoHashAndTheVersionMovesWithEveryChange)
{
    TStoreVersion listed;
    const auto users = Store->ListUsers(&listed);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[1].ID, UserID);
    EXPECT_EQ(users[1].Name, "User");
    EXPECT_FALSE(users[1].Admin);
    EXPECT_EQ(Store->Version(), listed);

    Store->Change(1, UserID, "User", "", true);
    const TStoreVersion afterOwn = Store->Version();
    EXPECT_NE(afterOwn, listed) << "a change through this store";
    if (GetParam().Kind == TEngineKind::Sqlite) {
        Under.Raw("UPDATE users SET admin = 0 WHERE id = 2");
    } else {
        Under.Open()->Change(1, UserID, "User", "", false); // another server's store
    }
    EXPECT_NE(Store->Version(), afterOwn) << "a change by another connection";
    EXPECT_FALSE(Store->ListUsers()[1].Admin);
}

// What opening `path` says, run as a user that owns nothing else here: root could write anywhere, so as root the
// open runs in a child that has given up root first.
std::string OpenOutcome(const std::string& path)
{
    const auto attempt = [&]() -> std::string {
        try {
            TUserStore store(path);
            return "opened";
        } catch (const EStoreError& e) {
            return e.Detail();
        }
    };
    if (::geteuid() != 0) {
        return attempt();
    }
    TChildOptions options;
    options.RunAs = 65534;
    options.Error = TChildStream::Inherit;
    TChildProcess child(
        [&] {
            TChildProcess::WriteOutput(attempt());
            return 0;
        },
        options);
    if (!child.Wait()) {
        return "the child did not end";
    }
    return child.Output();
}

// Hands `path` to the user OpenOutcome runs as.
void GiveAway(const std::string& path)
{
    // Without root the files already belong to the user who opens them, and nothing needs to
    // change hands.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    }
}

struct TUnwritableCase
{
    const char* Name;
    mode_t FileMode;
    mode_t FolderMode;
    const char* Expected; // with the file's path after it
};

class UserStoreUnwritableTest : public ::testing::TestWithParam<TUnwritableCase>
{
};

TEST_P(UserStoreUnwritableTest, IsRefusedAtOpenNamingTheFileAndTheReason)
{
    TTempFolder folder;
    const std::string path = folder.File("users.db");
    {
        // Makes a valid database and closes it before the modes change, so the later refusal is
        // about permissions and not about the lock or the content.
        TUserStore store(path);
        store.CreateFirstAdmin("Admin", "hash");
    }
    ::unlink(TUserStore::LockPath(path).c_str());
    // The owner changes before the open, so the owner bits of the modes set below are the ones
    // that apply to the user OpenOutcome runs as.
    GiveAway(folder.Path());
    GiveAway(path);
    ASSERT_EQ(::chmod(path.c_str(), GetParam().FileMode), 0);
    ASSERT_EQ(::chmod(folder.Path().c_str(), GetParam().FolderMode), 0);
    // Kept in a variable so that the folder can be made writable again before the checks, whatever
    // they find; its contents could not be removed otherwise.
    const std::string outcome = OpenOutcome(path);
    ::chmod(folder.Path().c_str(), 0700);
    EXPECT_NE(outcome.find(GetParam().Expected), std::string::npos) << outcome;
    EXPECT_NE(outcome.find(path), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("Permission denied"), std::string::npos) << outcome;
}

INSTANTIATE_TEST_SUITE_P(Modes, UserStoreUnwritableTest,
                         ::testing::Values(TUnwritableCase{"ReadOnlyFile", 0444, 0700, "cannot write "},
                                           TUnwritableCase{"ReadOnlyFolder", 0600, 0500,
                                                           "cannot write in the folder "}),
                         CaseName);

} // namespace

namespace {

std::unique_ptr<TUserStore> OpenShared(const TPgTestDatabase& database)
{
    TPgOptions options;
    options.Conninfo = database.Conninfo();
    return std::make_unique<TUserStore>(std::make_unique<TPgEngine>(std::make_shared<TPgPool>(options)));
}

// Runs `work(i)` on `count` threads released at one moment.
void AtOnce(int count, const std::function<void(int)>& work)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < count) {
                std::this_thread::yield();
            }
            work(i);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

} // namespace

// Several servers' stores on one database.
TEST(UserStoreSharedTest, StoresOpenedAtOnceOnAnEmptyDatabaseMakeOneSchemaAndOneFirstAdmin)
{
    TPgTestDatabase database;
    std::atomic<int> created{0};
    std::atomic<int> failed{0};
    AtOnce(4, [&](int i) {
        try {
            const auto store = OpenShared(database);
            if (store->CreateFirstAdmin("Admin", "hash-" + std::to_string(i))) {
                ++created;
            }
        } catch (const std::exception& e) {
            ++failed;
            ADD_FAILURE() << e.what();
        }
    });
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(database.Query("SELECT count(*) FROM users"), "1");
}

TEST(UserStoreSharedTest, TheLastAdminRuleHoldsAgainstChangesFromTwoStoresAtOnce)
{
    TPgTestDatabase database;
    const auto first = OpenShared(database);
    const auto second = OpenShared(database);
    first->CreateFirstAdmin("Admin", "h");
    for (int round = 0; round < 10; ++round) {
        const std::int32_t a = first->Add(first->Users().front().ID, "A" + std::to_string(round), "h", true);
        const std::int32_t b = first->Add(a, "B" + std::to_string(round), "h", true);
        for (const TStoredUser& user : first->Users()) {
            if (user.ID != a && user.ID != b) {
                first->Delete(a, user.ID);
            }
        }
        // Each demotes the other: one may succeed, never both.
        std::atomic<int> done{0};
        AtOnce(2, [&](int i) {
            try {
                (i == 0 ? *first : *second).Change(i == 0 ? a : b, i == 0 ? b : a, i == 0 ? "B" : "A", "", false);
                ++done;
            } catch (const Exception&) {
            }
        });
        EXPECT_EQ(done.load(), 1) << "round " << round;
        EXPECT_EQ(database.Query("SELECT count(*) FROM users WHERE admin"), "1") << "round " << round;
        for (const TStoredUser& user : first->Users()) {
            if (user.Admin) {
                for (const TStoredUser& other : first->Users()) {
                    if (other.ID != user.ID) {
                        first->Delete(user.ID, other.ID);
                    }
                }
                break;
            }
        }
    }
}

TEST(UserStoreSharedTest, CopyFromAFileKeepsIdsAndHashesAndRefusesAStoreWithUsers)
{
    TTempFolder folder;
    TUserStore file(folder.File("users.db"));
    file.CreateFirstAdmin("Admin", "hash-admin");
    file.Add(1, Bytes("C8 E2 E0 ED"), "hash-2", false);
    const std::int32_t gone = file.Add(1, "Gone", "hash-3", false);
    file.Delete(1, gone);

    TPgTestDatabase database;
    const auto shared = OpenShared(database);
    EXPECT_EQ(file.CopyTo(*shared), 2u);
    EXPECT_EQ(Listing(*shared), Listing(file));
    EXPECT_GT(shared->Add(1, "New", "h", false), gone) << "an ID given out in the file stays taken";

    const std::string before = Listing(*shared);
    try {
        file.CopyTo(*shared);
        FAIL() << "copied into a store with users";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("already has users"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(Listing(*shared), before);
}
