/*
 * Encodes the store's users and hands them out as reply segments. All updating happens inside
 * Records: UsersChanged only collects IDs and Invalidate only clears a flag, and both take effect
 * at the next Records call. One mutex guards the whole state and Records holds it through its
 * store reads, so ReadWhole and ReadAgain run with it locked and must not lock it again.
 */
#include "server/UsersListCache.h"

#include "protocol/UsersUnit.h"

#include <algorithm>

TUsersListCache::TUsersListCache(TUserStore& store, std::size_t chunkBytes) : m_store(store), m_list(chunkBytes) {}

TReplySegments TUsersListCache::Records()
{
    std::lock_guard lock(m_mutex);
    if (!m_valid) {
        ReadWhole();
    } else {
        TStoreChanges changes = m_store.ChangesSince(m_version);
        if (!changes.Known) {
            ReadWhole();
        } else {
            // IDs from UsersChanged join the store's own, and ReadAgain drops the duplicates:
            // changes 3, 7 with pending 7, 5 make one read each of 3, 5 and 7.
            if (!m_pending.empty()) {
                changes.IDs.insert(changes.IDs.end(), m_pending.begin(), m_pending.end());
                m_pending.clear();
            }
            // Rows read after `Now` may be newer still; reading them again at the next change does no harm.
            m_version = changes.Now;
            ReadAgain(std::move(changes.IDs));
        }
    }
    return m_list.Segments();
}

void TUsersListCache::ReadWhole()
{
    m_list.Clear();
    m_pending.clear();
    // Stays false until the visit has finished, so if the store throws midway the next call reads
    // the list whole instead of serving a partial one.
    m_valid = false;
    TRegUser record;
    TStoreVersion version;
    m_store.VisitUsers(
        [&](std::int32_t id, std::string_view name, bool admin) {
            record.ID = id;
            record.Name.assign(name);
            record.Admin = admin;
            m_list.Put(id, m_encoder.Encode(record));
        },
        &version);
    m_version = version;
    m_valid = true;
    ++m_wholeReads;
}

void TUsersListCache::ReadAgain(std::vector<std::int32_t> ids)
{
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    TRegUser record;
    for (const std::int32_t id : ids) {
        const auto user = m_store.FindByID(id);
        if (!user) {
            m_list.Erase(id);
            continue;
        }
        record.ID = user->ID;
        record.Name = user->Name;
        record.Admin = user->Admin;
        m_list.Put(id, m_encoder.Encode(record));
    }
}

void TUsersListCache::UsersChanged(const std::vector<std::int32_t>& ids)
{
    std::lock_guard lock(m_mutex);
    m_pending.insert(m_pending.end(), ids.begin(), ids.end());
}

void TUsersListCache::Invalidate()
{
    std::lock_guard lock(m_mutex);
    m_valid = false;
}

std::size_t TUsersListCache::WholeReads() const
{
    std::lock_guard lock(m_mutex);
    return m_wholeReads;
}

std::size_t TUsersListCache::KeptBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_list.Bytes();
}
