// SPDX-License-Identifier: MIT
// loadinterposer-inspect: whether the interposer is active in running
// processes, and where each OpenSSL library's references point now.
//
//   loadinterposer-inspect [--format=text|json] [--require-no-clash] (--all | PID...)
//
// It reads /proc only and never attaches to, stops or changes a process.
// Exit status: 0 when every named process was read; 2 for a usage error;
// 3 when a named process does not exist (or is a kernel thread); 4 when one
// may not be read; 5 when one ended while it was read; 6 when one is not a
// 64-bit x86-64 process; 7 when its memory could not be read; 124 when
// --require-no-clash finds a clash or a process it could not read whole
// (`unknown`). With --all, processes it may not read and those that ended
// are listed apart and do not change the status; any other process it could
// not read whole is `unknown`, in the verdict.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis.hpp"
#include "classify.hpp"
#include "proc.hpp"
#include "report/run.hpp"
#include "snapshot.hpp"

namespace {

constexpr const char* me = "loadinterposer-inspect";
constexpr int status_usage = 2, status_no_process = 3, status_gate = 124;

constexpr const char* synopsis = " [--format=text|json] [--require-no-clash] (--all | PID...)";

// A usage error is one line: what was wrong, then how it is used.
int usage(const std::string& problem) {
    std::cerr << me << ": " << problem << "; usage: " << me << synopsis << "\n";
    return status_usage;
}

std::optional<long> parse_pid(const std::string& s) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const long v = std::strtol(s.c_str(), nullptr, 10);
    if (v <= 0) return std::nullopt;
    return v;
}

int status_of(report::unseen_reason r) {
    switch (r) {
    case report::unseen_reason::permission_denied: return 4;
    case report::unseen_reason::exited_mid_read: return 5;
    case report::unseen_reason::foreign_class: return 6;
    default: return 7;
    }
}

// One line on standard error saying what went wrong and, for a refusal,
// what would be allowed.
std::string message(long pid, const inspect::read_failure& f) {
    std::ostringstream out;
    out << me << ": process " << pid << ": ";
    switch (f.reason) {
    case report::unseen_reason::permission_denied: {
        out << "permission denied reading " << f.detail << ": reading another process's memory needs root "
            << "(CAP_SYS_PTRACE), or the process's own user";
        const auto scope = inspect::yama_scope();
        if (scope.empty()) {
            out << " (no Yama here)";
        } else {
            out << " with a Yama ptrace scope of 0 (/proc/sys/kernel/yama/ptrace_scope is " << scope << ")";
        }
        break;
    }
    case report::unseen_reason::exited_mid_read: out << "ended while it was read (" << f.detail << ")"; break;
    case report::unseen_reason::foreign_class:
        out << "not a 64-bit x86-64 process (" << f.detail << "): not read";
        break;
    default: out << "its memory could not be read whole (" << f.detail << ")"; break;
    }
    return out.str();
}

// Alike processes are those whose findings are the same in every field.
std::string key_of(const report::process_findings& p) {
    std::ostringstream k;
    k << p.glibc_release << '\n' << static_cast<int>(p.own_verdict) << p.started_before_preload << '\n';
    for (const auto& u : p.unseen) k << static_cast<int>(u.reason) << u.detail << '\n';
    for (const auto& im : p.images) {
        k << im.program << '\n'
          << static_cast<int>(im.interposer.state) << static_cast<int>(im.interposer.reason) << im.interposer.before
          << '\n' << im.interposer.through << '\n' << im.interposer.next << '\n';
        for (const auto& l : im.libraries) {
            k << l.module << l.path << '\n' << l.name_space << static_cast<int>(l.state) << static_cast<int>(l.came.kind);
            if (l.bindings) {
                k << ' ' << l.bindings->own << ' ' << l.bindings->libc << ' ' << l.bindings->not_yet_bound.value_or(0);
                for (const auto& [path, n] : l.bindings->other_copies) k << ' ' << path << '=' << n;
            }
            k << '\n';
        }
        for (const auto& c : im.copies) k << c.path << ' ' << c.symbol << '\n';
        for (const auto& o : im.link_map) k << o.name_space << ' ' << o.path << '\n';
    }
    return k.str();
}

