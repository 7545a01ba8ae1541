#include "server/ReplyBudget.h"

TReplyLease::TReplyLease(TReplyLease&& other) noexcept
    : m_budget(other.m_budget), m_own(other.m_own), m_shared(std::move(other.m_shared)), m_fits(other.m_fits)
{
    other.m_budget = nullptr;
}

TReplyLease& TReplyLease::operator=(TReplyLease&& other) noexcept
{
    if (this != &other) {
        Release();
        m_budget = other.m_budget;
        m_own = other.m_own;
        m_shared = std::move(other.m_shared);
        m_fits = other.m_fits;
        other.m_budget = nullptr;
    }
    return *this;
}

void TReplyLease::Release()
{
    if (m_budget != nullptr) {
        m_budget->Release(m_own, m_shared);
        m_budget = nullptr;
        m_shared.clear();
    }
}

TReplyLease TReplyBudget::Hold(std::size_t own, TReplySegments shared)
{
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
    return TReplyLease(*this, own, std::move(shared), counted <= m_limit);
}

void TReplyBudget::Release(std::size_t own, const TReplySegments& shared)
{
    m_bytes -= own;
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
