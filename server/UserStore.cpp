/*
 * Turns user operations into callbacks that the engine runs on a transaction, with results carried
 * out through captured locals. Lookups and snapshots only read. Changes go through the private
 * Change, which runs the checks and the write in one transaction and, once it returns, records the
 * user concerned and raises a counter under the log mutex. ChangesSince answers from that log and
 * counter together with the shared version, so a caller can refresh just the users that moved. The
 * end of the code keeps a per-thread deadline for store work.
 */
#include "server/UserStore.h"

#include "server/ServerMessages.h"
#include "server/SqliteStore.h"

EStoreError::EStoreError(std::string detail) : Exception(SServerError()), m_detail(std::move(detail)) {}

TUserStore::TUserStore(const std::string& path, int busyTimeoutMs, TStoreCreation creation)
    : m_engine(std::make_unique<TSqliteEngine>(path, busyTimeoutMs, creation)), m_exclusiveWriter(true)
{
}

// The cast looks at m_engine, not at the parameter, which has been moved from by then. This relies
// on m_engine being declared before m_exclusiveWriter.
TUserStore::TUserStore(std::unique_ptr<TStoreEngine> engine)
    : m_engine(std::move(engine)), m_exclusiveWriter(dynamic_cast<TSqliteEngine*>(m_engine.get()) != nullptr)
{
}

TUserStore::~TUserStore() = default;

std::string TUserStore::LockPath(const std::string& path)
{
    return TSqliteEngine::LockPath(path);
}

