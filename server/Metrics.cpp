/*
 * Keeps the server's running counts and renders them as a Prometheus page. Request, Refused and
 * Handshake turn enum values straight into array indexes, and Scrape walks the same arrays to
 * attach names, so enum order, array sizes and name tables must change together. Scrape loads each
 * counter separately while others may still be adding, so a page can hold one part of a report and
 * miss another. The gauge callbacks are stored without synchronisation, so SetGauges has to run
 * before another thread can scrape.
 */
#include "server/Metrics.h"

#include <limits>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sstream>
#include <vector>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Relaxed order is enough because no counter announces that other data is ready; the additions
// only have to be atomic.
constexpr auto Relaxed = std::memory_order_relaxed;

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// missing here. A value outside the enum ends as "other".
const char* RefusalName(std::size_t reason)
{
    switch (static_cast<TConnectionRefusal>(reason)) {
    case TConnectionRefusal::PerAddress:
        return "per_address";
    case TConnectionRefusal::ReplyMemory:
        return "reply_memory";
    case TConnectionRefusal::Descriptors:
        return "descriptors";
    }
    return "other";
}

// Indexed by the TTlsHandshake value minus one, since None has no slot: Resumed is 2 and finds its
// name at index 1.
constexpr const char* HandshakeNames[] = {"full", "resumed", "failed"};

// Whether a login can end with `outcome` (a login needs no session and no rights, and its body was a packet).
bool LoginOutcome(std::size_t outcome)
{
    // An outcome not listed here counts as possible for a login, so a new enumerator shows up in
    // the logins family, at zero at first, until it is excluded.
    switch (static_cast<TRequestOutcome>(outcome)) {
    case TRequestOutcome::NoSession:
    case TRequestOutcome::AccessDenied:
    case TRequestOutcome::Malformed:
        return false;
    default:
        return true;
    }
}

MetricFamily Family(const char* name, const char* help, MetricType type)
{
    MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = type;
    return family;
}

// The serializer reads only the member that matches the family's type, so `counter` must agree
// with the type given to Family. A gauge sampled with the default would be written as 0.
ClientMetric Sample(double value, std::vector<ClientMetric::Label> labels = {}, bool counter = true)
{
    ClientMetric metric;
    metric.label = std::move(labels);
    if (counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    return metric;
}

void AddGauge(std::vector<MetricFamily>& families, const char* name, const char* help,
              const std::function<double()>& read)
{
    // An empty callback leaves the whole family off the page, rather than showing a 0 that looks
    // like a measurement.
    if (!read) {
        return;
    }
    MetricFamily family = Family(name, help, MetricType::Gauge);
    family.metric.push_back(Sample(read(), {}, false));
    families.push_back(std::move(family));
}

} // namespace

void TServerMetrics::THistogram::Observe(std::int64_t ns)
{
    const double seconds = static_cast<double>(ns) / 1e9;
    std::size_t bucket = 0;
    // Bounds are inclusive, as Prometheus expects of "le". 3 ms passes 0.0005, 0.001 and 0.0025
    // and stops at index 3 (0.005); 12 s passes all 14 bounds and lands in the extra slot 14. Only
    // that one slot is raised; Scrape does the accumulating.
    while (bucket < Buckets.size() && seconds > Buckets[bucket]) {
        ++bucket;
    }
    Counts[bucket].fetch_add(1, Relaxed);
    // A negative duration still counts in the first bucket but adds nothing here: converted to
    // unsigned it would wrap and lower a sum that must only grow.
    SumNs.fetch_add(static_cast<std::uint64_t>(ns < 0 ? 0 : ns), Relaxed);
}

void TServerMetrics::Request(const TRequestReport& report, std::int64_t elapsedNs)
{
    // Kind and outcome index the arrays unchecked, so both must lie below their counts.
    const auto kind = static_cast<std::size_t>(report.Kind);
    m_requests[kind][static_cast<std::size_t>(report.Outcome)].fetch_add(1, Relaxed);
    m_requestDuration[kind].Observe(elapsedNs);
    // A wait of 0 is observed, as a login that did not have to queue; a negative value means there
    // is no wait to record. Store time differs: there 0 already means nothing to record.
    if (report.QueueWaitNs >= 0) {
        m_loginWait.Observe(report.QueueWaitNs);
    }
    if (report.StoreNs > 0) {
        m_storeDuration.Observe(report.StoreNs);
    }
    // Independent of StoreNs: a failed request that spent time in the store enters both the
    // histogram and the error count.
    if (report.StoreFailed) {
        m_storeErrors.fetch_add(1, Relaxed);
    }
}

void TServerMetrics::Refused(TConnectionRefusal reason)
{
    m_refused[static_cast<std::size_t>(reason)].fetch_add(1, Relaxed);
}

void TServerMetrics::Handshake(TTlsHandshake handshake)
{
    if (handshake != TTlsHandshake::None) {
        m_handshakes[static_cast<std::size_t>(handshake) - 1].fetch_add(1, Relaxed);
    }
}

