// SPDX-License-Identifier: MIT
// Every timed figure as the ratio of two fresh processes, run pair by pair in
// alternation with the order turned every other pair (A B, B A, ...), so that
// a shared machine's drift, and whatever the first of a pair pays for the
// second, falls on both sides alike; the median of the pair ratios is reported, with each side's
// median. Each figure names its baseline: what a host would otherwise do.
//   fresh_processes [--long] [--pairs-scale X] [--only TEXT]   (TEXT: figures whose label has it)
// By default the runs of many processes are sized to give stable ratios in a
// few minutes on two cores; --long runs them at four times the processes.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

struct side {
    std::vector<std::string> argv;
    process::environment env;
};

// What is timed: the whole process, fork to exit, or the time the program
// itself reports ("ns=" on its output) for the work it was asked to do.
enum class metric { whole_process, reported };

struct figure {
    std::string label;
    side measured;
    side baseline;
    metric what;
    int pairs;
    long per = 0;  // calls in the reported time: also print the difference per call
};

double now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One run's time in ns, or a negative number if it failed.
double time_of(const side& s, metric what) {
    const double start = now_ns();
    const auto r = process::run(s.argv, s.env);
    const double end = now_ns();
    if (r.exit_code != 0) {
        std::fprintf(stderr, "failed (%d): %s\n%s", r.exit_code, s.argv[0].c_str(), r.output.c_str());
        return -1;
    }
    if (what == metric::whole_process) return end - start;
    const auto at = r.output.rfind("ns=");
    return at == std::string::npos ? -1 : std::strtod(r.output.c_str() + at + 3, nullptr);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string shown(double ns) {
    char text[32];
    if (ns >= 1e6) {
        std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
    } else if (ns >= 1e3) {
        std::snprintf(text, sizeof text, "%.1f us", ns / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f ns", ns);
    }
    return text;
}

bool run(const figure& f) {
    // One unmeasured pair first: file caches and the loader's cache warm.
    if (time_of(f.measured, f.what) < 0 || time_of(f.baseline, f.what) < 0) return false;
    std::vector<double> a, b, ratios;
    for (int i = 0; i < f.pairs; ++i) {
        double ta = 0, tb = 0;
        if (i % 2 == 0) {
            ta = time_of(f.measured, f.what);
            tb = time_of(f.baseline, f.what);
        } else {
            tb = time_of(f.baseline, f.what);
            ta = time_of(f.measured, f.what);
        }
        if (ta < 0 || tb <= 0) return false;
        a.push_back(ta);
        b.push_back(tb);
        ratios.push_back(ta / tb);
    }
    std::printf("%-78s %12s %12s %8.3fx", f.label.c_str(), shown(median(a)).c_str(), shown(median(b)).c_str(),
                median(ratios));
    if (f.per > 0) std::printf("   %+.1f ns per call", (median(a) - median(b)) / static_cast<double>(f.per));
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

process::environment preload(const std::string& list) { return {{"LD_PRELOAD", list}}; }

}  // namespace

int main(int argc, char** argv) {
    double scale = 1;
    std::string only;
    int many = 1;  // how much larger the runs of many processes are
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0) {
            many = 4;
        } else if (std::strcmp(argv[i], "--pairs-scale") == 0 && i + 1 < argc) {
            scale = std::strtod(argv[++i], nullptr);
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: fresh_processes [--long] [--pairs-scale X] [--only TEXT]\n");
            return 2;
        }
    }
    const auto pairs = [scale](int n) { return std::max(3, static_cast<int>(n * scale)); };

    const std::string lib = LOADINTERPOSER_LIBRARY;
    const std::string no_runpath = LOADINTERPOSER_NO_RUNPATH_LIBRARY;
    const std::string job = LOADINTERPOSER_TLS_JOB;
    const std::string empty = LOADINTERPOSER_EMPTY;
    const std::string reopen = LOADINTERPOSER_REOPEN_LOOP;
    const std::string driver = LOADINTERPOSER_OWN_WORK_DRIVER;
    const std::string stub = LOADINTERPOSER_NEXT_STUB;
    const std::string python = LOADINTERPOSER_PYTHON;

    std::vector<figure> figures = {
        {"TLS job, whole process: interposed / limit (host passes RTLD_DEEPBIND)", {{job, "dlopen"}, preload(lib)},
         {{job, "deepbind"}, {}}, metric::whole_process, pairs(300)},
        {"TLS job, whole process: interposed / plain host (RTLD_GLOBAL)", {{job, "dlopen"}, preload(lib)},
         {{job, "dlopen"}, {}}, metric::whole_process, pairs(300)},
        {"TLS job, whole process: interposed / peer (dlmopen namespace)", {{job, "dlopen"}, preload(lib)},
         {{job, "dlmopen"}, {}}, metric::whole_process, pairs(300)},
        {"TLS job, load and context only: interposed / limit", {{job, "dlopen"}, preload(lib)},
         {{job, "deepbind"}, {}}, metric::reported, pairs(300)},
        {"empty program start-up: the two shells (libdl.so.2, libpthread.so.0) / nothing",
         {{empty}, preload("libdl.so.2:libpthread.so.0")}, {{empty}, {}}, metric::whole_process, pairs(500)},
        {"empty program start-up: the library without its run path / nothing", {{empty}, preload(no_runpath)},
         {{empty}, {}}, metric::whole_process, pairs(500)},
        {"empty program start-up: the full library / nothing", {{empty}, preload(lib)}, {{empty}, {}},
         metric::whole_process, pairs(500)},
        {"cheapest re-open (libm.so.6, 1000 in a fresh process): interposed / nothing",
         {{reopen, "1000"}, preload(lib)}, {{reopen, "1000"}, {}}, metric::reported, pairs(300), 1000},
    };
    if (!python.empty()) {
        const auto imported = process::run({python, LOADINTERPOSER_IMPORT_ALL});
        const auto at = imported.output.rfind("imported=");
        const std::string count = at == std::string::npos ? "?" : imported.output.substr(at + 9, imported.output.find('\n', at) - at - 9);
        figures.push_back({"python3 importing its " + count + " C extension modules: interposed / nothing",
                           {{python, LOADINTERPOSER_IMPORT_ALL}, preload(lib)},
                           {{python, LOADINTERPOSER_IMPORT_ALL}, {}}, metric::whole_process, pairs(60)});
    }
    for (const int length : {16, 64, 256, 1024, 4096}) {
        const std::string n = std::to_string(length);
        figures.push_back({"own work, non-matching name of " + n + " B (20000 calls): interposed / next dlopen",
                           {{driver, "20000", "--length", n}, preload(lib + ":" + stub)},
                           {{driver, "20000", "--length", n}, preload(stub)}, metric::reported, pairs(60), 20000});
    }
    for (const char* name : {"libcrypto.so.3", "/usr/lib/x86_64-linux-gnu/libssl.so.3"}) {
        figures.push_back({std::string("own work, ") + name + " (100000 calls): interposed / next dlopen",
                           {{driver, "100000", name}, preload(lib + ":" + stub)},
                           {{driver, "100000", name}, preload(stub)}, metric::reported, pairs(100), 100000});
    }

    // The report at the size of real runs: many processes, each mapping
    // large files. Both sides preload the library; one also reports.
    const std::string report = LOADINTERPOSER_REPORT;
    const auto reported = [&](const std::string& label, const std::string& script, int n) {
        figures.push_back({label, {{report, "--output", "/dev/null", "--run", "/bin/sh", "-c", script}, preload(lib)},
                           {{"/bin/sh", "-c", script}, preload(lib)}, metric::whole_process, pairs(n)});
    };
    if (!python.empty()) {
        const std::string n = std::to_string(125 * many);
        reported(n + " x python3 -c 'import ssl' through xargs -P8: --report / plain",
                 "seq " + n + " | xargs -P8 -I{} " + python + " -c 'import ssl'", 5);
    }
    // Many processes that do nothing: the cost per process of reading,
    // judging and grouping its diagnostics.
    const std::string trues = std::to_string(5000 * many);
    reported(trues + " x /bin/true through xargs -P8: --report / plain", "seq " + trues + " | xargs -P8 -n1 /bin/true", 3);
    // Hostile shapes of diagnostics, each read by the report program's second
    // form, against one ordinary process's: 100000 requests never mapped,
    // and 100000 objects with spaces in one scope line.
    const files::temporary_directory shapes("bench-shapes");
    if (!shapes.path().empty()) {
        const auto line = [](std::ofstream& out, const std::string& text) { out << "      4242:\t" << text << "\n"; };
        const auto start = [&](std::ofstream& out, const std::string& scope) {
            line(out, "file=libc.so.6 [0];  needed by /srv/host [0]");
            line(out, "file=libc.so.6 [0];  generating link map");
            line(out, "Initial object scopes");
            line(out, "object=/srv/host [0]");
            line(out, " scope 0: /srv/host " + scope + " /lib/x86_64-linux-gnu/libc.so.6");
            line(out, "transferring control: /srv/host");
        };
        for (const char* shape : {"plain", "unmapped", "spaces"}) fs::create_directories(shapes.path() / shape);
        {
            std::ofstream out(shapes.path() / "plain" / "trace.4242");
            start(out, "");
        }
        {
            std::ofstream out(shapes.path() / "unmapped" / "trace.4242");
            start(out, "");
            for (int i = 0; i < 100000; ++i)
                line(out, "file=/never/mapped/lib" + std::to_string(i) + ".so [0];  dynamically loaded by /srv/host [0]");
        }
        {
            std::ofstream out(shapes.path() / "spaces" / "trace.4242");
            std::string scope;
            for (int i = 0; i < 100000; ++i) {
                const std::string name = "/opt/with space/lib" + std::to_string(i) + ".so";
                line(out, "file=" + name + " [0];  needed by /srv/host [0]");
                line(out, "file=" + name + " [0];  generating link map");
                scope += (i ? " " : "") + name;
            }
            start(out, scope);
        }
        const auto shaped = [&](const std::string& label, const char* shape) {
            const auto read = [&](const char* s) {
                return side{{report, "--output", "/dev/null", "--pid", "4242", "--status", "0",
                             (shapes.path() / s).string()},
                            {}};
            };
            figures.push_back({label, read(shape), read("plain"), metric::whole_process, pairs(5)});
        };
        shaped("report of 100000 requests never mapped / of one plain process", "unmapped");
        shaped("report of 100000 objects with spaces in one scope line / of one plain process", "spaces");
    }
    const files::temporary_directory sources("bench-make");
    if (!sources.path().empty()) {
        std::ofstream makefile(sources.path() / "Makefile");
        makefile << "objects := $(patsubst %.c,%.o,$(wildcard *.c))\nall: $(objects)\n";
        for (int i = 0; i < 200; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%d.c", i);
            std::ofstream(sources.path() / name) << "int f" << i << "(void) { return " << i << "; }\n";
        }
        makefile.close();
        reported("make -j8 of 200 tiny C files: --report / plain",
                 "exec make -s -B -j8 -C " + sources.path().string(), 5);
    }

    std::printf("Fresh processes, pair by pair in alternation; medians of each side and of the pair ratios.\n");
    std::printf("%-78s %12s %12s %9s\n", "figure: measured / baseline", "measured", "baseline", "ratio");
    bool ok = true;
    for (const auto& f : figures)
        if (f.label.find(only) != std::string::npos) ok = run(f) && ok;
    return ok ? 0 : 1;
}
