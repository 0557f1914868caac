// SPDX-License-Identifier: MIT
// loadinterposer-report: runs a command with the loader's diagnostics on, waits
// for it and for every process that descends from it, and reports what
// happened to OpenSSL in each of them.
//
//   loadinterposer-report [OPTIONS] --run COMMAND [ARGS...]
//   loadinterposer-report [OPTIONS] --pid PID (--status N | --signal N) DIR
//
// OPTIONS: --output FILE, --format text|json, --bindings, and one gate,
// --require-isolated or --require-no-clash. The second form reports on
// diagnostics already written into DIR.
//
// With --run it is the command's parent and the run's subreaper: processes
// that outlive their parents become its children, and the report waits for
// them all. It has the real wait status, so it tells `exit 137` from SIGKILL,
// passes the signals it gets on to the command while the command runs, and
// ends as the command ended. Its exit status is the command's, or: 124 when a
// gate fails (or no report could be made) in a run whose command succeeded;
// 125 when it cannot set the run up or is used wrongly; 126 or 127 when the
// command cannot be run. A report that cannot be made or written is said on
// standard error and leaves the command's status as it is.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "report/run.hpp"
#include "runner.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int status_gate_failed = 124;
constexpr int status_usage = 125;
constexpr int status_setup_failed = 125;
constexpr const char* me = "loadinterposer-run";

int usage(const std::string& what) {
    std::cerr << "loadinterposer-report: " << what
              << " (usage: loadinterposer-report [--output FILE] [--format text|json] [--bindings] "
                 "[--require-isolated|--require-no-clash] (--run COMMAND [ARGS...] | --pid PID (--status N | "
                 "--signal N) DIR))\n";
    return status_usage;
}

std::optional<int> number(const std::string& text) {
    if (text == "0") return 0;
    const auto pid = runner::pid_of(std::string(".").append(text));
    if (!pid) return std::nullopt;
    return static_cast<int>(*pid);
}

// --- Signals -----------------------------------------------------------------------

constexpr int forwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// Passed on to the command too, but meaningless once it has ended: the
// signals that services are told things by (a log reopened on USR1, a
// graceful stop on WINCH), which would otherwise end this program, or never
// reach the command, as if the launcher had not stood between them.
constexpr int passed_on[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH};

// Ends this process by the signal that ended the command, without a core
// file of its own.
[[noreturn]] void end_by(int signal) {
    struct rlimit no_core {};
    setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

// How the program ends if a signal abandons the report being made: as the
// command ended, or 124 when a gate was asked for and the command succeeded.
volatile sig_atomic_t abandon_signal = 0;
volatile sig_atomic_t abandon_status = 0;

extern "C" void abandon_report(int) {
    if (abandon_signal != 0) end_by(abandon_signal);
    _exit(abandon_status);
}

// --- Files -------------------------------------------------------------------------

bool write_all(int fd, const std::string& text, int& error) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether the report can go to FILE, asked without opening it: the command
// may read it, and opening a FIFO would wait for a reader.
std::optional<std::string> unusable(const std::string& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
        if (access(file.c_str(), W_OK) != 0) return std::strerror(errno);
        return std::nullopt;
    }
    if (errno != ENOENT) return std::strerror(errno);
    const fs::path parent = fs::path(file).parent_path();
    const std::string dir = parent.empty() ? "." : parent.string();
    if (access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return std::nullopt;
}

// The report, to FILE or standard error; false (said on standard error) if
// it could not be written.
bool deliver(const std::string& text, const std::string& file) {
    int error = 0;
    if (file.empty()) return write_all(STDERR_FILENO, text, error);  // nowhere better to say it failed
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno;
    } else {
        const bool written = write_all(fd, text, error);
        if (close(fd) != 0 && written) error = errno;
        if (written && error == 0) return true;
    }
    std::cerr << me << ": cannot write the report to '" << file << "': " << std::strerror(error) << "\n";
    return false;
}

struct options {
    std::string output;
    bool json = false;
    bool bindings = false;
    report::gate gate = report::gate::none;
};

