// SPDX-License-Identifier: MIT
// The ways the interposer gets into a process, as one table, crossed with the
// glibc releases the run is for (releases.hpp): every loader scenario runs its
// host in each context of the table.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configured.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/releases.hpp"

namespace placement {

// A host built twice: plainly, and linked with the interposer as a needed
// library ahead of libc.
struct host {
    std::string plain;
    std::string linked;
};

struct way {
    std::string what;
    bool linked = false;       // run the linked build of the host
    process::environment env;  // what the placement adds to the environment
    bool system_wide = false;  // /etc/ld.so.preload, in a private mount namespace
};

inline process::environment preloaded(const std::string& list) { return {{"LD_PRELOAD", list}}; }

// /etc/ld.so.preload is tried only inside a private mount namespace, over a
// bind-mounted copy of /etc: a write to the machine's own /etc would preload
// into every process on it.
class system_preload {
public:
    static const system_preload& get() {
        static const system_preload instance;
        return instance;
    }
    const std::string& unavailable() const { return unavailable_; }
    std::string etc() const { return etc_.path().string(); }
    const std::string& unshare() const { return unshare_; }

private:
    system_preload() : etc_("etc") {
        for (const char* candidate : {"/usr/bin/unshare", "/bin/unshare"})
            if (std::filesystem::exists(candidate)) unshare_ = candidate;
        if (unshare_.empty()) {
            unavailable_ = "unshare is not installed";
            return;
        }
        if (geteuid() != 0) {
            unavailable_ = "a private mount namespace needs root, and this runs as another user";
            return;
        }
        if (process::run({unshare_, "--mount", "/bin/true"}).exit_code != 0) {
            unavailable_ = "mount namespaces are not permitted here";
            return;
        }
        const auto copy = process::run({"/bin/cp", "-a", "/etc/.", etc_.path()});
        if (copy.exit_code != 0) {
            unavailable_ = "could not copy /etc: " + copy.output;
            return;
        }
        std::ofstream(etc_.path() / "ld.so.preload") << configured::interposer << "\n";
    }
    files::temporary_directory etc_;
    std::string unshare_;
    std::string unavailable_;
};

inline std::vector<way> all() {
    std::vector<way> ways{
        {"LD_PRELOAD full path", false, preloaded(configured::interposer)},
        {"LD_PRELOAD bare name via the library path", false,
         {{"LD_PRELOAD", "libloadinterposer.so"}, {"LD_LIBRARY_PATH", configured::interposer_dir}}},
        {"DT_NEEDED ahead of libc", true, {}},
    };
    if (system_preload::get().unavailable().empty()) ways.push_back({"/etc/ld.so.preload", false, {}, true});
    return ways;
}

// One run's setting: a loader, a build of the host and its fixtures, and a
// way of placing the interposer (none for the baselines).
struct context {
    release::pairing pair;
    std::optional<way> placed;

    std::string what() const { return (placed ? placed->what : std::string("not placed")) + ", " + pair.what(); }
};

// The selected releases' pairings, or a skip naming why they cannot run.
#define SKIP_IF_RELEASE_UNAVAILABLE()                                              \
    do {                                                                           \
        const auto selection = release::selected();                                \
        if (!selection.unavailable.empty())                                        \
            GTEST_SKIP() << selection.name << ": " << selection.unavailable;       \
    } while (false)

// Every placement in every pairing of the selected releases.
inline std::vector<context> contexts() {
    std::vector<context> result;
    for (const auto& pair : release::selected().pairs)
        for (const auto& w : all()) result.push_back({pair, w});
    return result;
}

// Every pairing with nothing placed: the baselines.
inline std::vector<context> baselines() {
    std::vector<context> result;
    for (const auto& pair : release::selected().pairs) result.push_back({pair, std::nullopt});
    return result;
}

// Notes on the test's output which release and placement a check ran under,
// for the README's table of what was tested (tests/compat/tested_on.py). A
// baseline, with nothing placed, is not noted.
inline void note_tested(const context& c, const process::environment& extra) {
    std::string placed = c.placed ? c.placed->what : "";
    for (const auto& [key, value] : extra)
        if (placed.empty() && key == "LD_PRELOAD" && value.rfind(configured::interposer, 0) == 0)
            placed = "LD_PRELOAD full path";
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    if (placed.empty() || test == nullptr) return;
    const std::string note = c.pair.runs_under.what + "|" + c.pair.built.what + "|" + placed + "|" +
                             test->test_suite_name() + "." + test->name();
    // Tests may run hosts from several threads at once.
    static std::mutex lock;
    static std::set<std::string> noted;
    const std::lock_guard<std::mutex> hold(lock);
    if (noted.insert(note).second) std::printf("tested-on: %s\n", note.c_str());
}

// The command line and environment that run the host with its arguments in
// one context, adding `extra` to the environment. Paths of this build's
// fixtures, in the arguments and in the environment, become the context's
// build of them.
struct invocation {
    std::vector<std::string> argv;
    process::environment env;
};

inline invocation command(const host& h, const context& c, const std::vector<std::string>& args,
                          process::environment extra = {}) {
    const release::build& b = c.pair.built;
    const release::loader& l = c.pair.runs_under;
    if (c.placed) extra.insert(extra.end(), c.placed->env.begin(), c.placed->env.end());
    note_tested(c, extra);
    for (auto& [key, value] : extra) {
        std::string mapped;
        std::size_t from = 0;
        for (std::size_t colon; (colon = value.find(':', from)) != std::string::npos; from = colon + 1)
            mapped += b.path(value.substr(from, colon - from)) + ":";
        value = mapped + b.path(value.substr(from));
    }

    std::vector<std::string> argv;
    if (c.placed && c.placed->system_wide) {
        const auto& sp = system_preload::get();
        argv = {sp.unshare(), "--mount", "/bin/sh", "-c", "mount --bind \"$0\" /etc && exec \"$@\"", sp.etc()};
    }
    if (!l.ld_so.empty()) {
        // The release's own loader, told where its libraries are. It takes
        // the library path as an option, so the environment's is added to it.
        std::string path;
        for (const auto& d : l.library_path) path += (path.empty() ? "" : ":") + d;
        process::environment env;
        for (const auto& [key, value] : extra) {
            if (key == "LD_LIBRARY_PATH") {
                path += ":" + value;
            } else {
                env.emplace_back(key, value);
            }
        }
        extra = env;
        argv.insert(argv.end(), {l.ld_so, "--library-path", path});
    }
    argv.push_back(b.path(c.placed && c.placed->linked ? h.linked : h.plain));
    for (const auto& a : args) argv.push_back(b.path(a));
    return {argv, extra};
}

inline process::outcome run(const host& h, const context& c, const std::vector<std::string>& args,
                            process::environment extra = {}) {
    const auto call = command(h, c, args, std::move(extra));
    return process::run(call.argv, call.env);
}

}  // namespace placement
