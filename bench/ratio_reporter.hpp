// Console reporter that, after the usual table, prints each measured figure
// beside its baseline from the same run, as a ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct comparison {
    std::string label;
    std::string measured;  // benchmark name
    std::string baseline;  // benchmark name
    bool difference = false;  // also print measured - baseline (own work)
};

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    explicit ratio_reporter(std::vector<comparison> comparisons) : comparisons_(std::move(comparisons)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Repetitions report a median aggregate; single runs report once.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            unit_ = benchmark::GetTimeUnitString(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-58s %12s %12s %8s\n", "comparison (real time)", "measured", "baseline", "ratio");
        for (const auto& c : comparisons_) {
            const auto m = times_.find(c.measured);
            const auto b = times_.find(c.baseline);
            if (m == times_.end() || b == times_.end()) continue;
            std::printf("%-58s %9.1f %-2s %9.1f %-2s %7.3fx", c.label.c_str(), m->second, unit_.c_str(),
                        b->second, unit_.c_str(), m->second / b->second);
            if (c.difference) std::printf("   own: %+.1f %s", m->second - b->second, unit_.c_str());
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    std::vector<comparison> comparisons_;
    std::map<std::string, double> times_;
    std::string unit_ = "ns";
};

// Runs the registered benchmarks with the ratio table after them.
inline int run(int argc, char** argv, std::vector<comparison> comparisons) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter(std::move(comparisons));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
