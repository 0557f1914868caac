// SPDX-License-Identifier: MIT
// Runs a program in a fresh process with a chosen loader environment and
// collects its exit status and output (stdout and stderr together).
#pragma once

#include <fcntl.h>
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

inline outcome run(const std::vector<std::string>& argv, const environment& extra = {}) {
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

    int fds[2];
    // Close-on-exec, so that children started from other threads at the same
    // moment do not inherit this one's write end and hold its reader open.
    if (pipe2(fds, O_CLOEXEC) != 0) return {-1, 0, std::string("pipe2: ") + std::strerror(errno)};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace process
