// SPDX-License-Identifier: MIT
// What the report and the inspector find, as data: enums and fields, no
// sentences. Two sources fill these types (the loader's diagnostics of a run,
// and a live process read through /proc); one verdict and two renderers
// (text and JSON) turn them into what users read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// The state of one OpenSSL library or module.
//   isolated, not_deep_bound, global: what the loader's scopes show (report);
//   own_copy, clash: where its references point (inspector, and the report
//   with bindings when a reference went into another copy).
enum class library_state { isolated, not_deep_bound, global, own_copy, clash };

// How an object came into its process.
enum class route_kind { at_start, needed, opened, opened_inside_isolated, unseen };

struct route {
    route_kind kind = route_kind::unseen;
    std::string by;         // the object that needed or opened it
    std::string requested;  // the name it was asked for by
};

// What the user can do about a library that is not isolated.
enum class hint_kind {
    none,
    place_before_libc,       // the interposer is inactive
    open_by_name_first,      // open `name` with dlopen before `before`, which needs it, is opened
    open_by_matching_name,   // open it by a name the interposer's name test matches
};

struct hint {
    hint_kind kind = hint_kind::none;
    std::string name;    // open_by_name_first: the name to open
    std::string before;  // open_by_name_first: the object that needs it
};

// Where one object's symbol references point.
struct binding_counts {
    std::uint64_t own = 0;   // into itself and its own OpenSSL
    std::uint64_t libc = 0;  // into the C library and the loader
    std::map<std::string, std::uint64_t> other_copies;  // into other objects that define OpenSSL's symbols
    std::optional<std::uint64_t> not_yet_bound;         // lazy slots not yet resolved (live processes only)
};

// A C-library function an isolated OpenSSL calls in the C library itself,
// although the process's global scope gives another definition first (a
// preloaded allocator's malloc, libfaketime's time): the OpenSSL and the rest
// of the process then use different functions.
struct bypass {
    std::string symbol;
    std::string by;  // the object whose definition the global scope gives first
};

// The allocator's functions: memory from one and freed by the other crashes.
bool allocator_function(std::string_view symbol);

struct library {
    bool module = false;  // opened by an OpenSSL library, not one itself
    std::string path;
    long name_space = 0;  // the link-map namespace (0 unless dlmopen)
    library_state state = library_state::global;
    struct route came;
    struct hint hint;
    std::optional<binding_counts> bindings;
    // Not isolated while another copy of OpenSSL stands in its global scope:
    // it binds that copy first (known without bindings).
    bool exposed = false;
    std::vector<bypass> bypassed;  // in the order its references name them
};

enum class interposer_state { active, inactive, unknown };
enum class inactive_reason {
    none,
    not_mapped,
    after_libc,        // mapped after `before`, which defines dlopen earlier in the main scope
    opened_late,       // loaded with dlopen after start-up
    no_diagnostics,    // the process wrote nothing the report could read
};

struct interposer_finding {
    interposer_state state = interposer_state::unknown;
    inactive_reason reason = inactive_reason::none;
    std::string before;   // after_libc: the object whose dlopen comes first
    std::string through;  // active, or after_libc: an earlier dlopen that hands calls on (a sanitizer runtime)
    std::string next;     // active: a definition after it other than the C library's that it hands on to
};

// Why a process was not seen whole. Each makes it `unknown`.
enum class unseen_reason {
    nothing_understood,   // its diagnostics held no line the report understands
    cut_short,            // its diagnostics end inside a line, or the device filled
    ambiguous_line,       // a line that cannot be read without ambiguity (odd bytes in a path)
    other_user,           // written by another user, so not to be trusted
    unreadable,           // the file could not be read
    still_running,        // still running when the report was made
    debug_changed,        // the process changed LD_DEBUG: the categories the report needs are missing
    no_diagnostics,       // the command's own process wrote none (a static or set-user-ID program)
    program_unreadable,   // its program file could not be read, so what it exports is not known
    exited_mid_read,      // inspector: the process ended while it was read
    permission_denied,    // inspector: not allowed to read it
    foreign_class,        // inspector: not a 64-bit x86-64 process
    unreadable_memory,    // inspector: its link map could not be read
    no_such_process,      // inspector: a named process does not exist
    no_memory,            // inspector: a named process has no memory to read (a kernel thread, or ended)
    link_map_mismatch,    // inspector: its link map does not match what the kernel shows mapped
    over_limit,           // inspector: something it holds is larger than the inspector reads
};

struct unseen {
    unseen_reason reason;
    std::string detail;  // a path, an errno text, a user id: data, never a sentence
};

// A note on the process as a whole: an object early in the global scope that
// exports OpenSSL's symbols, which a library that is not isolated binds first.
struct copy_in_scope {
    std::string path;
    std::string symbol;  // one OpenSSL symbol it exports
};

// allocator_split: every OpenSSL keeps to itself, but one of them allocates
// with the C library's malloc while the process's global scope has another.
enum class verdict { clash, unknown, not_isolated, isolated, no_openssl, no_clash, allocator_split };

// One object of a live process's link map (inspector).
struct linked_object {
    long name_space = 0;
    std::string path;
};

// One program that a process ran (exec chains run several, in order).
struct image_findings {
    std::string program;
    interposer_finding interposer;
    std::vector<library> libraries;
    std::vector<copy_in_scope> copies;
    bool program_unreadable = false;  // its program file could not be read
    // Its exit handlers ran. When the last program of a process did not end
    // so, it exec'd (or was killed, or called _exit): what it ran next may
    // have written no diagnostics (a static, set-user-ID or env -i program).
    bool ended = true;
    // Inspector: every namespace's link map as r_debug chains them, each in
    // the loader's order.
    std::vector<linked_object> link_map;
};

struct process_findings {
    bool forked = false;                 // a child that forked without exec
    long forked_from = 0;                // its real parent; 0 when the diagnostics cannot tell
    std::string glibc_release;           // when known (inspector)
    std::vector<image_findings> images;  // in exec order
    std::vector<report::unseen> unseen;  // qualified: the member takes the type's name
    verdict own_verdict = verdict::no_openssl;
    // Inspector: it maps OpenSSL without the interposer while /etc/ld.so.preload
    // names the interposer, so it started before that was enabled: restart it.
    bool started_before_preload = false;
};

// Processes with the same findings, shown once.
struct group {
    process_findings what;
    std::vector<long> pids;
};

struct command_outcome {
    long pid = 0;
    std::optional<int> exit_status;  // null when killed by a signal, or when it never started
    std::optional<int> signal;
    bool started = true;  // false: the command could not be run
};

// Which source made the findings: the vocabulary of states and verdicts
// follows it.
enum class source_kind { run, live };

struct run_findings {
    source_kind source = source_kind::run;
    std::optional<command_outcome> command;  // run only
    bool with_bindings = false;
    std::vector<group> groups;
    // Processes that could not be looked at at all (inspector --all): pid and why.
    std::vector<std::pair<long, unseen>> not_read;
    verdict overall = verdict::no_openssl;
    std::size_t processes = 0;  // distinct process ids
};

}  // namespace report