const char* gate_option(report::gate g) {
    return g == report::gate::require_isolated ? "--require-isolated" : "--require-no-clash";
}

// Makes and delivers the report; its verdict, or nullopt when none was made.
std::optional<report::verdict> make_report(const options& o, report::run& r,
                                           const std::optional<report::command_outcome>& command) {
    try {
        const auto findings = r.finish(command);
        deliver(o.json ? report::render_json(findings) : report::render_text(findings), o.output);
        return findings.overall;
    } catch (const std::exception& e) {
        std::cerr << me << ": no report was made: " << e.what() << "\n";
        return std::nullopt;
    }
}

// The gate's word on a run whose command succeeded; true when it passes.
bool gate_passes(const options& o, const std::optional<report::verdict>& v) {
    if (o.gate == report::gate::none) return true;
    if (v && report::passes(o.gate, *v)) return true;
    std::cerr << me << ": " << gate_option(o.gate) << ": "
              << (v ? std::string("the run's verdict is ") + report::verdict_name(*v) : "no report could be made")
              << "\n";
    return false;
}

// --- The run -------------------------------------------------------------------------

using clock_type = std::chrono::steady_clock;
// How often the diagnostics are read while processes run: often enough that
// a busy run's files never hold much, seldom enough to cost nothing.
constexpr auto read_interval = std::chrono::milliseconds(20);
constexpr auto quiet_interval = std::chrono::milliseconds(160);
// How often the run's processes are looked at for a root, a mount namespace
// or a pid namespace that their diagnostics cannot come through.
constexpr auto look_interval = std::chrono::milliseconds(250);

