// Runs every benchmark (repetitions randomly interleaved, so each pair is measured side by side under the same
// load), then prints one table: row, measured, peer, ratio, target, met/missed.
#include "bench/BenchTable.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

// A function-local static, because the TRowRegistrar objects of other source files push rows
// during static initialization, whose order between files is not fixed; the vector is built at the
// first call, whoever makes it.
std::vector<TTableRow>& TableRows()
{
    static std::vector<TTableRow> rows;
    return rows;
}

namespace {

// Keeps the console output and collects every repetition's time and counters by benchmark name.
class TCollectingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& reports) override
    {
        // Only the medians (or a single run) and the failures reach the console; the table reads every repetition.
        std::vector<Run> shown;
        for (const Run& run : reports) {
            // With repetitions the library also hands over mean, median and other aggregates; a
            // plain repetition is shown only if it ran alone or failed.
            if ((run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") ||
                (run.run_type == Run::RT_Iteration && (run.repetitions <= 1 || run.error_occurred))) {
                shown.push_back(run);
            }
        }
        if (!shown.empty()) {
            ConsoleReporter::ReportRuns(shown);
        }
        for (const Run& run : reports) {
            // Aggregates are left out so that no repetition counts twice. A failed repetition adds
            // nothing, so a benchmark that fails each time has no entry and Value gives NaN for
            // it.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            // The accumulated time is in seconds over all iterations: 0.5 s in 4 iterations gives
            // 1.25e8 ns each, printed as "125.00 ms".
            const double perIterationNs = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            // The function name alone, without arguments or repetition suffixes, is what
            // TValueRef::Benchmark must match. Runs of one name with different arguments would
            // therefore share a median, unless each is given a Name of its own.
            const std::string name = run.run_name.function_name;
            m_values[{name, ""}].push_back(perIterationNs);
            for (const auto& [counter, value] : run.counters) {
                m_values[{name, counter}].push_back(value.value);
            }
        }
    }

    // Median over the repetitions; NaN when the benchmark did not run.
    double Value(const TValueRef& ref) const
    {
        const auto it = m_values.find({ref.Benchmark, ref.Counter});
        if (it == m_values.end() || it->second.empty()) {
            return std::nan("");
        }
        // Sorted in a copy: the method is const, and several rows may read the same samples.
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        // An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3. Per then scales it,
        // so 5e6 ns with Per = 100000 becomes 50 ns per record.
        const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        return median / ref.Per;
    }

private:
    // Samples by {benchmark, counter}, one per successful repetition; the empty counter name holds
    // the time per iteration in nanoseconds.
    std::map<std::pair<std::string, std::string>, std::vector<double>> m_values;
};

std::string Format(double value, TValueUnit unit)
{
    char text[64];
    // Tested first, since NaN fails every comparison below and would be printed as a time in ns.
    if (std::isnan(value)) {
        return "n/a";
    }
    switch (unit) {
    case TValueUnit::Time:
        if (value >= 1e6) {
            std::snprintf(text, sizeof text, "%.2f ms", value / 1e6);
        } else if (value >= 1e3) {
            std::snprintf(text, sizeof text, "%.1f us", value / 1e3);
        } else {
            std::snprintf(text, sizeof text, "%.0f ns", value);
        }
        break;
    case TValueUnit::BytesPerSec:
        std::snprintf(text, sizeof text, "%.2f GB/s", value / 1e9);
        break;
    case TValueUnit::PerSec:
        std::snprintf(text, sizeof text, "%.0f /s", value);
        break;
    case TValueUnit::MiB:
        std::snprintf(text, sizeof text, "%.1f MiB", value);
        break;
    case TValueUnit::NsPerRecord:
        std::snprintf(text, sizeof text, "%.1f ns/record", value);
        break;
    case TValueUnit::Count:
        // Whole counts lose their decimals: 3 prints as "3", 0.5 as "0.50".
        std::snprintf(text, sizeof text, value == std::floor(value) ? "%.0f" : "%.2f", value);
        break;
    }
    return text;
}