std::vector<long> every_process() {
    std::vector<long> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        std::cerr << me << ": cannot list /proc: " << std::strerror(errno) << "\n";
        std::exit(1);
    }
    while (const dirent* e = readdir(proc)) {
        if (const auto pid = parse_pid(e->d_name); pid && *pid != getpid()) pids.push_back(*pid);
    }
    closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false, gate = false, all = false;
    std::vector<long> pids;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--format=text") {
            json = false;
        } else if (a == "--format=json") {
            json = true;
        } else if (a == "--require-no-clash") {
            gate = true;
        } else if (a == "--all") {
            all = true;
        } else if (a == "--help") {
            std::cout << "usage: " << me << synopsis << "\n";
            return 0;
        } else if (const auto pid = parse_pid(a)) {
            pids.push_back(*pid);
        } else {
            return usage("not an option or a process id: '" + a + "'");
        }
    }
    if (all && !pids.empty()) return usage("--all or process ids, not both");
    if (!all && pids.empty()) return usage("no process named (process ids, or --all)");
    if (all) pids = every_process();
    // A process named twice is read, and counted, once.
    std::vector<long> named;
    for (const long pid : pids)
        if (std::find(named.begin(), named.end(), pid) == named.end()) named.push_back(pid);
    pids = std::move(named);

    report::run_findings run;
    run.source = report::source_kind::live;
    run.with_bindings = true;
    inspect::image_cache images;
    std::map<std::string, std::size_t> groups;
    int status = 0;
    bool missing = false;
    // A process caught changing is read again for a second (with --all, half
    // a second); together such processes get two seconds, so that many of
    // them (or a hostile user's that never stop changing) cannot hold the
    // inspector up.
    using clock = std::chrono::steady_clock;
    auto patience_left = std::chrono::milliseconds(2000);
    const auto patience_each = std::chrono::milliseconds(all ? 500 : 1000);
    for (const long pid : pids) {
        report::process_findings found;
        bool read_whole = false;
        const auto began = clock::now();
        const auto spend_patience = [&] {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - began);
            const auto quick = std::chrono::milliseconds(20);
            if (spent > quick) patience_left = std::max(std::chrono::milliseconds(0), patience_left - (spent - quick));
        };
        try {
            inspect::process p(pid);
            const auto snapshot =
                inspect::take_snapshot(p, images, inspect::wants_slots, std::min(patience_each, patience_left));
            spend_patience();
            // Read whole only if it is still the process it was at the start.
            if (!p.still_there()) throw inspect::read_failure{report::unseen_reason::exited_mid_read, "at the end"};
            found = inspect::classify(snapshot);
            read_whole = found.unseen.empty();
            // What the findings show cannot be trusted (a reference into a
            // file its link map does not hold there) is said as a failure is.
            if (!read_whole && !all) {
                const inspect::read_failure f{found.unseen.front().reason, found.unseen.front().detail};
                std::cerr << message(pid, f) << "\n";
                if (status == 0) status = status_of(f.reason);
            }
        } catch (const inspect::no_such_process& e) {
            if (all) continue;
            std::cerr << me << ": process " << pid << ": "
                      << (e.no_memory ? "has no memory to read (a kernel thread, or ended and not yet reaped)"
                                      : "no such process")
                      << "\n";
            missing = true;
            // Not seen, so the verdict cannot be that it has no OpenSSL.
            run.not_read.push_back(
                {pid, {e.no_memory ? report::unseen_reason::no_memory : report::unseen_reason::no_such_process, ""}});
            continue;
        } catch (const inspect::read_failure& f) {
            spend_patience();
            // With --all, a process the caller may not read, or one that has
            // ended, stays apart, named; any other that could not be read
            // whole is in the verdict as unknown.
            if (all && (f.reason == report::unseen_reason::permission_denied ||
                        (f.reason == report::unseen_reason::exited_mid_read && !f.replaced))) {
                run.not_read.push_back({pid, {f.reason, f.detail}});
                continue;
            }
            if (!all) {
                std::cerr << message(pid, f) << "\n";
                if (status == 0) status = status_of(f.reason);
            }
            found = {};
            found.unseen.push_back({f.reason, f.detail});
            found.own_verdict = report::verdict::unknown;
            report::image_findings im;
            im.ended = false;
            char exe[4096];
            const auto n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
            im.program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "unknown program";
            im.interposer.state = report::interposer_state::unknown;
            found.images.push_back(std::move(im));
        }
        // Only what was read whole counts as read; the rest is unknown.
        if (read_whole) ++run.processes;
        const auto key = key_of(found);
        const auto it = groups.find(key);
        if (it != groups.end()) {
            run.groups[it->second].pids.push_back(pid);
        } else {
            groups.emplace(key, run.groups.size());
            run.groups.push_back({std::move(found), {pid}});
        }
    }

    // The run's verdict: the worst of its processes', as the report has it.
    run.overall = report::verdict::no_openssl;
    for (const auto& g : run.groups) run.overall = report::combine(run.overall, g.what.own_verdict);
    // With --all, those the caller may not read and those that ended are left
    // out of the verdict, which the text says; a process named on the command
    // line that was not read is not known.
    if (!all && !run.not_read.empty()) run.overall = report::combine(run.overall, report::verdict::unknown);

    std::cout << (json ? report::render_json(run) : report::render_text(run)) << std::flush;
    if (!std::cout) {
        std::cerr << me << ": cannot write the findings: " << std::strerror(errno) << "\n";
        return 1;
    }
    if (missing) return status_no_process;
    if (gate && !report::passes(report::gate::require_no_clash, run.overall)) return status_gate;
    return status;
}
