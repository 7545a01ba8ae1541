// The memory that replies waiting for slow readers may hold, in all loops together. A reply the socket does not
// take at once is counted until it is written or its connection ends; the buffers several replies send from (the
// chunks of the kept lists) are counted once, however many replies hold them.
#pragma once

#include "server/Reply.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

class TReplyBudget;

// One unread reply's part of the budget, given back by the lease's end. Moved, never copied.
class TReplyLease
{
public:
    TReplyLease() = default;
    TReplyLease(const TReplyLease&) = delete;
    TReplyLease& operator=(const TReplyLease&) = delete;
    TReplyLease(TReplyLease&& other) noexcept;
    TReplyLease& operator=(TReplyLease&& other) noexcept;
    ~TReplyLease() { Release(); }

    // The budget held all that was counted, this reply included, when it was counted.
    bool Fits() const { return m_fits; }
    void Release();

private:
    friend class TReplyBudget;
    TReplyLease(TReplyBudget& budget, TReply reply, bool fits)
        : m_budget(&budget), m_reply(std::move(reply)), m_fits(fits)
    {
    }

    TReplyBudget* m_budget = nullptr;
    TReply m_reply; // holds the shared segments while they are counted
    bool m_fits = true;
};

// Thread-safe.
class TReplyBudget
{
public:
    explicit TReplyBudget(std::size_t limit) : m_limit(limit) {}
    TReplyBudget(const TReplyBudget&) = delete;
    TReplyBudget& operator=(const TReplyBudget&) = delete;

    // Counts an unread reply: its own bytes and the shared segments it sends from.
    TReplyLease Hold(TReply reply);
    // Bytes counted now, and the replies they belong to.
    std::size_t Bytes() const { return m_bytes.load(); }
    std::size_t Unread() const { return m_unread.load(); }

private:
    friend class TReplyLease;
    void Release(const TReply& reply);

    std::size_t m_limit;
    std::atomic<std::size_t> m_bytes{0};
    std::atomic<std::size_t> m_unread{0};
    std::mutex m_mutex;
    std::unordered_map<const std::string*, std::size_t> m_holders; // of the shared buffers
};
