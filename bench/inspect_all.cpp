// SPDX-License-Identifier: MIT
// loadinterposer-inspect --all on a machine of a few hundred processes: this
// starts them (shells, Python processes that opened libssl, and Node.js
// processes whose add-on opened it, which the inspector reads slot by slot),
// leaves them waiting on one pipe, and times the whole inspector run, fresh
// each time, against its target of 2 s, with the inspector's peak memory.
// Then the same with hostile processes added (the tests' forger: a link map
// of 60000 made-up entries, 3500 long-named mappings, dlopens that never
// end, OpenSSL hidden from the link map), which it must read as unknown.
//   inspect_all INSPECTOR [--shells N] [--pythons N] [--nodes N] [--runs N]

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Started with the shared pipe as standard input and the ready pipe as
// standard output; the loader variables are the bench's own.
pid_t start(const std::vector<std::string>& argv, int in, int out) {
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: inspect_all INSPECTOR [--shells N] [--pythons N] [--nodes N] [--runs N]\n");
        return 2;
    }
    const std::string inspector = argv[1];
    int shells = 450, pythons = 40, nodes = 5, runs = 7;
    for (int i = 2; i + 1 < argc; i += 2) {
        const int n = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--shells") == 0) shells = n;
        else if (std::strcmp(argv[i], "--pythons") == 0) pythons = n;
        else if (std::strcmp(argv[i], "--nodes") == 0) nodes = n;
        else if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, n);
        else {
            std::fprintf(stderr, "inspect_all: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const std::string python = LOADINTERPOSER_PYTHON;
    const std::string node = LOADINTERPOSER_NODE;
    if (python.empty()) pythons = 0;
    if (node.empty()) nodes = 0;

    // Node.js makes its standard input non-blocking, for every process that
    // shares it: it gets a pipe of its own.
    int in[2], node_in[2], ready[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(node_in, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("inspect_all: pipe2");
        return 1;
    }
    std::vector<pid_t> started;
    for (int i = 0; i < shells; ++i) started.push_back(start({"/bin/sh", "-c", "echo ready; read line"}, in[0], ready[1]));
    for (int i = 0; i < pythons; ++i)
        started.push_back(start({python, "-c",
                                 "import ctypes, sys; ctypes.CDLL('libssl.so.3', mode=ctypes.RTLD_GLOBAL); "
                                 "print('ready', flush=True); sys.stdin.read()"},
                                in[0], ready[1]));
    for (int i = 0; i < nodes; ++i)
        started.push_back(start({node, "-e",
                                 "process.dlopen({exports: {}}, process.argv[1]); console.log('ready'); "
                                 "process.stdin.resume(); process.stdin.on('end', () => process.exit(0));",
                                 LOADINTERPOSER_TLS_ADDON},
                                node_in[0], ready[1]));
    close(in[0]);
    close(node_in[0]);
    close(ready[1]);
    // Every one of them has loaded what it loads before the first run.
    std::size_t seen = 0;
    std::string text;
    char buffer[4096];
    while (seen < started.size()) {
        const ssize_t n = read(ready[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        seen = 0;
        for (std::size_t at = text.find("ready"); at != std::string::npos; at = text.find("ready", at + 1)) ++seen;
    }
    bool ok = seen >= started.size();
    if (!ok) std::fprintf(stderr, "inspect_all: only %zu of %zu processes became ready\n", seen, started.size());

    // The median time of RUNS fresh inspector runs, and the largest peak
    // memory of any (its children so far are only inspector runs).
    const auto measure = [&](const char* what, bool hostile) {
        std::vector<double> times;
        std::size_t processes = 0;
        for (int r = 0; ok && r < runs; ++r) {
            const double begin = now_ms();
            const auto result = process::run({inspector, "--all"});
            times.push_back(now_ms() - begin);
            if (result.exit_code != 0) {
                std::fprintf(stderr, "inspect_all: the inspector failed (%d):\n%s", result.exit_code, result.output.c_str());
                ok = false;
            }
            if (hostile && result.output.find("; unknown: ") == std::string::npos) {
                std::fprintf(stderr, "inspect_all: the hostile processes were not unknown:\n%s", result.output.c_str());
                ok = false;
            }
            const auto at = result.output.find("summary: ");
            if (at != std::string::npos) processes = std::strtoul(result.output.c_str() + at + 9, nullptr, 10);
        }
        if (!ok) return;
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        const std::string label = "inspect --all, " + std::to_string(processes) + " processes read (" +
                                  std::to_string(pythons + nodes) + " of ours with OpenSSL)" + what;
        // The hostile processes cost their patience (two seconds in all),
        // which the target of an ordinary machine does not include.
        if (hostile) {
            std::printf("%-78s %9.1f ms, peak %ld MiB\n", (label + ": median").c_str(), median, usage.ru_maxrss / 1024);
            return;
        }
        std::printf("%-78s %9.1f ms %9.1f ms %s, peak %ld MiB\n", (label + ": median / target").c_str(), median, 2000.0,
                    median < 2000.0 ? "within" : "OVER", usage.ru_maxrss / 1024);
        if (median >= 2000.0) ok = false;
    };
    measure("", false);

    // The hostile processes, each on its own pipe so that ending the others
    // leaves them waiting no longer than the bench.
    const std::string forger = LOADINTERPOSER_FORGER;
    int hostile_in[2];
    std::vector<pid_t> hostile;
    char maps_dir[] = "/tmp/inspect-all-XXXXXX";
    if (ok && !forger.empty() && pipe2(hostile_in, O_CLOEXEC) == 0 && mkdtemp(maps_dir) != nullptr) {
        int hostile_ready[2];
        if (pipe2(hostile_ready, O_CLOEXEC) == 0) {
            const std::vector<std::vector<std::string>> forged = {
                {forger, "entries", "60000"}, {forger, "maps", "3500", maps_dir}, {forger, "adding"},
                {forger, "adding"},           {forger, "adding"},                 {forger, "unlink"},
                {forger, "redirect"}};
            for (const auto& a : forged) hostile.push_back(start(a, hostile_in[0], hostile_ready[1]));
            close(hostile_ready[1]);
            std::string said;
            while (std::count(said.begin(), said.end(), '\n') < static_cast<long>(hostile.size())) {
                const ssize_t n = read(hostile_ready[0], buffer, sizeof buffer);
                if (n <= 0) break;
                said.append(buffer, static_cast<std::size_t>(n));
            }
            close(hostile_ready[0]);
            measure(", and 7 hostile", true);
        }
        close(hostile_in[0]);
        close(hostile_in[1]);
        for (const pid_t pid : hostile) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        process::run({"/bin/rm", "-rf", maps_dir});
    } else if (forger.empty()) {
        std::printf("inspect --all with hostile processes: not measured (the tests' forger is not built here)\n");
    }

    close(in[1]);  // every waiting process ends
    close(node_in[1]);
    for (const pid_t pid : started) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return ok ? 0 : 1;
}
