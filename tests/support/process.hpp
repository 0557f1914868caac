// SPDX-License-Identifier: MIT
// Runs a program in a fresh process with a chosen loader environment and
// collects its exit status and output: stdout and stderr together (run), or
// apart (run_apart).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace process {

struct outcome {
    int exit_code = -1;    // exit status, or -1 when killed by a signal
    int signal = 0;        // the signal that ended it, if any
    std::string output;
};

using environment = std::vector<std::pair<std::string, std::string>>;

// The loader variables are never inherited: each run names its own.
inline bool inherited(const char* entry) {
    static constexpr const char* dropped[] = {"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_DEBUG=", "LD_DEBUG_OUTPUT=",
                                              "LD_AUDIT=", "LOADINTERPOSER_SHADOW="};
    for (const char* prefix : dropped)
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return false;
    return true;
}

namespace detail {

// Starts argv[0] with the inherited environment less the loader variables,
// plus `extra`, its standard output on `out` and its standard error on `err`.
// -1 if it could not be started; a program that cannot be executed ends 127.
inline pid_t start(const std::vector<std::string>& argv, const environment& extra, int out, int err) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e)
        if (inherited(*e)) env_strings.emplace_back(*e);
    for (const auto& [key, value] : extra) env_strings.push_back(key + "=" + value);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

inline void wait_into(pid_t pid, int& exit_code, int& signal) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) signal = WTERMSIG(status);
}

}  // namespace detail

inline outcome run(const std::vector<std::string>& argv, const environment& extra = {}) {
    int fds[2];
    // Close-on-exec, so that children started from other threads at the same
    // moment do not inherit this one's write end and hold its reader open.
    if (pipe2(fds, O_CLOEXEC) != 0) return {-1, 0, std::string("pipe2: ") + std::strerror(errno)};
    const pid_t pid = detail::start(argv, extra, fds[1], fds[1]);
    close(fds[1]);
    outcome result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    if (pid < 0) return {-1, 0, std::string("fork: ") + std::strerror(errno)};
    detail::wait_into(pid, result.exit_code, result.signal);
    return result;
}

// A run whose standard output and standard error are kept apart, for checks
// that a program writes a message to the one and nothing to the other.
struct apart {
    int exit_code = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;      // the signal that ended it, if any
    std::string out;     // standard output
    std::string err;     // standard error
};

inline apart run_apart(const std::vector<std::string>& argv, const environment& extra = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {-1, 0, "", std::string("pipe2: ") + std::strerror(errno)};
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return {-1, 0, "", std::string("pipe2: ") + std::strerror(errno)};
    }
    const pid_t pid = detail::start(argv, extra, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    apart result;
    // Both at once, so that a program that fills one pipe while this reads
    // the other does not stop.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    int open_ends = 2;
    char buffer[4096];
    while (open_ends > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_ends;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    if (pid < 0) return {-1, 0, "", std::string("fork: ") + std::strerror(errno)};
    detail::wait_into(pid, result.exit_code, result.signal);
    return result;
}

}  // namespace process