int run_command(const options& o, char** command) {
    // The loader opens its file at the lowest free descriptor: a closed
    // standard output or error would be the diagnostics file, so that the
    // command's writes that fail plainly would go into it, and succeed.
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            std::cerr << me << ": standard " << (fd == STDOUT_FILENO ? "output" : "error")
                      << " is closed, and the loader would write the command's diagnostics there; give it /dev/null\n";
            return status_setup_failed;
        }
    }
    if (!o.output.empty()) {
        if (const auto why = unusable(o.output)) {
            std::cerr << me << ": cannot write the report to '" << o.output << "': " << *why << "\n";
            return status_setup_failed;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string tmpdir = tmp != nullptr ? tmp : "";
    runner::sweep_stale(tmpdir, std::cerr);
    std::string error;
    auto dir = runner::private_directory::make(tmpdir, error);
    if (!dir) {
        std::cerr << me << ": " << error << "\n";
        return status_setup_failed;
    }
    if (!dir->acl_problem().empty())
        std::cerr << me << ": a program that changes to another user within its process cannot write its diagnostics"
                     " into "
                  << dir->path() << " (no default ACL: " << dir->acl_problem()
                  << "); the loader writes them into its standard output\n";

    // Blocked from before the fork, and taken with sigtimedwait while the run
    // goes on, so none is lost and none runs a handler in this process.
    // SIGIO is what a broken file lease would send.
    sigset_t waited, previous, blocked;
    sigemptyset(&waited);
    for (const int s : forwarded) sigaddset(&waited, s);
    for (const int s : passed_on) sigaddset(&waited, s);
    sigaddset(&waited, SIGCHLD);
    blocked = waited;
    sigaddset(&blocked, SIGIO);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    // Every process of the run that outlives its parent becomes this one's
    // child, so the report sees the run end only when all of it has.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::cerr << me << ": cannot wait for the command's descendants: " << std::strerror(errno) << "\n";
        dir->remove(error);
        return status_setup_failed;
    }

    // Children this program already has (it was exec'd by a shell that had
    // started a process substitution such as `> >(tee log)`) are no part of
    // the run: they may well wait for this program's own output to end.
    std::set<long> foreign = runner::children_of(getpid());
    // Those children and all theirs, as they are now.
    const auto foreign_trees = [&foreign] {
        std::set<long> trees;
        for (const long f : foreign) {
            trees.insert(f);
            for (const long p : runner::descendants_of(f)) trees.insert(p);
        }
        return trees;
    };

    int exec_error[2];
    if (pipe2(exec_error, O_CLOEXEC) != 0) {
        std::cerr << me << ": cannot start the command: " << std::strerror(errno) << "\n";
        dir->remove(error);
        return status_setup_failed;
    }
    const std::string output = dir->output();
    const pid_t pid = fork();
    if (pid < 0) {
        std::cerr << me << ": cannot start the command: " << std::strerror(errno) << "\n";
        dir->remove(error);
        return status_setup_failed;
    }
    if (pid == 0) {
        close(exec_error[0]);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        // Only the command and its descendants write diagnostics, not this program.
        setenv("LD_DEBUG", o.bindings ? "files,scopes,bindings" : "files,scopes", 1);
        setenv("LD_DEBUG_OUTPUT", output.c_str(), 1);
        execvp(command[0], command);
        const int failure = errno;
        std::cerr << me << ": cannot run '" << command[0] << "': " << std::strerror(failure) << "\n";
        [[maybe_unused]] const auto ignored = write(exec_error[1], &failure, sizeof failure);
        _exit(failure == ENOENT ? 127 : 126);
    }
    close(exec_error[1]);
    // A report whose reader went away (a closed pipe, a FIFO's reader that
    // stopped) is a report that could not be written, said as such; it does
    // not change how the program ends. Not before the fork: the command keeps
    // its own disposition.
    signal(SIGPIPE, SIG_IGN);
    int failure = 0;
    bool started = true;
    while (true) {
        const ssize_t n = read(exec_error[0], &failure, sizeof failure);
        if (n < 0 && errno == EINTR) continue;
        started = n != static_cast<ssize_t>(sizeof failure);
        break;
    }
    close(exec_error[0]);

    report::run r(report::run_options{o.bindings});
    runner::report_sink sink(r);
    runner::diagnostics_reader reader(dir->fd(), dir->path(), dir->file_prefix(), sink, std::cerr);

    bool command_ended = false, abandoned = false;
    int status = 0;
    auto interval = read_interval;
    auto last_read = clock_type::now() - read_interval;
    auto last_look = last_read;
    std::set<long> blind;    // said once each
    std::set<long> parents;  // whose parent was looked up
    std::set<long> lost_before, said_lost, said_without;
    bool dir_gone = false;
    const uid_t my_uid = geteuid();
    for (;;) {
        bool all_ended = false;
        for (;;) {
            int st = 0;
            const pid_t done = waitpid(-1, &st, WNOHANG);
            if (done > 0) {
                if (done == pid) {
                    command_ended = true;
                    status = st;
                }
                foreign.erase(done);
                continue;
            }
            all_ended = done < 0 && errno == ECHILD;
            if (!all_ended && command_ended && !foreign.empty()) {
                bool run_left = false;
                for (const long c : runner::children_of(getpid())) run_left = run_left || foreign.count(c) == 0;
                all_ended = !run_left;
            }
            break;
        }
        if (all_ended) break;
        if (clock_type::now() - last_read >= interval) {
            // Read often while diagnostics come, so that files never hold
            // much; less often while the run is quiet.
            interval = reader.poll() ? read_interval : std::min(interval * 2, quiet_interval);
            last_read = clock_type::now();
            dir_gone = dir_gone || dir->gone();
        }
        // Processes whose diagnostics cannot reach the directory are named,
        // though what the loader wrote for them is lost (to their output):
        // those that have written diagnostics at each read (a process that
        // changes its mount namespace has mostly started its program before),
        // and every process of the run, found through /proc, less often.
        const bool look_at_all = clock_type::now() - last_look >= look_interval;
        if (look_at_all) last_look = clock_type::now();
        if (look_at_all) {
            // Seen on two looks in a row, so that a program that closes every
            // descriptor just before it execs another is not taken for one.
            std::set<long> lost = reader.lost_writers();
            for (const long p : lost)
                if (lost_before.count(p) != 0 && said_lost.insert(p).second)
                    sink.add_unseen(p, {report::unseen_reason::cut_short,
                                        "it closed the loader's diagnostics file while it ran"});
            lost_before = std::move(lost);
        }
        const auto writers = reader.writers();
        const std::set<long> not_the_run = look_at_all ? foreign_trees() : std::set<long>{};
        for (const long p : look_at_all ? runner::descendants_of(getpid()) : writers) {
            if (not_the_run.count(p) != 0) continue;
            // A process started without the loader's settings (env -i) writes
            // nothing anyone could read: it is said while it runs.
            if (look_at_all && said_without.count(p) == 0) {
                if (const auto which = runner::without_diagnostics(p, output); which && !runner::ended(p)) {
                    said_without.insert(p);
                    sink.add_unseen(p, {report::unseen_reason::no_diagnostics, *which});
                }
            }
            // A child that forked without exec writes into its parent's file,
            // which cannot tell a fork of a fork from a fork: its parent as
            // seen while it lives, before an orphan comes to this program.
            if (parents.count(p) == 0) {
                if (const auto parent = runner::parent_of(p)) {
                    parents.insert(p);
                    if (*parent != static_cast<long>(getpid())) sink.add_parent(p, *parent);
                }
            }
            if (blind.count(p) != 0 || runner::ended(p)) continue;
            const auto why = runner::blind_spot(p, dir->path());
            // A process that ended meanwhile has no root left to look through.
            if (why && !runner::ended(p)) {
                blind.insert(p);
                sink.add_unseen(p, {report::unseen_reason::unreadable, *why});
            }
            // A program that another user runs, in a process that keeps its
            // id, appends to the file its earlier program made: its lines are
            // that user's, as much as a file of its own would be. (Programs
            // that write nothing, such as set-user-ID ones, are the not-seen
            // kind the report names anyway.)
            if (writers.count(p) == 0) continue;
            if (const auto uid = runner::other_user(p, my_uid); uid && blind.insert(p).second) {
                std::string detail = "uid ";
                detail += std::to_string(*uid);
                sink.add_unseen(p, {report::unseen_reason::other_user, detail});
            }
        }
        const timespec tick{0, std::chrono::nanoseconds(interval).count()};
        siginfo_t info{};
        const int signal = sigtimedwait(&waited, &info, &tick);
        if (signal <= 0 || signal == SIGCHLD) continue;
        const bool only_for_the_command =
            std::find(std::begin(passed_on), std::end(passed_on), signal) != std::end(passed_on);
        if (!command_ended) {
            // The command's: one that a terminal sent (si_code SI_KERNEL)
            // already reached the whole foreground process group.
            if (info.si_code != SI_KERNEL) kill(pid, signal);
        } else if (!only_for_the_command) {
            // The command has ended and its descendants run on: the report is
            // made of what there is.
            abandoned = true;
            break;
        }
    }

    std::set<long> running;
    if (abandoned) {
        running = runner::descendants_of(getpid());
        for (const long p : foreign_trees()) running.erase(p);
        for (const long p : running) sink.add_unseen(p, {report::unseen_reason::still_running, ""});
    }
    if (dir_gone || dir->gone()) {
        // Which processes lost their diagnostics cannot be told: the run
        // cannot be vouched for. What now stands at the path is not ours.
        std::cerr << me << ": " << dir->path()
                  << " was removed or moved while the run went on; the loader wrote the diagnostics of the processes"
                     " started since into their standard output\n";
        sink.add_unseen(pid, {report::unseen_reason::unreadable, "the diagnostics directory was removed"});
        if (!dir->at_its_path()) dir->keep();
    }
    std::optional<report::command_outcome> outcome;
    try {
        reader.finish(running);
        report::command_outcome end;
        end.pid = pid;
        end.started = started;
        if (WIFSIGNALED(status)) {
            end.signal = WTERMSIG(status);
        } else {
            end.exit_status = WEXITSTATUS(status);
        }
        outcome = end;
    } catch (const std::exception& e) {
        std::cerr << me << ": cannot read the loader's diagnostics: " << e.what() << "\n";
    }
    if (!running.empty()) {
        // Removed now, the directory would send the loader's lines of any
        // program these processes start into their standard output.
        std::cerr << me << ": " << running.size() << " processes of the run still run; " << dir->path()
                  << " stays until they have ended, and a later run removes it\n";
        dir->keep();
    } else if (!dir->remove(error)) {
        std::cerr << me << ": cannot remove " << dir->path() << ": " << error << "\n";
    }

    // From here a signal abandons the report: the program ends at once, as
    // the command ended.
    const int command_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const int command_status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    abandon_signal = command_signal;
    abandon_status = command_status == 0 && o.gate != report::gate::none ? status_gate_failed : command_status;
    struct sigaction on_signal {};
    on_signal.sa_handler = abandon_report;
    sigemptyset(&on_signal.sa_mask);
    for (const int s : forwarded) sigaction(s, &on_signal, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    for (const int s : forwarded) sigaddset(&unblock, s);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);

    std::optional<report::verdict> verdict;
    if (outcome) verdict = make_report(o, r, outcome);

    sigprocmask(SIG_BLOCK, &unblock, nullptr);
    if (command_signal != 0) end_by(command_signal);
    if (command_status == 0 && !gate_passes(o, verdict)) return status_gate_failed;
    return command_status;
}