// Judges each row against its target, prints the aligned table and returns how many targets were
// missed or not run. Call it after the benchmarks have run, as it reads the samples the reporter
// has collected.
int PrintTable(const TCollectingReporter& reporter)
{
    std::vector<std::vector<std::string>> cells = {{"row", "measured", "peer", "ratio", "target", "result"}};
    int missed = 0;
    std::vector<TTableRow> rows = TableRows();
    // Stable, because rows may share an Order; those keep the sequence in which they were
    // registered. The sort works on a copy and leaves the registry alone.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TTableRow& a, const TTableRow& b) { return a.Order < b.Order; });
    for (const TTableRow& row : rows) {
        const double measured = reporter.Value(row.Measured);
        double peer = 0;
        for (const TValueRef& ref : row.Peer) {
            // One missing part makes the whole sum NaN, so the row counts as not run instead of
            // being compared with a partial peer. Without any peer the sum stays 0.
            peer += reporter.Value(ref);
        }
        char ratio[32];
        char target[32];
        bool met = false;
        switch (row.Kind) {
        case TRatioTarget::AtMost:
            std::snprintf(ratio, sizeof ratio, "%.3f x", measured / peer);
            std::snprintf(target, sizeof target, "<= %.2f x", row.Target);
            met = measured / peer <= row.Target;
            break;
        case TRatioTarget::AtLeast:
            std::snprintf(ratio, sizeof ratio, "%.3f x", measured / peer);
            std::snprintf(target, sizeof target, ">= %.2f x", row.Target);
            met = measured / peer >= row.Target;
            break;
        case TRatioTarget::DifferenceAtMost:
            // A difference keeps its sign and the values' own unit: 140 MiB against 100 MiB prints
            // "+40.0" and meets a target of 45.
            std::snprintf(ratio, sizeof ratio, "%+.1f", measured - peer);
            std::snprintf(target, sizeof target, "<= %+.0f", row.Target);
            met = measured - peer <= row.Target;
            break;
        case TRatioTarget::ValueAtMost:
            std::snprintf(ratio, sizeof ratio, "-");
            std::snprintf(target, sizeof target, "<= %s", Format(row.Target, row.Unit).c_str());
            // Compares with the target alone and never divides, so this kind works with an empty
            // Peer.
            met = measured <= row.Target;
            break;
        case TRatioTarget::Shown:
            std::snprintf(ratio, sizeof ratio, "%.3f x", measured / peer);
            std::snprintf(target, sizeof target, "(shown)");
            met = true;
            break;
        }
        // Checked apart from met, which is true for a Shown row even when its values are NaN.
        const bool ran = !std::isnan(measured) && !std::isnan(peer);
        const std::string peerText = row.Peer.empty() ? std::string("-") : Format(peer, row.Unit);
        if (!ran) {
            std::snprintf(ratio, sizeof ratio, "n/a");
        }
        const bool shown = row.Kind == TRatioTarget::Shown;
        // A row that did not run counts as missed, so a skipped benchmark cannot pass for a met
        // target; Shown rows never count.
        missed += met && ran ? 0 : shown ? 0 : 1;
        cells.push_back({row.Title, Format(measured, row.Unit), peerText, ratio, target,
                         !ran    ? "not run"
                         : shown ? "-"
                         : met   ? "met"
                                 : "MISSED"});
    }
    // The header line sets the number of columns, so every row pushed above must have the same six
    // cells.
    std::vector<std::size_t> widths(cells[0].size(), 0);
    for (const auto& line : cells) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            widths[i] = std::max(widths[i], line[i].size());
        }
    }
    for (std::size_t l = 0; l < cells.size(); ++l) {
        std::string text = "|";
        for (std::size_t i = 0; i < cells[l].size(); ++i) {
            text += " " + cells[l][i] + std::string(widths[i] - cells[l][i].size(), ' ') + " |";
        }
        std::printf("%s\n", text.c_str());
        if (l == 0) {
            std::string rule = "|";
            for (std::size_t w : widths) {
                // Two more dashes than the column width, for the blank on each side of a cell.
                rule += std::string(w + 2, '-') + "|";
            }
            std::printf("%s\n", rule.c_str());
        }
    }
    return missed;
}

} // namespace

#if KOLVANE_BENCH_CLIENT
// ClientBench.cpp: the child process whose memory the client row measures.
int ClientMemoryMain(int argc, char** argv);
#endif

int main(int argc, char** argv)
{
#if KOLVANE_BENCH_CLIENT
    // Handled before the library sees the arguments: ClientMemory starts this same program again
    // with this flag, and that child must measure a client, not run benchmarks. 24 is the length
    // of the prefix up to and including "=".
    if (argc >= 2 && std::strncmp(argv[1], "--kolvane_client_memory=", 24) == 0) {
        return ClientMemoryMain(argc, argv);
    }
#endif
    std::vector<char*> args(argv, argv + argc);
    // A writable array, as Initialize takes char** and a string literal would not convert.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    bool hasInterleave = false;
    for (int i = 1; i < argc; ++i) {
        // Only the flag's name is compared (38 characters), so a setting given by the user, even
        // "=false", is kept.
        hasInterleave = hasInterleave || std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    }
    if (!hasInterleave) {
        // Placed right after the program name, which must stay first.
        args.insert(args.begin() + 1, interleave);
    }
    int count = static_cast<int>(args.size());
    // Removes the flags it knows from args and lowers count to match; whatever is left after the
    // program name is reported as unrecognized below.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }
    // Google Benchmark's own lines go to standard error; standard output gets only the table.
    TCollectingReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const int missed = PrintTable(reporter);
    // Shown rows have no target and are left out here, as they are from the missed count.
    const auto targets = std::count_if(TableRows().begin(), TableRows().end(),
                                       [](const TTableRow& row) { return row.Kind != TRatioTarget::Shown; });
    std::printf("\n%d of %td targets missed or not run\n", missed, targets);
    // Missed targets do not change the exit status; a script has to read them from the output.
    return 0;
}