std::string TServerMetrics::Scrape() const
{
    std::vector<MetricFamily> families;

    // Turns per-bucket counts into the cumulative ones of the format: 2, 0, 3 become 2, 2, 5. The
    // total comes from the same loads instead of a counter of its own, so the infinity bucket and
    // sample_count agree even while Observe runs. The sum is loaded apart and may differ by
    // observations in flight.
    const auto histogram = [](const THistogram& from, std::vector<ClientMetric::Label> labels) {
        ClientMetric metric;
        metric.label = std::move(labels);
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < Buckets.size(); ++i) {
            cumulative += from.Counts[i].load(Relaxed);
            metric.histogram.bucket.push_back({cumulative, Buckets[i]});
        }
        cumulative += from.Counts[Buckets.size()].load(Relaxed);
        metric.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
        metric.histogram.sample_count = cumulative;
        metric.histogram.sample_sum = static_cast<double>(from.SumNs.load(Relaxed)) / 1e9;
        return metric;
    };

    AddGauge(families, "kolvane_connections_open", "Client connections open now.", m_gauges.OpenConnections);
    MetricFamily refused = Family("kolvane_connections_refused_total",
                                  "Client connections refused or closed by a limit.", MetricType::Counter);
    for (std::size_t i = 0; i < ConnectionRefusalCount; ++i) {
        refused.metric.push_back(Sample(static_cast<double>(m_refused[i].load(Relaxed)), {{"reason", RefusalName(i)}}));
    }
    families.push_back(std::move(refused));

    MetricFamily requests =
        Family("kolvane_requests_total", "Requests served, by kind and outcome.", MetricType::Counter);
    MetricFamily logins = Family("kolvane_logins_total", "Logins, by outcome.", MetricType::Counter);
    MetricFamily durations =
        Family("kolvane_request_duration_seconds",
               "Time from accepting a request's connection to its reply's last byte, by kind.", MetricType::Histogram);
    // One pass fills three families, which is why they are pushed only after it; their order on
    // the page is the order of the pushes.
    for (std::size_t kind = 0; kind < RequestKindCount; ++kind) {
        const char* kindName = RequestKindName(static_cast<TRequestKind>(kind));
        bool any = false;
        for (std::size_t outcome = 0; outcome < RequestOutcomeCount; ++outcome) {
            const std::uint64_t count = m_requests[kind][outcome].load(Relaxed);
            const char* outcomeName = RequestOutcomeName(static_cast<TRequestOutcome>(outcome));
            // Logins are written even at zero, so these series exist from the first scrape and a
            // rate over them sees the first increase. The requests family below skips pairs that
            // have not occurred.
            if (static_cast<TRequestKind>(kind) == TRequestKind::Login && LoginOutcome(outcome)) {
                logins.metric.push_back(Sample(static_cast<double>(count), {{"outcome", outcomeName}}));
            }
            if (count > 0) {
                any = true;
                requests.metric.push_back(
                    Sample(static_cast<double>(count), {{"kind", kindName}, {"outcome", outcomeName}}));
            }
        }
        // A kind without requests gets no histogram, which would otherwise add a full set of zero
        // buckets to the page.
        if (any) {
            durations.metric.push_back(histogram(m_requestDuration[kind], {{"kind", kindName}}));
        }
    }
    families.push_back(std::move(requests));
    families.push_back(std::move(durations));
    families.push_back(std::move(logins));

    AddGauge(families, "kolvane_login_queue_depth", "Logins waiting for their password check now.",
             m_gauges.LoginQueueDepth);
    MetricFamily wait =
        Family("kolvane_login_queue_wait_seconds", "Time a login waited in the login queue before its password check.",
               MetricType::Histogram);
    wait.metric.push_back(histogram(m_loginWait, {}));
    families.push_back(std::move(wait));

    AddGauge(families, "kolvane_reply_memory_bytes", "Bytes of replies their clients have not read yet.",
             m_gauges.ReplyMemoryBytes);

    MetricFamily store = Family("kolvane_store_duration_seconds",
                                "Time a request spent waiting for and inside the users store.", MetricType::Histogram);
    store.metric.push_back(histogram(m_storeDuration, {}));
    families.push_back(std::move(store));
    MetricFamily storeErrors =
        Family("kolvane_store_errors_total", "Requests the users store failed.", MetricType::Counter);
    storeErrors.metric.push_back(Sample(static_cast<double>(m_storeErrors.load(Relaxed))));
    families.push_back(std::move(storeErrors));

    MetricFamily handshakes = Family("kolvane_tls_handshakes_total", "TLS handshakes, by result.", MetricType::Counter);
    // HandshakeNames must have as many entries as m_handshakes, because the same index reads both.
    for (std::size_t i = 0; i < m_handshakes.size(); ++i) {
        handshakes.metric.push_back(
            Sample(static_cast<double>(m_handshakes[i].load(Relaxed)), {{"result", HandshakeNames[i]}}));
    }
    families.push_back(std::move(handshakes));

    AddGauge(families, "kolvane_sessions_live", "Live sessions.", m_gauges.LiveSessions);
    AddGauge(families, "kolvane_users", "Registered users.", m_gauges.Users);

    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}