// The second form: diagnostics already written into DIR, read whole and kept.
int report_directory(const options& o, const report::command_outcome& command, const std::string& dir) {
    signal(SIGPIPE, SIG_IGN);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::cerr << me << ": cannot read the loader's diagnostics in " << dir << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    report::run r(report::run_options{o.bindings});
    runner::report_sink sink(r);
    std::optional<report::verdict> verdict;
    {
        runner::reader_options keep;
        keep.remove_files = false;
        runner::diagnostics_reader reader(fd, dir, "", sink, std::cerr, keep);
        try {
            reader.finish();
            verdict = make_report(o, r, command);
        } catch (const std::exception& e) {
            std::cerr << me << ": cannot read the loader's diagnostics in " << dir << ": " << e.what() << "\n";
        }
    }
    close(fd);
    if (!verdict) return 1;
    return gate_passes(o, verdict) ? 0 : status_gate_failed;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    report::command_outcome command;
    std::string dir;
    bool have_pid = false, have_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        const auto gate = [&](report::gate g) {
            if (o.gate != report::gate::none && o.gate != g) return false;
            o.gate = g;
            return true;
        };
        if (a == "--run") {
            if (have_pid || have_end || !dir.empty()) return usage("--run goes without --pid, --status, --signal and DIR");
            if (!has_value) return usage("--run needs a command");
            return run_command(o, argv + i + 1);
        } else if (a == "--output") {
            if (!has_value) return usage("--output needs a file name");
            o.output = argv[++i];
            if (o.output.empty()) return usage("--output needs a file name");
        } else if (a == "--format") {
            const std::string f = has_value ? argv[++i] : "";
            if (f != "text" && f != "json") return usage("--format takes text or json");
            o.json = f == "json";
        } else if (a == "--bindings") {
            o.bindings = true;
        } else if (a == "--require-isolated") {
            if (!gate(report::gate::require_isolated)) return usage("one gate at a time");
        } else if (a == "--require-no-clash") {
            if (!gate(report::gate::require_no_clash)) return usage("one gate at a time");
        } else if (a == "--pid" || a == "--status" || a == "--signal") {
            const auto value = has_value ? number(argv[i + 1]) : std::nullopt;
            if (!value || (a == "--pid" && *value == 0)) return usage(a + " needs a number");
            ++i;
            if (a == "--pid") {
                command.pid = *value;
                have_pid = true;
            } else {
                if (have_end) return usage("--status or --signal, once");
                if (a == "--status") command.exit_status = *value;
                if (a == "--signal") command.signal = *value;
                have_end = true;
            }
        } else if (dir.empty() && !a.empty() && a[0] != '-') {
            dir = a;
        } else {
            return usage("unknown argument '" + a + "'");
        }
    }
    if (!have_pid || !have_end || dir.empty()) return usage("--run COMMAND, or --pid, --status or --signal, and DIR");
    return report_directory(o, command, dir);
}
