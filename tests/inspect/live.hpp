// SPDX-License-Identifier: MIT
// Real processes that the tests start and leave waiting on their standard
// input while the inspector reads them, and the inspector's JSON as data,
// each document held against the report's schema.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "configured.hpp"
#include "report/json_schema.hpp"
#include "support/process.hpp"

namespace live {

// A program started with pipes on its standard input and output. It is
// ready once its output holds the marker it prints when it has loaded what
// the test wants; it ends when the test closes its input (or is killed).
// ARGV started through /bin/sh, which execs it in the same process: the
// memcheck preset's valgrind traces children but not /bin, so the process
// read is the program itself, never valgrind running it.
inline std::vector<std::string> untraced(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
    return argv;
}

class waiting {
public:
    waiting(const std::vector<std::string>& argv, const process::environment& env = {},
            const std::string& marker = "ready") {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e)
            if (process::inherited(*e)) env_strings.emplace_back(*e);
        for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        // Until the marker, the end of its output, or half a minute.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (output.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n <= 0) break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        ready_ = output.find(marker) != std::string::npos;
    }
    ~waiting() {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            // Its input is closed: it ends by itself, or is made to.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                usleep(10000);
            }
        }
        if (output_ >= 0) close(output_);
    }
    waiting(const waiting&) = delete;
    waiting& operator=(const waiting&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    std::string output;

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool ready_ = false;
};

// The inspector's run, its JSON parsed.
struct inspected {
    process::apart run;
    nlohmann::ordered_json doc;  // in the document's own order

    // The findings of the group that holds `pid`, or null.
    const nlohmann::ordered_json* process_of(long pid) const {
        if (!doc.is_object() || !doc.contains("processes")) return nullptr;
        for (const auto& p : doc["processes"])
            for (const auto& id : p["pids"])
                if (id.get<long>() == pid) return &p;
        return nullptr;
    }
};

inline inspected inspect(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(configured::inspect);
    argv.push_back("--format=json");
    argv.insert(argv.end(), args.begin(), args.end());
    inspected r{process::run_apart(argv), {}};
    r.doc = nlohmann::ordered_json::parse(r.run.out, nullptr, false);
    // Every document it writes, whatever it found, is one the shipped schema allows.
    if (!r.run.out.empty()) {
        EXPECT_EQ(json_schema::problems(r.run.out), "") << r.run.out;
    }
    return r;
}

inline std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The library of the process's (only) image whose file name is `name`, or null.
inline const nlohmann::ordered_json* library(const nlohmann::ordered_json& process, const std::string& name) {
    for (const auto& im : process["images"])
        for (const auto& l : im["libraries"])
            if (base_name(l["path"].get<std::string>()) == name) return &l;
    return nullptr;
}

// A count of a library's references into another copy, by that copy's file name.
inline std::uint64_t into(const nlohmann::ordered_json& library, const std::string& name) {
    std::uint64_t n = 0;
    for (const auto& [path, count] : library["bindings"]["other_copies"].items())
        if (base_name(path) == name) n += count.get<std::uint64_t>();
    return n;
}

}  // namespace live
