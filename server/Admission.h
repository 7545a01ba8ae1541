// What a connection holds while it is open, each given back by its lease's end, however the connection ends:
// its place under the connection limit and its share of its source's connections (see SourceOf).
#pragma once

#include "server/EventSummary.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// One of a count, taken by the constructor and given back by the destructor. Moved, never copied.
class TCountLease
{
public:
    TCountLease() = default;
    explicit TCountLease(std::atomic<std::size_t>& count) : m_count(&count), m_before(count.fetch_add(1)) {}
    TCountLease(const TCountLease&) = delete;
    TCountLease& operator=(const TCountLease&) = delete;
    TCountLease(TCountLease&& other) noexcept : m_count(other.m_count), m_before(other.m_before)
    {
        other.m_count = nullptr;
    }
    TCountLease& operator=(TCountLease&& other) noexcept;
    ~TCountLease() { Release(); }

    // How many were taken when this one was.
    std::size_t Before() const { return m_before; }
    void Release();

private:
    std::atomic<std::size_t>* m_count = nullptr;
    std::size_t m_before = 0;
};

class TPeerCounts;

// A connection's share of its source's connections; empty when the source was at its limit.
class TAddressLease
{
public:
    TAddressLease() = default;
    TAddressLease(const TAddressLease&) = delete;
    TAddressLease& operator=(const TAddressLease&) = delete;
    TAddressLease(TAddressLease&& other) noexcept;
    TAddressLease& operator=(TAddressLease&& other) noexcept;
    ~TAddressLease() { Release(); }

    explicit operator bool() const { return m_peers != nullptr; }
    // The peer's address alone, as admitted.
    const std::string& Address() const { return m_address; }
    void Release();

private:
    friend class TPeerCounts;
    TAddressLease(TPeerCounts& peers, std::string address) : m_peers(&peers), m_address(std::move(address)) {}

    TPeerCounts* m_peers = nullptr;
    std::string m_address;
};

// Connections per source, and the refusals of the last interval. Thread-safe.
class TPeerCounts
{
public:
    // Refusals are summed up per `interval`, which starts with the first refusal after a quiet interval.
    TPeerCounts(int limit, std::chrono::milliseconds interval);

    // A share for a connection of `address`; an empty lease (nothing counted) when the address is at its limit.
    TAddressLease Admit(std::string address);
    // The one summary line of the refusals since the last one, when `interval` has passed since then.
    std::optional<std::string> TakeSummary(TSteadyClock::time_point now);
    // When the next summary line is due; max() when nothing was refused.
    TSteadyClock::time_point SummaryDue();

private:
    friend class TAddressLease;
    void Release(const std::string& address);

    int m_limit;
    std::mutex m_mutex;
    std::unordered_map<std::string, int> m_open; // by source
    TEventSummary m_refused;
};
