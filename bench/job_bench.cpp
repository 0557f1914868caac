// The whole job, each iteration a fresh process (tls_job): through the
// interposer against a plain RTLD_GLOBAL load and against a new dlmopen
// namespace. Two figures each: the job's own time inside the process, and the
// whole process from fork to exit (which includes loading the preload).

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"

extern char** environ;

namespace {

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
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("LD_PRELOAD=", 0) != 0) env.emplace_back(*e);
    if (preload) env.push_back(std::string("LD_PRELOAD=") + LOADINTERPOSER_LIBRARY);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* job = LOADINTERPOSER_TLS_JOB;
    char* args[] = {const_cast<char*>(job), const_cast<char*>(how), nullptr};

    int fds[2];
    if (pipe(fds) != 0) return {};
    const double start = now_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execve(job, args, envp.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[128] = {};
    const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const double end = now_ns();
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return {std::strtod(buffer + 3, nullptr), end - start};
}

void job(benchmark::State& state, const char* how, bool preload, bool whole_process) {
    for (auto _ : state) {
        const outcome o = run_job(how, preload);
        if (o.job_ns < 0) {
            state.SkipWithError("tls_job failed");
            break;
        }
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
    const variant variants[] = {
        {"plain_global", "dlopen", false},
        {"interposed", "dlopen", true},
        {"dlmopen", "dlmopen", false},
    };
    for (const bool whole : {false, true}) {
        for (const variant& v : variants) {
            const std::string name = std::string(whole ? "BM_process/" : "BM_job/") + v.name;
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
    return bench::run(argc, argv,
                      {{"load libssl + TLS context: interposed / plain global", "BM_job/interposed",
                        "BM_job/plain_global"},
                       {"load libssl + TLS context: dlmopen / plain global", "BM_job/dlmopen", "BM_job/plain_global"},
                       {"load libssl + TLS context: interposed / dlmopen", "BM_job/interposed", "BM_job/dlmopen"},
                       {"whole process: interposed / plain global", "BM_process/interposed",
                        "BM_process/plain_global"},
                       {"whole process: dlmopen / plain global", "BM_process/dlmopen", "BM_process/plain_global"}});
}
