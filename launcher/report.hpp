// SPDX-License-Identifier: MIT
// Reads the dynamic loader's own diagnostics (LD_DEBUG=files,scopes, and
// bindings on request, written through LD_DEBUG_OUTPUT, one file per process
// image) and tells, for every process of a run, whether the interposer
// received its dlopen calls and what became of each OpenSSL library.
//
// The three states are what the loader shows, never what the interposer
// says of itself:
//   isolated        its own scope is searched first, and it is not in the
//                   global scope;
//   not deep-bound  not in the global scope, but it binds the process's
//                   global symbols first;
//   global          in the global scope, offering its symbols to every
//                   object loaded after it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// What a file on disk says of itself, for the objects the diagnostics name.
struct elf_facts {
    std::string soname;
    bool defines_dlopen = false;
    bool imports_dlsym = false;    // it can look up a next definition
    std::string openssl_export;    // an OpenSSL symbol it defines, if any
};

// Reads the facts from the file's dynamic section and symbol table, looking
// symbols up through its hash table; nullopt if the file cannot be read as a
// 64-bit ELF object.
std::optional<elf_facts> read_elf(const std::string& path);

// Every file is read once per run, however many processes map it.
class elf_cache {
public:
    const elf_facts* get(const std::string& path);

private:
    std::map<std::string, std::optional<elf_facts>> files_;
};

// How an object came into the process.
struct arrival {
    enum kind_t { at_start, needed, opened, unknown } kind = unknown;
    std::string requested;  // the name it was asked for by
    std::string by;         // the object that needed or opened it
};

struct object {
    std::string path;
    arrival came;
    std::vector<std::string> first_scope;  // the scope searched first for it
    bool added_to_global = false;
};

// Where one object's symbol references bound, from LD_DEBUG=bindings.
using binding_counts = std::map<std::string, std::uint64_t>;  // target path -> references

// One process image: what one program did in one process.
struct image {
    long pid = 0;
    long forked_from = 0;  // the process whose diagnostics file this came in
    std::string program;
    std::vector<std::string> global_scope;  // the main program's scope at start
    std::vector<std::string> order;         // objects it loaded, in order
    std::map<std::string, object> objects;  // by path
    std::vector<std::string> inherited;     // a forked child's: its parent's objects
    std::map<std::string, binding_counts> bindings;  // by the object whose references they are
    bool started = false;                   // its start-up scopes were seen
    bool own_events = false;                // a forked child: loaded anything itself
};

// Parses the diagnostics of one file, which the process PID wrote (lines of
// other process ids in it come from children that forked without exec).
// Any bytes are accepted: a line that is not understood is passed over.
std::vector<image> parse(std::string_view text, long pid);

enum class state { isolated, not_deep_bound, global };
const char* state_name(state s);

// "SIGKILL" for 9: a signal's name as glibc abbreviates it, or its number
// when it has no fixed name (the real-time signals).
std::string signal_name(int signal);

struct library {
    bool module = false;  // opened by an OpenSSL library, not one itself
    std::string path;
    state verdict = state::global;
    std::string route;
    std::string hint;
    // With bindings: references into itself and its own OpenSSL, into libc
    // (and the loader), and into other objects that define OpenSSL's symbols.
    std::optional<std::uint64_t> own, libc;
    std::map<std::string, std::uint64_t> other_copies;
};

// What the report says of one process.
struct findings {
    long forked_from = 0;
    std::string program;
    bool interposer_active = false;
    std::string interposer;  // the text after "interposer: "
    std::vector<library> libraries;
    std::vector<std::string> notes;

    bool has_openssl() const;
    bool all_isolated() const;  // every OpenSSL library, and the interposer active
};

findings examine(const image& im, elf_cache& files, const std::string& interposer_name = "libloadinterposer.so");

struct outcome {
    long pid = 0;
    int exit_status = -1;
    int signal = 0;
};

// Processes with the same program and the same findings, shown once.
struct group {
    findings what;
    std::vector<long> pids;
};

// The whole run's report, gathered one diagnostics file at a time so that
// memory grows with the number of distinct findings, not of processes.
class run {
public:
    run(outcome command, bool with_bindings, std::string interposer_name = "libloadinterposer.so");
    void add_file(std::string_view text, long pid);
    std::string text() const;
    std::string json() const;
    // The gate: false when a process that loaded OpenSSL had a library that
    // was not isolated, or had the interposer inactive.
    bool all_isolated() const;

private:
    void add(findings f, long pid);

    outcome command_;
    bool with_bindings_;
    std::string interposer_name_;
    elf_cache files_;
    std::vector<group> groups_;
    std::map<std::string, std::size_t> index_;  // findings' key -> group
    bool command_seen_ = false;
    std::size_t processes_ = 0;
    std::set<long> pids_;
};

// A process id as the loader writes it: digits only, in range.
std::optional<long> parse_pid(std::string_view digits);

}  // namespace report
