// The one table scripts/bench prints: every figure is a ratio of two values measured side by side in the same run.
//
// A value is either the median per-iteration real time of a benchmark, or the median of one of its counters over
// its repetitions. Each source file declares its rows next to its benchmarks with KOLVANE_BENCH_ROW.
#pragma once

#include <string>
#include <vector>

enum class TRatioTarget
{
    AtMost,          // measured / peer <= target (times)
    AtLeast,         // measured / peer >= target (rates)
    DifferenceAtMost // measured - peer <= target (sizes, in the values' own unit)
};

enum class TValueUnit
{
    Time,        // nanoseconds
    BytesPerSec, // bytes per second
    PerSec,      // events per second
    MiB,         // mebibytes
};

// One measured value: a benchmark's median time (Counter empty) or the median of one of its counters.
struct TValueRef
{
    std::string Benchmark;
    std::string Counter;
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