std::string TUserStore::NameKey(std::string_view name)
{
    std::string key(name);
    // Plain range arithmetic keeps the key independent of the locale: 'B' (66) becomes 66 - 65 +
    // 97 = 98, 'b'. Bytes of a multi-byte character fall outside A..Z and stay as they are.
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

int TUserStore::SchemaVersion()
{
    return m_engine->SchemaVersion();
}

std::string TUserStore::Problem()
{
    return m_engine->Problem();
}

std::size_t TUserStore::Count()
{
    std::size_t count = 0;
    m_engine->Run(TStoreAccess::Lookup, [&](TStoreTransaction& tx) { count = tx.Count(); });
    return count;
}

std::string TUserStore::Describe() const
{
    return m_engine->Describe();
}

bool TUserStore::Empty()
{
    bool empty = true;
    m_engine->Run(TStoreAccess::Lookup, [&](TStoreTransaction& tx) { empty = tx.Empty(); });
    return empty;
}

std::vector<TStoredUser> TUserStore::Users()
{
    std::vector<TStoredUser> users;
    m_engine->Run(TStoreAccess::Snapshot, [&](TStoreTransaction& tx) { users = tx.Users(); });
    return users;
}

TStoreVersion TUserStore::Version()
{
    // The own count is read first: a change committed between the two reads makes the version only newer.
    TStoreVersion version{m_changes.load(), 0};
    m_engine->Run(TStoreAccess::Lookup, [&](TStoreTransaction& tx) { version.Shared = tx.SharedVersion(); });
    return version;
}

std::vector<TListedUser> TUserStore::ListUsers(TStoreVersion* version)
{
    std::vector<TListedUser> users;
    VisitUsers(
        [&](std::int32_t id, std::string_view name, bool admin) {
            // The name is copied because the view is valid only during this call.
            users.push_back({id, std::string(name), admin});
        },
        version);
    return users;
}

void TUserStore::VisitUsers(const TUserVisitor& visit, TStoreVersion* version)
{
    // One snapshot: the rows and the version belong together.
    m_engine->Run(TStoreAccess::Snapshot, [&](TStoreTransaction& tx) {
        // Filled before the first row is handed out, so `visit` can already use it.
        if (version != nullptr) {
            *version = {m_changes.load(), tx.SharedVersion()};
        }
        tx.Visit(visit);
    });
}

std::optional<TStoredUser> TUserStore::FindByName(std::string_view name)
{
    std::optional<TStoredUser> user;
    const std::string key = NameKey(name);
    m_engine->Run(TStoreAccess::Lookup, [&](TStoreTransaction& tx) { user = tx.FindByKey(key); });
    return user;
}

std::optional<TStoredUser> TUserStore::FindByID(std::int32_t id)
{
    std::optional<TStoredUser> user;
    m_engine->Run(TStoreAccess::Lookup, [&](TStoreTransaction& tx) { user = tx.FindByID(id); });
    return user;
}

// Looks the actor up inside the change's own transaction, so someone demoted or deleted by an
// earlier change is refused even if the caller still holds the ID. A missing actor and one without
// rights get the same message.
void TUserStore::RequireAdmin(TStoreTransaction& tx, std::int32_t actorID)
{
    const auto actor = tx.FindByID(actorID);
    if (!actor || !actor->Admin) {
        throw Exception(SAccessDenied());
    }
}

TStoredUser TUserStore::UserToChange(TStoreTransaction& tx, std::int32_t actorID, std::int32_t id)
{
    // Rights come first: a caller without them gets the same refusal whether or not `id` exists.
    RequireAdmin(tx, actorID);
    auto user = tx.FindByID(id);
    if (!user) {
        throw Exception(SUserNotFound());
    }
    return std::move(*user);
}

void TUserStore::Change(const std::function<void(TStoreTransaction&)>& work, const std::int32_t* user)
{
    try {
        m_engine->Run(TStoreAccess::Change, [&](TStoreTransaction& tx) {
            // Inside an SQLite change no other writer can commit: the shared version read now stays right until it
            // ends, and ChangesSince answers from it meanwhile instead of waiting for the change's sync. (A shared
            // server's other writers commit meanwhile: there the version is always asked.)
            if (m_exclusiveWriter) {
                const std::int64_t shared = tx.SharedVersion();
                // Held for these assignments only, not while `work` runs; otherwise ChangesSince
                // would block for the length of the change.
                std::lock_guard log(m_logMutex);
                m_writing = true;
                m_writingShared = shared;
            }
            work(tx);
        });
    } catch (...) {
        // The counter and the log stay untouched on failure. Without the reset, ChangesSince would
        // go on answering with the shared version noted for this change.
        std::lock_guard log(m_logMutex);
        m_writing = false;
        throw;
    }
    std::lock_guard log(m_logMutex);
    m_writing = false;
    // `user` is read only now because `work` may fill it in. Without a positive ID the log is
    // emptied, so versions from before this change come out as not Known.
    if (user != nullptr && *user > 0) {
        m_changed.push_back(*user);
        if (m_changed.size() > StoreChangeLogLength) {
            m_changed.pop_front();
        }
    } else {
        m_changed.clear();
    }
    // Raised under the same lock as the log, so the last n entries belong to the last n changes.
    ++m_changes;
}

TStoreChanges TUserStore::ChangesSince(const TStoreVersion& since)
{
    TStoreChanges changes;
    bool writing = false;
    {
        std::lock_guard log(m_logMutex);
        writing = m_writing;
        changes.Now.Shared = m_writingShared;
        const std::uint64_t own = m_changes.load();
        const std::uint64_t count = own - since.Own;
        changes.Now.Own = own;
        // With own 10 and since.Own 7, count is 3 and the last three entries are the answer; if
        // the log was emptied at change 9, it holds one entry and the answer is not Known. The
        // first test rejects a `since` ahead of the counter, where the unsigned subtraction wraps.
        if (since.Own <= own && count <= m_changed.size()) {
            changes.Known = true;
            changes.IDs.assign(m_changed.end() - static_cast<std::ptrdiff_t>(count), m_changed.end());
        }
    }
    // Read after the own count: a change committed between the two makes the version only newer.
    if (!writing) {
        // Runs after the mutex is released: Change takes that mutex inside an engine run, so
        // holding it here would reverse the order.
        m_engine->Run(TStoreAccess::Lookup, [&](TStoreTransaction& tx) { changes.Now.Shared = tx.SharedVersion(); });
    }
    // A moved shared version means a change the log can't account for. IDs may still be filled
    // then, so callers must test Known first.
    changes.Known = changes.Known && changes.Now.Shared == since.Shared;
    return changes;
}

bool TUserStore::CreateFirstAdmin(std::string_view name, const std::string& hash)
{
    bool created = false;
    std::int32_t id = 0;
    Change(
        [&](TStoreTransaction& tx) {
            // Tested in the transaction that inserts, so no other change can slip between the two.
            if (!tx.Empty()) {
                return;
            }
            id = tx.Insert(name, NameKey(name), hash, true);
            created = true;
        },
        &id);
    return created;
}

std::int32_t TUserStore::Add(std::int32_t actorID, std::string_view name, const std::string& hash, bool admin)
{
    std::int32_t id = 0;
    Change(
        [&](TStoreTransaction& tx) {
            RequireAdmin(tx, actorID);
            if (name.empty()) {
                throw Exception(SUserNameMissing());
            }
            if (hash.empty()) {
                throw Exception(SPasswordMissing());
            }
            const std::string key = NameKey(name);
            if (tx.KeyTaken(key, 0)) {
                throw Exception(SUserExists());
            }
            id = tx.Insert(name, key, hash, admin);
        },
        &id);
    return id;
}

bool TUserStore::Change(std::int32_t actorID, std::int32_t id, std::string_view name, const std::string& hash,
                        bool admin)
{
    bool ended = false;
    Change(
        [&](TStoreTransaction& tx) {
            const TStoredUser user = UserToChange(tx, actorID, id);
            if (name.empty()) {
                throw Exception(SUserNameMissing());
            }
            const std::string key = NameKey(name);
            // Passing `id` leaves the user itself out, so "bob" can be renamed to "Bob" although
            // the key is the same.
            if (tx.KeyTaken(key, id)) {
                throw Exception(SUserExists());
            }
            // The count includes this user, so 1 means nobody else is an administrator; with 2,
            // one may be demoted, even by their own request.
            if (user.Admin && !admin && tx.AdminCount() <= 1) {
                throw Exception(SLastAdminRights());
            }
            tx.Update(id, name, key, hash.empty() ? nullptr : &hash, admin);
            // Any non-empty hash counts, even one equal to the stored hash; a rename alone gives
            // false.
            ended = !hash.empty() || user.Admin != admin;
        },
        &id);
    return ended;
}

void TUserStore::Delete(std::int32_t actorID, std::int32_t id)
{
    Change(
        [&](TStoreTransaction& tx) {
            const TStoredUser user = UserToChange(tx, actorID, id);
            if (user.Admin && tx.AdminCount() <= 1) {
                throw Exception(SLastAdminDelete());
            }
            tx.Remove(id);
        },
        &id);
}

std::int32_t TUserStore::ResetPassword(std::string_view name, const std::string& hash)
{
    std::int32_t id = 0;
    Change(
        [&](TStoreTransaction& tx) {
            const auto user = tx.FindByKey(NameKey(name));
            if (!user) {
                throw Exception(SUserNotFound());
            }
            id = user->ID;
            // The stored name and rights are written back, so only the hash changes.
            tx.Update(id, user->Name, NameKey(user->Name), &hash, user->Admin);
        },
        &id);
    return id;
}

std::size_t TUserStore::CopyTo(TUserStore& target)
{
    std::vector<TStoredUser> users;
    std::int64_t highest = 0;
    // Users and highest ID come from one snapshot and so agree. Changes made here afterwards are
    // not copied.
    m_engine->Run(TStoreAccess::Snapshot, [&](TStoreTransaction& tx) {
        users = tx.Users();
        highest = tx.HighestIDEverGiven();
    });
    // No user is named, so the target's change log is emptied: its earlier versions can't be
    // answered by a list of IDs.
    target.Change([&](TStoreTransaction& tx) {
        if (!tx.Empty()) {
            throw Exception("the target store " + target.Describe() + " already has users; copying needs an empty one");
        }
        for (const TStoredUser& user : users) {
            tx.Insert(user.Name, NameKey(user.Name), user.Hash, user.Admin, user.ID);
        }
        // If IDs up to 9 were given here but only 1, 2 and 5 remain, the inserts alone would not
        // keep 6 to 9 from being given again.
        tx.ReserveIDsUpTo(highest);
    });
    return users.size();
}

namespace {

thread_local std::optional<std::chrono::steady_clock::time_point> CurrentDeadline;

} // namespace

TStoreDeadline::TStoreDeadline(std::chrono::steady_clock::time_point until) : m_outer(CurrentDeadline)
{
    // A nested deadline can only shorten the outer one: with 100 ms left outside, asking for 500
    // ms keeps the 100.
    CurrentDeadline = m_outer ? std::min(*m_outer, until) : until;
}

TStoreDeadline::~TStoreDeadline()
{
    // Restores what was in force before, so nested deadlines must end in reverse order and on the
    // thread that made them.
    CurrentDeadline = m_outer;
}

std::optional<std::chrono::steady_clock::time_point> TStoreDeadline::Current()
{
    return CurrentDeadline;
}
