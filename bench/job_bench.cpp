// The whole job, each iteration a fresh process (tls_job): through the
// interposer against a plain RTLD_GLOBAL load and against a new dlmopen
// namespace. Two figures each: the job's own time inside the process, and the
// whole process from fork to exit (which includes loading the preload).

#include <time.h>

#include <cstdlib>
#include <string>

#include "ratio_reporter.hpp"
#include "support/process.hpp"

namespace {

// Both times stay at -1 when a run fails; run_job sets both or neither, so job() tests job_ns
// alone.
struct outcome {
    double job_ns = -1;
    double process_ns = -1;
};

double now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

outcome run_job(const char* how, bool preload) {
    process::environment env;
    // Only the child's environment names the library, so this process stays free of it and the two
    // plain variants run without it.
    if (preload) env.emplace_back("LD_PRELOAD", LOADINTERPOSER_LIBRARY);
    const double start = now_ns();
    const auto r = process::run({LOADINTERPOSER_TLS_JOB, how}, env);
    const double end = now_ns();
    // Searching back from position 0 matches only at the very start, so the output must begin with
    // "ns="; "ns=52000" is then read from offset 3 as 52000.
    if (r.exit_code != 0 || r.output.rfind("ns=", 0) != 0) return {};
    return {std::strtod(r.output.c_str() + 3, nullptr), end - start};
}

void job(benchmark::State& state, const char* how, bool preload, bool whole_process) {
    for (auto _ : state) {
        const outcome o = run_job(how, preload);
        if (o.job_ns < 0) {
            state.SkipWithError("tls_job failed");
            break;
        }
        // Manual time is in seconds: 1500000 ns is handed over as 0.0015. It takes effect through
        // UseManualTime in main.
        state.SetIterationTime((whole_process ? o.process_ns : o.job_ns) / 1e9);
    }
}

}  // namespace

int main(int argc, char** argv) {
    struct variant {
        const char* name;
        const char* how;
        bool preload;
    };
    // These names, behind the BM_job/ or BM_process/ prefix, must match the strings given to
    // bench::run below.
    const variant variants[] = {
        {"plain_global", "dlopen", false},
        {"interposed", "dlopen", true},
        {"dlmopen", "dlmopen", false},
    };
    for (const bool whole : {false, true}) {
        for (const variant& v : variants) {
            const std::string name = std::string(whole ? "BM_process/" : "BM_job/") + v.name;
            // Captured by value, as the body runs after these loops have ended. The fixed counts
            // give 300 x 3 = 900 fresh processes for each of the six benchmarks.
            benchmark::RegisterBenchmark(name.c_str(), [v, whole](benchmark::State& s) {
                job(s, v.how, v.preload, whole);
            })
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond)
                ->Iterations(300)
                ->Repetitions(3)
                ->ReportAggregatesOnly(true);
        }
    }
    // The first name in each entry is the label's numerator, the second its baseline.
    return bench::run(argc, argv,
                      {{"load libssl + TLS context: interposed / plain global", "BM_job/interposed",
                        "BM_job/plain_global"},
                       {"load libssl + TLS context: dlmopen / plain global", "BM_job/dlmopen", "BM_job/plain_global"},
                       {"load libssl + TLS context: interposed / dlmopen", "BM_job/interposed", "BM_job/dlmopen"},
                       {"whole process: interposed / plain global", "BM_process/interposed",
                        "BM_process/plain_global"},
                       {"whole process: dlmopen / plain global", "BM_process/dlmopen", "BM_process/plain_global"}});
}
