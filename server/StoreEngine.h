// What a database engine gives the users store: transactions over the users table, nothing more. The rules (name
// keys, rights, the last administrator, what a refusal leaves) are TUserStore's; an engine only reads and writes
// rows as it is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How long a request may wait for the store by default.
inline constexpr std::chrono::milliseconds DefaultStoreTimeout{2000};

struct TStoredUser
{
    std::int32_t ID = 0;
    std::string Name;
    std::string Hash;
    bool Admin = false;
};

// Tells whether the users changed: equal versions, the same users. `Own` counts the changes committed through this
// store; `Shared` is what the database itself says of every writer (SQLite's data_version, a version row that
// every change advances on a shared server).
struct TStoreVersion
{
    std::uint64_t Own = 0;
    std::int64_t Shared = 0;
    bool operator==(const TStoreVersion&) const = default;
};

using TUserVisitor = std::function<void(std::int32_t id, std::string_view name, bool admin)>;

// The rows as one transaction sees them. Names and keys are byte strings (Windows-1251).
class TStoreTransaction
{
public:
    virtual ~TStoreTransaction() = default;

    virtual std::optional<TStoredUser> FindByID(std::int32_t id) = 0;
    virtual std::optional<TStoredUser> FindByKey(std::string_view key) = 0;
    // True when a user other than `exceptID` (0: none) has that key.
    virtual bool KeyTaken(std::string_view key, std::int32_t exceptID) = 0;
    virtual bool Empty() = 0;
    virtual int AdminCount() = 0;
    virtual std::size_t Count() = 0;
    // Every user, by ascending ID.
    virtual std::vector<TStoredUser> Users() = 0;
    // Every user by ascending ID without the hash; the name's bytes are valid during the call only.
    virtual void Visit(const TUserVisitor& visit) = 0;
    // The shared part of the version this transaction sees.
    virtual std::int64_t SharedVersion() = 0;

    // A new user under a fresh ID, never one used before. `id` 0: the next one; else that one (a copy of a store).
    virtual std::int32_t Insert(std::string_view name, std::string_view key, const std::string& hash, bool admin,
                                std::int32_t id = 0) = 0;
    // `hash` null: the stored one stays.
    virtual void Update(std::int32_t id, std::string_view name, std::string_view key, const std::string* hash,
                        bool admin) = 0;
    virtual void Remove(std::int32_t id) = 0;

    // The highest ID ever given out (taken still, even when its user is gone).
    virtual std::int64_t HighestIDEverGiven() = 0;
    // After a copy with explicit IDs: every fresh ID from now on is above `id`.
    virtual void ReserveIDsUpTo(std::int64_t id) = 0;
};

enum class TStoreAccess
{
    Lookup,   // single reads, each as the database stands at that moment
    Snapshot, // several reads that see one state
    Change,   // reads and writes, one transaction, serialised with every other change to the users
};

class TStoreEngine
{
public:
    virtual ~TStoreEngine() = default;

    // Runs `work` in one transaction of `access`. A Change commits when `work` returns and rolls back (changing
    // nothing) when it throws; the exception passes on. Database failures raise EStoreError.
    virtual void Run(TStoreAccess access, const std::function<void(TStoreTransaction&)>& work) = 0;
    virtual int SchemaVersion() = 0;
    // Why the database does not answer a trivial query now (within the engine's timeout); empty when it does.
    virtual std::string Problem() = 0;
    // What the store is, for messages: "the file /x/users.db", "PostgreSQL database kolvane".
    virtual std::string Describe() const = 0;
};

// The moment by which the store's work for the request this thread serves must be done, while one is in scope:
// an engine that waits on a remote database gives up then. Without one, each call has the engine's own timeout.
class TStoreDeadline
{
public:
    explicit TStoreDeadline(std::chrono::steady_clock::time_point until);
    TStoreDeadline(const TStoreDeadline&) = delete;
    TStoreDeadline& operator=(const TStoreDeadline&) = delete;
    ~TStoreDeadline();

    static std::optional<std::chrono::steady_clock::time_point> Current();

private:
    std::optional<std::chrono::steady_clock::time_point> m_outer;
};
