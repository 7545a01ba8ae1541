/*
 * Keeps login tries per key in database rows and lets a callback decide on them while they are
 * locked. Update turns each row into a TThrottleCounter, where reservations appear only as a
 * number, calls the callback with pointers in the order of the keys, then translates the changed
 * number back into reservation times and stores or deletes the row. The two atomics live outside
 * the transaction and steer the pruning of stale rows.
 */
#include "server/PgThrottleCounters.h"

#include "server/PgStore.h"

#include <algorithm>
#include <numeric>

namespace {

// Empty text, which array_to_string gives for an empty array, yields no numbers; "5,7" yields 5
// and 7.
std::vector<std::int64_t> Numbers(std::string_view text)
{
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        numbers.push_back(std::stoll(std::string(text.substr(start, end - start))));
        start = end + 1;
    }
    return numbers;
}

template <typename TList> std::string ArrayLiteral(const TList& numbers)
{
    std::string text = "{";
    for (const std::int64_t number : numbers) {
        if (text.size() > 1) {
            text += ',';
        }
        text += std::to_string(number);
    }
    return text + "}";
}

} // namespace

void TPgThrottleCounters::Update(const std::vector<TThrottleKey>& keys, const TThrottleUpdate& update)
{
    for (const TThrottleKey& key : keys) {
        // Raises the maximum without a lock: a failed exchange reloads widest, so the loop stops
        // once another thread has stored a value at least as large.
        std::int64_t widest = m_widestWindow.load();
        while (key.WindowMs > widest && !m_widestWindow.compare_exchange_weak(widest, key.WindowMs)) {
        }
    }
    // Sorts indices, not keys, so the counters stay in the caller's order: keys b, a are locked as
    // 1, 0.
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a].Key < keys[b].Key; });

    InPgTransaction(*m_pool, "BEGIN", [&](TPgLease& lease) {
        const std::int64_t now = lease.Exec("SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint").Int(0, 0);
        std::vector<TThrottleCounter> counters(keys.size());
        std::vector<std::vector<std::int64_t>> reserved(keys.size());
        // DO NOTHING would neither lock nor return an existing row, so the conflict branch writes
        // touched back unchanged to get both.
        for (const std::size_t i : order) {
            // Made when missing, locked either way, until the commit.
            const TPgResult row = lease.Exec(
                "INSERT INTO login_counters(key, failures, in_flight, touched) VALUES($1, '{}', '{}', now()) "
                "ON CONFLICT (key) DO UPDATE SET touched = login_counters.touched "
                "RETURNING array_to_string(failures, ','), array_to_string(in_flight, ',')",
                TPgParams().Bytes(keys[i].Key));
            for (const std::int64_t failure : Numbers(row.Bytes(0, 0))) {
                counters[i].Failures.push_back(failure);
            }
            for (const std::int64_t since : Numbers(row.Bytes(0, 1))) {
                // With now at 100000, a reservation from 30000 is 70000 ms old and lapses, while
                // one from 50000 still counts.
                if (now - since < InFlightLeaseMs) {
                    reserved[i].push_back(since);
                }
            }
            std::sort(reserved[i].begin(), reserved[i].end());
            counters[i].InFlight = static_cast<int>(reserved[i].size());
        }
        std::vector<TThrottleCounter*> pointers;
        for (TThrottleCounter& counter : counters) {
            pointers.push_back(&counter);
        }
        update(pointers, now);
        for (const std::size_t i : order) {
            std::vector<std::int64_t>& flight = reserved[i];
            const auto wanted = static_cast<std::size_t>(std::max(0, counters[i].InFlight));
            // The callback changes only a number, so the oldest reservations are the ones dropped:
            // of 10, 20, 30 with wanted 1, 30 stays. Added ones start at now.
            if (wanted < flight.size()) {
                flight.erase(flight.begin(), flight.begin() + static_cast<std::ptrdiff_t>(flight.size() - wanted));
            }
            while (flight.size() < wanted) {
                flight.push_back(now);
            }
            if (counters[i].Failures.empty() && flight.empty()) {
                lease.Exec("DELETE FROM login_counters WHERE key = $1", TPgParams().Bytes(keys[i].Key));
            } else {
                lease.Exec(
                    "UPDATE login_counters SET failures = $2::bigint[], in_flight = $3::bigint[], "
                    "touched = now() WHERE key = $1",
                    TPgParams().Bytes(keys[i].Key).Text(ArrayLiteral(counters[i].Failures)).Text(ArrayLiteral(flight)));
            }
        }
        // Now and then (once a window, per server) the counters nobody touched for a window and a lease go.
        const std::int64_t widest = std::max(m_widestWindow.load(), InFlightLeaseMs);
        std::int64_t last = m_lastPrune.load();
        // The exchange lets one thread win the prune for a window; the others see the new time and
        // go on.
        if (now - last >= widest && m_lastPrune.compare_exchange_strong(last, now)) {
            lease.Exec("DELETE FROM login_counters WHERE touched < now() - interval '1 millisecond' * $1",
                       TPgParams().Int(widest));
        }
    });
}

// Counts the rows of all servers, including stale ones not pruned yet.
std::size_t TPgThrottleCounters::Tracked()
{
    std::size_t count = 0;
    WithPgConnection(*m_pool, [&](TPgLease& lease) {
        count = static_cast<std::size_t>(lease.Exec("SELECT count(*) FROM login_counters").Int(0, 0));
    });
    return count;
}
