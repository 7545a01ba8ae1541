// The users list as users replies send it, kept in its wire form between requests.
//
// The list is read whole from the store once; after that only the users that changed are read again and their
// records put in place (the store tells which, for the changes made through it). A change it cannot account for
// (another process wrote the file, or more changes came than the store remembers) reads the list whole again.
// Whoever learns of changes the store cannot see (another server on a shared store) tells the cache through
// UsersChanged or Invalidate.
//
// Thread-safe: one update at a time; a caller that finds the list stale while another updates it waits for that
// update and then checks again.
#pragma once

#include "server/EncodedList.h"
#include "server/ReplySegments.h"
#include "server/UserStore.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class TUsersListCache
{
public:
    // Borrows `store`, which must outlive the cache.
    explicit TUsersListCache(TUserStore& store, std::size_t chunkBytes = DefaultChunkBytes);
    TUsersListCache(const TUsersListCache&) = delete;
    TUsersListCache& operator=(const TUsersListCache&) = delete;

    // The records of every user as the store holds them now, by ascending ID, passwords empty, scrambled: the
    // list's bytes between its begin and end tags.
    TReplySegments Records();

    // The users of `ids` may have changed: they are read again before the next list.
    void UsersChanged(const std::vector<std::int32_t>& ids);
    // Anything may have changed: the next list is read whole.
    void Invalidate();

    // How many times the list was read whole (tests and measurements).
    std::size_t WholeReads() const;
    // Bytes of records kept.
    std::size_t KeptBytes() const;

private:
    void ReadWhole();
    void ReadAgain(std::vector<std::int32_t> ids);

    TUserStore& m_store;
    mutable std::mutex m_mutex;
    TEncodedList m_list;
    TRecordEncoder m_encoder;
    bool m_valid = false; // m_list reflects the store at m_version, plus m_pending
    TStoreVersion m_version;
    std::vector<std::int32_t> m_pending; // told of, not yet read again
    std::size_t m_wholeReads = 0;
};
