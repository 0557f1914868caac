// SPDX-License-Identifier: MIT
// loadinterposer-report: runs a command with the loader's diagnostics on, waits
// for it, and reports what happened to OpenSSL in every process of the run.
//
//   loadinterposer-report [OPTIONS] --run COMMAND [ARGS...]
//   loadinterposer-report [OPTIONS] --pid PID (--status N | --signal N) DIR
//
// OPTIONS: --output FILE, --format text|json, --bindings, --require-isolated.
// The second form reports on diagnostics already written into DIR.
//
// With --run it is the command's parent: it has the real wait status, so it
// tells `exit 137` from SIGKILL, passes the signals it gets on to the
// command, and ends as the command ended. Its exit status is the command's,
// or: 124 when --require-isolated finds an OpenSSL library that is not
// isolated in a run whose command succeeded; 125 when it cannot set the run
// up (no private directory, an unusable report file); 126 or 127 when the
// command cannot be run. A report that cannot be made or written is said on
// standard error and leaves the command's status as it is.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int status_not_isolated = 124;
constexpr int status_setup_failed = 125;
constexpr const char* me = "loadinterposer-run";

int usage() {
    std::cerr << "usage: loadinterposer-report [--output FILE] [--format text|json] [--bindings] [--require-isolated]\n"
                 "           (--run COMMAND [ARGS...] | --pid PID (--status N | --signal N) DIR)\n";
    return 2;
}

bool number(const std::string& text, int& value) {
    const auto parsed = report::parse_pid(text);
    if (text == "0") {
        value = 0;
        return true;
    }
    if (!parsed) return false;
    value = static_cast<int>(*parsed);
    return true;
}

// --- Signals -----------------------------------------------------------------------

constexpr int forwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Waits for the command, taking the signals meant for it synchronously: a
// signal the launcher gets is the command's. One that a terminal sent
// (si_code SI_KERNEL) already reached the whole foreground process group, the
// command included, and is not delivered twice.
bool wait_for(pid_t pid, const sigset_t& waited, int& status) {
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return false;
        siginfo_t info{};
        const int signal = sigwaitinfo(&waited, &info);
        if (signal < 0 || signal == SIGCHLD) continue;
        if (info.si_code != SI_KERNEL) kill(pid, signal);
    }
}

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
    if (file.empty()) {
        if (write_all(STDERR_FILENO, text, error)) return true;
        // Standard error itself failed: nowhere better to say so.
        return false;
    }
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

std::optional<std::string> read_file(const fs::path& path, std::string& why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            why = std::strerror(errno);
            close(fd);
            return std::nullopt;
        }
    }
    close(fd);
    return text;
}

struct options {
    std::string output;
    bool json = false;
    bool bindings = false;
    bool require_isolated = false;
};

// Reads every diagnostics file in DIR into the run's report; false (said on
// standard error) when one cannot be read.
bool gather(report::run& r, const std::string& dir, long command_pid) {
    std::map<long, fs::path> traces;  // each file's name ends in its process's id
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const std::string ext = entry.path().extension().string();
        if (ext.size() < 2) continue;
        if (const auto pid = report::parse_pid(std::string_view(ext).substr(1))) traces[*pid] = entry.path();
    }
    if (error) {
        std::cerr << me << ": cannot read the loader's diagnostics in " << dir << ": " << error.message() << "\n";
        return false;
    }
    // The command's own process first, then the others in the order they began.
    std::vector<std::pair<long, fs::path>> ordered(traces.begin(), traces.end());
    std::stable_partition(ordered.begin(), ordered.end(), [&](const auto& t) { return t.first == command_pid; });
    for (const auto& [pid, path] : ordered) {
        std::string why;
        const auto text = read_file(path, why);
        if (!text) {
            std::cerr << me << ": cannot read the loader's diagnostics " << path.string() << ": " << why << "\n";
            return false;
        }
        r.add_file(*text, pid);
    }
    return true;
}

