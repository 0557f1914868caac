// SPDX-License-Identifier: MIT
// A run's report, gathered from the loader's diagnostics files as they grow:
// the runner feeds each file's bytes as it reads them and closes the file once
// every process that writes into it has ended. Each closed file's processes
// become findings and join their group at once, so memory grows with the
// distinct findings, not with the number of processes or the size of files.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "findings.hpp"

namespace report {

class file_facts_source;

struct run_options {
    bool with_bindings = false;
    std::string interposer_name = "libloadinterposer.so";
};

// What the runner knows of a file beside its bytes: problems it saw itself
// (another user's file, a device that filled, a read error). Each makes the
// file's processes `unknown`.
struct file_note {
    std::vector<unseen> problems;
};

class run {
public:
    // `facts` answers what ELF files on disk export; null: read them from disk.
    explicit run(run_options options, file_facts_source* facts = nullptr);
    ~run();
    run(const run&) = delete;
    run& operator=(const run&) = delete;

    using file_id = std::size_t;
    // A diagnostics file named for process `pid` (the number after its last dot).
    file_id open_file(long pid);
    // Bytes appended to the file since the last call, split anywhere.
    void feed(file_id file, std::string_view bytes);
    // Every process id whose lines the file holds so far (its own, and those
    // of children that forked without exec and inherited it): the file is done
    // once all of them have ended.
    std::vector<long> writers(file_id file) const;
    // No more bytes will come: its processes become findings.
    void close_file(file_id file, const file_note& note = {});
    // A whole file's text at once (tests, fuzzers, and the second form of the
    // report program).
    void add_text(std::string_view text, long pid, const file_note& note = {});
    // A process the runner knows of but could not see whole.
    void add_unseen(long pid, unseen why);
    // A process's real parent, as the runner saw it while the process lived
    // (/proc/PID/stat): it names the parent of a child that forked without
    // exec where the diagnostics cannot.
    void add_parent(long pid, long parent);

    // The findings and the verdict; the command's outcome as it ended.
    run_findings finish(std::optional<command_outcome> command);

private:
    struct state;
    std::unique_ptr<state> s_;
};

enum class gate { none, require_isolated, require_no_clash };
// Whether the verdict passes the gate: --require-isolated passes `isolated`
// and `no openssl`; --require-no-clash also `not isolated` (and, for a live
// process, `no clash`).
bool passes(gate g, verdict v);

const char* verdict_name(verdict v);  // "clash", "unknown", "not isolated", ...
const char* state_name(library_state s);
// "SIGKILL" for 9; the number for signals without a fixed name.
std::string signal_name(int signal);

std::string render_text(const run_findings& f);
std::string render_json(const run_findings& f);

}  // namespace report
