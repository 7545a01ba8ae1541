/*
 * Counts the bytes of unread replies when Hold takes them in and subtracts them when the lease is
 * released, replaced or destroyed. Own bytes need only atomics; shared buffers also need the
 * mutex, which guards the holder counts.
 */
#include "server/ReplyBudget.h"

TReplyLease::TReplyLease(TReplyLease&& other) noexcept
    : m_budget(other.m_budget), m_reply(std::move(other.m_reply)), m_fits(other.m_fits)
{
    // Leaves the source with nothing to give back, so the bytes are subtracted once.
    other.m_budget = nullptr;
}

TReplyLease& TReplyLease::operator=(TReplyLease&& other) noexcept
{
    if (this != &other) {
        Release();
        m_budget = other.m_budget;
        m_reply = std::move(other.m_reply);
        m_fits = other.m_fits;
        other.m_budget = nullptr;
    }
    return *this;
}

void TReplyLease::Release()
{
    if (m_budget != nullptr) {
        // Comes before the reply is dropped: the holder map is keyed by buffer address, so the
        // buffers must live until they are taken out.
        m_budget->Release(m_reply);
        m_budget = nullptr;
        m_reply = TReply();
    }
}

TReplyLease TReplyBudget::Hold(TReply reply)
{
    const std::size_t own = reply.OwnSize();
    const std::span<const TSharedBytes> shared = reply.Shared();
    std::size_t counted = m_bytes.fetch_add(own) + own;
    ++m_unread;
    if (!shared.empty()) {
        // A buffer replies share is counted once, by the first of them.
        std::lock_guard lock(m_mutex);
        for (const TSharedBytes& buffer : shared) {
            if (m_holders[buffer.get()]++ == 0) {
                m_bytes += buffer->size();
            }
        }
        counted = m_bytes.load();
    }
    // A reply over the limit is still counted. With a limit of 100 and 60 counted, 10 own bytes
    // and a new 40-byte buffer make 110 and do not fit; if that buffer is already held, 70 does.
    return TReplyLease(*this, std::move(reply), counted <= m_limit);
}

void TReplyBudget::Release(const TReply& reply)
{
    const std::span<const TSharedBytes> shared = reply.Shared();
    m_bytes -= reply.OwnSize();
    --m_unread;
    if (shared.empty()) {
        return;
    }
    // The last holder of a shared buffer takes it out.
    std::lock_guard lock(m_mutex);
    for (const TSharedBytes& buffer : shared) {
        const auto it = m_holders.find(buffer.get());
        if (it != m_holders.end() && --it->second == 0) {
            m_holders.erase(it);
            m_bytes -= buffer->size();
        }
    }
}
