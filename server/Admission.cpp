/*
 * Counts open connections and gives each count back when the lease that holds it is released,
 * overwritten or destroyed. Admit hands out leases for a source until its limit is reached, and a
 * lease calls back into its TPeerCounts, which must therefore outlive it. Refusals are counted
 * apart and summed up in one line.
 */
#include "server/Admission.h"

#include "server/LoginThrottle.h"

TCountLease& TCountLease::operator=(TCountLease&& other) noexcept
{
    if (this != &other) {
        Release();
        m_count = other.m_count;
        m_before = other.m_before;
        other.m_count = nullptr;
    }
    return *this;
}

void TCountLease::Release()
{
    if (m_count != nullptr) {
        --*m_count;
        m_count = nullptr;
    }
}

TAddressLease::TAddressLease(TAddressLease&& other) noexcept
    : m_peers(other.m_peers), m_address(std::move(other.m_address))
{
    other.m_peers = nullptr;
}

TAddressLease& TAddressLease::operator=(TAddressLease&& other) noexcept
{
    if (this != &other) {
        // The old share goes back before m_address is overwritten, since Release finds the count
        // by that address.
        Release();
        m_peers = other.m_peers;
        m_address = std::move(other.m_address);
        other.m_peers = nullptr;
    }
    return *this;
}

void TAddressLease::Release()
{
    if (m_peers != nullptr) {
        m_peers->Release(m_address);
        m_peers = nullptr;
    }
}

// A limit below 1 becomes 1, so a source with nothing open is admitted and the entry Admit creates
// for it is counted up at once.
TPeerCounts::TPeerCounts(int limit, std::chrono::milliseconds interval)
    : m_limit(limit < 1 ? 1 : limit),
      m_refused(
          [this](std::size_t count) {
              return "refused " + std::to_string(count) + " connection" + (count == 1 ? "" : "s") + " over " +
                     std::to_string(m_limit) + " from one address";
          },
          interval)
{
}

TAddressLease TPeerCounts::Admit(std::string address)
{
    const std::string source = SourceOf(address);
    {
        std::lock_guard lock(m_mutex);
        int& open = m_open[source];
        if (open < m_limit) {
            ++open;
            return TAddressLease(*this, std::move(address));
        }
    }
    m_refused.Count(source);
    return {};
}

void TPeerCounts::Release(const std::string& address)
{
    const std::string source = SourceOf(address);
    std::lock_guard lock(m_mutex);
    const auto it = m_open.find(source);
    if (it != m_open.end() && --it->second <= 0) {
        // A source's last connection removes its entry, so the map does not grow with every source
        // ever seen.
        m_open.erase(it);
    }
}

TSteadyClock::time_point TPeerCounts::SummaryDue()
{
    return m_refused.SummaryDue();
}

std::optional<std::string> TPeerCounts::TakeSummary(TSteadyClock::time_point now)
{
    return m_refused.TakeSummary(now);
}