// Makes and delivers the report; the gate's verdict when asked for.
std::optional<bool> finish(const options& o, const std::string& dir, const report::outcome& end) {
    report::run r(end, o.bindings);
    if (!gather(r, dir, end.pid)) {
        std::cerr << me << ": no report was made\n";
        return std::nullopt;
    }
    deliver(o.json ? r.json() : r.text(), o.output);
    return r.all_isolated();
}

int run_command(const options& o, char** command) {
    if (!o.output.empty()) {
        if (const auto why = unusable(o.output)) {
            std::cerr << me << ": cannot write the report to '" << o.output << "': " << *why << "\n";
            return status_setup_failed;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/loadinterposer-report.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::cerr << me << ": cannot make a private directory for the loader's diagnostics from '" << pattern
                  << "' (TMPDIR): " << std::strerror(errno) << "\n";
        return status_setup_failed;
    }
    const std::string dir = pattern;
    const std::string trace = dir + "/trace";

    // Blocked from before the fork, and taken with sigwaitinfo while the
    // command runs, so none is lost and none runs a handler in this process.
    sigset_t waited, previous;
    sigemptyset(&waited);
    for (const int s : forwarded) sigaddset(&waited, s);
    sigaddset(&waited, SIGCHLD);
    sigprocmask(SIG_BLOCK, &waited, &previous);

    const pid_t pid = fork();
    if (pid < 0) {
        std::cerr << me << ": cannot start the command: " << std::strerror(errno) << "\n";
        fs::remove_all(dir);
        return status_setup_failed;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        // Only the command and its children write diagnostics, not this program.
        setenv("LD_DEBUG", o.bindings ? "files,scopes,bindings" : "files,scopes", 1);
        setenv("LD_DEBUG_OUTPUT", trace.c_str(), 1);
        execvp(command[0], command);
        const int error = errno;
        std::cerr << me << ": cannot run '" << command[0] << "': " << std::strerror(error) << "\n";
        _exit(error == ENOENT ? 127 : 126);
    }

    int status = 0;
    if (!wait_for(pid, waited, status)) {
        std::cerr << me << ": lost the command: " << std::strerror(errno) << "\n";
        fs::remove_all(dir);
        return status_setup_failed;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    report::outcome end;
    end.pid = pid;
    if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    } else {
        end.exit_status = WEXITSTATUS(status);
    }
    const auto isolated = finish(o, dir, end);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    std::cout.flush();
    if (end.signal != 0) end_by(end.signal);
    if (o.require_isolated && end.exit_status == 0 && isolated != std::optional<bool>(true)) {
        std::cerr << me << ": --require-isolated: "
                  << (isolated ? "a process had an OpenSSL library that was not isolated, or the interposer inactive"
                               : "no report could be made")
                  << "\n";
        return status_not_isolated;
    }
    return end.exit_status;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    report::outcome command;
    std::string dir;
    bool have_pid = false, have_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--run" && has_value) {
            if (have_pid || have_end || !dir.empty()) return usage();
            return run_command(o, argv + i + 1);
        } else if (a == "--output" && has_value) {
            o.output = argv[++i];
        } else if (a == "--format" && has_value) {
            const std::string f = argv[++i];
            if (f != "text" && f != "json") return usage();
            o.json = f == "json";
        } else if (a == "--bindings") {
            o.bindings = true;
        } else if (a == "--require-isolated") {
            o.require_isolated = true;
        } else if (int value = 0; a == "--pid" && has_value && number(argv[i + 1], value)) {
            ++i;
            command.pid = value;
            have_pid = true;
        } else if (a == "--status" && has_value && number(argv[i + 1], value)) {
            ++i;
            command.exit_status = value;
            have_end = true;
        } else if (a == "--signal" && has_value && number(argv[i + 1], value)) {
            ++i;
            command.signal = value;
            have_end = true;
        } else if (dir.empty() && !a.empty() && a[0] != '-') {
            dir = a;
        } else {
            return usage();
        }
    }
    if (!have_pid || !have_end || dir.empty()) return usage();
    report::run r(command, o.bindings);
    if (!gather(r, dir, command.pid)) return 1;
    if (!deliver(o.json ? r.json() : r.text(), o.output)) return 1;
    return o.require_isolated && !r.all_isolated() ? status_not_isolated : 0;
}
