// The one table scripts/bench prints: every figure is a ratio of two values measured side by side in the same run.
//
// A value is either the median per-iteration real time of a benchmark, or the median of one of its counters over
// its repetitions, optionally divided (per record, per byte). Each source file declares its rows next to its
// benchmarks with KOLVANE_BENCH_ROW. A pair measured in one benchmark (the measured side and its peer taking turns
// within each repetition) is the surest side by side; separate benchmarks are interleaved repetition by
// repetition.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

enum class TRatioTarget
{
    AtMost,           // measured / peer <= target (times)
    AtLeast,          // measured / peer >= target (rates)
    DifferenceAtMost, // measured - peer <= target (sizes, in the values' own unit)
    Shown,            // the ratio is printed for comparison; no target
    ValueAtMost,      // measured <= target in the row's unit (a budget; Peer may be empty)
};

enum class TValueUnit
{
    Time,        // nanoseconds
    BytesPerSec, // bytes per second
    PerSec,      // events per second
    MiB,         // mebibytes
    NsPerRecord, // nanoseconds per record (a time with TValueRef::Per set to the record count)
    Count,       // things (connections, processes), or a fraction of something
};

// One measured value: a benchmark's median time (Counter empty) or the median of one of its counters.
struct TValueRef
{
    std::string Benchmark;
    std::string Counter;
    double Per = 1; // the median is divided by this (records, bytes)
};

struct TTableRow
{
    int Order = 0; // place in the table, as in the list of targets
    std::string Title;
    TValueRef Measured;
    std::vector<TValueRef> Peer; // summed
    TRatioTarget Kind = TRatioTarget::AtMost;
    double Target = 1.0;
    TValueUnit Unit = TValueUnit::Time;
};

// The value below which `fraction` of `samples` lie (nearest rank); 0 without samples. For per-exchange latencies
// a benchmark collects and reports as counters (p50, p99).
inline double PercentileOf(std::vector<double> samples, double fraction)
{
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

// Every declared row; the table sorts them by Order.
std::vector<TTableRow>& TableRows();

struct TRowRegistrar
{
    explicit TRowRegistrar(TTableRow row) { TableRows().push_back(std::move(row)); }
};

#define KOLVANE_BENCH_ROW_CAT2(a, b) a##b
#define KOLVANE_BENCH_ROW_CAT(a, b) KOLVANE_BENCH_ROW_CAT2(a, b)
#define KOLVANE_BENCH_ROW(...)                                                                                         \
    static const TRowRegistrar KOLVANE_BENCH_ROW_CAT(benchRow_, __LINE__)(TTableRow __VA_ARGS__)
